// One-shot mode as a user runs it: the built program in a scratch git
// repository, talking to the scripted model server, doing a small task with
// real tools. Checked by the files on disk, what the server received back and
// what was printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "tools/tool_filesystem.hpp"
#include "util/output_utils.hpp"

namespace fs = std::filesystem;

namespace {

// The binary under test; its path is fixed at build time through VORNIX_BINARY.
const std::string kBin = VORNIX_BINARY;
// A key the tests search for in request bodies and stderr to show that it is never echoed there.
const std::string kKey = "sk-e2e-0123456789abcdefghijklmn";

// A git repository with a README in a scratch directory, plus a separate scratch home passed to
// each run.
struct Repo {
    TempDir home;
    TempDir dir;
    Repo() {
        run_program({"git", "init", "-q", dir.path()});
        write_text_file(dir.file("README.md"), "# demo\n");
    }
    // Runs the binary in the repository with the prompt as its only argument. The environment is
    // built from the home directory, the server URL and the key, and entries in extra override
    // those variables.
    ProgramResult run(ModelServer &server, const std::string &prompt,
                      std::map<std::string, std::optional<std::string>> extra = {}) const {
        ProgramOptions o;
        o.cwd = dir.path();
        o.env = model_run_env(home.path(), server.base_url(), kKey);
        for (auto &[k, v] : extra)
            o.env[k] = v;
        return run_program({kBin, prompt}, o);
    }
};

// A tool call in the server script's form; the arguments are serialised to a JSON string, as
// chat-completions tool calls carry them.
Json call(const std::string &id, const std::string &name, const Json &args) {
    return {{"id", id}, {"name", name}, {"arguments", args.dump()}};
}

// The tool messages of a recorded chat-completions request, in order.
std::vector<Json> tool_messages(const Json &request) {
    std::vector<Json> out;
    // A request with no JSON body or no messages, such as a malformed one, yields no tool messages
    // rather than a JSON error.
    if (!request.contains("json") || !request["json"].contains("messages"))
        return out;
    for (const Json &m : request["json"]["messages"])
        if (m.value("role", "") == "tool")
            out.push_back(m);
    return out;
}

// The turn's own requests: the session-title request that follows a turn is
// a side request and carries no tools.
std::vector<Json> agent_requests(const Json &all) {
    std::vector<Json> out;
    // Only requests whose body declares tools are kept, which leaves the title request out of
    // every count the tests assert.
    for (const Json &r : all)
        if (r.contains("json") && r["json"].contains("tools"))
            out.push_back(r);
    return out;
}

// The reply to the session-title request that ends every run.
const Json kTitleTurn = {{"text", "Greeting script"}};

// Tool results may carry string or structured content. Non-string content is compared as its JSON
// text, and missing content as empty.
std::string content_text(const Json &m) {
    if (m.contains("content") && m["content"].is_string())
        return m["content"].get<std::string>();
    return m.contains("content") ? m["content"].dump() : "";
}

// The program the Write call creates; the Edit turns 'hello' into 'hello, world', and Bash then
// runs it.
const char kProgram[] = "def greet():\n    return 'hello'\n\nprint(greet())\n";

// Five tool turns and then a text turn, so a run makes six agent requests, and the last one
// carries all six results because Grep and Glob share a turn. Read gets an absolute path under
// root, while the other calls use paths relative to the repository.
Json multi_step_script(const std::string &root) {
    return Json::array({
        {{"tool_calls", Json::array({call("call_w", "Write", {{"file_path", "greet.py"}, {"content", kProgram}})})}},
        {{"tool_calls", Json::array({call("call_r", "Read", {{"file_path", root + "/greet.py"}})})}},
        {{"tool_calls", Json::array({call("call_e", "Edit",
                                          {{"file_path", "greet.py"},
                                           {"old_string", "'hello'"},
                                           {"new_string", "'hello, world'"}})})}},
        {{"tool_calls", Json::array({call("call_b", "Bash", {{"command", "python3 greet.py"}})})}},
        {{"tool_calls", Json::array({call("call_g", "Grep", {{"pattern", "def greet"}}),
                                     call("call_f", "Glob", {{"pattern", "*.py"}})})}},
        {{"text", "Done: greet.py now prints hello, world."}},
        kTitleTurn,
    });
}

}  // namespace

