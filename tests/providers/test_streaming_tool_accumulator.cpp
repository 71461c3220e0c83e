/*
 * Checks that OpenAI-style chat-completion chunks, fed as server-sent events through the real
 * event parser in small byte pieces, are rebuilt into one non-streamed reply with text, reasoning,
 * tool calls and usage. The tool accumulator is also tested on its own with raw delta arrays,
 * covering gaps, fragments, argument repair and invalid calls. Registered stream hooks are checked
 * for the order of events and for an interrupt that stops a stream. Other tests cover the byte
 * cap, bytes that are not UTF-8, nesting limits, service error chunks, and building the reply by
 * moving buffers instead of copying them.
 */
#include "providers/streaming_tool_accumulator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "http/sse_parser.hpp"
#include "providers/openai_streaming.hpp"

namespace {

// One chat-completion chunk as services stream it.
std::string chunk(const Json &delta, const char *finish = nullptr) {
    // The id and model set here are the values the rebuilt reply is expected to echo back
    // ("chatcmpl-1", "gpt-test").
    Json c = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "gpt-test"}};
    Json choice = {{"index", 0}, {"delta", delta}};
    // Every chunk carries finish_reason, as null unless one is given, so the accumulator sees the
    // null that ordinary chunks hold and not only a missing key.
    choice["finish_reason"] = finish ? Json(finish) : Json(nullptr);
    c["choices"] = Json::array({choice});
    // The blank line ends the event, so each chunk is one complete event for the parser.
    return "data: " + c.dump() + "\n\n";
}

// A null id, name or args leaves that key out, which is how continuation deltas carry only
// argument fragments; passing "" keeps the key with an empty value, as the test that guards
// against an empty id erasing the first one needs.
std::string tool_delta(int index, const char *id, const char *name, const char *args) {
    Json call = {{"index", index}};
    if (id)
        call["id"] = id;
    Json function = Json::object();
    if (name)
        function["name"] = name;
    if (args)
        function["arguments"] = args;
    call["function"] = function;
    return chunk({{"tool_calls", Json::array({call})}});
}

