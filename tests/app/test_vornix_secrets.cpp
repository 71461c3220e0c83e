// The run's own credentials as a user meets them: the built program against
// the scripted model server, checked in everything it wrote, printed and sent
// on. The values are plain words that no secret pattern recognises, so only
// the program's knowledge of its credentials can keep them in.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "support/model_server.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

// Path of the built program under test, fixed when the tests are compiled; Sandbox::run passes it
// as the first argument of every run.
const std::string kBin = VORNIX_BINARY;
// The key each run is given through its environment. It is made of plain lowercase letters and
// digits, so any pattern-based redaction will miss it. Every check in this file searches for this
// exact string.
const std::string kKey = "plainsecretvalue1234";

// Gives each test its own home and working directory, so everything a run writes can be searched
// afterwards. The two folders are separate, so a leak into the global settings or the project
// folder is found in its own tree.
struct Sandbox {
    TempDir home;
    TempDir cwd;
    ProgramResult run(ModelServer &server, std::vector<std::string> args,
                      const std::map<std::string, std::optional<std::string>> &extra = {}) const {
        ProgramOptions o;
        o.cwd = cwd.path();
        // Debug logging makes the program log as much as it can, so a credential that reaches the
        // log is more likely to show up in the searches below.
        o.env = model_run_env(home.path(), server.base_url(), kKey);
        o.env["VORNIX_LOG_LEVEL"] = "DEBUG";
        // These entries are applied after the defaults, so a test can add a variable such as
        // SPARE_VAR or replace a default value for a single run.
        for (const auto &[k, v] : extra)
            o.env[k] = v;
        // Callers pass only the program's arguments; the binary path is put in front so that it
        // becomes the first element of the argument list.
        args.insert(args.begin(), kBin);
        return run_program(args, o);
    }
};

// Every file below root whose bytes hold needle, except those in `except`.
std::vector<std::string> files_holding(const std::string &root, const std::string &needle,
                                       const std::set<std::string> &except = {}) {
    // Reads every regular file in the tree whole and skips directories. `except` is matched by
    // exact string, so its paths must be spelled the way list_tree returns them.
    std::vector<std::string> out;
    for (const std::string &path : list_tree(root))
        if (fs::is_regular_file(path) && !except.count(path) &&
            read_text_file(path).find(needle) != std::string::npos)
            out.push_back(path);
    return out;
}

// One path per line, so that an EXPECT_EQ against "" prints the offending files when it fails.
std::string joined(const std::vector<std::string> &paths) {
    std::string s;
    for (const std::string &p : paths)
        s += p + "\n";
    return s;
}

// One tool call in the shape the scripted server replays. The arguments are stored as a JSON
// string, not an object, because tool arguments travel as text.
Json call(const std::string &id, const std::string &name, const Json &args) {
    return {{"id", id}, {"name", name}, {"arguments", args.dump()}};
}

// Scripted reply to the title request that follows a turn. It goes last in a script because that
// request comes after the turn's own replies.
const Json kTitleTurn = {{"text", "Secrets title"}};

class VornixSecrets : public ::testing::Test {
  protected:
    // The scripted server needs python3, so without it the test is skipped rather than failed.
    // GTEST_SKIP in SetUp also skips the test body.
    void SetUp() override {
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH (needed by the scripted model server)";
        ASSERT_TRUE(server.ok()) << server.error();
    }
    ModelServer server;
    Sandbox sb;
};

TEST_F(VornixSecrets, KeyEchoedInAnErrorBodyIsKeptNowhere) {
    const std::string message = "Incorrect API key provided: " + kKey + ". You can find your API key at "
                                "https://example.test/account/api-keys.";
    // A single 401 fault whose error message repeats the key back, the way a provider reports a
    // wrong key. load_script returns 0 on success.
    ASSERT_EQ(server.load_script(Json::array({{{"fault",
                                                {{"status", 401},
                                                 {"body", {{"error",
                                                            {{"message", message},
                                                             {"type", "invalid_request_error"},
                                                             {"code", "invalid_api_key"}}}}}}}}})),
              0)
        << server.error();
    ProgramResult r = sb.run(server, {"hi"});
    // A failed request ends the run with status 1. Neither output stream may carry the key, even
    // though the server's reply contained it.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;

    // The reply was stored, and the log written, without the key.
    EXPECT_FALSE(files_holding(sb.cwd.path(), "Incorrect API key provided: [REDACTED]").empty())
        << joined(list_tree(sb.cwd.path()));
    // Both trees are searched: the working directory holds what the run stored and logged, and the
    // home may hold settings or state.
    EXPECT_EQ(joined(files_holding(sb.cwd.path(), kKey)), "");
    EXPECT_EQ(joined(files_holding(sb.home.path(), kKey)), "");

    // Each of these runs reads back what the first run stored and prints it in one of three
    // formats. Each must still show the error text, proving the stored reply is there, while the
    // key stays out of both streams.
    for (const char *format : {"-dj", "-d", "-dm"}) {
        ProgramResult dump = sb.run(server, {format});
        EXPECT_EQ(dump.status, 0) << format << dump.err;
        EXPECT_NE(dump.out.find("Incorrect API key provided"), std::string::npos) << format << dump.out;
        EXPECT_EQ(dump.out.find(kKey), std::string::npos) << format << dump.out;
        EXPECT_EQ(dump.err.find(kKey), std::string::npos) << format << dump.err;
    }
}

