/*
 * Runs the queue daemon's instructions on one worker thread, in the order they were queued, and
 * turns each turn's progress into event rows for the client. worker_main takes instructions from
 * ctx->pending under queue_mutex and dispatches each one: a user turn (followed by the standing
 * goal's continuations), a goal command, a compaction, a rejection, a resume or an announcement. A
 * turn runs through process_conversation_turn with a ProcessingContext whose callbacks write TOOL,
 * TOOL_RESULT, TEXT and ERROR rows and print to the console under print_mutex. Text instructions
 * that arrive mid-turn are added after tool results. Stopping sets ctx->stop, interrupts a busy
 * turn and waits for worker_done before joining.
 */
#include "daemons/sqlite_queue_worker.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <vector>

#include "agent/api_client.hpp"
#include "agent/compaction.hpp"
#include "agent/conversation_processor.hpp"
#include "daemons/sqlite_queue_rows.hpp"
#include "goals/goal.hpp"
#include "storage/persistence.hpp"
#include "agent/session_title.hpp"
#include "ui/print_helpers.hpp"
#include "util/logger.hpp"
#include "util/shell_utils.hpp"
#include "util/json_utils.hpp"

namespace {

// Console colours only for a person at a terminal: the web server keeps a
// daemon's output in a log file, where escapes are noise.
const char *colour(const char *code) {
    // The static is set once, on the first call, and every later call reuses that answer.
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty ? code : "";
}
const char *kGreen = "\033[38;5;2m";
const char *kBlue = "\033[38;5;4m";
const char *kMagenta = "\033[38;5;5m";
const char *kCyan = "\033[38;5;6m";
const char *kWhite = "\033[38;5;7m";
const char *kDim = "\033[2m";
const char *kReset = "\033[0m";

SqliteQueueContext *as_ctx(void *ud) { return static_cast<SqliteQueueContext *>(ud); }

// ---- pending instructions ----

// Adds the leading run of waiting TEXT instructions to the conversation as
// user messages. A goal command or compaction request stops the run: those
// must happen after what came before them, on a conversation at rest.
int inject_pending(SqliteQueueContext *ctx, ConversationState *state) {
    // Instructions are moved out under the lock and handled after it is released, so database
    // writes and conversation changes never hold queue_mutex, which push and stop also need. For
    // example, pending [TEXT a, TEXT b, GOAL c, TEXT d] takes a and b; c and d stay queued.
    std::vector<SqliteQueueInstruction> taken;
    {
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        while (!ctx->pending.empty() && ctx->pending.front().kind == SQLITE_QUEUE_INSTR_TEXT) {
            taken.push_back(std::move(ctx->pending.front()));
            ctx->pending.pop_front();
        }
    }
    for (const SqliteQueueInstruction &in : taken) {
        // Ids <= 0 are not acknowledged. A row is acknowledged before it is added, so it stays
        // taken even when adding it fails.
        if (in.id > 0)
            sqlite_queue_acknowledge(ctx, in.id);
        if (add_user_message(state, in.text.c_str()) != 0)
            LOG_ERROR("SQLite Queue: could not add instruction %" PRId64 " to the conversation", in.id);
        else
            LOG_INFO("SQLite Queue: injected waiting instruction %" PRId64 " into the running turn", in.id);
    }
    // Callers ignore the count.
    return (int)taken.size();
}

// stop counts as waiting, so a running goal loop yields once shutdown begins.
bool instruction_waiting(SqliteQueueContext *ctx) {
    std::lock_guard<std::mutex> lock(ctx->queue_mutex);
    return !ctx->pending.empty() || ctx->stop;
}

void send_end_turn(SqliteQueueContext *ctx) {
    // With nullptr content, the END_AI_TURN row has no content member.
    sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "END_AI_TURN", nullptr);
}

// ---- one turn ----

