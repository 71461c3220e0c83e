/*
 * Tests the OpenAI-compatible provider in two layers. The first layer covers pure helpers:
 * deriving the chat endpoint from a base URL, spotting Responses API URLs, filling the auth header
 * template, and reading creation settings from the environment. The second layer makes full calls
 * against a scripted local model server. ServerFixture initializes the HTTP client once per suite,
 * starts the server (skipping the test when it cannot), builds a one-message conversation and a
 * provider pointed at the server, and restores the stream cap and frees the conversation after
 * each test. Each server test loads a script of turns, runs call() with streaming on or off, and
 * checks the ApiCallResult against the request the server recorded.
 */
#include "providers/openai_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "http/http_client.hpp"
#include "providers/openai_messages.hpp"
#include "providers/streaming_tool_accumulator.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/scoped_env.hpp"
#include "providers/openai_chat_parser.hpp"

namespace {

// The key is searched for in error messages, recorded headers, request JSON and the captured log;
// the log test also looks for its prefix and tail alone, so a partial leak is caught too.
const char *const KEY = "sk-test-0123456789abcdefSECRET";

// ---- pure helpers ----

TEST(OpenAIProvider, EndpointFromBaseUrl) {
    // One base URL, null allowed, with the endpoint expected from it.
    struct Case {
        const char *base;
        const char *endpoint;
    };
    // Null or empty falls back to the public OpenAI endpoint, and a trailing slash is dropped. A
    // path ending in a version segment (/v1, /v4) gets only /chat/completions appended. A URL that
    // already carries a fuller path, query included, is used unchanged.
    const Case cases[] = {
        {nullptr, "https://api.openai.com/v1/chat/completions"},
        {"", "https://api.openai.com/v1/chat/completions"},
        {"https://host.example", "https://host.example/v1/chat/completions"},
        {"https://host.example/", "https://host.example/v1/chat/completions"},
        // An API root: only the rest of the path is added (never /v1/v1).
        {"https://host.example/v1", "https://host.example/v1/chat/completions"},
        {"https://host.example/v1/", "https://host.example/v1/chat/completions"},
        {"https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/paas/v4/chat/completions"},
        {"https://host.example/v1/chat/completions", "https://host.example/v1/chat/completions"},
        {"https://host.example/api/v3/custom?x=1", "https://host.example/api/v3/custom?x=1"},
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE needs a real string, so a null base is labelled "(null)".
        SCOPED_TRACE(c.base ? c.base : "(null)");
        EXPECT_EQ(openai_endpoint_from_base(c.base), c.endpoint);
    }
}

TEST(OpenAIProvider, ResponsesUrlDetection) {
    struct Case {
        const char *url;
        bool responses;
    };
    // The final path segment must be exactly "responses", in any case. A trailing slash, query or
    // fragment after it is ignored, but "responsesx" fails, and an earlier "responses-proxy"
    // segment neither matches nor blocks the match.
    const Case cases[] = {
        {"https://api.openai.com/v1/responses", true},
        {"https://api.openai.com/v1/Responses?api-version=2", true},
        {"https://h/v1/responses/", true},
        {"https://h/v1/responses#x", true},
        {"https://h/v1/responsesx", false},
        {"https://h/v1/chat/completions", false},
        {"https://h/responses-proxy/v1/responses", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(openai_url_is_responses_api(c.url), c.responses);
    }
    // A null URL is simply not a Responses URL.
    EXPECT_FALSE(openai_url_is_responses_api(nullptr));
}

TEST(OpenAIProvider, AuthHeaderTemplateIsFilledLiterally) {
    // Static, so the c_str() pointer stored in the case table stays valid; 2000 characters shows
    // no fixed buffer truncates the header.
    static const std::string long_key(2000, 'k');
    struct Case {
        const char *tmpl;
        const char *key;
        const char *line;
    };
    // An empty template falls back to the Bearer header. Only the first %s is replaced, by the
    // key's bytes as they are, so a "%s" inside the key and later directives all go out unchanged.
    // A template without %s is sent as written.
    const Case cases[] = {
        {"", "k1", "Authorization: Bearer k1"},
        {"x-api-key: %s", "k1", "x-api-key: k1"},
        {"X-Key: %s %s %n %d", "k%s", "X-Key: k%s %s %n %d"},  // only the first %s, never a format
        {"X-Static: token", "k1", "X-Static: token"},
        {"Authorization: Bearer %s", long_key.c_str(), nullptr},  // long keys are not cut
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::string got = openai_auth_header(c.tmpl, c.key);
        // A null expected line means the result is built from the key, which is too long to spell
        // out.
        if (c.line)
            EXPECT_EQ(got, c.line);
        else
            EXPECT_EQ(got, std::string("Authorization: Bearer ") + c.key);
    }
}

// A Provider that is not the OpenAI one, used to show the OpenAI-only accessors refuse other
// providers.
struct OtherProvider : Provider {
    void call_api(ConversationState *, ApiCallResult *) override {}
    std::string endpoint() const override { return "x"; }
};

TEST(OpenAIProvider, CreationSettingsAndEnvironment) {
    std::string error;
    // A missing key yields no provider and this exact error text.
    EXPECT_EQ(openai_provider_create(nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, "OpenAI provider: API key is required");
    // An empty key is refused too, and a null error pointer is accepted.
    EXPECT_EQ(openai_provider_create("", "https://h", nullptr), nullptr);

    ScopedEnv tmpl("OPENAI_AUTH_HEADER", "api-key: %s");
    // Extra headers are comma-separated; spaces and tabs around each entry are trimmed and empty
    // entries dropped, as the check below expects.
    ScopedEnv extra("OPENAI_EXTRA_HEADERS", " X-A: 1 ,\tX-B: two\t, ");
    auto p = openai_provider_create_with_reasoning_mode(KEY, "https://h/v1", 1, &error);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->name, "OpenAI");
    EXPECT_EQ(p->endpoint(), "https://h/v1/chat/completions");
    EXPECT_EQ(openai_provider_get_reasoning_mode(p.get()), 1);
    const OpenAIConfig *cfg = openai_provider_config(p.get());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->auth_header_template, "api-key: %s");
    EXPECT_EQ(cfg->extra_headers, (std::vector<std::string>{"X-A: 1", "X-B: two"}));
    // Setting extra headers replaces the whole list and returns 0; the config pointer taken
    // earlier sees the new list.
    EXPECT_EQ(openai_provider_set_extra_headers(p.get(), {"X-C: 3"}), 0);
    EXPECT_EQ(cfg->extra_headers, (std::vector<std::string>{"X-C: 3"}));

    OtherProvider other;
    // For a provider of another kind, or null, the reasoning mode reads as 0, setting headers
    // returns -1 and there is no config.
    EXPECT_EQ(openai_provider_get_reasoning_mode(&other), 0);
    EXPECT_EQ(openai_provider_get_reasoning_mode(nullptr), 0);
    EXPECT_EQ(openai_provider_set_extra_headers(&other, {}), -1);
    EXPECT_EQ(openai_provider_config(&other), nullptr);
    // A provider created without an explicit mode has mode 0.
    EXPECT_EQ(openai_provider_get_reasoning_mode(openai_provider_create(KEY, nullptr, nullptr).get()), 0);
}

// ---- against the scripted model server ----

// What the live-display hooks saw.
struct Seen {
    // Concatenation of every text delta passed to the hook.
    std::string text;
    std::string reasoning;
    // Number of on_start calls; ends counts on_end calls.
    int starts = 0;
    int ends = 0;
};

// Each hook casts its user pointer back to the Seen that was stored in StreamHooks::user.
void seen_start(ConversationState *, const char *, StreamKind, void *u) {
    static_cast<Seen *>(u)->starts++;
}
void seen_text(ConversationState *, const char *, std::string_view d, void *u) {
    static_cast<Seen *>(u)->text += d;
}
void seen_reasoning(ConversationState *, const char *, std::string_view d, void *u) {
    static_cast<Seen *>(u)->reasoning += d;
}
void seen_end(ConversationState *, const char *, int, int, void *u) {
    static_cast<Seen *>(u)->ends++;
}

class ServerFixture : public ::testing::Test {
  protected:
    // The HTTP client is initialized once for the suite, before any fixture creates a provider.
    static void SetUpTestSuite() { http_client_init(); }

