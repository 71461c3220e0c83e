/*
 * Turns a conversation into a chat-completions request body and writes JSON compactly for it.
 * Before each build, ensure_tool_results repairs the message list in place under the conversation
 * lock. It drops tool calls without an id, results that answer no call and user messages left
 * empty, then inserts an interrupted-error result after each assistant message whose calls went
 * unanswered. build_messages then maps each role to chat messages: user messages are split into
 * text, tool and image messages, and assistant text, reasoning and calls are folded into one
 * message. openai_json_compact is a hand-written serializer that escapes strings a machine word at
 * a time and reserves its output up front.
 */
#include "providers/openai_messages.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/logger.hpp"
#include "providers/model_capabilities.hpp"
#include "util/json_utils.hpp"

namespace {


// Prints "(null)", so that an empty id stays visible in a log line.
const char *id_or_null(const std::string &id) {
    return id.empty() ? "(null)" : id.c_str();
}

// Images count as answers because a tool can answer with an image block carrying the call's id.
bool answers_a_call(const InternalContent &block) {
    return block.type == CONTENT_TOOL_RESULT || block.type == CONTENT_IMAGE;
}

// ---- ensure_tool_results, one step per function ----

void drop_calls_without_id(std::vector<InternalMessage> &messages) {
    // Only assistant messages are touched. An assistant message left with no blocks is kept; only
    // empty user messages are removed later.
    for (size_t i = 0; i < messages.size(); i++) {
        InternalMessage &msg = messages[i];
        if (msg.role != MESSAGE_ROLE_ASSISTANT)
            continue;
        auto &blocks = msg.contents;
        // remove_if followed by erase keeps the remaining blocks in their order.
        auto removed = std::remove_if(blocks.begin(), blocks.end(), [&](const InternalContent &b) {
            if (b.type != CONTENT_TOOL_CALL || !b.tool_id.empty())
                return false;
            LOG_WARN("ensure_tool_results: Dropping assistant tool_call with missing id (msg %d) - it can never be "
                     "executed or referenced by a valid tool result",
                     (int)i);
            return true;
        });
        blocks.erase(removed, blocks.end());
    }
}

void drop_dangling_results(std::vector<InternalMessage> &messages) {
    // ids collects the id of every call in any assistant message, whether it comes before or after
    // the result. Matching by position is left to match_calls_and_results.
    std::unordered_set<std::string> ids;
    for (const InternalMessage &msg : messages) {
        if (msg.role != MESSAGE_ROLE_ASSISTANT)
            continue;
        for (const InternalContent &b : msg.contents) {
            if (b.type == CONTENT_TOOL_CALL)
                ids.insert(b.tool_id);
        }
    }
    for (InternalMessage &msg : messages) {
        if (msg.role != MESSAGE_ROLE_USER)
            continue;
        auto &blocks = msg.contents;
        auto removed = std::remove_if(blocks.begin(), blocks.end(), [&](const InternalContent &b) {
            // A result stays when its id names some call. A tool result with an empty id is
            // dropped; only the image case below is kept.
            if (!answers_a_call(b) || (!b.tool_id.empty() && ids.count(b.tool_id)))
                return false;
            // An image without a tool id is one the user attached, not a result.
            if (b.type == CONTENT_IMAGE && b.tool_id.empty())
                return false;
            LOG_WARN("ensure_tool_results: Dropping dangling tool result with id='%s' (no matching assistant tool "
                     "call in conversation) - it would cause HTTP 400 on every request",
                     id_or_null(b.tool_id));
            return true;
        });
        blocks.erase(removed, blocks.end());
    }
}

// Runs after the drops above, because removing results can empty a user message that held only
// them. The list is compacted in place and keeps its order.
void drop_empty_user_messages(std::vector<InternalMessage> &messages) {
    size_t out = 0;
    for (size_t i = 0; i < messages.size(); i++) {
        if (messages[i].role == MESSAGE_ROLE_USER && messages[i].contents.empty()) {
            LOG_WARN("ensure_tool_results: Removing empty user message at index %d", (int)out);
            continue;
        }
        if (out != i)
            messages[out] = std::move(messages[i]);
        out++;
    }
    messages.resize(out);
}

// One assistant tool call, in order of appearance. msg is the index of the assistant message that
// holds it.
struct CallRecord {
    std::string id;
    std::string name;
    size_t msg = 0;
    bool answered = false;
};

std::vector<CallRecord> match_calls_and_results(const std::vector<InternalMessage> &messages) {
    std::vector<CallRecord> calls;
    // Only the first call with a given id is ever matched, as services do.
    std::unordered_map<std::string, size_t> first_by_id;
    for (size_t i = 0; i < messages.size(); i++) {
        const InternalMessage &msg = messages[i];
        if (msg.role == MESSAGE_ROLE_ASSISTANT) {
            for (const InternalContent &b : msg.contents) {
                if (b.type != CONTENT_TOOL_CALL)
                    continue;
                LOG_FINE("ensure_tool_results: Found tool call in msg[%d]: id=%s, tool=%s", (int)i, b.tool_id.c_str(),
                         b.tool_name.c_str());
                // emplace does nothing for an id already in the map, so a repeated id keeps
                // pointing at its first call. For example, two calls with id a and one result a
                // leave the second call counted as missing.
                first_by_id.emplace(b.tool_id, calls.size());
                calls.push_back({b.tool_id, b.tool_name, i, false});
            }
            continue;
        }
        if (msg.role != MESSAGE_ROLE_USER)
            continue;
        for (const InternalContent &b : msg.contents) {
            if (!answers_a_call(b) || b.tool_id.empty())
                continue;
            LOG_FINE("ensure_tool_results: Found tool result in msg[%d]: id=%s, tool=%s, is_error=%d, type=%s", (int)i,
                     b.tool_id.c_str(), b.tool_name.c_str(), b.is_error,
                     b.type == CONTENT_IMAGE ? "image" : "tool_result");
            // A result that comes before its call does not answer it: the map
            // only holds the calls seen so far.
            auto it = first_by_id.find(b.tool_id);
            if (it == first_by_id.end()) {
                LOG_FINE("ensure_tool_results: Tool result id=%s has no matching tool call", b.tool_id.c_str());
                continue;
            }
            // Several results for one call only set the flag again, and one result never marks
            // more than one call.
            calls[it->second].answered = true;
            LOG_FINE("ensure_tool_results: Matched result to tool_call[%d]", (int)it->second);
        }
    }
    return calls;
}

// Works from indices taken by match_calls_and_results, so messages must not change between that
// call and this one.
void inject_synthetic_results(ConversationState *state, const std::vector<CallRecord> &calls, int missing) {
    auto &messages = state->messages;
    LOG_WARN("Found %d tool call(s) without matching results - injecting synthetic results", missing);
    std::vector<size_t> owners;
    for (const CallRecord &c : calls) {
        if (!c.answered)
            owners.push_back(c.msg);
    }
    // Sorting in descending order and removing duplicates gives each owner one inserted message.
    // For example, owners 7, 3, 7 become 7, 3: the insert at 8 comes first and leaves the insert
    // at 4 where it was.
    std::sort(owners.begin(), owners.end(), std::greater<size_t>());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    // From the back, so the indices of the messages still to handle stay valid.
    for (size_t owner : owners) {
        // The cap is checked before each insertion. Because owners run from the back, hitting it
        // leaves the calls nearest the start of the conversation without results.
        if (messages.size() >= (size_t)MAX_MESSAGES) {
            LOG_ERROR("Cannot inject tool results - maximum message count reached");
            LOG_ERROR("insert_message_at: Cannot insert - maximum message count reached");
            return;
        }
        InternalMessage synthetic;
        synthetic.role = MESSAGE_ROLE_USER;
        for (const CallRecord &c : calls) {
            if (c.answered || c.msg != owner)
                continue;
            InternalContent &block = synthetic.contents.emplace_back();
            block.type = CONTENT_TOOL_RESULT;
            block.tool_id = c.id;
            // A nameless call still gets a result, labelled "unknown".
            block.tool_name = c.name.empty() ? "unknown" : c.name;
            block.is_error = 1;
            block.tool_result = Json::object();
            block.tool_result["error"] = "Tool execution was interrupted";
            LOG_INFO("Injected synthetic result for tool_call_id=%s, tool=%s", block.tool_id.c_str(),
                     block.tool_name.c_str());
        }
        int added = (int)synthetic.contents.size();
        // Inserted directly after the owner, so the results follow the assistant message that made
        // the calls.
        messages.insert(messages.begin() + (std::ptrdiff_t)owner + 1, std::move(synthetic));
        LOG_DEBUG("insert_message_at: Inserted message at position %d, new count=%d", (int)owner + 1,
                  (int)messages.size());
        LOG_DEBUG("ensure_tool_results: Inserted synthetic results at msg[%d] with %d tool results", (int)owner + 1,
                  added);
    }
}

// ---- request building ----

Json cached_text_part(const std::string &text) {
    // Makes room for the three members set below.
    Json part = openai_json_object_with_room(3);
    part["type"] = "text";
    part["text"] = text;
    // content becomes an array holding one part, so that the part can carry the cache_control
    // marker.
    part["cache_control"] = Json::object({{"type", "ephemeral"}});
    return Json::array({std::move(part)});
}

// For system and compaction messages, only the first non-empty text block is sent; later ones are
// dropped.
const std::string *first_nonempty_text(const InternalMessage &msg) {
    for (const InternalContent &b : msg.contents) {
        if (b.type == CONTENT_TEXT && !b.text.empty())
            return &b.text;
    }
    return nullptr;
}

Json image_message(const InternalContent &b) {
    std::string url;
    // 14 covers the fixed "data:" and ";base64," pieces (5 + 8 = 13 bytes) with one byte to spare.
    url.reserve(b.mime_type.size() + b.base64_data.size() + 14);
    url += "data:";
    url += b.mime_type;
    url += ";base64,";
    url += b.base64_data;
    Json image_url = Json::object();
    image_url["url"] = std::move(url);
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(image_url);
    Json msg = Json::object();
    msg["role"] = "user";
    // Each image becomes a user message of its own with a single image_url part, holding the
    // base64 data inline as a data URL.
    msg["content"] = Json::array({std::move(part)});
    return msg;
}

Json tool_message(const std::string &id, std::string content) {
    Json msg = Json::object();
    msg["role"] = "tool";
    msg["tool_call_id"] = id;
    msg["content"] = std::move(content);
    return msg;
}

// One user message can yield several chat messages, in block order: a user message for each text,
// a tool message for each result, and for each image an image message, preceded by a tool message
// when the image answers a call.
void add_user_messages(Json &out, const InternalMessage &msg, bool caching, bool is_last) {
    for (const InternalContent &b : msg.contents) {
        switch (b.type) {
        case CONTENT_TEXT: {
            if (b.text.empty())
                break;
            Json m = Json::object();
            m["role"] = "user";
            // Only text in the final message of the conversation is marked for caching; earlier
            // user text goes out as a plain string.
            if (caching && is_last)
                m["content"] = cached_text_part(b.text);
            else
                m["content"] = b.text;
            out.push_back(std::move(m));
            break;
        }
        case CONTENT_TOOL_RESULT:
            // The result JSON is sent as compact text, because a tool message's content is a
            // string here.
            out.push_back(tool_message(b.tool_id, openai_json_compact(b.tool_result)));
            break;
        case CONTENT_IMAGE:
            // A tool image gets a text tool message that answers its call by id, then the image
            // itself as user content. A user-attached image has no id and gets only the image
            // message.
            if (!b.tool_id.empty())
                out.push_back(tool_message(b.tool_id, "Image uploaded successfully"));
            out.push_back(image_message(b));
            break;
        default:
            break;
        }
    }
}

Json assistant_message(const InternalMessage &msg, int index, bool preserve_reasoning) {
    const std::string *text = nullptr;
    Json calls = Json::array();
    for (const InternalContent &b : msg.contents) {
        if (b.type == CONTENT_TEXT && !b.text.empty())
            text = &b.text;  // the last one wins
        if (b.type != CONTENT_TOOL_CALL)
            continue;
        Json function = Json::object();
        function["name"] = b.tool_name;
        // A null tool_input is sent as "{}", so arguments are always the text of a JSON value.
        function["arguments"] = b.tool_input.is_null() ? std::string("{}") : openai_json_compact(b.tool_input);
        Json call = Json::object();
        call["id"] = b.tool_id;
        call["type"] = "function";
        call["function"] = std::move(function);
        calls.push_back(std::move(call));
    }
    Json m = Json::object();
    m["role"] = "assistant";
    // With reasoning preserved, an assistant message always carries a string content, "" when it
    // had no text. Otherwise a message without text gets null content.
    if (text)
        m["content"] = *text;
    else if (preserve_reasoning)
        m["content"] = "";
    else
        m["content"] = nullptr;
    if (preserve_reasoning) {
        const std::string *reasoning = nullptr;
        // Reasoning is looked for first on text blocks, then on tool calls, which is where the
        // parsers put it when there is no text. Only one reasoning string is ever sent.
        for (const InternalContent &b : msg.contents) {
            if (b.type == CONTENT_TEXT && !b.reasoning_content.empty()) {
                reasoning = &b.reasoning_content;
                LOG_FINE("Found reasoning_content on text content block (text %s)", b.text.empty() ? "empty" : "present");
                break;
            }
        }
        for (size_t k = 0; !reasoning && k < msg.contents.size(); k++) {
            const InternalContent &b = msg.contents[k];
            if (b.type == CONTENT_TOOL_CALL && !b.reasoning_content.empty()) {
                reasoning = &b.reasoning_content;
                LOG_FINE("Found reasoning_content on tool call content block");
            }
        }
        // The member is always present when preserve_reasoning is set: "" if no block had
        // reasoning.
        m["reasoning_content"] = reasoning ? *reasoning : std::string();
        LOG_FINE("Including reasoning_content in assistant message (msg %d)", index);
    }
    if (!calls.empty())
        m["tool_calls"] = std::move(calls);
    return m;
}

Json build_messages(const std::vector<InternalMessage> &messages, bool caching, bool preserve_reasoning) {
    Json out = Json::array();
    for (size_t i = 0; i < messages.size(); i++) {
        const InternalMessage &msg = messages[i];
        switch (msg.role) {
        case MESSAGE_ROLE_SYSTEM:
        // Compaction summaries go out as system messages, but only real system messages are marked
        // for caching.
        case MESSAGE_ROLE_AUTO_COMPACTION: {
            const std::string *text = first_nonempty_text(msg);
            if (!text) {
                LOG_DEBUG("Skipping %s message %d without text",
                          msg.role == MESSAGE_ROLE_SYSTEM ? "system" : "compaction", (int)i);
                break;
            }
            Json m = Json::object();
            m["role"] = "system";
            if (caching && msg.role == MESSAGE_ROLE_SYSTEM)
                m["content"] = cached_text_part(*text);
            else
                m["content"] = *text;
            out.push_back(std::move(m));
            break;
        }
        case MESSAGE_ROLE_USER:
            // is_last compares against the whole list, so only a user message at the very end gets
            // the cache marker.
            add_user_messages(out, msg, caching, i + 1 == messages.size());
            break;
        case MESSAGE_ROLE_ASSISTANT:
            out.push_back(assistant_message(msg, (int)i, preserve_reasoning));
            break;
        default:
            // Any other role is skipped with a warning rather than failing the build.
            LOG_WARN("Unhandled message role %d at index %d, skipping", (int)msg.role, (int)i);
            break;
        }
    }
    return out;
}

// Logs only; the request is sent whatever the counts are. It reads "role" as a string, which every
// message built above has.
void log_validation(const Json &messages) {
    int calls = 0;
    int results = 0;
    for (const Json &m : messages) {
        const std::string &role = m["role"].get_ref<const std::string &>();
        if (role == "tool") {
            results++;
        } else if (role == "assistant") {
            auto it = m.find("tool_calls");
            if (it != m.end())
                calls += (int)it->size();
        }
    }
    LOG_DEBUG("Request validation: %d messages, %d tool_calls, %d tool_results", (int)messages.size(), calls,
              results);
    // Only fewer results than calls is warned about; more results pass without a warning.
    if (results < calls)
        LOG_WARN("Request may be invalid: %d tool_calls but only %d tool_results", calls, results);
}

}  // namespace