// Feeds a whole event stream through the real event parser into the handler,
// in pieces of split bytes, as a network would deliver it. Returns the first
// non-zero result of the parser (0 when everything was accepted).
int feed(OpenAIStreamContext *ctx, const std::string &stream, size_t split = 7) {
    // A new parser is made on each call, so each stream passed in must hold whole events: nothing
    // half-read carries over to the next call on the same context.
    SseParserPtr parser = sse_parser_create(openai_streaming_event_handler, ctx);
    if (!parser)
        return -100;
    // With the default split of 7, events are cut mid-JSON and the parser must buffer across
    // calls; a 60-byte event arrives as eight 7-byte pieces and one of 4 bytes.
    for (size_t pos = 0; pos < stream.size(); pos += split) {
        size_t n = std::min(split, stream.size() - pos);
        int rc = sse_parser_process_data(parser.get(), stream.data() + pos, n);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The state is initialised before the context because the context is given the state's address;
// TearDown frees the context before destroying the state it points to.
struct StreamFixture : ::testing::Test {
    ConversationState state;
    OpenAIStreamContext ctx;
    void SetUp() override {
        conversation_state_init(&state);
        ASSERT_EQ(openai_streaming_accumulator_init(&ctx, &state), 0);
    }
    void TearDown() override {
        openai_streaming_context_free(&ctx);
        conversation_state_destroy(&state);
    }
    // Returns the assistant message of the first choice, where the rebuilt text, reasoning and
    // tool calls are placed.
    const Json &message(const Json &reply) { return reply["choices"][0]["message"]; }
};

// Reasoning, text and two tool calls arrive as fragments, then a finish chunk, a usage-only chunk
// and [DONE]; each must be joined back in arrival order.
TEST_F(StreamFixture, RebuildsTextReasoningToolCallsAndUsage) {
    std::string s;
    s += chunk({{"role", "assistant"}, {"content", ""}});
    s += chunk({{"reasoning_content", "Think "}});
    s += chunk({{"reasoning_content", "first."}});
    s += chunk({{"content", "Hello, "}});
    s += chunk({{"content", "world"}});
    s += tool_delta(0, "call_a", "Read", "");
    s += tool_delta(0, nullptr, nullptr, "{\"path\":");
    s += tool_delta(0, nullptr, nullptr, " \"a.txt\"");
    s += tool_delta(0, "", nullptr, "}");  // an empty id later must not erase the first
    s += tool_delta(1, "call_b", nullptr, "{}");
    s += tool_delta(1, nullptr, "Bash", nullptr);  // the name may come after the id
    // An empty delta that only closes the choice with finish_reason "tool_calls".
    s += chunk(Json::object(), "tool_calls");
    // Usage comes in its own chunk with an empty choices array; the cached count sits under
    // prompt_tokens_details and is expected as a top-level cached_tokens of 64.
    s += "data: {\"id\":\"chatcmpl-1\",\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":20,"
         "\"prompt_tokens_details\":{\"cached_tokens\":64}}}\n\n";
    s += "data: [DONE]\n\n";
    ASSERT_EQ(feed(&ctx, s), 0);
    // The [DONE] marker (or a finish_reason) is what makes the stream count as complete.
    EXPECT_TRUE(openai_streaming_is_complete(&ctx));

    Json reply = openai_streaming_build_response(&ctx);
    EXPECT_EQ(reply["id"], "chatcmpl-1");
    EXPECT_EQ(reply["object"], "chat.completion");
    EXPECT_EQ(reply["model"], "gpt-test");
    EXPECT_TRUE(reply["created"].is_number_integer());
    EXPECT_EQ(reply["choices"][0]["finish_reason"], "tool_calls");
    const Json &msg = message(reply);
    EXPECT_EQ(msg["role"], "assistant");
    EXPECT_EQ(msg["content"], "Hello, world");
    EXPECT_EQ(msg["reasoning_content"], "Think first.");
    // The three fragments "{\"path\":", " \"a.txt\"" and "}" join into {"path": "a.txt"}; call_b
    // gets its name from a later delta that has no id.
    Json expected_calls = Json::parse(R"([
        {"id":"call_a","type":"function","function":{"name":"Read","arguments":"{\"path\": \"a.txt\"}"}},
        {"id":"call_b","type":"function","function":{"name":"Bash","arguments":"{}"}}])");
    EXPECT_EQ(msg["tool_calls"], expected_calls);
    // No total in the stream: prompt + completion.
    EXPECT_EQ(reply["usage"], Json::parse(R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,
                                               "cached_tokens":64})"));
}

// A stream with only reasoning gets null content, no tool_calls key and a default finish_reason of
// "stop"; a context that never saw a chunk gets placeholder id and model, no reasoning_content key
// and zero usage.
TEST_F(StreamFixture, DefaultsForAnEmptyOrReasoningOnlyStream) {
    ASSERT_EQ(feed(&ctx, chunk({{"reasoning_content", "only thinking"}}) + "data: [DONE]\n\n"), 0);
    Json reply = openai_streaming_build_response(&ctx);
    EXPECT_TRUE(message(reply)["content"].is_null());
    EXPECT_EQ(message(reply)["reasoning_content"], "only thinking");
    EXPECT_FALSE(message(reply).contains("tool_calls"));
    EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");

    OpenAIStreamContext empty;
    // Initialising with a null state is accepted.
    ASSERT_EQ(openai_streaming_accumulator_init(&empty, nullptr), 0);
    Json r = openai_streaming_build_response(&empty);
    EXPECT_EQ(r["id"], "streaming");
    EXPECT_EQ(r["model"], "unknown");
    EXPECT_FALSE(message(r).contains("reasoning_content"));
    EXPECT_EQ(r["usage"], Json::parse(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"));
    EXPECT_FALSE(openai_streaming_is_complete(&empty));
}

// A total_tokens given by the service (99) is kept, not recomputed as 10 + 5; the float 2.0 comes
// back as the integer 2; and the top-level cached_tokens (3) is kept over prompt_tokens_details
// (50).
TEST_F(StreamFixture, UsageCountersAndCacheFields) {
    std::string s = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":99,"
                    "\"cached_tokens\":3,\"prompt_cache_hit_tokens\":7,\"prompt_cache_miss_tokens\":2.0,"
                    "\"prompt_tokens_details\":{\"cached_tokens\":50}}}\n\n";
    s += "data: {\"choices\":[],\"usage\":null}\n\n";  // usage: null on ordinary chunks changes nothing
    ASSERT_EQ(feed(&ctx, s), 0);
    Json reply = openai_streaming_build_response(&ctx);
    EXPECT_EQ(reply["usage"], Json::parse(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":99,
        "cached_tokens":3,"prompt_cache_hit_tokens":7,"prompt_cache_miss_tokens":2})"));
}

// One accumulator scenario: the deltas fed in order and the calls that filter_valid must return.
struct DeltaCase {
    const char *name;
    std::vector<std::string> deltas;  // "tool_calls" arrays, one per delta
    Json expected;                    // filtered calls
};

TEST(ToolAccumulator, AssemblesValidatesAndRepairs) {
    // Cases show that slots never filled are skipped, an empty arguments string is valid, and an
    // index that is missing, a string, negative or huge makes the element be ignored without
    // failing the delta.
    const DeltaCase cases[] = {
        {"gap at index 1 is filtered out",
         {R"([{"index":0,"id":"a","function":{"name":"Read","arguments":"{}"}}])",
          R"([{"index":2,"id":"c","function":{"name":"Bash","arguments":"{}"}}])"},
         Json::parse(R"([{"id":"a","type":"function","function":{"name":"Read","arguments":"{}"}},
                         {"id":"c","type":"function","function":{"name":"Bash","arguments":"{}"}}])")},
        {"three fragments joined in arrival order",
         {R"([{"index":0,"id":"a","function":{"name":"Write","arguments":"{\"p\":"}}])",
          R"([{"index":0,"function":{"arguments":"\"x\","}}])", R"([{"index":0,"function":{"arguments":"\"n\":1}"}}])"},
         Json::parse(R"([{"id":"a","type":"function","function":{"name":"Write","arguments":"{\"p\":\"x\",\"n\":1}"}}])")},
        {"repairable arguments are replaced by the repair",
         {R"([{"index":0,"id":"a","function":{"name":"Read","arguments":"{'path': 'a.txt',}"}}])"},
         Json::parse(R"([{"id":"a","type":"function","function":{"name":"Read","arguments":"{\"path\": \"a.txt\"}"}}])")},
        {"unrepairable arguments drop the call",
         {R"([{"index":0,"id":"a","function":{"name":"Read","arguments":"I will read it"}},
             {"index":1,"id":"b","function":{"name":"Bash","arguments":""}}])"},
         Json::parse(R"([{"id":"b","type":"function","function":{"name":"Bash","arguments":""}}])")},
        {"no id or no name is invalid",
         {R"([{"index":0,"function":{"name":"Read","arguments":"{}"}},{"index":1,"id":"b","function":{"arguments":"{}"}}])"},
         Json::array()},
        {"elements without a usable index are ignored",
         {R"([{"id":"x","function":{"name":"Read"}},{"index":"0","id":"y","function":{"name":"Read"}},
             {"index":-1,"id":"z","function":{"name":"Read"}},{"index":99999999,"id":"w","function":{"name":"Read"}},
             {"index":0,"id":"ok","function":{"name":"Glob"}}])"},
         Json::parse(R"([{"id":"ok","type":"function","function":{"name":"Glob","arguments":""}}])")},
    };
    for (const DeltaCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new accumulator for each case keeps calls from leaking between cases.
        auto acc = tool_accumulator_create();
        ASSERT_TRUE(acc);
        for (const std::string &d : c.deltas)
            ASSERT_EQ(tool_accumulator_process_delta(acc.get(), Json::parse(d)), 0);
        Json valid = tool_accumulator_filter_valid(acc.get());
        EXPECT_EQ(valid, c.expected);
        // count_valid must agree with the number of calls filter_valid returned.
        EXPECT_EQ(tool_accumulator_count_valid(acc.get()), (int)c.expected.size());
        // The huge index must not have allocated millions of slots.
        EXPECT_LE(acc->calls.size(), 3u);
        // After reset, no tool calls remain, so one accumulator can be reused for the next reply.
        tool_accumulator_reset(acc.get());
        EXPECT_TRUE(tool_accumulator_get_tool_calls(acc.get()).empty());
    }
}

