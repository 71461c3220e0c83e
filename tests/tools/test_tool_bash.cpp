#include "tools/tool_bash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string str(const Json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string("<absent>");
}

int exit_code(const Json &j) {
    auto it = j.find("exit_code");
    return it != j.end() && it->is_number_integer() ? it->get<int>() : -999;
}

// The path named in a spill notice, or empty.
std::string spilled_path(const std::string &shown) {
    const std::string key = "Full output saved to: ";
    size_t at = shown.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return shown.substr(at, shown.find('\n', at) - at);
}

// A strict dump throws on invalid UTF-8: the model must only ever get valid text.
bool dumps_strictly(const Json &j) {
    try {
        (void)j.dump();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

class BashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        envs_.emplace_back(std::make_unique<ScopedEnv>("VORNIX_DATA_DIR", dir_.path() + "/data"));
        for (const char *name : {"VORNIX_NO_STORAGE", "VORNIX_BASH_TIMEOUT",
                                 "VORNIX_BASH_FILTER_ANSI", "VORNIX_BASH_CAPTURE_MAX_BYTES",
                                 "VORNIX_REDACT_SECRETS"})
            envs_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    Json run(const std::string &command, ConversationState *state = nullptr) {
        return tool_bash(Json{{"command", command}}, state);
    }
    std::string spill_dir() const { return dir_.path() + "/data/spill"; }

    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

}  // namespace

TEST_F(BashTest, RunsCommandsAsWritten) {
    struct Case {
        const char *command;
        int exit_code;
        const char *output;
    };
    const Case cases[] = {
        {"echo hello", 0, "hello\n"},
        {"echo 'a'\"b\" 'it'\\''s'", 0, "ab it's\n"},  // quotes pass through unchanged
        {"echo a; echo b >&2; echo c", 0, "a\nb\nc\n"},   // stderr joins in order
        {"read x; echo \"[$x]\"", 0, "[]\n"},             // stdin is empty
        {"exit 42", 42, ""},
        {"kill -KILL $$", 128 + SIGKILL, ""},
        {"echo tail   \n\t ", 0, "tail\n"},  // trailing white space of the command dropped
    };
    for (const Case &c : cases) {
        Json r = run(c.command);
        EXPECT_EQ(exit_code(r), c.exit_code) << c.command;
        EXPECT_EQ(str(r, "output"), c.output) << c.command;
        EXPECT_FALSE(r.contains("timeout_error")) << c.command;
        EXPECT_FALSE(r.contains("truncation_warning")) << c.command;
    }
    // A long command is passed whole, not cut at some buffer size.
    std::string long_arg(20000, 'x');
    Json r = run("printf %s " + long_arg + " | wc -c");
    EXPECT_EQ(str(r, "output"), "20000\n");
}

TEST_F(BashTest, Errors) {
    EXPECT_EQ(str(tool_bash(Json::object(), nullptr), "error"), "Missing 'command' parameter");
    EXPECT_EQ(str(tool_bash(Json{{"command", 5}}, nullptr), "error"), "Missing 'command' parameter");
    EXPECT_EQ(str(tool_bash(Json::array(), nullptr), "error"), "Missing 'command' parameter");
    ConversationState state;
    state.interrupt_requested = 1;
    EXPECT_EQ(str(run("echo no", &state), "error"), "Operation interrupted by user");
}

TEST_F(BashTest, TimeoutResolution) {
    struct Case {
        const char *env;  // VORNIX_BASH_TIMEOUT, nullptr = unset
        Json args;
        int seconds;
    };
    const Case cases[] = {
        {nullptr, Json::object(), 30},
        {nullptr, Json{{"timeout", 0}}, 0},  // as the tool description promises
        {nullptr, Json{{"timeout", -5}}, 30},
        {nullptr, Json{{"timeout", 7}}, 7},
        {nullptr, Json{{"timeout", 2.9}}, 2},
        {nullptr, Json{{"timeout", "12"}}, 30},
        {"0", Json::object(), 0},  // the user's explicit "no time-out"
        {"0", Json{{"timeout", 0}}, 0},
        {"0", Json{{"timeout", 4}}, 4},
        {"45", Json::object(), 45},
        {"abc", Json::object(), 30},
        {"-3", Json::object(), 30},
        {"", Json::object(), 30},
    };
    for (const Case &c : cases) {
        ScopedEnv env("VORNIX_BASH_TIMEOUT", c.env);
        EXPECT_EQ(bash_resolve_timeout(c.args), c.seconds)
            << (c.env ? c.env : "unset") << " " << c.args.dump();
    }
}

TEST_F(BashTest, TimeoutStopsACommandThatNeverEnds) {
    auto start = Clock::now();
    Json r = tool_bash(Json{{"command", "echo started; while :; do :; done"}, {"timeout", 1}},
                       nullptr);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(exit_code(r), -2);
    EXPECT_EQ(str(r, "output"), "started\n");
    EXPECT_EQ(str(r, "timeout_error"),
              "Command timed out after 1 seconds. Use VORNIX_BASH_TIMEOUT to adjust timeout.");
    EXPECT_LT(secs, 3.0);

    // The same through the environment, for a command printing without end
    // (a small capture keeps the clean-up of its output quick).
    ScopedEnv env("VORNIX_BASH_TIMEOUT", "1");
    ScopedEnv capture("VORNIX_BASH_CAPTURE_MAX_BYTES", "1048576");
    start = Clock::now();
    r = run("yes");
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(exit_code(r), -2);
    EXPECT_LT(secs, 5.0);
    EXPECT_TRUE(r.contains("truncation_warning"));
    EXPECT_LE(str(r, "output").size(), BASH_INLINE_BUDGET);
}

TEST_F(BashTest, InterruptFlagStopsTheCommand) {
    ConversationState state;
    std::thread setter([&state] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.interrupt_requested = 1;
    });
    auto start = Clock::now();
    Json r = run("echo begun; sleep 30", &state);
    setter.join();
    EXPECT_EQ(exit_code(r), 128 + SIGTERM);
    EXPECT_EQ(str(r, "output"), "begun\n");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
}

