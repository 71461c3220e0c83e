#include "interactive/command_dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/conversation_state.hpp"
#include "goals/goal.hpp"
#include "support/conversation_builders.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "tui/tui_core.hpp"
#include "tui/tui.hpp"

namespace {

using namespace conversation_builders;

struct Line {
    std::string prefix, text;
    int color;
};

// A terminal and screen made of recorders.
struct Screen {
    std::vector<Line> lines;
    std::vector<std::string> statuses;
    std::vector<std::string> events;  // "suspend", "resume", "clear"
    std::string terminal;             // what was written while handed over
    std::deque<std::string> typed;    // lines read at the ENTER prompt; then end of input
    std::string input;
    int busy = 0;
    int suspend_rc = 0;
    int fugitive = -1;
    std::string all() const {
        std::string s;
        for (const Line &l : lines)
            s += l.prefix + " " + l.text + "\n";
        return s;
    }
    bool shows(const std::string &text) const { return all().find(text) != std::string::npos; }
};

Screen *S(void *u) { return static_cast<Screen *>(u); }

CommandOutput recorder(Screen *screen) {
    CommandOutput out;
    out.user = screen;
    out.add_line = [](void *u, const char *p, const char *t, int c) { S(u)->lines.push_back({p ? p : "", t, c}); };
    out.set_status = [](void *u, const char *t) { S(u)->statuses.push_back(t); };
    out.clear_view = [](void *u) { S(u)->events.push_back("clear"); };
    out.suspend = [](void *u) {
        S(u)->events.push_back("suspend");
        return S(u)->suspend_rc;
    };
    out.resume = [](void *u) {
        S(u)->events.push_back("resume");
        return 0;
    };
    out.busy = [](void *u) { return S(u)->busy; };
    out.set_input = [](void *u, const char *t) {
        S(u)->input = t;
        return 0;
    };
    out.write_terminal = [](void *u, std::string_view t) { S(u)->terminal.append(t); };
    out.read_line = [](void *u, std::string *line) {
        if (S(u)->typed.empty())
            return -1;
        *line = S(u)->typed.front();
        S(u)->typed.pop_front();
        return 0;
    };
    out.get_vim_fugitive = [](void *u) { return S(u)->fugitive; };
    out.set_vim_fugitive = [](void *u, int a) { S(u)->fugitive = a; };
    return out;
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        conversation_state_init(&state_);
        state_.model = "unknown-test-model";
        state_.working_dir = dir_.path();
        commands_init(&registry_);
        host_.state = &state_;
        host_.registry = &registry_;
        host_.out = recorder(&screen_);
        host_.shell = "/bin/sh";
    }
    void TearDown() override {
        goal_shutdown(&state_);
        conversation_state_destroy(&state_);
    }
    int submit(const std::string &line, std::string *turn = nullptr) {
        return command_dispatch_submit(&host_, line.c_str(), turn);
    }

    TempDir dir_;
    ConversationState state_;
    CommandRegistry registry_;
    Screen screen_;
    CommandHost host_;
};

TEST_F(DispatchTest, SlashSemicolonAndColonLines) {
    struct Case {
        const char *line;
        int rc;
        const char *shown;  // "" nothing
    };
    const Case cases[] = {
        {"/quit", DISPATCH_END_SESSION, ""},
        {";exit", DISPATCH_END_SESSION, ""},
        {":q", DISPATCH_END_SESSION, ":q"},
        {":quit  ", DISPATCH_END_SESSION, ":quit"},
        {":wq", DISPATCH_END_SESSION, ":wq"},
        {";help", DISPATCH_CONTINUE, "/add-dir <path>"},
        {":help", DISPATCH_CONTINUE, "/add-dir <path>"},
        {"/hel", DISPATCH_CONTINUE, "[Error] Unknown command: /hel (type /help for available commands)"},
        {";nosuch arg", DISPATCH_CONTINUE, "Unknown command: /nosuch (type"},
        {":w", DISPATCH_CONTINUE, "[Error] Unknown vim command: w"},
        {":", DISPATCH_CONTINUE, "Unknown vim command: "},
        {"/clear extra", DISPATCH_CONTINUE, "Usage: /clear (takes no arguments)"},
        {"hello", DISPATCH_CONTINUE, ""},
    };
    for (const Case &c : cases) {
        screen_ = Screen{};
        EXPECT_EQ(submit(c.line), c.rc) << c.line;
        if (*c.shown)
            EXPECT_TRUE(screen_.shows(c.shown)) << c.line << "\n" << screen_.all();
        else
            EXPECT_TRUE(screen_.lines.empty()) << c.line << "\n" << screen_.all();
        if (c.line[0] == ':') {
            ASSERT_FALSE(screen_.lines.empty());
            EXPECT_EQ(screen_.lines[0].prefix, tui_icon_command());
            EXPECT_EQ(screen_.lines[0].color, 7);
        }
    }
}