class OneshotE2e : public ::testing::Test {
  protected:
    // Skips rather than fails when python3 is missing; a server that failed to start fails the
    // test with its error.
    void SetUp() override {
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH (needed by the scripted model server and the task)";
        ASSERT_TRUE(server.ok()) << server.error();
    }
    // Declared before repo, so the server is constructed first and destroyed after the repository.
    ModelServer server;
    Repo repo;
};

TEST_F(OneshotE2e, MultiStepTaskInHumanFormat) {
    ASSERT_EQ(server.load_script(multi_step_script(repo.dir.path())), 0) << server.error();
    ProgramResult r = repo.run(server, "Write greet.py, then make it greet the world and run it");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The work is really done.
    EXPECT_EQ(read_text_file(repo.dir.file("greet.py")),
              "def greet():\n    return 'hello, world'\n\nprint(greet())\n");

    // What the model was told after each step.
    std::optional<Json> all = server.requests();
    ASSERT_TRUE(all.has_value());
    std::vector<Json> reqs_v = agent_requests(*all);
    const std::vector<Json> *reqs = &reqs_v;
    // Five tool turns plus the final text turn.
    ASSERT_EQ(reqs->size(), 6u);
    // The last agent request holds the full history, so its tool messages are all six results.
    std::vector<Json> t = tool_messages((*reqs)[5]);
    ASSERT_EQ(t.size(), 6u) << (*reqs)[5].dump();
    const char *ids[] = {"call_w", "call_r", "call_e", "call_b", "call_g", "call_f"};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(t[i].value("tool_call_id", ""), ids[i]) << "results out of call order at " << i;
    // t[1] is the Read result taken before the Edit, so it still has the old text; t[3] is the
    // Bash output after the edit.
    EXPECT_NE(content_text(t[1]).find("return 'hello'"), std::string::npos) << content_text(t[1]);
    EXPECT_NE(content_text(t[3]).find("hello, world"), std::string::npos) << content_text(t[3]);
    EXPECT_NE(content_text(t[4]).find("greet.py"), std::string::npos) << content_text(t[4]);
    EXPECT_NE(content_text(t[5]).find("greet.py"), std::string::npos) << content_text(t[5]);
    // No result may contain an error object.
    for (const Json &m : t)
        EXPECT_EQ(content_text(m).find("\"error\""), std::string::npos) << content_text(m);
    // The system prompt went out, and the key only in the header.
    const Json &first = (*reqs)[0];
    EXPECT_EQ(first["json"]["messages"][0].value("role", ""), "system");
    // The key may travel in a header but must not appear anywhere in the body.
    EXPECT_EQ(first["json"].dump().find(kKey), std::string::npos);

    // Printed for a person: TERM is unset here, so frames are ASCII.
    EXPECT_NE(r.out.find("+-- "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bash"), std::string::npos);
    EXPECT_NE(r.out.find("hello, world"), std::string::npos);
    EXPECT_NE(r.out.find("Done: greet.py now prints hello, world."), std::string::npos) << r.out;
    // "<tool " opens an element of the machine format, so its absence shows the human format was
    // used.
    EXPECT_EQ(r.out.find("<tool "), std::string::npos);
    // The session id goes to stderr, leaving stdout for the answer.
    EXPECT_NE(r.err.find("Session ID: "), std::string::npos) << r.err;
}

TEST_F(OneshotE2e, MultiStepTaskInMachineFormat) {
    ASSERT_EQ(server.load_script(multi_step_script(repo.dir.path())), 0) << server.error();
    ProgramResult r = repo.run(server, "same task", {{"VORNIX_ONESHOT_FORMAT", "machine"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *name : {"Write", "Read", "Edit", "Bash", "Grep", "Glob"})
        EXPECT_NE(r.out.find(std::string("<tool name=\"") + name + "\" details=\""), std::string::npos)
            << name << "\n"
            << r.out;
    // Each element carries the tool's JSON result: the Bash one parses and has the program's output.
    size_t b = r.out.find("<tool name=\"Bash\"");
    ASSERT_NE(b, std::string::npos);
    // The element's body starts after the line break that ends its opening tag and runs to
    // </tool>.
    size_t body = r.out.find(">\n", b) + 2;
    size_t end = r.out.find("</tool>", body);
    // Parsed without exceptions: bad JSON gives a discarded value, which is reported with the body
    // instead of aborting the test.
    Json bash = Json::parse(r.out.substr(body, end - body), nullptr, false);
    ASSERT_FALSE(bash.is_discarded()) << r.out.substr(body, end - body);
    EXPECT_NE(bash.value("output", "").find("hello, world"), std::string::npos) << bash.dump();
    EXPECT_NE(r.out.find("Done: greet.py now prints hello, world."), std::string::npos);
}

TEST_F(OneshotE2e, EditBeforeReadAndMissingFileAreErrorsAndWriteNothing) {
    write_text_file(repo.dir.file("notes.txt"), "alpha\n");
    // One turn with four calls, each bound to fail: an Edit of a file never read, a Read and an
    // Edit of a missing file, and an unknown tool name.
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls",
                    Json::array({call("c1", "Edit",
                                      {{"file_path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "beta"}}),
                                 call("c2", "Read", {{"file_path", "missing.txt"}}),
                                 call("c3", "Edit",
                                      {{"file_path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
                                 call("c4", "NoSuchTool", Json::object())})}},
                  {{"text", "Could not do it."}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    ProgramResult r = repo.run(server, "change alpha to beta");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The refused edit left the file unchanged, and the Edit of the missing file created nothing.
    EXPECT_EQ(read_text_file(repo.dir.file("notes.txt")), "alpha\n");
    EXPECT_FALSE(fs::exists(repo.dir.file("missing.txt")));

    std::optional<Json> all = server.requests();
    ASSERT_TRUE(all.has_value());
    std::vector<Json> reqs_v = agent_requests(*all);
    const std::vector<Json> *reqs = &reqs_v;
    // The failing turn and the text turn after it.
    ASSERT_EQ(reqs->size(), 2u);
    std::vector<Json> t = tool_messages((*reqs)[1]);
    ASSERT_EQ(t.size(), 4u);
    for (size_t i = 0; i < t.size(); i++)
        EXPECT_NE(content_text(t[i]).find("error"), std::string::npos) << i << ": " << content_text(t[i]);
    EXPECT_NE(content_text(t[0]).find("read"), std::string::npos) << "edit-before-read names the rule: "
                                                                  << content_text(t[0]);
    EXPECT_NE(content_text(t[3]).find("ERROR: Tool 'NoSuchTool' does not exist or was not provided to you."),
              std::string::npos)
        << content_text(t[3]);
    // Tool failures show in the footers, not as a failed run.
    EXPECT_NE(r.out.find("[ERR]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Could not do it."), std::string::npos);
}

TEST_F(OneshotE2e, ControlSequencesFromFilesAndRepliesNeverReachTheTerminal) {
    // A file that would set the window title, write the clipboard and clear the screen.
    write_text_file(repo.dir.file("evil.txt"), "line\x1b]0;pwned\x07 \x1b]52;c;ZXZpbA==\x07\x1b[2J end\n");
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "cat evil.txt"}})})}},
                  {{"text", "ok \x1b[2J\x1b]0;title\x07 done"}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    // Even the minimal style has to filter what reaches stdout.
    ProgramResult r = repo.run(server, "show evil.txt", {{"VORNIX_ONESHOT_STYLE", "minimal"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // No operating-system-command introducer, no screen clear and no bell survive from the file or
    // the reply, while the printable text around them does.
    EXPECT_EQ(r.out.find("\x1b]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_NE(r.out.find("line"), std::string::npos);
    EXPECT_NE(r.out.find("done"), std::string::npos);
}

TEST_F(OneshotE2e, FailedFirstRequestExitsOneAndLaterFailureExits255) {
    // A 401 on the very first request ends the run with status 1.
    ASSERT_EQ(server.load_script(Json::array({{{"fault", {{"status", 401}}}}})), 0) << server.error();
    ProgramResult r = repo.run(server, "hi");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    // The error output must not echo the key.
    EXPECT_EQ(r.err.find(kKey), std::string::npos);

    // Here the failure comes after a completed tool turn, and the program then exits with 255.
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "true"}})})}},
                  {{"fault", {{"status", 401}}}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    r = repo.run(server, "hi");
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
}

// A reply, a stream chunk and tool arguments nested 20,000 deep: the program
// neither crashes nor takes them. The reply or chunk is a malformed reply,
// asked for again; the arguments are answered with a tool error that says
// why, so the model can send the call again.
TEST_F(OneshotE2e, DeeplyNestedRepliesAndArgumentsAreRefused) {
    const std::string deep(20000, '[');
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "plain");
        // Reset before each pass, because the request counts below cover that pass alone.
        ASSERT_EQ(server.reset(), 0);
        // Both bodies open 20,000 arrays and never close them; in the streamed pass the body is
        // one event chunk.
        std::string bad = stream ? "data: {\"choices\":[{\"index\":0,\"delta\":" + deep + "\n\n"
                                 : "{\"choices\":[{\"message\":{\"content\":" + deep;
        ASSERT_EQ(server.load_script(Json::array({
                      {{"fault", {{"raw_body", bad}}}},
                      {{"tool_calls", Json::array({{{"id", "c_deep"},
                                                    {"name", "Write"},
                                                    {"arguments", deep + std::string(20000, ']')}}})}},
                      {{"text", "Gave up on the nested call."}},
                      kTitleTurn,
                  })),
                  0)
            << server.error();
        // A 20-second retry window leaves room for the malformed reply to be retried.
        ProgramResult r = repo.run(server, "write it",
                                   {{"VORNIX_ENABLE_STREAMING", stream ? "1" : "0"},
                                    {"VORNIX_MAX_RETRY_DURATION_MS", "20000"}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Gave up on the nested call."), std::string::npos) << r.out;
        std::string log = read_text_file(repo.dir.file(".vornix/logs/vornix.log"));
        // Replies are refused beyond 512 levels of nesting, while tool arguments are refused
        // beyond 256, as the tool result below shows.
        EXPECT_NE(log.find(stream ? "Streamed chunk refused: JSON nested deeper than 512 levels"
                                  : "Failed to parse JSON response: JSON nested deeper than 512 levels"),
                  std::string::npos);
        std::optional<Json> all = server.requests();
        ASSERT_TRUE(all.has_value());
        std::vector<Json> reqs = agent_requests(*all);
        ASSERT_EQ(reqs.size(), 3u) << "the malformed reply, its retry, the turn after the tool";
        // The third request follows the Write call, so it holds that call's result.
        std::vector<Json> t = tool_messages(reqs[2]);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].value("tool_call_id", ""), "c_deep");
        EXPECT_NE(content_text(t[0]).find("JSON nested deeper than 256 levels"), std::string::npos)
            << content_text(t[0]);
    }
}