// Missing arguments, an empty string and any JSON text (even an array) count as valid and leave
// repaired empty; a non-string value or prose is invalid; fenced JSON is valid and repaired
// receives the unfenced text.
TEST(ToolAccumulator, ArgumentValidity) {
    std::string repaired;
    EXPECT_TRUE(tool_call_has_valid_arguments_json(Json::parse(R"({"name":"x"})"), &repaired));
    EXPECT_TRUE(tool_call_has_valid_arguments_json(Json::parse(R"({"arguments":""})"), &repaired));
    EXPECT_TRUE(tool_call_has_valid_arguments_json(Json::parse(R"({"arguments":"[1]"})"), &repaired));
    EXPECT_TRUE(repaired.empty());
    EXPECT_FALSE(tool_call_has_valid_arguments_json(Json::parse(R"({"arguments":{"a":1}})"), &repaired));
    EXPECT_FALSE(tool_call_has_valid_arguments_json(Json::parse(R"({"arguments":"not json"})"), &repaired));
    EXPECT_TRUE(tool_call_has_valid_arguments_json(Json::parse(R"({"arguments":"```json\n{\"a\":1}\n```"})"),
                                                   &repaired));
    EXPECT_EQ(repaired, "{\"a\":1}");
    // Arguments nested too deeply are kept as they came: reading the reply
    // then answers the call with an error the model can act on.
    Json deep = {{"arguments", std::string(20000, '[')}};
    // Cleared first so the check below shows that the deep case wrote no repair.
    repaired.clear();
    EXPECT_TRUE(tool_call_has_valid_arguments_json(deep, &repaired));
    EXPECT_TRUE(repaired.empty());
}