void setup_processing(SqliteQueueContext *ctx, ProcessingContext *pc) {
    // Each turn gets a fresh ProcessingContext. user_data is ctx, so every callback below gets the
    // context back through as_ctx.
    processing_context_init(pc);
    // One tool after another: every TOOL row then gets its TOOL_RESULT, even
    // when an interrupt stops the tool (a tool left running on its own thread
    // would never report back), and the client's view stays paired.
    pc->execution_mode = 0;
    pc->max_iterations = ctx->max_iterations;
    pc->user_data = ctx;
    pc->on_tool_start_ex = sqlite_on_tool_start_ex;
    pc->on_tool_complete_ex = sqlite_on_tool_complete_ex;
    pc->on_assistant_text = sqlite_on_assistant_text;
    pc->on_assistant_reasoning = sqlite_on_assistant_reasoning;
    pc->on_error = sqlite_on_error;
    pc->should_interrupt = sqlite_should_interrupt;
    pc->on_status = sqlite_on_status_update;
    pc->on_after_tool_results = sqlite_on_after_tool_results;
    // A lambda with no captures converts to a plain function pointer. It ignores its user-data
    // argument; the hook reaches the queue through state->sqlite_queue.
    pc->on_compaction = [](ConversationState *state, const CompactionOutcome *outcome, void *) {
        sqlite_queue_compaction_notice_hook(state, *outcome);
    };
}

// Calls the model for the conversation as it stands and runs the turn. The
// worker's only direct model call: every turn (instruction, goal
// continuation, resume) starts here.
int answer_conversation(SqliteQueueContext *ctx, ConversationState *state, ProcessingContext *pc) {
    (void)ctx;  // reached through pc->user_data by the callbacks
    return process_conversation_turn(state, pc);
}

// The instruction first, then whatever else waits, so the model reads them in
// the order the client sent them.
int run_user_turn(SqliteQueueContext *ctx, ConversationState *state, const char *text, ProcessingContext *pc) {
    // On failure the client gets an ERROR row and waiting instructions are not injected. The
    // caller still sends END_AI_TURN.
    if (add_user_message(state, text) != 0) {
        LOG_ERROR("SQLite Queue: could not add the instruction to the conversation");
        sqlite_on_error("Failed to add the instruction to the conversation", ctx);
        return -1;
    }
    inject_pending(ctx, state);
    return answer_conversation(ctx, state, pc);
}

// Lives on run_instruction's stack and is valid only while goal_run_loop runs.
struct GoalHookData {
    SqliteQueueContext *ctx;
    ProcessingContext *pc;
};

// A queued instruction or a stop ends the goal loop, so the worker can return to the queue. The
// instruction is then handled as its own turn.
int goal_should_yield(void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    if (d->ctx->state && d->ctx->state->interrupt_requested.load()) {
        LOG_INFO("SQLite Queue: Quorl loop interrupted by user");
        return 1;
    }
    return instruction_waiting(d->ctx) ? 1 : 0;
}

// Each continuation prompt is a full user turn, so it also picks up waiting text instructions.
int goal_run_turn(ConversationState *state, const char *prompt, void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    return run_user_turn(d->ctx, state, prompt, d->pc);
}

void goal_on_continuation(ConversationState *state, int used, int budget, const char *goal_text, void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    LOG_INFO("SQLite Queue: Quorl continuation %d/%d for goal: %s", used, budget, goal_text ? goal_text : "");
    sqlite_queue_print(d->ctx, "SQLite Queue: Quorl continuation %d/%d for goal: %s\n", used, budget,
                       goal_text ? goal_text : "");
    // A GOAL row without content after each continuation, so the client sees the updated turn
    // count.
    sqlite_queue_send_goal_state(d->ctx, state, nullptr);
}

void goal_on_status(const char *status_text, void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    // Reports on ctx->state, the conversation the worker runs.
    sqlite_queue_send_goal_state(d->ctx, d->ctx->state, status_text);
}

void print_ready(SqliteQueueContext *ctx, const char *what) {
    sqlite_queue_print(ctx, "\n%s[Ready]%s %s\n", colour(kGreen), colour(kReset), what);
}

