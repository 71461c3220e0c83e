#pragma once
// Reading chat-completion replies: the reply document becomes the common
// ApiResponse (text, reasoning, well-formed tool calls), and a stored reply
// becomes a conversation message again when a session is loaded. The
// Responses-format "output" array that some endpoints answer with is turned
// into the same chat message shape first.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "providers/provider.hpp"
#include "util/json_utils.hpp"

// text with every ill-formed UTF-8 byte replaced by U+FFFD; unchanged when valid.
std::string openai_utf8_sanitize(std::string_view text);
// Parses text as JSON. Services now and then send a byte that is not UTF-8
// inside a string, which a strict parser rejects: such text is parsed again
// with those bytes replaced. A discarded value when it still does not parse;
// *error (may be nullptr) then says whether it nests too deeply.
Json openai_json_parse_lenient(std::string_view text, JsonParseError *error = nullptr);

// True when a tool call's "arguments" item is absent (nullptr), the empty
// string, or a string that parses as JSON.
bool openai_tool_arguments_are_valid_json(const Json *arguments);

// Fills response from a chat-completion "message" object: trimmed text,
// reasoning_content, and the tool calls that have an id, a function and a
// name. label prefixes the log lines (nullptr: "OpenAI"). 0, or -1 when
// response is null or memory runs out.
int openai_fill_api_response_from_message(ApiResponse *response, const Json &message, const char *label);

// The reply as an ApiResponse holding it in raw_json: an empty response (with
// a warning) when it has no choices or no message; nullptr when filling fails.
// The message's text is moved to the response's text, not copied: raw_json
// keeps an empty string as its "content".
std::unique_ptr<ApiResponse> openai_parse_chat_completion_response(Json reply, const char *label);

// A Responses-format reply with a non-empty "output" array as a chat message
// {"role", "content", "tool_calls"?}; nullopt for any other document.
std::optional<Json> openai_message_from_responses_output(const Json &reply);

// Fills out (cleared first) with the assistant message of a stored
// chat-completion reply; 0, or -1 when the reply has no choices or message.
int parse_openai_response(const Json &reply, InternalMessage *out);

// Appends an assistant message built from a chat-completions message object
// ("content", "tool_calls", "reasoning_content"): text trimmed, malformed calls
// skipped, arguments repaired into an object. 0, or -1 when nothing was added
// (full list, or neither text nor a well-formed tool call). text, when given,
// is the message's text taken out of it (ApiResponse::text of a parsed reply)
// and stands for its "content".
int add_assistant_message_openai(ConversationState *state, const Json &message, const std::string *text = nullptr);