    void SetUp() override {
        // Skips the test when the scripted server cannot start, so the steps below never run
        // without a server.
        MODEL_SERVER_START_OR_SKIP(server);
        conversation_state_init(&state);
        state.model = "mock-model";
        state.max_tokens = 256;
        // Every request starts from this single user message, which the plain-call test expects
        // verbatim.
        add_user_message(&state, "hello");
        std::string error;
        provider = openai_provider_create(KEY, server->base_url().c_str(), &error);
        ASSERT_TRUE(provider) << error;
    }
    void TearDown() override {
        // A test may lower the stream cap; the next one gets the real cap back.
        stream_accumulator_set_default_max_bytes_for_testing(0);
        conversation_free(&state);
        conversation_state_destroy(&state);
    }

    // The provider reads the streaming choice from the state, so it is set before every call.
    ApiCallResult call(bool stream) {
        state.streaming_enabled = stream ? 1 : 0;
        ApiCallResult r;
        provider->call_api(&state, &r);
        return r;
    }
    // A failed load fails the current test and shows the server's error.
    void script(const Json &turns) { ASSERT_EQ(server->load_script(turns), 0) << server->error(); }
    // Returns a null Json when the server recorded no request; otherwise the most recent one.
    Json last_request() {
        std::optional<Json> reqs = server->requests();
        if (!reqs || reqs->empty())
            return Json();
        return reqs->back();
    }

