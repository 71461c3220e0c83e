#pragma once
// The conversation as a chat-completions request. Every OpenAI-compatible kind
// builds its body here (the Anthropic kinds convert the result), after the
// message list has been repaired so that every tool call has a result and every
// tool result a call: services reject a request that breaks either rule, and
// would keep rejecting every later one.

#include <optional>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"

// Safety margin kept free of the context window when the output budget is cut
// to fit, and the smallest budget ever sent when the window looks full.
constexpr int OPENAI_CONTEXT_RESERVE_TOKENS = 500;
constexpr int OPENAI_MIN_OUTPUT_TOKENS = 1024;

// The tools a request offers come from state->hooks.tool_definitions (the
// tool layer sits above the providers); a state without it sends none.

// Repairs the message list in place: drops tool calls without an id and tool
// results (and tool images) answering no call, removes user messages left
// empty, and inserts a synthetic error result after each assistant message
// whose calls went unanswered. Call with the conversation lock held.
void ensure_tool_results(ConversationState *state);

// The "max_completion_tokens" to send, or nullopt to leave it out (max_tokens
// not set). Cut to what fits in the context window after the last prompt, but
// never below min(max_tokens, OPENAI_MIN_OUTPUT_TOKENS): a budget of 0 is
// rejected by every service, and a stale prompt count near the window would
// then make every later request fail.
std::optional<int> openai_output_token_budget(const ConversationState *state);

// The request object {"model", "max_completion_tokens", "messages", "tools"},
// or nullopt for a missing state, a failed lock or exhausted memory. It has
// room for OPENAI_REQUEST_EXTRA_MEMBERS more members ("stream",
// "stream_options"), which a caller can add without the messages being copied.
// enable_caching marks the system prompt and the last user text with
// "cache_control"; preserve_reasoning sends each assistant message's
// reasoning_content back (services that require it for reasoning models).
std::optional<Json> build_openai_request_with_reasoning(ConversationState *state, bool enable_caching,
                                                        bool preserve_reasoning);
// The same with reasoning discarded.
std::optional<Json> build_openai_request(ConversationState *state, bool enable_caching);

constexpr size_t OPENAI_REQUEST_EXTRA_MEMBERS = 4;

// An empty object with room for members: an object keeps its members in one
// array, and adding a member past its room copies every value already in it
// (megabytes, once a reply text or the message list is there).
Json openai_json_object_with_room(size_t members);

// Compact text of a JSON value, as tool arguments and results are sent
// (invalid UTF-8 replaced). Faster than dump() on large string values.
std::string openai_json_compact(const Json &value);