// What a live-display hook saw, in order.
struct HookLog {
    // Each hook callback appends one tagged string here, so a test can compare the whole sequence
    // at once.
    std::vector<std::string> events;
};

// Records only which kind started, so a second start for the same kind would show as a duplicate
// entry.
void on_start(ConversationState *, const char *, StreamKind kind, void *user) {
    static_cast<HookLog *>(user)->events.push_back(kind == STREAM_KIND_TEXT ? "start:text" : "start:reasoning");
}
void on_text(ConversationState *, const char *, std::string_view d, void *user) {
    static_cast<HookLog *>(user)->events.push_back("text:" + std::string(d));
}
void on_reasoning(ConversationState *, const char *, std::string_view d, void *user) {
    static_cast<HookLog *>(user)->events.push_back("reasoning:" + std::string(d));
}
// Logs both flags and the id's length, e.g. "end:11:12" for a stream that had text and reasoning
// and a 12-character id.
void on_end(ConversationState *, const char *id, int text, int reasoning, void *user) {
    static_cast<HookLog *>(user)->events.push_back("end:" + std::to_string(text) + std::to_string(reasoning) + ":" +
                                                   std::to_string(strlen(id)));
}

// Registers a hook set for one test and removes it afterwards.
struct ScopedHooks {
    // Handle from stream_hooks_register; the test checks it is non-negative before relying on the
    // hooks.
    int handle;
    explicit ScopedHooks(HookLog *log) {
        StreamHooks h;
        h.on_start = on_start;
        h.on_text_delta = on_text;
        h.on_reasoning_delta = on_reasoning;
        h.on_end = on_end;
        h.user = log;
        handle = stream_hooks_register(&h);
    }
    ~ScopedHooks() { stream_hooks_unregister(handle); }
};