TEST_F(BashTest, ColourCodesRemovedBeforeBytesAreEscaped) {
    const std::string cmd = "printf '\\033[1;31mred\\033[0m plain\\n'";
    Json r = run(cmd);
    EXPECT_EQ(str(r, "output"), "red plain\n");

    for (const char *off : {"0", "FALSE"}) {
        ScopedEnv env("VORNIX_BASH_FILTER_ANSI", off);
        Json kept = run(cmd);
        EXPECT_EQ(str(kept, "output"),
                  "\\x1b[1;31mred\\x1b[0m plain\n\n[warning: 2 non-UTF-8/control byte(s) in tool "
                  "output; replaced with \\xNN escapes]")
            << off;
    }
}

TEST_F(BashTest, NonUtf8OutputBecomesValidText) {
    struct Case {
        const char *printf_arg;
        const char *output;
        int escaped;
    };
    const Case cases[] = {
        {"ok \\377\\376 end", "ok \\xff\\xfe end", 2},
        {"cut \\342\\202", "cut \\xe2\\x82", 2},           // truncated sequence
        {"overlong \\300\\257", "overlong \\xc0\\xaf", 2},  // overlong '/'
        {"surrogate \\355\\240\\200", "surrogate \\xed\\xa0\\x80", 3},
        {"bell \\007 del \\177", "bell \\x07 del \\x7f", 2},
        {"euro \\342\\202\\254 tab\\t", "euro \xE2\x82\xAC tab\t", 0},
    };
    for (const Case &c : cases) {
        Json r = run(std::string("printf '") + c.printf_arg + "'");
        std::string expected = c.output;
        if (c.escaped)
            expected += "\n[warning: " + std::to_string(c.escaped) +
                        " non-UTF-8/control byte(s) in tool output; replaced with \\xNN escapes]";
        EXPECT_EQ(str(r, "output"), expected) << c.printf_arg;
        EXPECT_TRUE(dumps_strictly(r)) << c.printf_arg;
    }
    // Random bytes from a binary file.
    Json r = run("head -c 20000 /dev/urandom");
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_TRUE(dumps_strictly(r));
}

TEST_F(BashTest, InlineBudgetBoundary) {
    Json exact = run("head -c 12228 /dev/zero | tr '\\0' a");
    EXPECT_EQ(str(exact, "output"), std::string(12228, 'a'));
    EXPECT_FALSE(exact.contains("truncation_warning"));

    Json over = run("head -c 12229 /dev/zero | tr '\\0' a");
    EXPECT_EQ(str(over, "truncation_warning"),
              "Command output was truncated at 12229 bytes (maximum: 12228 bytes).");
    std::string shown = str(over, "output");
    EXPECT_LE(shown.size(), BASH_INLINE_BUDGET);
    std::string path = spilled_path(shown);
    ASSERT_FALSE(path.empty()) << shown.substr(0, 200);
    EXPECT_EQ(path.rfind(spill_dir() + "/bash-", 0), 0u) << path;
    EXPECT_EQ(read_text_file(path), std::string(12229, 'a'));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(spill_dir()), 0700u);
}

