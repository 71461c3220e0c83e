#include "agent/api_client.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/logger.hpp"
#include "agent/compaction.hpp"
#include "storage/persistence.hpp"
#include "support/conversation_builders.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_provider.hpp"
#include "providers/openai_chat_parser.hpp"

namespace {

using namespace std::chrono_literals;
using namespace conversation_builders;

// ---- a provider that replays scripted results ----

struct Step {
    int64_t status = 200;          // 200 with ok: a reply
    bool ok = false;
    std::string error;
    int retryable = 0;
    std::string headers_json;
    std::string raw = R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1234}})";
    std::function<void(ConversationState *)> during;  // runs inside the call
};

Step reply(std::string raw = "") {
    Step s;
    s.ok = true;
    if (!raw.empty())
        s.raw = std::move(raw);
    return s;
}

Step failure(int64_t status, std::string error, int retryable) {
    Step s;
    s.status = status;
    s.error = std::move(error);
    s.retryable = retryable;
    s.raw = status ? R"({"error":{"message":"x"}})" : "";
    return s;
}

class ScriptedProvider : public Provider {
  public:
    std::deque<Step> steps;
    int calls = 0;
    std::vector<int> prompt_tokens_seen;  // state->last_prompt_tokens at each call

    ScriptedProvider() { name = "Scripted"; }
    void call_api(ConversationState *state, ApiCallResult *result) override {
        calls++;
        prompt_tokens_seen.push_back(state->last_prompt_tokens);
        if (steps.empty()) {
            result->error_message = "script exhausted";
            return;
        }
        Step s = std::move(steps.front());
        steps.pop_front();
        if (s.during)
            s.during(state);
        result->request_json = R"({"model":"m"})";
        result->http_status = s.status;
        result->duration_ms = 7;
        result->headers_json = s.headers_json;
        result->raw_response = s.raw;
        if (!s.ok) {
            result->error_message = s.error;
            result->is_retryable = s.retryable;
            return;
        }
        result->response = std::make_unique<ApiResponse>();
        result->response->text = "hi";
        result->response->raw_json = Json::parse(s.raw, nullptr, false);
    }
    std::string endpoint() const override { return "scripted://"; }
};

// ---- hooks: a clock that never waits, and recorders ----

struct Recorded {
    std::string status;
    int64_t http_status;
    std::string error;
    std::string request;
};

struct Hooks {
    std::mutex mu;
    int64_t clock = 0;
    std::vector<int64_t> sleeps;
    std::vector<std::string> notices;
    std::vector<Recorded> records;
    std::function<void(ConversationState *)> on_sleep;
    int64_t jitter_value = 0;
};
Hooks *g_hooks = nullptr;

int64_t fake_now() { return g_hooks->clock; }
int fake_sleep(ConversationState *state, int64_t ms) {
    g_hooks->sleeps.push_back(ms);
    g_hooks->clock += ms;
    if (g_hooks->on_sleep)
        g_hooks->on_sleep(state);
    return state->interrupt_requested.load() ? 1 : 0;
}
int64_t fixed_jitter(int64_t bound) { return std::min(g_hooks->jitter_value, bound - 1); }
void record_notice(ConversationState *, const char *text) {
    std::lock_guard<std::mutex> lock(g_hooks->mu);
    g_hooks->notices.push_back(text);
}
// A real history database for the tests of this file; each test starts with
// its rows cleared, and what the client recorded is read back from it.
PersistenceDB *history_db() {
    static TempDir dir;
    static PersistenceDbPtr db([] {
        // Token accounting opens its own file; keep it beside the history.
        setenv("VORNIX_TOKEN_USAGE_DB_PATH", dir.file("token_usage.db").c_str(), 1);
        return persistence_init(dir.file("api_calls.db").c_str());
    }());
    return db.get();
}

void clear_records(Hooks *h) {
    h->records.clear();
    sqlite3_exec(history_db()->db.get(), "DELETE FROM api_calls;", nullptr, nullptr, nullptr);
}