    std::unique_ptr<ModelServer> server;
    ConversationState state;
    std::unique_ptr<Provider> provider;
};

// Flattens tool calls into [id, name, arguments] triples so a whole list compares in one
// expectation.
Json calls_of(const ApiResponse &r) {
    Json out = Json::array();
    for (const ApiToolCall &t : r.tool_calls)
        out.push_back({t.id, t.name, t.arguments});
    return out;
}

TEST_F(ServerFixture, PlainCallWithTextReasoningToolsAndUsage) {
    // Padded text, plus three tool calls: one well formed, one with no name, one whose arguments
    // are not JSON. A response header is added so header recording can be checked.
    script(Json::parse(R"([{"text":"  Hi there  ","reasoning":"thinking",
        "tool_calls":[{"id":"c1","name":"Read","arguments":"{\"path\":\"a.txt\"}"},
                      {"id":"c2","name":"","arguments":"{}"},
                      {"id":"c3","name":"Bash","arguments":"no json here"}],
        "usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18},
        "headers":{"x-request-id":"req-42"}}])"));
    ApiCallResult r = call(false);
    ASSERT_TRUE(r.response) << r.error_message;
    EXPECT_TRUE(r.error_message.empty());
    EXPECT_EQ(r.http_status, 200);
    // Surrounding whitespace is trimmed from the reply text.
    EXPECT_EQ(r.response->text, "Hi there");
    EXPECT_EQ(r.response->reasoning, "thinking");
    EXPECT_EQ(r.response->streamed, 0);
    // The nameless call stays, to be answered with an error; unusable
    // arguments keep the call with {}.
    EXPECT_EQ(calls_of(*r.response),
              Json::parse(R"([["c1","Read",{"path":"a.txt"}],["c2","",{}],["c3","Bash",{}]])"));
    EXPECT_EQ(r.response->raw_json["usage"]["total_tokens"], 18);
    // The reply is held once: its text moved from the document to the response.
    Json stored = Json::parse(r.raw_response);
    EXPECT_EQ(stored["choices"][0]["message"]["content"], "  Hi there  ");
    stored["choices"][0]["message"]["content"] = "";
    EXPECT_EQ(stored, r.response->raw_json);

