/*
 * Turns chat-completion replies into the program's own shapes along two paths. A live reply goes
 * through openai_parse_chat_completion_response, which moves the message text into an ApiResponse
 * and hands the rest of the message to fill_from_message for reasoning and tool calls. A reply
 * stored with a session goes through parse_openai_response or add_assistant_message_openai into
 * conversation content blocks. Responses-format output is first rebuilt as a chat message by
 * openai_message_from_responses_output, so the same readers apply to it. Tool-call arguments
 * arrive as JSON text and go through tool_args_parse, which may repair them. Allocation failures
 * are caught and reported as -1, nullptr or nullopt.
 */
#include "providers/openai_chat_parser.hpp"

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "util/logger.hpp"
#include "providers/tool_arg_repair.hpp"
#include "util/json_utils.hpp"
#include "util/output_utils.hpp"

namespace {

// A null label and an empty label both fall back to "OpenAI", so every log line names a source.
const char *label_or_default(const char *label) {
    return label && *label ? label : "OpenAI";
}

// These are the six ASCII whitespace bytes. Bytes from 0x80 up are never blank, so UTF-8 text at
// either end of a string is kept.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into s, valid only while s lives. For example, " \n hi \t" gives "hi", and an
// all-blank string gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}


// Copies a reply string into a tool-call field, mapping a missing or non-string value to "".
std::string string_member(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// The arguments of one reply tool call as an object, repairing almost-JSON
// text. Unusable arguments give an empty object with a warning rather than
// dropping the call: the conversation keeps the call either way, and a call
// the loop never runs would end the turn with no answer and leave the model an
// invented "interrupted" result on the next request.
// Arguments nested too deeply are refused with *error set: the call is kept
// and answered with that error, so the model can send it again.
Json tool_call_arguments(const Json &function, const char *label, int index, const std::string &name,
                         std::string *error) {
    // Absent and null arguments are the ordinary no-argument case and pass without a warning.
    auto it = function.find("arguments");
    if (it == function.end() || it->is_null())
        return Json::object();
    // Any non-string value, even one that is already an object, is replaced by an empty object
    // with a warning; only JSON text is parsed.
    if (!it->is_string()) {
        LOG_WARN("%s: tool_call at index %d ('%s'): 'arguments' is not a string, using empty object", label,
                 index, name.c_str());
        return Json::object();
    }
    const std::string &text = it->get_ref<const std::string &>();
    // An empty string means no arguments and is never handed to the parser.
    if (text.empty())
        return Json::object();
    std::string repaired;
    JsonParseError why = JSON_PARSE_OK;
    // repaired is non-empty only when the text needed repair before it parsed. why records the
    // cause of a failure, so too-deep text can be told apart from bad syntax.
    std::optional<Json> parsed = tool_args_parse(text, &repaired, &why);
    // Only the depth refusal sets *error. A syntax failure still gives an empty object with no
    // error, and the call goes forward with it.
    if (!parsed && why == JSON_PARSE_TOO_DEEP) {
        LOG_WARN("%s: tool_call at index %d ('%s'): 'arguments' nest deeper than %d levels (%zu bytes), refused",
                 label, index, name.c_str(), TOOL_ARGS_MAX_DEPTH, text.size());
        *error = tool_args_depth_error();
        return Json::object();
    }
    if (!parsed) {
        LOG_WARN("%s: tool_call at index %d ('%s'): invalid JSON in 'arguments' that no repair fixes (%zu bytes), "
                 "using empty object",
                 label, index, name.c_str(), text.size());
        return Json::object();
    }
    if (!repaired.empty())
        LOG_INFO("%s: Repaired malformed arguments for tool '%s'", label, name.c_str());
    // The parsed value is returned as it is. Unlike tool_call_input, a non-object such as an array
    // is not replaced here.
    return std::move(*parsed);
}

// Fills the tool calls of a response; throws only std::bad_alloc.
void fill_tool_calls(ApiResponse *response, const Json &calls, const char *label) {
    // Reserves room for every entry, although skipped entries leave the vector shorter than the
    // array.
    response->tool_calls.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
        const Json &call = calls[i];
        // Entries are skipped one by one, so the index in the logs is the position in the reply's
        // array, not in response->tool_calls.
        int index = (int)i;
        if (!call.is_object()) {
            LOG_WARN("%s: skipping tool_call at index %d: missing or empty 'id'", label, index);
            continue;
        }
        // A result is matched to its call only by id, so a call without an id is dropped rather
        // than kept.
        std::string id = string_member(call, "id");
        if (id.empty()) {
            LOG_WARN("%s: skipping tool_call at index %d: missing or empty 'id'", label, index);
            continue;
        }
        auto function = call.find("function");
        if (function == call.end() || !function->is_object()) {
            LOG_WARN("%s: skipping tool_call at index %d: missing 'function' field", label, index);
            continue;
        }
        // A call without a name is kept, with an empty one: the stored
        // assistant message keeps it too, and the loop answers it with an
        // error in its place among the results, so the model learns why.
        std::string name = string_member(*function, "name");
        if (name.empty())
            LOG_WARN("%s: tool_call at index %d has no name; it is answered with an error", label, index);
        // The call is appended before it is filled. A bad_alloc while filling leaves a partly
        // filled call at the end, and the caller then reports -1.
        ApiToolCall &out = response->tool_calls.emplace_back();
        out.id = std::move(id);
        out.name = std::move(name);
        // out.name is passed because name has been moved from. The error slot belongs to the call
        // itself, so a depth error travels with that call.
        out.arguments = tool_call_arguments(*function, label, index, out.name, &out.arguments_error);
    }
}

std::string_view trim_space(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// A chat-completions tool call is kept when it has an id and a function
// object, as the reply parser keeps it: a call without a usable name stays
// (with an empty one) so that its error result has a call to answer.
bool tool_call_is_valid(const Json &call) {
    // Unlike the reply parser's own checks, neither a missing name nor non-string arguments
    // disqualify a call here.
    if (!call.is_object())
        return false;
    auto fn = call.find("function");
    auto id = call.find("id");
    return fn != call.end() && fn->is_object() && id != call.end() && id->is_string() &&
           !id->get_ref<const std::string &>().empty();
}

// Parses arguments for a stored message. A non-string is replaced without a warning, and text that
// nests too deeply is logged only as an ordinary parse failure, because no error pointer is
// passed.
Json tool_call_input(const Json &function, const std::string &tool_name) {
    auto args = function.find("arguments");
    if (args == function.end() || !args->is_string())
        return Json::object();
    const std::string &text = args->get_ref<const std::string &>();
    if (text.empty())
        return Json::object();
    std::string repaired;
    std::optional<Json> parsed = tool_args_parse(text, &repaired);
    if (!parsed) {
        LOG_WARN("Failed to parse tool arguments, using empty object");
        return Json::object();
    }
    // Every tool reads its arguments as an object; "[1]" or "7" would only
    // reach a handler as a value it cannot take apart.
    if (!parsed->is_object()) {
        LOG_WARN("[Conversation] Arguments for tool '%s' are not a JSON object, using empty object",
                 tool_name.c_str());
        return Json::object();
    }
    if (!repaired.empty())
        LOG_INFO("Repaired malformed arguments for tool '%s'", tool_name.c_str());
    return std::move(*parsed);
}

}  // namespace

std::string openai_utf8_sanitize(std::string_view text) { return utf8_replace_invalid(text, nullptr); }

// The warning is given only when the document parsed and some bytes were replaced. A discarded
// result is returned without a log line, so the caller reports that failure.
Json openai_json_parse_lenient(std::string_view text, JsonParseError *error) {
    size_t replaced = 0;
    Json doc = json_parse_lenient(text, &replaced, error);
    if (!doc.is_discarded() && replaced > 0)
        LOG_WARN("[OpenAI] Reply held bytes that are not UTF-8; they were replaced with U+FFFD");
    return doc;
}

// A null pointer counts as valid, because a missing arguments member means no arguments.
bool openai_tool_arguments_are_valid_json(const Json *arguments) {
    if (!arguments)
        return true;
    // A non-string fails the check, even an object. tool_call_arguments would replace such a value
    // too.
    if (!arguments->is_string())
        return false;
    const std::string &text = arguments->get_ref<const std::string &>();
    if (text.empty())
        return true;
    // This is a strict parse capped at TOOL_ARGS_MAX_DEPTH, and no repair is tried. Almost-JSON
    // that tool_call_arguments would repair is therefore reported as invalid here.
    return !json_parse(text, nullptr, TOOL_ARGS_MAX_DEPTH).is_discarded();
}

namespace {

// As openai_fill_api_response_from_message; with text_taken the text is
// already in response->text and the message's content is not looked at.
int fill_from_message(ApiResponse *response, const Json &message, const char *label, bool text_taken) {
    // A null response is the only input that fails before any work. A non-object message is not an
    // error and leaves response untouched.
    if (!response)
        return -1;
    label = label_or_default(label);
    if (!message.is_object())
        return 0;
    // The sizes live outside the try blocks so that the out-of-memory logs can report how large
    // the copy was. They stay 0 if the failure came before the size was read.
    size_t text_bytes = 0;
    size_t reasoning_bytes = 0;
    try {
        // With text_taken, the lookup is pointed at end(). This keeps the emptied content string
        // from overwriting response->text.
        auto content = text_taken ? message.end() : message.find("content");
        if (content != message.end() && content->is_string()) {
            const std::string &text = content->get_ref<const std::string &>();
            text_bytes = text.size();
            response->text = std::string(trim(text));
        }
    } catch (const std::bad_alloc &) {
        LOG_ERROR("%s: out of memory copying response text (%zu bytes)", label, text_bytes);
        return -1;
    }
    try {
        auto reasoning = message.find("reasoning_content");
        if (reasoning != message.end() && reasoning->is_string()) {
            reasoning_bytes = reasoning->get_ref<const std::string &>().size();
            // Reasoning is copied untrimmed, unlike the text.
            response->reasoning = reasoning->get<std::string>();
            LOG_DEBUG("%s: extracted reasoning_content from response (%zu bytes)", label, reasoning_bytes);
        }
    } catch (const std::bad_alloc &) {
        LOG_ERROR("%s: out of memory copying reasoning content (%zu bytes)", label, reasoning_bytes);
        return -1;
    }
    // A message without a tool_calls array is complete after text and reasoning; a null tool_calls
    // counts as none.
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array())
        return 0;
    try {
        fill_tool_calls(response, *calls, label);
    } catch (const std::exception &) {
        LOG_ERROR("%s: out of memory copying tool call %d id/name", label, (int)response->tool_calls.size());
        return -1;
    }
    return 0;
}

// Drops the blanks trim() drops, without a copy of what stays.
void trim_in_place(std::string &s) {
    // The back is trimmed first, so the erase at the front moves fewer bytes. For example, "  ab
    // \n" is resized to "  ab", then its first 2 bytes are erased, leaving "ab".
    size_t end = s.size();
    while (end > 0 && is_space(s[end - 1]))
        end--;
    s.resize(end);
    size_t start = 0;
    while (start < s.size() && is_space(s[start]))
        start++;
    s.erase(0, start);
}

}  // namespace

