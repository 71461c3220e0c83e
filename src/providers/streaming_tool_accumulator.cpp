/*
 * Rebuilds one streamed chat completion from its server-sent events into the document a plain call
 * returns. openai_streaming_accumulator_init readies a context. Each event then passes through
 * openai_streaming_process_event to process_chunk, which appends text and reasoning and hands
 * tool_calls fragments to tool_accumulator_process_delta. openai_streaming_build_response then
 * assembles the reply, keeping only tool calls with an id, a name and acceptable arguments. One
 * byte cap covers text, reasoning and tool bytes together, so every append checks their sum first.
 * Live-display hooks sit in a fixed, mutex-guarded table that each context copies at init.
 */
#include "providers/streaming_tool_accumulator.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include <sys/random.h>

#include "util/logger.hpp"
#include "providers/openai_chat_parser.hpp"
#include "providers/openai_messages.hpp"
#include "providers/tool_arg_repair.hpp"
#include "util/json_utils.hpp"

namespace {

// ---- hook registry ----

constexpr int MAX_HOOK_SETS = 8;

// The cap a context takes at init when its own max_bytes is 0. It is atomic because the test
// setter may store it while another thread reads it in init.
std::atomic<size_t> g_default_max_bytes{STREAM_ACCUMULATOR_MAX_BYTES};

// Guards g_hooks: registration, removal and snapshots all take it.
std::mutex g_hooks_mutex;
// A slot's position is the handle stream_hooks_register returns, so handles stay stable while
// other slots empty and fill.
std::array<std::optional<StreamHooks>, MAX_HOOK_SETS> g_hooks;

// Copies the registered hooks under the lock, so a stream calls its own copy without holding the
// mutex, and registrations made later do not touch it.
std::vector<StreamHooks> hooks_snapshot() {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    std::vector<StreamHooks> out;
    for (const auto &h : g_hooks) {
        if (h)
            out.push_back(*h);
    }
    return out;
}

// ---- helpers ----

// Log payloads are cut here: a streamed tool call may be megabytes long.
constexpr size_t LOG_PAYLOAD_MAX = 2000;

// Only for log lines; the cut text gets "..." appended, so the result is at most LOG_PAYLOAD_MAX +
// 3 bytes.
std::string clipped(const std::string &s) {
    if (s.size() <= LOG_PAYLOAD_MAX)
        return s;
    return s.substr(0, LOG_PAYLOAD_MAX) + "...";
}

// Tool calls for the log, each argument text cut short, without printing
// megabytes of arguments only to drop them.
struct CallView {
    std::string_view id, name, arguments;
};

// Each argument text is cut to ARG_PREVIEW bytes before the array is dumped, and the whole dump is
// clipped again. A 5 MB argument thus costs 200 bytes of copying, not 5 MB.
std::string calls_preview(const std::vector<CallView> &calls) {
    constexpr size_t ARG_PREVIEW = 200;
    Json out = Json::array();
    for (const CallView &call : calls) {
        std::string args(call.arguments.substr(0, ARG_PREVIEW));
        if (call.arguments.size() > ARG_PREVIEW)
            args += "...";
        out.push_back({{"id", std::string(call.id)}, {"name", std::string(call.name)}, {"arguments", std::move(args)}});
    }
    return clipped(json_dump(out));
}

std::string payload_preview(const std::vector<PartialToolCall> &calls) {
    std::vector<CallView> views;
    for (const PartialToolCall &call : calls)
        views.push_back({call.id, call.name, call.arguments});
    return calls_preview(views);
}

// calls: the filtered array, every member known to be a string.
std::string json_calls_preview(const Json &calls) {
    std::vector<CallView> views;
    for (const Json &call : calls) {
        const Json &function = call["function"];
        views.push_back({call["id"].get_ref<const std::string &>(), function["name"].get_ref<const std::string &>(),
                         function["arguments"].get_ref<const std::string &>()});
    }
    return calls_preview(views);
}

// Draws 6 random bytes and writes them as 12 lower-case hex digits plus a terminator, so out needs
// 13 chars. A byte 0xA3 becomes "a3".
void draw_stream_id(char out[13]) {
    unsigned char bytes[6] = {0};
    ssize_t got = getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
    // getrandom may fail (-1) or, with GRND_NONBLOCK, return early. Any short result falls back to
    // std::random_device for all six bytes.
    if (got != (ssize_t)sizeof bytes) {
        std::random_device rd;
        for (unsigned char &b : bytes)
            b = (unsigned char)(rd() & 0xFF);
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 6; i++) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 0xF];
    }
    out[12] = '\0';
}

