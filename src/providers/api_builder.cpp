/*
 * Turns a ConversationState into one chat-completions request body, and supplies small helpers the
 * providers share. build_request_json_from_state wraps build_request_locked in a catch-all. That
 * function takes the conversation lock, repairs tool results unless the state is a side request,
 * and hands each message by role to an appender that pushes one or more wire messages onto a
 * shared array. The lock is dropped before the tool catalogue hook runs. The catalogue is then
 * checked for duplicate names, attached only when non-empty, and the whole object is serialized
 * compactly. Caching is read once per build and only adds cache_control markers to text parts.
 */
#include "providers/api_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "util/logger.hpp"
#include "providers/openai_messages.hpp"
#include "util/env_utils.hpp"
#include "util/json_utils.hpp"

namespace {


// One-line JSON text. Tool results and call arguments go on the wire as this string, not as nested
// JSON.
std::string compact(const Json &value) {
    return json_dump(value);
}

Json text_part(const std::string &text) {
    return Json{{"type", "text"}, {"text", text}};
}

// Embeds the image as a data URL, "data:<mime>;base64,<data>", built in one reserved string and
// moved into the part.
Json image_part(const InternalContent &block) {
    Json part = {{"type", "image_url"}, {"image_url", Json::object()}};
    std::string url;
    url.reserve(block.mime_type.size() + block.base64_data.size() + 14);
    url.append("data:").append(block.mime_type).append(";base64,").append(block.base64_data);
    part["image_url"]["url"] = std::move(url);
    return part;
}

// Chooses the user path: a single tool_result block anywhere sends the whole message through
// append_tool_result_user.
bool has_tool_result(const InternalMessage &msg) {
    for (const InternalContent &block : msg.contents)
        if (block.type == CONTENT_TOOL_RESULT)
            return true;
    return false;
}

// Only the first non-empty text block becomes a system message; a compaction message without text
// adds nothing to the request.
void append_auto_compaction(Json &out, const InternalMessage &msg) {
    for (const InternalContent &block : msg.contents) {
        if (block.type == CONTENT_TEXT && !block.text.empty()) {
            out.push_back(Json{{"role", "system"}, {"content", block.text}});
            return;
        }
    }
}

void append_system(Json &out, const InternalMessage &msg, bool caching) {
    Json m = {{"role", "system"}};
    // Only the first block is used, and only when it is text; otherwise the system message goes
    // out with no content key.
    if (!msg.contents.empty() && msg.contents[0].type == CONTENT_TEXT) {
        Json part = text_part(msg.contents[0].text);
        if (caching)
            add_cache_control(part);
        m["content"] = Json::array({std::move(part)});
    }
    out.push_back(std::move(m));
}

// A user message holding only text and images. The newest messages go as
// parts so the cache marker can sit on the very last one; older ones as plain
// text, which is all a cached prefix needs.
void append_plain_user(Json &out, const InternalMessage &msg, bool near_end, bool is_last, bool caching) {
    Json m = {{"role", "user"}};
    // A message with no blocks is still sent, as {"role": "user"} with no content key.
    if (msg.contents.empty()) {
        out.push_back(std::move(m));
        return;
    }
    // near_end covers the last three messages: with 10 messages, indexes 7, 8 and 9 go as parts,
    // but only index 9 marks its text parts. Without caching, every message takes the plain
    // branch.
    if (near_end && caching) {
        Json parts = Json::array();
        for (const InternalContent &block : msg.contents) {
            if (block.type == CONTENT_TEXT && !block.text.empty()) {
                Json part = text_part(block.text);
                if (is_last)
                    add_cache_control(part);
                parts.push_back(std::move(part));
            } else if (block.type == CONTENT_IMAGE) {
                parts.push_back(image_part(block));
            }
        }
        m["content"] = std::move(parts);
    } else if (msg.contents[0].type == CONTENT_TEXT) {
        m["content"] = msg.contents[0].text;
    }
    out.push_back(std::move(m));
}

// Tool results travel in one user message of ours but become one "tool"
// message each on the wire; the message's own text goes first.
void append_tool_result_user(Json &out, const InternalMessage &msg, bool is_last, bool caching) {
    // First pass gathers the message's text parts into one user message, so they precede every
    // tool message this message produces.
    Json texts = Json::array();
    for (const InternalContent &block : msg.contents) {
        if (block.type != CONTENT_TEXT || block.text.empty())
            continue;
        Json part = text_part(block.text);
        if (is_last && caching)
            add_cache_control(part);
        texts.push_back(std::move(part));
    }
    if (!texts.empty())
        out.push_back(Json{{"role", "user"}, {"content", std::move(texts)}});

    // Second pass keeps the block order of results and images. An image with a tool_id first
    // answers its call with a fixed tool message, then travels in a separate user message as an
    // image part.
    for (const InternalContent &block : msg.contents) {
        if (block.type == CONTENT_TOOL_RESULT) {
            out.push_back(Json{{"role", "tool"},
                               {"tool_call_id", block.tool_id},
                               {"content", compact(block.tool_result)}});
        } else if (block.type == CONTENT_IMAGE) {
            if (!block.tool_id.empty())
                out.push_back(Json{{"role", "tool"},
                                   {"tool_call_id", block.tool_id},
                                   {"content", "Image uploaded successfully"}});
            out.push_back(Json{{"role", "user"}, {"content", Json::array({image_part(block)})}});
        }
    }
}

void append_assistant(Json &out, const InternalMessage &msg) {
    Json m = {{"role", "assistant"}, {"content", nullptr}};
    const std::string *last_text = nullptr;
    Json calls = Json::array();
    for (const InternalContent &block : msg.contents) {
        // Only the last non-empty text block survives, since later ones overwrite the pointer; it
        // stays valid because msg outlives this function.
        if (block.type == CONTENT_TEXT && !block.text.empty()) {
            last_text = &block.text;
        } else if (block.type == CONTENT_TOOL_CALL) {
            calls.push_back(Json{{"id", block.tool_id},
                                 {"type", "function"},
                                 {"function", {{"name", block.tool_name}, {"arguments", compact(block.tool_input)}}}});
        }
    }
    if (last_text)
        m["content"] = *last_text;
    if (!calls.empty())
        m["tool_calls"] = std::move(calls);
    out.push_back(std::move(m));
}

// The first name that occurs twice in a catalogue (nested or flat form), or empty.
std::string first_duplicate_tool_name(const Json &tools) {
    // Names seen so far; an insert reporting false means the name was already present. Example:
    // [{"function":{"name":"a"}}, {"name":"a"}] returns "a". Entries that are not objects, or that
    // have a missing or non-string name, are skipped.
    std::set<std::string> seen;
    for (const Json &tool : tools) {
        if (!tool.is_object())
            continue;
        const Json *name = nullptr;
        auto fn = tool.find("function");
        // A "function" key holding an object decides the name; a top-level name is read only when
        // that key is absent or not an object.
        if (fn != tool.end() && fn->is_object()) {
            auto it = fn->find("name");
            if (it != fn->end())
                name = &*it;
        } else {
            auto it = tool.find("name");
            if (it != tool.end())
                name = &*it;
        }
        if (!name || !name->is_string())
            continue;
        if (!seen.insert(name->get<std::string>()).second)
            return name->get<std::string>();
    }
    return {};
}

}  // namespace

