/*
 * Checks the compaction module end to end: configuration read from the environment, per-message
 * token estimates, the trigger threshold, and compaction_perform, which moves older messages into
 * the global memory database and puts one notice message right after the system prompt in their
 * place. CompactionTest resets that database around each test and keeps it in a temporary
 * directory. It also replaces the summary call with fake_summary, so tests can read exactly what
 * the summariser was given. CompactionServerTest restores the real summary call and runs it
 * against a scripted model server to check the side request and its fallback on a server error.
 */
#include "agent/compaction.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/memory_db.hpp"
#include "support/conversation_builders.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace conversation_builders;

// The summary call replaced by one that records what it was asked.
std::vector<std::string> g_summary_inputs;
// Records each text handed to the summariser and returns a fixed summary. g_summary_inputs is
// cleared in SetUp, so its size counts the summary calls made within one test.
std::optional<std::string> fake_summary(const std::string &text) {
    g_summary_inputs.push_back(text);
    return std::string("FAKE SUMMARY");
}
// A summary call that yields nothing, which makes compaction put COMPACTION_FALLBACK_SUMMARY in
// both the notice and the outcome.
std::optional<std::string> failing_summary(const std::string &) { return std::nullopt; }

InternalMessage user(const std::string &t) { return msg(MESSAGE_ROLE_USER, {text(t)}); }
InternalMessage assistant(const std::string &t) { return msg(MESSAGE_ROLE_ASSISTANT, {text(t)}); }
// The text block comes before the call, so the message's first block is text. The cards test shows
// such messages are stored as event cards, while messages starting with a call or a result are
// not.
InternalMessage assistant_calls(const std::string &id, const std::string &tool = "Read") {
    return msg(MESSAGE_ROLE_ASSISTANT, {text("calling " + tool), call(id, tool)});
}
// A user message whose only block answers the call with the given id.
InternalMessage results(const std::string &id) { return msg(MESSAGE_ROLE_USER, {result(id)}); }

class CompactionTest : public ::testing::Test {
  protected:
    // Order matters. The global database is dropped first so nothing from a previous test
    // survives, and the fake summary is installed before any compaction can run. The database then
    // opens with the environment the members below have already set, since members are constructed
    // before SetUp runs.
    void SetUp() override {
        memory_db_cleanup_global();
        g_summary_inputs.clear();
        compaction_set_summary_call_for_testing(fake_summary);
        ASSERT_EQ(memory_db_init_global(nullptr), 0);
        state_.api_key = "test-key";
        state_.api_url = "http://127.0.0.1:1/v1";
        state_.model = "unknown-test-model";
        // An unknown model name gives the default 125000-token window, which the notice test
        // checks. keep_recent is then set directly, so the three newest messages survive each
        // compaction.
        compaction_init_config(&config_, 1, "unknown-test-model");
        config_.keep_recent = 3;
    }
    // Restores the real summary call before dropping the database, so the next test starts from
    // the production call.
    void TearDown() override {
        compaction_set_summary_call_for_testing(nullptr);
        memory_db_cleanup_global();
    }
    // System message plus n alternating user/assistant messages.
    void fill(int n) {
        state_.messages.clear();
        state_.messages.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("system prompt")}));
        // Odd indices are user messages and even ones assistant messages, so fill(9) yields ten
        // messages with "user says 9" last.
        for (int i = 1; i <= n; i++)
            state_.messages.push_back(i % 2 ? user("user says " + std::to_string(i))
                                            : assistant("assistant says " + std::to_string(i)));
    }
    // Index 1 is where compaction inserts its notice. Returns empty when there is no such message
    // or it has no blocks.
    std::string notice() const {
        if (state_.messages.size() < 2 || state_.messages[1].contents.empty())
            return "";
        return state_.messages[1].contents[0].text;
    }

    // dir_ is declared before memory_path_ because members are initialised in declaration order,
    // so dir_.file() is usable there. no_storage_ unsets VORNIX_NO_STORAGE so the database can
    // open.
    TempDir dir_;
    ScopedEnv no_storage_{"VORNIX_NO_STORAGE", nullptr};
    ScopedEnv memory_path_{"VORNIX_MEMORY_PATH", dir_.file("memory.db")};
    ConversationState state_;
    CompactionConfig config_;
};

