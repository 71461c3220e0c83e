#include "tui/commands.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/compaction.hpp"
#include "core/conversation_state.hpp"
#include "goals/goal.hpp"
#include "storage/memory_db.hpp"
#include "support/conversation_builders.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace conversation_builders;

struct Line {
    std::string prefix, text;
    int color;
};

// A screen made of recorders.
struct Screen {
    std::vector<Line> lines;
    std::vector<std::string> statuses;
    int busy = 0;
    std::string all() const {
        std::string s;
        for (const Line &l : lines)
            s += l.prefix + " " + l.text + "\n";
        return s;
    }
};

void rec_line(void *u, const char *prefix, const char *text, int color) {
    static_cast<Screen *>(u)->lines.push_back({prefix ? prefix : "", text ? text : "", color});
}
void rec_status(void *u, const char *text) { static_cast<Screen *>(u)->statuses.push_back(text); }
int rec_busy(void *u) { return static_cast<Screen *>(u)->busy; }

std::vector<std::pair<std::string, std::string>> g_config_calls;
int fake_config(ConversationState *, const char *setting, const char *value, std::string *status) {
    g_config_calls.emplace_back(setting, value);
    *status = std::string("Set ") + setting;
    return std::string(setting) == "bad" ? -1 : 0;
}

std::optional<std::string> fake_summary(const std::string &) { return std::string("SUMMARY"); }

class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        conversation_state_init(&state_);
        state_.model = "unknown-test-model";
        state_.working_dir = dir_.path();
        state_.session_id = "sess-1";
        commands_init(&registry_);
        out_.user = &screen_;
        out_.add_line = rec_line;
        out_.set_status = rec_status;
        out_.busy = rec_busy;
        g_config_calls.clear();
    }
    void TearDown() override {
        goal_shutdown(&state_);
        conversation_state_destroy(&state_);
    }
    void chat(int n) {
        state_.messages.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("system prompt")}));
        for (int i = 1; i <= n; ++i)
            state_.messages.push_back(msg(i % 2 ? MESSAGE_ROLE_USER : MESSAGE_ROLE_ASSISTANT,
                                          {text("message " + std::to_string(i))}));
    }
    int run(const std::string &line, const CommandDefinition **matched = nullptr) {
        call_ = CommandCall{};
        call_.state = &state_;
        call_.out = &out_;
        call_.registry = &registry_;
        return commands_execute(&registry_, &call_, line.c_str(), matched);
    }

    TempDir dir_;
    ConversationState state_;
    CommandRegistry registry_;
    Screen screen_;
    CommandOutput out_;
    CommandCall call_;
};

TEST_F(CommandsTest, RegistryHoldsTheBuiltinsInHelpOrderAndRefusesA33rd) {
    std::string names;
    for (int i = 0; i < registry_.count; ++i)
        names += std::string(registry_.defs[i]->name) + " ";
    EXPECT_EQ(names, "exit quit clear add-dir help voice goal themes vim dump provider config settings setup "
                     "compact autocompact ");
    static const CommandDefinition extra = {"extra", "/extra", "x", [](CommandCall *, const char *) { return 0; },
                                            nullptr, 0, COMMAND_ARGS_OPTIONAL, 0};
    for (int i = registry_.count; i < COMMAND_REGISTRY_MAX; ++i)
        ASSERT_EQ(commands_register(&registry_, &extra), 0);
    LogCapture log;
    EXPECT_EQ(commands_register(&registry_, &extra), -1);
    EXPECT_EQ(registry_.count, COMMAND_REGISTRY_MAX);
    EXPECT_NE(log.text().find("Command registry full, cannot register 'extra'"), std::string::npos);
}

