#pragma once
// Accumulation of a streamed chat completion: the many small "data:" chunks of
// one reply are gathered back into the chat-completion document a plain call
// returns, so nothing downstream knows the difference. Tool calls arrive as
// fragments keyed by an index and are reassembled, validated and, where their
// JSON arguments are broken, repaired.
//
// Live display: front ends that show the reply while it streams (the terminal
// interface, the queue daemon) register StreamHooks; every stream context
// takes a snapshot of the registered hooks when it is initialised, so a hook
// registered mid-stream takes effect with the next call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/sse_parser.hpp"

using Json = nlohmann::ordered_json;

struct ConversationState;

// Everything a stream may accumulate (text, reasoning, tool ids, names and
// arguments together). A reply past it is refused instead of growing until the
// process runs out of memory.
constexpr size_t STREAM_ACCUMULATOR_MAX_BYTES = 64u * 1024 * 1024;
// The highest tool-call index accepted in a delta: an index is a slot number,
// and a stray huge one would otherwise allocate millions of empty slots.
constexpr int STREAM_MAX_TOOL_CALL_INDEX = 4095;

// Test hook: the cap contexts get at init (0 restores STREAM_ACCUMULATOR_MAX_BYTES),
// so that a test can reach it through a whole model call without sending 64 MiB.
void stream_accumulator_set_default_max_bytes_for_testing(size_t max_bytes);

// ---- live display hooks ----

enum StreamKind : int {
    STREAM_KIND_TEXT = 0,
    STREAM_KIND_REASONING = 1,
};

// Callbacks for the live display of one streamed reply. Every member may be
// null. They run on the thread performing the transfer (the AI worker), in
// arrival order; state is the conversation of the call (never null), stream_id
// the 12-hex-digit name of the stream.
struct StreamHooks {
    // The first non-empty delta of that kind arrived (once per kind and stream).
    void (*on_start)(ConversationState *state, const char *stream_id, StreamKind kind, void *user) = nullptr;
    void (*on_text_delta)(ConversationState *state, const char *stream_id, std::string_view delta,
                          void *user) = nullptr;
    void (*on_reasoning_delta)(ConversationState *state, const char *stream_id, std::string_view delta,
                               void *user) = nullptr;
    // The transfer ended (successfully or not) after at least one start.
    void (*on_end)(ConversationState *state, const char *stream_id, int text_started, int reasoning_started,
                   void *user) = nullptr;
    void *user = nullptr;
};

// Registers a copy of hooks for every later stream; a handle (>= 0) for
// stream_hooks_unregister, or -1 when hooks is null or 8 sets are registered.
int stream_hooks_register(const StreamHooks *hooks);
// Removes a registration; unknown handles are ignored.
void stream_hooks_unregister(int handle);

// ---- tool-call fragments ----

struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

// Partial tool calls, position = the delta's "index".
struct ToolCallAccumulator {
    std::vector<PartialToolCall> calls;
    size_t bytes = 0;                 // sum of the id, name and argument lengths
    size_t max_bytes = STREAM_ACCUMULATOR_MAX_BYTES;  // the caller may lower it
    std::string error;                // why the last delta was refused
};

// A fresh accumulator (never fails short of allocation failure, reported as nullptr).
std::unique_ptr<ToolCallAccumulator> tool_accumulator_create();
void tool_accumulator_destroy(std::unique_ptr<ToolCallAccumulator> acc);
// Empties the accumulator.
void tool_accumulator_reset(ToolCallAccumulator *acc);
// Merges the "tool_calls" array of one delta; 0, or -1 when acc is null, the
// growth would pass acc->max_bytes less extra_bytes_in_use (acc->error says
// so, the delta is not applied) or memory runs out.
int tool_accumulator_process_delta(ToolCallAccumulator *acc, const Json &tool_calls, size_t extra_bytes_in_use = 0);
// Every slot in chat-completion shape {"id", "type", "function": {"name", "arguments"}}.
Json tool_accumulator_get_tool_calls(const ToolCallAccumulator *acc);
// Slots with an id, a name and acceptable arguments.
int tool_accumulator_count_valid(const ToolCallAccumulator *acc);
// The valid calls in order, with repaired arguments where repair was needed;
// invalid ones are dropped with a warning.
Json tool_accumulator_filter_valid(const ToolCallAccumulator *acc);
// True for a function object whose "arguments" are absent, the empty string,
// JSON text, or text tool_args_repair fixes (the fixed text then goes to
// repaired_out when given), and for text nested deeper than
// TOOL_ARGS_MAX_DEPTH: that call is kept so the model learns its arguments
// were refused. A non-string "arguments" is invalid.
bool tool_call_has_valid_arguments_json(const Json &function, std::string *repaired_out);

// ---- the stream context ----

// One streamed call; lives on the caller's stack from before the transfer until
// the reply has been rebuilt.
struct OpenAIStreamContext {
    std::string text;          // concatenated "content" deltas
    std::string reasoning;     // concatenated "reasoning_content" deltas
    std::string finish_reason; // last value seen
    std::string model;         // first value seen
    std::string message_id;    // first "id" seen
    ToolCallAccumulator tools;
    int prompt_tokens = 0;
    int completion_tokens = 0;
    int total_tokens = 0;
    int cached_tokens = 0;
    int cache_hit_tokens = 0;
    int cache_miss_tokens = 0;
    char stream_id[13] = {0};  // 12 lower-case hex digits
    ConversationState *state = nullptr;
    int text_started = 0;
    int reasoning_started = 0;

    size_t max_bytes = 0;       // cap on text + reasoning + tool calls; 0 at init: the process default
    int done_seen = 0;          // "[DONE]" arrived
    uint64_t chunk_count = 0;   // chunks processed
    std::string error;          // why processing aborted the stream (cap, memory, a malformed chunk)
    int error_retryable = 0;    // the error is a malformed reply, worth asking again
    std::string service_error;  // "error"."message" of a chunk reporting a failure
    std::vector<StreamHooks> hooks;  // snapshot of the registered hooks
    Json recovered_chunk;       // a chunk the event parser could not read, parsed again leniently
};

// Readies a context for one call (buffers emptied and reserved, stream_id drawn,
// hooks snapshotted, a max_bytes of 0 replaced by the process default); 0, or
// -1 when ctx is null or memory runs out.
int openai_streaming_accumulator_init(OpenAIStreamContext *ctx, ConversationState *state);
// Releases the accumulated data (the context stays reusable after a new init).
void openai_streaming_accumulator_free(OpenAIStreamContext *ctx);
void openai_streaming_context_free(OpenAIStreamContext *ctx);
// Merges one event; 0, or 1 when the stream must stop (ctx->error says why).
// Deltas it appended are handed back for the live display when the pointers are given.
int openai_streaming_process_event(OpenAIStreamContext *ctx, const SseEvent *event,
                                   std::string_view *content_delta = nullptr,
                                   std::string_view *reasoning_delta = nullptr);
// The chat-completion document of what arrived. With take_buffers the text,
// the reasoning and the tool-call arguments are moved into it instead of
// copied (the context's buffers are left empty).
Json openai_streaming_build_response(OpenAIStreamContext *ctx, bool take_buffers = false);
// Adds cached_tokens, prompt_cache_hit_tokens and prompt_cache_miss_tokens to a
// usage object, each only when above 0.
void openai_streaming_usage_add_cache_fields(const OpenAIStreamContext *ctx, Json *usage);
// True when the stream carried a whole reply: "[DONE]" or a finish_reason arrived.
bool openai_streaming_is_complete(const OpenAIStreamContext *ctx);