// Each case sets both variables and clears VORNIX_CONTEXT_LIMIT. Traced from the table: a
// threshold of 0, a negative number or non-numeric text falls back to 75, while a positive number
// is taken as is. keep_recent takes a positive number and becomes 0 for negative, empty,
// non-numeric or unset values. An unknown model yields a 125000-token window.
TEST(CompactionConfigTest, EnvironmentSettings) {
    struct Case {
        const char *threshold;
        const char *keep;
        int want_threshold;
        int want_keep;
    };
    const Case cases[] = {
        {nullptr, nullptr, 75, 0}, {"0", "-5", 75, 0}, {"abc", "", 75, 0},
        {"50", "4", 50, 4},        {"-3", "x", 75, 0}, {"90", "100", 90, 100},
    };
    for (const Case &c : cases) {
        ScopedEnv t("VORNIX_COMPACT_THRESHOLD", c.threshold);
        ScopedEnv k("VORNIX_COMPACT_KEEP_RECENT", c.keep);
        ScopedEnv l("VORNIX_CONTEXT_LIMIT", nullptr);
        CompactionConfig cfg;
        // Preset so the checks below prove that init resets the running counters instead of
        // leaving them.
        cfg.current_tokens = 99;
        cfg.last_compacted_index = 7;
        compaction_init_config(&cfg, 1, "no-such-model-anywhere");
        EXPECT_EQ(cfg.threshold_percent, c.want_threshold) << (c.threshold ? c.threshold : "unset");
        EXPECT_EQ(cfg.keep_recent, c.want_keep) << (c.keep ? c.keep : "unset");
        EXPECT_EQ(cfg.enabled, 1);
        EXPECT_EQ(cfg.context_window, 125000);
        EXPECT_EQ(cfg.last_compacted_index, -1);
        EXPECT_EQ(cfg.current_tokens, 0u);
    }
    // VORNIX_CONTEXT_LIMIT overrides the model's window. compaction_config_new returns an owning
    // handle and keeps the enabled flag passed in, here 0.
    ScopedEnv l("VORNIX_CONTEXT_LIMIT", "32000");
    OwnedHandle<CompactionConfig> cfg = compaction_config_new(0, nullptr);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->context_window, 32000);
    EXPECT_EQ(cfg->enabled, 0);
    compaction_init_config(nullptr, 1, "x");  // no crash
}

// Figures traced from the cases: a message with no blocks costs 0. Otherwise it costs 3, plus 10
// per block, plus each block's own cost. Text costs its byte count divided by 4, rounded up (5
// bytes give 2, 0 give 0). A tool call or result costs 5, plus its name or id and its serialised
// arguments or result at the same rate. An image costs a flat 500.
TEST(CompactionEstimateTest, PerBlockFigures) {
    struct Case {
        const char *name;
        InternalMessage message;
        uint64_t tokens;
    };
    const Case cases[] = {
        {"no blocks", msg(MESSAGE_ROLE_USER, {}), 0},
        {"empty text", msg(MESSAGE_ROLE_USER, {text("")}), 13},
        {"five bytes", msg(MESSAGE_ROLE_USER, {text("abcde")}), 3 + 2 + 10},
        // "Read" 1, {"path":"a.txt"} 16 bytes -> 4
        {"tool call", msg(MESSAGE_ROLE_ASSISTANT, {call("id", "Read")}), 3 + 5 + 1 + 4 + 10},
        // id "abc" 1, {"content":"ok"} 16 bytes -> 4
        {"tool result", msg(MESSAGE_ROLE_USER, {result("abc")}), 3 + 5 + 1 + 4 + 10},
        {"image", msg(MESSAGE_ROLE_USER, {image()}), 3 + 500 + 10},
        {"two blocks", msg(MESSAGE_ROLE_ASSISTANT, {text("abcd"), call("id", "Read")}), 3 + 1 + 10 + 10},
    };
    for (const Case &c : cases)
        EXPECT_EQ(compaction_estimate_message_tokens(&c.message), c.tokens) << c.name;
    // A null message counts as zero tokens instead of failing.
    EXPECT_EQ(compaction_estimate_message_tokens(nullptr), 0u);
}