int openai_fill_api_response_from_message(ApiResponse *response, const Json &message, const char *label) {
    return fill_from_message(response, message, label, false);
}

// reply is taken by value, so a caller can move a large document in without copying it.
std::unique_ptr<ApiResponse> openai_parse_chat_completion_response(Json reply, const char *label) {
    label = label_or_default(label);
    std::unique_ptr<ApiResponse> response;
    try {
        response = std::make_unique<ApiResponse>();
        // The reply is moved in before any check. Even an empty response therefore keeps the full
        // document in raw_json.
        response->raw_json = std::move(reply);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate ApiResponse from arena");
        return nullptr;
    }
    Json &doc = response->raw_json;
    // A missing choices array or message is not a failure: the caller gets a response with no text
    // and no calls. nullptr is kept for allocation and filling failures.
    if (!doc.is_object()) {
        LOG_WARN("%s: response has no choices", label);
        return response;
    }
    auto choices = doc.find("choices");
    if (choices == doc.end() || !choices->is_array() || choices->empty()) {
        LOG_WARN("%s: response has no choices", label);
        return response;
    }
    // Only the first choice is read.
    Json &first = (*choices)[0];
    auto message = first.is_object() ? first.find("message") : first.end();
    if (!first.is_object() || message == first.end() || !message->is_object()) {
        LOG_WARN("%s: response choice has no message", label);
        return response;
    }
    // The text moves into response->text instead of being copied, so a long
    // reply is held once; the message keeps an empty string in its place.
    bool text_taken = false;
    auto content = message->find("content");
    if (content != message->end() && content->is_string()) {
        // A mutable reference into raw_json lets the text be moved out of the stored document.
        std::string &text = content->get_ref<std::string &>();
        response->text = std::move(text);
        // Calling clear after the move puts the moved-from string into a known empty state, so
        // raw_json holds "" rather than an unspecified value.
        text.clear();
        trim_in_place(*response->text);
        text_taken = true;
    }
    // Any -1 discards the whole response, the moved text with it.
    if (fill_from_message(response.get(), *message, label, text_taken) != 0)
        return nullptr;
    return response;
}