    Json req = last_request();
    EXPECT_EQ(req["path"], "/v1/chat/completions");
    EXPECT_EQ(req["json"], Json::parse(r.request_json));
    // A non-streaming request carries no stream field at all.
    EXPECT_FALSE(req["json"].contains("stream"));
    EXPECT_EQ(req["json"]["model"], "mock-model");
    // max_tokens from the state is sent as max_completion_tokens.
    EXPECT_EQ(req["json"]["max_completion_tokens"], 256);
    EXPECT_EQ(req["json"]["messages"], Json::parse(R"([{"role":"user","content":"hello"}])"));
    EXPECT_EQ(req["headers"]["Authorization"], std::string("Bearer ") + KEY);
    EXPECT_EQ(req["headers"]["Content-Type"], "application/json");

    // The response headers are recorded, the request's never.
    EXPECT_NE(r.headers_json.find("req-42"), std::string::npos);
    EXPECT_EQ(r.headers_json.find(KEY), std::string::npos);
    EXPECT_EQ(r.headers_json.find("Authorization"), std::string::npos);
}

TEST_F(ServerFixture, StreamedCallRebuildsTheReplyAndFeedsTheLiveDisplay) {
    Seen seen;
    StreamHooks hooks;
    hooks.on_start = seen_start;
    hooks.on_text_delta = seen_text;
    hooks.on_reasoning_delta = seen_reasoning;
    hooks.on_end = seen_end;
    hooks.user = &seen;
    // The handle must be unregistered after the call, before seen goes out of scope.
    int handle = stream_hooks_register(&hooks);
    ASSERT_GE(handle, 0);
    // call_1 uses single quotes and a trailing comma, which can be repaired; call_3 cannot be
    // parsed at all.
    script(Json::parse(R"([{"text":"Streaming works fine.","reasoning":"Let me think.","chunk_chars":3,
        "tool_calls":[{"id":"call_1","name":"Write","arguments":"{'path': 'x.txt', 'content': 'hi',}"},
                      {"id":"call_2","name":"Glob","arguments":"{\"pattern\":\"*.c\"}"},
                      {"id":"call_3","name":"Bash","arguments":"this is not json"}],
        "usage":{"prompt_tokens":40,"completion_tokens":9}}])"));
    ApiCallResult r = call(true);
    stream_hooks_unregister(handle);
    ASSERT_TRUE(r.response) << r.error_message;
    EXPECT_EQ(r.response->streamed, 1);
    EXPECT_EQ(r.response->text, "Streaming works fine.");
    EXPECT_EQ(r.response->reasoning, "Let me think.");
    // Fragments by index reassembled, broken arguments repaired, hopeless ones dropped.
    EXPECT_EQ(calls_of(*r.response), Json::parse(R"([["call_1","Write",{"path":"x.txt","content":"hi"}],
                                                     ["call_2","Glob",{"pattern":"*.c"}]])"));
    // The streamed pieces are rebuilt into one chat.completion document.
    const Json &raw = r.response->raw_json;
    EXPECT_EQ(raw["object"], "chat.completion");
    EXPECT_EQ(raw["model"], "mock-model");
    EXPECT_EQ(raw["choices"][0]["finish_reason"], "tool_calls");
    // total_tokens, absent from the stream, is computed as 40 + 9 = 49.
    EXPECT_EQ(raw["usage"], Json::parse(R"({"prompt_tokens":40,"completion_tokens":9,"total_tokens":49})"));
    // The stored text keeps the reply's text, which the document handed to the response.
    Json stored = Json::parse(r.raw_response);
    EXPECT_EQ(stored["choices"][0]["message"]["content"], "Streaming works fine.");
    stored["choices"][0]["message"]["content"] = "";
    EXPECT_EQ(stored, raw);

    Json req = last_request()["json"];
    EXPECT_EQ(req["stream"], true);
    EXPECT_EQ(req["stream_options"], Json::parse(R"({"include_usage":true})"));

    EXPECT_EQ(seen.text, "Streaming works fine.");
    EXPECT_EQ(seen.reasoning, "Let me think.");
    // This reply, with both reasoning and text, fired on_start twice and on_end once.
    EXPECT_EQ(seen.starts, 2);
    EXPECT_EQ(seen.ends, 1);
}

