// The full-screen interface as a user meets it: the real binary in a real
// terminal (tmux), talking to the scripted model server.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/tmux_session.hpp"
#include "tui/tui_mouse.hpp"
#include "util/child_process.hpp"

namespace {

class InteractiveE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (TmuxSession::tmux_path().empty())
            GTEST_SKIP() << "tmux is not installed: the full-screen tests need a terminal";
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH: no scripted model server";
        server_ = std::make_unique<ModelServer>();
        ASSERT_TRUE(server_->ok()) << server_->error();
        mkdir((home_.path() + "/work").c_str(), 0700);
    }

    std::map<std::string, std::string> env(const std::map<std::string, std::string> &extra = {}) {
        std::map<std::string, std::string> e = {
            {"HOME", home_.path()},
            {"OPENAI_API_BASE", server_->base_url()},
            {"OPENAI_API_KEY", "test-key"},
            {"OPENAI_MODEL", "test-model"},
            {"VORNIX_MAX_RETRY_DURATION_MS", "2000"},
            {"VORNIX_NO_NERD_FONT", "1"},
            {"LANG", "C.UTF-8"},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        };
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }

    std::string workdir() const { return home_.path() + "/work"; }

    // The command line of a run in the work folder: vornix with args, then
    // its exit status printed, so the screen shows how it ended.
    std::string command(const std::string &args = "") const {
        return "sh -c " + TmuxSession::shell_quote("cd " + TmuxSession::shell_quote(workdir()) + " && " +
                                                   TmuxSession::shell_quote(VORNIX_BINARY) + " " + args +
                                                   "; echo EXIT=$?");
    }

    // Whether some request carried text as a user message, byte for byte.
    bool server_saw_user_text(const std::string &text) {
        std::optional<Json> reqs = server_->requests();
        if (!reqs)
            return false;
        for (const Json &r : *reqs)
            for (const Json &m : r["json"]["messages"])
                if (m["role"] == "user" && m["content"].is_string() && m["content"].get<std::string>() == text)
                    return true;
        return false;
    }

    // A script with the turn that names the session after the first answer.
    int load(Json turns) {
        turns.push_back({{"text", "A title"}});
        return server_->load_script(turns);
    }

    TempDir home_;
    std::unique_ptr<ModelServer> server_;
};

const int kWait = 15000;

}  // namespace

