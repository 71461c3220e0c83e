/*
 * Connects the full-screen interface to a background AI worker, with one InteractiveContext shared
 * by every callback. interactive_mode builds the TuiState, the command registry and host, the
 * message and instruction queues and the worker, then hands tui_event_loop four callbacks.
 * submit_input sends command lines to the dispatcher and other lines into the conversation and on
 * to the worker. handle_instruction runs each turn on the worker thread, where the stream hooks
 * post start and append messages; pump applies them on the interface thread through
 * process_tui_messages and apply_add_line. The threads share the busy and token_count atomics and
 * the state's interrupt flag. If a queue or the worker fails to start, turns run on the interface
 * thread and draw directly through sink.tui.
 */
#include "interactive/interactive_loop.hpp"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "agent/background_init.hpp"
#include "agent/session_title.hpp"
#include "interactive/ai_worker.hpp"
#include "interactive/command_dispatch.hpp"
#include "interactive/message_queue.hpp"
#include "interactive/response_processor.hpp"
#include "core/config.hpp"
#include "providers/streaming_tool_accumulator.hpp"
#include "storage/persistence.hpp"
#include "tui/colorscheme.hpp"
#include "tui/commands.hpp"
#include "tui/indicators.hpp"
#include "tui/tui.hpp"
#include "util/logger.hpp"