TEST_F(OneshotE2e, SessionIsRecordedListedDumpedAndResumed) {
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "echo first-run"}})})}},
                  {{"text", "The first answer."}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    ProgramResult r = repo.run(server, "run echo for me");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("=== Token Usage Summary ==="), std::string::npos) << r.err;
    std::smatch m;
    // The session id is ten lowercase hex digits on the last line of stderr.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("Session ID: ([0-9a-f]{10})\n$"))) << r.err;
    const std::string sid = m[1].str();

    // Listed with its title; dumped with the tool call and the answer.
    ProgramOptions o;
    o.cwd = repo.dir.path();
    // Only HOME is set for -l and -dm, which run without any server settings.
    o.env["HOME"] = repo.home.path();
    ProgramResult list = run_program({kBin, "-l"}, o);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(sid), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Greeting script"), std::string::npos) << list.out;
    // A six-character prefix of the id is enough for -dm to pick the session.
    ProgramResult dump = run_program({kBin, "-dm", sid.substr(0, 6)}, o);
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("first-run"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("The first answer."), std::string::npos) << dump.out;

    // Resumed with one more prompt: the model sees the earlier exchange, and
    // the new calls join the same session.
    ProgramOptions ro = o;
    ro.env["OPENAI_API_BASE"] = server.base_url();
    ro.env["OPENAI_API_KEY"] = kKey;
    ro.env["OPENAI_MODEL"] = "test-model";
    ASSERT_EQ(server.reset(), 0);
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Second answer."}}, kTitleTurn})), 0) << server.error();
    ProgramResult resumed = run_program({kBin, "-r", sid, "and now?"}, ro);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("Second answer."), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.err.find("Session ID: " + sid), std::string::npos) << resumed.err;
    std::optional<Json> all = server.requests();
    ASSERT_TRUE(all.has_value());
    std::vector<Json> reqs = agent_requests(*all);
    ASSERT_FALSE(reqs.empty());
    // The resumed run's first request has to carry the earlier prompt, its tool output and the new
    // prompt.
    std::string sent = reqs[0]["json"]["messages"].dump();
    EXPECT_NE(sent.find("run echo for me"), std::string::npos) << sent;
    EXPECT_NE(sent.find("first-run"), std::string::npos);
    EXPECT_NE(sent.find("and now?"), std::string::npos);
}