TEST_F(ServerFixture, ReasoningModeDecidesWhetherReasoningIsSentBack) {
    Json assistant = Json::parse(R"({"role":"assistant","content":"Hi!","reasoning_content":"User greets."})");
    // The assistant turn with reasoning_content becomes messages[1], between the two user
    // messages.
    ASSERT_EQ(add_assistant_message_openai(&state, assistant), 0);
    add_user_message(&state, "again");
    // One scripted turn for each of the two calls below.
    script(Json::parse(R"([{"text":"one"},{"text":"two"}])"));
    ASSERT_TRUE(call(false).response);
    // The default mode 0 provider strips reasoning_content from the history it sends.
    EXPECT_FALSE(last_request()["json"]["messages"][1].contains("reasoning_content"));

    // Mode 1 sends the stored reasoning back, using the same conversation and the second scripted
    // turn.
    auto preserving = openai_provider_create_with_reasoning_mode(KEY, server->base_url().c_str(), 1, nullptr);
    ApiCallResult r;
    preserving->call_api(&state, &r);
    ASSERT_TRUE(r.response) << r.error_message;
    EXPECT_EQ(last_request()["json"]["messages"][1]["reasoning_content"], "User greets.");
}

struct ErrorCase {
    const char *name;
    bool stream;
    const char *turn;
    // A null message means any non-empty error is accepted.
    const char *message;  // expected error_message ("" = success expected)
    // Expected is_retryable, checked only when a message is pinned.
    int retryable;
};

