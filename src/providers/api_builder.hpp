#pragma once
// The conversation as one chat-completions request body (OpenAI format), for
// the kinds that convert that common form into their own wire format, and the
// small operations of the request/response cycle shared by the providers and
// the retry layer.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"

// The request body {"model", "max_completion_tokens", "messages", "tools"} as
// compact JSON text; nullopt for a missing state or a failed lock. Repairs the
// message list first (unless the state is a side request), all under the
// conversation lock.
std::optional<std::string> build_request_json_from_state(ConversationState *state);

// The tools offered come from state->hooks.tool_definitions (none when unset).

// 1 when the call should stream. With a state: 0 for a side request, else its
// streaming_enabled; without one: VORNIX_ENABLE_STREAMING is truthy.
int is_streaming_enabled(const ConversationState *state);

// Prompt caching is on unless DISABLE_PROMPT_CACHING is exactly "1", "true" or "TRUE".
bool api_builder_caching_enabled();

// Adds "cache_control": {"type": "ephemeral"} to an object (anything else is left alone).
void add_cache_control(Json &object);

// Turns a tool_result block into the error {"error": text} with is_error set;
// 1 on success, 0 for a missing block or text. The caller holds the
// conversation lock when the block belongs to a shared conversation.
int replace_tool_result_with_error(InternalContent *block, const char *text);
