/*
 * Drives the conversation processor three ways: whole turns through process_user_instruction
 * against a scripted model server, hand-built replies through process_response_unified, and the
 * tool runners directly, with real Bash tools working in a temporary directory. A Recorder stores
 * every callback as an Event under its mutex, because completion callbacks arrive on tool-worker
 * threads. Its should_interrupt hook combines the conversation's interrupt flag with per-test
 * settings. Some tests swap the tool runner to produce image results or a tool that ignores
 * interrupts. TearDown restores the runner and the cancel wait and joins left-behind tool threads
 * before the state is freed.
 */
#include "agent/conversation_processor.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/api_client.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_provider.hpp"
#include "tools/tool_definitions.hpp"
#include "tools/tool_executor.hpp"

namespace {

// ---- what the callbacks saw; completion callbacks arrive on tool threads ----

struct Event {
    std::string kind;  // "start", "complete", "text", "error", "status"
    std::string a;     // id / text / message
    std::string b;     // name / reasoning ("<none>" for nullptr)
    int is_error = 0;
    // Name of the thread the callback ran on, used to tell caller-thread starts from tool-worker
    // completions.
    std::string thread;
    // A copy of the tool result for complete events; null for other kinds.
    Json result;
};

struct Recorder {
    // Guards events and starts, which tool threads update while the test reads them.
    std::mutex mu;
    // Notified on every add, so a thread playing the user can wait for a particular event.
    std::condition_variable cv;
    std::vector<Event> events;
    int starts = 0;
    int interrupt_after_starts = 0;  // should_interrupt fires once this many tools started (0: never)
    bool interrupt_always = false;
    ConversationState *state = nullptr;  // should_interrupt also reads its flag when set
    int end_of_turn_calls = 0;