// 75 percent of 125000 is 93750. One token below stays off and exactly 93750 triggers, so the
// comparison includes the threshold itself. A disabled or null config does not trigger.
TEST_F(CompactionTest, TriggerAtThreshold) {
    config_.context_window = 125000;
    config_.threshold_percent = 75;
    config_.current_tokens = 93749;
    EXPECT_FALSE(compaction_should_trigger(&state_, &config_));
    config_.current_tokens = 93750;
    EXPECT_TRUE(compaction_should_trigger(&state_, &config_));
    config_.enabled = 0;
    EXPECT_FALSE(compaction_should_trigger(&state_, &config_));
    EXPECT_FALSE(compaction_should_trigger(&state_, nullptr));

    // Unknown size: the estimate decides and is not stored.
    config_.enabled = 1;
    // With current_tokens at 0 the size is unknown, so should_trigger estimates the messages
    // itself against 750, which is 75 percent of 1000.
    config_.current_tokens = 0;
    config_.context_window = 1000;
    fill(2);
    EXPECT_FALSE(compaction_should_trigger(&state_, &config_));
    // 4000 bytes of text alone estimate to 3 + 1000 + 10 = 1013 tokens, past 750.
    state_.messages.push_back(user(std::string(4000, 'x')));
    EXPECT_TRUE(compaction_should_trigger(&state_, &config_));
    // The estimate is not written back; compaction_update_token_count is the call that stores it
    // and returns it.
    EXPECT_EQ(config_.current_tokens, 0u);
    uint64_t now = compaction_update_token_count(&state_, &config_);
    EXPECT_GT(now, 1000u);
    EXPECT_EQ(config_.current_tokens, now);
}

