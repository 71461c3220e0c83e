#pragma once
// The event callback of a streamed chat-completions call: merges every chunk
// into the stream context and feeds the live display (StreamHooks) while the
// reply arrives. It also stops the stream as soon as the user interrupts.

#include "http/sse_parser.hpp"
#include "providers/streaming_tool_accumulator.hpp"

// The SSE callback; context is an initialised OpenAIStreamContext. 0 to go on,
// 1 to stop the transfer: the conversation's interrupt flag is set, or the
// context refused the event (ctx->error says why).
int openai_streaming_event_handler(const SseEvent *event, void *context);

// Tells the live display the stream is over (on_end, once, when anything was
// shown). The provider calls it after the transfer, whatever its outcome.
void openai_streaming_finish(OpenAIStreamContext *ctx);