    // Counts the start and stores the event under one lock before notifying. A waiter whose
    // predicate reads starts or events therefore sees both updated together.
    void add(Event e) {
        std::lock_guard<std::mutex> lock(mu);
        if (e.kind == "start")
            starts++;
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // Returns copies so callers can loop over them without holding the lock while tool threads
    // keep adding.
    std::vector<Event> of(const std::string &kind) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Event> out;
        for (const Event &e : events)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    // Matches the a field exactly; it goes through of(), so it takes the lock itself.
    bool saw(const std::string &kind, const std::string &a) {
        for (const Event &e : of(kind))
            if (e.a == a)
                return true;
        return false;
    }
};

// Reads the calling thread's name through pthread_getname_np into a zeroed 32-byte buffer.
std::string thread_name() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

Recorder *rec_of(void *ud) { return static_cast<Recorder *>(ud); }

void on_start_ex(const char *id, const char *name, const Json &, const char *, const char *, void *ud) {
    rec_of(ud)->add({"start", id, name, 0, thread_name(), Json()});
}
void on_complete_ex(const char *id, const char *name, const Json *result, int is_error, void *ud) {
    rec_of(ud)->add({"complete", id, name, is_error, thread_name(), result ? *result : Json()});
}
void on_text(const char *text, const char *reasoning, void *ud) {
    rec_of(ud)->add({"text", text, reasoning ? reasoning : "<none>", 0, thread_name(), Json()});
}
void on_error(const char *message, void *ud) { rec_of(ud)->add({"error", message, "", 0, thread_name(), Json()}); }
void on_status(const char *message, void *ud) { rec_of(ud)->add({"status", message, "", 0, thread_name(), Json()}); }
// The conversation flag is an atomic read made before the lock. The recorder settings are read
// under the lock because add() changes starts from other threads. An interrupt_after_starts of 0
// disables the count rule.
int should_interrupt(void *ud) {
    Recorder *r = rec_of(ud);
    if (r->state && r->state->interrupt_requested.load())
        return 1;
    std::lock_guard<std::mutex> lock(r->mu);
    return r->interrupt_always || (r->interrupt_after_starts > 0 && r->starts >= r->interrupt_after_starts);
}

// Counts on_turn_end calls. Tests expect 1 after a normal end and 0 when a turn ends on an error,
// the iteration limit or an interrupt.
void count_end_of_turn(ConversationState *, void *ud) { rec_of(ud)->end_of_turn_calls++; }

// processing_context_init runs first so fields not set here keep their defaults. As the tests
// using them show, mode 0 runs tools one after another and mode 1 in parallel.
ProcessingContext make_ctx(Recorder *r, int mode) {
    ProcessingContext ctx;
    processing_context_init(&ctx);
    ctx.execution_mode = mode;
    ctx.user_data = r;
    ctx.on_tool_start_ex = on_start_ex;
    ctx.on_tool_complete_ex = on_complete_ex;
    ctx.on_assistant_text = on_text;
    ctx.on_error = on_error;
    ctx.on_status = on_status;
    ctx.should_interrupt = should_interrupt;
    ctx.on_turn_end = count_end_of_turn;
    return ctx;
}

ApiToolCall tool_call(const std::string &id, const std::string &name, Json args) {
    ApiToolCall c;
    c.id = id;
    c.name = name;
    c.arguments = std::move(args);
    return c;
}

ApiToolCall bash(const std::string &id, const std::string &command) {
    return tool_call(id, "Bash", Json{{"command", command}});
}

// A call as the scripted server sends it.
Json wire_call(const ApiToolCall &c) {
    return Json{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments.dump()}};
}

// Returns empty when the result has no string "error" field, so a missing error never equals an
// expected message.
std::string error_of(const Json &r) {
    auto it = r.find("error");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string output_of(const InternalContent &b) {
    auto it = b.tool_result.find("output");
    return it != b.tool_result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- a state in a private directory; tools run for real ----

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        conversation_state_init(&state);
        state.working_dir = dir.path();
        state.max_tokens = 4096;
        state.session_id = "0123456789";
        state.max_retry_duration_ms = 1500;
        set_runtime_disabled_tools(nullptr);
    }
    // The test tool runner and the cancel wait are restored first. Left-behind tool threads are
    // then joined before the state is freed, since such a thread may still be running a tool that
    // was handed this state.
    void TearDown() override {
        conversation_processor_set_tool_runner_for_testing(nullptr);
        conversation_processor_set_cancel_wait_ms(-1);
        conversation_processor_join_stragglers();
        conversation_free(&state);
        conversation_state_destroy(&state);
    }

    // Points the provider at the started server.
    void use_server() {
        env.emplace(dir, *server, "sk-loop-test-key");
    }
    // The chat requests the server got.
    std::vector<Json> chat_requests() { return recorded_chat_requests(*server); }
    // The blocks of the last user message that carries tool results.
    std::vector<InternalContent> tool_results_in_conversation() {
        // Scans from the newest message back and returns the first user message that starts with a
        // tool result or an image block; returns empty when there is none.
        for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it)
            if (it->role == MESSAGE_ROLE_USER && !it->contents.empty() &&
                (it->contents[0].type == CONTENT_TOOL_RESULT || it->contents[0].type == CONTENT_IMAGE))
                return it->contents;
        return {};
    }

    TempDir dir;
    ConversationState state;
    Recorder rec;
    // Emplaced only once a server has started, so tests without a server leave the provider
    // settings alone.
    std::optional<ScriptedProviderEnv> env;
    std::unique_ptr<ModelServer> server;
    // VORNIX_DISABLE_TOOLS and VORNIX_IS_SUBAGENT are unset for every test in the fixture.
    ScopedEnv no_disable{"VORNIX_DISABLE_TOOLS", nullptr};
    ScopedEnv no_subagent{"VORNIX_IS_SUBAGENT", nullptr};
};

// The skip macro must expand inside the test body so a missing server skips the test. The
// do/while(0) makes the pair behave as one statement.
#define REQUIRE_SERVER()                                                                                            \
    do {                                                                                                            \
        MODEL_SERVER_START_OR_SKIP(server);                                                                         \
        use_server();                                                                                               \
    } while (0)

// ---- whole turns against the scripted model ----