TEST_F(CommandsTest, ParsingPicksWholeNamesOnlyAndChecksArguments) {
    struct Case {
        const char *line;
        int rc;
        const char *matched;  // nullptr: no command
        const char *shown;    // a line that must appear ("" none)
    };
    const Case cases[] = {
        {"/exit", COMMAND_EXIT, "exit", ""},
        {"/quit", COMMAND_EXIT, "quit", ""},
        {"/hel", COMMAND_FAILED, nullptr, ""},
        {"/helpme", COMMAND_FAILED, nullptr, ""},
        {"/Help", COMMAND_FAILED, nullptr, ""},
        {"help", COMMAND_FAILED, nullptr, ""},
        {"/", COMMAND_FAILED, nullptr, ""},
        {"/help dump", COMMAND_OK, "help", "/dump [file-path]"},
        {"/quit now", COMMAND_FAILED, "quit", "Usage: /quit (takes no arguments)"},
        {"/clear all", COMMAND_FAILED, "clear", "Usage: /clear (takes no arguments)"},
        {"/add-dir", COMMAND_FAILED, "add-dir", "Usage: /add-dir <path>"},
        {"/add-dir    ", COMMAND_FAILED, "add-dir", "Usage: /add-dir <path>"},
        {"/config", COMMAND_FAILED, "config", "Usage: /config <setting> <value>"},
        {"/config scope", COMMAND_FAILED, "config", "Usage: /config <setting> <value>"},
        {"/config scope global", COMMAND_FAILED, "config", "/config is not available in this build yet"},
        {"/provider edit main key sk-x", COMMAND_FAILED, "provider", "/provider is not available in this build yet"},
        {"/settings", COMMAND_FAILED, "settings", "/settings is not available in this build yet"},
        {"/setup", COMMAND_FAILED, "setup", "/setup is not available in this build yet"},
        // No terminal to hand over: the theme list goes to standard error.
        {"/themes", COMMAND_FAILED, "themes", ""},
        {"/voice", COMMAND_FAILED, "voice", "/voice is not available in this build yet"},
        {"/help nosuch", COMMAND_FAILED, "help", "No help for unknown command: /nosuch"},
    };
    chat(2);
    for (const Case &c : cases) {
        screen_ = Screen{};
        const CommandDefinition *def = nullptr;
        EXPECT_EQ(run(c.line, &def), c.rc) << c.line;
        EXPECT_STREQ(def ? def->name : nullptr, c.matched) << c.line;
        if (*c.shown)
            EXPECT_NE(screen_.all().find(c.shown), std::string::npos) << c.line << "\n" << screen_.all();
        else
            EXPECT_TRUE(screen_.lines.empty()) << c.line << "\n" << screen_.all();
    }
    EXPECT_EQ(state_.messages.size(), 3u) << "a refused /clear must not clear";
}

TEST_F(CommandsTest, HelpListsEveryCommandAndTheVimCommands) {
    EXPECT_EQ(run("/help"), COMMAND_OK);
    std::string shown = screen_.all();
    for (int i = 0; i < registry_.count; ++i)
        EXPECT_NE(shown.find(registry_.defs[i]->usage), std::string::npos) << registry_.defs[i]->name;
    EXPECT_NE(shown.find(":re !COMMAND"), std::string::npos);
}