// A user turn, then the standing goal's continuations while it stays active.
void run_instruction(SqliteQueueContext *ctx, ConversationState *state, const std::string &text) {
    // Clears an interrupt left over from the previous turn; otherwise the new turn would stop at
    // its first check.
    state->interrupt_requested.store(0);
    ProcessingContext pc;
    setup_processing(ctx, &pc);
    int rc = run_user_turn(ctx, state, text.c_str(), &pc);
    // Continuations run only after a successful turn and only while the goal is active.
    if (rc == 0 && goal_is_active(state)) {
        GoalHookData data{ctx, &pc};
        GoalLoopHooks hooks;
        hooks.user_data = &data;
        hooks.should_yield = goal_should_yield;
        hooks.run_turn = goal_run_turn;
        hooks.on_continuation = goal_on_continuation;
        hooks.on_status = goal_on_status;
        GoalLoopEnd end = goal_run_loop(state, &hooks);
        // Only a failed turn counts as failure; a yield or other loop end keeps rc 0.
        if (end == GOAL_LOOP_TURN_FAILED)
            rc = -1;
    }
    // Instructions still waiting stay queued: each gets a turn of its own
    // rather than being added after this turn's answer and left unanswered.
    if (rc != 0) {
        // On failure no title is sent and no Ready line is printed, but END_AI_TURN still closes
        // the client's turn.
        LOG_ERROR("SQLite Queue: Processing failed with result %d", rc);
        send_end_turn(ctx);
        return;
    }
    sqlite_queue_send_session_title(ctx, state);
    send_end_turn(ctx);
    print_ready(ctx, "Waiting for next message...");
}

// Adds no message and answers the conversation as it was restored. It ignores the turn's result,
// always sending the title and END_AI_TURN.
void run_resume(SqliteQueueContext *ctx, ConversationState *state) {
    state->interrupt_requested.store(0);
    sqlite_queue_print(ctx, "SQLite Queue: Resuming unanswered user message from previous session...\n");
    ProcessingContext pc;
    setup_processing(ctx, &pc);
    answer_conversation(ctx, state, &pc);
    sqlite_queue_send_session_title(ctx, state);
    send_end_turn(ctx);
    print_ready(ctx, "Waiting for next message...");
}

// Order on startup: title, SESSION_INFO, goal state, then END_AI_TURN. The newest SESSION_INFO row
// is the one sqlite_queue_rows_stored_session_id reads back.
void run_announce(SqliteQueueContext *ctx, ConversationState *state) {
    sqlite_queue_send_session_title(ctx, state);
    Json info = Json::object();
    info["messageType"] = "SESSION_INFO";
    // Each provider and model string is cut to a bounded UTF-8 length before it is stored.
    info["providerKey"] = truncate_utf8(ctx->provider_key, 63);
    info["providerSource"] = truncate_utf8(ctx->provider_source, 47);
    info["model"] = truncate_utf8(ctx->model, 127);
    info["pid"] = (int64_t)getpid();
    info["sessionId"] = state->session_id;
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, info);
    sqlite_queue_send_goal_state(ctx, state, nullptr);
    send_end_turn(ctx);
    print_ready(ctx, "Waiting for messages...");
}

void run_compaction(SqliteQueueContext *ctx, ConversationState *state) {
    // The config is created on first use and kept in the state for later compactions.
    if (!state->compaction_config) {
        state->compaction_config = compaction_config_new(1, state->model.c_str());
        if (!state->compaction_config) {
            sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR",
                                   "Failed to allocate memory for compaction config");
            send_end_turn(ctx);
            return;
        }
    }
    CompactionConfig *config = state->compaction_config.get();
    // Refreshes the config's token count before compacting.
    compaction_update_token_count(state, config);
    CompactionOutcome outcome;
    // Three outcomes, each ending the turn: an ERROR row on failure, a TEXT row when nothing was
    // compacted, and an AUTO_COMPACTION notice otherwise.
    if (compaction_perform(state, config, state->session_id.c_str(), &outcome) != 0) {
        sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR", "Compaction failed - see vornix logs for details");
    } else if (!outcome.performed) {
        sqlite_queue_send_json(
            ctx, SQLITE_QUEUE_CLIENT, "TEXT",
            "Compaction skipped: Not enough messages to compact (need at least keep_recent + system message)");
    } else {
        sqlite_queue_send_compaction_notice(ctx, SQLITE_QUEUE_CLIENT, &outcome);
    }
    send_end_turn(ctx);
}