TEST_F(ServerFixture, ServiceErrorsAndBadReplies) {
    // Known statuses map to the service's usual messages. A body without a usable error object
    // falls back to "HTTP n". 5xx and 429 are retryable, 401 and 400 are not, and a context
    // overflow is never retryable. A stream with a finish_reason but no [DONE] counts as complete,
    // while one with neither fails retryably. A 200 carrying an error object is an error whose
    // retryability follows its type.
    const ErrorCase cases[] = {
        {"500 plain", false, R"({"fault":{"status":500}})",
         "The server had an error while processing your request. Sorry about that!", 1},
        {"429 plain", false, R"({"fault":{"status":429}})", "Rate limit reached for requests. Please try again later.",
         1},
        {"401 plain", false, R"({"fault":{"status":401}})", "Incorrect API key provided.", 0},
        {"context overflow", false, R"({"fault":{"context_overflow":true}})",
         "Context length exceeded. The conversation has grown too large for the model's memory. Try starting a new "
         "conversation or reduce the amount of code/files being discussed.",
         0},
        {"error body without an error object", false, R"({"fault":{"status":503,"body":"upstream down"}})",
         "HTTP 503", 1},
        {"400 with an unusable body", false, R"({"fault":{"status":400,"body":{"detail":"x"}}})", "HTTP 400", 0},
        {"streamed 503 names the service's message", true, R"({"fault":{"status":503}})",
         "The engine is currently overloaded, please try again later.", 1},
        {"reply not JSON", false, R"({"fault":{"raw_body":"<html>gateway</html>"}})", "Failed to parse JSON response",
         1},
        {"reply of the wrong shape", false, R"({"fault":{"raw_body":"[1,2,3]"}})",
         "Invalid response format: no choices or output", 0},
        {"empty choices", false, R"({"fault":{"raw_body":"{\"choices\":[]}"}})",
         "Invalid response format: no choices or output", 0},
        {"choice without message", false, R"({"fault":{"raw_body":"{\"choices\":[{\"index\":0}]}"}})",
         "Invalid response format: no message", 0},
        {"stream cut off mid-transfer", true, R"({"text":"abcdefghijklmnopqrstuvwxyz","fault":{"close_after_chunks":3}})",
         nullptr, -1},
        {"stream ending cleanly without finish or [DONE]", true,
         R"({"fault":{"oversized_bytes":3000,"no_done":true}})",
         "Stream ended before the reply was complete (no finish_reason or [DONE])", 1},
        {"stream reporting an error instead of finishing", true,
         R"({"fault":{"raw_body":"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"par\"}}]}\n\ndata: {\"error\":{\"message\":\"upstream overloaded\"}}\n\n"}})",
         "Stream ended with an error: upstream overloaded", 1},
        {"stream reporting a context overflow", true,
         R"({"fault":{"raw_body":"data: {\"error\":{\"message\":\"maximum context length is 8192 tokens\"}}\n\n"}})",
         "Context length exceeded. The conversation has grown too large for the model's memory. Try starting a new "
         "conversation or reduce the amount of code/files being discussed.",
         0},
        {"stream with finish_reason but no [DONE] is complete", true, R"({"text":"whole","fault":{"no_done":true}})",
         "", 0},
        {"stream answered with a JSON error document", true,
         R"({"fault":{"raw_body":"{\"error\":{\"message\":\"nope\"}}","content_type":"application/json"}})",
         "nope", 1},
        {"stream answered with a JSON error labelled as a stream", true,
         R"({"fault":{"raw_body":"{\"error\":{\"message\":\"nope\"}}"}})", "nope", 1},
        {"200 with an error object", false,
         R"({"fault":{"status":200,"body":{"error":{"message":"overloaded","type":"server_error"}}}})", "overloaded",
         1},
        {"streamed 200 with an invalid-request error", true,
         R"({"fault":{"status":200,"body":{"error":{"message":"bad tool schema","type":"invalid_request_error"}}}})",
         "bad tool schema", 0},
        {"streamed 200 with a context-length error", true,
         R"({"fault":{"status":200,"body":{"error":{"message":"too big","code":"context_length_exceeded"}}}})",
         "Context length exceeded. The conversation has grown too large for the model's memory. Try starting a new "
         "conversation or reduce the amount of code/files being discussed.",
         0},
        {"stream request answered with a plain reply", true, R"({"text":"whole","fault":{"ignore_stream":true}})",
         "", 0},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server->load_script(Json::array({Json::parse(c.turn)})), 0) << server->error();
        ApiCallResult r = call(c.stream);
        // An empty message marks a case that must succeed.
        if (c.message && !*c.message) {
            EXPECT_TRUE(r.response) << r.error_message;
            EXPECT_TRUE(r.error_message.empty());
            continue;
        }
        EXPECT_FALSE(r.response);
        // A stream cut off mid-transfer only needs some error; its exact text is not pinned.
        if (!c.message) {
            EXPECT_FALSE(r.error_message.empty());
            continue;
        }
        EXPECT_EQ(r.error_message, c.message);
        EXPECT_EQ(r.is_retryable, c.retryable);
        // The request JSON is kept even when the call fails, and no error text may contain the
        // key.
        EXPECT_FALSE(r.request_json.empty());
        EXPECT_EQ(r.error_message.find(KEY), std::string::npos);
    }
}

// A reply or a stream chunk nested too deeply is a malformed reply, worth
// asking again; arguments nested too deeply keep their call with the refusal.
TEST_F(ServerFixture, DeepRepliesAreMalformedAndDeepArgumentsRefused) {
    // 20000 brackets, far past both limits: 512 levels for a reply and 256 for tool arguments.
    const std::string deep(20000, '[');
    const struct {
        const char *name;
        bool stream;
        std::string body;
        const char *message;
    } cases[] = {
        {"plain reply", false, "{\"choices\":[{\"message\":{\"content\":" + deep,
         "Failed to parse JSON response: JSON nested deeper than 512 levels"},
        {"stream chunk", true, "data: {\"choices\":[{\"index\":0,\"delta\":" + deep + "\n\n",
         "Streamed chunk refused: JSON nested deeper than 512 levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A single turn whose fault sends the body raw, bypassing the server's own formatting.
        script(Json::array({{{"fault", {{"raw_body", c.body}}}}}));
        ApiCallResult r = call(c.stream);
        EXPECT_FALSE(r.response);
        EXPECT_EQ(r.error_message, c.message);
        // A too-deep reply counts as malformed and is worth asking for again.
        EXPECT_EQ(r.is_retryable, 1);
    }
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed arguments" : "plain arguments");
        // The arguments are balanced, 20000 openings then 20000 closings, so depth alone is what
        // fails.
        script(Json::array({{{"tool_calls", Json::array({{{"id", "c1"}, {"name", "Write"},
                                                          {"arguments", deep + std::string(20000, ']')}}})}}}));
        ApiCallResult r = call(stream);
        ASSERT_TRUE(r.response) << r.error_message;
        ASSERT_EQ(r.response->tool_calls.size(), 1u);
        EXPECT_EQ(r.response->tool_calls[0].id, "c1");
        // The call survives with its id, and its arguments_error names the 256-level limit.
        EXPECT_NE(r.response->tool_calls[0].arguments_error.find("nested deeper than 256"), std::string::npos);
    }
}

