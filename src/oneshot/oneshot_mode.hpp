#pragma once
// One-shot mode: answer the prompt given on the command line, tools included,
// print everything as it happens, and end with the token summary.

#include "core/conversation_state.hpp"

// Runs the whole turn for prompt. The process exit status: 0 after a turn that
// ended normally, 1 when the first request failed (or nothing to run), -1 when
// the turn failed later (reported by the process as 255).
int oneshot_execute(ConversationState *state, const char *prompt);

// The session's token figures on stderr, or a note that they are unavailable;
// nothing without a history database.
void session_print_token_usage(ConversationState *state);
