// The stores as a user meets them through the built program: what a run
// leaves behind, what survives a kill, and what happens when a store's file
// is not usable. The model is the scripted server on 127.0.0.1.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "storage/sqlite_util.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kBin = VORNIX_BINARY;
const std::string kKey = "sk-store-0123456789abcdefghijklmn";

Json call(const std::string &id, const std::string &name, const Json &args) {
    return {{"id", id}, {"name", name}, {"arguments", args.dump()}};
}


// A database whose first page (and so its schema) reads well while a page
// further in is overwritten: opening it succeeds, its data is damaged.
void write_damaged_database(const std::string &path) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE t(x);WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                           "INSERT INTO t SELECT printf('%.400c', 'x') FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    std::string bytes = read_text_file(path);
    ASSERT_GT(bytes.size(), 8u * 4096);
    bytes.replace(4 * 4096, 4096, std::string(4096, 'Z'));
    write_text_file(path, bytes);
}

class StorageE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH (needed by the scripted model server)";
        ASSERT_TRUE(server.ok()) << server.error();
    }
    ProgramOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
        ProgramOptions o;
        o.cwd = cwd.path();
        o.env = model_run_env(home.path(), server.base_url(), kKey);
        o.env["VORNIX_MAX_RETRY_DURATION_MS"] = "1000";
        for (auto &[k, v] : extra)
            o.env[k] = v;
        return o;
    }
    ProgramResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
        args.insert(args.begin(), kBin);
        return run_program(args, opts(std::move(extra)));
    }
    std::string session_of(const ProgramResult &r) const {
        std::smatch m;
        if (!std::regex_search(r.err, m, std::regex("Session ID: ([0-9a-f]{10})\n$")))
            return "";
        return m[1].str();
    }

    ModelServer server;
    TempDir home;
    TempDir cwd;
};

}  // namespace

TEST_F(StorageE2e, HistoryHoldsTheCallsButNeverTheKey) {
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "echo listed"}})})}},
                  {{"text", "Finished."}},
                  {{"text", "Title"}},
              })),
              0);
    ProgramResult r = run({"say something"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string db = cwd.file(".vornix/api_calls.db");
    ASSERT_TRUE(fs::exists(db));
    struct stat st {};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read with a program that is not ours, as anyone with the file could.
    ProgramResult dump = run_program({"sqlite3", db, ".dump"});
    if (dump.status == 127)
        GTEST_SKIP() << "the sqlite3 command-line program is not installed";
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("say something"), std::string::npos) << "the request is recorded";
    EXPECT_NE(dump.out.find("Finished."), std::string::npos) << "the reply is recorded";
    EXPECT_EQ(dump.out.find(kKey), std::string::npos) << "the key must never be stored";
    EXPECT_EQ(dump.out.find("Bearer"), std::string::npos);
}