// The attempts stored so far, oldest first, into h->records.
void sync_records(Hooks *h) {
    h->records.clear();
    PersistenceDB *p = history_db();
    std::lock_guard<std::mutex> lock(p->mutex);
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(p->db.get(),
                           "SELECT status, http_status, error_message, request_json FROM api_calls ORDER BY id;", -1,
                           &raw, nullptr) != SQLITE_OK)
        return;
    SqliteStmtPtr st(raw);
    auto text = [&](int col) {
        const unsigned char *t = sqlite3_column_text(st.get(), col);
        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
    };
    while (sqlite3_step(st.get()) == SQLITE_ROW)
        h->records.push_back({text(0), sqlite3_column_int64(st.get(), 1), text(2), text(3)});
}

// Routes the client's clock and jitter to h and starts with no stored
// attempts (init_state routes the notices and opens the history).
void install_hooks(Hooks *h) {
    g_hooks = h;
    api_client_set_clock_for_testing(fake_now, fake_sleep);
    api_client_set_jitter_for_testing(fixed_jitter);
    ASSERT_NE(history_db(), nullptr);
    clear_records(h);
}

void remove_hooks() {
    api_client_set_clock_for_testing(nullptr, nullptr);
    api_client_set_jitter_for_testing(nullptr);
    g_hooks = nullptr;
}

// A state with a history database, the default retry budget and a first
// question waiting for its answer.
void init_state(ConversationState *state, int max_tokens, const char *session_id) {
    conversation_state_init(state);
    state->max_tokens = max_tokens;
    state->max_retry_duration_ms = API_RETRY_DEFAULT_MAX_DURATION_MS;
    state->session_id = session_id;
    state->persistence_db = history_db();
    state->hooks.notice = record_notice;
    add_system_message(state, "system prompt");
    add_user_message(state, "hello");
}

// The history database is the file's, not the state's to close.
void free_state(ConversationState *state) {
    state->persistence_db = nullptr;
    conversation_free(state);
    conversation_state_destroy(state);
}

class ApiClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_hooks(&hooks);
        init_state(&state, 16384, "abcdef0123");
        state.model = "gpt-4o";
        auto p = std::make_unique<ScriptedProvider>();
        provider = p.get();
        state.provider = OwnedHandle<Provider>(p.release(), [](Provider *pr) { delete pr; });
    }
    void TearDown() override {
        remove_hooks();
        free_state(&state);
    }
    void enable_compaction() {
        state.compaction_config = compaction_config_new(1, state.model.c_str());
    }
    // A finished tool round whose result can be repaired.
    InternalContent *add_tool_round(const std::string &output) {
        state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("call_1", "Bash", Json{{"command", "cat blob"}})}));
        state.messages.push_back(msg(MESSAGE_ROLE_USER, {result("call_1", Json{{"output", output}}, "Bash")}));
        return &state.messages.back().contents[0];
    }
    bool notice_contains(const std::string &needle) {
        for (const std::string &n : hooks.notices)
            if (n.find(needle) != std::string::npos)
                return true;
        return false;
    }

    Hooks hooks;
    ConversationState state;
    ScriptedProvider *provider = nullptr;
};

TEST_F(ApiClientTest, RateLimitWithRetryAfterThenSuccess) {
    Step limited = failure(429, "Rate limit reached", 1);
    limited.headers_json = R"([{"line":"HTTP/1.1 429"},{"name":"retry-after","value":"3"}])";
    provider->steps = {limited, reply()};
    state.recovery_attempts = 2;

    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->error_message.empty());
    EXPECT_EQ(provider->calls, 2);
    EXPECT_EQ(hooks.sleeps, (std::vector<int64_t>{3000}));  // the service's wait beats the 1 s back-off
    sync_records(&hooks);
    ASSERT_EQ(hooks.records.size(), 2u);
    EXPECT_EQ(hooks.records[0].status, "error");
    EXPECT_EQ(hooks.records[0].http_status, 429);
    EXPECT_EQ(hooks.records[0].error, "Rate limit reached");
    EXPECT_EQ(hooks.records[1].status, "success");
    EXPECT_EQ(hooks.notices,
              (std::vector<std::string>{"Rate limit - retrying in 3000 ms... (attempt 2): Rate limit reached"}));
    EXPECT_EQ(state.recovery_attempts, 0);
    EXPECT_EQ(state.last_prompt_tokens, 1234);
    EXPECT_EQ(state.context_limit, 128000);
}

