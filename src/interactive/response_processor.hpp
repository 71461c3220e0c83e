#pragma once
// The agent loop of the full-screen mode: the shared loop of the agent core
// (one thread per tool call, joined before the turn goes on) with callbacks
// that speak to the screen through the output layer: the message queue when
// the AI worker runs the turn, the interface itself in synchronous mode.

#include <atomic>
#include <cstdint>

#include "core/conversation_state.hpp"
#include "providers/provider.hpp"

struct AiWorker;

// Where a turn's output goes, and what it noted on the way. Tool callbacks
// run on the tool threads, so what they touch here is atomic.
struct InteractiveSink {
    ConversationState *state = nullptr;
    TuiState *tui = nullptr;         // synchronous mode only
    TuiMsgQueue *queue = nullptr;    // the worker's way to the screen
    AiWorker *worker = nullptr;
    std::atomic<int> streamed{0};    // the reply being processed was already shown live
    std::atomic<int> tools_started{0};
    std::atomic<int> tools_done{0};
};

// Runs the turn that starts with response (the caller owns it): shows the
// text, runs the tools, asks again, until the model is done. 0 when the turn
// ended normally (an interrupt included), -1 otherwise.
int process_response(ConversationState *state, const ApiResponse *response, InteractiveSink *sink);

// Asks the model about the conversation as it stands and runs the turn,
// showing errors on screen. 0 or -1 as process_response.
int interactive_run_turn(ConversationState *state, InteractiveSink *sink);
