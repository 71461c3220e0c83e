/*
 * Exercises the goal feature: the /goal command language and its replies, the goal record and its
 * status changes, end-of-reply markers, the judge's reply parser, and the loop that alternates
 * continuation turns with judge calls. Unit tests call goal functions directly on a per-test
 * ConversationState owned by StateFixture. Loop tests drive goal_run_loop through GoalLoopHooks
 * whose callbacks write into a LoopRecord, and run worker turns through process_user_instruction
 * against a scripted model server whose recorded requests are then checked. Server-backed tests
 * skip when the server cannot start. Two tests add a second thread, so that commands issued
 * mid-loop neither race nor let an old verdict reach a new goal.
 */
#include "goals/goal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/api_client.hpp"
#include "agent/conversation_processor.hpp"
#include "agent/system_prompt.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/scripted_provider.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "tools/tool_definitions.hpp"
#include "providers/openai_chat_parser.hpp"

namespace {

// A verdict that keeps the loop going; the budget test also uses this same text as the worker's
// answer, since the worker's reply content does not matter there.
const char k_continue_reply[] = "{\"status\": \"continue\", \"reason\": \"more to do\"}";

// A state of its own per test; the goal is freed before the state goes.
struct StateFixture {
    StateFixture() { conversation_state_init(&state); }
    ~StateFixture() {
        // Same teardown order as GoalLoopTest::TearDown, so each case starts and ends with no goal
        // record and no messages.
        goal_shutdown(&state);
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    ConversationState state;
};

// goal_snapshot returns a copy or no value; "none" therefore covers both a goal never set and one
// cleared after "Goal achieved" or a clear command.
std::string status_of(ConversationState *state) {
    std::optional<GoalState> g = goal_snapshot(state);
    return g ? g->status : std::string("none");
}

// ASSERT_EQ inside a void helper ends only this helper on failure, not the calling test, which
// then carries on with a missing message.
void add_assistant_text(ConversationState *state, const std::string &text) {
    Json message = {{"role", "assistant"}, {"content", text}};
    ASSERT_EQ(add_assistant_message_openai(state, message), 0);
}

// ---- the command language ----

TEST(GoalCommand, TableOfArgumentsAgainstEachStartingStatus) {
    // One row per starting status and argument. Every case builds a fresh goal "ship it" with
    // budget 0, which the replies show as the default of 20 turns.
    struct Case {
        const char *start;  // "none" or a status the goal is put into first
        const char *argument;
        const char *reply;  // exact reply; "" means: the status line of the goal after the command
        // The value goal_apply_command writes into flag: 1 when the argument became a new goal, 0
        // for keywords and refusals.
        int start_flag;
        const char *after;  // status afterwards, "none" for no goal
        const char *text_after;
    };
    // Keywords match case-insensitively after leading blanks ("PAUSE", "Resume", "CLEAR"). "done",
    // "stop" and "clear" all clear the goal. Text that only starts with a keyword, such as "pause
    // the build", becomes a new goal. Leading blanks are trimmed from a goal and trailing ones are
    // kept. A blank-only argument acts like no argument.
    const Case cases[] = {
        {"none", nullptr, "No active goal. Set one with /goal <text>.", 0, "none", ""},
        {"none", "", "No active goal. Set one with /goal <text>.", 0, "none", ""},
        {"active", "  \tstatus", "Goal (active, 0/20 turns): ship it", 0, "active", "ship it"},
        {"none", "Pause", "No active goal to pause", 0, "none", ""},
        {"active", "PAUSE", "Goal paused", 0, "paused", "ship it"},
        {"blocked", "pause", "Goal paused", 0, "paused", "ship it"},
        {"active", "pause the build", "Goal set (20-turn budget): pause the build", 1, "active", "pause the build"},
        {"none", "resume", "No active goal to resume", 0, "none", ""},
        {"active", "resume", "Goal is not paused or blocked", 0, "active", "ship it"},
        {"paused", "Resume", "Goal resumed", 0, "active", "ship it"},
        {"blocked", "resume", "Goal resumed", 0, "active", "ship it"},
        {"none", "done", "No active goal", 0, "none", ""},
        {"paused", "done", "Goal cleared", 0, "none", ""},
        {"active", "stop", "Goal cleared", 0, "none", ""},
        {"blocked", "CLEAR", "Goal cleared", 0, "none", ""},
        // 16 bytes: too long for a keyword even though it starts with one.
        {"active", "status 123456789", "Goal set (20-turn budget): status 123456789", 1, "active",
         "status 123456789"},
        {"none", "  Fix the Tests  ", "Goal set (20-turn budget): Fix the Tests  ", 1, "active", "Fix the Tests  "},
        {"none", " \t ", "No active goal. Set one with /goal <text>.", 0, "none", ""},
    };
    for (const Case &c : cases) {
        // Labels every failure in this case with its start status and argument; a null argument
        // prints as "(null)".
        SCOPED_TRACE(std::string(c.start) + " / " + (c.argument ? c.argument : "(null)"));
        // A fresh fixture per row, so one row's goal or status cannot leak into the next row.
        StateFixture f;
        if (std::string(c.start) != "none") {
            ASSERT_EQ(goal_set(&f.state, "ship it", 0), 0);
            if (std::string(c.start) == "paused") {
                ASSERT_EQ(goal_pause(&f.state, nullptr), 0);
            } else if (std::string(c.start) == "blocked") {
                ASSERT_EQ(goal_mark_blocked(&f.state, "needs a key"), 0);
            }
        }
        // -1 is a value no call should leave behind, so each row proves the command wrote the
        // flag, 0 included.
        int flag = -1;
        std::optional<std::string> reply = goal_apply_command(&f.state, c.argument, &flag);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.reply);
        EXPECT_EQ(flag, c.start_flag);
        EXPECT_EQ(status_of(&f.state), c.after);
        // The goal text is compared after the command too, so a keyword cannot silently replace
        // the goal.
        std::optional<GoalState> g = goal_snapshot(&f.state);
        EXPECT_EQ(g ? g->text : std::string(), c.text_after);
    }
}

// Pause keeps the count of turns used; resume sets it back to 0. A new goal replaces the old one
// outright.
TEST(GoalCommand, ResumeResetsTurnsAndANewGoalReplacesTheOld) {
    StateFixture f;
    ASSERT_EQ(goal_set(&f.state, "first", 0), 0);
    // The test writes the record's counter directly, to stand for seven turns already spent.
    f.state.goal_state->turns_used = 7;
    EXPECT_EQ(goal_apply_command(&f.state, "pause", nullptr).value_or(""), "Goal paused");
    EXPECT_EQ(goal_status_line(&f.state), "Goal (paused, 7/20 turns): first");
    EXPECT_EQ(goal_apply_command(&f.state, "resume", nullptr).value_or(""), "Goal resumed");
    EXPECT_EQ(goal_status_line(&f.state), "Goal (active, 0/20 turns): first");

    // Three turns spent on "first" must not carry over to the replacing goal, as the 0/20 below
    // shows.
    f.state.goal_state->turns_used = 3;
    int flag = 0;
    EXPECT_EQ(goal_apply_command(&f.state, "second", &flag).value_or(""), "Goal set (20-turn budget): second");
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(goal_status_line(&f.state), "Goal (active, 0/20 turns): second");
    // With no state there is no reply at all. flag was left at 1 by the call above, so the
    // expected 0 shows it is still written.
    EXPECT_FALSE(goal_apply_command(nullptr, "x", &flag).has_value());
    EXPECT_EQ(flag, 0);
}

TEST(GoalCommand, StatusLinesAndLongTextsStayWithinTheirBound) {
    StateFixture f;
    // Budget 5 replaces the default 20 in every status line. Blocked and done goals use their own
    // line format, without "active".
    ASSERT_EQ(goal_set(&f.state, "g", 5), 0);
    EXPECT_EQ(goal_status_line(&f.state), "Goal (active, 0/5 turns): g");
    // A null reason is accepted when marking the goal blocked.
    ASSERT_EQ(goal_mark_blocked(&f.state, nullptr), 0);
    EXPECT_EQ(goal_status_line(&f.state), "Goal blocked (0/5 turns): g");
    ASSERT_EQ(goal_mark_done(&f.state, "ok"), 0);
    EXPECT_EQ(goal_status_line(&f.state), "Goal done (0/5 turns): g");
    EXPECT_EQ(goal_has_goal(&f.state), 0);  // a done goal counts as none
    EXPECT_EQ(goal_is_active(&f.state), 0);

    // Two-byte characters across the 511-byte cut must not be split.
    std::string long_goal;
    // 400 copies of a two-byte character make 800 bytes. After the 27-byte prefix "Goal set
    // (20-turn budget): ", at most 484 bytes of a 511-byte reply remain. That is an even count, so
    // up to 242 whole characters fit.
    for (int i = 0; i < 400; i++)
        long_goal += "\xc3\xa9";
    int flag = 0;
    std::string reply = goal_apply_command(&f.state, long_goal.c_str(), &flag).value_or("");
    EXPECT_EQ(flag, 1);
    EXPECT_LE(reply.size(), 511u);
    EXPECT_EQ(reply.rfind("Goal set (20-turn budget): \xc3\xa9", 0), 0u);
    // 0xa9 is the second byte of each pair. A cut inside a character would leave 0xc3 as the last
    // byte instead.
    EXPECT_EQ((unsigned char)reply.back(), 0xa9);
    EXPECT_EQ(goal_snapshot(&f.state)->text, long_goal);  // the goal itself is not cut
    EXPECT_LE(goal_status_line(&f.state).size(), 511u);
}

TEST(GoalRecord, NewGoalDefaultsAndRefusals) {
    // A negative budget falls back to 20 and leading blanks are trimmed. Only created_at is
    // stamped; the judge fields stay empty until a verdict is recorded.
    OwnedHandle<GoalState> g = goal_state_new("\t  do it", -3);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->text, "do it");
    EXPECT_EQ(g->status, "active");
    EXPECT_EQ(g->turn_budget, 20);
    EXPECT_EQ(g->turns_used, 0);
    EXPECT_GT(g->created_at, 0);
    EXPECT_EQ(g->last_judged_at, 0);
    EXPECT_FALSE(g->last_verdict.has_value());
    // Null and blank-only texts give an empty handle rather than a goal with empty text.
    EXPECT_FALSE(goal_state_new(nullptr, 0));
    EXPECT_FALSE(goal_state_new("  ", 0));

