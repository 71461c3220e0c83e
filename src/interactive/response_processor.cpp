/*
 * Connects the shared agent loop of the core to the screen. Callbacks get the InteractiveSink
 * through their user-data pointer and send everything through the output layer. The sink's atomic
 * counters let tool threads report progress, and its streamed flag marks a reply already shown
 * live. On each streamed reply, exactly one of on_assistant_text, process_response and the
 * interrupt path takes that flag and posts STREAM_END. interactive_run_turn calls the model first
 * and hands a usable reply to process_response.
 */
#include "interactive/response_processor.hpp"

#include <cstring>
#include <string>

#include "agent/conversation_processor.hpp"
#include "interactive/ai_worker.hpp"
#include "interactive/message_queue.hpp"
#include "tools/tool_summary.hpp"
#include "tui/indicators.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// Caps the turn loop via ProcessingContext::max_iterations.
constexpr int k_max_iterations = 10000;

InteractiveSink *sink_of(void *ud) { return static_cast<InteractiveSink *>(ud); }

void on_tool_start(const char *id, const char *name, const Json &arguments, const char *details,
                   const char *reasoning, void *ud) {
    InteractiveSink *s = sink_of(ud);
    // Counted before anything is shown, so a completion's progress never sees fewer starts than it
    // could.
    s->tools_started.fetch_add(1);
    std::string prefix = std::string(tui_icon_tool()) + " " + (name && *name ? name : "tool");
    ui_append_line(s->tui, s->queue, prefix.c_str(), details ? details : "", 5);
    ui_set_status_for_tool(s->tui, s->queue, name);
}

void on_tool_complete(const char *id, const char *name, const Json *result, int is_error, void *ud) {
    InteractiveSink *s = sink_of(ud);
    // fetch_add returns the earlier value, so adding 1 gives this completion's ordinal: the third
    // tool to finish gets done = 3 even when threads finish out of order.
    int done = s->tools_done.fetch_add(1) + 1;
    const char *shown = name && *name ? name : "tool";
    std::string prefix = std::string(is_error ? tui_icon_error() : tui_icon_success()) + " " + shown;
    std::string summary = tui_conversation_tool_result_summary(shown, result, is_error != 0);
    // The summary is folded to TUI_TOOL_RESULT_MAX_LINES. Colour 6 matches UI_COLOR_ERROR.
    ui_append_line(s->tui, s->queue, prefix.c_str(),
                   tui_conversation_fold_lines(summary, TUI_TOOL_RESULT_MAX_LINES).c_str(), is_error ? 6 : 5);
    ToolProgress progress;
    progress.tool_name = shown;
    progress.is_error = is_error;
    progress.completed = done;
    // Read now, so it counts the tools started so far, which can exceed done while others still
    // run.
    progress.started = s->tools_started.load();
    if (s->worker)
        ai_worker_handle_tool_completion(s->worker, &progress);
    else
        ui_set_status(s->tui, s->queue, ai_worker_tool_status_text(progress).c_str());
}

void on_assistant_text(const char *text, const char *reasoning, void *ud) {
    InteractiveSink *s = sink_of(ud);
    // A streamed reply is on screen already; only its stream is closed.
    if (s->streamed.exchange(0)) {
        if (s->queue)
            post_tui_message(s->queue, TUI_MSG_STREAM_END, nullptr);
        return;
    }
    if (reasoning && *reasoning)
        ui_append_line(s->tui, s->queue, tui_icon_reasoning_open(), reasoning, 13);
    if (text && *text)
        ui_append_line(s->tui, s->queue, tui_icon_assistant(), text, 4);
}

void on_error(const char *message, void *ud) {
    InteractiveSink *s = sink_of(ud);
    ui_show_error(s->tui, s->queue, message);
}

int should_interrupt(void *ud) {
    InteractiveSink *s = sink_of(ud);
    return s->state && s->state->interrupt_requested.load() ? 1 : 0;
}

void on_status(const char *message, void *ud) {
    InteractiveSink *s = sink_of(ud);
    s->tools_started.store(0);
    s->tools_done.store(0);
    // The counters restart with each status from the loop. A message containing "tool" picks the
    // processing phrases, and any other picks the API-call ones.
    ui_set_status_varied(s->tui, s->queue, strstr(message, "tool") ? UI_STATUS_PROCESSING : UI_STATUS_API_CALL);
}

void on_turn_end(ConversationState *state, void *ud) {
    InteractiveSink *s = sink_of(ud);
    if (s->queue) {
        // The worker leaves the banner to the interface thread; only synchronous mode touches the
        // interface record directly.
        post_tui_message(s->queue, TUI_MSG_TODO_HIDE, nullptr);
    } else if (s->tui) {
        tui_window_hide_todo_banner(s->tui);
        tui_scroll_to_last_assistant(s->tui);
    }
    ui_set_status(s->tui, s->queue, "");
}

void fill_context(ProcessingContext *ctx, InteractiveSink *sink) {
    // processing_context_init runs first, so every field not set below keeps its default.
    processing_context_init(ctx);
    ctx->execution_mode = 1;
    ctx->max_iterations = k_max_iterations;
    ctx->user_data = sink;
    ctx->on_tool_start_ex = on_tool_start;
    ctx->on_tool_complete_ex = on_tool_complete;
    ctx->on_assistant_text = on_assistant_text;
    ctx->on_error = on_error;
    ctx->should_interrupt = should_interrupt;
    ctx->on_status = on_status;
    ctx->on_turn_end = on_turn_end;
}

}  // namespace

int process_response(ConversationState *state, const ApiResponse *response, InteractiveSink *sink) {
    if (!state || !response || !sink)
        return -1;
    // Stored before the loop starts, so should_interrupt can read the interrupt flag of this
    // conversation.
    sink->state = state;
    ProcessingContext ctx;
    fill_context(&ctx, sink);
    int rc = process_response_unified(state, response, &ctx);
    // A reply with only tool calls shows no text: its stream (reasoning, say)
    // is closed here.
    if (sink->streamed.exchange(0) && sink->queue)
        post_tui_message(sink->queue, TUI_MSG_STREAM_END, nullptr);
    return rc;
}

int interactive_run_turn(ConversationState *state, InteractiveSink *sink) {
    if (!state || !sink)
        return -1;
    ui_set_status_varied(sink->tui, sink->queue, UI_STATUS_API_CALL);
    std::unique_ptr<ApiResponse> reply;
    std::string error;
    ModelCallStatus st = conversation_call_model(state, &reply, &error);
    // The waiting status is cleared for every outcome of the call.
    ui_set_status(sink->tui, sink->queue, "");
    if (st == MODEL_CALL_INTERRUPTED) {
        if (sink->streamed.exchange(0) && sink->queue)
            post_tui_message(sink->queue, TUI_MSG_STREAM_END, nullptr);
        ui_set_status(sink->tui, sink->queue, "Operation interrupted by user");
        // The request is cleared, so the next turn is not cancelled at once; an interrupt counts
        // as a normal end and returns 0.
        state->interrupt_requested.store(0);
        return 0;
    }
    if (st == MODEL_CALL_NO_REPLY) {
        ui_show_error(sink->tui, sink->queue, "Failed to get response from API");
        return -1;
    }
    if (st == MODEL_CALL_ERROR_REPLY) {
        ui_show_error(sink->tui, sink->queue, error.c_str());
        return -1;
    }
    // reply stays owned here and is freed when this function returns, after the whole turn has
    // run.
    return process_response(state, reply.get(), sink);
}