TEST_F(ApiClientTest, BackoffDoublesWithJitterAndCaps) {
    struct Case {
        int64_t status;
        const char *label;
        int64_t jitter;
        std::vector<int64_t> delays;
    };
    const Case cases[] = {
        {503, "Server error", 0, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
        {408, "Request timeout", 10000, {751, 1501, 3001, 6001, 12001, 24001, 50000, 50000}},
        {0, "Error", 0, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},  // transport error
    };
    for (const Case &c : cases) {
        hooks.sleeps.clear();
        hooks.notices.clear();
        hooks.jitter_value = c.jitter;
        provider->steps.clear();
        for (size_t i = 0; i < c.delays.size(); i++)
            provider->steps.push_back(failure(c.status, c.status ? "busy" : "Couldn't connect to server", 1));
        provider->steps.push_back(reply());
        provider->calls = 0;

        std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
        ASSERT_TRUE(r) << c.label;
        EXPECT_EQ(provider->calls, (int)c.delays.size() + 1) << c.label;
        EXPECT_EQ(hooks.sleeps, c.delays) << c.label;
        ASSERT_FALSE(hooks.notices.empty());
        EXPECT_EQ(hooks.notices[0].rfind(std::string(c.label) + " - retrying in ", 0), 0u) << hooks.notices[0];
    }
}

TEST_F(ApiClientTest, RetryBudgetWaitsOnlyTheTimeLeftThenStops) {
    state.max_retry_duration_ms = 1500;
    hooks.jitter_value = 100;
    provider->steps = {failure(503, "overloaded", 1), failure(503, "overloaded", 1), failure(503, "overloaded", 1),
                       reply()};
    TempDir dir;
    std::string log_path = dir.file("vornix.log");
    ASSERT_EQ(log_init_with_path(log_path.c_str()), 0);

    std::unique_ptr<ApiResponse> spent = call_api_with_retries(&state);
    log_shutdown();
    ASSERT_TRUE(spent);
    EXPECT_EQ(provider->calls, 2);
    EXPECT_EQ(hooks.sleeps, (std::vector<int64_t>{900, 600}));  // 1000-100, then the 600 ms left
    EXPECT_NE(read_text_file(log_path).find("Maximum retry duration (1500 ms) exceeded after 2 attempts"),
              std::string::npos);
    // The spent budget is the returned error, naming the last cause; the
    // notices were the retries, each with its cause.
    EXPECT_EQ(spent->error_message, "Maximum retry duration exceeded. Last error: overloaded (HTTP 503)");
    EXPECT_EQ(hooks.notices, (std::vector<std::string>{
                                 "Server error - retrying in 900 ms... (attempt 2): overloaded",
                                 "Server error - retrying in 600 ms... (attempt 3): overloaded",
                             }));

    // No time left at all for the first wait: stop at once; a transport
    // failure has no status, but its cause is still named.
    hooks.sleeps.clear();
    hooks.notices.clear();
    provider->calls = 0;
    state.max_retry_duration_ms = 0;
    provider->steps = {failure(0, "Timeout was reached", 1), reply()};
    spent = call_api_with_retries(&state);
    ASSERT_TRUE(spent);
    EXPECT_EQ(provider->calls, 1);
    EXPECT_TRUE(hooks.sleeps.empty());
    EXPECT_EQ(spent->error_message, "Maximum retry duration exceeded. Last error: Timeout was reached");
    EXPECT_TRUE(hooks.notices.empty());
}

TEST_F(ApiClientTest, NonRetryableErrorGivesUpAtOnce) {
    provider->steps = {failure(401, "Incorrect API key provided.", 0), reply()};
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, "Incorrect API key provided.");
    EXPECT_EQ(provider->calls, 1);
    EXPECT_TRUE(hooks.sleeps.empty());
    EXPECT_TRUE(hooks.notices.empty()) << "the returned error is shown by the caller, once";

    provider->steps = {failure(404, "", 0)};
    r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, "unknown error");
}