// With keep_recent 3, fill(9) puts indices 1 to 9 after the system prompt, so 1 to 6 are compacted
// and 7 to 9 are kept. That leaves 1 system + 1 notice + 3 kept = 5 messages. Indices 2 to 5 are
// rewritten into two complete call/result pairs so the tool tally and the card rules can be
// checked.
TEST_F(CompactionTest, CompactsOlderMessagesIntoNotice) {
    fill(9);  // 10 messages
    state_.messages[2] = msg(MESSAGE_ROLE_ASSISTANT, {text("let me look"), call("c1", "Read"), call("c2", "Bash")});
    state_.messages[3] = msg(MESSAGE_ROLE_USER, {result("c1"), result("c2", Json{{"output", "x"}}, "Bash")});
    state_.messages[4] = msg(MESSAGE_ROLE_ASSISTANT, {call("c3", "MultiEdit")});
    state_.messages[5] = results("c3");
    // A known count is used as is for before_tokens, and before_percent is 5000 / 125000 * 100 =
    // 4.
    config_.current_tokens = 5000;
    state_.last_prompt_tokens = 4321;

    CompactionOutcome out;
    // Pre-filled to show that the outcome's summary is overwritten.
    out.summary = "stale";
    ASSERT_EQ(compaction_perform(&state_, &config_, "abc123", &out), 0);
    EXPECT_EQ(out.performed, 1);
    EXPECT_EQ(out.compacted_count, 6);
    EXPECT_EQ(out.before_tokens, 5000u);
    EXPECT_EQ(out.summary, "FAKE SUMMARY");
    EXPECT_DOUBLE_EQ(out.before_percent, 5000.0 / config_.context_window * 100.0);

    ASSERT_EQ(state_.messages.size(), 5u);
    EXPECT_EQ(state_.messages[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(state_.messages[1].role, MESSAGE_ROLE_AUTO_COMPACTION);
    EXPECT_EQ(state_.messages[2].contents[0].text, "user says 7");
    EXPECT_EQ(state_.messages[4].contents[0].text, "user says 9");
    EXPECT_EQ(config_.last_compacted_index, 6);
    EXPECT_EQ(config_.current_tokens, out.after_tokens);
    // Compaction resets last_prompt_tokens to 0.
    EXPECT_EQ(state_.last_prompt_tokens, 0);

    const std::string n = notice();
    // The notice starts with the count. It then carries the summary, the session id, the compacted
    // range 1-6, and a tool tally: Read 1 from c1, Bash 1 from c2, Edit 1 with MultiEdit c3 as the
    // only edit-like call, and Write 0.
    EXPECT_EQ(n.rfind("## Context Compaction Notice\n\n6 earlier messages have been stored in memory.", 0), 0u) << n;
    EXPECT_NE(n.find("### Summary of Compacted Context\n\nFAKE SUMMARY\n\n---\n**Session**: abc123\n"),
              std::string::npos);
    EXPECT_NE(n.find("**Messages compacted**: 1-6\n**Tools used**: Read (1), Write (0), Edit (1), Bash (1)\n"),
              std::string::npos);
    EXPECT_NE(n.find("**Tokens**: 5000 \u2192 "), std::string::npos);
    EXPECT_NE(n.find("% of 125000 token limit\n"), std::string::npos);

    // Messages whose first block is text became event cards of the session.
    std::shared_ptr<MemoryDB> db = memory_db_get_global();
    // Cards are filed under "session." plus the session id, one per message whose first block is
    // text. Those are indices 1, 2 and 6; 3 and 5 start with results and 4 with a call. The slot
    // is msg_ plus the index, the value is role and text, and the kind is event. The list comes
    // back newest first.
    auto cards = memory_db_get_entity_memories(db.get(), "session.abc123");
    ASSERT_TRUE(cards);
    std::vector<std::string> slots;
    for (const MemoryCard &c : *cards)
        slots.push_back(c.slot + "=" + c.value + "/" + c.kind);
    EXPECT_EQ(slots, (std::vector<std::string>{"msg_6=assistant: assistant says 6/event",
                                               "msg_2=assistant: let me look/event", "msg_1=user: user says 1/event"}));

    // The summariser saw the range with tool names, not the kept messages.
    ASSERT_EQ(g_summary_inputs.size(), 1u);
    // Each message becomes a bold role heading followed by its text, and each call adds a [Used
    // tool: name] line. The results message at index 3 gives a User heading with no text.
    EXPECT_EQ(g_summary_inputs[0].rfind("**User**:\nuser says 1\n\n**Assistant**:\nlet me look\n[Used tool: Read]\n"
                                        "[Used tool: Bash]\n\n**User**:\n\n",
                                        0),
              0u)
        << g_summary_inputs[0];
    // Messages kept after the boundary are not sent to the summariser.
    EXPECT_EQ(g_summary_inputs[0].find("user says 7"), std::string::npos);
}

// The boundary never leaves a tool result whose call was compacted away.
TEST_F(CompactionTest, BoundaryKeepsToolCallsWithResults) {
    struct Case {
        const char *name;
        std::vector<InternalMessage> messages;  // after the system message
        int keep_recent;
        int compacted;  // last compacted index, 0 = nothing
    };
    // Traced with keep_recent 3 on nine messages, the first boundary is index 6. When that would
    // split a call from its later result, the boundary moves back. "call at the boundary" stops at
    // 5. "two calls in a row" stops at 5 with the c4 pair compacted together. "consecutive
    // assistant messages" (keep 4) stops at 3 so both calls stay with their shared result. "result
    // kept apart" stops at 2, ahead of the c3 call. With keep 0 the newest assistant message and
    // all after it are kept.
    const std::vector<Case> cases = {
        {"plain", {user("1"), assistant("2"), user("3"), assistant("4"), user("5"), assistant("6"), user("7"),
                   assistant("8"), user("9")}, 3, 6},
        {"call at the boundary",
         {user("1"), assistant("2"), user("3"), assistant("4"), user("5"), assistant_calls("c6"), results("c6"),
          assistant("8"), user("9")}, 3, 5},
        {"two calls in a row",
         {user("1"), assistant("2"), user("3"), assistant_calls("c4"), results("c4"), assistant_calls("c6"),
          results("c6"), assistant("8"), user("9")}, 3, 5},
        {"calls in consecutive assistant messages",
         {user("1"), assistant("2"), user("3"), assistant_calls("c4"), assistant_calls("c5"),
          msg(MESSAGE_ROLE_USER, {result("c4"), result("c5")}), assistant("7"), user("8"), user("9")}, 4, 3},
        {"result kept apart from its call",
         {user("1"), assistant("2"), assistant_calls("c3"), user("4"), assistant("5"), user("6"), results("c3"),
          assistant("8"), user("9")}, 3, 2},
        {"keep 0 keeps the newest assistant",
         {user("1"), assistant("2"), user("3"), assistant("4"), user("5")}, 0, 3},
        {"keep 0 with the only assistant first", {assistant("1"), user("2"), user("3")}, 0, 0},
        {"only assistant has calls", {assistant_calls("a"), results("a"), user("3")}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state_.messages.clear();
        state_.messages.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("sys")}));
        for (const InternalMessage &m : c.messages)
            state_.messages.push_back(m);
        const size_t before = state_.messages.size();
        config_.keep_recent = c.keep_recent;
        CompactionOutcome out;
        // A null session id is accepted.
        ASSERT_EQ(compaction_perform(&state_, &config_, nullptr, &out), 0);
        EXPECT_EQ(out.compacted_count, c.compacted);
        EXPECT_EQ(out.performed, c.compacted > 0 ? 1 : 0);
        if (c.compacted == 0) {
            EXPECT_EQ(state_.messages.size(), before);
            continue;
        }
        // The compacted messages are replaced by one notice, hence the + 1.
        EXPECT_EQ(state_.messages.size(), before - (size_t)c.compacted + 1);
        // Every result left has its call in the list.
        for (size_t i = 0; i < state_.messages.size(); i++)
            for (const InternalContent &b : state_.messages[i].contents) {
                // Each remaining result block must find a call with the same id in an earlier
                // message.
                if (b.type != CONTENT_TOOL_RESULT)
                    continue;
                bool found = false;
                for (size_t j = 0; j < i; j++)
                    for (const InternalContent &k : state_.messages[j].contents)
                        found = found || (k.type == CONTENT_TOOL_CALL && k.tool_id == b.tool_id);
                EXPECT_TRUE(found) << "orphaned result " << b.tool_id;
            }
    }
}