// The drops run before matching, so the indices that the matching records are the final positions
// the insertion uses.
void ensure_tool_results(ConversationState *state) {
    if (!state)
        return;
    auto &messages = state->messages;
    // An allocation failure part way through leaves messages as the completed steps made them;
    // nothing is rolled back.
    try {
        drop_calls_without_id(messages);
        drop_dangling_results(messages);
        drop_empty_user_messages(messages);
        std::vector<CallRecord> calls = match_calls_and_results(messages);
        int missing = 0;
        for (const CallRecord &c : calls) {
            if (c.answered)
                continue;
            missing++;
            // The loop position is recovered from the element's address.
            LOG_DEBUG("ensure_tool_results: Missing result for tool_call[%d]: id=%s, tool=%s, from msg[%d]",
                      (int)(&c - calls.data()), c.id.c_str(), c.name.c_str(), (int)c.msg);
        }
        LOG_DEBUG("ensure_tool_results: Summary: %d total tool calls, %d missing results", (int)calls.size(), missing);
        if (missing == 0) {
            LOG_DEBUG("ensure_tool_results: All tool calls have matching results - no action needed");
            return;
        }
        inject_synthetic_results(state, calls, missing);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate memory for synthetic tool results");
    }
}

// nullopt leaves max_completion_tokens out of the request altogether. That happens when no
// positive maximum is configured.
std::optional<int> openai_output_token_budget(const ConversationState *state) {
    if (!state || state->max_tokens <= 0)
        return std::nullopt;
    int max_tokens = state->max_tokens;
    // Without a prompt count or a known context limit there is nothing to subtract from, so the
    // configured maximum goes out unchanged.
    if (state->last_prompt_tokens <= 0 || state->context_limit <= 0)
        return max_tokens;
    // This is the room left after the last prompt and OPENAI_CONTEXT_RESERVE_TOKENS, capped at
    // max_tokens.
    int safe = get_safe_max_tokens(state->model.c_str(), state->last_prompt_tokens, max_tokens,
                                   OPENAI_CONTEXT_RESERVE_TOKENS);
    // The floor is the smaller of max_tokens and OPENAI_MIN_OUTPUT_TOKENS, so the request never
    // asks for more than the configured maximum.
    int floor = std::min(max_tokens, OPENAI_MIN_OUTPUT_TOKENS);
    if (safe >= floor)
        return safe;
    // The window looks full. A budget of 0 (or a handful of tokens) is no
    // answer: every service rejects 0, and the prompt count may be stale after
    // compaction. Ask for a usable budget and let the service say the context
    // is too long, which the retry layer knows how to recover from.
    LOG_WARN("[OpenAI] Context nearly full (prompt=%d, max_tokens=%d): requesting %d output tokens instead of %d",
             state->last_prompt_tokens, max_tokens, floor, safe);
    return floor;
}