namespace {

// Used by tui_refresh, the event loop and the final drain.
constexpr const char *k_prompt = ">>> ";

struct InteractiveContext;

// What the commands draw on, and how they learn that a turn is running.
struct InteractiveCommandTarget : TuiCommandTarget {
    // Lets commands_busy reach the worker's state from the pointer the command output callbacks
    // receive.
    InteractiveContext *ctx = nullptr;
};

// Lives on interactive_mode's stack and is the user pointer of every callback; messages,
// instructions and worker stay null in synchronous mode.
struct InteractiveContext {
    ConversationState *state = nullptr;
    TuiState *tui = nullptr;
    AiWorker *worker = nullptr;
    AiQueue *instructions = nullptr;
    TuiMsgQueue *messages = nullptr;
    InteractiveSink sink;
    const char *version = "?";
    // Written by the worker after each turn, shown by the interface thread:
    // the status line never reads a database while it draws.
    std::atomic<int64_t> token_count{0};
    // Counts consecutive pumps above the flood threshold and drops back to 0 once a pump sees the
    // queue below it.
    int flood_warnings = 0;  // interface thread only
    // Set for the whole of handle_instruction, including instructions it skips.
    std::atomic<int> busy{0};  // the worker is in a turn
    CommandRegistry registry;
    InteractiveCommandTarget command_target;
    // Its out functions come from command_dispatch_output_for_tui, except busy, which is replaced
    // by commands_busy.
    CommandHost commands;
};

// The callback receives the target as a TuiCommandTarget pointer, so it casts back through that
// base to the derived type. The result is 1 while a turn runs or while any instruction still waits
// in the queue.
int commands_busy(void *user) {
    auto *target = static_cast<InteractiveCommandTarget *>(static_cast<TuiCommandTarget *>(user));
    InteractiveContext *ctx = target->ctx;
    return ctx->busy.load() || (ctx->instructions && ai_queue_depth(ctx->instructions) > 0) ? 1 : 0;
}

// Prefers the session's prompt-token total from the database when a database exists, the query
// returns 0 and the total is positive. Otherwise, for example with no database or a stored total
// of 0, it falls back to last_prompt_tokens.
void refresh_token_count(InteractiveContext *ctx) {
    ConversationState *s = ctx->state;
    int64_t prompt = 0, completion = 0, cached = 0;
    if (s->persistence_db &&
        persistence_get_session_token_usage(s->persistence_db, s->session_id.c_str(), &prompt, &completion,
                                            &cached) == 0 &&
        prompt > 0) {
        ctx->token_count.store(prompt);
        return;
    }
    ctx->token_count.store(s->last_prompt_tokens);
}

// ---- live streaming into the queue (runs on the worker thread) ----

void stream_on_start(ConversationState *state, const char *, StreamKind kind, void *user) {
    // The hooks receive events for any ConversationState, so events from another state are
    // dropped, as are all events when no queue exists.
    auto *ctx = static_cast<InteractiveContext *>(user);
    if (state != ctx->state || !ctx->messages)
        return;
    // Tells the sink that this turn's text has already been posted live.
    ctx->sink.streamed.store(1);
    if (kind == STREAM_KIND_REASONING)
        post_tui_stream_start(ctx->messages, tui_icon_reasoning_open(), 13);
    else
        post_tui_stream_start(ctx->messages, tui_icon_assistant(), 4);
}

// Empty deltas post nothing; reasoning and text deltas share this function.
void stream_on_delta(ConversationState *state, const char *, std::string_view delta, void *user) {
    auto *ctx = static_cast<InteractiveContext *>(user);
    if (state != ctx->state || !ctx->messages || delta.empty())
        return;
    // Copied because post_tui_message takes a NUL-terminated string and a string_view need not end
    // in one.
    std::string chunk(delta);
    post_tui_message(ctx->messages, TUI_MSG_STREAM_APPEND, chunk.c_str());
}

// ---- the worker ----

void handle_instruction(AiWorker *worker, AiInstruction *instruction) {
    // Runs on the worker thread for each queued instruction, with the context as the worker's user
    // pointer.
    auto *ctx = static_cast<InteractiveContext *>(worker->user);
    if (!ctx)
        return;
    ConversationState *state = worker->state;
    ctx->busy.store(1);
    // The guard clears busy on every return path, including the early skip below.
    struct Idle {
        std::atomic<int> &flag;
        ~Idle() { flag.store(0); }
    } idle{ctx->busy};
    {
        // Typed while an earlier turn ran, this line may have been answered
        // by that turn already.
        ConversationLock lock(state);
        // submit_input adds the user message before it queues it, so a pending line is normally
        // the last message. If an earlier turn already answered it, the last message is no longer
        // a user message, and running again would answer it twice. When the lock cannot be taken,
        // this check is skipped and the turn runs.
        if (lock.locked() && !state->messages.empty() && state->messages.back().role != MESSAGE_ROLE_USER) {
            LOG_DEBUG("Skipping instruction - conversation already settled (msg_count=%zu, text='%.60s')",
                      state->messages.size(), instruction->text.c_str());
            return;
        }
    }
    // The title and token count are refreshed after the turn; the interface picks up the new count
    // in on_frame.
    interactive_run_turn(state, &ctx->sink);
    session_maybe_generate_title(state);
    refresh_token_count(ctx);
}

// ---- callbacks of the event loop (interface thread) ----

int submit_input(const char *text, void *user) {
    // Empty or null input is ignored. A command returns the dispatcher's result, while plain text
    // always returns 0.
    auto *ctx = static_cast<InteractiveContext *>(user);
    if (!ctx || !text || !*text)
        return 0;
    ConversationState *state = ctx->state;
    // Clears any earlier Ctrl+C so that it does not cancel the turn about to start.
    state->interrupt_requested.store(0);
    if (command_dispatch_is_command(text)) {
        std::string turn;
        int rc = command_dispatch_submit(&ctx->commands, text, &turn);
        // A command that set a goal leaves its first message: a turn starts.
        if (!turn.empty()) {
            // With a worker, the goal's text is queued like a typed line; otherwise the turn runs
            // here and blocks the screen.
            if (ctx->worker) {
                if (ai_worker_submit(ctx->worker, turn.c_str()) != 0)
                    tui_add_conversation_line(ctx->tui, "[Error]", "Failed to queue goal for processing", 6);
            } else {
                interactive_run_turn(state, &ctx->sink);
            }
        }
        return rc;
    }
    // The line is shown and added to the conversation before it is queued, which is what
    // handle_instruction's settled check relies on.
    tui_add_conversation_line(ctx->tui, tui_icon_user(), text, 3);
    if (add_user_message(state, text) != 0) {
        tui_add_conversation_line(ctx->tui, "[Error]", "Failed to add the message to the conversation", 6);
        return 0;
    }
    if (ctx->worker) {
        if (ai_worker_submit(ctx->worker, text) != 0)
            tui_add_conversation_line(ctx->tui, "[Error]", "Failed to queue instruction for processing", 6);
        // The worker runs the turn; the screen stays responsive.
        return 0;
    }
    // Synchronous mode: the turn runs here and the screen waits for it.
    interactive_run_turn(state, &ctx->sink);
    session_maybe_generate_title(state);
    refresh_token_count(ctx);
    ctx->tui->status.token_count = ctx->token_count.load();
    return 0;
}

// Only sets the flag; the running turn notices it. The status text depends only on whether
// instructions are still queued, not on whether a turn is running.
int interrupt_input(void *user) {
    auto *ctx = static_cast<InteractiveContext *>(user);
    if (!ctx)
        return 0;
    ctx->state->interrupt_requested.store(1);
    int depth = ctx->instructions ? ai_queue_depth(ctx->instructions) : 0;
    if (depth > 0) {
        LOG_INFO("User requested interrupt (Ctrl+C pressed) - canceling ongoing operations");
        tui_update_status(ctx->tui, "Interrupt requested - canceling operations...");
    } else {
        LOG_INFO("User pressed Ctrl+C - interrupt flag set for any ongoing operations");
        tui_update_status(ctx->tui, "Interrupted");
    }
    return 0;
}

int pump(TuiState *tui, int max, void *user) {
    auto *ctx = static_cast<InteractiveContext *>(user);
    if (!ctx)
        return 0;
    // Applies up to max messages before checking how full the queue is.
    int applied = process_tui_messages(tui, ctx->messages, max);
    // A worker posting faster than the screen takes messages loses the
    // oldest ones: say so in the log, at the first crossing and then every
    // 60th frame above three quarters of the queue.
    int depth = ctx->messages ? tui_msg_queue_depth(ctx->messages) : 0;
    // The threshold uses integer arithmetic; with a capacity of 1000 it would be 750. Because
    // flood_warnings is post-incremented, the first crossing logs warning #1 and the next one logs
    // on the 61st consecutive pump.
    if (depth > int(TUI_MSG_QUEUE_CAPACITY * 3 / 4)) {
        if (ctx->flood_warnings++ % 60 == 0)
            LOG_WARN("[TUI-QUEUE] Message queue near capacity: %d/%zu messages. Worker thread may be flooding the "
                     "TUI. (warning #%d)",
                     depth, TUI_MSG_QUEUE_CAPACITY, ctx->flood_warnings);
    } else {
        ctx->flood_warnings = 0;
    }
    return applied;
}

// Reads the atomic the worker writes and redraws the status window only when the value changed.
void on_frame(TuiState *tui, uint64_t, void *user) {
    auto *ctx = static_cast<InteractiveContext *>(user);
    if (!ctx)
        return;
    int64_t tokens = ctx->token_count.load();
    if (tokens != tui->status.token_count) {
        tui->status.token_count = tokens;
        render_status_window(tui);
    }
}

// Splits a queued line into its prefix and body and picks its colour.
void apply_add_line(TuiState *tui, const std::optional<std::string> &message) {
    // An empty optional becomes a blank line with colour 1.
    if (!message) {
        tui_add_conversation_line(tui, nullptr, "", 1);
        return;
    }
    const std::string &t = *message;
    // Skips the spaces after a prefix; std::min guards positions past the end, such as end equal
    // to size.
    auto body_after = [&](size_t pos) {
        while (pos < t.size() && t[pos] == ' ')
            ++pos;
        return t.substr(std::min(pos, t.size()));
    };
    // The three-byte comparisons assume a three-byte icon. For "ICON Read a.txt" the prefix
    // becomes "ICON Read" and the body "a.txt".
    if (t.compare(0, 3, "\xE2\x97\x8F") == 0 || t.compare(0, 3, "\xEF\x82\xAD") == 0 ||
        tui_prefix_has_tool_icon(t.c_str(), false)) {
        // The icon, then the tool's name: the prefix ends at the next blank.
        size_t p = 3;
        while (p < t.size() && t[p] == ' ')
            ++p;
        size_t end = t.find(' ', p);
        if (end == std::string::npos)
            end = t.size();
        std::string prefix = t.substr(0, end);
        // Colour 6 goes to the error icon or one more fixed prefix; other tool lines get 5.
        int color = (t.compare(0, 3, tui_icon_error()) == 0 || t.compare(0, 3, "\xE2\x9C\x97") == 0) ? 6 : 5;
        tui_add_conversation_line(tui, prefix.c_str(), body_after(end).c_str(), color);
        return;
    }
    struct IconColor {
        const char *icon;
        int color;
    };
    // The first matching icon wins, and it must be followed by a space or the end of the line, so
    // an icon glued to other text falls through.
    const IconColor icons[] = {{tui_icon_user(), 3},           {tui_icon_assistant(), 4},
                               {tui_icon_reasoning_open(), 13}, {tui_icon_reasoning_close(), 13},
                               {tui_icon_error(), 6},          {tui_icon_goal(), 15}};
    for (const IconColor &ic : icons) {
        size_t n = strlen(ic.icon);
        if (t.compare(0, n, ic.icon) == 0 && (t.size() == n || t[n] == ' ')) {
            tui_add_conversation_line(tui, ic.icon, body_after(n).c_str(), ic.color);
            return;
        }
    }
    // The prefix runs up to the first ']'. The tests go in order, so "Tool" anywhere in it takes
    // precedence over all the later words.
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close != std::string::npos) {
            std::string prefix = t.substr(0, close + 1);
            int color = 5;
            if (prefix.find("Tool") != std::string::npos)
                color = 5;
            else if (prefix.rfind("[User", 0) == 0)
                color = 3;
            else if (prefix.rfind("[Assistant", 0) == 0)
                color = 4;
            else if (prefix.find("Error") != std::string::npos)
                color = 6;
            else if (prefix.find("Diff") != std::string::npos || prefix.find("System") != std::string::npos)
                color = 7;
            else if (prefix.find("Prompt") != std::string::npos)
                color = 8;
            else {
                // Takes the text between the brackets, at most 31 characters, and lowercases it.
                // For example "[GOAL]" becomes "goal", which gets colour 15, and "[]" gives an
                // empty word, which keeps 5.
                std::string word = prefix.substr(1, std::min<size_t>(31, prefix.size() - 2));
                for (char &c : word)
                    c = char(tolower(static_cast<unsigned char>(c)));
                if (word == "goal")
                    color = 15;
                else if (word == "user" || word == "assistant" || word == "error" || word == "system" ||
                         word == "status" || word == "prompt")
                    color = 1;
            }
            tui_add_conversation_line(tui, prefix.c_str(), body_after(close + 1).c_str(), color);
            return;
        }
    }
    // A line with no prefix defaults to 14. A single leading '+' gives 3, '-' gives 6 and "@@"
    // gives 7, while lines beginning "++" or "--" keep 14.
    int color = 14;
    if (t.size() >= 1 && t[0] == '+' && t.compare(0, 2, "++") != 0)
        color = 3;
    else if (t.size() >= 1 && t[0] == '-' && t.compare(0, 2, "--") != 0)
        color = 6;
    else if (t.compare(0, 2, "@@") == 0)
        color = 7;
    tui_add_conversation_line(tui, nullptr, t.c_str(), color);
}

}  // namespace