TEST_F(VornixSecrets, ToolResultsCarryNoConfiguredCredential) {
    // Credentials from every place the configuration can name: the key in use
    // (environment), another entry's literal key, its key variable, its
    // header and a key file.
    const std::string literal = "configsecretvalue5678", from_var = "envsecretvalue7890",
                      header = "headersecretvalue3456", filed = "filesecretvalue9012";
    // The file holds the value followed by a newline. The later checks search for the bare value.
    const std::string key_file = sb.home.file("work.key");
    write_text_file(key_file, filed + "\n");
    fs::create_directories(sb.home.file(".vornix"));
    const std::string config = sb.home.file(".vornix/config.json");
    // Neither entry is the active one; the run uses kKey from its environment. "spare" names a
    // credential three ways (a literal key, a variable and a header), and "filed" names a key
    // file, so the program can only know these values by reading its configuration.
    Json providers = {
        {"spare",
         {{"provider_type", "openai"}, {"api_base", server.base_url()}, {"model", "m"}, {"api_key", literal},
          {"api_key_env", "SPARE_VAR"}, {"extra_headers", "X-Api-Key: " + header}}},
        {"filed", {{"provider_type", "openai"}, {"api_base", server.base_url()}, {"api_key_file", key_file}}},
    };
    write_text_file(config, Json({{"providers", providers}}).dump(2));
    const std::string notes = sb.cwd.file("notes.txt");
    // Every credential sits on its own line. The marker line shows that the file's content really
    // reached the model, so a missing secret means it was removed, not lost.
    write_text_file(notes, "notes-marker\n" + kKey + "\n" + literal + "\n" + from_var + "\n" + header + "\n" +
                               filed + "\n");

    // The first reply asks for two tools: Read of the notes, and Bash printing both the notes and
    // the settings file. The second reply ends the turn, and the third answers the title request.
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Read", {{"file_path", notes}}),
                                               call("c2", "Bash", {{"command", "cat notes.txt " + config}})})}},
                  {{"text", "done"}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    // SPARE_VAR is set only for this run, so from_var is linked to a credential only because the
    // configuration names that variable.
    ProgramResult r = sb.run(server, {"read my notes"}, {{"SPARE_VAR", from_var}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The turn's own requests (the title request after the turn carries no tools).
    std::optional<Json> all = server.requests();
    ASSERT_TRUE(all.has_value());
    std::vector<Json> turn;
    // Only requests that carry a tool list belong to the turn. The title request has none, so
    // exactly two remain, and the second one carries the tool results.
    for (const Json &req : *all)
        if (req.contains("json") && req["json"].contains("tools"))
            turn.push_back(req);
    ASSERT_EQ(turn.size(), 2u) << all->dump();
    std::string second = turn[1]["json"]["messages"].dump();
    EXPECT_NE(second.find("notes-marker"), std::string::npos) << second;  // the results did go out
    EXPECT_NE(second.find("[REDACTED]"), std::string::npos) << second;

    // These files hold the secrets on purpose, so the leak search skips them. Any other file
    // holding a secret was written by the program.
    const std::set<std::string> fixtures = {key_file, config, notes};
    // Each credential is checked in the second request, in both output streams and in both folder
    // trees.
    for (const std::string &secret : {kKey, literal, from_var, header, filed}) {
        EXPECT_EQ(second.find(secret), std::string::npos) << secret << " sent to the model";
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " shown: " << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " shown: " << r.err;
        EXPECT_EQ(joined(files_holding(sb.cwd.path(), secret, fixtures)), "") << secret;
        EXPECT_EQ(joined(files_holding(sb.home.path(), secret, fixtures)), "") << secret;
    }
    // SPARE_VAR is set again, so the program knows that value while it prints the stored session.
    ProgramResult dump = sb.run(server, {"-dj"}, {{"SPARE_VAR", from_var}});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("notes-marker"), std::string::npos) << dump.out;
    for (const std::string &secret : {kKey, literal, from_var, header, filed})
        EXPECT_EQ(dump.out.find(secret), std::string::npos) << secret;
}

}  // namespace
