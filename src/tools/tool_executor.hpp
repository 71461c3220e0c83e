#pragma once
// Running a tool call by name: the checks every call passes (sub-agent
// recursion, the disabled lists, plan mode), the handler, and the redaction of
// the result before it can reach the model.
//
// execute_tool keeps no state between calls and may run on several tool
// threads at once. Tools are stopped through state->interrupt_requested, never
// by cancelling their thread: a cancelled thread would leave files half
// written, locks held and child processes running.

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"

using Json = nlohmann::ordered_json;

// The result of the call as a JSON object, never anything else: the handler's
// result, or {"error": ...} when the call may not run or the name is unknown.
// input may be null (taken as {}); state may be nullptr. Every string of the
// result has passed through secret redaction, except Base64 image data.
Json execute_tool(const char *name, const Json &input, ConversationState *state);

// 1 when the name is in the catalogue this state's provider is sent now (plan
// mode, sub-agent mode and the disabled lists applied), else 0 with a warning
// in the log.
int is_tool_allowed(const char *name, ConversationState *state);

// Replaces, in place, every string of a result with its redacted copy, walking
// objects and arrays; object keys, Base64 image data ("base64_data" of an image
// result, "content" of a binary result) and data: URLs are left alone.
void tool_result_redact(Json &result);