TEST_F(ApiClientTest, ContextOverflowReplacesTheNewestToolResultOnce) {
    enable_compaction();
    add_tool_round(std::string(4000, 'x'));
    InternalContent *older = &state.messages.back().contents[0];
    older->tool_result = Json{{"output", "older"}};
    InternalContent *newest = add_tool_round(std::string(10000, 'y'));
    size_t size = newest->tool_result.dump().size();
    state.last_prompt_tokens = 127900;
    state.recovery_attempts = 0;
    provider->steps = {failure(400, get_context_length_error_message(), 0), reply()};

    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->error_message.empty());
    EXPECT_EQ(provider->calls, 2);
    EXPECT_TRUE(hooks.sleeps.empty());  // a repaired request goes again at once
    InternalContent &repaired = state.messages.back().contents[0];
    EXPECT_EQ(repaired.is_error, 1);
    std::string expected = "Error: Context limit exceeded. Tool output was " + std::to_string(size) +
                           " bytes (approximately " + std::to_string((size + 3) / 4) +
                           " tokens). Please try a different approach: use smaller ranges, apply filters, or use "
                           "a different tool that produces less output.";
    EXPECT_EQ(repaired.tool_result, (Json{{"error", expected}}));
    EXPECT_EQ(state.messages[3].contents[0].tool_result, (Json{{"output", "older"}}));
    // The stale prompt size is gone before the repaired request is built.
    EXPECT_EQ(provider->prompt_tokens_seen, (std::vector<int>{127900, 0}));
    EXPECT_EQ(state.recovery_attempts, 0);
}

TEST_F(ApiClientTest, ContextOverflowWithoutCompactionIsNotRepaired) {
    add_tool_round("big");
    provider->steps = {failure(400, get_context_length_error_message(), 0), reply()};
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, get_context_length_error_message());
    EXPECT_EQ(provider->calls, 1);
    EXPECT_EQ(state.messages.back().contents[0].is_error, 0);
    EXPECT_TRUE(hooks.notices.empty());
}

TEST_F(ApiClientTest, RejectedToolOutputIsRepairedOnlyOnce) {
    add_tool_round("\x89PNG\x01\x02");
    provider->steps = {failure(400, "Invalid UTF-8 in message body", 0),
                       failure(400, "Invalid UTF-8 in message body", 0), reply()};
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, "Invalid UTF-8 in message body");
    EXPECT_EQ(provider->calls, 2);
    const InternalContent &block = state.messages.back().contents[0];
    EXPECT_EQ(block.is_error, 1);
    ASSERT_TRUE(block.tool_result.contains("error"));
    EXPECT_EQ(block.tool_result["error"].get<std::string>().rfind(
                  "Error: The API rejected the request (HTTP 400). This is likely because the tool output contained "
                  "binary or non-UTF-8 content",
                  0),
              0u);
    EXPECT_EQ(state.recovery_attempts, 1);  // only a success resets it
}

TEST_F(ApiClientTest, RejectedToolOutputNeedsAMatchingError) {
    struct Case {
        const char *name;
        int64_t status;
        const char *error;
        int side_request;
        bool repaired;
    };
    const Case cases[] = {
        {"422 malformed", 422, "Malformed JSON body", 0, true},
        {"empty text", 400, "", 0, true},
        {"unrelated 400", 400, "model not supported", 0, false},
        {"wrong status", 413, "invalid encoding", 0, false},
        {"side request", 400, "invalid encoding", 1, false},
    };
    for (const Case &c : cases) {
        state.messages.resize(2);
        add_tool_round("data");
        state.side_request = c.side_request;
        provider->steps = {failure(c.status, c.error, 0), reply()};
        call_api_with_retries(&state);
        EXPECT_EQ(state.messages.back().contents[0].is_error, c.repaired ? 1 : 0) << c.name;
        state.recovery_attempts = 0;
    }
}

TEST_F(ApiClientTest, SixRepairsInARowGiveUp) {
    enable_compaction();
    add_tool_round("big");
    for (int i = 0; i < 6; i++)
        provider->steps.push_back(failure(400, "This model's maximum context length is 8192 tokens", 0));
    provider->steps.push_back(reply());

    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    const std::string msg = "API call recovery failed after 5 attempts. The conversation may have unrecoverable "
                            "state. Please start a new conversation.";
    EXPECT_EQ(r->error_message, msg);
    EXPECT_TRUE(hooks.notices.empty());
    EXPECT_EQ(provider->calls, 6);
}