TEST_F(LoopTest, UnknownSecondToolYieldsThreeResultsInCallOrderInBothModes) {
    // For each mode the model asks for three calls, the middle one to an unknown tool, then
    // answers "All done". The unknown call gets an error block in its place without start or
    // complete callbacks. The follow-up request answers all three ids in call order.
    REQUIRE_SERVER();
    const std::string unknown_text = "ERROR: Tool 'NoSuchTool' does not exist or was not provided to you.";
    for (int mode : {0, 1}) {
        SCOPED_TRACE("execution_mode " + std::to_string(mode));
        ASSERT_EQ(server->reset(), 0);
        // Frees the previous mode's messages so the result lookup sees only this turn.
        conversation_free(&state);
        rec.events.clear();
        rec.end_of_turn_calls = 0;
        std::vector<ApiToolCall> calls = {bash("call_1", "echo one"), tool_call("call_2", "NoSuchTool", Json::object()),
                                          bash("call_3", "echo three")};
        Json script = Json::array({{{"tool_calls", Json::array({wire_call(calls[0]), wire_call(calls[1]),
                                                                wire_call(calls[2])})}},
                                   {{"text", "All done"}}});
        ASSERT_EQ(server->load_script(script), 0) << server->error();
        ProcessingContext ctx = make_ctx(&rec, mode);

        EXPECT_EQ(process_user_instruction(&state, "run them", &ctx), 0);

        std::vector<InternalContent> results = tool_results_in_conversation();
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].tool_id, "call_1");
        EXPECT_EQ(output_of(results[0]), "one\n");
        EXPECT_EQ(results[1].tool_id, "call_2");
        EXPECT_EQ(results[1].is_error, 1);
        EXPECT_EQ(error_of(results[1].tool_result), unknown_text);
        EXPECT_EQ(results[2].tool_id, "call_3");
        EXPECT_EQ(output_of(results[2]), "three\n");
        EXPECT_TRUE(rec.saw("error", unknown_text));
        EXPECT_TRUE(rec.saw("text", "All done"));
        EXPECT_TRUE(rec.saw("status", "Calling AI..."));
        EXPECT_TRUE(rec.saw("status", "Processing tool results..."));
        // The unknown call never "started"; the others did, and completed.
        EXPECT_EQ(rec.of("start").size(), 2u);
        EXPECT_EQ(rec.of("complete").size(), 2u);
        EXPECT_EQ(rec.end_of_turn_calls, 1);

        // The follow-up request answers the three calls in their order.
        std::vector<Json> reqs = chat_requests();
        // Two requests: the opening one and one follow-up carrying the tool results.
        ASSERT_EQ(reqs.size(), 2u);
        std::vector<std::string> answered;
        for (const Json &m : reqs[1]["messages"])
            if (m.value("role", "") == "tool")
                answered.push_back(m.value("tool_call_id", ""));
        EXPECT_EQ(answered, (std::vector<std::string>{"call_1", "call_2", "call_3"}));
        // The final answer is in the conversation as the last assistant message.
        ASSERT_FALSE(state.messages.empty());
        EXPECT_EQ(state.messages.back().role, MESSAGE_ROLE_ASSISTANT);
    }
}

// The first Bash call sleeps 30 s, and a user thread sets the conversation flag once it starts.
// From the expectations: the first tool stops early, and the two calls not yet run get
// cancellation errors without starting. The turn returns 0 with no follow-up request and skips the
// end-of-turn hook.
TEST_F(LoopTest, InterruptDuringFirstSerialToolCancelsTheRestWithoutAnotherRequest) {
    REQUIRE_SERVER();
    std::vector<ApiToolCall> calls = {bash("call_1", "sleep 30; echo finished"), bash("call_2", "echo two"),
                                      bash("call_3", "echo three")};
    ASSERT_EQ(server->load_script(Json::array({{{"tool_calls", Json::array({wire_call(calls[0]), wire_call(calls[1]),
                                                                            wire_call(calls[2])})}}})),
              0);
    rec.state = &state;
    ProcessingContext ctx = make_ctx(&rec, 0);
    // The user presses Ctrl+C while the first tool runs, as a front end does:
    // by setting the conversation's flag from another thread.
    std::thread user([this] {
        // Waits on the recorder's own mutex and condition variable, which add() notifies, until
        // one start has been counted.
        std::unique_lock<std::mutex> lock(rec.mu);
        rec.cv.wait(lock, [this] { return rec.starts >= 1; });
        state.interrupt_requested.store(1);
    });

    int rc = process_user_instruction(&state, "go", &ctx);
    user.join();

    EXPECT_EQ(rc, 0);
    std::vector<InternalContent> results = tool_results_in_conversation();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].tool_id, "call_1");
    // The first tool stopped on the flag instead of sleeping on.
    EXPECT_EQ(output_of(results[0]).find("finished"), std::string::npos);
    // Either the tool saw the flag before starting the command, or the
    // command was stopped by it (SIGTERM to its group: 128 + 15).
    const Json &first = results[0].tool_result;
    const bool refused = first.value("error", "") == "Operation interrupted by user";
    const bool stopped = first.contains("exit_code") && first["exit_code"] == 143;
    EXPECT_TRUE(refused || stopped) << first.dump();
    for (int i : {1, 2}) {
        EXPECT_EQ(results[i].tool_id, calls[i].id);
        EXPECT_EQ(results[i].is_error, 1);
        EXPECT_EQ(error_of(results[i].tool_result), "Tool execution cancelled: operation interrupted by user");
    }
    EXPECT_EQ(rec.of("start").size(), 1u);
    EXPECT_EQ(chat_requests().size(), 1u);
    // remaining_turns of 0 shows the single scripted reply was consumed.
    EXPECT_EQ(server->remaining_turns(), 0);
    // Ended by the interrupt after the results, before the end-of-turn step.
    EXPECT_EQ(rec.end_of_turn_calls, 0);
}