TEST_F(ServerFixture, ParseFailureDropsTheHeadersButKeepsTheBody) {
    script(Json::parse(R"([{"fault":{"raw_body":"not json"}}])"));
    ApiCallResult r = call(false);
    EXPECT_EQ(r.error_message, "Failed to parse JSON response");
    // After a parse failure the headers are cleared, but the raw body and the HTTP status remain.
    EXPECT_TRUE(r.headers_json.empty());
    EXPECT_EQ(r.raw_response, "not json");
    EXPECT_EQ(r.http_status, 200);
}

TEST_F(ServerFixture, RepliesWithBytesThatAreNotUtf8AreRead) {
    // \udce9 goes on the wire as the bytes of a lone surrogate: not UTF-8.
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "plain");
        // Loaded as text so the lone-surrogate escape reaches the server without being parsed
        // here.
        ASSERT_EQ(server->load_script_text(R"([{"text":"caf\udce9 au lait"}])"), 0) << server->error();
        ApiCallResult r = call(stream);
        ASSERT_TRUE(r.response) << r.error_message;
        ASSERT_TRUE(r.response->text);
        // The invalid bytes become U+FFFD (EF BF BD), and the text after them is kept.
        EXPECT_NE(r.response->text->find("caf\xEF\xBF\xBD"), std::string::npos);
        EXPECT_NE(r.response->text->find("au lait"), std::string::npos);
    }
}

TEST_F(ServerFixture, ResponsesFormatReplyIsRead) {
    // A Responses-style output array: a message holding output_text and a function_call whose
    // call_id becomes the tool call's id.
    script(Json::parse(R"([{"fault":{"raw_body":"{\"output\":[{\"type\":\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"From output\"}]},{\"type\":\"function_call\",\"call_id\":\"f1\",\"name\":\"Read\",\"arguments\":\"{}\"}]}"}}])"));
    ApiCallResult r = call(false);
    ASSERT_TRUE(r.response) << r.error_message;
    EXPECT_EQ(r.response->text, "From output");
    EXPECT_EQ(calls_of(*r.response), Json::parse(R"([["f1","Read",{}]])"));
}

// The Responses request format is not built yet: an endpoint under
// /responses must fail plainly instead of being sent a chat-completions body.
TEST_F(ServerFixture, ResponsesEndpointWithoutABuilderFailsPlainly) {
    auto p = openai_provider_create(KEY, (server->base_url() + "/responses").c_str(), nullptr);
    ASSERT_TRUE(p);
    ApiCallResult none;
    p->call_api(&state, &none);
    // The provider stops before sending anything, with the same error a failed build gives.
    EXPECT_EQ(none.error_message, "Failed to build request JSON");
}

TEST_F(ServerFixture, HundredMegabyteBodyIsRefusedByTheClientCap) {
    script(Json::parse(R"([{"fault":{"oversized_bytes":100000000}}])"));
    ApiCallResult r = call(false);
    EXPECT_FALSE(r.response);
    EXPECT_NE(r.error_message.find("exceeds"), std::string::npos) << r.error_message;
    // The refused body is not retained: raw_response stays under 1 KiB.
    EXPECT_LT(r.raw_response.size(), 1024u);
}