// Returns nullopt without a log line for non-objects and for a missing or empty output, so a
// caller can try this shape and fall back to another.
std::optional<Json> openai_message_from_responses_output(const Json &reply) {
    if (!reply.is_object())
        return std::nullopt;
    auto output = reply.find("output");
    if (output == reply.end() || !output->is_array() || output->empty())
        return std::nullopt;
    try {
        // The texts come from the last message item only: earlier ones are
        // drafts the service superseded.
        const Json *last_message = nullptr;
        // The loop overwrites last_message at every message item, so after it ends last_message
        // points at the final one.
        for (const Json &item : *output) {
            if (item.is_object() && item.value("type", std::string()) == "message")
                last_message = &item;
        }
        std::string text;
        bool has_text = false;
        if (last_message) {
            auto parts = last_message->find("content");
            if (parts != last_message->end() && parts->is_array()) {
                for (const Json &part : *parts) {
                    // Parts of other types are skipped, and the remaining texts are joined with no
                    // separator.
                    if (!part.is_object() || part.value("type", std::string()) != "output_text")
                        continue;
                    auto t = part.find("text");
                    if (t == part.end() || !t->is_string())
                        continue;
                    text += t->get_ref<const std::string &>();
                    has_text = true;
                }
            }
        }
        Json message = Json::object();
        message["role"] = "assistant";
        // content is null, not "", when the last message had no output_text part. The result then
        // reads like a chat reply that carried only tool calls.
        message["content"] = has_text ? Json(std::move(text)) : Json(nullptr);
        Json calls = Json::array();
        // function_call items are gathered from the whole output, in their original order, not
        // only those after the last message.
        for (const Json &item : *output) {
            if (!item.is_object() || item.value("type", std::string()) != "function_call")
                continue;
            Json function = Json::object();
            // name and arguments are copied as whatever JSON they hold. The chat readers decide
            // later what a non-string means.
            function["name"] = item.contains("name") ? item["name"] : Json("");
            function["arguments"] = item.contains("arguments") ? item["arguments"] : Json("");
            Json call = Json::object();
            // A missing or non-string call_id becomes "". The chat readers skip a call with that
            // id.
            call["id"] = string_member(item, "call_id");
            call["type"] = "function";
            call["function"] = std::move(function);
            calls.push_back(std::move(call));
        }
        if (!calls.empty())
            message["tool_calls"] = std::move(calls);
        return message;
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate text buffer");
        return std::nullopt;
    }
}

