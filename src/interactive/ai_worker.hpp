#pragma once
// The AI worker: one background thread that runs every model turn of the
// full-screen mode, so the interface stays responsive. It takes instructions
// from an AiQueue in order, runs each to completion through its handler, and
// reaches the screen only through the message queue.
//
// The worker is stopped cooperatively, never cancelled: a thread cancelled
// while it holds the conversation lock or a queue lock would leave that lock
// held for the shut-down that follows. Stopping sets the conversation's
// interrupt flag, which every model call and tool polls, so a running turn
// returns promptly and the thread is joined.

#include <atomic>
#include <string>
#include <thread>

#include "core/conversation_state.hpp"
#include "interactive/message_queue.hpp"

struct AiWorker;

// Runs one instruction on the worker thread; the instruction's text is the
// handler's to use (it is dropped after the handler returns).
using AiWorkerHandler = void (*)(AiWorker *worker, AiInstruction *instruction);

struct AiWorker {
    AiWorker() = default;
    AiWorker(const AiWorker &) = delete;
    AiWorker &operator=(const AiWorker &) = delete;
    // A worker still started when its owner goes away is stopped and joined,
    // so its conversation and queues must outlive it (declare them first).
    ~AiWorker();

    std::thread thread;
    AiQueue *queue = nullptr;
    TuiMsgQueue *tui_queue = nullptr;
    ConversationState *state = nullptr;
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    AiWorkerHandler handler = nullptr;
    void *user = nullptr;  // the owner's, for the handler
};

// What the tool tracker reports when one tool of a reply finishes.
struct ToolProgress {
    const char *tool_name = nullptr;  // nullptr: "tool"
    int is_error = 0;
    int completed = 0;  // tools of the reply finished so far
    int started = 0;    // tools of the reply started; 0 leaves the counts out
};

// Starts the thread ("ai-worker"); 0, or -1 for a missing argument, a worker
// already started, or a thread that could not be created.
int ai_worker_start(AiWorker *worker, ConversationState *state, AiQueue *queue, TuiMsgQueue *tui_queue,
                    AiWorkerHandler handler);
// The thread's body: dequeues and handles instructions until the queue is
// shut down or the worker is stopped.
void ai_worker_thread_main(AiWorker *worker);
// Interrupts the running turn, shuts the instruction queue down and joins
// the thread. Does nothing for a worker not started (or nullptr); instructions
// still queued are dropped.
void ai_worker_stop(AiWorker *worker);
// Queues text for the worker with its conversation as context; 0, or -1 for a
// missing worker, text or queue, or when enqueue_instruction refuses it.
int ai_worker_submit(AiWorker *worker, const char *text);
// "Tool <name> completed" or "Tool <name> failed", with " (completed/started)"
// when started is above 0.
std::string ai_worker_tool_status_text(const ToolProgress &progress);
// Posts that text as the status line; 0, or -1 for a missing argument or a
// failed post.
int ai_worker_handle_tool_completion(AiWorker *worker, const ToolProgress *progress);