// fill(4) gives five messages, exactly keep_recent 3 + 2, and the logged "need > 5" shows
// compaction wants more than that. The second conversation, with keep 0 and the only assistant
// message first, fails for a different logged reason. Both attempts return 0 with performed 0 and
// leave the messages as they were; only a null state or config returns -1.
TEST_F(CompactionTest, NothingToDoLeavesConversation) {
    LogCapture log;
    fill(4);  // 5 messages = keep_recent 3 + 2
    CompactionOutcome out;
    ASSERT_EQ(compaction_perform(&state_, &config_, "s", &out), 0);
    EXPECT_EQ(out.performed, 0);
    EXPECT_EQ(state_.messages.size(), 5u);
    config_.keep_recent = 0;
    state_.messages = {msg(MESSAGE_ROLE_SYSTEM, {text("s")}), assistant("only"), user("a"), user("b")};
    ASSERT_EQ(compaction_perform(&state_, &config_, "s", &out), 0);
    EXPECT_EQ(out.performed, 0);
    EXPECT_EQ(state_.messages.size(), 4u);
    std::string text = log.text();
    EXPECT_NE(text.find("Not enough messages to compact: count=5, need > 5"), std::string::npos);
    EXPECT_NE(text.find("Cannot compact - all candidate messages have pending tool calls"), std::string::npos);
    EXPECT_EQ(compaction_perform(nullptr, &config_, "s", &out), -1);
    EXPECT_EQ(compaction_perform(&state_, nullptr, "s", &out), -1);
}