TEST_F(LoopTest, InterruptDuringParallelBatchCancelsLongToolsPromptly) {
    REQUIRE_SERVER();
    // Were the interrupt not passed on to the tools, these would run for 30 s
    // and come back as ordinary results.
    std::vector<ApiToolCall> calls = {bash("call_1", "sleep 30; echo one"), bash("call_2", "sleep 30; echo two")};
    ASSERT_EQ(server->load_script(Json::array({{{"tool_calls", Json::array({wire_call(calls[0]), wire_call(calls[1])})}}})),
              0);
    rec.interrupt_after_starts = 2;  // fires in the wait, once both threads are running
    // rec.state is left null, so should_interrupt fires only through the start count. The flag on
    // the state checked below is therefore set by the processor itself.
    ProcessingContext ctx = make_ctx(&rec, 1);

    EXPECT_EQ(process_user_instruction(&state, "go", &ctx), 0);

    std::vector<InternalContent> results = tool_results_in_conversation();
    ASSERT_EQ(results.size(), 2u);
    for (int i : {0, 1}) {
        EXPECT_EQ(results[i].tool_id, calls[i].id);
        EXPECT_EQ(results[i].is_error, 1);
        EXPECT_EQ(error_of(results[i].tool_result), "Tool execution cancelled by user");
    }
    // Every tool polls the conversation's flag: that is how they were stopped.
    EXPECT_EQ(state.interrupt_requested.load(), 1);
    // No tool thread was left behind, and each tool's cancelled block stands in place of its
    // result, so no complete callback fired.
    EXPECT_EQ(conversation_processor_straggler_count(), 0);
    EXPECT_TRUE(rec.of("complete").empty());
    EXPECT_EQ(chat_requests().size(), 1u);
}

// The turn fails with -1 and an error event. The second reply's text is not shown, its call does
// not run (one complete only), and the end-of-turn hook is skipped.
TEST_F(LoopTest, IterationLimitEndsTheTurnAsAnError) {
    REQUIRE_SERVER();
    // Limit 1 with a tool call: the tool runs, one more reply is fetched, then the limit.
    ApiToolCall call = bash("call_1", "echo hi");
    ApiToolCall again = bash("call_2", "echo again");
    ASSERT_EQ(server->load_script(Json::array({{{"tool_calls", Json::array({wire_call(call)})}},
                                               {{"text", "never shown"}, {"tool_calls", Json::array({wire_call(again)})}}})),
              0);
    ProcessingContext ctx = make_ctx(&rec, 0);
    ctx.max_iterations = 1;
    EXPECT_EQ(process_user_instruction(&state, "go", &ctx), -1);
    EXPECT_TRUE(rec.saw("error", "Maximum iteration limit reached"));
    EXPECT_EQ(chat_requests().size(), 2u);
    EXPECT_FALSE(rec.saw("text", "never shown"));
    EXPECT_EQ(rec.of("complete").size(), 1u);
    EXPECT_EQ(rec.end_of_turn_calls, 0);

    // The limit counts a reply that asks for no tool too.
    ASSERT_EQ(server->reset(), 0);
    // Only the server is reset; the conversation from the previous turn is kept.
    ASSERT_EQ(server->load_script(Json::array({{{"text", "plain answer"}}})), 0);
    rec.events.clear();
    EXPECT_EQ(process_user_instruction(&state, "again", &ctx), -1);
    EXPECT_TRUE(rec.saw("text", "plain answer"));
    EXPECT_TRUE(rec.saw("error", "Maximum iteration limit reached"));

    // A limit below 1 means 1000: the same reply ends the turn normally.
    ASSERT_EQ(server->load_script(Json::array({{{"text", "plain answer"}}})), 0);
    ctx.max_iterations = 0;
    EXPECT_EQ(process_user_instruction(&state, "once more", &ctx), 0);
}