// The repairs change the conversation under its lock: with another thread
// holding it, the repair waits instead of editing underneath it.
TEST_F(ApiClientTest, RepairWaitsForTheConversationLock) {
    enable_compaction();
    add_tool_round("big");
    std::atomic<bool> in_call{false};
    std::atomic<bool> locked_by_test{false};
    Step overflow = failure(400, get_context_length_error_message(), 0);
    overflow.during = [&](ConversationState *) {
        in_call = true;
        while (!locked_by_test.load())
            std::this_thread::sleep_for(1ms);
    };
    provider->steps = {overflow, reply()};

    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_TRUE(call_api_with_retries(&state));
        done = true;
    });
    while (!in_call.load())
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(conversation_state_lock(&state), 0);
    locked_by_test = true;
    std::this_thread::sleep_for(150ms);
    bool changed_under_lock = state.messages.back().contents[0].is_error != 0;
    bool finished_under_lock = done.load();
    conversation_state_unlock(&state);
    worker.join();
    EXPECT_FALSE(changed_under_lock);
    EXPECT_FALSE(finished_under_lock);
    EXPECT_EQ(state.messages.back().contents[0].is_error, 1);
    EXPECT_EQ(provider->calls, 2);
}

TEST_F(ApiClientTest, InterruptDuringBackoffReturnsWithoutAnotherAttempt) {
    provider->steps = {failure(503, "overloaded", 1), reply()};
    hooks.on_sleep = [](ConversationState *s) { s->interrupt_requested = 1; };
    EXPECT_FALSE(call_api_with_retries(&state));
    EXPECT_EQ(provider->calls, 1);
    EXPECT_EQ(hooks.notices.back(), "Operation interrupted by user");
    state.interrupt_requested = 0;

    // Set before the call: nothing is sent at all.
    state.interrupt_requested = 1;
    provider->calls = 0;
    EXPECT_FALSE(call_api_with_retries(&state));
    EXPECT_EQ(provider->calls, 0);
}

// The real sleep: an interrupt ends a back-off wait at once, not when it runs out.
TEST_F(ApiClientTest, RealBackoffSleepEndsPromptlyOnInterrupt) {
    api_client_set_clock_for_testing(nullptr, nullptr);
    // The service asks for an hour's wait and the budget allows it: a sleep
    // that ignored the interrupt would run into the test's time-out.
    state.max_retry_duration_ms = 2 * 3600 * 1000;
    Step busy = failure(503, "overloaded", 1);
    busy.headers_json = R"([{"line":"HTTP/1.1 503"},{"name":"retry-after","value":"3600"}])";
    provider->steps = {busy, reply()};
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms);
        state.interrupt_requested = 1;
    });
    EXPECT_FALSE(call_api_with_retries(&state));
    interrupter.join();
    EXPECT_EQ(provider->calls, 1);
}

// A transfer cut short by the user is not retried or repaired, and the
// conversation is left exactly as it was.
TEST_F(ApiClientTest, InterruptedCallLeavesConversationUnchanged) {
    add_tool_round("data");
    std::vector<InternalMessage> before = conversation_snapshot(&state);
    Step cut = failure(0, "Request interrupted by user", 1);
    cut.during = [](ConversationState *s) { s->interrupt_requested = 1; };
    provider->steps = {cut, reply()};
    EXPECT_FALSE(call_api_with_retries(&state));
    EXPECT_EQ(provider->calls, 1);
    EXPECT_TRUE(hooks.sleeps.empty());
    std::vector<InternalMessage> after = conversation_snapshot(&state);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.back().contents[0].tool_result, before.back().contents[0].tool_result);
    EXPECT_EQ(after.back().contents[0].is_error, 0);
}

