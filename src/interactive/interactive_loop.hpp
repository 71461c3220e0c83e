#pragma once
// The full-screen mode: sets the interface up, starts the AI worker that runs
// every model turn off the interface thread, and runs the event loop until the
// user leaves. Lines typed while the worker is busy are added to the
// conversation at once and queued.

#include <string>

#include "core/conversation_state.hpp"

struct TuiState;

struct InteractiveOptions {
    const char *version = "?";
    std::string theme;  // the "theme" setting (VORNIX_THEME overrides it)
    int input_box_style = 0;
    int response_style = 0;
    int thinking_style = 0;
    int mascot_style = 0;
    int wrap_enabled = 1;
};

// Runs the interface; 0 when the user left normally, 1 when the terminal
// could not be used (a message on standard error says why).
int interactive_mode(ConversationState *state, const InteractiveOptions &options);

// Applies at most max queued worker messages to the interface (the event
// loop's pump); how many were applied.
int process_tui_messages(TuiState *tui, TuiMsgQueue *queue, int max);