TEST_F(LoopTest, FailedCallsAreReportedAndEndTheTurn) {
    REQUIRE_SERVER();
    ProcessingContext ctx = make_ctx(&rec, 0);
    // The model call itself fails (a rejected request is not retried).
    ASSERT_EQ(server->load_script(Json::array({{{"fault", {{"status", 400}}}}})), 0);
    // A 400 reply ends the turn with -1 and an error event.
    EXPECT_EQ(process_user_instruction(&state, "go", &ctx), -1);
    EXPECT_FALSE(rec.of("error").empty());

    // The call after the tools fails.
    rec.events.clear();
    // Here the tool runs and completes, then the follow-up request is rejected; the turn still
    // fails and skips the end-of-turn hook.
    ASSERT_EQ(server->load_script(Json::array({{{"tool_calls", Json::array({wire_call(bash("call_1", "true"))})}},
                                               {{"fault", {{"status", 400}}}}})),
              0);
    EXPECT_EQ(process_user_instruction(&state, "go", &ctx), -1);
    EXPECT_EQ(rec.of("complete").size(), 1u);
    EXPECT_FALSE(rec.of("error").empty());
    EXPECT_EQ(rec.end_of_turn_calls, 0);

    EXPECT_EQ(process_user_instruction(nullptr, "go", &ctx), -1);
    EXPECT_EQ(process_user_instruction(&state, nullptr, &ctx), -1);
    EXPECT_EQ(process_user_instruction(&state, "go", nullptr), -1);
}

// ---- replies built by hand: no model call needed ----