// A usage counter from a JSON number, clamped into int.
bool number_to_int(const Json &v, int *out) {
    if (v.is_number_integer()) {
        // An unsigned value is clamped before the signed cast, so 2^64-1 becomes INT32_MAX instead
        // of wrapping to -1.
        int64_t n = v.is_number_unsigned() ? (int64_t)std::min<uint64_t>(v.get<uint64_t>(), INT32_MAX)
                                           : v.get<int64_t>();
        if (n > INT32_MAX)
            n = INT32_MAX;
        if (n < INT32_MIN)
            n = INT32_MIN;
        *out = (int)n;
        return true;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Only NaN compares unequal to itself. Casting NaN to int is undefined, so it is refused
        // here.
        if (!(d == d))
            return false;
        // Clamped before the cast, since a double outside int range also makes the cast undefined.
        // Example: 5e9 gives INT32_MAX.
        if (d > INT32_MAX)
            d = INT32_MAX;
        if (d < INT32_MIN)
            d = INT32_MIN;
        *out = (int)d;
        return true;
    }
    return false;
}

// The quantity the cap limits: both text buffers plus the tool accumulator's running byte count.
size_t accumulated_bytes(const OpenAIStreamContext *ctx) {
    return ctx->text.size() + ctx->reasoning.size() + ctx->tools.bytes;
}

// snprintf truncates to 160 bytes, which this fixed wording plus a size_t always fits.
void set_cap_error(OpenAIStreamContext *ctx) {
    char buf[160];
    snprintf(buf, sizeof buf, "Streamed reply exceeds the limit of %zu bytes; stopped reading it", ctx->max_bytes);
    ctx->error = buf;
    LOG_ERROR("OpenAI stream: %s (%zu bytes accumulated)", buf, accumulated_bytes(ctx));
}

// Appends a delta unless it would pass the cap; 0, or 1 with ctx->error set.
int append_capped(OpenAIStreamContext *ctx, std::string *buffer, const std::string &delta, const char *oom_what) {
    // Checked before appending, so a refused delta leaves the buffer as it was. With a cap of 100
    // and 95 bytes held, a 10-byte delta gives 105 > 100 and is refused.
    if (accumulated_bytes(ctx) + delta.size() > ctx->max_bytes) {
        set_cap_error(ctx);
        return 1;
    }
    // append can throw std::bad_alloc or length_error. Both become a stream error instead of
    // escaping into the transfer code.
    try {
        buffer->append(delta);
    } catch (const std::exception &) {
        char buf[160];
        snprintf(buf, sizeof buf, "OpenAI stream: out of memory accumulating %s (%zu bytes so far)", oom_what,
                 buffer->size());
        LOG_ERROR("%s", buf);
        ctx->error = buf;
        return 1;
    }
    return 0;
}

void read_usage(OpenAIStreamContext *ctx, const Json &usage) {
    struct Field {
        const char *key;
        int *slot;
    };
    // Each key maps to the context counter it fills. A key absent from this chunk leaves its
    // counter as an earlier chunk set it.
    const Field fields[] = {
        {"prompt_tokens", &ctx->prompt_tokens},
        {"completion_tokens", &ctx->completion_tokens},
        {"total_tokens", &ctx->total_tokens},
        {"cached_tokens", &ctx->cached_tokens},
        {"prompt_cache_hit_tokens", &ctx->cache_hit_tokens},
        {"prompt_cache_miss_tokens", &ctx->cache_miss_tokens},
    };
    for (const Field &f : fields) {
        auto it = usage.find(f.key);
        if (it != usage.end())
            number_to_int(*it, f.slot);
    }
    // The nested prompt_tokens_details.cached_tokens is read only when no top-level cached_tokens
    // produced a nonzero value, so the top-level field wins when both appear.
    if (ctx->cached_tokens == 0) {
        auto details = usage.find("prompt_tokens_details");
        if (details != usage.end() && details->is_object()) {
            auto cached = details->find("cached_tokens");
            if (cached != details->end())
                number_to_int(*cached, &ctx->cached_tokens);
        }
    }
    LOG_DEBUG("OpenAI stream: captured usage prompt=%d completion=%d total=%d cached=%d cache_hit=%d cache_miss=%d",
              ctx->prompt_tokens, ctx->completion_tokens, ctx->total_tokens, ctx->cached_tokens,
              ctx->cache_hit_tokens, ctx->cache_miss_tokens);
}