TEST_F(ApiClientTest, TokenCountersFollowTheReply) {
    struct Case {
        const char *name;
        std::string raw;
        std::string headers;
        bool db_open;
        int side_request;
        int expected_prompt;
        int expected_limit;
    };
    const Case cases[] = {
        {"prompt_tokens", R"({"usage":{"prompt_tokens":500}})", "", true, 0, 500, 128000},
        {"input_tokens", R"({"usage":{"prompt_tokens":null,"input_tokens":700}})", "", true, 0, 700, 128000},
        {"header fallback", R"({"usage":{}})", R"([{"name":"Fireworks-Prompt-Tokens","value":"321"}])", true, 0, 321,
         128000},
        {"bad header ignored", R"({})", R"([{"name":"fireworks-prompt-tokens","value":"12x"}])", true, 0, 42, 128000},
        {"no history database", R"({"usage":{"prompt_tokens":500}})", "", false, 0, 42, 0},
        {"side request", R"({"usage":{"prompt_tokens":500}})", "", true, 1, 42, 0},
    };
    for (const Case &c : cases) {
        state.last_prompt_tokens = 42;
        state.context_limit = 0;
        state.side_request = c.side_request;
        state.persistence_db = c.db_open ? history_db() : nullptr;
        clear_records(&hooks);
        Step s = reply(c.raw);
        s.headers_json = c.headers;
        provider->steps = {s};
        ASSERT_TRUE(call_api_with_retries(&state)) << c.name;
        EXPECT_EQ(state.last_prompt_tokens, c.expected_prompt) << c.name;
        EXPECT_EQ(state.context_limit, c.expected_limit) << c.name;
        sync_records(&hooks);
        EXPECT_EQ(hooks.records.size(), (c.db_open && !c.side_request) ? 1u : 0u) << c.name;
    }
    state.last_prompt_tokens = 9000;
    api_client_reset_prompt_tokens(&state);
    EXPECT_EQ(state.last_prompt_tokens, 0);
}