// The value is compared exactly: unset, empty, "0", "True" or "yes" all leave caching on.
bool api_builder_caching_enabled() {
    const char *v = std::getenv("DISABLE_PROMPT_CACHING");
    if (!v)
        return true;
    return !(std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "TRUE") == 0);
}

int is_streaming_enabled(const ConversationState *state) {
    // A state always wins over the environment. The variable is read only when state is null, and
    // an empty value counts as off.
    if (state)
        return state->side_request ? 0 : (state->streaming_enabled ? 1 : 0);
    const char *v = std::getenv("VORNIX_ENABLE_STREAMING");
    return (v && *v && env_is_truthy(v)) ? 1 : 0;
}

// An existing cache_control on the object is overwritten; arrays and scalars are left untouched.
void add_cache_control(Json &object) {
    if (object.is_object())
        object["cache_control"] = Json{{"type", "ephemeral"}};
}

int replace_tool_result_with_error(InternalContent *block, const char *text) {
    if (!block || !text)
        return 0;
    block->tool_result = Json{{"error", text}};
    block->is_error = 1;
    return 1;
}

namespace {

std::optional<std::string> build_request_locked(ConversationState *state) {
    // RAII lock, released on every return or exception path; a failed lock yields nullopt instead
    // of reading the messages.
    ConversationLock lock(state);
    if (!lock.locked())
        return std::nullopt;

    // Runs before the messages are read, so the loop below walks the repaired list; side requests
    // are sent as they stand.
    if (!state->side_request)
        ensure_tool_results(state);

    bool caching = api_builder_caching_enabled();
    // A reference into the locked state, used only before lock.release() below.
    const std::vector<InternalMessage> &msgs = state->messages;
    int count = (int)msgs.size();
    LOG_DEBUG("Building request (caching: %s, messages: %d)", caching ? "enabled" : "disabled", count);

    // Room for "tools" after the messages: adding it past the room would copy them.
    Json request = openai_json_object_with_room(4);
    request["model"] = state->model;
    // Shares the chat-completions builder's budget: cut to fit after the last
    // prompt, never below a usable floor, left out when max_tokens is unset.
    if (std::optional<int> budget = openai_output_token_budget(state))
        request["max_completion_tokens"] = *budget;

    Json out = Json::array();
    for (int i = 0; i < count; i++) {
        const InternalMessage &msg = msgs[(size_t)i];
        bool is_last = i == count - 1;
        switch (msg.role) {
        case MESSAGE_ROLE_AUTO_COMPACTION:
            append_auto_compaction(out, msg);
            break;
        case MESSAGE_ROLE_SYSTEM:
            append_system(out, msg, caching);
            break;
        case MESSAGE_ROLE_USER:
            if (has_tool_result(msg))
                append_tool_result_user(out, msg, is_last, caching);
            else
                append_plain_user(out, msg, i >= count - 3, is_last, caching);
            break;
        case MESSAGE_ROLE_ASSISTANT:
            append_assistant(out, msg);
            break;
        // Unknown roles are still sent, as assistant messages, instead of being dropped.
        default:
            LOG_WARN("Unhandled message role %d at index %d in api_builder, treating as assistant", (int)msg.role,
                     i);
            append_assistant(out, msg);
            break;
        }
    }
    request["messages"] = std::move(out);

    // Released once the messages are in the request; nothing from msgs is touched afterwards.
    lock.release();

    // Outside the lock: the catalogue may read the conversation itself.
    Json tools = Json::array();
    if (auto fn = state->hooks.tool_definitions) {
        tools = fn(state, caching);
        // A hook returning a non-array sends no tools: null is accepted silently, and any other
        // value logs a warning.
        if (!tools.is_array()) {
            if (!tools.is_null())
                LOG_WARN("Tool catalogue is not an array; sending no tools");
            tools = Json::array();
        }
    }
    // A duplicate is only reported, and the request still carries every definition. The on-screen
    // notice goes out only when state->tui is set.
    std::string duplicate = first_duplicate_tool_name(tools);
    if (!duplicate.empty()) {
        LOG_ERROR("Duplicate tool name detected: '%s'", duplicate.c_str());
        if (state->tui) {
            std::string line = "ERROR: Duplicate tool definition detected: '" + duplicate +
                               "'. This will cause API errors. Please check your tool configuration.";
            conversation_notify(state, line.c_str());
        }
    }
    // Services refuse an empty "tools" array; a conversation without tools
    // simply leaves the key out.
    if (!tools.empty())
        request["tools"] = std::move(tools);

    // Serialization errors throw, and the caller's catch turns them into nullopt.
    std::string text = compact(request);
    LOG_DEBUG("Request built successfully (size: %zu bytes)", text.size());
    return text;
}

}  // namespace

// Public entry: any std::exception raised while building is logged and reported as nullopt, and
// the lock's destructor has already freed it during unwinding.
std::optional<std::string> build_request_json_from_state(ConversationState *state) {
    if (!state) {
        LOG_ERROR("ConversationState is NULL");
        return std::nullopt;
    }
    try {
        return build_request_locked(state);
    } catch (const std::exception &e) {
        LOG_ERROR("Failed to build request: %s", e.what());
        return std::nullopt;
    }
}