// A chunk that reports a failure instead of a delta ({"error": {...}}): keep
// its message so that a stream cut short by the service says why.
void read_service_error(OpenAIStreamContext *ctx, const Json &chunk) {
    auto err = chunk.find("error");
    // Only the first reported error is kept; later error chunks cannot overwrite it.
    if (err == chunk.end() || !ctx->service_error.empty())
        return;
    if (err->is_string()) {
        ctx->service_error = err->get<std::string>();
    } else if (err->is_object()) {
        auto msg = err->find("message");
        if (msg != err->end() && msg->is_string())
            ctx->service_error = msg->get<std::string>();
    }
    if (!ctx->service_error.empty())
        LOG_WARN("OpenAI stream: service reported an error: %s", clipped(ctx->service_error).c_str());
}

// Copies the string at object[key], when there is one, into *slot; 0, or 1
// with ctx->error set when memory runs out.
int store_string(OpenAIStreamContext *ctx, const Json &object, const char *key, std::string *slot, const char *what) {
    // A missing or non-string member is not an error: the slot keeps its value and 0 is returned.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return 0;
    try {
        *slot = it->get<std::string>();
    } catch (const std::exception &) {
        ctx->error = std::string("OpenAI stream: out of memory storing ") + what;
        LOG_ERROR("%s", ctx->error.c_str());
        return 1;
    }
    return 0;
}

int process_chunk(OpenAIStreamContext *ctx, const Json &chunk, std::string_view *content_delta,
                  std::string_view *reasoning_delta) {
    // Non-object chunks are skipped without counting them in chunk_count.
    if (!chunk.is_object())
        return 0;
    ctx->chunk_count++;
    // The first chunk that names them fixes the model and the message id.
    if (ctx->model.empty() && store_string(ctx, chunk, "model", &ctx->model, "model name") != 0)
        return 1;
    if (ctx->message_id.empty() && store_string(ctx, chunk, "id", &ctx->message_id, "message id") != 0)
        return 1;
    // Usage may arrive on any chunk, often a last one with empty choices, so it is read before the
    // choices check can return.
    auto usage = chunk.find("usage");
    if (usage != chunk.end() && usage->is_object())
        read_usage(ctx, *usage);
    read_service_error(ctx, chunk);

    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty())
        return 0;
    // Only the first choice is read; chunks for other choices are ignored.
    const Json &choice = (*choices)[0];
    if (!choice.is_object())
        return 0;
    auto delta = choice.find("delta");
    if (delta != choice.end() && delta->is_object()) {
        auto content = delta->find("content");
        if (content != delta->end() && content->is_string()) {
            // The view handed back in *content_delta points into this chunk's string, so it is
            // valid only while the chunk lives.
            const std::string &text = content->get_ref<const std::string &>();
            if (!text.empty()) {
                if (append_capped(ctx, &ctx->text, text, "response text") != 0)
                    return 1;
                if (content_delta)
                    *content_delta = text;
            }
        }
        auto reasoning = delta->find("reasoning_content");
        if (reasoning != delta->end() && reasoning->is_string()) {
            const std::string &text = reasoning->get_ref<const std::string &>();
            if (!text.empty()) {
                if (append_capped(ctx, &ctx->reasoning, text, "reasoning") != 0)
                    return 1;
                if (reasoning_delta)
                    *reasoning_delta = text;
                LOG_FINE("Accumulated reasoning_content: %zu bytes", ctx->reasoning.size());
            }
        }
        auto calls = delta->find("tool_calls");
        if (calls != delta->end() && calls->is_array()) {
            // Copied on every delta so that the tool accumulator enforces the same cap as the text
            // buffers.
            ctx->tools.max_bytes = ctx->max_bytes;
            // Passing text and reasoning sizes as extra bytes makes the tool check apply to the
            // whole reply total, not to tool bytes alone.
            if (tool_accumulator_process_delta(&ctx->tools, *calls, ctx->text.size() + ctx->reasoning.size()) != 0) {
                // An empty tools.error means the accumulator failed without saying why, so a
                // generic message is supplied.
                ctx->error = ctx->tools.error;
                if (ctx->error.empty())
                    ctx->error = "OpenAI stream: out of memory accumulating tool calls";
                return 1;
            }
        }
    }
    auto finish = choice.find("finish_reason");
    if (finish != choice.end() && finish->is_string()) {
        // Every chunk carrying a finish_reason overwrites the previous one, so the last value seen
        // wins.
        if (store_string(ctx, choice, "finish_reason", &ctx->finish_reason, "finish_reason") != 0)
            return 1;
        LOG_DEBUG("OpenAI stream: finish_reason=%s", ctx->finish_reason.c_str());
    }
    return 0;
}