TEST_F(CommandsTest, ClearKeepsTheSystemMessage) {
    chat(4);
    EXPECT_EQ(run("/clear"), COMMAND_OK);
    ASSERT_EQ(state_.messages.size(), 1u);
    EXPECT_EQ(state_.messages[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_TRUE(call_.cleared);
    EXPECT_NE(screen_.all().find("Conversation cleared"), std::string::npos);
}

TEST_F(CommandsTest, ConversationChangesAreRefusedWhileATurnRuns) {
    chat(4);
    screen_.busy = 1;
    for (const char *line : {"/clear", "/compact", "/autocompact", "/goal ship it", "/goal clear", "/add-dir /tmp"}) {
        screen_ = Screen{};
        screen_.busy = 1;
        EXPECT_EQ(run(line), COMMAND_FAILED) << line;
        EXPECT_NE(screen_.all().find("wait for the reply to finish"), std::string::npos) << line;
    }
    EXPECT_EQ(state_.messages.size(), 5u);
    EXPECT_FALSE(state_.compaction_config);
    EXPECT_FALSE(goal_has_goal(&state_));
    EXPECT_TRUE(state_.additional_dirs.empty());
    // Reading is fine while the worker runs.
    EXPECT_EQ(run("/goal status"), COMMAND_OK);
    EXPECT_EQ(run("/help"), COMMAND_OK);
    EXPECT_EQ(run("/dump " + dir_.file("busy.md")), COMMAND_OK);
}

TEST_F(CommandsTest, AddDirAddsTheDirectoryAndRebuildsTheSystemPrompt) {
    chat(2);
    std::string extra = dir_.file("extra");
    ASSERT_EQ(mkdir(extra.c_str(), 0700), 0);
    EXPECT_EQ(run("/add-dir   " + extra), COMMAND_OK);
    ASSERT_EQ(state_.additional_dirs.size(), 1u);
    EXPECT_NE(state_.messages[0].contents[0].text.find(state_.additional_dirs[0]), std::string::npos);
    EXPECT_NE(screen_.all().find("Added directory to context"), std::string::npos);

    screen_ = Screen{};
    EXPECT_EQ(run("/add-dir " + extra), COMMAND_FAILED);
    EXPECT_NE(screen_.all().find("Failed to add directory: " + extra + " (not found or already added)"),
              std::string::npos);
    EXPECT_EQ(run("/add-dir /no/such/dir"), COMMAND_FAILED);
}

TEST_F(CommandsTest, GoalStartsATurnWithItsTextAndReportsStatus) {
    EXPECT_EQ(run("/goal    ship the release"), COMMAND_OK);
    EXPECT_EQ(call_.start_turn, "ship the release");
    ASSERT_EQ(state_.messages.size(), 1u);
    EXPECT_EQ(state_.messages[0].contents[0].text, "ship the release");
    EXPECT_EQ(goal_is_active(&state_), 1);

    screen_ = Screen{};
    EXPECT_EQ(run("/goal status"), COMMAND_OK);
    EXPECT_TRUE(call_.start_turn.empty());
    EXPECT_NE(screen_.all().find("Goal (active, 0/20 turns): ship the release"), std::string::npos)
        << screen_.all();
    EXPECT_EQ(run("/goal pause"), COMMAND_OK);
    EXPECT_EQ(state_.messages.size(), 1u) << "only a new goal adds a message";
}

TEST_F(CommandsTest, DumpWritesMarkdownOfEveryBlockKind) {
    std::string path = dir_.file("out.md");
    EXPECT_EQ(run("/dump " + path), COMMAND_OK);
    std::string empty = read_text_file(path);
    EXPECT_EQ(empty.rfind("# Conversation Dump\n\n**Session ID:** sess-1\n**Timestamp:** ", 0), 0u) << empty;
    EXPECT_NE(empty.find("*No messages in conversation.*\n\n"), std::string::npos);
    EXPECT_NE(screen_.all().find("Conversation dumped to: " + path), std::string::npos);

    InternalContent img = image();
    img.image_path = "shot.png";
    state_.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hello"), text("")}));
    state_.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c1", "Read"), call("", "")}));
    state_.messages.push_back(msg(MESSAGE_ROLE_USER, {result("c1", "file body", "Read"), img, image()}));
    state_.messages.push_back(msg(MESSAGE_ROLE_AUTO_COMPACTION, {}));
    state_.messages.push_back(msg(MessageRole(9), {text("odd")}));
    // A credential the user pasted does not leave in the file.
    state_.messages.push_back(msg(MESSAGE_ROLE_USER, {text("key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789")}));
    EXPECT_EQ(run("/dump   " + path), COMMAND_OK);
    std::string md = read_text_file(path);
    std::string body = md.substr(md.find("## Message 1"));
    EXPECT_EQ(body.substr(0, body.find("## Message 6")),
              "## Message 1 - USER\n\nhello\n\n(empty text)\n\n---\n\n"
              "## Message 2 - ASSISTANT\n\n**[TOOL CALL: Read (id: c1)]**\n\n**[TOOL CALL: unknown]**\n\n---\n\n"
              "## Message 3 - USER\n\n**[TOOL RESULT for Read]**\n\nfile body\n\n**[IMAGE: shot.png]**\n\n"
              "**[IMAGE: unknown image]**\n\n---\n\n"
              "## Message 4 - AUTO_COMPACTION\n\n*No content in this message.*\n\n---\n\n"
              "## Message 5 - UNKNOWN\n\nodd\n\n---\n\n");
    EXPECT_EQ(md.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << md;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the dump is the user's alone";
}

TEST_F(CommandsTest, DumpFailures) {
    EXPECT_EQ(run("/dump /no/such/dir/x.md"), COMMAND_FAILED);
    EXPECT_NE(screen_.all().find("Failed to open file for writing: /no/such/dir/x.md"), std::string::npos);
    state_.session_id.clear();
    screen_ = Screen{};
    EXPECT_EQ(run("/dump"), COMMAND_FAILED);
    EXPECT_NE(screen_.all().find("No session ID available for default filename"), std::string::npos);
}

TEST_F(CommandsTest, CompactRunsACompactionAgainstARealMemoryDatabase) {
    memory_db_cleanup_global();
    ASSERT_EQ(memory_db_init_global(dir_.file("memory.db").c_str()), 0);
    compaction_set_summary_call_for_testing(fake_summary);
    struct Restore {
        ~Restore() {
            compaction_set_summary_call_for_testing(nullptr);
            memory_db_cleanup_global();
        }
    } restore;

    ScopedEnv keep("VORNIX_COMPACT_KEEP_RECENT", "10");
    chat(6);
    EXPECT_EQ(run("/compact"), COMMAND_OK);
    EXPECT_NE(screen_.all().find("Nothing to compact (not enough messages)"), std::string::npos) << screen_.all();
    EXPECT_EQ(screen_.statuses.back(), "Nothing to compact");
    ASSERT_TRUE(state_.compaction_config);
    EXPECT_EQ(state_.compaction_config->enabled, 1);

    state_.messages.clear();
    chat(40);
    screen_ = Screen{};
    EXPECT_EQ(run("/compact"), COMMAND_OK);
    EXPECT_LT(state_.messages.size(), 41u);
    ASSERT_FALSE(screen_.statuses.empty());
    EXPECT_EQ(screen_.statuses.back().rfind("Compacted ", 0), 0u) << screen_.statuses.back();
    EXPECT_NE(screen_.statuses.back().find("% -> "), std::string::npos);
}

TEST_F(CommandsTest, AutocompactToggles) {
    EXPECT_EQ(run("/autocompact"), COMMAND_OK);
    ASSERT_TRUE(state_.compaction_config);
    EXPECT_EQ(state_.compaction_config->enabled, 1);
    char expected[128];
    snprintf(expected, sizeof expected, "Auto-compaction enabled (threshold: %d%%, keep recent: %d)",
             state_.compaction_config->threshold_percent, state_.compaction_config->keep_recent);
    EXPECT_EQ(screen_.statuses.back(), expected);
    EXPECT_EQ(run("/autocompact"), COMMAND_OK);
    EXPECT_EQ(state_.compaction_config->enabled, 0);
    EXPECT_EQ(screen_.statuses.back(), "Auto-compaction disabled");
}

TEST_F(CommandsTest, ConfigGoesThroughTheOwnersSettingChange) {
    out_.config_apply = fake_config;
    EXPECT_EQ(run("/config   scope   global  "), COMMAND_OK);
    ASSERT_EQ(g_config_calls.size(), 1u);
    EXPECT_EQ(g_config_calls[0], std::make_pair(std::string("scope"), std::string("global")));
    EXPECT_NE(screen_.all().find("[System] Set scope"), std::string::npos);
    EXPECT_EQ(run("/config bad value"), COMMAND_FAILED);
    EXPECT_NE(screen_.all().find("[Error] Set bad"), std::string::npos);
}

TEST_F(CommandsTest, TabCompletion) {
    EXPECT_EQ(commands_tab_completer(&registry_, "/ad", 3), std::vector<std::string>{"/add-dir"});
    EXPECT_EQ(commands_tab_completer(&registry_, "/a", 2), (std::vector<std::string>{"/add-dir", "/autocompact"}));
    EXPECT_EQ(commands_tab_completer(&registry_, "/", 1).size(), size_t(registry_.count));
    EXPECT_TRUE(commands_tab_completer(&registry_, "/zz", 3).empty());
    EXPECT_TRUE(commands_tab_completer(&registry_, "/help x", 7).empty()) << "help has no argument completer";

    ASSERT_EQ(mkdir(dir_.file("alpha").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("alps").c_str(), 0700), 0);
    write_text_file(dir_.file("alpine.txt"), "not a directory");
    std::string line = "/add-dir " + dir_.file("al");
    EXPECT_EQ(commands_tab_completer(&registry_, line.c_str(), int(line.size())),
              (std::vector<std::string>{dir_.file("alpha") + "/", dir_.file("alps") + "/"}));
}

TEST(CommandsTerminal, ProgramsOnTheTerminalReportHowTheyEnded) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"no-such-program-for-this-test"}, -1},
        {{}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commands_run_on_terminal(c.argv), c.status) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "Ctrl+C belongs to this program again";
    EXPECT_EQ(commands_find_program("sh").empty(), false);
    EXPECT_EQ(commands_find_program("no-such-program-for-this-test"), "");
}