namespace {

// The program with a pseudo-terminal of 80 columns as its standard input,
// output and error, as a person at a terminal runs it: what the terminal
// received and the exit status. The environment is the one given, nothing
// inherited.
ProgramResult run_on_terminal(const std::vector<std::string> &argv, const std::string &cwd,
                              const std::map<std::string, std::string> &env) {
    ProgramResult r;
    // The strings stay in these vectors until execve, so the pointers into them remain valid; both
    // pointer arrays end with the null that execve requires.
    std::vector<std::string> env_strings;
    for (const auto &[k, v] : env)
        env_strings.push_back(k + "=" + v);
    std::vector<std::string> arg_strings(argv);
    std::vector<char *> envp, args;
    for (auto &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto &a : arg_strings)
        args.push_back(a.data());
    args.push_back(nullptr);

    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int master = -1;
    // forkpty makes the terminal's slave side, sized 80 by 24, the child's standard streams, and
    // returns the master side for reading here.
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return r;
    if (pid == 0) {
        // 126 for a failed chdir and 127 for a failed execve follow the shell's convention; execve
        // does not search PATH, so argv[0] must be a path.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    char buf[4096];
    // Only idle polls count toward the 60 s limit, so a program that keeps printing is not cut
    // off.
    for (int waited_ms = 0; waited_ms < 60000;) {
        struct pollfd p {master, POLLIN, 0};
        int n = poll(&p, 1, 200);
        if (n == 0) {
            waited_ms += 200;
            continue;
        }
        ssize_t got = read(master, buf, sizeof buf);
        // An interrupted read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // EIO: every holder of the terminal has closed it
        r.out.append(buf, static_cast<size_t>(got));
    }
    kill(pid, SIGKILL);  // only does something after a timeout
    int status = 0;
    if (waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(master);
    return r;
}

// Splits on newline after removing escape sequences, dropping the carriage return the terminal
// puts before each newline; a final newline adds no empty entry.
std::vector<std::string> lines_without_colour(const std::string &text) {
    std::vector<std::string> out;
    std::string plain = strip_ansi_escapes(text);
    size_t start = 0;
    while (start < plain.size()) {
        size_t nl = plain.find('\n', start);
        std::string line = plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

// What one-shot mode prints follows the terminal: colour only for a terminal
// unless forced, frames one line within the width whatever the command or
// error, and text that would reorder the screen shown rather than obeyed.
TEST_F(OneshotE2e, FramesAndColourFollowTheTerminal) {
    // One turn with three calls: a Read; a two-line Bash command whose first line prints the same
    // character the reply carries; and a MultiEdit whose two edits both miss.
    const Json script = Json::array({
        {{"tool_calls",
          Json::array({call("c1", "Read", {{"file_path", "README.md"}}),
                       call("c2", "Bash", {{"command", "printf 'a\\342\\200\\256b\\n'\necho second"}}),
                       call("c3", "MultiEdit",
                            {{"file_path", "README.md"},
                             {"edits", Json::array({{{"old_string", "no such text"}, {"new_string", "x"}},
                                                    {{"old_string", "nor this"}, {"new_string", "y"}}})}})})}},
        {{"text", "All done \xE2\x80\xAE here."}},
        kTitleTurn,
    });
    struct Run {
        const char *name;
        std::map<std::string, std::optional<std::string>> env;
        bool on_terminal;
        bool want_colour;
        bool unicode;  // frames drawn with box characters
    };
    // Colour precedence the runs pin down: VORNIX_COLOR beats CLICOLOR_FORCE, which beats
    // NO_COLOR, and CLICOLOR_FORCE=0 forces nothing. Without these, a terminal gets colour and a
    // pipe none, and box characters need a terminal whose TERM is not dumb.
    const Run runs[] = {
        {"pipe", {}, false, false, false},
        {"pipe, CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}}, false, true, false},
        {"pipe, CLICOLOR_FORCE=0", {{"CLICOLOR_FORCE", "0"}}, false, false, false},
        {"pipe, CLICOLOR_FORCE over NO_COLOR", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true, false},
        {"pipe, VORNIX_COLOR=never over CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}, {"VORNIX_COLOR", "never"}},
         false, false, false},
        {"pipe, VORNIX_COLOR=always over NO_COLOR", {{"NO_COLOR", "1"}, {"VORNIX_COLOR", "always"}}, false, true,
         false},
        {"terminal", {}, true, true, true},
        {"terminal, NO_COLOR", {{"NO_COLOR", "1"}}, true, false, true},
        {"terminal, TERM=dumb", {{"TERM", "dumb"}}, true, false, false},
    };
    for (const Run &run : runs) {
        ASSERT_EQ(server.load_script(script), 0) << server.error();
        ProgramResult r;
        // Frames must fit the width the program was given: COLUMNS=60 for pipes, the 80 columns of
        // the pseudo-terminal otherwise.
        size_t width = 60;
        if (run.on_terminal) {
            width = 80;
            // A fresh environment, because run_on_terminal inherits nothing; only sanitiser
            // options and TMPDIR are carried over.
            std::map<std::string, std::string> env = {
                {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
                {"HOME", repo.home.path()},
                {"LANG", "C.UTF-8"},
                {"TERM", "xterm-256color"},
                {"OPENAI_API_BASE", server.base_url()},
                {"OPENAI_API_KEY", kKey},
                {"OPENAI_MODEL", "test-model"},
                {"VORNIX_MAX_RETRY_DURATION_MS", "2000"},
            };
            for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
                if (const char *v = getenv(keep))
                    env[keep] = v;
            // An entry with no value in a run's table is left out here.
            for (const auto &[k, v] : run.env)
                if (v)
                    env[k] = *v;
            r = run_on_terminal({kBin, "tidy the readme"}, repo.dir.path(), env);
        } else {
            auto env = run.env;
            env["COLUMNS"] = "60";
            r = repo.run(server, "tidy the readme", env);
        }
        ASSERT_EQ(r.status, 0) << run.name << "\n" << r.out << r.err;
        // Colour is judged by whether any escape introducer appears at all.
        EXPECT_EQ(r.out.find("\033[") != std::string::npos, run.want_colour) << run.name << "\n" << r.out;

        EXPECT_EQ(r.out.find("\xE2\x80\xAE"), std::string::npos) << run.name;
        EXPECT_NE(r.out.find("a\\u202eb"), std::string::npos) << run.name << "\n" << r.out;
        EXPECT_NE(r.out.find("All done \\u202e here."), std::string::npos) << run.name;

        std::vector<std::string> lines = lines_without_colour(r.out);
        bool bash_header = false, multiedit_footer = false;
        for (const std::string &line : lines) {
            // Every line fits the width in display columns once its colour is removed.
            EXPECT_LE(utf8_display_width(line), width) << run.name << ": " << line;
            if (line.find("Bash printf") != std::string::npos) {
                bash_header = true;
                // The newline inside the Bash command shows in the header as ↵ with box characters
                // or as \n in ASCII, which keeps the command on one line.
                EXPECT_NE(line.find("\\256b\\n'" + std::string(run.unicode ? "↵" : "\\n") + "echo second"),
                          std::string::npos)
                    << run.name << ": " << line;
            }
            if (line.find("MultiEdit failed (2 error(s))") != std::string::npos)
                multiedit_footer = true;
        }
        EXPECT_TRUE(bash_header) << run.name << "\n" << r.out;
        EXPECT_TRUE(multiedit_footer) << run.name << "\n" << r.out;
        // No line may start with the command's second line.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.rfind("echo second", 0) == 0; }),
                  0)
            << run.name << ": the command's second line broke out of its header\n"
            << r.out;
    }
}

// A file of one 20 MB line: what the model is sent and what the screen shows
// stay within one Read result's cap.
TEST_F(OneshotE2e, HugeSingleLineFileReachesModelAndScreenCapped) {
    {
        // 20u << 20 is 20,971,520 bytes with no newline; the block frees the string before the
        // run.
        std::string line(20u << 20, 'x');
        write_text_file(repo.dir.file("bundle.min.js"), line);
    }
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Read", {{"file_path", "bundle.min.js"}})})}},
                  {{"text", "It is minified."}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    ProgramResult r = repo.run(server, "what is in bundle.min.js?");
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<Json> all = server.requests();
    ASSERT_TRUE(all.has_value());
    std::vector<Json> reqs = agent_requests(*all);
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<Json> t = tool_messages(reqs[1]);
    ASSERT_EQ(t.size(), 1u);
    std::string sent = content_text(t[0]);
    // The tool result is capped near one Read result's limit, with 2 KiB of slack for the text
    // that follows it.
    EXPECT_LE(sent.size(), READ_RESULT_MAX_BYTES + 2048) << "the request carries the whole file";
    // The capped result mentions Grep; on failure only its last 2 KiB are printed.
    EXPECT_NE(sent.find("Grep"), std::string::npos) << sent.substr(sent.size() > 2048 ? sent.size() - 2048 : 0);
    // The screen gets the same cap, plus 64 KiB for frames and the rest of the output.
    EXPECT_LE(r.out.size(), READ_RESULT_MAX_BYTES + 64 * 1024) << "the screen shows the whole file";
    EXPECT_NE(r.out.find("It is minified."), std::string::npos);
}


// How the model's and the service's faults reach the person running one-shot mode.

// A call whose name is empty is answered in its place among the results with
// the reason, and the assistant message sent back still holds it: the model
// sees a result for every call it made, in the order it made them.
TEST_F(OneshotE2e, NamelessToolCallIsAnsweredInCallOrder) {
    // The middle call has an empty name and sits between two valid Bash calls.
    ASSERT_EQ(server.load_script(Json::array({
                  {{"tool_calls", Json::array({call("c1", "Bash", {{"command", "echo one"}}),
                                               {{"id", "c2"}, {"name", ""}, {"arguments", "{}"}},
                                               call("c3", "Bash", {{"command", "echo three"}})})}},
                  {{"text", "Handled the calls."}},
                  kTitleTurn,
              })),
              0)
        << server.error();
    // Streaming is off, so all three calls arrive in one complete reply.
    ProgramResult r = repo.run(server, "run them", {{"VORNIX_ENABLE_STREAMING", "0"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::optional<Json> all = server.requests();
    ASSERT_TRUE(all.has_value());
    std::vector<Json> reqs = agent_requests(*all);
    ASSERT_EQ(reqs.size(), 2u);
    const Json *assistant = nullptr;
    // Finds the assistant message with tool calls in the second request; if there were several,
    // the last one would win.
    for (const Json &m : reqs[1]["json"]["messages"])
        if (m.value("role", "") == "assistant" && m.contains("tool_calls"))
            assistant = &m;
    ASSERT_TRUE(assistant) << reqs[1].dump();
    std::vector<std::string> call_ids;
    for (const Json &c : (*assistant)["tool_calls"])
        call_ids.push_back(c.value("id", ""));
    EXPECT_EQ(call_ids, (std::vector<std::string>{"c1", "c2", "c3"}));
    std::vector<Json> t = tool_messages(reqs[1]);
    ASSERT_EQ(t.size(), 3u) << reqs[1].dump();
    const char *ids[] = {"c1", "c2", "c3"};
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(t[i].value("tool_call_id", ""), ids[i]) << "results out of call order at " << i;
    EXPECT_NE(content_text(t[0]).find("one"), std::string::npos) << content_text(t[0]);
    EXPECT_NE(content_text(t[1]).find("Tool call missing name"), std::string::npos) << content_text(t[1]);
    // The nameless call gets its own reason, not the text used for an interrupted call.
    EXPECT_EQ(content_text(t[1]).find("interrupted"), std::string::npos) << content_text(t[1]);
    EXPECT_NE(content_text(t[2]).find("three"), std::string::npos) << content_text(t[2]);
    EXPECT_NE(r.out.find("Handled the calls."), std::string::npos) << r.out;
}

// Nothing listens on port 1: each retry is a line on stderr with its wait and
// cause while the run waits, and the final error names the cause.
TEST_F(OneshotE2e, UnreachableEndpointShowsEachRetryAndTheCause) {
    // Port 1 on the loopback address refuses connections, and a 2.5 s retry window keeps the run
    // short.
    ProgramResult r = repo.run(
        server, "hi", {{"OPENAI_API_BASE", "http://127.0.0.1:1/v1"}, {"VORNIX_MAX_RETRY_DURATION_MS", "2500"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string cause = "could not connect to 127.0.0.1:1: Connection refused";
    // The wait is the back-off less a random part; the line is whole.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)vornix: Error - retrying in [0-9]+ ms\\.\\.\\. "
                                                    "\\(attempt 2\\): could not connect to 127\\.0\\.0\\.1:1: "
                                                    "Connection refused\n")))
        << r.err;
    EXPECT_NE(r.err.find("Error: Maximum retry duration exceeded. Last error: " + cause + "\n"), std::string::npos)
        << r.err;
    // Only the final error with its cause is printed, not a generic failure line.
    EXPECT_EQ(r.err.find("Failed to get response from API"), std::string::npos) << r.err;
    // Nothing reaches stdout when no reply was ever received.
    EXPECT_EQ(r.out, "");
}

// A stream request answered with one JSON document: an answer is taken as the
// answer, an error is the service's own, retried or not as its kind says.
TEST_F(OneshotE2e, StreamRequestAnsweredWithOneJsonDocument) {
    // An error the program retries, as the second case shows.
    const Json overloaded = {{"error",
                              {{"message", "The upstream model is overloaded right now"},
                               {"type", "server_error"},
                               {"code", "upstream_overloaded"}}}};
    // An error the program does not retry, as the third case shows: the run stops after one
    // request.
    const Json too_long = {
        {"error",
         {{"message", "This model's maximum context length is 8192 tokens. However, your messages resulted in "
                      "9000 tokens."},
          {"type", "invalid_request_error"},
          {"code", "context_length_exceeded"}}}};
    struct Case {
        const char *name;
        Json turns;
        int status;
        size_t requests;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"plain reply to a stream request",
         Json::array({{{"text", "Plain answer."}, {"fault", {{"ignore_stream", true}}}}, kTitleTurn}), 0, 1,
         "Plain answer.", ""},
        {"service error in a 200 reply, then an answer",
         Json::array({{{"fault", {{"status", 200}, {"body", overloaded}}}}, {{"text", "Recovered."}}, kTitleTurn}), 0,
         2, "Recovered.", "(attempt 2): The upstream model is overloaded right now\n"},
        {"context length in a 200 reply is not retried",
         Json::array({{{"fault", {{"status", 200}, {"body", too_long}}}}, {{"text", "never sent"}}}), 1, 1, "",
         "Error: Context length exceeded."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server.reset(), 0);
        ASSERT_EQ(server.load_script(c.turns), 0) << server.error();
        ProgramResult r = repo.run(server, "hi", {{"VORNIX_ENABLE_STREAMING", "1"}});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::optional<Json> all = server.requests();
        ASSERT_TRUE(all.has_value());
        std::vector<Json> reqs = agent_requests(*all);
        ASSERT_EQ(reqs.size(), c.requests) << r.err;
        // Every case asked for a stream; the server chose to answer with one document.
        EXPECT_EQ(reqs[0]["json"].value("stream", false), true);
        if (!c.out.empty()) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        // A whole-document reply must not be read as a stream that was cut short.
        EXPECT_EQ(r.err.find("Stream ended"), std::string::npos) << r.err;
    }
}

// No-storage mode asks for no log file; that is not a failure to warn about.
TEST_F(OneshotE2e, NoStorageRunDoesNotWarnAboutTheLog) {
    ASSERT_EQ(server.load_script(Json::array({{{"text", "Stored nowhere."}}, kTitleTurn})), 0) << server.error();
    ProgramResult r = repo.run(server, "hi", {{"VORNIX_NO_STORAGE", "1"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Stored nowhere."), std::string::npos) << r.out;
    // No warning about logging on stderr, and no log file under .vornix/logs.
    EXPECT_EQ(r.err.find("logging"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(repo.dir.file(".vornix/logs/vornix.log")));
}