// Arguments a call may keep: empty, JSON, JSON after repair (the repaired
// text handed back), or nested too deeply. The last kind is kept as it came
// so that reading the reply tells the model its arguments were refused, where
// dropping the call would end the turn without a word.
bool arguments_acceptable(const std::string &text, std::string *repaired) {
    // An empty argument string counts as acceptable.
    if (text.empty())
        return true;
    // Well-formed text is the usual case. Checking it builds nothing, where a
    // parse would build a copy of arguments that may be megabytes long; text
    // that checks out would parse, or be refused only for its depth.
    if (Json::accept(text))
        return true;
    JsonParseError why = JSON_PARSE_OK;
    std::string fixed;
    // When the repair yields an empty string, the original text stands and *repaired is left
    // untouched.
    if (tool_args_parse(text, &fixed, &why)) {
        if (repaired && !fixed.empty())
            *repaired = std::move(fixed);
        return true;
    }
    // Of all failures, only a refusal for depth keeps the call; any other unparsable text
    // invalidates it.
    return why == JSON_PARSE_TOO_DEEP;
}

bool slot_is_valid(const PartialToolCall &call, std::string *repaired) {
    // Slots created only as padding for a higher index have no id or name and fail here.
    if (call.id.empty() || call.name.empty())
        return false;
    return arguments_acceptable(call.arguments, repaired);
}

// arguments is taken by value so that callers can move a large text in without a copy.
Json call_to_json(const std::string &id, const std::string &name, std::string arguments) {
    Json function = openai_json_object_with_room(2);
    function["name"] = name;
    function["arguments"] = std::move(arguments);
    Json call = openai_json_object_with_room(3);
    call["id"] = id;
    call["type"] = "function";
    call["function"] = std::move(function);
    return call;
}

// The valid calls in order, repaired where needed. Given the slots as
// mutable, the argument texts move into the result (the slots keep none), so
// that a large call is not held twice.
template <typename Slots>
Json filter_valid_calls(Slots &calls) {
    // Invalid slots are skipped, not replaced, so the output can be shorter than the slot list
    // while keeping order.
    Json out = Json::array();
    for (auto &call : calls) {
        std::string repaired;
        if (!slot_is_valid(call, &repaired)) {
            LOG_WARN("Filtering out invalid streamed tool call: id='%s', name='%s'", call.id.c_str(),
                     call.name.c_str());
            continue;
        }
        if (!repaired.empty()) {
            LOG_WARN("Repaired malformed streamed tool arguments for id='%s', name='%s'", call.id.c_str(),
                     call.name.c_str());
            out.push_back(call_to_json(call.id, call.name, std::move(repaired)));
        } else if constexpr (std::is_const_v<Slots>) {
            out.push_back(call_to_json(call.id, call.name, call.arguments));
        } else {
            // std::exchange leaves each valid slot's arguments empty. Invalid slots keep theirs,
            // and so do repaired ones, whose repaired copy went into the result.
            out.push_back(call_to_json(call.id, call.name, std::exchange(call.arguments, std::string())));
        }
    }
    return out;
}

}  // namespace