TEST_F(InteractiveE2E, StartupThenAStreamedMarkdownAnswer) {
    const std::string reply =
        "# Plan\n\nThree steps:\n\n- read the **file**\n- run `make`\n\n| step | cost |\n|------|------|\n"
        "| read | 1 |\n\n```sh\nmake test\n```\n\nDONE-MARKER";
    ASSERT_EQ(load(Json::array({{{"text", reply}, {"chunk_chars", 7}}})), 0) << server_->error();
    TmuxSession tmux(command(), env({{"VORNIX_ENABLE_STREAMING", "1"}}));
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    // One screen, drawn at once: the banner, the tip and the input box.
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    std::string screen = tmux.capture();
    EXPECT_NE(screen.find("vornix v0.36.177"), std::string::npos) << screen;
    EXPECT_NE(screen.find("test-model"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Tip: "), std::string::npos) << screen;

    tmux.send_literal("how do I build? caf\u00e9 \u65e5\u672c \U0001F600");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("DONE-MARKER", kWait)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_for("make test", kWait)) << tmux.capture();
    screen = tmux.capture();
    EXPECT_NE(screen.find("\u276F how do I build?"), std::string::npos) << screen;
    EXPECT_NE(screen.find("make test"), std::string::npos) << screen;
    EXPECT_TRUE(server_saw_user_text("how do I build? caf\u00e9 \u65e5\u672c \U0001F600"));
    tmux.send_keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, ThreeToolCallsAreDrawnWithTheirSummaries) {
    write_text_file(workdir() + "/notes.txt", "first line of notes\n");
    Json script = Json::array(
        {{{"tool_calls", Json::array({{{"id", "c1"}, {"name", "Read"}, {"arguments", R"({"file_path":"notes.txt"})"}},
                                      {{"id", "c2"}, {"name", "Glob"}, {"arguments", R"({"pattern":"*.txt"})"}},
                                      {{"id", "c3"}, {"name", "Bash"}, {"arguments", R"({"command":"echo from-bash"})"}}})}},
         {{"text", "Looked at everything."}}});
    ASSERT_EQ(load(script), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    tmux.send_literal("look around");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Looked at everything.", kWait)) << tmux.capture();
    std::string screen = tmux.capture();
    for (const char *want : {"\u25CF Read notes.txt", "\u25CF Glob *.txt", "\u25CF Bash echo from-bash",
                             "first line of notes", "Found 1 file", "from-bash"})
        EXPECT_NE(screen.find(want), std::string::npos) << want << "\n" << screen;
}

TEST_F(InteractiveE2E, CtrlCStopsALongBashCallAndTheInterfaceStays) {
    const std::string marker = "sleep 41.75";
    Json script = Json::array(
        {{{"tool_calls", Json::array({{{"id", "c1"}, {"name", "Bash"},
                                       {"arguments", Json({{"command", marker + "; echo nev''er-printed"}}).dump()}}})}},
         {{"text", "A title"}},
         {{"text", "second answer"}}});
    // The interrupted turn is named like any other before the next one runs.
    ASSERT_EQ(server_->load_script(script), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    tmux.send_literal("run the long thing");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("\u25CF Bash " + marker, kWait)) << tmux.capture();
    // The command runs (its process exists) before it is interrupted.
    bool running = false;
    for (int i = 0; i < 100 && !running; ++i) {
        running = run_program({"pgrep", "-f", marker}).status == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running);
    tmux.send_keys({"C-c"});
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = run_program({"pgrep", "-f", marker}).status != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the interrupted command's process group must be killed";
    ASSERT_TRUE(tmux.wait_for("Interrupted", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("never-printed"), std::string::npos);
    // Still usable: the next line gets its answer.
    tmux.send_literal("and now?");
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("second answer", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, ResizeStormWhileStreaming) {
    std::string reply;
    for (int i = 0; i < 200; ++i)
        reply += "word" + std::to_string(i) + " ";
    reply += "\n\nEND-OF-STREAM";
    ASSERT_EQ(load(Json::array({{{"text", reply}, {"chunk_chars", 3}}})), 0) << server_->error();
    TmuxSession tmux(command(), env({{"VORNIX_ENABLE_STREAMING", "1"}}));
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    tmux.send_literal("stream something long");
    tmux.send_keys({"Enter"});
    const int sizes[][2] = {{60, 20}, {120, 40}, {20, 5}, {80, 24}, {40, 12}, {100, 30}, {30, 8}, {90, 28}};
    for (const auto &s : sizes) {
        tmux.resize(s[0], s[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    tmux.resize(100, 30);
    ASSERT_TRUE(tmux.wait_for("END-OF-STREAM", kWait)) << tmux.capture();
    // The last size is taken once the storm has been quiet for a moment; the
    // reflowed answer is then whole, its last words on screen.
    EXPECT_TRUE(tmux.wait_for("word199", kWait)) << tmux.capture();
    tmux.send_keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, ResumeOpensTheStoredConversation) {
    ASSERT_EQ(load(Json::array({{{"text", "the stored answer"}}})), 0) << server_->error();
    ProgramOptions opts;
    opts.cwd = workdir();
    for (const auto &[k, v] : env())
        opts.env[k] = v;
    ProgramResult first = run_program({VORNIX_BINARY, "remember this question"}, opts);
    ASSERT_EQ(first.status, 0) << first.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.err, m, std::regex("Session ID: ([0-9a-f]{10})"))) << first.err;
    TmuxSession tmux(command("-r " + m[1].str()), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("the stored answer", kWait)) << tmux.capture();
    EXPECT_NE(tmux.capture().find("\u276F remember this question"), std::string::npos) << tmux.capture();
}

TEST_F(InteractiveE2E, CtrlDLeavesTheTerminalAsItWas) {
    const std::string before = home_.path() + "/stty-before", after = home_.path() + "/stty-after";
    std::string cmd = "sh -c " + TmuxSession::shell_quote("cd " + TmuxSession::shell_quote(workdir()) +
                                                          " && stty -a > " + before + "; " +
                                                          TmuxSession::shell_quote(VORNIX_BINARY) + "; echo EXIT=$?; stty -a > " +
                                                          after);
    TmuxSession tmux(cmd, env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    tmux.send_keys({"C-d"});
    ASSERT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
    EXPECT_TRUE(tmux.wait_exit(kWait).has_value());
    std::string a = read_text_file(before), b = read_text_file(after);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// Ended by a signal, the program still gives the terminal back: the shell
// that started it finds its modes as it left them.
TEST_F(InteractiveE2E, ASignalLeavesTheTerminalAsItWas) {
    const std::string before = home_.path() + "/stty-before", after = home_.path() + "/stty-after";
    std::string cmd = "sh -c " + TmuxSession::shell_quote("cd " + TmuxSession::shell_quote(workdir()) +
                                                          " && stty -a > " + before + "; " +
                                                          TmuxSession::shell_quote(VORNIX_BINARY) + "; echo EXIT=$?; stty -a > " +
                                                          after);
    TmuxSession tmux(cmd, env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    ProgramResult child = run_program({"pgrep", "-P", std::to_string(tmux.pane_pid())});
    ASSERT_EQ(child.status, 0) << "no vornix process under the pane's shell";
    int pid = atoi(child.out.c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(tmux.wait_for("EXIT=143", kWait)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_exit(kWait).has_value());
    std::string a = read_text_file(before), b = read_text_file(after);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

TEST_F(InteractiveE2E, AThemeFileThatIsNotAThemeIsNamedOnScreen) {
    write_text_file(workdir() + "/broken.conf", "{\"this\": \"is json\"}\n");
    TmuxSession tmux(command(), env({{"VORNIX_THEME", workdir() + "/broken.conf"}}));
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_for("broken.conf", kWait)) << tmux.capture();
    EXPECT_NE(tmux.capture().find("the default colours are used"), std::string::npos) << tmux.capture();
    tmux.send_keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, ControlSequencesInAReplyAreShownNotObeyed) {
    ASSERT_EQ(load(Json::array({{{"text", "before \x1b[2J\x1b]0;pwned\x07 after-text"}}})), 0)
        << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
    tmux.send_literal("say something odd");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("after-text", kWait)) << tmux.capture();
    std::string screen = tmux.capture();
    // The escape is drawn as a symbol and the screen was not cleared.
    EXPECT_NE(screen.find("\u241B[2J"), std::string::npos) << screen;
    EXPECT_NE(screen.find("say something odd"), std::string::npos) << screen;
}

TEST_F(InteractiveE2E, ScrollModeKeysMoveTheView) {
    std::string reply;
    for (int i = 1; i <= 80; ++i)
        reply += "row-" + std::to_string(1000 + i) + "\n";
    ASSERT_EQ(load(Json::array({{{"text", reply}}})), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_literal("a long one");
    tmux.send_keys({"Enter"});
    // The view follows the answer to its end.
    ASSERT_TRUE(tmux.wait_for("row-1080", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("row-1001"), std::string::npos);
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for("NORMAL", kWait)) << tmux.capture();
    tmux.send_keys({"g", "g"});
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("row-1080"), std::string::npos);
    tmux.send_keys({"G"});
    ASSERT_TRUE(tmux.wait_for("row-1080", kWait)) << tmux.capture();
    tmux.send_keys({"g", "g"});
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_keys({"PageDown", "PageDown"});
    ASSERT_TRUE(tmux.wait_for("row-1040", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("Tip: "), std::string::npos);
    tmux.send_keys({"C-u"});  // half a page back: the rows at the bottom leave the view
    EXPECT_TRUE(tmux.wait_for("row-1020", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("row-1056"), std::string::npos) << tmux.capture();
    tmux.send_keys({"j", "j", "k"});
    tmux.send_keys({"i"});  // back to typing
    tmux.send_literal("more text");
    EXPECT_TRUE(tmux.wait_for("more text", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, AnUnknownTerminalTypeFallsBackAndSaysSo) {
    TmuxSession tmux(command(), env({{"TERM", "vornix-no-such-terminal"}}));
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_keys({"C-d"});
    ASSERT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
    std::string all = tmux.capture_history();
    EXPECT_NE(all.find("no terminfo entry for TERM=vornix-no-such-terminal, so this run uses xterm-256color."),
              std::string::npos)
        << all;
}

TEST_F(InteractiveE2E, EditingByCharactersSendsExactBytes) {
    ASSERT_EQ(load(Json::array({{{"text", "edited ok"}}})), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    // Type, then go back over the emoji and the wide characters and fix the
    // line in the middle: every move and delete takes a whole character.
    tmux.send_literal("caf\u00e9 \u65e5\u672c \U0001F600!");
    tmux.send_keys({"Left", "BSpace"});  // the emoji goes
    tmux.send_keys({"Home", "Right", "Right", "Right", "Right", "BSpace"});  // "é" goes
    tmux.send_literal("e");
    tmux.send_keys({"End"});
    tmux.send_literal("?");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("edited ok", kWait)) << tmux.capture();
    EXPECT_TRUE(server_saw_user_text("cafe \u65e5\u672c !?"));
}

TEST_F(InteractiveE2E, HistoryIsRecalledInTheNextRun) {
    ASSERT_EQ(load(Json::array({{{"text", "one"}}, {{"text", "two"}}})), 0) << server_->error();
    {
        TmuxSession tmux(command(), env());
        ASSERT_TRUE(tmux.ok()) << tmux.error();
        ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
        tmux.send_literal("remember me please");
        tmux.send_keys({"Enter"});
        ASSERT_TRUE(tmux.wait_for("one", kWait)) << tmux.capture();
        tmux.send_keys({"C-d"});
        ASSERT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
    }
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_keys({"C-p"});
    ASSERT_TRUE(tmux.wait_for("remember me please", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, ALongPasteWithEnterInsideIsOneMessage) {
    ASSERT_EQ(load(Json::array({{{"text", "got the paste"}}})), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    std::string paste;
    for (int i = 0; paste.size() < 5000; ++i)
        paste += "pasted line " + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    paste.resize(5000);
    tmux.send_literal("look: ");
    // The terminal's bracketed-paste markers around the text, as a real paste sends it.
    tmux.send_literal("\x1b[200~" + paste + "\x1b[201~");
    ASSERT_TRUE(tmux.wait_for("[5000 characters pasted]", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("got the paste", kWait)) << tmux.capture();
    EXPECT_TRUE(server_saw_user_text("look: " + paste));
}

// A terminal that does not mark pastes sends them as fast keys: the run is
// taken for a paste, so the Enter inside it does not send half of it.
TEST_F(InteractiveE2E, AnUnmarkedPasteIsRecognisedByItsSpeed) {
    ASSERT_EQ(load(Json::array({{{"text", "got the unmarked paste"}}})), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    std::string paste;
    for (int i = 0; paste.size() < 400; ++i)
        paste += "unmarked " + std::to_string(i) + (i % 8 == 7 ? "\n" : " ");
    tmux.send_literal(paste);
    ASSERT_TRUE(tmux.wait_for("characters pasted]", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("got the unmarked paste", kWait)) << tmux.capture();
    EXPECT_TRUE(server_saw_user_text(paste));
}

// Command lines as a user types them: each row is the line and what the
// screen then shows.
TEST_F(InteractiveE2E, CommandLinesAnswerOnScreen) {
    TmuxSession tmux(command(), env(), 120, 40);
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    struct Row {
        const char *line;
        const char *shown;
    } rows[] = {
        {"/frob", "Unknown command: /frob"},
        {"/clear now", "Usage: /clear (takes no arguments)"},
        {"/provider", "/provider is not available in this build yet"},
        {"/help", "Show this help dialog"},  // the help overlay
        {"q", "Ctrl+D to exit"},             // closes it
        {":help", "MODE SWITCHING"},
        {"q", "Ctrl+D to exit"},
        {"/clear", "Conversation history cleared"},
    };
    for (const Row &r : rows) {
        tmux.send_literal(r.line);
        if (std::string(r.line) != "q")
            tmux.send_keys({"Enter"});
        EXPECT_TRUE(tmux.wait_for(r.shown, kWait)) << r.line << "\n" << tmux.capture();
    }
    tmux.send_literal(":q");
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

// Completion as a user meets it: Tab on a slash command, the popup over a
// ";" line (Enter runs the selected command), and the Ctrl+K palette.
TEST_F(InteractiveE2E, CompletionPopupTabAndPalette) {
    TmuxSession tmux(command(), env(), 100, 30);
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_literal("/ad");
    tmux.send_keys({"Tab"});
    ASSERT_TRUE(tmux.wait_for("\u276F /add-dir", kWait)) << tmux.capture();
    tmux.send_keys({"C-u"});
    tmux.send_literal("/a");
    tmux.send_keys({"Tab"});  // add-dir and autocompact: nothing applied
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(tmux.capture().find("\u276F /a\n"), std::string::npos) << tmux.capture();
    tmux.send_keys({"C-u"});

    // The popup lists the matching commands above the line.
    tmux.send_literal(";he");
    ASSERT_TRUE(tmux.wait_for(" /help", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("MODE SWITCHING", kWait)) << tmux.capture();
    tmux.send_literal("q");
    ASSERT_TRUE(tmux.wait_for("Ctrl+D to exit", kWait)) << tmux.capture();

    // The palette filters by name or description; Enter puts the command in the line.
    tmux.send_keys({"C-u", "C-k"});
    ASSERT_TRUE(tmux.wait_for("\u2318 Commands", kWait)) << tmux.capture();
    tmux.send_literal("DUMP");
    ASSERT_TRUE(tmux.wait_for("1 matches", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("\u276F /dump", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("\u2318 Commands"), std::string::npos) << tmux.capture();
    tmux.send_keys({"C-u", "C-k"});
    ASSERT_TRUE(tmux.wait_for("\u2318 Commands", kWait)) << tmux.capture();
    tmux.send_literal("zzzz");
    ASSERT_TRUE(tmux.wait_for("(no matching commands)", kWait)) << tmux.capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for("Ctrl+D to exit", kWait)) << tmux.capture();
    tmux.send_keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, FileAndHistorySearchOverlaysFillTheInputLine) {
    // In a tree of 2,000 files the listing stops at its cap of 500 paths.
    {
        TempDir big;
        for (int d = 0; d < 20; ++d) {
            std::string dir = big.path() + "/dir" + std::to_string(d);
            mkdir(dir.c_str(), 0700);
            for (int f = 0; f < 100; ++f)
                write_text_file(dir + "/file" + std::to_string(f) + ".txt", "x");
        }
        std::string cmd = "sh -c " + TmuxSession::shell_quote("cd " + TmuxSession::shell_quote(big.path()) + " && " +
                                                              TmuxSession::shell_quote(VORNIX_BINARY) + "; echo EXIT=$?");
        TmuxSession tmux(cmd, env());
        ASSERT_TRUE(tmux.ok()) << tmux.error();
        ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
        tmux.send_keys({"C-f"});
        ASSERT_TRUE(tmux.wait_for("/500 ", kWait)) << tmux.capture();
        tmux.send_keys({"Escape"});
        ASSERT_TRUE(tmux.wait_for("Ctrl+D to exit", kWait)) << tmux.capture();
        EXPECT_EQ(tmux.capture().find("Find File"), std::string::npos) << tmux.capture();
    }
    for (int f = 0; f < 50; ++f)
        write_text_file(workdir() + "/file" + std::to_string(f) + ".txt", "x");
    mkdir((workdir() + "/dir7").c_str(), 0700);
    write_text_file(workdir() + "/dir7/needle_target.cpp", "x");
    ASSERT_EQ(load(Json::array({{{"text", "first answer"}}})), 0) << server_->error();
    TmuxSession tmux(command(), env());
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_keys({"C-f"});
    ASSERT_TRUE(tmux.wait_for("Find File", kWait)) << tmux.capture();
    tmux.send_literal("needle_targ");
    ASSERT_TRUE(tmux.wait_for("dir7/needle_target.cpp", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("\u276F dir7/needle_target.cpp", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("Find File"), std::string::npos) << tmux.capture();
    tmux.send_keys({"C-u"});
    tmux.send_literal("a line to find again");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("first answer", kWait)) << tmux.capture();
    tmux.send_keys({"C-r"});
    tmux.send_literal("find again");
    ASSERT_TRUE(tmux.wait_for("a line to find again", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("\u276F a line to find again", kWait)) << tmux.capture();
}

TEST_F(InteractiveE2E, TinyAndHugeTerminals) {
    for (auto [cols, rows] : {std::pair{20, 5}, std::pair{500, 200}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        TmuxSession tmux(command(), env(), cols, rows);
        ASSERT_TRUE(tmux.ok()) << tmux.error();
        ASSERT_TRUE(tmux.wait_for("\u276F", kWait)) << tmux.capture();
        tmux.send_literal("typed text");
        ASSERT_TRUE(tmux.wait_for("typed", kWait)) << tmux.capture();
        tmux.send_keys({"C-d"});
        EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
    }
}

namespace {

// An answer of numbered lines, taller than the screen.
std::string numbered_answer(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "row " + std::to_string(i) + (i == 30 ? " holds the needle" : "") + "\n";
    return text + "END-OF-ROWS";
}

// The screen once it has stopped changing (the answer's last redraws done).
std::string settled(TmuxSession &tmux) {
    std::string last = tmux.capture();
    for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string now = tmux.capture();
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return last;
}

// The first screen line that starts with "row N": N, or -1.
int first_row_number(const std::string &screen) {
    std::smatch m;
    if (std::regex_search(screen, m, std::regex("(^|\n)row ([0-9]+)")))
        return std::stoi(m[2]);
    return -1;
}

// Waits until the screen's first "row N" line is row n.
bool wait_first_row(TmuxSession &tmux, int n) {
    for (int i = 0; i < kWait / 50; ++i) {
        if (first_row_number(tmux.capture()) == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// The scroll-mode keys over a long answer: the help overlay, search with its
// highlighted matches, VISUAL line selection, and word wrap turned off with
// sideways scrolling.
TEST_F(InteractiveE2E, ScrollModeSearchVisualAndWrap) {
    std::string answer = numbered_answer(80);
    answer.insert(answer.find("row 40\n") + 6, " and then a tail long enough to run past the right edge of the screen "
                                                 "when words no longer wrap: TAIL-END");
    ASSERT_EQ(load(Json::array({{{"text", answer}}})), 0) << server_->error();
    TmuxSession tmux(command(), env(), 100, 30);
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_literal("rows please");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("END-OF-ROWS", kWait)) << tmux.capture();

    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for("NORMAL", kWait)) << tmux.capture();
    tmux.send_literal("/NEEDLE");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Search: NEEDLE (match at line", kWait)) << tmux.capture();
    EXPECT_EQ(first_row_number(tmux.capture()), 30) << tmux.capture();
    // The match is drawn bold in the search colour; :noh takes that away.
    std::string raw = tmux.capture(true);
    EXPECT_NE(raw.find("\x1b[1m"), std::string::npos);
    EXPECT_TRUE(std::regex_search(raw, std::regex("\x1b\\[[0-9;]*1[;m][^\n]*needle"))) << raw;

    // VISUAL: three lines picked, then left without copying.
    tmux.send_keys({"V", "k", "k"});
    ASSERT_TRUE(tmux.wait_for("3 lines selected", kWait)) << tmux.capture();
    EXPECT_NE(tmux.capture().find("VISUAL"), std::string::npos);
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for("NORMAL", kWait)) << tmux.capture();

    // Word wrap off: the long row runs past the edge; l scrolls it into view.
    tmux.send_literal("ggw");
    ASSERT_TRUE(tmux.wait_for("Word wrap disabled", kWait)) << tmux.capture();
    tmux.send_literal("/row 40");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("match at line", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("TAIL-END"), std::string::npos) << tmux.capture();
    tmux.send_literal("llllllllll");
    ASSERT_TRUE(tmux.wait_for("TAIL-END", kWait)) << tmux.capture();
    tmux.send_literal("0");
    ASSERT_TRUE(tmux.wait_for("row 41", kWait)) << tmux.capture();
    tmux.send_literal(":q");
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

namespace {

// An SGR mouse report as a terminal sends it: button code, 1-based column
// and row, press (M) or release (m).
std::string sgr(int button, int col, int row, char kind = 'M') {
    return "\x1b[<" + std::to_string(button) + ";" + std::to_string(col) + ";" + std::to_string(row) + kind;
}

}  // namespace

// The mouse as raw SGR reports: the wheel scrolls, a drag selects and copies,
// and broken reports are dropped with a note while typed text stays.
TEST_F(InteractiveE2E, MouseWheelDragAndBrokenReports) {
    ASSERT_EQ(load(Json::array({{{"text", numbered_answer(60)}}})), 0) << server_->error();
    // A terminal type whose mouse reports are SGR ones; no clipboard here.
    TmuxSession tmux(command(), env({{"TERM", "xterm-256color"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}), 100, 30);
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_literal("rows please");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("END-OF-ROWS", kWait)) << tmux.capture();
    int bottom_first = first_row_number(settled(tmux));
    ASSERT_GT(bottom_first, 0) << tmux.capture();

    tmux.send_literal(sgr(64, 10, 5) + sgr(64, 10, 5));  // wheel up twice: 6 lines
    ASSERT_TRUE(wait_first_row(tmux, bottom_first - 6)) << tmux.capture();
    tmux.send_literal(sgr(65, 10, 5));  // and down 3
    ASSERT_TRUE(wait_first_row(tmux, bottom_first - 3)) << tmux.capture();

    // A drag over three rows with nowhere to copy to says so.
    tmux.send_literal(sgr(0, 1, 2) + sgr(32, 1, 3) + sgr(0, 1, 4, 'm'));
    ASSERT_TRUE(tmux.wait_for("Copy failed: no usable clipboard tool", kWait)) << tmux.capture();

    // Broken reports: each dropped with a note; the typed text is all there.
    const std::string broken[] = {"\x1b[<x;y;zM", "\x1b[<1;2;3;4;5M", "\x1b[<99999999999;1;1M", "\x1b[<0;0;0M"};
    std::string typed;
    for (const std::string &b : broken) {
        tmux.send_literal(b);
        tmux.send_literal("Z");
        typed += "Z";
        ASSERT_TRUE(tmux.wait_for("\u276F " + typed + "\n", kWait)) << tmux.capture();
    }
    EXPECT_TRUE(tmux.wait_for("Ignored a malformed mouse report from the terminal", kWait)) << tmux.capture();
    tmux.send_keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}

// The copy read back from a real clipboard: xclip on a virtual X display.
TEST_F(InteractiveE2E, DragCopiesCleanTextToTheClipboard) {
    if (!tui_mouse_on_path("Xvfb") || !tui_mouse_on_path("xclip"))
        GTEST_SKIP() << "Xvfb or xclip is not installed: no clipboard to read the copy back from";
    // A display number of our own; the X server goes with the test.
    const int number = 90 + getpid() % 200;
    const std::string display = ":" + std::to_string(number);
    ChildProcess x;
    ChildOptions xopts;
    xopts.out = CHILD_STREAM_NULL;
    ASSERT_EQ(x.start({"Xvfb", display, "-nolisten", "tcp"}, xopts), 0);
    const std::string x_socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 100 && access(x_socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(x_socket.c_str(), F_OK), 0) << "Xvfb did not start listening";
    ASSERT_EQ(load(Json::array({{{"text", numbered_answer(60)}}})), 0) << server_->error();
    TmuxSession tmux(command(), env({{"TERM", "xterm-256color"}, {"DISPLAY", display}}), 100, 30);
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();
    tmux.send_literal("rows please");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("END-OF-ROWS", kWait)) << tmux.capture();
    int first = first_row_number(settled(tmux));
    ASSERT_GE(first, 0) << tmux.capture();
    // Screen rows 2..4, from the first column to past the end of the text.
    tmux.send_literal(sgr(0, 1, 2) + sgr(32, 1, 3) + sgr(0, 90, 4, 'm'));
    ASSERT_TRUE(tmux.wait_for("Copied 3 lines", kWait)) << tmux.capture();
    ChildOptions copts;
    copts.env_overrides = {"DISPLAY=" + display};
    std::string pasted;
    child_process_run({"xclip", "-selection", "clipboard", "-o"}, copts,
                      [&](std::string_view chunk) { pasted.append(chunk); });
    std::string screen = tmux.capture();
    EXPECT_EQ(pasted, "row " + std::to_string(first + 1) + "\nrow " + std::to_string(first + 2) + "\nrow " +
                              std::to_string(first + 3))
        << screen;
    tmux.send_keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
    x.stop();
}
