/*
 * Runs a single background thread that takes instructions from an AiQueue and passes each to the
 * worker's handler, and turns tool progress into status lines for the screen. ai_worker_start
 * stores the queues and handler and sets running before the thread exists; started is set only
 * once creation succeeded. ai_worker_stop clears running, raises the conversation's interrupt flag
 * and shuts the queue down so a blocked dequeue returns, then joins. Tool progress reaches the
 * screen only as a status message posted to the TUI queue.
 */
#include "interactive/ai_worker.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "util/logger.hpp"
#include "util/output_utils.hpp"

AiWorker::~AiWorker() { ai_worker_stop(this); }

int ai_worker_start(AiWorker *worker, ConversationState *state, AiQueue *queue, TuiMsgQueue *tui_queue,
                    AiWorkerHandler handler) {
    if (!worker || !state || !queue || !tui_queue || !handler)
        return -1;
    // Refusing a second start keeps a joinable thread member from being overwritten, which
    // std::thread answers with std::terminate.
    if (worker->started.load())
        return -1;
    worker->state = state;
    worker->queue = queue;
    worker->tui_queue = tui_queue;
    worker->handler = handler;
    // Set before the thread starts, so the loop's first check sees 1 instead of ending at once.
    worker->running.store(1);
    try {
        worker->thread = std::thread(ai_worker_thread_main, worker);
    } catch (const std::system_error &e) {
        worker->running.store(0);
        LOG_ERROR("Failed to create AI worker thread (rc=%d)", e.code().value());
        return -1;
    }
    // Only a thread that really exists marks the worker started; after a failed creation
    // ai_worker_stop does nothing and start may be tried again.
    worker->started.store(1);
    return 0;
}

void ai_worker_thread_main(AiWorker *worker) {
    // The CPU watchdog reports threads by name.
    pthread_setname_np(pthread_self(), "ai-worker");
    while (worker->running.load()) {
        AiInstruction instruction;
        int rc = dequeue_instruction(worker->queue, &instruction);
        // 0 ends the loop like a shut-down queue, a negative result is logged as a failure, and
        // only a positive one carries an instruction to handle.
        if (rc == 0)
            break;
        if (rc < 0) {
            LOG_ERROR("AI worker failed to dequeue instruction");
            break;
        }
        // Stopped while waiting: the instruction belongs to a session that
        // is ending.
        if (!worker->running.load())
            break;
        // A handler that throws must not take the whole program down with
        // std::terminate; the turn is lost, the worker goes on.
        try {
            worker->handler(worker, &instruction);
        } catch (const std::exception &e) {
            LOG_ERROR("AI worker handler failed: %s", e.what());
        } catch (...) {
            LOG_ERROR("AI worker handler failed");
        }
    }
}

void ai_worker_stop(AiWorker *worker) {
    if (!worker || !worker->started.load())
        return;
    // Cleared before the queue is shut down, so an instruction the thread dequeues in the meantime
    // is dropped by the check after the dequeue.
    worker->running.store(0);
    if (worker->state)
        worker->state->interrupt_requested.store(1);
    ai_queue_shutdown(worker->queue);
    LOG_INFO("Stopping AI worker thread");
    // Joining from the worker itself would wait forever; its loop ends on
    // its own once running is clear.
    if (worker->thread.joinable()) {
        if (worker->thread.get_id() == std::this_thread::get_id())
            worker->thread.detach();
        else
            worker->thread.join();
    }
    worker->started.store(0);
}

int ai_worker_submit(AiWorker *worker, const char *text) {
    if (!worker || !text || !worker->queue)
        return -1;
    return enqueue_instruction(worker->queue, text, worker->state);
}

std::string ai_worker_tool_status_text(const ToolProgress &progress) {
    const char *name = progress.tool_name ? progress.tool_name : "tool";
    const char *outcome = progress.is_error ? "failed" : "completed";
    // With tool_name "grep", is_error 0, completed 2 and started 3 this gives "Tool grep completed
    // (2/3)".
    if (progress.started > 0)
        return string_printf("Tool %s %s (%d/%d)", name, outcome, progress.completed, progress.started);
    return string_printf("Tool %s %s", name, outcome);
}

int ai_worker_handle_tool_completion(AiWorker *worker, const ToolProgress *progress) {
    if (!worker || !progress || !worker->tui_queue)
        return -1;
    std::string text = ai_worker_tool_status_text(*progress);
    return post_tui_message(worker->tui_queue, TUI_MSG_SET_STATUS, text.c_str());
}