// Stops at max, when the queue is empty (rc 0) or when a poll fails. A failed poll is not counted.
int process_tui_messages(TuiState *tui, TuiMsgQueue *queue, int max) {
    if (!tui || !queue)
        return 0;
    int applied = 0;
    TuiMessage msg;
    while (applied < max) {
        int rc = poll_tui_message(queue, &msg);
        if (rc < 0) {
            LOG_ERROR("[TUI] Failed to poll message queue");
            break;
        }
        if (rc == 0)
            break;
        ++applied;
        switch (msg.kind) {
        case TUI_MSG_ADD_LINE: apply_add_line(tui, msg.text); break;
        case TUI_MSG_SET_STATUS: tui_update_status(tui, msg.text ? msg.text->c_str() : ""); break;
        case TUI_MSG_CLEAR: tui_clear_conversation(tui, nullptr, nullptr, nullptr); break;
        case TUI_MSG_ERROR:
            tui_add_conversation_line(tui, tui_icon_error(), msg.text ? msg.text->c_str() : "Unknown error", 6);
            break;
        case TUI_MSG_TODO_HIDE: tui_window_hide_todo_banner(tui); break;
        case TUI_MSG_STREAM_START:
            tui_add_conversation_line(tui, msg.text ? msg.text->c_str() : "", "", msg.color_type);
            // Records the new entry's index so that appends reach it even if other lines are added
            // in between.
            tui->conv.stream_entry_index = int(tui->conv.entries.size()) - 1;
            // The entry streams from its first chunk on.
            tui->conv.entries.back().streaming = true;
            break;
        case TUI_MSG_STREAM_APPEND: {
            int idx = tui->conv.stream_entry_index;
            // If the recorded index is out of range, the chunk goes to the last line instead.
            if (idx >= 0 && size_t(idx) < tui->conv.entries.size())
                tui_update_conversation_entry(tui, idx, msg.text ? msg.text->c_str() : "");
            else
                tui_update_last_conversation_line(tui, msg.text ? msg.text->c_str() : "");
            break;
        }
        case TUI_MSG_STREAM_END: tui_conversation_end_streaming(tui); break;
        default: break;
        }
    }
    return applied;
}