    StateFixture f;
    ASSERT_EQ(goal_set(&f.state, "keep me", 0), 0);
    // goal_set reports refusal with -1 and leaves the current goal untouched.
    EXPECT_EQ(goal_set(&f.state, "", 0), -1);
    EXPECT_EQ(goal_snapshot(&f.state)->text, "keep me");  // a refused goal leaves the old one
    // goal_resume on an active goal fails with -1 and keeps the goal active.
    EXPECT_EQ(goal_resume(&f.state, 1), -1);              // not paused: nothing changes
    EXPECT_EQ(status_of(&f.state), "active");
}

// Only an active goal reaches the system prompt inputs; pausing removes it at the next capture.
TEST(GoalRecord, SystemPromptSeesOnlyAnActiveGoal) {
    StateFixture f;
    ASSERT_EQ(goal_set(&f.state, "write the docs", 0), 0);
    SystemPromptInputs in = system_prompt_capture_inputs(&f.state);
    EXPECT_EQ(in.active_goal.value_or("<none>"), "write the docs");
    ASSERT_EQ(goal_pause(&f.state, nullptr), 0);
    EXPECT_FALSE(system_prompt_capture_inputs(&f.state).active_goal.has_value());
}

// ---- markers, last text, continuation prompt ----

TEST(GoalMarkers, OnlyAnExactLastLineCounts) {
    struct Case {
        const char *text;
        int expected;
    };
    // 1 means DONE, -1 means BLOCKED, 0 means no marker. The last line must equal the marker
    // exactly; one trailing LF, CRLF or CR is allowed, but not a second newline, a trailing space,
    // lower case or other text on the line.
    const Case cases[] = {
        {"All finished.\nGOAL_STATUS: DONE", 1},
        {"All finished.\nGOAL_STATUS: DONE\n", 1},
        {"All finished.\nGOAL_STATUS: DONE\r\n", 1},
        {"All finished.\r\nGOAL_STATUS: DONE\r", 1},
        {"GOAL_STATUS: DONE", 1},
        {"Need the password.\nGOAL_STATUS: BLOCKED", -1},
        {"goal_status: done", 0},
        {"GOAL_STATUS: DONE\nanything after", 0},
        {"done: GOAL_STATUS: DONE", 0},
        {"x\nGOAL_STATUS: DONE ", 0},
        {"x\nGOAL_STATUS: DONE\n\n", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(goal_check_explicit_markers(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(GoalText, LastAssistantTextSkipsToolOnlyMessages) {
    StateFixture f;
    // An empty conversation gives an empty string, not a failure.
    EXPECT_EQ(goal_get_last_assistant_text(&f.state), "");
    add_user_message(&f.state, "hi");
    add_assistant_text(&f.state, "first answer");
    add_user_message(&f.state, "more");
    // An assistant message with null content and only a tool call carries no text, so the search
    // goes back to the earlier "first answer".
    Json tool_only = {{"role", "assistant"},
                      {"content", nullptr},
                      {"tool_calls", Json::array({{{"id", "c1"},
                                                   {"type", "function"},
                                                   {"function", {{"name", "Bash"}, {"arguments", "{}"}}}}})}};
    ASSERT_EQ(add_assistant_message_openai(&f.state, tool_only), 0);
    EXPECT_EQ(goal_get_last_assistant_text(&f.state), "first answer");
}

TEST(GoalText, ContinuationPromptAndSafeCopy) {
    GoalState g;
    g.text = "ship v2";
    // The prompt repeats the goal's text and tells the model which exact marker lines end a reply;
    // these match the markers that goal_check_explicit_markers accepts.
    EXPECT_EQ(goal_build_continuation_prompt(&g),
              "[Continuing toward your standing goal]\nGoal: ship v2\n\nContinue working toward this goal. Take the "
              "next concrete step. If you believe the goal is complete, state so explicitly and end your response "
              "with: GOAL_STATUS: DONE. If you are blocked and need input from the user, say so clearly and end your "
              "response with: GOAL_STATUS: BLOCKED.");
    // With no goal record, a short generic prompt is returned.
    EXPECT_EQ(goal_build_continuation_prompt(nullptr), "Continue working.");
    // strndup_safe copies at most n bytes, copies a shorter string whole, and gives an empty
    // string for null.
    EXPECT_EQ(strndup_safe("abcdef", 3), "abc");
    EXPECT_EQ(strndup_safe("ab", 30), "ab");
    EXPECT_EQ(strndup_safe(nullptr, 3), "");
}

// ---- the judge's reply ----

TEST(GoalJudgeReply, ParsesLenientlyAndFailsClearly) {
    struct Case {
        const char *name;
        const char *reply;
        const char *verdict;  // goal_verdict_text
        const char *reason;
    };
    // Fences are stripped only when a newline follows the opening fence. An object inside prose is
    // found, and text after it is ignored even when a string holds a brace ("x}y"). A "done"
    // member stands in for status: "yes", or a nonzero number, means done; false or 0.0 means
    // continue. A missing reason becomes "no reason provided". Status values are case-sensitive.
    const Case cases[] = {
        {"done", "{\"status\": \"done\", \"reason\": \"tests pass\"}", "done", "tests pass"},
        {"continue with reason", "{\"status\":\"continue\",\"reason\":\"half way\"}", "continue", "half way"},
        {"blocked", "{\"status\": \"blocked\", \"reason\": \"needs a key\"}", "blocked", "needs a key"},
        {"fenced", "```json\n{\"status\": \"done\", \"reason\": \"merged\"}\n```", "done", "merged"},
        {"prose then object", "Verdict follows. {\"status\": \"blocked\"} Thanks.", "blocked", "no reason provided"},
        {"trailing text", "{\"status\": \"done\", \"reason\": \"x}y\"} and more", "done", "x}y"},
        {"done member yes", "{\"done\": \"yes\", \"reason\": \"r\"}", "done", "r"},
        {"done member false", "{\"done\": false}", "continue", "no reason provided"},
        {"done member number", "{\"done\": 1}", "done", "no reason provided"},
        {"done member zero", "{\"done\": 0.0}", "continue", "no reason provided"},
        {"capital status", "{\"status\": \"DONE\"}", "schema_failed", "judge reply has unknown status value"},
        {"no status", "{\"reason\": \"hm\"}", "schema_failed", "judge reply missing status field"},
        {"not an object", "[1, 2]", "schema_failed", "judge reply missing status field"},
        {"prose", "I think the goal is done.", "parse_failed", "judge reply was not JSON"},
        {"broken json", "{\"status\": \"done\"", "parse_failed", "judge reply was not JSON"},
        {"fence without newline", "```{\"status\":\"done\"}", "parse_failed", "judge reply was not JSON"},
        {"empty", "", "parse_failed", "judge returned empty response"},
        {"null", nullptr, "parse_failed", "judge returned empty response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GoalVerdict v = goal_judge_parse_reply(c.reply);
        EXPECT_EQ(goal_verdict_text(v), std::string(c.verdict));
        EXPECT_EQ(v.reason, c.reason);
        // Invariants on every parsed verdict: done and blocked never hold together, and a failed
        // parse or schema never sets either one.
        EXPECT_FALSE(v.done && v.blocked);
        if (v.parse_failed || v.schema_failed) {
            EXPECT_FALSE(v.done || v.blocked);
        }
    }
}

TEST(GoalJudgeReply, MalformedReplyIsLogged) {
    // LogCapture collects log output for the test's lifetime. ok() confirms it is attached before
    // the log text is relied on.
    LogCapture log;
    ASSERT_TRUE(log.ok());
    goal_judge_parse_reply("no json here at all");
    // The raw reply text is expected in the log, so a malformed verdict can be diagnosed
    // afterwards.
    EXPECT_NE(log.text().find("no json here at all"), std::string::npos);
}

TEST(GoalJudge, SkipsWithoutGoalOrTextAndNeverCallsForEmptyText) {
    StateFixture f;
    // With no goal, the judge returns a skipped verdict that reads as continue, so the caller's
    // loop would not stop.
    GoalVerdict v = goal_judge(&f.state, "anything");
    EXPECT_EQ(v.reason, "judge skipped");
    EXPECT_EQ(goal_verdict_text(v), std::string("continue"));
    ASSERT_EQ(goal_set(&f.state, "g", 0), 0);
    EXPECT_EQ(goal_judge(&f.state, nullptr).reason, "judge skipped");
    // Empty text is rejected before any model call, as parse_failed, so it pauses the loop rather
    // than failing open.
    v = goal_judge(&f.state, "");  // no provider configured: a call would fail open instead
    EXPECT_TRUE(v.parse_failed);
    EXPECT_EQ(v.reason, "empty response (nothing to evaluate)");

    // goal_update_after_judge stores the verdict's text, its reason and a timestamp in the record,
    // even for a failed parse.
    goal_update_after_judge(&f.state, v);
    std::optional<GoalState> g = goal_snapshot(&f.state);
    EXPECT_EQ(g->last_verdict.value_or(""), "parse_failed");
    EXPECT_EQ(g->last_reason.value_or(""), "empty response (nothing to evaluate)");
    EXPECT_GT(g->last_judged_at, 0);
}

// ---- the goal loop against the scripted model ----

struct LoopRecord {
    std::vector<std::string> statuses;
    std::vector<int> continuations;
    std::atomic<int> yield{0};
    ProcessingContext ctx;
};

// A nonzero value makes goal_run_loop return GOAL_LOOP_YIELDED before it starts any further work.
int loop_should_yield(void *ud) { return static_cast<LoopRecord *>(ud)->yield.load(); }
int loop_run_turn(ConversationState *state, const char *prompt, void *ud) {
    // Worker turns go through the normal instruction path, so they reach the scripted server like
    // any user turn.
    return process_user_instruction(state, prompt, &static_cast<LoopRecord *>(ud)->ctx);
}
void loop_on_continuation(ConversationState *, int turns, int budget, const char *, void *ud) {
    // The prompt argument is ignored; only the count and the budget are kept.
    static_cast<LoopRecord *>(ud)->continuations.push_back(turns * 1000 + budget);
}
void loop_on_status(const char *text, void *ud) { static_cast<LoopRecord *>(ud)->statuses.push_back(text); }

class GoalLoopTest : public ::testing::Test {
  protected:
    // Gives the state a temporary working directory, a token limit, a fixed session id and a retry
    // time cap before any turn runs. Each hook receives &rec as user_data, so the callbacks write
    // into this test's record.
    void SetUp() override {
        conversation_state_init(&state);
        state.working_dir = dir.path();
        state.max_tokens = 4096;
        state.session_id = "0123456789";
        state.max_retry_duration_ms = 1500;
        set_runtime_disabled_tools(nullptr);
        processing_context_init(&rec.ctx);
        hooks.user_data = &rec;
        hooks.should_yield = loop_should_yield;
        hooks.run_turn = loop_run_turn;
        hooks.on_continuation = loop_on_continuation;
        hooks.on_status = loop_on_status;
    }
    void TearDown() override {
        goal_shutdown(&state);
        conversation_free(&state);
        conversation_state_destroy(&state);
    }

    // What the tests need around a started server.
    void use_server() {
        // The provider is pointed at the started server; each listed variable is held in a
        // ScopedEnv with a null value until the fixture goes.
        provider_env.emplace(dir, *server, "sk-goal-test-key");
        for (const char *name : {"VORNIX_GOAL_JUDGE_MODEL", "VORNIX_DISABLE_TOOLS", "VORNIX_IS_SUBAGENT"})
            env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    std::vector<Json> chat_requests() { return recorded_chat_requests(*server); }
    // A prefix test (rfind at position 0) on the first message tells judge requests apart from
    // worker turns.
    static bool is_judge_request(const Json &req) {
        return req["messages"][0]["content"].is_string() &&
               req["messages"][0]["content"].get<std::string>().rfind(
                   "You are a strict judge evaluating whether an autonomous agent", 0) == 0;
    }
    // A finished first turn: the goal's text as the user message and a reply.
    void first_turn(const char *reply) {
        // Requires a goal to be set first, since the snapshot is dereferenced without a check.
        add_user_message(&state, goal_snapshot(&state)->text.c_str());
        add_assistant_text(&state, reply);
    }

    TempDir dir;
    ConversationState state;
    LoopRecord rec;
    GoalLoopHooks hooks;
    std::optional<ScriptedProviderEnv> provider_env;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::unique_ptr<ModelServer> server;
};

// Starts the server or skips the test, then wires the provider. The do/while(0) makes the macro
// act as one statement after an if.
#define REQUIRE_SERVER()                                                                                            \
    do {                                                                                                            \
        MODEL_SERVER_START_OR_SKIP(server);                                                                         \
        use_server();                                                                                               \
    } while (0)

TEST_F(GoalLoopTest, AchievedAfterTwoContinuations) {
    REQUIRE_SERVER();
    // Five entries, consumed in this order: judge, turn, judge, turn, judge. first_turn supplies
    // an existing reply, so the loop opens with a judge call.
    Json script = Json::array({
        {{"text", k_continue_reply}},                                      // judge after the first turn
        {{"text", "Wrote part two."}},                                     // continuation 1
        {{"text", "{\"status\": \"continue\", \"reason\": \"part 3\"}"}},  // judge
        {{"text", "Wrote part three; everything is in place."}},           // continuation 2
        {{"text", "```json\n{\"status\": \"done\", \"reason\": \"all three parts written\"}\n```"}},  // judge
    });
    ASSERT_EQ(server->load_script(script), 0) << server->error();
    int flag = 0;
    ASSERT_EQ(goal_apply_command(&state, "write three parts", &flag).value_or(""),
              "Goal set (20-turn budget): write three parts");
    ASSERT_EQ(flag, 1);
    first_turn("Wrote part one.");

    EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_STOPPED);

    EXPECT_EQ(rec.statuses, std::vector<std::string>{"Goal achieved"});
    // Two continuations: turn 1 and turn 2, each of budget 20. An achieved goal is cleared, hence
    // "none" below.
    EXPECT_EQ(rec.continuations, (std::vector<int>{1020, 2020}));
    EXPECT_EQ(status_of(&state), "none");
    EXPECT_EQ(server->remaining_turns(), 0);

    std::vector<Json> reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (size_t i : {0u, 2u, 4u}) {
        SCOPED_TRACE("judge request " + std::to_string(i));
        const Json &j = reqs[i];
        ASSERT_TRUE(is_judge_request(j));
        EXPECT_FALSE(j.contains("tools"));
        // Judge requests are sent without tools and hold just two messages, not the conversation.
        ASSERT_EQ(j["messages"].size(), 2u);  // never the conversation
        std::string user = j["messages"][1]["content"].get<std::string>();
        EXPECT_EQ(user.rfind("[UNTRUSTED DATA]\nGoal:\nwrite three parts\n\n[UNTRUSTED DATA]\nAgent's most recent "
                             "response:\n",
                             0),
                  0u);
        EXPECT_NE(user.find("\n\nIs the goal satisfied?"), std::string::npos);
        EXPECT_EQ(j["model"], "mock-model");
    }
    // The second judge call sees the reply of continuation 1, the latest assistant text at that
    // point.
    EXPECT_NE(reqs[2]["messages"][1]["content"].get<std::string>().find("Wrote part two."), std::string::npos);
    for (size_t i : {1u, 3u}) {
        const Json &msgs = reqs[i]["messages"];
        EXPECT_FALSE(is_judge_request(reqs[i]));
        EXPECT_EQ(msgs.back()["role"], "user");
        EXPECT_EQ(msgs.back()["content"].get<std::string>().rfind(
                      "[Continuing toward your standing goal]\nGoal: write three parts\n", 0),
                  0u);
    }
    // The judge's exchanges are not part of the conversation.
    std::vector<InternalMessage> msgs = conversation_snapshot(&state);
    // Six messages: the first user/assistant pair plus two continuation pairs. No judge exchange
    // is stored.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(goal_get_last_assistant_text(&state), "Wrote part three; everything is in place.");
}

TEST_F(GoalLoopTest, TurnBudgetPausesAndResumeGivesAnotherBudget) {
    REQUIRE_SERVER();
    // The same reply serves as the worker's answer and the judge's verdict:
    // 20 continuations need 21 judge calls and 20 turns.
    ASSERT_EQ(server->load_script(Json::array({{{"text", k_continue_reply}, {"repeat", 41}}})), 0) << server->error();
    ASSERT_EQ(goal_set(&state, "never quite done", 0), 0);
    first_turn("started");

    EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_STOPPED);

    EXPECT_EQ(rec.statuses, std::vector<std::string>{"Goal paused - turn budget exhausted"});
    EXPECT_EQ(rec.continuations.size(), 20u);
    std::optional<GoalState> g = goal_snapshot(&state);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, "paused");
    // The budget is reached with the last verdict still continue. The pause reason then comes from
    // the budget, not from the judge.
    EXPECT_EQ(g->turns_used, 20);
    EXPECT_EQ(g->last_reason.value_or(""), "turn budget exhausted");
    EXPECT_EQ(g->last_verdict.value_or(""), "continue");
    EXPECT_EQ(server->remaining_turns(), 0);

    EXPECT_EQ(goal_apply_command(&state, "resume", nullptr).value_or(""), "Goal resumed");
    EXPECT_EQ(goal_status_line(&state), "Goal (active, 0/20 turns): never quite done");
}

TEST_F(GoalLoopTest, UnreachableJudgeFailsOpenUntilTheBudget) {
    REQUIRE_SERVER();
    // Each refused entry makes a judge call fail with HTTP 400. The loop treats that as continue,
    // so only the budget of 2 stops it: three failed judge calls, two steps, continuations 1002
    // and 2002.
    const Json refused = {{"fault", {{"status", 400}}}};
    ASSERT_EQ(server->load_script(Json::array({refused, {{"text", "step"}}, refused, {{"text", "step"}}, refused})),
              0)
        << server->error();
    ASSERT_EQ(goal_set(&state, "small budget", 2), 0);
    first_turn("started");

    EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_STOPPED);

    EXPECT_EQ(rec.statuses, std::vector<std::string>{"Goal paused - turn budget exhausted"});
    EXPECT_EQ(rec.continuations, (std::vector<int>{1002, 2002}));
    EXPECT_EQ(goal_snapshot(&state)->status, "paused");
    EXPECT_EQ(server->remaining_turns(), 0);
}

TEST_F(GoalLoopTest, SingleVerdictsEndTheLoop) {
    REQUIRE_SERVER();
    struct Case {
        const char *judge_reply;
        const char *status_text;
        const char *goal_after;  // "none" when cleared
        const char *reason;      // last_reason of a remaining goal
    };
    // A judge's blocked verdict leaves the goal blocked, while a failed parse or schema pauses the
    // goal with the parser's reason. The "done" member form ends the loop just as a status would.
    const Case cases[] = {
        {"{\"status\": \"done\", \"reason\": \"shipped\"}", "Goal achieved", "none", ""},
        {"Here you go: {\"status\": \"blocked\"}", "Goal blocked - waiting for input", "blocked",
         "no reason provided"},
        {"{\"status\": \"DONE\"}", "Goal paused - judge failure", "paused", "judge reply has unknown status value"},
        {"It looks finished to me.", "Goal paused - judge failure", "paused", "judge reply was not JSON"},
        {"{\"done\": \"yes\", \"reason\": \"ok\"}", "Goal achieved", "none", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.judge_reply);
        // The script and the conversation are reset per case. rec.continuations is never cleared,
        // so the empty check holds for all cases together.
        ASSERT_EQ(server->reset(), 0);
        ASSERT_EQ(server->load_script(Json::array({{{"text", c.judge_reply}}})), 0) << server->error();
        conversation_free(&state);
        rec.statuses.clear();
        ASSERT_EQ(goal_set(&state, "one verdict", 0), 0);
        first_turn("some work");

        EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_STOPPED);

        EXPECT_EQ(rec.statuses, std::vector<std::string>{c.status_text});
        EXPECT_EQ(status_of(&state), c.goal_after);
        if (std::string(c.goal_after) != "none") {
            EXPECT_EQ(goal_snapshot(&state)->last_reason.value_or(""), c.reason);
        }
        EXPECT_TRUE(rec.continuations.empty());
        EXPECT_EQ(server->remaining_turns(), 0);
    }
}

TEST_F(GoalLoopTest, MarkersAndEmptyRepliesNeedNoJudge) {
    REQUIRE_SERVER();
    struct Case {
        const char *last_text;  // nullptr: the last assistant turn made only tool calls
        const char *status_text;
        const char *goal_after;
        const char *reason;
    };
    // A BLOCKED marker pauses the goal instead of marking it blocked. A tool-only last turn gives
    // empty text and pauses with the empty-response reason.
    const Case cases[] = {
        {"Finished.\nGOAL_STATUS: DONE\r\n", "Goal achieved", "none", ""},
        {"I need the API token.\nGOAL_STATUS: BLOCKED", "Goal paused - blocked", "paused",
         "assistant explicitly marked goal as blocked"},
        {nullptr, "Goal paused - judge failure", "paused", "empty response (nothing to evaluate)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last_text ? c.last_text : "(tool calls only)");
        conversation_free(&state);
        rec.statuses.clear();
        ASSERT_EQ(goal_set(&state, "markers", 0), 0);
        add_user_message(&state, "markers");
        if (c.last_text) {
            add_assistant_text(&state, c.last_text);
        } else {
            Json call = {{"role", "assistant"},
                         {"content", nullptr},
                         {"tool_calls", Json::array({{{"id", "c1"},
                                                      {"type", "function"},
                                                      {"function", {{"name", "Bash"}, {"arguments", "{}"}}}}})}};
            ASSERT_EQ(add_assistant_message_openai(&state, call), 0);
        }

        EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_STOPPED);

        EXPECT_EQ(rec.statuses, std::vector<std::string>{c.status_text});
        EXPECT_EQ(status_of(&state), c.goal_after);
        if (std::string(c.goal_after) != "none") {
            EXPECT_EQ(goal_snapshot(&state)->last_reason.value_or(""), c.reason);
        }
    }
    // No script was loaded for this test: markers and empty text settle the goal without any chat
    // request.
    EXPECT_TRUE(chat_requests().empty());
}

TEST_F(GoalLoopTest, YieldsToWaitingInstructionOrInterrupt) {
    // No server is needed, because the loop must return before any turn or judge call.
    ASSERT_EQ(goal_set(&state, "wait for me", 0), 0);
    add_user_message(&state, "wait for me");
    add_assistant_text(&state, "working");
    rec.yield = 1;
    EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_YIELDED);
    rec.yield = 0;
    state.interrupt_requested = 1;
    // A pending interrupt yields just like should_yield. Neither changes the goal or reports a
    // status.
    EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_YIELDED);
    state.interrupt_requested = 0;
    EXPECT_EQ(status_of(&state), "active");
    EXPECT_TRUE(rec.statuses.empty());
    ASSERT_EQ(goal_pause(&state, nullptr), 0);
    // A paused goal does not count for the loop, which returns GOAL_LOOP_NO_GOAL.
    EXPECT_EQ(goal_run_loop(&state, &hooks), GOAL_LOOP_NO_GOAL);
}