// ---- hooks ----

void stream_accumulator_set_default_max_bytes_for_testing(size_t max_bytes) {
    // 0 restores the built-in cap instead of setting a cap that would refuse every byte.
    g_default_max_bytes.store(max_bytes ? max_bytes : STREAM_ACCUMULATOR_MAX_BYTES);
}

int stream_hooks_register(const StreamHooks *hooks) {
    if (!hooks)
        return -1;
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    // Takes the first empty slot, so a handle freed by unregister is reused by the next
    // registration.
    for (int i = 0; i < MAX_HOOK_SETS; i++) {
        if (!g_hooks[i]) {
            g_hooks[i] = *hooks;
            return i;
        }
    }
    LOG_WARN("[Stream] No room for another set of live-display hooks (%d registered)", MAX_HOOK_SETS);
    return -1;
}

void stream_hooks_unregister(int handle) {
    if (handle < 0 || handle >= MAX_HOOK_SETS)
        return;
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    // Streams already running keep their snapshot and still call the removed hooks until they end.
    g_hooks[handle].reset();
}

// ---- tool accumulator ----

std::unique_ptr<ToolCallAccumulator> tool_accumulator_create() {
    try {
        return std::make_unique<ToolCallAccumulator>();
    } catch (const std::exception &) {
        LOG_ERROR("Failed to create tool call accumulator");
        return nullptr;
    }
}

void tool_accumulator_destroy(std::unique_ptr<ToolCallAccumulator> acc) {
    // The accumulator is owned by the parameter, so resetting it frees it here.
    acc.reset();
}

void tool_accumulator_reset(ToolCallAccumulator *acc) {
    if (!acc)
        return;
    // max_bytes is kept, so a lowered cap survives the reset.
    acc->calls.clear();
    acc->bytes = 0;
    acc->error.clear();
}

int tool_accumulator_process_delta(ToolCallAccumulator *acc, const Json &tool_calls, size_t extra_bytes_in_use) {
    if (!acc)
        return -1;
    if (!tool_calls.is_array())
        return 0;
    // Check the whole delta against the cap first so that a refused delta
    // leaves the accumulator as it was.
    size_t added = 0;
    // This pass sums only name and argument sizes of elements shaped like function calls. Nothing
    // is changed until the total passes the check.
    for (const Json &element : tool_calls) {
        if (!element.is_object())
            continue;
        auto function = element.find("function");
        if (function == element.end() || !function->is_object())
            continue;
        auto args = function->find("arguments");
        if (args != function->end() && args->is_string())
            added += args->get_ref<const std::string &>().size();
        auto name = function->find("name");
        if (name != function->end() && name->is_string())
            added += name->get_ref<const std::string &>().size();
    }
    // Example: cap 100, 60 tool bytes held, 30 bytes of text elsewhere, a 20-byte fragment: 60 +
    // 20 + 30 = 110 > 100, so the delta is refused whole.
    if (acc->bytes + added + extra_bytes_in_use > acc->max_bytes) {
        char buf[160];
        snprintf(buf, sizeof buf, "Streamed reply exceeds the limit of %zu bytes; stopped reading it",
                 acc->max_bytes);
        acc->error = buf;
        LOG_ERROR("OpenAI stream: %s (tool call arguments)", buf);
        return -1;
    }
    try {
        for (const Json &element : tool_calls) {
            if (!element.is_object())
                continue;
            auto index_it = element.find("index");
            if (index_it == element.end() || !index_it->is_number_integer())
                continue;
            // Unsigned values are clamped to INT64_MAX so they compare correctly in the range
            // check below instead of wrapping negative.
            int64_t index = index_it->is_number_unsigned() ? (int64_t)std::min<uint64_t>(index_it->get<uint64_t>(),
                                                                                           INT64_MAX)
                                                           : index_it->get<int64_t>();
            // Out-of-range fragments are skipped with a warning, not treated as stream errors.
            if (index < 0 || index > STREAM_MAX_TOOL_CALL_INDEX) {
                LOG_WARN("OpenAI stream: ignoring tool_call delta with index %lld (allowed 0 to %d)",
                         (long long)index, STREAM_MAX_TOOL_CALL_INDEX);
                continue;
            }
            // Growing to index + 1 fills any gap with empty slots. A first fragment at index 2
            // creates slots 0 and 1 empty, and they fail validation unless later fragments fill
            // them.
            if (acc->calls.size() <= (size_t)index)
                acc->calls.resize((size_t)index + 1);
            PartialToolCall &slot = acc->calls[(size_t)index];
            auto id = element.find("id");
            // An id replaces the old one instead of appending, and an empty id is ignored.
            // Subtracting the old size keeps bytes equal to the sum of the lengths.
            if (id != element.end() && id->is_string() && !id->get_ref<const std::string &>().empty()) {
                acc->bytes -= slot.id.size();
                slot.id = id->get<std::string>();
                acc->bytes += slot.id.size();
            }
            auto function = element.find("function");
            if (function == element.end() || !function->is_object())
                continue;
            auto name = function->find("name");
            // Names follow the same rule as ids: replaced, never appended, empty ones ignored.
            if (name != function->end() && name->is_string() && !name->get_ref<const std::string &>().empty()) {
                acc->bytes -= slot.name.size();
                slot.name = name->get<std::string>();
                acc->bytes += slot.name.size();
            }
            auto args = function->find("arguments");
            if (args != function->end() && args->is_string()) {
                const std::string &fragment = args->get_ref<const std::string &>();
                // Argument fragments are concatenated in arrival order; their JSON is checked only
                // when the calls are filtered.
                slot.arguments += fragment;
                acc->bytes += fragment.size();
            }
        }
    } catch (const std::exception &) {
        acc->error = "OpenAI stream: out of memory accumulating tool calls";
        LOG_ERROR("%s", acc->error.c_str());
        return -1;
    }
    return 0;
}