// The fallback still compacts, with only the summary text changed. An empty session id files the
// cards under conversation.history and shows (no session) in the notice. All six compacted
// messages start with text, so each becomes a card.
TEST_F(CompactionTest, FailedSummaryUsesFallbackAndStillCompacts) {
    compaction_set_summary_call_for_testing(failing_summary);
    fill(9);
    CompactionOutcome out;
    ASSERT_EQ(compaction_perform(&state_, &config_, "", &out), 0);
    EXPECT_EQ(out.summary, COMPACTION_FALLBACK_SUMMARY);
    EXPECT_NE(notice().find(COMPACTION_FALLBACK_SUMMARY), std::string::npos);
    EXPECT_NE(notice().find("**Session**: (no session)"), std::string::npos);
    auto cards = memory_db_get_entity_memories(memory_db_get_global().get(), "conversation.history");
    ASSERT_TRUE(cards);
    EXPECT_EQ(cards->size(), 6u);

    // Without a key the real call is not even tried.
    compaction_set_summary_call_for_testing(nullptr);
    // With the test hook removed and no API key, compaction_generate_summary returns nothing
    // without trying the real call. A null message range does the same.
    state_.api_key.clear();
    EXPECT_FALSE(compaction_generate_summary(&state_, state_.messages.data(), 1));
    EXPECT_FALSE(compaction_generate_summary(&state_, nullptr, 1));
}

// VORNIX_NO_STORAGE=1 makes the database refuse to open. Compaction then returns -1 and leaves the
// conversation intact: ten messages, with the first user message still at index 1.
TEST_F(CompactionTest, WithoutMemoryDatabaseNothingChanges) {
    // The fixture's database is dropped first so init is attempted again under the new setting.
    memory_db_cleanup_global();
    ScopedEnv off("VORNIX_NO_STORAGE", "1");
    ASSERT_EQ(memory_db_init_global(nullptr), -1);
    fill(9);
    CompactionOutcome out;
    EXPECT_EQ(compaction_perform(&state_, &config_, "s", &out), -1);
    EXPECT_EQ(out.performed, 0);
    EXPECT_EQ(state_.messages.size(), 10u);
    EXPECT_EQ(state_.messages[1].contents[0].text, "user says 1");
}

// Texts up to 2000 bytes pass whole. Longer ones keep the first 1000 and last 500 bytes around a
// truncation marker, so the 501 middle bytes of this 2001-byte text vanish. A message with the
// auto-compaction role adds nothing to the summariser input.
TEST_F(CompactionTest, LongTextsAreTruncatedForTheSummariser) {
    std::string exact(2000, 'e');
    std::string longer = std::string(1000, 'h') + std::string(501, 'm') + std::string(500, 't');
    std::vector<InternalMessage> range = {user(exact), assistant(longer),
                                          msg(MESSAGE_ROLE_AUTO_COMPACTION, {text("old notice")})};
    ASSERT_TRUE(compaction_generate_summary(&state_, range.data(), (int)range.size()));
    ASSERT_EQ(g_summary_inputs.size(), 1u);
    EXPECT_EQ(g_summary_inputs[0], "**User**:\n" + exact + "\n\n**Assistant**:\n" + std::string(1000, 'h') +
                                       "\n[... content truncated ...]\n" + std::string(500, 't') + "\n\n");
}