TEST_F(BashTest, SecretsAreMaskedBeforeTheSpillFile) {
    // The secret sits in the middle, so only the spill file would hold it.
    const std::string secret = "hunter2-very-secret-value-123456";
    std::string cmd = "seq 1 3000; echo \"DB_PASSWORD=" + secret + "\"; seq 1 3000";
    Json r = run(cmd);
    std::string shown = str(r, "output");
    std::string path = spilled_path(shown);
    ASSERT_FALSE(path.empty());
    std::string file = read_text_file(path);
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_NE(file.find("DB_PASSWORD=hunter...3456"), std::string::npos);
    EXPECT_EQ(shown.find(secret), std::string::npos);

    Json small = run("echo 'token: Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123'");
    EXPECT_EQ(str(small, "output").find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos);
}

TEST_F(BashTest, NoStorageKeepsTheTailInMemory) {
    ScopedEnv env("VORNIX_NO_STORAGE", "1");
    Json r = run("seq 1 10000");
    std::string shown = str(r, "output");
    const std::string line = "\n[... output truncated ...]\n";
    ASSERT_EQ(shown.rfind(line, 0), 0u);
    EXPECT_EQ(shown.size(), line.size() + 12200);
    EXPECT_EQ(shown.substr(shown.size() - 11), "9999\n10000\n");
    EXPECT_EQ(str(r, "truncation_warning"),
              "Command output was truncated at 48894 bytes (maximum: 12228 bytes).");
    struct stat st {};
    EXPECT_NE(stat((dir_.path() + "/data").c_str(), &st), 0) << "no-storage mode wrote a file";
}

TEST_F(BashTest, HundredMegabytesStayBounded) {
    auto start = Clock::now();
    Json r = run("head -c 100000000 /dev/zero | tr '\\0' a; echo; echo END");
    EXPECT_EQ(exit_code(r), 0);
    std::string shown = str(r, "output");
    EXPECT_LE(shown.size(), BASH_INLINE_BUDGET);
    EXPECT_EQ(shown.substr(shown.size() - 5), "\nEND\n");
    std::string path = spilled_path(shown);
    ASSERT_FALSE(path.empty());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The spill file holds the bounded capture (16 MiB and the discard notice).
    EXPECT_GT(st.st_size, 16000000);
    EXPECT_LT(st.st_size, 16777216 + 1024);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 60.0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Peak memory of a child process that runs the tool on 100 MB of output: far
// below the output's size. (Sanitiser builds keep freed memory in quarantine,
// so their peak says nothing.)
TEST_F(BashTest, HundredMegabytesPeakMemory) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Json r = run("head -c 100000000 /dev/zero | tr '\\0' a");
        _exit(exit_code(r) == 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage ru {};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(ru.ru_maxrss, 90L * 1024) << "peak KiB";
}
#endif

TEST(BashSummary, Table) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    struct Case {
        std::string command;
        size_t size;
        std::string expected;
    };
    const Case cases[] = {
        {"  ls -la", 64, "ls -la"},
        {"cd " + here + " && make", 64, "make"},
        {"cd '" + here + "'; make test", 64, "make test"},
        {"cd \"" + here + "\"  &&  make", 64, "make"},
        {"cd /nonexistent-dir-x && make", 64, "cd /nonexistent-dir-x && make"},
        {"cd / && make", 64, here == "/" ? "make" : "cd / && make"},
        {"cd " + here + " || make", 64, "cd " + here + " || make"},
        {"abcdefghij", 11, "abcdefghij"},
        {"abcdefghij", 10, "abcdef..."},
        {"abcdefghij", 5, "a..."},
        {"abcdefghij", 4, "abc"},
        {"abcdefghij", 1, ""},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.size);
        ASSERT_EQ(summarize_bash_command(c.command.c_str(), buf.data(), buf.size()), 0) << c.command;
        EXPECT_EQ(std::string(buf.data()), c.expected) << c.command << " / " << c.size;
    }
    char one[4];
    EXPECT_EQ(summarize_bash_command("ls", nullptr, 4), -1);
    EXPECT_EQ(summarize_bash_command("ls", one, 0), -1);
}