Json tool_accumulator_get_tool_calls(const ToolCallAccumulator *acc) {
    Json out = Json::array();
    if (!acc)
        return out;
    // Returns every slot, padding slots included, with copied arguments; nothing is validated or
    // repaired.
    for (const PartialToolCall &call : acc->calls)
        out.push_back(call_to_json(call.id, call.name, call.arguments));
    return out;
}

int tool_accumulator_count_valid(const ToolCallAccumulator *acc) {
    if (!acc)
        return 0;
    int valid = 0;
    for (const PartialToolCall &call : acc->calls) {
        // With nullptr no repaired text is built; repairable arguments still count as valid.
        if (slot_is_valid(call, nullptr))
            valid++;
    }
    return valid;
}

Json tool_accumulator_filter_valid(const ToolCallAccumulator *acc) {
    if (!acc)
        return Json::array();
    // Through a const pointer the const overload of filter_valid_calls is chosen, so the slots
    // keep their arguments.
    return filter_valid_calls(acc->calls);
}

bool tool_call_has_valid_arguments_json(const Json &function, std::string *repaired_out) {
    if (!function.is_object())
        return false;
    auto args = function.find("arguments");
    // A function object without "arguments" is accepted; only a present, non-string value is
    // refused.
    if (args == function.end())
        return true;
    if (!args->is_string())
        return false;
    return arguments_acceptable(args->get_ref<const std::string &>(), repaired_out);
}

// ---- stream context ----

int openai_streaming_accumulator_init(OpenAIStreamContext *ctx, ConversationState *state) {
    if (!ctx)
        return -1;
    // Read before the context is reset below, so a cap the caller set beforehand survives; 0 takes
    // the process default.
    size_t max_bytes = ctx->max_bytes ? ctx->max_bytes : g_default_max_bytes.load();
    try {
        *ctx = OpenAIStreamContext();
    } catch (const std::exception &) {
        return -1;
    }
    ctx->max_bytes = max_bytes;
    ctx->tools.max_bytes = max_bytes;
    ctx->state = state;
    try {
        // 4096 bytes are reserved up front so the first deltas append without repeated
        // reallocation.
        ctx->text.reserve(4096);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate text buffer for streaming accumulator");
        return -1;
    }
    try {
        ctx->reasoning.reserve(4096);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate reasoning buffer for streaming accumulator");
        return -1;
    }
    try {
        ctx->hooks = hooks_snapshot();
    } catch (const std::exception &) {
        return -1;
    }
    // Drawn last, after every step that can fail, so a context that returns 0 always has a
    // stream_id.
    draw_stream_id(ctx->stream_id);
    return 0;
}