// The key never reaches the log, the user or the history, even when the
// service echoes it back; the logger's own redaction is switched off so this
// layer is what is checked.
TEST_F(ApiClientTest, KeysNeverReachLogOrUser) {
    const std::string key = "k3yZq9XwV7pLm2RtYb";
    state.api_key = key;
    LogCapture capture;
    ASSERT_TRUE(capture.ok());

    std::string echo = "Incorrect API key provided: " + key + ". Sent: Authorization: Bearer " + key;
    // Retried, then repaired (its text is logged), then given up.
    provider->steps = {failure(429, echo, 1), failure(400, echo + " invalid", 0), failure(401, echo, 0)};
    add_tool_round("x");
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    provider->steps = {failure(401, "header was Authorization: Bearer other-secret-token-123", 0)};
    std::unique_ptr<ApiResponse> r2 = call_api_with_retries(&state);
    std::string log = capture.text();
    ASSERT_NE(log.find("API call failed"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find("other-secret-token-123"), std::string::npos);
    ASSERT_TRUE(r && r2);
    EXPECT_EQ(r->error_message.find(key), std::string::npos);
    EXPECT_NE(r->error_message.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(r2->error_message.find("other-secret-token-123"), std::string::npos);
    for (const std::string &n : hooks.notices)
        EXPECT_EQ(n.find(key), std::string::npos) << n;
    sync_records(&hooks);
    for (const Recorded &rec : hooks.records)
        EXPECT_EQ(rec.error.find(key), std::string::npos) << rec.error;
    for (const InternalMessage &m : state.messages)
        for (const InternalContent &b : m.contents)
            EXPECT_EQ(b.tool_result.dump().find(key), std::string::npos);
}

TEST(ApiClientScrub, SecretsMaskedProseKept) {
    ConversationState state;
    state.api_key = "plain-key-0123456789";
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"bad key plain-key-0123456789 given", "bad key [REDACTED] given"},
        {"Authorization: Bearer abc.def-ghi_jkl\r\nHost: x", "Authorization: [REDACTED]\r\nHost: x"},
        {"{\"x-api-key: zzzzzzzzzzzz\"}", "{\"x-api-key: [REDACTED]\"}"},
        {"token was bearer AAAA.BBBB-CCCC now", "token was bearer [REDACTED] now"},
        {"Missing bearer token", "Missing bearer token"},
        {"Rate limit reached for requests", "Rate limit reached for requests"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(api_client_scrub_secrets(c.in, &state), c.out) << c.in;
    // Placeholders are not keys: an "oauth" login must not garble the word.
    state.api_key = "oauth";
    EXPECT_EQ(api_client_scrub_secrets("oauth token expired", &state), "oauth token expired");
    EXPECT_EQ(api_client_scrub_secrets("", &state), "");
}

TEST(ApiClientClassification, ContextLengthAndRetryableStatus) {
    struct Case {
        const char *text;
        const char *type;
        bool expected;
    };
    const Case cases[] = {
        {"This model's maximum context length is 128000 tokens", nullptr, true},
        {"Context Length Exceeded", nullptr, true},
        {"context length of 9000 tokens", nullptr, true},
        {"context length is fine", nullptr, false},
        {"Too many tokens in request", nullptr, true},
        {"Exceeded model token limit", nullptr, true},
        {"ContextWindowExceededError", nullptr, true},
        {"context window error", nullptr, true},
        {"Input is too long for requested model", nullptr, true},
        {"prompt has 9000 tokens", "INVALID_REQUEST_ERROR", true},
        {"prompt has 9000 tokens", "server_error", false},
        {"rate limited", "invalid_request_error", false},
        {nullptr, "invalid_request_error", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_context_length_error(c.text, c.type), c.expected) << (c.text ? c.text : "(null)");
    EXPECT_TRUE(is_context_length_error(get_context_length_error_message().c_str(), nullptr));

    for (int64_t s : {408, 429, 500, 502, 503, 599})
        EXPECT_TRUE(is_http_error_retryable(s)) << s;
    for (int64_t s : {0, 200, 400, 401, 404, 409, 413, 422})
        EXPECT_FALSE(is_http_error_retryable(s)) << s;
}

// ---- end to end: the real provider, HTTP client and a scripted server ----

class ApiClientE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        MODEL_SERVER_START_OR_SKIP(server);
        install_hooks(&hooks);
        env.emplace(dir, *server, key);

        init_state(&state, 4096, "0123456789");
    }
    void TearDown() override {
        remove_hooks();
        free_state(&state);
    }
    void add_tool_round(const std::string &output) {
        Json assistant = {{"role", "assistant"},
                          {"content", nullptr},
                          {"tool_calls", Json::array({{{"id", "call_1"},
                                                       {"type", "function"},
                                                       {"function", {{"name", "Bash"}, {"arguments", "{}"}}}}})}};
        ASSERT_EQ(add_assistant_message_openai(&state, assistant), 0);
        ASSERT_EQ(add_tool_results(&state, {result("call_1", Json{{"output", output}}, "Bash")}), 0);
    }
    std::vector<Json> chat_requests() { return recorded_chat_requests(*server); }

    const std::string key = "sk-e2e-Zq9XwV7pLm2RtYb4";
    TempDir dir;
    std::optional<ScriptedProviderEnv> env;
    std::unique_ptr<ModelServer> server;
    Hooks hooks;
    ConversationState state;
};

TEST_F(ApiClientE2E, ProviderMadeOnFirstCallAndRateLimitRetried) {
    ASSERT_EQ(server->load_script(Json::array({{{"fault", {{"status", 429}, {"retry_after", 2}}}},
                                               {{"text", "Hello there"}}})),
              0)
        << server->error();
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->error_message.empty()) << r->error_message;
    ASSERT_TRUE(r->text);
    EXPECT_EQ(*r->text, "Hello there");
    ASSERT_TRUE(state.provider);
    EXPECT_EQ(state.model, "mock-model");
    EXPECT_NE(state.api_url.find("/v1/chat/completions"), std::string::npos);
    EXPECT_EQ(hooks.sleeps, (std::vector<int64_t>{2000}));
    sync_records(&hooks);
    ASSERT_EQ(hooks.records.size(), 2u);
    EXPECT_EQ(hooks.records[0].http_status, 429);
    EXPECT_EQ(hooks.records[1].status, "success");
    EXPECT_GT(state.last_prompt_tokens, 0);
    EXPECT_EQ(state.context_limit, 128000);
}

TEST_F(ApiClientE2E, TransportErrorsRetryUntilTheBudgetIsSpent) {
    // A port nobody listens on: connection refused, which is worth retrying.
    int port = server->port();
    server.reset();
    ScopedEnv base("OPENAI_API_BASE", "http://127.0.0.1:" + std::to_string(port) + "/v1");
    state.max_retry_duration_ms = 2500;
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    const std::string cause = "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
    EXPECT_EQ(r->error_message, "Maximum retry duration exceeded. Last error: " + cause);
    EXPECT_EQ(hooks.notices, (std::vector<std::string>{"Error - retrying in 1000 ms... (attempt 2): " + cause,
                                                       "Error - retrying in 1500 ms... (attempt 3): " + cause}));
    EXPECT_EQ(hooks.sleeps, (std::vector<int64_t>{1000, 1500}));
    sync_records(&hooks);
    ASSERT_EQ(hooks.records.size(), 2u);
    EXPECT_EQ(hooks.records[0].http_status, 0);
}

