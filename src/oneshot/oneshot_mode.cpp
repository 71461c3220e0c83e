#include "oneshot/oneshot_mode.hpp"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "agent/api_client.hpp"
#include "agent/conversation_processor.hpp"
#include "agent/background_init.hpp"
#include "util/logger.hpp"
#include "oneshot/oneshot_output.hpp"
#include "oneshot/oneshot_processor.hpp"
#include "storage/persistence.hpp"
#include "agent/session_title.hpp"
#include "util/file_utils.hpp"

namespace {

// Edit diffs are drawn for people at a console; one-shot output shows a summary
// per tool instead, and its machine format must stay parseable.
void drop_tool_line(ConversationState *, const char *, const char *) {}

// Retry notices and the like: one line each on standard error, so a run that
// waits on an unreachable service says so while it waits, and standard output
// keeps only the answer.
void notice_to_stderr(ConversationState *, const char *text) {
    std::string line = oneshot_strip_terminal_controls(text ? text : "");
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    fflush(stdout);
    fprintf(stderr, "vornix: %s\n", line.c_str());
    fflush(stderr);
}

}  // namespace

void session_print_token_usage(ConversationState *state) {
    if (!state || !state->persistence_db)
        return;
    int64_t prompt = 0, completion = 0, cached = 0;
    const char *sid = state->session_id.empty() ? nullptr : state->session_id.c_str();
    if (persistence_get_session_token_totals(state->persistence_db, sid, &prompt, &completion, &cached) != 0) {
        fprintf(stderr, "\nNote: Token usage statistics unavailable\n");
        return;
    }
    fprintf(stderr, "\n=== Token Usage Summary ===\n");
    fprintf(stderr, "Session: %s\n", sid ? sid : "unknown");
    fprintf(stderr, "Prompt tokens: %" PRId64 "\n", prompt);
    fprintf(stderr, "Completion tokens: %" PRId64 "\n", completion);
    if (cached == 0) {
        fprintf(stderr, "Total tokens: %" PRId64 "\n", prompt + completion);
    } else {
        fprintf(stderr, "Cached tokens (free): %" PRId64 "\n", cached);
        fprintf(stderr, "Total billed tokens: %" PRId64 " (excluding %" PRId64 " cached)\n", prompt + completion,
                cached);
    }
    fprintf(stderr, "===========================\n");
}

int oneshot_execute(ConversationState *state, const char *prompt) {
    if (!state || !prompt) {
        LOG_ERROR("oneshot_execute: NULL state or prompt");
        return 1;
    }
    await_system_prompt_ready(state);
    if (!state->persistence_db) {
        state->persistence_db = await_database_ready(state);
        // The answer still comes without history; the user learns why it is
        // not recorded rather than finding the session missing later.
        if (!state->persistence_db && !data_dir_is_no_storage_mode()) {
            std::string why = persistence_last_open_error();
            if (!why.empty())
                fprintf(stderr, "vornix: %s; this run is not recorded\n", why.c_str());
        }
    }

    LOG_INFO("Executing single command: %s", prompt);
    state->hooks.tool_line = drop_tool_line;
    state->hooks.notice = notice_to_stderr;
    int format = oneshot_get_output_format();

    if (add_user_message(state, prompt) != 0) {
        LOG_ERROR("Failed to add the prompt to the conversation");
        fprintf(stderr, "Error: Failed to add the prompt to the conversation\n");
        return 1;
    }
    std::unique_ptr<ApiResponse> reply;
    std::string api_error;
    ModelCallStatus st = conversation_call_model(state, &reply, &api_error);
    if (st == MODEL_CALL_INTERRUPTED || st == MODEL_CALL_NO_REPLY) {
        LOG_ERROR("Failed to get response from API");
        fprintf(stderr, "Error: Failed to get response from API\n");
        return 1;
    }
    if (st == MODEL_CALL_ERROR_REPLY) {
        LOG_ERROR("API error: %s", api_error.c_str());
        fprintf(stderr, "Error: %s\n", oneshot_strip_terminal_controls(api_error).c_str());
        return 1;
    }

    int rc = oneshot_process_response(state, reply.get(), format);
    reply.reset();
    session_maybe_generate_title(state);
    fflush(stdout);
    session_print_token_usage(state);
    return rc == 0 ? 0 : -1;
}