void openai_streaming_accumulator_free(OpenAIStreamContext *ctx) {
    if (!ctx)
        return;
    // Swapping with an empty string releases the capacity; clear() alone would keep the memory.
    std::string().swap(ctx->text);
    std::string().swap(ctx->reasoning);
    ctx->finish_reason.clear();
    ctx->model.clear();
    ctx->message_id.clear();
    // The vector is swapped out for the same reason, so large argument buffers are actually freed.
    std::vector<PartialToolCall>().swap(ctx->tools.calls);
    ctx->tools.bytes = 0;
}

void openai_streaming_context_free(OpenAIStreamContext *ctx) {
    openai_streaming_accumulator_free(ctx);
}

int openai_streaming_process_event(OpenAIStreamContext *ctx, const SseEvent *event, std::string_view *content_delta,
                                   std::string_view *reasoning_delta) {
    if (!ctx || !event)
        return 0;
    // [DONE] only marks the stream complete; it carries no data to merge.
    if (event->type == SSE_EVENT_OPENAI_DONE) {
        LOG_DEBUG("OpenAI stream: received [DONE] marker");
        ctx->done_seen = 1;
        return 0;
    }
    if (event->type != SSE_EVENT_OPENAI_CHUNK)
        return 0;
    // Event types other than chunks and [DONE] are ignored without error.
    if (event->json)
        return process_chunk(ctx, *event->json, content_delta, reasoning_delta);
    // The event parser hands over data it could not parse as nothing: the
    // usual cause is a byte that is not UTF-8 inside a string, and dropping the
    // whole chunk would lose text silently.
    if (event->raw_data.empty())
        return 0;
    JsonParseError why = JSON_PARSE_OK;
    // The parsed chunk is kept in the context, not a local, because the deltas handed back are
    // views into it.
    ctx->recovered_chunk = openai_json_parse_lenient(event->raw_data, &why);
    if (why == JSON_PARSE_TOO_DEEP) {
        // Not a fragment to skip: the reply is malformed, and the call is
        // retried like a plain reply that does not parse.
        ctx->error = "Streamed chunk refused: " + json_depth_message();
        // Marks the failure as worth a retry, unlike a cap or memory error, which leaves
        // error_retryable at 0.
        ctx->error_retryable = 1;
        LOG_ERROR("OpenAI stream: %s (%zu bytes)", ctx->error.c_str(), event->raw_data.size());
        return 1;
    }
    // A chunk that even the lenient parse rejects is skipped, and the stream goes on.
    if (ctx->recovered_chunk.is_discarded()) {
        LOG_WARN("OpenAI stream: ignoring a chunk that is not JSON (%zu bytes)", event->raw_data.size());
        return 0;
    }
    // The deltas handed back point into recovered_chunk, which stays until the next event.
    return process_chunk(ctx, ctx->recovered_chunk, content_delta, reasoning_delta);
}

void openai_streaming_usage_add_cache_fields(const OpenAIStreamContext *ctx, Json *usage) {
    if (!ctx || !usage || !usage->is_object())
        return;
    // Zero counts are left out, so services that never report caching get no cache fields.
    if (ctx->cached_tokens > 0)
        (*usage)["cached_tokens"] = ctx->cached_tokens;
    if (ctx->cache_hit_tokens > 0)
        (*usage)["prompt_cache_hit_tokens"] = ctx->cache_hit_tokens;
    if (ctx->cache_miss_tokens > 0)
        (*usage)["prompt_cache_miss_tokens"] = ctx->cache_miss_tokens;
}