TEST_F(LoopTest, AssistantTextAndReasoningAreReported) {
    // text is optional, so a missing text (nullopt) differs from an empty one; raw stands for the
    // reply JSON.
    struct Case {
        const char *name;
        std::optional<std::string> text;
        std::string reasoning;
        Json raw;
        std::vector<std::pair<std::string, std::string>> expected;  // (text, reasoning or "<none>")
    };
    const Json raw_with_reasoning = {{"choices", Json::array({{{"message", {{"role", "assistant"},
                                                                            {"content", nullptr},
                                                                            {"reasoning_content", "from raw"}}}}})}};
    // Traced from the cases: leading whitespace is dropped from both text and reasoning. An empty
    // reasoning falls back to reasoning_content in the raw reply. Whitespace-only text with no
    // reasoning reports nothing, and reasoning alone is reported with empty text. Every case ends
    // the turn once.
    const Case cases[] = {
        {"text only, leading space skipped", std::string("  \n hello"), "", Json(), {{"hello", "<none>"}}},
        {"text and reasoning", std::string("answer"), " why", Json(), {{"answer", "why"}}},
        {"reasoning only", std::nullopt, "thinking", Json(), {{"", "thinking"}}},
        {"reasoning from the raw reply", std::string(""), "", raw_with_reasoning, {{"", "from raw"}}},
        {"nothing to report", std::string("   "), "", Json(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec.events.clear();
        rec.end_of_turn_calls = 0;
        ApiResponse r;
        r.text = c.text;
        r.reasoning = c.reasoning;
        r.raw_json = c.raw;
        ProcessingContext ctx = make_ctx(&rec, 0);
        EXPECT_EQ(process_response_unified(&state, &r, &ctx), 0);
        std::vector<std::pair<std::string, std::string>> got;
        for (const Event &e : rec.of("text"))
            got.emplace_back(e.a, e.b);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(rec.end_of_turn_calls, 1);
    }
}

// With raw_json present the reply is added as an assistant message, here one whose finish_reason
// is length.
TEST_F(LoopTest, ReplyMessageIsAddedAndErrorRepliesAreReported) {
    ApiResponse r;
    r.text = "cut short";
    r.raw_json = {{"choices", Json::array({{{"finish_reason", "length"},
                                            {"message", {{"role", "assistant"}, {"content", "cut short"}}}}})}};
    ProcessingContext ctx = make_ctx(&rec, 0);
    EXPECT_EQ(process_response_unified(&state, &r, &ctx), 0);
    ASSERT_EQ(state.messages.size(), 1u);
    EXPECT_EQ(state.messages[0].role, MESSAGE_ROLE_ASSISTANT);

    // Without a raw reply nothing is added.
    ApiResponse bare;
    // Without raw_json the text is reported but no message is added.
    bare.text = "shown only";
    EXPECT_EQ(process_response_unified(&state, &bare, &ctx), 0);
    EXPECT_EQ(state.messages.size(), 1u);

    ApiResponse failed;
    failed.error_message = "Rate limit reached - try later";
    // An error_message fails the call with -1 and forwards its text to on_error.
    EXPECT_EQ(process_response_unified(&state, &failed, &ctx), -1);
    EXPECT_TRUE(rec.saw("error", "Rate limit reached - try later"));
    EXPECT_EQ(process_response_unified(&state, nullptr, &ctx), -1);
    EXPECT_EQ(process_response_unified(&state, &r, nullptr), -1);

    // An interrupt before the first iteration ends the turn normally, untouched.
    rec.interrupt_always = true;
    rec.events.clear();
    // With should_interrupt true from the start, the call returns 0 without reporting text or
    // adding the reply.
    EXPECT_EQ(process_response_unified(&state, &r, &ctx), 0);
    EXPECT_TRUE(rec.of("text").empty());
    EXPECT_EQ(state.messages.size(), 1u);
}

// ---- the tool runners directly ----

TEST_F(LoopTest, MalformedAndInterruptedCallsGetTheirBlocksInBothModes) {
    // Per mode there are three calls: one with no id, one whose name is cleared, and a valid one.
    // The count returned is 3 and out holds one block per call in order. Only call_3 starts, and
    // the nameless call gets the name "tool" and an error.
    for (int mode : {0, 1}) {
        SCOPED_TRACE("execution_mode " + std::to_string(mode));
        rec.events.clear();
        rec.interrupt_always = false;
        ProcessingContext ctx = make_ctx(&rec, mode);
        std::vector<ApiToolCall> calls = {bash("", "echo no id"), bash("call_2", "echo x"), bash("call_3", "echo ok")};
        calls[1].name = "";
        std::vector<InternalContent> out;
        ASSERT_EQ(execute_tools_collect_results(&state, calls, &ctx, &out), 3);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_TRUE(out[0].tool_id.empty());  // dropped when added: it answers no call
        EXPECT_EQ(out[1].tool_id, "call_2");
        EXPECT_EQ(out[1].tool_name, "tool");
        EXPECT_EQ(out[1].is_error, 1);
        EXPECT_EQ(error_of(out[1].tool_result), "Tool call missing name");
        EXPECT_EQ(output_of(out[2]), "ok\n");
        EXPECT_EQ(rec.of("start").size(), 1u);

        // An interrupt before the first tool: nothing runs, every call is answered.
        rec.interrupt_always = true;
        // This second batch runs with interrupt_always, so no tool runs and the file is not
        // created. The empty id becomes "unknown", the empty name becomes "tool", and each block
        // carries the before-start error. The loop over all of out passes only because the call
        // replaces the three earlier blocks instead of appending to them.
        calls = {bash("call_a", "touch '" + dir.file("ran") + "'"), tool_call("", "", Json::object())};
        ASSERT_EQ(execute_tools_collect_results(&state, calls, &ctx, &out), 2);
        EXPECT_EQ(out[0].tool_id, "call_a");
        EXPECT_EQ(out[1].tool_id, "unknown");
        EXPECT_EQ(out[1].tool_name, "tool");
        for (const InternalContent &b : out) {
            EXPECT_EQ(b.is_error, 1);
            EXPECT_EQ(error_of(b.tool_result), "Tool execution cancelled before start");
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
    }
    std::vector<InternalContent> out;
    ProcessingContext ctx = make_ctx(&rec, 0);
    // An empty call list, or a null context, state or output, each return -1.
    EXPECT_EQ(execute_tools_collect_results(&state, {}, &ctx, &out), -1);
    EXPECT_EQ(execute_tools_collect_results(&state, {bash("c", "true")}, nullptr, &out), -1);
    EXPECT_EQ(execute_tools_serial(nullptr, {bash("c", "true")}, &ctx, &out), -1);
    EXPECT_EQ(execute_tools_parallel(&state, {bash("c", "true")}, &ctx, nullptr), -1);
}

TEST_F(LoopTest, ParallelModeRunsToolsConcurrentlyOnNamedThreads) {
    // Each command waits for the other's file: run one after another, the
    // first would give up after 5 s without "met".
    auto rendezvous = [this](const char *mine, const char *theirs) {
        // Paths are single-quoted for the shell. Each command creates its own file, then checks
        // for the other's up to 100 times at 0.05 s, about 5 s. "met" from both means they ran at
        // the same time.
        const std::string m = "'" + dir.file(mine) + "'", t = "'" + dir.file(theirs) + "'";
        return "touch " + m + "; for i in $(seq 100); do [ -e " + t + " ] && break; sleep 0.05; done; [ -e " + t +
               " ] && echo met";
    };
    std::vector<ApiToolCall> calls = {bash("call_1", rendezvous("a", "b")), bash("call_2", rendezvous("b", "a"))};
    ProcessingContext ctx = make_ctx(&rec, 1);
    std::vector<InternalContent> out;
    ASSERT_EQ(execute_tools_collect_results(&state, calls, &ctx, &out), 2);
    ASSERT_EQ(out.size(), 2u);
    for (int i : {0, 1}) {
        EXPECT_EQ(out[i].tool_id, calls[i].id);
        EXPECT_EQ(output_of(out[i]), "met\n");
    }
    std::vector<Event> done = rec.of("complete");
    ASSERT_EQ(done.size(), 2u);
    // Completions come from threads named tool-worker, while starts are reported from another
    // thread.
    for (const Event &e : done)
        EXPECT_EQ(e.thread, "tool-worker");
    for (const Event &e : rec.of("start"))
        EXPECT_NE(e.thread, "tool-worker");
}

// ---- tools that behave in ways no real tool does on demand ----

Json image_tool(const char *, const Json &, ConversationState *) {
    // Returns the same image-shaped result for any call, ignoring its arguments.
    return Json{{"content_type", "image"},
                {"file_path", "/tmp/pic.png"},
                {"mime_type", "image/png"},
                {"base64_data", "iVBORw0KGgo="},
                {"file_size_bytes", 8}};
}

// In both modes the image result becomes a CONTENT_IMAGE block carrying the call's id and name,
// the path, MIME type, data and size, with tool_result left null. The complete callback still
// receives the tool's own JSON.
TEST_F(LoopTest, ImageResultBecomesAnImageBlock) {
    conversation_processor_set_tool_runner_for_testing(image_tool);
    for (int mode : {0, 1}) {
        SCOPED_TRACE("execution_mode " + std::to_string(mode));
        rec.events.clear();
        ProcessingContext ctx = make_ctx(&rec, mode);
        std::vector<InternalContent> out;
        ASSERT_EQ(execute_tools_collect_results(&state, {tool_call("call_1", "Read", {{"file_path", "pic.png"}})}, &ctx,
                                                &out),
                  1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, CONTENT_IMAGE);
        EXPECT_EQ(out[0].tool_id, "call_1");
        EXPECT_EQ(out[0].tool_name, "Read");
        EXPECT_EQ(out[0].image_path, "/tmp/pic.png");
        EXPECT_EQ(out[0].mime_type, "image/png");
        EXPECT_EQ(out[0].base64_data, "iVBORw0KGgo=");
        EXPECT_EQ(out[0].image_size, 8);
        EXPECT_EQ(out[0].is_error, 0);
        EXPECT_TRUE(out[0].tool_result.is_null());
        std::vector<Event> done = rec.of("complete");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].result.value("content_type", ""), "image");
    }
}

// A tool that ignores the interrupt flag until the test lets it go.
std::mutex g_stubborn_mu;
// g_stubborn_mu guards the release flag and the running count. Both outlive a test, so the test
// resets the flag first.
std::condition_variable g_stubborn_cv;
bool g_stubborn_release = false;
int g_stubborn_running = 0;

// Counts itself as running, wakes waiters, then blocks until released, never looking at the
// interrupt flag.
Json stubborn_tool(const char *, const Json &, ConversationState *) {
    std::unique_lock<std::mutex> lock(g_stubborn_mu);
    g_stubborn_running++;
    g_stubborn_cv.notify_all();
    g_stubborn_cv.wait(lock, [] { return g_stubborn_release; });
    g_stubborn_running--;
    return Json{{"output", "late result"}};
}

TEST_F(LoopTest, ToolIgnoringTheInterruptIsLeftBehindAndJoinedLater) {
    {
        std::lock_guard<std::mutex> lock(g_stubborn_mu);
        g_stubborn_release = false;
    }
    conversation_processor_set_tool_runner_for_testing(stubborn_tool);
    // After an interrupt the parallel runner waits 200 ms for tools to stop. A tool still running
    // after that is left behind as a straggler.
    conversation_processor_set_cancel_wait_ms(200);
    {
        // The interrupt fires as soon as the single tool has started.
        rec.interrupt_after_starts = 1;
        ProcessingContext ctx = make_ctx(&rec, 1);
        std::vector<InternalContent> out;
        ASSERT_EQ(execute_tools_parallel(&state, {bash("call_1", "ignored")}, &ctx, &out), 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tool_id, "call_1");
        EXPECT_EQ(out[0].is_error, 1);
        EXPECT_EQ(error_of(out[0].tool_result), "Tool execution cancelled by user");
        // The call returns a cancelled block without waiting for the tool and counts one
        // straggler.
        EXPECT_EQ(conversation_processor_straggler_count(), 1);
    }  // the results and the context are gone while the tool still runs
    {
        std::lock_guard<std::mutex> lock(g_stubborn_mu);
        g_stubborn_release = true;
    }
    g_stubborn_cv.notify_all();
    // Releasing the tool and joining stragglers drains it: the running count returns to 0, and its
    // late result produced no complete event.
    conversation_processor_join_stragglers();
    EXPECT_EQ(conversation_processor_straggler_count(), 0);
    EXPECT_EQ(g_stubborn_running, 0);
    // Its late result reached nobody: the caller had moved on.
    EXPECT_TRUE(rec.of("complete").empty());
}

} // namespace