// out is cleared before any check. On every -1 path it is therefore left empty with the assistant
// role, never holding an older message.
int parse_openai_response(const Json &reply, InternalMessage *out) {
    if (!out) {
        LOG_ERROR("Response is NULL");
        return -1;
    }
    free_internal_message(out);
    out->role = MESSAGE_ROLE_ASSISTANT;
    if (reply.is_null()) {
        LOG_ERROR("Response is NULL");
        return -1;
    }
    auto choices = reply.is_object() ? reply.find("choices") : reply.end();
    if (!reply.is_object() || choices == reply.end() || !choices->is_array()) {
        LOG_ERROR("Invalid response: missing 'choices' array");
        return -1;
    }
    if (choices->empty()) {
        LOG_ERROR("Invalid response: empty 'choices' array");
        return -1;
    }
    const Json &first = (*choices)[0];
    auto message = first.is_object() ? first.find("message") : first.end();
    if (!first.is_object() || message == first.end() || !message->is_object()) {
        LOG_ERROR("Invalid response: missing 'message' object");
        return -1;
    }
    const Json &msg = *message;
    auto content = msg.find("content");
    auto calls = msg.find("tool_calls");
    auto reasoning = msg.find("reasoning_content");
    // Empty content counts as no content here, unlike in add_assistant_message_openai, so an empty
    // reply text adds no block.
    bool has_content = content != msg.end() && content->is_string() && !content->get_ref<const std::string &>().empty();
    // An empty tool_calls array still counts as calls. Such a reply gets no warning, but also no
    // blocks.
    bool has_calls = calls != msg.end() && calls->is_array();
    if (!has_content && !has_calls)
        LOG_WARN("Response has no content or tool_calls");
    std::string reasoning_text;
    if (reasoning != msg.end() && reasoning->is_string())
        reasoning_text = reasoning->get<std::string>();

    try {
        if (has_content) {
            InternalContent &block = out->contents.emplace_back();
            block.type = CONTENT_TEXT;
            block.text = std::string(trim(content->get_ref<const std::string &>()));
            if (!reasoning_text.empty()) {
                block.reasoning_content = reasoning_text;
                LOG_DEBUG("Stored reasoning_content (%zu bytes) on text content", reasoning_text.size());
            }
        }
        // Testing has_calls in the loop condition keeps calls from being dereferenced when
        // tool_calls was absent.
        for (size_t i = 0; has_calls && i < calls->size(); i++) {
            const Json &call = (*calls)[i];
            auto function = call.is_object() ? call.find("function") : call.end();
            // This check is stricter than the reply parser's: the name must be a string and
            // arguments must be present. An empty id, though, is accepted.
            bool well_formed = call.is_object() && call.contains("id") && call["id"].is_string() &&
                               function != call.end() && function->is_object() && function->contains("name") &&
                               (*function)["name"].is_string() && function->contains("arguments");
            if (!well_formed) {
                LOG_WARN("Malformed tool_call, skipping");
                continue;
            }
            InternalContent &block = out->contents.emplace_back();
            block.type = CONTENT_TOOL_CALL;
            block.tool_id = call["id"].get<std::string>();
            block.tool_name = (*function)["name"].get<std::string>();
            const Json &args = (*function)["arguments"];
            // Starts as an empty object, so null, non-string or unparsable arguments all end as
            // {}.
            block.tool_input = Json::object();
            if (args.is_string() && !args.get_ref<const std::string &>().empty()) {
                std::string repaired;
                // Unlike tool_call_input, a parsed non-object such as [1] is kept as it is.
                std::optional<Json> parsed = tool_args_parse(args.get_ref<const std::string &>(), &repaired);
                if (parsed) {
                    if (!repaired.empty())
                        LOG_INFO("Repaired malformed arguments for tool '%s'", block.tool_name.c_str());
                    block.tool_input = std::move(*parsed);
                } else {
                    LOG_WARN("Failed to parse tool arguments, using empty object");
                }
            }
            // Without a text block, the reasoning goes on the first content block only: size() is
            // 1 just when this call is the first block added. With two valid calls, only the first
            // gets it; if the first call was malformed, the first valid one does.
            if (!has_content && !reasoning_text.empty() && block.reasoning_content.empty() &&
                out->contents.size() == 1) {
                block.reasoning_content = reasoning_text;
                LOG_DEBUG("Stored reasoning_content (%zu bytes) on tool call (no text content)",
                          reasoning_text.size());
            }
        }
    } catch (const std::exception &) {
        LOG_ERROR("Failed to duplicate text content");
        // The partial message is cleared and its role restored, so a failed parse leaves out in
        // the same state as the early -1 paths.
        free_internal_message(out);
        out->role = MESSAGE_ROLE_ASSISTANT;
        return -1;
    }
    LOG_DEBUG("Parsed OpenAI response: %d content blocks", (int)out->contents.size());
    return 0;
}