// Two reasoning deltas, an empty content delta, text, a tool call and more text must give one
// start per kind, no event for the empty string or the tool call, and a single end after finish.
TEST(StreamHooks, ReceiveDeltasInOrderAndOneStartPerKind) {
    HookLog log;
    ScopedHooks hooks(&log);
    ASSERT_GE(hooks.handle, 0);
    ConversationState state;
    conversation_state_init(&state);
    OpenAIStreamContext ctx;
    ASSERT_EQ(openai_streaming_accumulator_init(&ctx, &state), 0);
    std::string s = chunk({{"reasoning_content", "r1"}}) + chunk({{"reasoning_content", "r2"}}) +
                    chunk({{"content", ""}}) + chunk({{"content", "a"}}) + tool_delta(0, "c", "Read", "{}") +
                    chunk({{"content", "b"}}) + "data: [DONE]\n\n";
    // A split of 3 bytes cuts even short events into many pieces.
    ASSERT_EQ(feed(&ctx, s, 3), 0);
    openai_streaming_finish(&ctx);
    openai_streaming_finish(&ctx);  // a second close is a no-op
    std::vector<std::string> expected = {"start:reasoning", "reasoning:r1", "reasoning:r2", "start:text",
                                         "text:a",          "text:b",       "end:11:12"};
    EXPECT_EQ(log.events, expected);
    // The stream id is 12 characters, all lowercase hexadecimal digits.
    EXPECT_EQ(strlen(ctx.stream_id), 12u);
    EXPECT_EQ(std::string(ctx.stream_id).find_first_not_of("0123456789abcdef"), std::string::npos);

    // A context made after unregistering no longer calls the hooks.
    stream_hooks_unregister(hooks.handle);
    log.events.clear();
    OpenAIStreamContext later;
    ASSERT_EQ(openai_streaming_accumulator_init(&later, &state), 0);
    ASSERT_EQ(feed(&later, chunk({{"content", "x"}})), 0);
    // Unregistering before init means the new context has no hooks to call, so the log stays
    // empty.
    EXPECT_TRUE(log.events.empty());
    conversation_state_destroy(&state);
}

// Setting interrupt_requested between two events makes the next processing call fail; the second
// delta reaches neither the text buffer nor the hooks.
TEST(StreamHooks, InterruptStopsTheStreamAtTheNextEvent) {
    HookLog log;
    ScopedHooks hooks(&log);
    ConversationState state;
    conversation_state_init(&state);
    OpenAIStreamContext ctx;
    ASSERT_EQ(openai_streaming_accumulator_init(&ctx, &state), 0);
    // The parser is driven directly so the flag can be set between the two events.
    SseParserPtr parser = sse_parser_create(openai_streaming_event_handler, &ctx);
    std::string first = chunk({{"content", "shown"}});
    ASSERT_EQ(sse_parser_process_data(parser.get(), first.data(), first.size()), 0);
    state.interrupt_requested = 1;
    std::string second = chunk({{"content", "never"}});
    EXPECT_NE(sse_parser_process_data(parser.get(), second.data(), second.size()), 0);
    EXPECT_EQ(ctx.text, "shown");
    std::vector<std::string> expected = {"start:text", "text:shown"};
    EXPECT_EQ(log.events, expected);
    conversation_state_destroy(&state);
}