// After the first compaction there are 5 messages, and four more make 9. With keep 3, indices 1 to
// 5 are compacted, the old notice among them.
TEST_F(CompactionTest, SecondCompactionReplacesTheOldNotice) {
    fill(9);
    // A null outcome pointer is accepted.
    ASSERT_EQ(compaction_perform(&state_, &config_, "s2", nullptr), 0);
    for (int i = 0; i < 4; i++)
        state_.messages.push_back(i % 2 ? assistant("later " + std::to_string(i)) : user("later " + std::to_string(i)));
    ASSERT_EQ(state_.messages.size(), 9u);
    CompactionOutcome out;
    ASSERT_EQ(compaction_perform(&state_, &config_, "s2", &out), 0);
    EXPECT_EQ(out.compacted_count, 5);
    ASSERT_EQ(state_.messages.size(), 5u);
    EXPECT_EQ(state_.messages[1].role, MESSAGE_ROLE_AUTO_COMPACTION);
    // The old notice was stored with its label but not summarised again.
    auto card = memory_db_get_current(memory_db_get_global().get(), "session.s2", "msg_1");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->value.rfind("auto_compaction: ## Context Compaction Notice", 0), 0u);
    ASSERT_EQ(g_summary_inputs.size(), 2u);
    EXPECT_EQ(g_summary_inputs[1].find("Context Compaction Notice"), std::string::npos);
}

// The first call creates the config with the given enabled flag and threshold. A second call keeps
// the same object and updates enabled, but the existing threshold of 40 stays and 500 is not
// applied.
TEST_F(CompactionTest, EnsureConfig) {
    ConversationState s;
    s.model = "whatever";
    ASSERT_EQ(compaction_ensure_config(&s, 1, 40), 0);
    ASSERT_TRUE(s.compaction_config);
    EXPECT_EQ(s.compaction_config->enabled, 1);
    EXPECT_EQ(s.compaction_config->threshold_percent, 40);
    CompactionConfig *same = s.compaction_config.get();
    ASSERT_EQ(compaction_ensure_config(&s, 0, 500), 0);
    EXPECT_EQ(s.compaction_config.get(), same);
    EXPECT_EQ(s.compaction_config->enabled, 0);
    EXPECT_EQ(s.compaction_config->threshold_percent, 40);
    EXPECT_EQ(compaction_ensure_config(nullptr, 1, 50), -1);
}

// ---- the real summary call against the scripted model server ----

class CompactionServerTest : public CompactionTest {
  protected:
    // The server must start before the base SetUp, or the test is skipped. The base SetUp installs
    // fake_summary, which is removed again so the real summary call runs. Provider variables are
    // cleared and the openai provider type is pointed at the server with a test key. HOME, the
    // data directory and the global config path move into the temporary directory so no user
    // settings apply.
    void SetUp() override {
        MODEL_SERVER_START_OR_SKIP(server_);
        CompactionTest::SetUp();
        compaction_set_summary_call_for_testing(nullptr);
        for (const char *name : {"ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY", "ZAI_API_KEY_CODING_PLAN",
                                 "MINIMAX_CODING_PLAN_API_KEY", "ANTHROPIC_API_URL", "ANTHROPIC_BASE_URL",
                                 "VORNIX_LLM_PROVIDER", "VORNIX_USE_BEDROCK", "OPENAI_AUTH_HEADER",
                                 "OPENAI_EXTRA_HEADERS", "ANTHROPIC_MODEL"})
            env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.path()));
        env_.push_back(std::make_unique<ScopedEnv>("VORNIX_DATA_DIR", dir_.file("data")));
        env_.push_back(std::make_unique<ScopedEnv>("VORNIX_GLOBAL_CONFIG_PATH", dir_.file("none.json")));
        env_.push_back(std::make_unique<ScopedEnv>("VORNIX_PROVIDER_TYPE", "openai"));
        env_.push_back(std::make_unique<ScopedEnv>("OPENAI_API_KEY", "sk-compaction-test"));
        env_.push_back(std::make_unique<ScopedEnv>("OPENAI_API_BASE", server_->base_url()));
        env_.push_back(std::make_unique<ScopedEnv>("OPENAI_MODEL", "mock-model"));
        state_.api_key = "sk-compaction-test";
        state_.api_url = server_->base_url();
        state_.model = "mock-model";
        state_.max_tokens = 1024;
        state_.max_retry_duration_ms = 5000;
    }
    // Each ScopedEnv lives in the vector until the fixture is destroyed, which restores its
    // variable.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<ModelServer> server_;
};