TEST_F(DispatchTest, ClearEmptiesConversationAndViewUnlessBusy) {
    for (const char *line : {"/clear", ":clear"}) {
        state_.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
        screen_ = Screen{};
        screen_.busy = 1;
        EXPECT_EQ(submit(line), DISPATCH_CONTINUE);
        EXPECT_EQ(state_.messages.size(), 1u) << line;
        EXPECT_TRUE(screen_.events.empty()) << line;
        EXPECT_TRUE(screen_.shows("wait for the reply to finish")) << line << screen_.all();

        screen_.busy = 0;
        EXPECT_EQ(submit(line), DISPATCH_CONTINUE);
        EXPECT_TRUE(state_.messages.empty()) << line;
        EXPECT_EQ(screen_.events, std::vector<std::string>{"clear"}) << line;
    }
    EXPECT_TRUE(screen_.shows("[Status] Conversation cleared"));
    host_.state = nullptr;
    EXPECT_EQ(submit(":clear"), DISPATCH_CONTINUE);
    EXPECT_TRUE(screen_.shows("Failed to clear conversation: no state available"));
}

TEST_F(DispatchTest, GoalTextIsShownAndHandedBackAsATurn) {
    std::string turn = "stale";
    EXPECT_EQ(submit(";goal  write the tests", &turn), DISPATCH_CONTINUE);
    EXPECT_EQ(turn, "write the tests");
    ASSERT_FALSE(screen_.lines.empty());
    EXPECT_EQ(screen_.lines.back().prefix, tui_icon_user());
    EXPECT_EQ(screen_.lines.back().text, "write the tests");
    EXPECT_EQ(screen_.lines.back().color, 3);
    EXPECT_EQ(submit("/goal status", &turn), DISPATCH_CONTINUE);
    EXPECT_TRUE(turn.empty());
}