// Each case passes a 100-byte cap: 60 + 60 bytes of text, 120 of reasoning, or 60 of text plus a
// tool call whose id, name and 60-byte arguments bring the total to 126.
TEST_F(StreamFixture, SizeCapStopsTheStreamWithAClearError) {
    struct CapCase {
        const char *name;
        std::string stream;
    };
    const CapCase cases[] = {
        {"text", chunk({{"content", std::string(60, 'a')}}) + chunk({{"content", std::string(60, 'b')}})},
        {"reasoning", chunk({{"reasoning_content", std::string(120, 'r')}})},
        {"tool arguments", chunk({{"content", std::string(60, 'a')}}) +
                               tool_delta(0, "c", "Write", std::string(60, 'x').c_str())},
    };
    for (const CapCase &c : cases) {
        SCOPED_TRACE(c.name);
        OpenAIStreamContext small;
        // Set before init, so init must keep a cap that is already set.
        small.max_bytes = 100;
        ASSERT_EQ(openai_streaming_accumulator_init(&small, &state), 0);
        // A split of 1000 delivers each stream in one piece.
        EXPECT_NE(feed(&small, c.stream, 1000), 0);
        EXPECT_NE(small.error.find("exceeds the limit of 100 bytes"), std::string::npos) << small.error;
        // Whatever was accepted before the stream stopped still fits within the cap across text,
        // reasoning and tool bytes together.
        EXPECT_LE(small.text.size() + small.reasoning.size() + small.tools.bytes, 100u);
    }
}

// The 0xE9 byte is not valid UTF-8; the chunk is kept with that byte replaced by U+FFFD instead of
// being dropped, a data line that is not JSON is skipped, and dumping the rebuilt reply must not
// throw.
TEST_F(StreamFixture, ChunkWithBytesThatAreNotUtf8IsRecovered) {
    std::string s = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"caf\xE9 ok\"}}]}\n\n";
    s += chunk({{"content", "!"}}, "stop");
    s += "data: not json at all\n\n";  // ignored, not fatal
    ASSERT_EQ(feed(&ctx, s), 0);
    EXPECT_EQ(ctx.text, "caf\xEF\xBF\xBD ok!");
    Json reply = openai_streaming_build_response(&ctx);
    EXPECT_NO_THROW(reply.dump());
}

// A chunk nested too deeply is a malformed reply: the stream stops with an
// error that says so and is worth a retry, instead of the chunk being read.
TEST_F(StreamFixture, DeepChunkStopsTheStreamAsAMalformedReply) {
    std::string s = chunk({{"content", "before"}});
    // 20,000 '[' after the content key, never closed, is far past the 512-level limit named in the
    // error.
    s += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + std::string(20000, '[') + "\n\n";
    s += chunk({{"content", "after"}}, "stop");
    EXPECT_NE(feed(&ctx, s, 4096), 0);
    EXPECT_EQ(ctx.error, "Streamed chunk refused: JSON nested deeper than 512 levels");
    EXPECT_EQ(ctx.error_retryable, 1);
    // Text from the chunk before is kept, and the chunk after is never read.
    EXPECT_EQ(ctx.text, "before");
}

// 20,000 nested arrays inside the arguments string are kept verbatim, and both that call and the
// normal one after it survive filtering.
TEST_F(StreamFixture, DeepToolArgumentsKeepTheirCall) {
    std::string deep = std::string(20000, '[') + std::string(20000, ']');
    std::string s = tool_delta(0, "call_d", "Write", "") + tool_delta(0, nullptr, nullptr, deep.c_str()) +
                    tool_delta(1, "call_ok", "Read", "{\"file_path\":\"a\"}") + chunk(Json::object(), "tool_calls");
    // The deep text lives inside a JSON string, so the chunk itself stays shallow and the stream
    // is accepted.
    ASSERT_EQ(feed(&ctx, s, 4096), 0) << ctx.error;
    Json reply = openai_streaming_build_response(&ctx);
    const Json &calls = message(reply)["tool_calls"];
    ASSERT_EQ(calls.size(), 2u) << "neither call is dropped";
    EXPECT_EQ(calls[0]["function"]["arguments"], deep);
    EXPECT_EQ(calls[1]["id"], "call_ok");
}