int add_assistant_message_openai(ConversationState *state, const Json &message, const std::string *text) {
    if (!state)
        return -1;
    // Checked before the message is looked at, as the append checks again:
    // a full conversation is the error worth reporting.
    if (conversation_count(state) >= (size_t)MAX_MESSAGES) {
        LOG_ERROR("Maximum message count reached");
        return -1;
    }
    if (!message.is_object()) {
        LOG_WARN("Assistant message has no content");
        return -1;
    }
    auto content = message.find("content");
    auto calls = message.find("tool_calls");
    auto reasoning = message.find("reasoning_content");
    // An empty string is still an answer (the model said nothing); null is none.
    bool has_text = text || (content != message.end() && content->is_string());
    // Unlike parse_openai_response, an empty calls array counts as no calls.
    bool has_calls = calls != message.end() && calls->is_array() && !calls->empty();
    if (!has_text && !has_calls) {
        LOG_WARN("Assistant message has no content");
        return -1;
    }

    // The valid calls are counted first, so the reserve below is exact. A message whose every call
    // is malformed is then refused before anything is built.
    size_t valid_calls = 0;
    if (has_calls) {
        for (size_t i = 0; i < calls->size(); i++) {
            if (tool_call_is_valid((*calls)[i])) {
                valid_calls++;
                continue;
            }
            LOG_WARN("Skipping malformed tool_call at index %d (missing 'function' or 'id' field)",
                     (int)i);
        }
    }
    // For example, a null content with two calls that both lack an id gives has_calls true but
    // valid_calls 0, so nothing is appended.
    if (!has_text && valid_calls == 0) {
        LOG_WARN("Assistant message has no content");
        return -1;
    }

    // The message is built apart and appended only at the end, so a failure part way through
    // leaves the conversation unchanged.
    InternalMessage built;
    try {
        built.role = MESSAGE_ROLE_ASSISTANT;
        built.contents.reserve((has_text ? 1 : 0) + valid_calls);
        if (has_text) {
            InternalContent &block = built.contents.emplace_back();
            block.type = CONTENT_TEXT;
            // Neither the given text nor the message is changed: trim_space returns a view, and
            // assigning it copies only the trimmed part.
            block.text = trim_space(text ? *text : content->get_ref<const std::string &>());
        }
        for (size_t i = 0; has_calls && i < calls->size(); i++) {
            const Json &call = (*calls)[i];
            if (!tool_call_is_valid(call))
                continue;
            const Json &function = call["function"];
            InternalContent &block = built.contents.emplace_back();
            block.type = CONTENT_TOOL_CALL;
            block.tool_id = call["id"].get<std::string>();
            block.tool_name = string_member(function, "name");
            block.tool_input = tool_call_input(function, block.tool_name);
        }
        if (reasoning != message.end() && reasoning->is_string()) {
            // The blocks hold at least one entry here: text or a valid call.
            const std::string &text = reasoning->get_ref<const std::string &>();
            // Reasoning goes only on the first block, whether that is text or a call.
            built.contents.front().reasoning_content = text;
            if (has_text)
                LOG_DEBUG("Stored reasoning_content (%zu bytes) for text content", text.size());
            else
                LOG_DEBUG("Stored reasoning_content (%zu bytes) on tool call (no text content)",
                          text.size());
        }
    } catch (const std::exception &) {
        LOG_ERROR("Failed to duplicate message text");
        return -1;
    }
    // The message is moved in, and the append's result becomes this function's result.
    return conversation_append(state, std::move(built));
}