void run_one(SqliteQueueContext *ctx, ConversationState *state, SqliteQueueInstruction &in) {
    switch (in.kind) {
    case SQLITE_QUEUE_INSTR_TEXT:
        run_instruction(ctx, state, in.text);
        break;
    case SQLITE_QUEUE_INSTR_GOAL:
        // The goal text comes back only when the command starts a goal, and it then runs as an
        // instruction. Otherwise sqlite_queue_apply_goal_message has already sent END_AI_TURN.
        if (auto goal_text = sqlite_queue_apply_goal_message(ctx, state, in.op.c_str(), in.text.c_str()))
            run_instruction(ctx, state, *goal_text);
        break;
    case SQLITE_QUEUE_INSTR_COMPACT:
        run_compaction(ctx, state);
        break;
    case SQLITE_QUEUE_INSTR_REJECT:
        sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR", in.text.c_str());
        // A rejection closes the client's turn only when end_turn is set.
        if (in.end_turn)
            send_end_turn(ctx);
        break;
    case SQLITE_QUEUE_INSTR_RESUME:
        run_resume(ctx, state);
        break;
    case SQLITE_QUEUE_INSTR_ANNOUNCE:
        run_announce(ctx, state);
        break;
    }
}

void worker_main(SqliteQueueContext *ctx) {
    sqlite_queue_name_thread("sqlite-queue-worker");
    for (;;) {
        SqliteQueueInstruction in;
        {
            std::unique_lock<std::mutex> lock(ctx->queue_mutex);
            // The predicate guards against spurious wakeups. stop is checked first, so
            // instructions still queued at shutdown are not run.
            ctx->queue_cv.wait(lock, [ctx] { return ctx->stop || !ctx->pending.empty(); });
            if (ctx->stop)
                break;
            in = std::move(ctx->pending.front());
            ctx->pending.pop_front();
            // worker_busy is set under the same lock as the pop, so sqlite_queue_worker_stop sees
            // a running turn and interrupts it.
            ctx->worker_busy = true;
        }
        // Runs outside the lock, so the client's rows can keep arriving through
        // sqlite_queue_worker_push.
        run_one(ctx, ctx->state, in);
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->worker_busy = false;
    }
    // worker_done is set and waiters are woken under the lock; this ends the wait_for in
    // sqlite_queue_worker_stop.
    std::lock_guard<std::mutex> lock(ctx->queue_mutex);
    ctx->worker_busy = false;
    ctx->worker_done = true;
    ctx->queue_cv.notify_all();
}

// ---- the session title ----

int send_title(SqliteQueueContext *ctx, ConversationState *state, const std::string &title, const char *source,
               bool store) {
    // Sends SESSION_TITLE. When store is set and the session has an id, it also writes the title
    // to persistence; that write's result does not affect the return value.
    Json msg = Json::object();
    msg["messageType"] = "SESSION_TITLE";
    msg["content"] = title;
    msg["source"] = source;
    int rc = sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
    if (store && state->persistence_db && !state->session_id.empty())
        persistence_set_session_title(state->persistence_db, state->session_id.c_str(), title.c_str());
    return rc == SQLITE_QUEUE_OK ? 0 : -1;
}

// On success it sets summary_title_done, so a later turn with a stored non-summary title does not
// ask for a summary again.
std::optional<std::string> summary_title(SqliteQueueContext *ctx, ConversationState *state) {
    if (!state->persistence_db || !session_title_summary_enabled())
        return std::nullopt;
    std::optional<std::string> t = session_summary_title(state);
    if (t)
        ctx->summary_title_done.store(1);
    return t;
}

std::optional<std::string> first_prompt_title(SqliteQueueContext *ctx) {
    // Scans the first instruction rows, oldest first. It skips rows that do not parse or are not
    // TEXT, and the first one that yields a title wins.
    for (const std::string &row : sqlite_queue_rows_first_instructions(ctx)) {
        Json msg = json_parse(row);
        if (msg.is_discarded() || !msg.is_object() || sqlite_queue_str_member(msg, "messageType") != "TEXT")
            continue;
        if (auto t = session_title_from_text(sqlite_queue_str_member(msg, "content")))
            return t;
    }
    return std::nullopt;
}

}  // namespace

// ---- the worker thread ----

int sqlite_queue_worker_start(SqliteQueueContext *ctx) {
    try {
        // std::thread throws when no thread can be started; that becomes -1.
        ctx->worker = std::thread(worker_main, ctx);
    } catch (...) {
        return -1;
    }
    return 0;
}