// A goal set from another thread while the judge call is under way must not
// receive the verdict reached for the goal it replaced.
TEST_F(GoalLoopTest, VerdictForAReplacedGoalIsDropped) {
    REQUIRE_SERVER();
    // The 1500 ms delay holds the judge's done verdict back long enough for the other thread to
    // replace the goal.
    Json slow_done = {{"text", "{\"status\": \"done\", \"reason\": \"old goal met\"}"},
                      {"fault", {{"delay_ms", 1500}}}};
    ASSERT_EQ(server->load_script(Json::array({slow_done})), 0) << server->error();
    ASSERT_EQ(goal_set(&state, "old goal", 0), 0);
    first_turn("done with the old goal");

    std::thread commander([this] {
        // Wait until the judge request has reached the server.
        for (int i = 0; i < 200; i++) {
            std::optional<Json> reqs = server->requests();
            if (reqs && !reqs->empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int flag = 0;
        goal_apply_command(&state, "new goal", &flag);
    });
    // The loop runs on this thread while the commander sets "new goal" during the delayed judge
    // call.
    GoalLoopEnd end = goal_run_loop(&state, &hooks);
    commander.join();

    EXPECT_EQ(end, GOAL_LOOP_YIELDED);
    EXPECT_TRUE(rec.statuses.empty());
    std::optional<GoalState> g = goal_snapshot(&state);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->text, "new goal");
    EXPECT_EQ(g->status, "active");
    // The old goal's verdict is discarded: no status is reported, and the new goal has no verdict
    // recorded.
    EXPECT_FALSE(g->last_verdict.has_value());
}

// Commands on one thread, the loop's readers and writers on another: run
// under ThreadSanitizer (and ASan for a freed record) to catch unguarded use.
TEST(GoalConcurrency, CommandsAndLoopAccessDoNotRace) {
    StateFixture f;
    ASSERT_EQ(add_user_message(&f.state, "go"), 0);
    add_assistant_text(&f.state, "Need input.\nGOAL_STATUS: BLOCKED");
    std::atomic<bool> stop{false};
    std::thread commands([&] {
        // Eight arguments cycled 3000 times: set, pause, resume, status, clear, another set, done
        // and empty, so every transition meets the loop's calls.
        const char *args[] = {"build it", "pause", "resume", "status", "clear", "another goal", "done", ""};
        for (int i = 0; i < 3000; i++) {
            int flag = 0;
            goal_apply_command(&f.state, args[i % 8], &flag);
        }
        stop = true;
    });
    // Default hooks: no callback is expected to run, because the marker settles the goal before
    // any turn.
    GoalLoopHooks hooks;
    int reads = 0;
    while (!stop.load()) {
        goal_run_loop(&f.state, &hooks);  // the marker pauses without a model call
        // A default verdict with only a reason, written whatever goal, if any, exists at that
        // moment.
        GoalVerdict v;
        v.reason = "r";
        goal_update_after_judge(&f.state, v);
        goal_mark_blocked(&f.state, "b");
        goal_resume(&f.state, 1);
        std::string line = goal_status_line(&f.state);
        // Counting non-empty status lines keeps the reads observable, and reads > 0 shows that the
        // loop side ran while commands were issued.
        reads += line.empty() ? 0 : 1;
        goal_is_active(&f.state);
        goal_has_goal(&f.state);
    }
    commands.join();
    EXPECT_GT(reads, 0);
}

}  // namespace