TEST(CommandsMask, CredentialsTypedIntoCommandsAreMasked) {
    struct Case {
        const char *line;
        const char *masked;
    };
    const Case cases[] = {
        {"/provider edit main key sk-live-1234567890", "/provider edit main key ***"},
        {";provider edit main api_key hunter2hunter2", ";provider edit main api_key ***"},
        {"/provider  edit  main  key   two words", "/provider  edit  main  key   ***"},
        {"/provider edit main headers X-Token: abc", "/provider edit main headers ***"},
        {"/provider edit main key -", "/provider edit main key -"},
        {"/provider edit main key", "/provider edit main key"},
        {"/provider edit main key_env OPENAI_API_KEY", "/provider edit main key_env OPENAI_API_KEY"},
        {"/provider edit main model gpt-4", "/provider edit main model gpt-4"},
        {"/config api_token abcdef", "/config api_token ***"},
        {"/config scope global", "/config scope global"},
        {"/help key value", "/help key value"},
        {"plain words", "plain words"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commands_mask_secrets(c.line), c.masked) << c.line;
    // Anything else that looks like a secret goes through the patterns.
    std::string shell = commands_mask_secrets(":!curl -H 'Authorization: Bearer abcdef0123456789abcdef0123456789'");
    EXPECT_EQ(shell.find("abcdef0123456789abcdef0123456789"), std::string::npos) << shell;
}

}  // namespace