TEST_F(DispatchTest, TerminalCommandsAreSuspendedAroundAndNothingRunsWhenSuspendFails) {
    ScopedEnv path("PATH", dir_.path().c_str());  // no vim anywhere
    EXPECT_EQ(submit("/vim"), DISPATCH_CONTINUE);
    EXPECT_EQ(screen_.events, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_TRUE(screen_.shows("vim is not installed"));

    screen_ = Screen{};
    screen_.suspend_rc = -1;
    EXPECT_EQ(submit("/vim"), DISPATCH_CONTINUE);
    EXPECT_EQ(screen_.events, std::vector<std::string>{"suspend"});
    EXPECT_TRUE(screen_.shows("Failed to suspend TUI for command"));
    EXPECT_FALSE(screen_.shows("vim is not installed"));

    screen_ = Screen{};
    screen_.suspend_rc = -1;
    EXPECT_EQ(submit(":! echo no"), DISPATCH_CONTINUE);
    EXPECT_TRUE(screen_.shows("Failed to suspend TUI for shell command"));
    EXPECT_TRUE(screen_.terminal.empty());
}

TEST_F(DispatchTest, ShellCommandGetsTheTerminalThenTheEnterPrompt) {
    screen_.typed = {"echo typed-at-prompt", ""};
    EXPECT_EQ(submit(":!  echo first; exit 3"), DISPATCH_CONTINUE);
    EXPECT_EQ(screen_.events, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_EQ(screen_.terminal,
              "first\n\nshell returned 3\n\nPress ENTER or type command to continue\n"
              "typed-at-prompt\n\nPress ENTER or type command to continue\n");
    ASSERT_GE(screen_.statuses.size(), 2u);
    EXPECT_EQ(screen_.statuses.front(), "Executing: echo first; exit 3");
    EXPECT_EQ(screen_.statuses.back(), "");

    screen_ = Screen{};
    EXPECT_EQ(submit(":!   "), DISPATCH_CONTINUE);
    EXPECT_TRUE(screen_.shows("No command specified after :!"));
    EXPECT_TRUE(screen_.events.empty());
}

TEST_F(DispatchTest, ShellOutputAndTimeAreBounded) {
    // A flood stops at the bound and the command with it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_dispatch_run_shell(&host_, "yes 0123456789abcdef"), -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    size_t tail = screen_.terminal.find("\n[Output limit of");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(tail, COMMAND_SHELL_OUTPUT_MAX);

    // Exactly at the bound is not a flood.
    screen_ = Screen{};
    std::string exact = "head -c " + std::to_string(COMMAND_SHELL_OUTPUT_MAX) + " /dev/zero";
    EXPECT_EQ(command_dispatch_run_shell(&host_, exact.c_str()), 0);
    EXPECT_EQ(screen_.terminal.size(), COMMAND_SHELL_OUTPUT_MAX);

    screen_ = Screen{};
    host_.shell_timeout_seconds = 1;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_dispatch_run_shell(&host_, "sleep 30"), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(screen_.terminal.find("[Command timed out after 1 seconds]"), std::string::npos);
}

TEST_F(DispatchTest, CtrlCStopsTheShellCommandNotTheProgram) {
    auto start = std::chrono::steady_clock::now();
    std::thread key([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGINT);
    });
    int rc = command_dispatch_run_shell(&host_, "sleep 30");
    key.join();
    EXPECT_NE(rc, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(screen_.terminal.find("[Interrupted]"), std::string::npos) << screen_.terminal;
    // The program's own SIGINT action is back.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(DispatchTest, ReadCommandLoadsBoundedOutputIntoTheInput) {
    struct Case {
        const char *command;
        int rc;
        size_t input_size;    // 0: input untouched
        const char *shown;    // a screen line ("" none)
        const char *status;   // the last status
    };
    const Case cases[] = {
        {"echo hello", DISPATCH_KEEP_INPUT, 5, "", "Command output (5 chars) loaded into input buffer"},
        {"printf 'a%.0s' $(seq 10000)", DISPATCH_KEEP_INPUT, 4096, "Command output truncated to 4096 chars",
         "Command output (4096 chars) loaded into input buffer"},
        {"printf 'b%.0s' $(seq 4096); echo", DISPATCH_KEEP_INPUT, 4096, "",
         "Command output (4096 chars) loaded into input buffer"},
        {"echo err >&2", DISPATCH_KEEP_INPUT, 3, "", "Command output (3 chars) loaded into input buffer"},
        {"true", DISPATCH_CONTINUE, 0, "", "Command produced no output"},
        {"echo x; exit 3", DISPATCH_CONTINUE, 0, "[Error] Command failed with exit code 3", nullptr},
        {"", DISPATCH_CONTINUE, 0, "[Error] No command specified after :re !", nullptr},
    };
    for (const Case &c : cases) {
        screen_ = Screen{};
        EXPECT_EQ(submit(std::string(":re !") + c.command), c.rc) << c.command;
        EXPECT_EQ(screen_.input.size(), c.input_size) << c.command;
        if (*c.shown)
            EXPECT_TRUE(screen_.shows(c.shown)) << c.command << "\n" << screen_.all();
        else
            EXPECT_FALSE(screen_.shows("truncated")) << c.command;
        if (c.status) {
            ASSERT_FALSE(screen_.statuses.empty()) << c.command;
            EXPECT_EQ(screen_.statuses.back(), c.status) << c.command;
        }
        EXPECT_TRUE(screen_.events.empty()) << "the screen stays up for :re !";
    }
    screen_ = Screen{};
    submit(":re !echo hello");
    EXPECT_EQ(screen_.input, "hello");

    screen_ = Screen{};
    host_.read_timeout_seconds = 1;
    EXPECT_EQ(submit(":re !sleep 30"), DISPATCH_CONTINUE);
    EXPECT_TRUE(screen_.shows("Command timed out after 1 seconds"));
}

TEST_F(DispatchTest, ShellCommandsDoNotSeeTheProgramsCredentials) {
    ScopedEnv secret("VORNIX_TEST_WITHHELD", "sk-should-not-leak");
    state_.tool_env_withheld = {"VORNIX_TEST_WITHHELD"};
    EXPECT_EQ(submit(":re !echo \"[$VORNIX_TEST_WITHHELD]\""), DISPATCH_KEEP_INPUT);
    EXPECT_EQ(screen_.input, "[]");
}

TEST_F(DispatchTest, GitWithoutFugitivePrintsInstallHints) {
    screen_.fugitive = 0;
    EXPECT_EQ(submit(":git"), DISPATCH_CONTINUE);
    int info = 0;
    for (const Line &l : screen_.lines)
        info += l.prefix == "[Info]" && l.color == 7;
    EXPECT_EQ(info, 5);
    EXPECT_TRUE(screen_.shows("vim-fugitive plugin is not available"));
    EXPECT_TRUE(screen_.events.empty());

    // An unanswered probe is answered now (no vim on PATH: not available).
    ScopedEnv path("PATH", dir_.path().c_str());
    screen_ = Screen{};
    EXPECT_EQ(submit(":git"), DISPATCH_CONTINUE);
    EXPECT_EQ(screen_.fugitive, 0);
    EXPECT_EQ(screen_.statuses.front(), "Checking vim-fugitive availability...");
}

TEST_F(DispatchTest, SecretsTypedIntoCommandsReachNeitherScreenNorLog) {
    LogCapture log;
    submit("/provider edit main key sk-live-typedsecret123456");
    submit(":!echo token=ghp_abcdefghijklmnopqrstuvwxyz0123456789 >/dev/null");
    std::string logged = log.text();
    for (const char *secret : {"typedsecret123456", "abcdefghijklmnopqrstuvwxyz0123456789"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        EXPECT_FALSE(screen_.shows(secret)) << screen_.all();
    }
    EXPECT_NE(logged.find("/provider edit main key ***"), std::string::npos) << logged;

    // What a command prints is masked too, on the terminal and in the input line.
    std::string file = dir_.file("creds.env");
    write_text_file(file, "GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\nplain line\n");
    screen_ = Screen{};
    submit(":!cat " + file);
    EXPECT_EQ(screen_.terminal.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << screen_.terminal;
    EXPECT_NE(screen_.terminal.find("plain line\n"), std::string::npos);
    EXPECT_EQ(submit(":re !cat " + file), DISPATCH_KEEP_INPUT);
    EXPECT_EQ(screen_.input.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << screen_.input;
    EXPECT_NE(screen_.input.find("plain line"), std::string::npos);
}

TEST(DispatchTuiOutput, DrawsOnTheInterfaceRecord) {
    auto tui = std::make_unique<TuiState>();
    tui->conv.width = 80;
    tui->conv.viewport_height = 20;
    TuiCommandTarget target{tui.get(), "9.9.9"};
    CommandOutput out;
    command_dispatch_output_for_tui(&target, &out);
    EXPECT_EQ(out.busy, nullptr) << "the owner answers busy";

    out.add_line(out.user, "[System]", "hello", 7);
    ASSERT_FALSE(tui->conv.entries.empty());
    EXPECT_EQ(tui->conv.entries.back().text, "hello");
    tui->input.text = "old";
    tui->input.cursor = 3;
    EXPECT_EQ(out.set_input(out.user, "from a command"), 0);
    EXPECT_EQ(tui->input.text, "from a command");
    EXPECT_EQ(tui->input.cursor, tui->input.text.size());
    EXPECT_EQ(out.get_vim_fugitive(out.user), -1);
    out.set_vim_fugitive(out.user, 1);
    EXPECT_EQ(out.get_vim_fugitive(out.user), 1);
    // No terminal behind this record: nothing to hand over.
    EXPECT_EQ(out.suspend(out.user), -1);
    out.clear_view(out.user);
    std::string view;
    for (const ConversationEntry &e : tui->conv.entries)
        view += e.text + "\n";
    EXPECT_EQ(view.find("hello"), std::string::npos);
    EXPECT_NE(view.find("Conversation history cleared"), std::string::npos) << view;
}

}  // namespace
