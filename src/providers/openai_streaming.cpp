/*
 * Turns each server-sent event of a streamed chat-completions call into live display calls. The
 * handler checks the interrupt flag and lets openai_streaming_process_event merge the event and
 * pull out its text and reasoning deltas. show_delta then forwards those deltas to every hook.
 * show_delta and openai_streaming_finish share the text_started and reasoning_started flags, so
 * on_start fires once per kind and on_end fires only after something was shown.
 */
#include "providers/openai_streaming.hpp"

#include <string_view>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"

namespace {

// The flag is set before the hook loop, so each hook gets on_start for the first delta of a kind,
// and later deltas of that kind skip it.
void show_delta(OpenAIStreamContext *ctx, StreamKind kind, std::string_view delta) {
    int *started = kind == STREAM_KIND_TEXT ? &ctx->text_started : &ctx->reasoning_started;
    bool first = !*started;
    *started = 1;
    for (const StreamHooks &h : ctx->hooks) {
        if (first && h.on_start)
            h.on_start(ctx->state, ctx->stream_id, kind, h.user);
        auto append = kind == STREAM_KIND_TEXT ? h.on_text_delta : h.on_reasoning_delta;
        if (append)
            append(ctx->state, ctx->stream_id, delta, h.user);
    }
}

}  // namespace

int openai_streaming_event_handler(const SseEvent *event, void *context) {
    auto *ctx = static_cast<OpenAIStreamContext *>(context);
    if (!ctx || !event)
        return 1;
    // Checked before the event is processed, so the event that arrives after an interrupt is
    // neither merged nor shown.
    if (ctx->state && ctx->state->interrupt_requested.load(std::memory_order_relaxed)) {
        LOG_INFO("OpenAI streaming handler: interrupt requested");
        return 1;
    }
    std::string_view content;
    std::string_view reasoning;
    // A non-zero rc means the context refused the event; it stops the transfer without anything
    // being shown.
    int rc = openai_streaming_process_event(ctx, event, &content, &reasoning);
    if (rc != 0)
        return rc;
    // Without a conversation there is nobody to show the stream to.
    if (!ctx->state || ctx->hooks.empty())
        return 0;
    if (!content.empty())
        show_delta(ctx, STREAM_KIND_TEXT, content);
    if (!reasoning.empty())
        show_delta(ctx, STREAM_KIND_REASONING, reasoning);
    return 0;
}

void openai_streaming_finish(OpenAIStreamContext *ctx) {
    if (!ctx || !ctx->state || (!ctx->text_started && !ctx->reasoning_started))
        return;
    for (const StreamHooks &h : ctx->hooks) {
        if (h.on_end)
            h.on_end(ctx->state, ctx->stream_id, ctx->text_started, ctx->reasoning_started, h.user);
    }
    // A second call (an error path after the normal one) must not close twice.
    ctx->text_started = 0;
    ctx->reasoning_started = 0;
}