TEST_F(ServerFixture, StreamPastTheAccumulatorCapIsRefused) {
    // The real cap is 64 MiB; a lowered one shows the same path in a fraction of the bytes.
    stream_accumulator_set_default_max_bytes_for_testing(100000);
    script(Json::parse(R"([{"fault":{"oversized_bytes":300000}}])"));
    ApiCallResult r = call(true);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.error_message, "Streamed reply exceeds the limit of 100000 bytes; stopped reading it");
    // Exceeding the cap is not retryable, since the same reply would exceed it again.
    EXPECT_EQ(r.is_retryable, 0);
}

TEST_F(ServerFixture, InterruptAbortsAStalledCallPromptly) {
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "streamed" : "plain");
        // The previous iteration left the flag set, so it is cleared before each call.
        state.interrupt_requested = 0;
        script(Json::parse(R"([{"text":"never finished","fault":{"stall_ms":30000}}])"));
        // The flag is raised 300 ms into the stalled call; the provider must notice it during the
        // transfer.
        std::thread interrupter([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            state.interrupt_requested = 1;
        });
        // Without the interrupt the stall ends after 30 s with an answer.
        ApiCallResult r = call(stream);
        // Joined before the checks so the thread never outlives the iteration.
        interrupter.join();
        EXPECT_FALSE(r.response);
        EXPECT_EQ(r.error_message, "Request interrupted by user");
        EXPECT_EQ(r.is_retryable, 0);
    }
}

TEST_F(ServerFixture, SecretsNeverReachTheLog) {
    // Redaction off: what is checked is that this module never logs a secret.
    LogCapture capture;
    ASSERT_TRUE(capture.ok());
    {
        // The template carries %n and %d after the %s, to show they are not treated as a format.
        ScopedEnv tmpl("OPENAI_AUTH_HEADER", "X-Api-Key: %s%n%d");
        ScopedEnv extra("OPENAI_EXTRA_HEADERS", "X-Secret: extra-credential-value, X-Trace: 1");
        std::string error;
        auto p = openai_provider_create(KEY, server->base_url().c_str(), &error);
        ASSERT_TRUE(p) << error;
        // Three turns, a success, a 401 and a streamed reply, so success, auth-failure and
        // streaming paths all log; only the third call streams.
        script(Json::parse(R"([{"text":"ok"},{"fault":{"status":401}},{"text":"streamed"}])"));
        for (int i = 0; i < 3; i++) {
            state.streaming_enabled = i == 2;
            ApiCallResult r;
            p->call_api(&state, &r);
            EXPECT_EQ(r.error_message.find(KEY), std::string::npos);
            EXPECT_EQ(r.headers_json.find(KEY), std::string::npos);
            EXPECT_EQ(r.request_json.find(KEY), std::string::npos);
        }
        std::optional<Json> reqs = server->requests();
        ASSERT_TRUE(reqs);
        ASSERT_EQ(reqs->size(), 3u);
        // The template was filled literally: "%n%d" went out unchanged.
        EXPECT_EQ((*reqs)[0]["headers"]["X-Api-Key"], std::string(KEY) + "%n%d");
        EXPECT_EQ((*reqs)[0]["headers"]["X-Secret"], "extra-credential-value");
        EXPECT_FALSE((*reqs)[0]["headers"].contains("Authorization"));
    }
    // The log is read after the guards close, so it covers provider creation and all three calls.
    std::string log = capture.text();
    EXPECT_NE(log.find("Authentication failed (HTTP 401)"), std::string::npos);
    EXPECT_NE(log.find("X-Secret"), std::string::npos);  // names are logged
    EXPECT_EQ(log.find(KEY), std::string::npos);
    // Searching for the prefix and the tail catches a key that was logged only in part.
    EXPECT_EQ(log.find("sk-t"), std::string::npos);  // not even in part
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    EXPECT_EQ(log.find("extra-credential-value"), std::string::npos);
}

TEST_F(ServerFixture, MissingCredentialsOrStateFailCleanly) {
    ApiCallResult r;
    // A null state fails the request build, and this message is the only result.
    provider->call_api(nullptr, &r);
    EXPECT_EQ(r.error_message, "Failed to build request JSON");
    provider->call_api(&state, nullptr);  // nothing to fill: no crash
}

}  // namespace