std::optional<Json> build_openai_request_with_reasoning(ConversationState *state, bool enable_caching,
                                                        bool preserve_reasoning) {
    if (!state) {
        LOG_ERROR("ConversationState is NULL");
        return std::nullopt;
    }
    try {
        // Makes room for model, max_completion_tokens, messages and tools, plus the members the
        // caller may add afterwards.
        Json request = openai_json_object_with_room(4 + OPENAI_REQUEST_EXTRA_MEMBERS);
        {
            // The lock covers the repair and the read of messages. If it cannot be taken, nullopt
            // is returned with no log line.
            ConversationLock lock(state);
            if (!lock.locked())
                return std::nullopt;
            // Repairs run on every build, so a turn interrupted before its results were added
            // still sends a result for each call, up to the message cap.
            ensure_tool_results(state);
            LOG_DEBUG("Building OpenAI request (messages: %d, caching: %s, reasoning: %s)",
                      (int)state->messages.size(), enable_caching ? "enabled" : "disabled",
                      preserve_reasoning ? "preserve" : "discard");
            request["model"] = state->model;
            if (std::optional<int> budget = openai_output_token_budget(state))
                request["max_completion_tokens"] = *budget;
            request["messages"] = build_messages(state->messages, enable_caching, preserve_reasoning);
        }
        // Runs after the lock is released and reads only the built request.
        log_validation(request["messages"]);
        // The tool catalogue hook is also called after the lock is released. A null result sends
        // no tools without a warning.
        if (auto fn = state->hooks.tool_definitions) {
            Json tools = fn(state, enable_caching);
            // Services reject an empty "tools" array, so no tools means no member.
            if (tools.is_array() && !tools.empty())
                request["tools"] = std::move(tools);
            else if (!tools.is_array() && !tools.is_null())
                LOG_WARN("[OpenAI] Tool catalogue is not an array; sending no tools");
        }
        LOG_DEBUG("OpenAI request built successfully");
        return request;
    } catch (const std::exception &e) {
        LOG_ERROR("Failed to build OpenAI request: %s", e.what());
        return std::nullopt;
    }
}