// An error object in a chunk is stored as service_error, the feed still returns 0, and the reply
// stays incomplete until a finish_reason arrives.
TEST_F(StreamFixture, ServiceErrorChunkIsKeptAndStreamIsIncomplete) {
    std::string s = chunk({{"content", "partial"}});
    s += "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n";
    ASSERT_EQ(feed(&ctx, s), 0);
    EXPECT_FALSE(openai_streaming_is_complete(&ctx));
    EXPECT_EQ(ctx.service_error, "overloaded");
    // A finish_reason alone (no [DONE]) marks the reply complete.
    ASSERT_EQ(feed(&ctx, chunk(Json::object(), "stop")), 0);
    EXPECT_TRUE(openai_streaming_is_complete(&ctx));
}

// Taking the buffers builds the same reply as copying them, and the reply
// then holds the streamed text, reasoning and arguments themselves: a reply of
// megabytes must not be held twice while it is rebuilt.
TEST_F(StreamFixture, BuildWithTakeBuffersMovesTextReasoningAndArguments) {
    const std::string text(5000, 't'), reasoning(3000, 'r');
    const std::string args = "{\"content\": \"" + std::string(4000, 'a') + "\"}";
    std::string stream = chunk({{"content", text}, {"reasoning_content", reasoning}}) +
                         tool_delta(0, "call_1", "Write", args.c_str()) +
                         tool_delta(1, "call_2", "Read", "{'path': 'x'}") +  // repaired
                         tool_delta(2, "call_3", nullptr, "{}") +            // no name: dropped
                         chunk(Json::object(), "tool_calls");
    // A second context fed the same stream, to be built by copying and compared with the taken
    // build.
    OpenAIStreamContext copy;
    ASSERT_EQ(openai_streaming_accumulator_init(&copy, &state), 0);
    ASSERT_EQ(feed(&copy, stream), 0);
    ASSERT_EQ(feed(&ctx, stream), 0);
    Json copied = openai_streaming_build_response(&copy, false);
    // Buffer addresses are taken before the build, so the pointer checks below prove the reply
    // holds these same buffers and not copies.
    const char *text_at = ctx.text.data();
    const char *reasoning_at = ctx.reasoning.data();
    const char *args_at = ctx.tools.calls[0].arguments.data();
    Json taken = openai_streaming_build_response(&ctx, true);
    // created is a timestamp that can differ between the two builds, so it is set equal before
    // comparing.
    taken["created"] = copied["created"];
    EXPECT_EQ(taken, copied);
    const Json &m = message(taken);
    ASSERT_EQ(m["tool_calls"].size(), 2u);
    // call_2's single-quoted arguments appear repaired, and call_3 (no name) is dropped, leaving
    // two calls.
    EXPECT_EQ(m["tool_calls"][1]["function"]["arguments"], "{\"path\": \"x\"}");
    EXPECT_EQ(m["content"].get_ref<const std::string &>().data(), text_at);
    EXPECT_EQ(m["reasoning_content"].get_ref<const std::string &>().data(), reasoning_at);
    EXPECT_EQ(m["tool_calls"][0]["function"]["arguments"].get_ref<const std::string &>().data(), args_at);
    EXPECT_TRUE(ctx.text.empty());
    EXPECT_TRUE(ctx.reasoning.empty());
    EXPECT_TRUE(ctx.tools.calls[0].arguments.empty());
    // After the take, tools.bytes still counts the ids and names of all three calls and the
    // arguments of call_2 and call_3, but no longer call_1's moved arguments.
    EXPECT_EQ(ctx.tools.bytes, std::string("call_1Writecall_2Read{'path': 'x'}call_3{}").size());
    // The copying build left its context whole.
    EXPECT_EQ(copy.text, text);
    EXPECT_EQ(copy.tools.calls[0].arguments, args);
    openai_streaming_context_free(&copy);
}

}  // namespace