// Returns true when no worker thread was started or the worker has already been joined.
bool sqlite_queue_worker_stop(SqliteQueueContext *ctx, int limit_ms) {
    if (!ctx->worker.joinable())
        return true;
    {
        std::unique_lock<std::mutex> lock(ctx->queue_mutex);
        ctx->stop = true;
        ctx->queue_cv.notify_all();
        // Interrupts the running turn so it ends at its next check, not after it finishes.
        if (ctx->worker_busy && ctx->state)
            ctx->state->interrupt_requested.store(1);
        // wait_for releases the lock while waiting, which lets the worker take it to set
        // worker_done. With limit_ms 2000 and a tool still running, this returns false after 2 s
        // without joining; the thread keeps running and stays joinable.
        ctx->queue_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [ctx] { return ctx->worker_done; });
        if (!ctx->worker_done) {
            LOG_WARN("SQLite Queue: worker still busy after %d ms", limit_ms);
            return false;
        }
    }
    ctx->worker.join();
    return true;
}

void sqlite_queue_worker_push(SqliteQueueContext *ctx, SqliteQueueInstruction in) {
    {
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->pending.push_back(std::move(in));
    }
    // Notifies after unlocking, so the woken worker can take the lock at once.
    ctx->queue_cv.notify_all();
}

// Covers only instructions not yet taken; the running one has already been popped.
bool sqlite_queue_worker_is_pending(SqliteQueueContext *ctx, int64_t id) {
    std::lock_guard<std::mutex> lock(ctx->queue_mutex);
    for (const SqliteQueueInstruction &in : ctx->pending)
        if (in.id == id)
            return true;
    return false;
}

// ---- the console ----