TEST_F(StorageE2e, RunKilledMidTurnLeavesStoresThatListAndResume) {
    // The first reply asks for a long command; the run is killed while it runs.
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "echo started > marker; sleep 30"}})})}},
              })),
              0);
    BackgroundProgram run_to_kill({kBin, "start a long job"}, opts());
    ASSERT_TRUE(run_to_kill.running());
    // Wait (bounded) until the tool runs: by then the first call is recorded.
    for (int i = 0; i < 600 && !fs::exists(cwd.file("marker")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(cwd.file("marker"))) << "the tool never started";
    EXPECT_EQ(run_to_kill.stop(SIGKILL), 128 + SIGKILL);

    ProgramResult list = run({"-l"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex("([0-9a-f]{10})"))) << list.out;
    const std::string sid = m[1].str();

    ASSERT_EQ(server.reset(), 0);
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Resumed fine."}}, {{"text", "Title"}}})), 0);
    ProgramResult resumed = run({"-r", sid, "carry on"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("Resumed fine."), std::string::npos);
    std::optional<Json> reqs = server.requests();
    ASSERT_TRUE(reqs && !reqs->empty());
    std::string sent = (*reqs)[0]["json"]["messages"].dump();
    EXPECT_NE(sent.find("start a long job"), std::string::npos) << sent;
    EXPECT_NE(sent.find("carry on"), std::string::npos);
}

TEST_F(StorageE2e, UnusableDatabaseFilesAreNamedKeptAndTheAnswerStillComes) {
    struct Case {
        const char *name;
        std::string content;
    };
    std::string damaged = std::string("SQLite format 3") + '\0' + std::string(200, '\x5a');
    const Case cases[] = {
        {"text file", "these are my notes, not a database\n"},
        {"damaged database", damaged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = cwd.file("history.db");
        write_text_file(path, c.content);
        ASSERT_EQ(server.load_script(Json::array({{{"text", "Still here."}}})), 0);
        ProgramResult r = run({"hello"}, {{"VORNIX_DB_PATH", path}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Still here."), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(path), std::string::npos) << "the file is named: " << r.err;
        EXPECT_EQ(read_text_file(path), c.content) << "the file is left as it was";
        EXPECT_FALSE(fs::exists(path + "-wal"));

        // Listing says the same, and fails.
        ProgramResult list = run({"-l"}, {{"VORNIX_DB_PATH", path}});
        EXPECT_EQ(list.status, 1);
        EXPECT_NE(list.err.find("Error: Failed to open persistence database"), std::string::npos) << list.err;
        EXPECT_EQ(read_text_file(path), c.content);
    }
}

// The memory and token files are checked whole before anything is written:
// a damaged one is named, left as it was, and its figures are said to be
// unavailable rather than shown as zeros.
TEST_F(StorageE2e, DamagedMemoryAndTokenFilesAreNamedAndLeftAlone) {
    const std::string memory = cwd.file("memory.db"), tokens = cwd.file("tokens.db");
    write_damaged_database(memory);
    write_damaged_database(tokens);
    const std::string memory_bytes = read_text_file(memory), token_bytes = read_text_file(tokens);
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Still answering."}}, {{"text", "Title"}}})), 0);
    ProgramResult r = run({"hello"}, {{"VORNIX_MEMORY_PATH", memory}, {"VORNIX_TOKEN_USAGE_DB_PATH", tokens}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Still answering."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(memory), std::string::npos) << "the memory file is named: " << r.err;
    EXPECT_NE(r.err.find(tokens), std::string::npos) << "the token file is named: " << r.err;
    EXPECT_NE(r.err.find("Token usage statistics unavailable"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Prompt tokens: 0"), std::string::npos) << r.err;
    EXPECT_TRUE(read_text_file(memory) == memory_bytes) << "the memory file is left as it was";
    EXPECT_TRUE(read_text_file(tokens) == token_bytes) << "the token file is left as it was";
}

// With a data folder that cannot be made, every store stays off together:
// none of them moves to the working tree or to a folder under HOME.
TEST_F(StorageE2e, UnusableDataFolderKeepsEveryStoreOffAndSaysSo) {
    const std::string locked = cwd.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(cwd.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(home.path().c_str(), 0777), 0);
    std::vector<std::string> argv = {kBin, "hello"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root and setpriv (util-linux) is not installed to drop privileges";
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Answered anyway."}}, {{"text", "Title"}}})), 0);
    ProgramOptions o = opts({{"VORNIX_DATA_DIR", locked + "/data"}});
    ProgramResult r = run_program(argv, o);
    if (r.status == 126 || r.status == 127)
        GTEST_SKIP() << "the test binary cannot be run as an ordinary user here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Answered anyway."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the data folder " + locked + "/data cannot be used"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("history, token usage and memory are off"), std::string::npos) << r.err;
    for (const std::string &root : {cwd.path(), home.path()})
        for (const std::string &f : list_tree(root))
            EXPECT_EQ(f.find(".db"), std::string::npos) << "a store was written at " << root << "/" << f;
    chmod(cwd.path().c_str(), 0700);
    chmod(home.path().c_str(), 0700);
}

TEST_F(StorageE2e, NoStorageModeLeavesNoFileAnywhere) {
    TempDir tmp;
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "seq 1 200000"}}),
                                               call("c2", "MemoryStore",
                                                    {{"entity", "user"}, {"slot", "editor"}, {"value", "vim"}})})}},
                  {{"text", "Nothing kept."}},
                  {{"text", "Title"}},
              })),
              0);
    ProgramResult r = run({"remember my editor"}, {{"VORNIX_NO_STORAGE", "1"}, {"TMPDIR", tmp.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Nothing kept."), std::string::npos);
    EXPECT_TRUE(list_tree(cwd.path()).empty()) << list_tree(cwd.path()).front();
    EXPECT_TRUE(list_tree(home.path()).empty()) << list_tree(home.path()).front();
    EXPECT_TRUE(list_tree(tmp.path()).empty()) << list_tree(tmp.path()).front();
}

TEST_F(StorageE2e, FactsStoredInOneRunAreInTheNextRunsPrompt) {
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "MemoryStore",
                                                    {{"entity", "user"},
                                                     {"slot", "preferred_editor"},
                                                     {"value", "helix-editor-42"},
                                                     {"kind", "preference"}})})}},
                  {{"text", "Noted."}},
                  {{"text", "Title"}},
              })),
              0);
    ProgramResult first = run({"I use helix"});
    ASSERT_EQ(first.status, 0) << first.err;

    ASSERT_EQ(server.reset(), 0);
    ASSERT_EQ(server.load_script(Json::array({{{"text", "You use helix."}}, {{"text", "Title"}}})), 0);
    ProgramResult second = run({"which editor do I use?"});
    ASSERT_EQ(second.status, 0) << second.err;
    std::optional<Json> reqs = server.requests();
    ASSERT_TRUE(reqs && !reqs->empty());
    const Json &system = (*reqs)[0]["json"]["messages"][0];
    EXPECT_EQ(system.value("role", ""), "system");
    EXPECT_NE(system.dump().find("helix-editor-42"), std::string::npos) << "remembered across runs";
}