std::optional<Json> build_openai_request(ConversationState *state, bool enable_caching) {
    return build_openai_request_with_reasoning(state, enable_caching, false);
}

namespace {

// Every ASCII byte as written inside a JSON string: itself, or the escape
// the JSON library writes for it. Padded to 8 bytes, so that one fixed-size
// copy writes any of them and the length says how much of it counts.
struct EscapeText {
    char text[8];
    unsigned char len;
};
struct AsciiTexts {
    EscapeText of[128] = {};
    constexpr AsciiTexts() {
        for (int c = 0; c < 128; c++)
            of[c] = {{(char)c}, 1};
        const char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; c++)
            of[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
        of[(int)'\b'] = {{'\\', 'b'}, 2};
        of[(int)'\f'] = {{'\\', 'f'}, 2};
        of[(int)'\n'] = {{'\\', 'n'}, 2};
        of[(int)'\r'] = {{'\\', 'r'}, 2};
        of[(int)'\t'] = {{'\\', 't'}, 2};
        of[(int)'"'] = {{'\\', '"'}, 2};
        of[(int)'\\'] = {{'\\', '\\'}, 2};
    }
};
constexpr AsciiTexts ascii_text;

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
size_t utf8_length(const unsigned char *p, size_t n) {
    // Returns 0 for a stray continuation byte, the lead bytes C0 and C1, leads above F4,
    // surrogates (ED A0..BF), overlong forms (E0 80..9F, F0 80..8F) and code points above U+10FFFF
    // (F4 90 and up). A sequence cut off by the end also gives 0, because cont checks k < n. For
    // example, E2 82 AC gives 3.
    unsigned char c = p[0];
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

// The bytes of w that need attention, each marked by its high bit: control
// bytes, '"', '\\' and bytes from 0x80 up. Borrows can mark bytes above a
// marked one falsely, never below it, so the lowest mark is always real.
static_assert(std::endian::native == std::endian::little, "special_marks reads words as little-endian");
inline uint64_t special_marks(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    uint64_t quote = w ^ (ones * '"');
    uint64_t slash = w ^ (ones * '\\');
    // A byte's high bit ends up set when the byte is below 0x20 (subtracting 0x20 wraps), equals
    // '"' or '\\' (the xor makes it 0, and 0 minus 1 wraps to FF), or already had it set (the
    // final | w). For example, a byte 0x22 xors to 0 and leaves FF after the subtraction.
    return ((w - ones * 0x20) | (quote - ones) | (slash - ones) | w) & highs;
}

// Appends s as a JSON string: the escapes the JSON library writes, UTF-8
// kept as it is, each byte of an ill-formed sequence replaced by U+FFFD.
// Tool output is full of quotes, backslashes and line breaks, so a word with
// something to escape is the common case: an ASCII word goes through the
// table byte by byte without a branch, and everything is gathered in a stack
// buffer because appending each short piece to the string costs more than
// the piece itself.
void write_string(std::string &out, const std::string &s) {
    // BUF is the fill level at which the buffer is flushed.
    constexpr size_t BUF = 4096;
    constexpr size_t SLACK = 64;  // the most one step writes: 8 escapes of 6 bytes, the last padded to 8
    char buf[BUF + SLACK];
    size_t b = 0;
    const unsigned char *p = (const unsigned char *)s.data();
    const size_t n = s.size();
    size_t i = 0;
    buf[b++] = '"';
    while (i < n) {
        // Flushing at the top of each step keeps b below BUF when a step starts, so the slack
        // absorbs even the widest step.
        if (b >= BUF) {
            out.append(buf, b);
            b = 0;
        }
        // Word steps need 8 bytes left in s; the last 7 or fewer bytes always go byte by byte.
        if (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            uint64_t marks = special_marks(w);
            if (marks == 0) {
                // No marks means 8 plain ASCII bytes, copied as one word.
                memcpy(buf + b, &w, 8);
                i += 8;
                b += 8;
                continue;
            }
            // All ASCII, but with something to escape: every byte goes through the table, writing
            // 8 bytes each time and keeping len of them. For example, a"b becomes a\"b.
            if ((w & 0x8080808080808080ull) == 0) {
                for (size_t k = 0; k < 8; k++) {
                    const EscapeText &e = ascii_text.of[p[i + k]];
                    memcpy(buf + b, e.text, 8);
                    b += e.len;
                }
                i += 8;
                continue;
            }
            // A byte from 0x80 up: copy the plain bytes before the first
            // mark (the lowest byte in memory on a little-endian machine).
            size_t k = (size_t)std::countr_zero(marks) / 8;
            // All 8 bytes are copied but only k are counted. The marked byte at i is handled alone
            // below, and it may be a control byte or a quote rather than the high byte.
            memcpy(buf + b, &w, 8);
            i += k;
            b += k;
        }
        // This point is reached for a tail shorter than 8 bytes, and for the first marked byte of
        // a word that holds non-ASCII bytes.
        unsigned char c = p[i];
        if (c >= 0x80) {
            size_t len = utf8_length(p + i, n - i);
            // Only the lead byte is replaced and skipped; the next byte is examined afresh. For
            // example, the two bytes C3 28 give U+FFFD followed by "(".
            if (len == 0) {
                memcpy(buf + b, "\xEF\xBF\xBD", 3);
                b += 3;
                i++;
            } else {
                memcpy(buf + b, p + i, len);
                b += len;
                i += len;
            }
            continue;
        }
        const EscapeText &e = ascii_text.of[c];
        memcpy(buf + b, e.text, 8);
        b += e.len;
        i++;
    }
    buf[b++] = '"';
    out.append(buf, b);
}

// Keys come in the order the object iterates them, and no spaces are written anywhere.
void write_value(std::string &out, const Json &v) {
    switch (v.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out.push_back(',');
            first = false;
            write_string(out, it.key());
            out.push_back(':');
            write_value(out, it.value());
        }
        out.push_back('}');
        break;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json &e : v) {
            if (!first)
                out.push_back(',');
            first = false;
            write_value(out, e);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::string:
        write_string(out, v.get_ref<const std::string &>());
        break;
    case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        break;
    case Json::value_t::null:
        out.append("null");
        break;
    case Json::value_t::number_integer:
        // Integers are printed with to_string instead of going through the library's dump.
        out.append(std::to_string(v.get<int64_t>()));
        break;
    case Json::value_t::number_unsigned:
        out.append(std::to_string(v.get<uint64_t>()));
        break;
    default:
        // Floating-point numbers (and anything rarer) in the library's own
        // shortest round-trip form.
        out.append(json_dump(v));
        break;
    }
}

// Bytes the compact text will take at least: strings plus a little per
// value. Reserving it once spares the repeated regrowth of megabyte texts.
size_t size_hint(const Json &v) {
    // Only an estimate, used just to reserve. 4 per member covers the key's quotes, the colon and
    // the comma; 8 is a flat allowance for a number, boolean or null.
    switch (v.type()) {
    case Json::value_t::object: {
        size_t n = 2;
        for (auto it = v.begin(); it != v.end(); ++it)
            n += it.key().size() + 4 + size_hint(it.value());
        return n;
    }
    case Json::value_t::array: {
        size_t n = 2;
        for (const Json &e : v)
            n += 1 + size_hint(e);
        return n;
    }
    case Json::value_t::string:
        return v.get_ref<const std::string &>().size() + 2;
    default:
        return 8;
    }
}

}  // namespace

Json openai_json_object_with_room(size_t members) {
    Json object = Json::object();
    // Reserves the object's member storage up front, so the members added next do not regrow it.
    object.get_ref<Json::object_t &>().reserve(members);
    return object;
}

std::string openai_json_compact(const Json &value) {
    std::string out;
    size_t hint = size_hint(value);
    // Escapes add to the hint: a tenth or more for source code and other
    // tool output, about a fifth for JSON text printed inside JSON (tool
    // results in a request body). Running past the reservation would copy the
    // whole text into one twice its size; reserving more costs only address
    // space, as pages never written are never mapped.
    out.reserve(hint + hint / 4 + 16);
    write_value(out, value);
    return out;
}