void sqlite_queue_name_thread(const char *name) {
    // Linux keeps 15 characters of a thread's name; a longer one is refused
    // whole, so fall back to its prefix rather than to no name at all.
    if (pthread_setname_np(pthread_self(), name) == 0)
        return;
    std::string shortened(name, strnlen(name, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

void sqlite_queue_print(SqliteQueueContext *ctx, const char *fmt, ...) {
    // print_mutex keeps lines from different threads whole. fflush sends each one to a redirected
    // log immediately.
    std::lock_guard<std::mutex> lock(ctx->print_mutex);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void sqlite_queue_print_banner(SqliteQueueContext *ctx, const char *text) {
    sqlite_queue_print(ctx, "\n%s[SQLite Queue]%s %s\n", colour(kCyan), colour(kReset), text);
}

// ---- notices ----

int sqlite_queue_send_auth_message(SqliteQueueContext *ctx, const char *receiver, const char *text, int is_error) {
    // A null text prints nothing. The console line comes before the ctx and receiver checks, so it
    // is printed even when no row can be sent.
    if (!text)
        return SQLITE_QUEUE_INVALID;
    fprintf(is_error ? stderr : stdout, "[OpenAI Auth] %s\n", text);
    fflush(is_error ? stderr : stdout);
    if (!ctx || !receiver)
        return SQLITE_QUEUE_INVALID;
    Json msg = Json::object();
    msg["messageType"] = "AUTH_REQUIRED";
    msg["content"] = text;
    msg["isError"] = is_error != 0;
    return sqlite_queue_send_event(ctx, receiver, std::move(msg));
}

int sqlite_queue_send_compaction_notice(SqliteQueueContext *ctx, const char *receiver,
                                        const CompactionOutcome *outcome) {
    if (!ctx || !receiver || !outcome)
        return SQLITE_QUEUE_INVALID;
    const uint64_t freed = outcome->freed_tokens;
    // snprintf cuts anything past 512 bytes. For example, 12 messages from 80000 down to 20000
    // tokens, with 60000 freed, gives "Context compaction: 12 messages stored to memory. Tokens:
    // 80000 → 20000 (freed ~60000 tokens)..." followed by the two percentages.
    char content[512];
    snprintf(content, sizeof content,
             "Context compaction: %d messages stored to memory. Tokens: %zu \u2192 %zu (freed ~%zu tokens). Usage: "
             "%.1f%% \u2192 %.1f%%.",
             outcome->compacted_count, (size_t)outcome->before_tokens, (size_t)outcome->after_tokens, (size_t)freed,
             outcome->before_percent, outcome->after_percent);
    Json msg = Json::object();
    msg["messageType"] = "AUTO_COMPACTION";
    msg["messagesCompacted"] = outcome->compacted_count;
    msg["tokensBefore"] = outcome->before_tokens;
    msg["tokensAfter"] = outcome->after_tokens;
    msg["tokensFreed"] = freed;
    msg["usageBeforePct"] = outcome->before_percent;
    msg["usageAfterPct"] = outcome->after_percent;
    // summary appears only when compaction produced one.
    if (!outcome->summary.empty())
        msg["summary"] = outcome->summary;
    msg["content"] = content;
    return sqlite_queue_send_event(ctx, receiver, std::move(msg));
}

// Called from the processing context's on_compaction. It sends nothing when the state has no
// queue, nothing was compacted, or the queue is disabled.
void sqlite_queue_compaction_notice_hook(ConversationState *state, const CompactionOutcome &outcome) {
    if (!state || !state->sqlite_queue || !outcome.performed)
        return;
    SqliteQueueContext *ctx = state->sqlite_queue;
    if (!ctx->enabled.load())
        return;
    sqlite_queue_send_compaction_notice(ctx, SQLITE_QUEUE_CLIENT, &outcome);
}

int sqlite_queue_send_goal_state(SqliteQueueContext *ctx, ConversationState *state, const char *status_text) {
    if (!ctx)
        return SQLITE_QUEUE_INVALID;
    Json msg = Json::object();
    msg["messageType"] = "GOAL";
    if (status_text)
        msg["content"] = status_text;
    std::optional<GoalState> goal = state ? goal_snapshot(state) : std::nullopt;
    // A goal that reached "done" is gone as far as the client is concerned.
    if (!goal || goal->status == "done") {
        msg["goalStatus"] = "none";
    } else {
        // An empty status is reported as active. For example, status "", text "x", 3 turns of 10
        // gives goalStatus "active", goalTurns 3, goalBudget 10.
        msg["goalStatus"] = goal->status.empty() ? "active" : goal->status;
        msg["goalText"] = goal->text;
        msg["goalTurns"] = goal->turns_used;
        msg["goalBudget"] = goal->turn_budget;
    }
    return sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

int sqlite_queue_send_session_title(SqliteQueueContext *ctx, ConversationState *state) {
    // Returns -1 without a context, state or open database. It is also -1 when no title can be
    // found.
    if (!ctx || !state || !ctx->db)
        return -1;
    std::optional<std::string> stored_title;
    std::string stored_source;
    if (std::optional<std::string> row = sqlite_queue_rows_stored_title(ctx)) {
        Json msg = json_parse(*row);
        if (!msg.is_discarded() && msg.is_object() && sqlite_queue_has_str(msg, "content")) {
            stored_title = sqlite_queue_str_member(msg, "content");
            stored_source = sqlite_queue_str_member(msg, "source");
        }
    }
    // A stored title is resent without a persistence write. Before that, a summary title replaces
    // it when the stored one is not a summary and none was made this run. A stored row without a
    // source is labelled "first-prompt".
    if (stored_title) {
        if (stored_source != "summary" && !ctx->summary_title_done.load()) {
            if (auto t = summary_title(ctx, state))
                return send_title(ctx, state, *t, "summary", true);
        }
        return send_title(ctx, state, *stored_title, stored_source.empty() ? "first-prompt" : stored_source.c_str(),
                          false);
    }
    // With no stored title, a summary is tried only when session_title_due says one is due.
    // Otherwise the first TEXT instruction names the session, as on an early turn.
    if (state->persistence_db && session_title_due(state) == 1) {
        if (auto t = summary_title(ctx, state))
            return send_title(ctx, state, *t, "summary", true);
    }
    if (auto t = first_prompt_title(ctx)) {
        LOG_INFO("SQLite Queue: Named session: %s", t->c_str());
        return send_title(ctx, state, *t, "first-prompt", true);
    }
    return -1;
}

// ---- goal commands ----

std::optional<std::string> sqlite_queue_apply_goal_message(SqliteQueueContext *ctx, ConversationState *state,
                                                           const char *op, const char *text) {
    if (!ctx || !state)
        return std::nullopt;
    std::string o = op ? op : "";
    const char *argument = text ? text : "";
    // For these ops the op word itself is the command; for any other op the text is.
    if (o == "status" || o == "pause" || o == "resume" || o == "clear")
        argument = o.c_str();
    int start = 0;
    std::optional<std::string> reply = goal_apply_command(state, argument, &start);
    sqlite_queue_send_goal_state(ctx, state, reply ? reply->c_str() : "Goal command failed");
    // When no goal starts, this closes the client's turn itself, because run_one then runs
    // nothing.
    if (!start) {
        send_end_turn(ctx);
        return std::nullopt;
    }
    const char *p = text ? text : "";
    // Leading spaces and tabs are dropped from the goal text that becomes the instruction: "  fix
    // tests" becomes "fix tests".
    while (*p == ' ' || *p == '\t')
        ++p;
    return std::string(p);
}

// ---- callbacks ----

void sqlite_on_assistant_text(const char *text, const char *reasoning, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx)
        return;
    // A response blank in both text and reasoning gets no console output and no row.
    if (sqlite_queue_is_blank(text) && sqlite_queue_is_blank(reasoning)) {
        LOG_DEBUG("SQLite Queue: Skipping empty assistant response");
        return;
    }
    if (!sqlite_queue_is_blank(reasoning))
        sqlite_queue_print(ctx, "\n%s⟨Reasoning⟩%s %s%s%s\n", colour(kDim), colour(kReset), colour(kDim), reasoning,
                           colour(kReset));
    if (!sqlite_queue_is_blank(text))
        sqlite_queue_print(ctx, "\n%s[Assistant]%s %s%s%s\n", colour(kBlue), colour(kReset), colour(kWhite), text,
                           colour(kReset));
    // A null text is sent as "". reasoningContent is added only when the reasoning is not blank.
    Json msg = Json::object();
    msg["messageType"] = "TEXT";
    msg["content"] = text ? text : "";
    if (!sqlite_queue_is_blank(reasoning))
        msg["reasoningContent"] = reasoning;
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

// Prints reasoning to the console only; it writes no row.
void sqlite_on_assistant_reasoning(const char *reasoning, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || sqlite_queue_is_blank(reasoning))
        return;
    sqlite_queue_print(ctx, "\n%s⟨Reasoning⟩%s %s%s%s\n", colour(kDim), colour(kReset), colour(kDim), reasoning,
                       colour(kReset));
}

void sqlite_on_tool_start_ex(const char *id, const char *name, const Json &arguments, const char *details,
                             const char *reasoning, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx)
        return;
    if (details && *details)
        sqlite_queue_print(ctx, "\n%s● %s%s %s%s%s\n", colour(kMagenta), name ? name : "tool", colour(kReset),
                           colour(kDim), details, colour(kReset));
    else
        sqlite_queue_print(ctx, "\n%s● %s%s\n", colour(kMagenta), name ? name : "tool", colour(kReset));
    Json msg = Json::object();
    msg["messageType"] = "TOOL";
    msg["toolName"] = name ? name : "";
    msg["toolId"] = id ? id : "";
    // Arguments that are not an object are sent as null.
    msg["toolParameters"] = arguments.is_object() ? arguments : Json();
    if (reasoning && *reasoning)
        msg["reasoningContent"] = reasoning;
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

void sqlite_on_tool_complete_ex(const char *id, const char *name, const Json *result, int is_error, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx)
        return;
    {
        // The preformatted output goes straight to stdout under print_mutex, so it is not used as
        // a format string.
        std::string shown = format_human_readable_tool_output(name ? name : "tool", nullptr,
                                                              result ? *result : Json(), 1);
        std::lock_guard<std::mutex> lock(ctx->print_mutex);
        fputs(shown.c_str(), stdout);
        fflush(stdout);
    }
    Json msg = Json::object();
    msg["messageType"] = "TOOL_RESULT";
    msg["toolName"] = name ? name : "";
    msg["toolId"] = id ? id : "";
    // A null result is sent as null. isError becomes a boolean.
    msg["toolOutput"] = result ? *result : Json();
    msg["isError"] = is_error != 0;
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

void sqlite_on_error(const char *message, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    // A null message is dropped. Otherwise it is logged and sent as an ERROR row.
    if (!ctx || !message)
        return;
    LOG_WARN("SQLite Queue: error reported to client: %s", message);
    sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR", message);
}

// Status updates only reach the debug log; the client gets no row.
void sqlite_on_status_update(const char *message, void *) {
    LOG_DEBUG("SQLite Queue: status: %s", message ? message : "");
}

int sqlite_should_interrupt(void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || !ctx->state)
        return 0;
    // This reads the flag that sqlite_queue_worker_stop sets on a busy worker.
    return ctx->state->interrupt_requested.load() ? 1 : 0;
}

void sqlite_on_after_tool_results(ConversationState *state, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || !state)
        return;
    // Text instructions that arrived while tools ran join the conversation before its next model
    // call in the same turn.
    inject_pending(ctx, state);
}