// The second reply is delayed 20 s. The user thread waits for the status announcing the follow-up
// call, waits 200 ms more, then sets the flag. The turn ends with 0 and no error, and the delayed
// text is not reported.
TEST_F(LoopTest, InterruptDuringTheFollowUpCallEndsTheTurnWithoutAnError) {
    REQUIRE_SERVER();
    std::vector<ApiToolCall> calls = {bash("call_1", "true")};
    ASSERT_EQ(server->load_script(Json::array({{{"tool_calls", Json::array({wire_call(calls[0])})}},
                                               {{"text", "too late"}, {"fault", {{"delay_ms", 20000}}}}})),
              0);
    rec.state = &state;
    ProcessingContext ctx = make_ctx(&rec, 0);
    // The user presses Ctrl+C while the model is asked about the tool results.
    std::thread user([this] {
        std::unique_lock<std::mutex> lock(rec.mu);
        rec.cv.wait(lock, [this] {
            for (const Event &e : rec.events)
                if (e.kind == "status" && e.a == "Processing tool results...")
                    return true;
            return false;
        });
        // The lock is released before sleeping so callbacks adding events are not blocked
        // meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.interrupt_requested.store(1);
    });
    int rc = process_user_instruction(&state, "go", &ctx);
    user.join();

    EXPECT_EQ(rc, 0);
    // The message after << is built only when the expectation fails, which is when the vector is
    // non-empty, so front() is reached only then.
    EXPECT_TRUE(rec.of("error").empty()) << rec.of("error").front().a;
    EXPECT_TRUE(rec.of("text").empty()) << "the delayed reply must not arrive";
}