// The compacted range, indices 1 to 6, now holds the parser.cpp request at index 5. That request
// must reach the summariser, while the kept "user says 7" must not.
TEST_F(CompactionServerTest, SummaryComesFromAToolLessSideCall) {
    ASSERT_EQ(server_->load_script(Json::array({{{"text", "The user is refactoring parser.cpp."}}})), 0)
        << server_->error();
    fill(9);
    state_.messages[5] = user("please refactor parser.cpp");
    // An interrupt of the conversation does not stop the summary call.
    state_.interrupt_requested = 1;
    CompactionOutcome out;
    ASSERT_EQ(compaction_perform(&state_, &config_, "srv", &out), 0);
    state_.interrupt_requested = 0;
    EXPECT_EQ(out.summary, "The user is refactoring parser.cpp.");
    EXPECT_NE(notice().find("### Summary of Compacted Context\n\nThe user is refactoring parser.cpp.\n\n---\n"),
              std::string::npos);

    std::optional<Json> reqs = server_->requests();
    ASSERT_TRUE(reqs);
    std::vector<Json> chats;
    // Only recorded requests whose JSON body has a messages field count as chat calls.
    for (const Json &r : *reqs)
        if (r.contains("json") && r["json"].is_object() && r["json"].contains("messages"))
            chats.push_back(r["json"]);
    // Exactly one side request is made, without streaming: a system message carrying the
    // instructions and the transcript, then a user message asking for the summary.
    ASSERT_EQ(chats.size(), 1u);
    const Json &messages = chats[0]["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    // The system content may be a plain string or a structured value, so non-strings are searched
    // in their serialised form.
    const std::string sys = messages[0]["content"].is_string() ? messages[0]["content"].get<std::string>()
                                                               : messages[0]["content"].dump();
    EXPECT_NE(sys.find("You are summarizing a conversation segment that is being archived."), std::string::npos);
    EXPECT_NE(sys.find("please refactor parser.cpp"), std::string::npos);
    EXPECT_EQ(sys.find("user says 7"), std::string::npos);
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_NE(messages[1].dump().find("Please provide a summary of the above conversation."), std::string::npos);
    EXPECT_FALSE(chats[0].value("stream", false));
    // The conversation's own provider was not replaced or taken away.
    EXPECT_FALSE(state_.provider);
}

// A rejected request with status 400 falls back to the fixed summary, and the conversation is
// still cut to five messages.
TEST_F(CompactionServerTest, ServerErrorFallsBack) {
    ASSERT_EQ(server_->load_script(Json::array({{{"fault", {{"status", 400}}}}})), 0) << server_->error();
    fill(9);
    CompactionOutcome out;
    ASSERT_EQ(compaction_perform(&state_, &config_, "srv", &out), 0);
    EXPECT_EQ(out.summary, COMPACTION_FALLBACK_SUMMARY);
    EXPECT_EQ(state_.messages.size(), 5u);
}

}  // namespace