bool openai_streaming_is_complete(const OpenAIStreamContext *ctx) {
    // Either signal counts, since some services end with a finish_reason and no [DONE], and others
    // the reverse.
    return ctx && (ctx->done_seen || !ctx->finish_reason.empty());
}

Json openai_streaming_build_response(OpenAIStreamContext *ctx, bool take_buffers) {
    Json reply = Json::object();
    if (!ctx)
        return reply;
    // Fallbacks keep the document well-formed when no chunk named an id or a model.
    reply["id"] = ctx->message_id.empty() ? std::string("streaming") : ctx->message_id;
    reply["object"] = "chat.completion";
    reply["model"] = ctx->model.empty() ? std::string("unknown") : ctx->model;
    // No chunk's own timestamp is kept, so created is the time the reply is rebuilt, in seconds.
    reply["created"] = (int64_t)time(nullptr);

    // Room for every member first (here and in the choice): adding one past
    // it would copy the text.
    Json message = openai_json_object_with_room(4);
    message["role"] = "assistant";
    // An empty text becomes JSON null, not "", so an assistant message holding only tool calls has
    // null content.
    if (ctx->text.empty())
        message["content"] = nullptr;
    else if (take_buffers)
        message["content"] = std::move(ctx->text);
    else
        message["content"] = ctx->text;
    if (!ctx->reasoning.empty()) {
        size_t bytes = ctx->reasoning.size();
        if (take_buffers)
            message["reasoning_content"] = std::move(ctx->reasoning);
        else
            message["reasoning_content"] = ctx->reasoning;
        LOG_DEBUG("Added reasoning_content to response (%zu bytes)", bytes);
    }
    if (take_buffers) {
        // A moved-from std::string is valid but unspecified; clearing makes the context's buffers
        // surely empty.
        ctx->text.clear();
        ctx->reasoning.clear();
    }
    if (!ctx->tools.calls.empty()) {
        // Taking the buffers empties the slots' arguments: the log sees them first.
        std::string raw_preview =
            log_level_enabled(LOG_LEVEL_DEBUG) ? payload_preview(ctx->tools.calls) : std::string();
        // The mutable overload moves valid arguments out of the slots; the const one copies and
        // leaves the slots as they were.
        Json valid = take_buffers ? filter_valid_calls(ctx->tools.calls)
                                  : filter_valid_calls(std::as_const(ctx->tools.calls));
        LOG_DEBUG("Streaming tool call reconstruction: raw_count=%d, valid_count=%d", (int)ctx->tools.calls.size(),
                  (int)valid.size());
        LOG_DEBUG("Streaming tool call reconstruction raw payload: %s", raw_preview.c_str());
        if (take_buffers) {
            // After a take, bytes is recounted from what the slots still hold: ids, names, and the
            // arguments of calls that were dropped or repaired.
            ctx->tools.bytes = 0;
            for (const PartialToolCall &call : ctx->tools.calls)
                ctx->tools.bytes += call.id.size() + call.name.size() + call.arguments.size();
        }
        LOG_DEBUG("Streaming tool call reconstruction filtered payload: %s", json_calls_preview(valid).c_str());
        // When every call is filtered out, the message gets no tool_calls member at all instead of
        // an empty array.
        if (!valid.empty())
            message["tool_calls"] = std::move(valid);
    }

    Json choice = openai_json_object_with_room(3);
    choice["index"] = 0;
    choice["message"] = std::move(message);
    // A stream with no finish_reason reports "stop".
    choice["finish_reason"] = ctx->finish_reason.empty() ? std::string("stop") : ctx->finish_reason;
    reply["choices"] = Json::array();
    reply["choices"].push_back(std::move(choice));

    Json usage = Json::object();
    usage["prompt_tokens"] = ctx->prompt_tokens;
    usage["completion_tokens"] = ctx->completion_tokens;
    // When the service gave no total, prompt plus completion is summed in int64, so INT32_MAX + 1
    // does not overflow.
    usage["total_tokens"] =
        ctx->total_tokens > 0 ? (int64_t)ctx->total_tokens : (int64_t)ctx->prompt_tokens + ctx->completion_tokens;
    openai_streaming_usage_add_cache_fields(ctx, &usage);
    reply["usage"] = std::move(usage);
    return reply;
}