// Returns 1 for a null state or a failed tui_init, and 0 after a normal exit.
int interactive_mode(ConversationState *state, const InteractiveOptions &options) {
    if (!state)
        return 1;
    pthread_setname_np(pthread_self(), "main");
    // The theme first: the interface's colours are made from it. A theme
    // that does not load is said on screen, where the user looks.
    std::string theme = colorscheme_choose(getenv("VORNIX_THEME"), options.theme.c_str());
    ColorschemeReport theme_report;
    colorscheme_load(theme.c_str(), &theme_report);
    // Owned here and freed on return, after tui_cleanup; state->tui points into it only until
    // then.
    auto tui = std::make_unique<TuiState>();
    tui->input_box_style = options.input_box_style;
    tui->thinking_style = options.thinking_style;
    tui->mascot_style = options.mascot_style;
    tui->conv.response_style = options.response_style;
    tui->conv.wrap_enabled = options.wrap_enabled != 0;
    // A non-empty VORNIX_MASCOT overrides the configured mascot style.
    if (const char *m = getenv("VORNIX_MASCOT"); m && *m)
        tui->mascot_style = config_mascot_style_from_string(m);
    if (tui_init(tui.get(), state) != 0) {
        LOG_ERROR("Failed to initialize TUI");
        return 1;
    }
    state->tui = tui.get();

    // Lives on this stack frame; the worker is stopped before the frame ends, so the worker never
    // outlives it.
    InteractiveContext ctx;
    ctx.state = state;
    ctx.tui = tui.get();
    ctx.version = options.version;
    ctx.sink.state = state;

    commands_init(&ctx.registry);
    tui->commands = &ctx.registry;
    ctx.command_target.tui = tui.get();
    ctx.command_target.version = options.version;
    ctx.command_target.ctx = &ctx;
    ctx.commands.state = state;
    ctx.commands.registry = &ctx.registry;
    command_dispatch_output_for_tui(&ctx.command_target, &ctx.commands.out);
    // Set after command_dispatch_output_for_tui, which leaves busy for the owner.
    ctx.commands.out.busy = commands_busy;
    tui_update_status(tui.get(), "Enter `:help` for list | Ctrl+D to exit");
    tui_show_startup_banner(tui.get(), options.version, state->model.c_str(), state->working_dir.c_str(),
                            state->session_id.c_str());
    if (!theme_report.error.empty())
        tui_add_conversation_line(tui.get(), "[Error]",
                                  (theme_report.error + "; the default colours are used").c_str(), 6);
    // The history is drawn only when the state already holds more than one message.
    if (state->messages.size() > 1)
        tui_populate_from_conversation(tui.get(), state);
    // The first screen goes out now; what follows may wait for the history
    // database the background loader is opening.
    tui_refresh(tui.get(), k_prompt);
    tui_start_vim_fugitive_check(tui.get());
    // This may block until the background loader opens the database, which is why the first screen
    // is drawn before it.
    if (!state->persistence_db)
        state->persistence_db = await_database_ready(state);

    TuiMsgQueue messages;
    AiQueue instructions;
    AiWorker worker;
    worker.user = &ctx;
    // If the message queue fails, everything runs synchronously and the sink draws on the screen.
    // The same happens when the instruction queue or the worker fails, and then the message queue
    // is detached as well.
    if (tui_msg_queue_init(&messages, TUI_MSG_QUEUE_CAPACITY) != 0) {
        tui_add_conversation_line(tui.get(), "[Error]",
                                  "Failed to initialize TUI message queue; running in synchronous mode.", 6);
        ctx.sink.tui = tui.get();
    } else {
        ctx.messages = &messages;
        state->tui_queue = &messages;
        // The startup notice is shown once and then cleared.
        if (!state->startup_notice.empty()) {
            tui_add_conversation_line(tui.get(), "", state->startup_notice.c_str(), 7);
            state->startup_notice.clear();
        }
        if (ai_queue_init(&instructions, AI_QUEUE_CAPACITY) != 0) {
            tui_add_conversation_line(tui.get(), "[Error]",
                                      "Failed to initialize instruction queue; running in synchronous mode.", 6);
        } else if (ai_worker_start(&worker, state, &instructions, &messages, handle_instruction) != 0) {
            tui_add_conversation_line(tui.get(), "[Error]",
                                      "Failed to start AI worker thread; running in synchronous mode.", 6);
        } else {
            ctx.worker = &worker;
            ctx.instructions = &instructions;
            ctx.sink.queue = &messages;
            ctx.sink.worker = &worker;
        }
        if (!ctx.worker) {
            // Without a worker the turn runs on this thread and draws directly.
            ctx.messages = nullptr;
            state->tui_queue = nullptr;
            ctx.sink.tui = tui.get();
        }
    }
    refresh_token_count(&ctx);
    tui->status.token_count = ctx.token_count.load();

    StreamHooks hooks;
    hooks.on_start = stream_on_start;
    hooks.on_text_delta = stream_on_delta;
    hooks.on_reasoning_delta = stream_on_delta;
    hooks.user = &ctx;
    // Hooks are registered only while a queue exists; -1 marks that none were registered.
    int hooks_handle = ctx.messages ? stream_hooks_register(&hooks) : -1;

    TuiLoopCallbacks callbacks;
    callbacks.submit = submit_input;
    callbacks.interrupt = interrupt_input;
    callbacks.pump = pump;
    callbacks.on_frame = on_frame;
    callbacks.user = &ctx;
    tui_event_loop(tui.get(), k_prompt, &callbacks);

    // The worker first (it may be in a turn: the interrupt flag ends it), then
    // what it posted, then the queues.
    ai_worker_stop(&worker);
    if (hooks_handle >= 0)
        stream_hooks_unregister(hooks_handle);
    tui_drain_message_queue(tui.get(), k_prompt, &callbacks);
    ai_queue_free(&instructions);
    tui_msg_queue_shutdown(&messages);
    tui_msg_queue_free(&messages);
    state->tui_queue = nullptr;
    // Left cleared so that later use of state does not see a stale interrupt.
    state->interrupt_requested.store(0);
    tui_cleanup(tui.get());
    state->tui = nullptr;
    printf("Goodbye!\n");
    fflush(stdout);
    return 0;
}