TEST_F(StorageE2e, LongTurnIsCompactedAtItsEnd) {
    // Twelve tool rounds, then an answer whose reported prompt size is past
    // the threshold of the default 128k window.
    Json turns = Json::array();
    for (int i = 0; i < 12; i++)
        turns.push_back({{"tool_calls", Json::array({call("c" + std::to_string(i), "Bash",
                                                          {{"command", "echo round-" + std::to_string(i)}})})}});
    turns.push_back({{"text", "All rounds done."},
                     {"usage", {{"prompt_tokens", 120000}, {"completion_tokens", 10}, {"total_tokens", 120010}}}});
    turns.push_back({{"text", "Summary: twelve echo rounds were run."}});
    turns.push_back({{"text", "Title"}});
    ASSERT_EQ(server.load_script(turns), 0);
    ProgramResult r = run({"--auto-compact", "run twelve rounds"}, {{"VORNIX_COMPACT_KEEP_RECENT", "4"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("All rounds done."), std::string::npos);

    // After the answer came one request without tools: the summary of the
    // older messages, which it retells.
    std::optional<Json> reqs = server.requests();
    ASSERT_TRUE(reqs.has_value());
    ASSERT_GE(reqs->size(), 14u);
    const Json &summary = (*reqs)[13]["json"];
    EXPECT_FALSE(summary.contains("tools")) << summary.dump().substr(0, 400);
    EXPECT_NE(summary.dump().find("run twelve rounds"), std::string::npos) << summary.dump().substr(0, 600);
    EXPECT_NE(summary.dump().find("[Used tool: Bash]"), std::string::npos);
    std::string log = read_text_file(cwd.file(".vornix/logs/vornix.log"));
    EXPECT_NE(log.find("Context compaction triggered at end of AI turn"), std::string::npos);
}

TEST_F(StorageE2e, ReadOnlyDataDirectoryStillAnswersAndSaysWhy) {
    // The working folder (the data folder's parent) and HOME cannot be written.
    ASSERT_EQ(chmod(cwd.path().c_str(), 0555), 0);
    ASSERT_EQ(chmod(home.path().c_str(), 0555), 0);
    std::vector<std::string> argv = {kBin, "hello"};
    if (geteuid() == 0) {
        // Root writes anywhere: run as an ordinary user instead.
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root and setpriv (util-linux) is not installed to drop privileges";
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Answered anyway."}}, {{"text", "Title"}}})), 0);
    ProgramResult r = run_program(argv, opts());
    chmod(cwd.path().c_str(), 0700);
    chmod(home.path().c_str(), 0700);
    if (r.status == 126 || r.status == 127)
        GTEST_SKIP() << "the test binary cannot be run as an ordinary user here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Answered anyway."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("this run is not recorded"), std::string::npos) << r.err;
    EXPECT_TRUE(list_tree(cwd.path()).empty());
}

// A repository can commit the data directory, or a folder or file in it, as a
// symbolic link to a place of its choosing: the history, memory and log of
// everyone who runs Vornix in the clone would be written there. Each store
// refuses such a name, says so, and the place the link points at stays
// empty; the answer still comes.
TEST_F(StorageE2e, LinksPlantedInTheDataDirectoryAreNeverWrittenThrough) {
    // One Bash call whose output is large enough to be spilled to a file.
    const Json script = Json::array({
        {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "head -c 40000 /dev/zero | tr '\\0' a"}})})}},
        {{"text", "Done."}, {"repeat", 5}},
    });
    struct Case {
        const char *name;
        const char *planted;  // nullptr: a real data directory
        bool folder;          // the link points at a folder; else at a file not there yet
    };
    const Case cases[] = {
        {"real data directory", nullptr, false},
        {"data directory", ".vornix", true},
        {"log folder", ".vornix/logs", true},
        {"log file", ".vornix/logs/vornix.log", false},
        {"history database", ".vornix/api_calls.db", false},
        {"history write-ahead log", ".vornix/api_calls.db-wal", false},
        {"token database", ".vornix/token_usage.db", false},
        {"memory database", ".vornix/memory.db", false},
        {"spill folder", ".vornix/spill", true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(server.reset(), 0);
        ASSERT_EQ(server.load_script(script), 0) << server.error();
        TempDir work, outside;
        if (c.planted) {
            const fs::path at = fs::path(work.path()) / c.planted;
            fs::create_directories(at.parent_path());
            const std::string target = c.folder ? outside.path() : outside.file("x");
            ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << c.name;
        }
        ProgramOptions o = opts();
        o.cwd = work.path();
        ProgramResult r = run_program({kBin, "make a long listing"}, o);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find("Done."), std::string::npos) << c.name << ": " << r.out;
        EXPECT_TRUE(list_tree(outside.path()).empty()) << c.name << ": something was written through the link";
        if (!c.planted) {
            for (const char *kept : {"api_calls.db", "token_usage.db", "memory.db", "logs/vornix.log"})
                EXPECT_TRUE(fs::is_regular_file(work.file(std::string(".vornix/") + kept))) << kept;
            EXPECT_FALSE(fs::is_empty(work.file(".vornix/spill"))) << "the long output was spilled";
            EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
            continue;
        }
        const size_t named = r.err.find(std::string(c.planted) + ": it is a symbolic link");
        EXPECT_NE(named, std::string::npos) << c.name << ": " << r.err;
    }
}