TEST_F(ApiClientE2E, ContextOverflowRepairReachesTheWire) {
    state.compaction_config = compaction_config_new(1, state.model.c_str());
    add_tool_round(std::string(2000, 'z'));
    ASSERT_EQ(server->load_script(Json::array({{{"fault", {{"context_overflow", true}}}}, {{"text", "ok"}}})), 0);
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->error_message.empty()) << r->error_message;
    std::vector<Json> reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    const Json &tool_msg = reqs[1]["messages"].back();
    ASSERT_EQ(tool_msg["role"], "tool");
    EXPECT_NE(tool_msg["content"].get<std::string>().find("Error: Context limit exceeded"), std::string::npos);
    EXPECT_EQ(tool_msg["content"].get<std::string>().find("zzzz"), std::string::npos);
}

TEST_F(ApiClientE2E, RejectedToolOutputRepairedThenGivenUp) {
    add_tool_round("\x7f" "ELF binary");
    Json bad = {{"fault",
                 {{"status", 400},
                  {"body", {{"error", {{"message", "Invalid 'messages[3].content': string contains invalid UTF-8"},
                                       {"type", "invalid_request_error"}}}}}}}};
    ASSERT_EQ(server->load_script(Json::array({bad, bad, {{"text", "never"}}})), 0);
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    ASSERT_TRUE(r);
    EXPECT_NE(r->error_message.find("invalid UTF-8"), std::string::npos) << r->error_message;
    EXPECT_EQ(chat_requests().size(), 2u);
    EXPECT_EQ(server->remaining_turns(), 1);
}

// Ctrl+C while a reply streams: the call ends promptly with nothing added to
// the conversation and nothing retried.
TEST_F(ApiClientE2E, InterruptDuringStreamLeavesConversationConsistent) {
    state.streaming_enabled = 1;
    ASSERT_EQ(server->load_script(
                  Json::array({{{"text", "a long streamed answer"}, {"fault", {{"stall_ms", 120000}}}}, {{"text", "x"}}})),
              0);
    size_t before = conversation_count(&state);
    std::thread interrupter([&] {
        std::this_thread::sleep_for(300ms);
        state.interrupt_requested = 1;
    });
    // Without the interrupt the stall would end after two minutes with an answer.
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    interrupter.join();
    EXPECT_FALSE(r);
    EXPECT_EQ(conversation_count(&state), before);
    EXPECT_EQ(state.messages.back().role, MESSAGE_ROLE_USER);
    EXPECT_EQ(chat_requests().size(), 1u);
    EXPECT_TRUE(hooks.sleeps.empty());
    EXPECT_EQ(hooks.notices.back(), "Operation interrupted by user");
}

TEST_F(ApiClientE2E, EchoedKeyStaysOutOfTheLog) {
    LogCapture capture;
    ASSERT_TRUE(capture.ok());
    Json echo = {{"fault",
                  {{"status", 401},
                   {"body", {{"error", {{"message", "Incorrect API key provided: " + key}, {"type", "invalid_request_error"}}}}}}}};
    ASSERT_EQ(server->load_script(Json::array({echo})), 0);
    std::unique_ptr<ApiResponse> r = call_api_with_retries(&state);
    std::string log = capture.text();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message.find(key), std::string::npos) << r->error_message;
    ASSERT_NE(log.find("HTTP 401"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos);
    EXPECT_EQ(log.find(key.substr(7, 8)), std::string::npos);  // nor any part of it
    EXPECT_EQ(log.find(key.substr(key.size() - 6)), std::string::npos);
}

// With the provider ready to be made, a conversation of nothing but the
// system prompt is still refused first.
TEST_F(ApiClientE2E, NothingToSendIsRefusedBeforeAnyProviderIsMade) {
    conversation_free(&state);
    add_system_message(&state, "only the system prompt");
    EXPECT_FALSE(call_api_with_retries(&state));
    EXPECT_FALSE(state.provider);
    EXPECT_EQ(chat_requests().size(), 0u);
    EXPECT_FALSE(call_api_with_retries(nullptr));

    add_user_message(&state, "now there is a question");
    ASSERT_EQ(server->load_script(Json::array({{{"text", "answer"}}})), 0);
    EXPECT_TRUE(call_api_with_retries(&state));
    EXPECT_TRUE(state.provider);
}

}  // namespace
