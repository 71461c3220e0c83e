/*
 * Connects the shared response loop to one-shot printing. oneshot_process_response fills a
 * ProcessingContext with the four callbacks and a OneshotCallbackData, and
 * process_response_unified then drives them. Tool start stores the name and details. Tool
 * completion prints the whole block in the chosen format and clears that state, so a second start
 * before a completion overwrites the first.
 */
#include "oneshot/oneshot_processor.hpp"

#include <cstdio>

#include "agent/conversation_processor.hpp"
#include "util/logger.hpp"
#include "oneshot/oneshot_output.hpp"
#include "oneshot/oneshot_ui.hpp"

void oneshot_on_tool_start(const char *name, const char *details, void *user_data) {
    auto *data = static_cast<OneshotCallbackData *>(user_data);
    if (!data)
        return;
    data->tool_name = name ? name : "";
    data->details = details ? details : "";
    // have_tool is needed because tool_name is empty both after a null name and after a
    // completion.
    data->have_tool = name != nullptr;
    LOG_DEBUG("Oneshot: Starting tool: %s", name ? name : "(null)");
}

void oneshot_on_tool_complete(const char *name, const Json *result, int is_error, void *user_data) {
    (void)is_error;  // the footer's icon is read from the result itself
    auto *data = static_cast<OneshotCallbackData *>(user_data);
    if (!data)
        return;
    // The name stored at start wins: it is the one the details belong to.
    const char *shown = data->have_tool ? data->tool_name.c_str() : name;
    // Details are passed only when they belong to a started tool. An empty string becomes nullptr,
    // so the printers leave the details out.
    const char *details = data->have_tool && !data->details.empty() ? data->details.c_str() : nullptr;
    if (data->format == ONESHOT_FORMAT_MACHINE)
        oneshot_print_machine_format(shown, details, result);
    else
        oneshot_print_human_format(shown, details, result);
    // The state is cleared so that a later completion with no start falls back to its own name.
    data->tool_name.clear();
    data->details.clear();
    data->have_tool = false;
}

void oneshot_on_assistant_text(const char *text, const char *reasoning, void *user_data) {
    (void)reasoning;  // reasoning is the model's scratch work, not the answer
    (void)user_data;
    if (!text)
        return;
    // Leading whitespace is skipped, and text that is only whitespace prints nothing. A missing
    // final line end is added so the next block starts on its own line.
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
        text++;
    if (!*text)
        return;
    std::string shown(text);
    if (shown.back() != '\n')
        shown.push_back('\n');
    oneshot_ui_print_content(shown.c_str());
}

void oneshot_on_error(const char *message, void *user_data) {
    (void)user_data;
    const char *m = message ? message : "(unknown error)";
    LOG_ERROR("Oneshot: %s", m);
    // stdout is flushed first so the error appears after the output already printed.
    fflush(stdout);
    fprintf(stderr, "Error: %s\n", oneshot_strip_terminal_controls(m).c_str());
}

int oneshot_process_response(ConversationState *state, const ApiResponse *reply, int format) {
    if (!state || !reply) {
        LOG_ERROR("oneshot_process_response: NULL state or response");
        return 1;
    }
    OneshotCallbackData data;
    data.format = format;
    ProcessingContext ctx;
    processing_context_init(&ctx);
    ctx.user_data = &data;
    ctx.on_tool_start = oneshot_on_tool_start;
    ctx.on_tool_complete = oneshot_on_tool_complete;
    ctx.on_assistant_text = oneshot_on_assistant_text;
    ctx.on_error = oneshot_on_error;
    // rc is passed through unchanged. The flush makes the buffered output come before anything
    // printed later on stderr.
    int rc = process_response_unified(state, reply, &ctx);
    fflush(stdout);
    return rc;
}