// VORNIX_DATA_DIR is the user's own choice: a link the user made there is
// followed, and the stores land where it points.
TEST_F(StorageE2e, DataDirectoryTheUserNamesMayBeALink) {
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Done."}, {"repeat", 5}}})), 0);
    TempDir real;
    const std::string chosen = cwd.file("my-data");
    ASSERT_EQ(symlink(real.path().c_str(), chosen.c_str()), 0);
    ProgramResult r = run({"hello"}, {{"VORNIX_DATA_DIR", chosen}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(real.file("api_calls.db")));
    EXPECT_TRUE(fs::is_regular_file(real.file("logs/vornix.log")));
}

// A session longer than a conversation holds: resuming it with a prompt
// keeps its newest messages from a user turn on, says so to the user and the
// model, and never reads the part it leaves out (a message there that is not
// even JSON does not stop it).
TEST_F(StorageE2e, SessionsLongerThanAConversationResumeFromTheirNewestMessages) {
    ASSERT_EQ(server.load_script(Json::array({{{"text", "First."}}, {{"text", "Title"}}})), 0);
    ASSERT_EQ(run({"start"}).status, 0);
    const std::string db = cwd.file(".vornix/api_calls.db");
    ASSERT_TRUE(fs::exists(db));

    // 12,003 stored messages: a system prompt, 3,000 turns of user /
    // assistant call / tool result / assistant answer, and a last turn without
    // tools (so the cut lands inside a turn, not on a user message).
    std::string request = R"({"model":"m","messages":[{"role":"system","content":"old prompt"})";
    auto add = [&](int i, int kind) {
        const std::string n = std::to_string(i);
        request += ",";
        if (i == 5)
            request += R"({"role":"user","content":broken})";
        else if (kind == 0)
            request += R"({"role":"user","content":"question )" + n + "\"}";
        else if (kind == 1)
            request += R"({"role":"assistant","content":null,"tool_calls":[{"id":"c)" + n +
                       R"(","type":"function","function":{"name":"Bash","arguments":"{}"}}]})";
        else if (kind == 2)
            request += R"({"role":"tool","tool_call_id":"c)" + std::to_string(i - 1) + R"(","content":"out )" + n +
                       "\"}";
        else
            request += R"({"role":"assistant","content":"answer )" + n + "\"}";
    };
    int i = 1;
    for (; i <= 12000; i++)
        add(i, (i - 1) % 4);
    add(i++, 0);
    add(i++, 3);
    request += "]}";
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        SqliteDbPtr handle(raw);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw,
                                     "INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, "
                                     "response_json, model, status, http_status, duration_ms, tool_count, created_at) "
                                     "VALUES ('2026-01-01 00:00:00', 'feedfeedfe', 'http://x/v1', ?, NULL, 'm', "
                                     "'success', 200, 5, 0, strftime('%s','now'))",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        SqliteStmtPtr stmt(st);
        sqlite3_bind_text(st, 1, request.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    }

    ASSERT_EQ(server.reset(), 0);
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Carried on."}}, {{"text", "Title"}}})), 0);
    ProgramResult r = run({"-r", "feedfeedfe", "go on"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Carried on."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Notice: this session holds 12002 messages, more than a conversation keeps; resumed the "
                         "newest 8998 (the oldest 3004 were left out)."),
              std::string::npos)
        << r.err;
    std::optional<Json> reqs = server.requests();
    ASSERT_TRUE(reqs && !reqs->empty());
    const Json &sent = (*reqs)[0]["json"]["messages"];
    ASSERT_TRUE(sent.is_array());
    EXPECT_LT(sent.size(), 10000u);
    // System prompt, the notice, then the first kept user turn: the cut (at
    // stored message 3003, a tool result) moves on to question 3005.
    EXPECT_NE(sent[1].dump().find("The oldest 3004 of the 12002 stored messages"), std::string::npos) << sent[1];
    EXPECT_NE(sent[2].dump().find("question 3005"), std::string::npos) << sent[2];
    EXPECT_NE(sent[sent.size() - 2].dump().find("answer 12002"), std::string::npos) << sent[sent.size() - 2];
    EXPECT_NE(sent.back().dump().find("go on"), std::string::npos);
    EXPECT_EQ(sent.dump().find("question 3001\""), std::string::npos);
}
