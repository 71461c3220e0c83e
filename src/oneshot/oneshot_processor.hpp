#pragma once
// The one-shot front end of the shared agent loop: the callbacks that print
// each tool call, the assistant's text and errors as the turn goes on.

#include <string>

#include "core/conversation_state.hpp"
#include "oneshot/oneshot_output.hpp"
#include "providers/provider.hpp"

// Runs the whole turn that starts with reply (tools one after another, up to
// 2000 replies) and prints it in the given format. 0 when the turn ended
// normally, -1 when it failed, 1 for a missing state or reply. format is a
// OneshotOutputFormat. The reply stays
// the caller's.
int oneshot_process_response(ConversationState *state, const ApiResponse *reply, int format);

// The callbacks, for tests and for front ends that print the same way.
// user_data is a OneshotCallbackData.
struct OneshotCallbackData {
    int format = ONESHOT_FORMAT_HUMAN;
    std::string tool_name;  // the running tool, set at start, cleared after completion
    std::string details;
    bool have_tool = false;
};
void oneshot_on_tool_start(const char *name, const char *details, void *user_data);
void oneshot_on_tool_complete(const char *name, const Json *result, int is_error, void *user_data);
void oneshot_on_assistant_text(const char *text, const char *reasoning, void *user_data);
void oneshot_on_error(const char *message, void *user_data);
