#include "daemons/sqlite_queue.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "agent/api_client.hpp"
#include "agent/background_init.hpp"
#include "agent/compaction.hpp"
#include "agent/conversation_processor.hpp"
#include "util/logger.hpp"
#include "goals/goal.hpp"
#include "providers/streaming_tool_accumulator.hpp"
#include "storage/persistence.hpp"
#include "agent/session_title.hpp"
#include "ui/print_helpers.hpp"
#include "util/env_utils.hpp"
#include "util/shell_utils.hpp"
#include "util/unique_fd.hpp"

namespace {

struct StmtFree {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFree>;

constexpr const char kSchemaTable[] =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT,sender TEXT NOT NULL,receiver TEXT "
    "NOT NULL,message TEXT NOT NULL,sent INTEGER DEFAULT 0,created_at INTEGER DEFAULT (strftime('%s', "
    "'now')),updated_at INTEGER DEFAULT (strftime('%s', 'now')));";
constexpr const char kSchemaSenderIndex[] = "CREATE INDEX IF NOT EXISTS idx_messages_sender ON messages(sender, sent);";
constexpr const char kSchemaReceiverIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_messages_receiver ON messages(receiver, sent);";

constexpr const char kSqlSend[] = "INSERT INTO messages (sender, receiver, message, sent) VALUES (?, ?, ?, 0);";
// By id, not created_at: rows inserted within one second must keep their order.
constexpr const char kSqlReceive[] =
    "SELECT id, message FROM messages WHERE receiver = ? AND sent = 0 ORDER BY id ASC LIMIT ?;";
constexpr const char kSqlAck[] = "UPDATE messages SET sent = 1, updated_at = strftime('%s', 'now') WHERE id = ?;";
// The daemon's own rows count whether or not the client has read them (a
// reply it never fetched is still part of the conversation); rows addressed to
// the daemon count once taken. Rows between other parties are not ours, and
// stream chunks are left out: the final TEXT row holds the whole text, and a
// long streamed answer would otherwise push earlier turns out of the window.
constexpr const char kSqlRestore[] =
    "SELECT id, sender, message FROM (  SELECT id, sender, message FROM messages   WHERE (sender = ?1 OR "
    "(receiver = ?1 AND sent = 1))   AND message NOT LIKE '{\"messageType\":\"TEXT_STREAM_CHUNK\"%'   AND message "
    "NOT LIKE '{\"messageType\":\"REASONING_STREAM_CHUNK\"%'   ORDER BY id DESC LIMIT ?2) ORDER BY id ASC;";
constexpr const char kSqlStoredTitle[] =
    "SELECT message FROM messages WHERE sender = ? AND receiver = 'client'   AND message LIKE "
    "'{\"messageType\":\"SESSION_TITLE\"%' ORDER BY id DESC LIMIT 1;";
constexpr const char kSqlFirstPrompt[] =
    "SELECT message FROM messages WHERE sender = 'client' AND receiver = ? ORDER BY id ASC LIMIT 500;";

constexpr const char kInterruptedToolError[] =
    "Tool execution was interrupted - vornix restarted before result was received";

// The lock file stays open (and locked) for the life of the process.
UniqueFd g_lock_fd;
std::mutex g_lock_mutex;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_blank(const char *s) {
    if (!s)
        return true;
    for (; *s; ++s)
        if (!isspace((unsigned char)*s))
            return false;
    return true;
}

bool is_blank(const std::string &s) { return is_blank(s.c_str()); }

std::string str_member(const Json &j, const char *key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

bool has_str(const Json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string();
}

// Console colours only for a person at a terminal: the web server keeps a
// daemon's output in a log file, where escapes are noise.
const char *colour(const char *code) {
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

void set_error(SqliteQueueContext *ctx, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_error(SqliteQueueContext *ctx, int code, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LOG_ERROR("SQLite Queue Error [%d]: %s", code, buf);
    if (!ctx)
        return;
    std::lock_guard<std::mutex> lock(ctx->error_mutex);
    ctx->last_error_code = code;
    ctx->last_error = buf;
    ctx->last_error_time = (int64_t)time(nullptr);
}

StmtPtr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *st = nullptr;
    if (!db || sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        LOG_ERROR("SQLite Queue: prepare failed: %s", db ? sqlite3_errmsg(db) : "no database");
        sqlite3_finalize(st);
        return nullptr;
    }
    return StmtPtr(st);
}

void name_this_thread(const char *name) {
    // Linux keeps 15 characters of a thread's name; a longer one is refused
    // whole, so fall back to its prefix rather than to no name at all.
    if (pthread_setname_np(pthread_self(), name) == 0)
        return;
    char shortened[16];
    snprintf(shortened, sizeof shortened, "%s", name);
    pthread_setname_np(pthread_self(), shortened);
}

// Creates every missing folder of path's parent with mode 0700.
void ensure_parent_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    std::string dir = path.substr(0, slash);
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            LOG_DEBUG("SQLite Queue: cannot create folder %s: %s", part.c_str(), strerror(errno));
            return;
        }
    }
}

// ---- inserting rows ----

int insert_row(SqliteQueueContext *ctx, const char *receiver, const char *message, size_t length) {
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    sqlite3 *db = ctx->db.get();
    StmtPtr st = prepare(db, kSqlSend);
    if (!st) {
        set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to insert message: %s", db ? sqlite3_errmsg(db) : "no database");
        return SQLITE_QUEUE_DB_ERROR;
    }
    sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, receiver, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text64(st.get(), 3, message, (sqlite3_uint64)length, SQLITE_TRANSIENT, SQLITE_UTF8);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to insert message: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    return SQLITE_QUEUE_OK;
}

// Sends an event without flushing the streaming runs (the flush itself uses it).
int send_event_noflush(SqliteQueueContext *ctx, const char *receiver, const Json &message) {
    std::string text = dump(message);
    if (text.size() > ctx->max_message_size) {
        std::optional<std::string> fitted = sqlite_queue_fit_message(message, ctx->max_message_size);
        if (!fitted) {
            set_error(ctx, SQLITE_QUEUE_TOO_LONG, "Message too long: %zu bytes (max: %zu)", text.size(),
                      ctx->max_message_size);
            return SQLITE_QUEUE_TOO_LONG;
        }
        LOG_WARN("SQLite Queue: cut a %s message of %zu bytes to the %zu-byte limit",
                 str_member(message, "messageType").c_str(), text.size(), ctx->max_message_size);
        text = std::move(*fitted);
    }
    return insert_row(ctx, receiver, text.data(), text.size());
}

// ---- streaming runs (chunk_mutex held) ----

int flush_run_locked(SqliteQueueContext *ctx, SqliteQueueStreamRun *run, const char *type) {
    if (run->chunk_count == 0 && run->buffer.empty())
        return SQLITE_QUEUE_OK;
    Json msg = Json::object();
    msg["messageType"] = type;
    if (!run->stream_id.empty())
        msg["streamId"] = run->stream_id;
    msg["content"] = run->buffer;
    msg["isComplete"] = false;
    int rc = send_event_noflush(ctx, run->receiver.c_str(), msg);
    if (rc != SQLITE_QUEUE_OK) {
        LOG_WARN("SQLite Queue: Coalesced chunk flush failed (error %d) - keeping buffer for a retry", rc);
        run->first_chunk_ms = now_ms();
        return rc;
    }
    run->buffer.clear();
    run->stream_id.clear();
    run->receiver.clear();
    run->chunk_count = 0;
    run->first_chunk_ms = 0;
    return SQLITE_QUEUE_OK;
}

int flush_both_locked(SqliteQueueContext *ctx) {
    int a = flush_run_locked(ctx, &ctx->text_run, "TEXT_STREAM_CHUNK");
    int b = flush_run_locked(ctx, &ctx->reasoning_run, "REASONING_STREAM_CHUNK");
    return a != 0 ? a : b;
}

int add_chunk(SqliteQueueContext *ctx, bool reasoning, const char *receiver, const char *text, const char *stream_id) {
    if (!ctx || !ctx->db || !receiver || !text)
        return SQLITE_QUEUE_INVALID;
    std::string sid = stream_id ? stream_id : "";
    if (sid.size() != SQLITE_QUEUE_STREAM_ID_LEN)
        LOG_WARN("SQLite Queue: Invalid stream_id length (got %zu, expected %d) — stream will not be groupable",
                 sid.size(), SQLITE_QUEUE_STREAM_ID_LEN);
    std::lock_guard<std::mutex> lock(ctx->chunk_mutex);
    if (text[0] == '\0') {
        if (reasoning)
            return SQLITE_QUEUE_OK;
        // A heartbeat: the client learns the stream is alive.
        int rc = flush_both_locked(ctx);
        Json msg = Json::object();
        msg["messageType"] = "TEXT_STREAM_CHUNK";
        if (!sid.empty())
            msg["streamId"] = sid;
        msg["content"] = "";
        msg["isComplete"] = false;
        int hb = send_event_noflush(ctx, receiver, msg);
        return rc != 0 ? rc : hb;
    }
    SqliteQueueStreamRun *run = reasoning ? &ctx->reasoning_run : &ctx->text_run;
    SqliteQueueStreamRun *other = reasoning ? &ctx->text_run : &ctx->reasoning_run;
    flush_run_locked(ctx, other, reasoning ? "TEXT_STREAM_CHUNK" : "REASONING_STREAM_CHUNK");
    const char *type = reasoning ? "REASONING_STREAM_CHUNK" : "TEXT_STREAM_CHUNK";
    if (run->chunk_count > 0 && (run->stream_id != sid || run->receiver != receiver))
        flush_run_locked(ctx, run, type);
    if (run->chunk_count == 0) {
        run->stream_id = sid;
        run->receiver = receiver;
        run->first_chunk_ms = now_ms();
        run->buffer.reserve(strlen(text) > 256 ? 512 : 256);
    }
    run->buffer.append(text);
    run->chunk_count++;
    if (ctx->chunk_flush_ms == 0 || now_ms() - run->first_chunk_ms >= ctx->chunk_flush_ms ||
        run->buffer.size() > SQLITE_QUEUE_CHUNK_MAX_BYTES)
        return flush_run_locked(ctx, run, type);
    return SQLITE_QUEUE_OK;
}

// ---- printing ----

void print_line(SqliteQueueContext *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void print_line(SqliteQueueContext *ctx, const char *fmt, ...) {
    std::lock_guard<std::mutex> lock(ctx->print_mutex);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

SqliteQueueContext *as_ctx(void *ud) { return static_cast<SqliteQueueContext *>(ud); }

// ---- pending instructions ----

// Adds the leading run of waiting TEXT instructions to the conversation as
// user messages. A goal command or compaction request stops the run: those
// must happen after what came before them, on a conversation at rest.
int inject_pending(SqliteQueueContext *ctx, ConversationState *state) {
    std::vector<SqliteQueueInstruction> taken;
    {
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        while (!ctx->pending.empty() && ctx->pending.front().kind == SQLITE_QUEUE_INSTR_TEXT) {
            taken.push_back(std::move(ctx->pending.front()));
            ctx->pending.pop_front();
        }
    }
    for (const SqliteQueueInstruction &in : taken) {
        if (in.id > 0)
            sqlite_queue_acknowledge(ctx, in.id);
        if (add_user_message(state, in.text.c_str()) != 0)
            LOG_ERROR("SQLite Queue: could not add instruction %" PRId64 " to the conversation", in.id);
        else
            LOG_INFO("SQLite Queue: injected waiting instruction %" PRId64 " into the running turn", in.id);
    }
    return (int)taken.size();
}

bool instruction_waiting(SqliteQueueContext *ctx) {
    std::lock_guard<std::mutex> lock(ctx->queue_mutex);
    return !ctx->pending.empty() || ctx->stop;
}

void push_instruction(SqliteQueueContext *ctx, SqliteQueueInstruction in) {
    {
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->pending.push_back(std::move(in));
    }
    ctx->queue_cv.notify_all();
}

bool is_pending_id(SqliteQueueContext *ctx, int64_t id) {
    std::lock_guard<std::mutex> lock(ctx->queue_mutex);
    for (const SqliteQueueInstruction &in : ctx->pending)
        if (in.id == id)
            return true;
    return false;
}

void send_end_turn(SqliteQueueContext *ctx) {
    sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "END_AI_TURN", nullptr);
}

// ---- one turn ----

void setup_processing(SqliteQueueContext *ctx, ProcessingContext *pc) {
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
}

// Calls the model for the conversation as it stands and runs the turn.
int answer_conversation(SqliteQueueContext *ctx, ConversationState *state, ProcessingContext *pc) {
    if (pc->on_status)
        pc->on_status("Calling AI...", ctx);
    std::unique_ptr<ApiResponse> reply = call_api_with_retries(state);
    if (!reply) {
        // An interrupt ends the call without a reply; that is no error to report.
        if (state->interrupt_requested.load()) {
            LOG_INFO("SQLite Queue: model call interrupted by the client");
            return 0;
        }
        LOG_ERROR("API call failed");
        sqlite_on_error("Failed to get response from API", ctx);
        return -1;
    }
    if (!reply->error_message.empty()) {
        sqlite_on_error(reply->error_message.c_str(), ctx);
        return -1;
    }
    return process_response_unified(state, reply.get(), pc);
}

// The instruction first, then whatever else waits, so the model reads them in
// the order the client sent them.
int run_user_turn(SqliteQueueContext *ctx, ConversationState *state, const char *text, ProcessingContext *pc) {
    if (add_user_message(state, text) != 0) {
        LOG_ERROR("SQLite Queue: could not add the instruction to the conversation");
        sqlite_on_error("Failed to add the instruction to the conversation", ctx);
        return -1;
    }
    inject_pending(ctx, state);
    return answer_conversation(ctx, state, pc);
}

struct GoalHookData {
    SqliteQueueContext *ctx;
    ProcessingContext *pc;
};

int goal_should_yield(void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    if (d->ctx->state && d->ctx->state->interrupt_requested.load()) {
        LOG_INFO("SQLite Queue: Quorl loop interrupted by user");
        return 1;
    }
    return instruction_waiting(d->ctx) ? 1 : 0;
}

int goal_run_turn(ConversationState *state, const char *prompt, void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    return run_user_turn(d->ctx, state, prompt, d->pc);
}

void goal_on_continuation(ConversationState *state, int used, int budget, const char *goal_text, void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    LOG_INFO("SQLite Queue: Quorl continuation %d/%d for goal: %s", used, budget, goal_text ? goal_text : "");
    print_line(d->ctx, "SQLite Queue: Quorl continuation %d/%d for goal: %s\n", used, budget,
               goal_text ? goal_text : "");
    sqlite_queue_send_goal_state(d->ctx, state, nullptr);
}

void goal_on_status(const char *status_text, void *ud) {
    auto *d = static_cast<GoalHookData *>(ud);
    sqlite_queue_send_goal_state(d->ctx, d->ctx->state, status_text);
}

void print_ready(SqliteQueueContext *ctx, const char *what) {
    print_line(ctx, "\n%s[Ready]%s %s\n", colour(kGreen), colour(kReset), what);
}

// A user turn, then the standing goal's continuations while it stays active.
void run_instruction(SqliteQueueContext *ctx, ConversationState *state, const std::string &text) {
    state->interrupt_requested.store(0);
    ProcessingContext pc;
    setup_processing(ctx, &pc);
    int rc = run_user_turn(ctx, state, text.c_str(), &pc);
    if (rc == 0 && goal_is_active(state)) {
        GoalHookData data{ctx, &pc};
        GoalLoopHooks hooks;
        hooks.user_data = &data;
        hooks.should_yield = goal_should_yield;
        hooks.run_turn = goal_run_turn;
        hooks.on_continuation = goal_on_continuation;
        hooks.on_status = goal_on_status;
        GoalLoopEnd end = goal_run_loop(state, &hooks);
        if (end == GOAL_LOOP_TURN_FAILED)
            rc = -1;
    }
    // Instructions still waiting stay queued: each gets a turn of its own
    // rather than being added after this turn's answer and left unanswered.
    if (rc != 0) {
        LOG_ERROR("SQLite Queue: Processing failed with result %d", rc);
        send_end_turn(ctx);
        return;
    }
    sqlite_queue_send_session_title(ctx, state);
    send_end_turn(ctx);
    print_ready(ctx, "Waiting for next message...");
}

void run_resume(SqliteQueueContext *ctx, ConversationState *state) {
    state->interrupt_requested.store(0);
    print_line(ctx, "SQLite Queue: Resuming unanswered user message from previous session...\n");
    ProcessingContext pc;
    setup_processing(ctx, &pc);
    answer_conversation(ctx, state, &pc);
    sqlite_queue_send_session_title(ctx, state);
    send_end_turn(ctx);
    print_ready(ctx, "Waiting for next message...");
}

void run_announce(SqliteQueueContext *ctx, ConversationState *state) {
    sqlite_queue_send_session_title(ctx, state);
    Json info = Json::object();
    info["messageType"] = "SESSION_INFO";
    info["providerKey"] = truncate_utf8(ctx->provider_key, 63);
    info["providerSource"] = truncate_utf8(ctx->provider_source, 47);
    info["model"] = truncate_utf8(ctx->model, 127);
    info["pid"] = (int64_t)getpid();
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, info);
    sqlite_queue_send_goal_state(ctx, state, nullptr);
    send_end_turn(ctx);
    print_ready(ctx, "Waiting for messages...");
}

void run_compaction(SqliteQueueContext *ctx, ConversationState *state) {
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
    compaction_update_token_count(state, config);
    CompactionOutcome outcome;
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
        if (auto goal_text = sqlite_queue_apply_goal_message(ctx, state, in.op.c_str(), in.text.c_str()))
            run_instruction(ctx, state, *goal_text);
        break;
    case SQLITE_QUEUE_INSTR_COMPACT:
        run_compaction(ctx, state);
        break;
    case SQLITE_QUEUE_INSTR_REJECT:
        sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR", in.text.c_str());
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
    name_this_thread("sqlite-queue-worker");
    for (;;) {
        SqliteQueueInstruction in;
        {
            std::unique_lock<std::mutex> lock(ctx->queue_mutex);
            ctx->queue_cv.wait(lock, [ctx] { return ctx->stop || !ctx->pending.empty(); });
            if (ctx->stop)
                break;
            in = std::move(ctx->pending.front());
            ctx->pending.pop_front();
            ctx->worker_busy = true;
        }
        run_one(ctx, ctx->state, in);
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->worker_busy = false;
    }
    std::lock_guard<std::mutex> lock(ctx->queue_mutex);
    ctx->worker_busy = false;
    ctx->worker_done = true;
    ctx->queue_cv.notify_all();
}

// Stops the worker, waiting at most limit_ms. True when it is gone (joined).
bool stop_worker(SqliteQueueContext *ctx, int limit_ms) {
    if (!ctx->worker.joinable())
        return true;
    {
        std::unique_lock<std::mutex> lock(ctx->queue_mutex);
        ctx->stop = true;
        ctx->queue_cv.notify_all();
        if (ctx->worker_busy && ctx->state)
            ctx->state->interrupt_requested.store(1);
        ctx->queue_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [ctx] { return ctx->worker_done; });
        if (!ctx->worker_done) {
            LOG_WARN("SQLite Queue: worker still busy after %d ms", limit_ms);
            return false;
        }
    }
    ctx->worker.join();
    return true;
}

// ---- the poll thread ----

void reject_row(SqliteQueueContext *ctx, int64_t id, bool end_turn, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void reject_row(SqliteQueueContext *ctx, int64_t id, bool end_turn, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LOG_WARN("SQLite Queue: %s", buf);
    ctx->error_count++;
    SqliteQueueInstruction in;
    in.id = id;
    in.kind = SQLITE_QUEUE_INSTR_REJECT;
    in.text = buf;
    in.end_turn = end_turn;
    push_instruction(ctx, std::move(in));
}

bool is_valid_utf8(const std::string &s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k)
            if (((unsigned char)s[i + k] >> 6) != 2)
                return false;
        i += len;
    }
    return true;
}

void handle_row(SqliteQueueContext *ctx, int64_t id, const std::string &text) {
    // A row seen again (its flag put back, or an acknowledgement that did not
    // stick) was already handed to the worker: taking it twice would answer twice.
    if (id <= ctx->last_taken_id || is_pending_id(ctx, id)) {
        LOG_INFO("SQLite Queue: row %" PRId64 " was already taken, skipping", id);
        sqlite_queue_acknowledge(ctx, id);
        return;
    }
    ctx->last_taken_id = id;
    sqlite_queue_acknowledge(ctx, id);
    if (text.size() > ctx->max_message_size) {
        reject_row(ctx, id, true, "Instruction %" PRId64 " refused: %zu bytes (max: %zu)", id, text.size(),
                   ctx->max_message_size);
        return;
    }
    if (!is_valid_utf8(text)) {
        reject_row(ctx, id, true, "Instruction %" PRId64 " refused: not valid UTF-8", id);
        return;
    }
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
        reject_row(ctx, id, false, "Instruction %" PRId64 " ignored: not a JSON object", id);
        return;
    }
    if (!has_str(msg, "messageType")) {
        reject_row(ctx, id, false, "Instruction %" PRId64 " ignored: no string messageType", id);
        return;
    }
    std::string type = str_member(msg, "messageType");
    if (type == "TEXT") {
        if (!has_str(msg, "content")) {
            reject_row(ctx, id, true, "Instruction %" PRId64 " ignored: TEXT without a string content", id);
            return;
        }
        SqliteQueueInstruction in;
        in.id = id;
        in.kind = SQLITE_QUEUE_INSTR_TEXT;
        in.text = str_member(msg, "content");
        push_instruction(ctx, std::move(in));
        ctx->messages_processed++;
        return;
    }
    if (type == "TRIGGER_COMPACT") {
        SqliteQueueInstruction in;
        in.id = id;
        in.kind = SQLITE_QUEUE_INSTR_COMPACT;
        push_instruction(ctx, std::move(in));
        ctx->messages_processed++;
        return;
    }
    if (type == "INTERRUPT") {
        print_line(ctx, "SQLite Queue: Interrupt requested by client\n");
        LOG_INFO("SQLite Queue: Interrupt requested by client");
        if (ctx->state)
            ctx->state->interrupt_requested.store(1);
        ctx->messages_processed++;
        return;
    }
    if (type == "GOAL") {
        SqliteQueueInstruction in;
        in.id = id;
        in.kind = SQLITE_QUEUE_INSTR_GOAL;
        in.op = has_str(msg, "op") ? str_member(msg, "op") : "set";
        in.text = str_member(msg, "content");
        push_instruction(ctx, std::move(in));
        ctx->messages_processed++;
        return;
    }
    LOG_WARN("SQLite Queue: Ignoring unknown message type '%s' ID %lld", type.c_str(), (long long)id);
    reject_row(ctx, id, false, "Instruction %" PRId64 " ignored: unknown message type '%.64s'", id, type.c_str());
}

void poll_sleep(SqliteQueueContext *ctx, int ms) {
    std::unique_lock<std::mutex> lock(ctx->queue_mutex);
    ctx->poll_cv.wait_for(lock, std::chrono::milliseconds(ms), [ctx] { return ctx->enabled.load() == 0; });
}

// Serves until stopped: 0, or -1 when it gave up after repeated receive errors
// (a supervisor must be able to tell that from a normal stop).
int poll_loop(SqliteQueueContext *ctx, ConversationState *state) {
    int consecutive_errors = 0;
    int64_t last_maintenance = now_ms();
    while (ctx->enabled.load()) {
        if (sqlite_queue_flush_streams(ctx) != 0)
            LOG_WARN("SQLite Queue: streaming flush failed in the poll loop");
        std::vector<std::string> texts;
        std::vector<int64_t> ids;
        int rc = sqlite_queue_receive(ctx, ctx->sender_name.c_str(), 1, &texts, &ids);
        if (rc == SQLITE_QUEUE_EMPTY) {
            consecutive_errors = 0;
            if (ctx->maintenance_interval_s > 0 &&
                now_ms() - last_maintenance >= (int64_t)ctx->maintenance_interval_s * 1000) {
                last_maintenance = now_ms();
                if (state->persistence_db && persistence_auto_rotate(state->persistence_db) != 0)
                    LOG_WARN("SQLite Queue: api_calls rotation skipped, will retry");
            }
            poll_sleep(ctx, ctx->poll_interval_ms);
            continue;
        }
        if (rc != SQLITE_QUEUE_OK) {
            consecutive_errors++;
            ctx->error_count++;
            std::string why;
            sqlite_queue_last_error(ctx, &why);
            LOG_ERROR("SQLite Queue: Message receive failed (error #%d): %s", consecutive_errors, why.c_str());
            if (consecutive_errors > 10) {
                LOG_ERROR("SQLite Queue: Too many consecutive errors (%d), stopping daemon", consecutive_errors);
                return -1;
            }
            poll_sleep(ctx, 100);
            continue;
        }
        consecutive_errors = 0;
        for (size_t i = 0; i < ids.size(); ++i)
            handle_row(ctx, ids[i], texts[i]);
    }
    return 0;
}

// ---- streaming hooks: chunks of the served conversation go to the client ----

void hook_text(ConversationState *state, const char *stream_id, std::string_view delta, void *user) {
    auto *ctx = static_cast<SqliteQueueContext *>(user);
    if (!state || state->sqlite_queue != ctx || delta.empty())
        return;
    sqlite_queue_send_streaming_chunk(ctx, SQLITE_QUEUE_CLIENT, std::string(delta).c_str(), stream_id);
}

void hook_reasoning(ConversationState *state, const char *stream_id, std::string_view delta, void *user) {
    auto *ctx = static_cast<SqliteQueueContext *>(user);
    if (!state || state->sqlite_queue != ctx || delta.empty())
        return;
    sqlite_queue_send_reasoning_chunk(ctx, SQLITE_QUEUE_CLIENT, std::string(delta).c_str(), stream_id);
}

void hook_end(ConversationState *state, const char *, int, int, void *user) {
    auto *ctx = static_cast<SqliteQueueContext *>(user);
    if (state && state->sqlite_queue == ctx)
        sqlite_queue_flush_streams(ctx);
}

// ---- restore helpers ----

struct RestoreBuilder {
    std::vector<InternalMessage> out;
    std::vector<InternalContent> pending;  // the assistant turn being collected
    std::set<std::string> known_calls;     // every call id restored so far
    std::set<std::string> open_calls;      // calls of the latest assistant turn still without a result
    std::vector<std::string> open_order;   // open calls in call order (for synthetic results)
    std::vector<std::string> deferred;     // user texts waiting for open calls to be answered

    void flush() {
        if (pending.empty())
            return;
        InternalMessage m;
        m.role = MESSAGE_ROLE_ASSISTANT;
        m.contents = std::move(pending);
        pending.clear();
        out.push_back(std::move(m));
    }
    void add_user_text(const std::string &text) {
        InternalMessage m;
        m.role = MESSAGE_ROLE_USER;
        InternalContent c;
        c.type = CONTENT_TEXT;
        c.text = text;
        m.contents.push_back(std::move(c));
        out.push_back(std::move(m));
    }
    // Answers every call still open with the interrupted-tool error, in call
    // order, and closes them; the number answered.
    int answer_open_calls() {
        int n = 0;
        for (const std::string &oid : open_order) {
            if (!open_calls.count(oid))
                continue;
            InternalContent r;
            r.type = CONTENT_TOOL_RESULT;
            r.tool_id = oid;
            r.tool_name = "tool";
            r.tool_result = Json{{"error", kInterruptedToolError}};
            r.is_error = 1;
            add_result(std::move(r));
            n++;
        }
        open_calls.clear();
        open_order.clear();
        return n;
    }
    void add_result(InternalContent block) {
        // Results of one turn travel in one user message.
        if (!out.empty() && out.back().role == MESSAGE_ROLE_USER && !out.back().contents.empty() &&
            out.back().contents.back().type == CONTENT_TOOL_RESULT) {
            out.back().contents.push_back(std::move(block));
            return;
        }
        InternalMessage m;
        m.role = MESSAGE_ROLE_USER;
        m.contents.push_back(std::move(block));
        out.push_back(std::move(m));
    }
    void inject_deferred() {
        if (deferred.empty())
            return;
        LOG_INFO("SQLite Queue: restore: injecting %d deferred user message(s) after tool results",
                 (int)deferred.size());
        for (const std::string &t : deferred)
            add_user_text(t);
        deferred.clear();
    }
};

}  // namespace

// ---------------------------------------------------------------------------

int sqlite_queue_lock_daemon(const char *db_path, char *msg, size_t msg_size) {
    if (msg && msg_size)
        msg[0] = '\0';
    if (!db_path || !*db_path)
        return -1;
    std::string lock_path = std::string(db_path) + ".lock";
    if (lock_path.size() > 8191) {
        LOG_WARN("Queue lock path for %s is too long; serving it unguarded", db_path);
        return 0;
    }
    ensure_parent_dir(lock_path);
    UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        LOG_WARN("Cannot open %s (%s); serving %s unguarded", lock_path.c_str(), strerror(errno), db_path);
        return 0;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            LOG_WARN("Cannot lock %s (%s); serving %s unguarded", lock_path.c_str(), strerror(errno), db_path);
            return 0;
        }
        char buf[64] = {0};
        ssize_t n = pread(fd.get(), buf, 63, 0);
        std::string pid;
        for (ssize_t i = 0; i < n && pid.size() < 31 && isdigit((unsigned char)buf[i]); ++i)
            pid += buf[i];
        if (pid.empty())
            pid = "unknown";
        if (msg && msg_size)
            snprintf(msg, msg_size, "another vornix daemon (pid %s) is already serving %s", pid.c_str(), db_path);
        return -1;
    }
    if (ftruncate(fd.get(), 0) != 0)
        LOG_WARN("Cannot truncate %s: %s", lock_path.c_str(), strerror(errno));
    char pidbuf[32];
    int len = snprintf(pidbuf, sizeof pidbuf, "%d\n", (int)getpid());
    if (pwrite(fd.get(), pidbuf, (size_t)len, 0) != len)
        LOG_WARN("Cannot write the pid to %s", lock_path.c_str());
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    g_lock_fd = std::move(fd);
    return 0;
}

void sqlite_queue_unlock_daemon() {
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    g_lock_fd.reset();
}

SqliteQueueContext *sqlite_queue_init(const char *db_path, const char *sender_name) {
    if (!db_path || !*db_path) {
        set_error(nullptr, SQLITE_QUEUE_INVALID, "Invalid database path");
        return nullptr;
    }
    std::unique_ptr<SqliteQueueContext> ctx;
    try {
        ctx = std::make_unique<SqliteQueueContext>();
    } catch (...) {
        set_error(nullptr, SQLITE_QUEUE_DB_ERROR, "Memory allocation failed");
        return nullptr;
    }
    ctx->db_path = db_path;
    ctx->sender_name = sender_name && *sender_name ? sender_name : "vornix";

    ctx->poll_interval_ms = get_env_int_retry("VORNIX_SQLITE_POLL_INTERVAL", 300);
    if (ctx->poll_interval_ms < 10)
        ctx->poll_interval_ms = 10;
    ctx->max_retries = get_env_int_retry("VORNIX_SQLITE_MAX_RETRIES", 3);
    // Read by hand: a negative window is a request for no window, not an error.
    ctx->chunk_flush_ms = 120;
    if (const char *v = getenv("VORNIX_QUEUE_CHUNK_FLUSH_MS"); v && *v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (end && *end == '\0')
            ctx->chunk_flush_ms = n < 0 ? 0 : n > 5000 ? 5000 : (int)n;
    }
    ctx->max_message_size = (size_t)get_env_int_retry("VORNIX_SQLITE_MAX_MESSAGE_SIZE", 1048576);
    if (ctx->max_message_size == 0)
        ctx->max_message_size = 1048576;
    ctx->max_queue_size = get_env_int_retry("VORNIX_SQLITE_MAX_QUEUE_SIZE", 1000);
    ctx->max_iterations = get_env_int_retry("VORNIX_SQLITE_MAX_ITERATIONS", 1000);
    ctx->maintenance_interval_s = 300;
    if (const char *v = getenv("VORNIX_DB_MAINTENANCE_INTERVAL_S"); v && *v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (end && *end == '\0' && n >= 0 && n <= 86400) {
            ctx->maintenance_interval_s = (int)n;
        } else {
            LOG_WARN("Invalid VORNIX_DB_MAINTENANCE_INTERVAL_S: '%s', using %d", v, 300);
        }
    }

    // The queue holds the whole conversation: only its owner may read it.
    ensure_parent_dir(ctx->db_path);
    {
        UniqueFd created(open(db_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        (void)created;
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(db_path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    ctx->db.reset(raw);
    if (rc != SQLITE_OK) {
        set_error(ctx.get(), SQLITE_QUEUE_OPEN_FAILED, "Failed to open database: %s",
                  raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3 *db = ctx->db.get();
    sqlite3_busy_timeout(db, 5000);
    char *err = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &err) != SQLITE_OK) {
        LOG_WARN("SQLite Queue: PRAGMA journal_mode=WAL failed: %s", err ? err : "?");
        sqlite3_free(err);
        err = nullptr;
    }
    if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, &err) != SQLITE_OK) {
        LOG_WARN("SQLite Queue: PRAGMA synchronous=NORMAL failed: %s", err ? err : "?");
        sqlite3_free(err);
        err = nullptr;
    }
    sqlite3_exec(db, "PRAGMA cache_size=-2000;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_size_limit=67108864;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, kSchemaTable, nullptr, nullptr, &err) != SQLITE_OK) {
        set_error(ctx.get(), SQLITE_QUEUE_OPEN_FAILED, "Failed to create messages table: %s", err ? err : "?");
        sqlite3_free(err);
        return nullptr;
    }
    for (const char *sql : {kSchemaSenderIndex, kSchemaReceiverIndex}) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            LOG_WARN("SQLite Queue: index creation failed: %s", err ? err : "?");
            sqlite3_free(err);
            err = nullptr;
        }
    }
    ctx->enabled.store(1);
    LOG_INFO("SQLite Queue: opened %s as '%s' (poll %d ms, flush %d ms, max message %zu bytes)", db_path,
             ctx->sender_name.c_str(), ctx->poll_interval_ms, ctx->chunk_flush_ms, ctx->max_message_size);
    return ctx.release();
}

void sqlite_queue_set_provider_identity(SqliteQueueContext *ctx, const char *provider_key,
                                        const char *provider_source, const char *model) {
    if (!ctx)
        return;
    ctx->provider_key = truncate_utf8(provider_key ? provider_key : "", 63);
    ctx->provider_source = truncate_utf8(provider_source ? provider_source : "", 47);
    ctx->model = truncate_utf8(model ? model : "", 127);
}

void sqlite_queue_stop(SqliteQueueContext *ctx) {
    if (!ctx)
        return;
    {
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->enabled.store(0);
    }
    ctx->poll_cv.notify_all();
}

int sqlite_queue_daemon_mode(SqliteQueueContext *ctx, ConversationState *state) {
    if (!ctx || !state || !ctx->db)
        return -1;
    name_this_thread("main");
    ctx->state = state;
    ctx->daemon_mode = 1;
    state->sqlite_queue = ctx;
    if (!state->persistence_db) {
        state->persistence_db = await_database_ready(state);
        if (!state->persistence_db) {
            LOG_WARN("SQLite Queue: Persistence database not available, API calls will not be logged");
            print_line(ctx, "SQLite Queue: Persistence database not available, API calls will not be logged\n");
        }
    }
    print_line(ctx, "\n%s[SQLite Queue]%s Daemon started on %s\n", colour(kCyan), colour(kReset),
               ctx->db_path.c_str());
    print_line(ctx, "Sender name: %s\n", ctx->sender_name.c_str());

    StreamHooks hooks;
    hooks.on_text_delta = hook_text;
    hooks.on_reasoning_delta = hook_reasoning;
    hooks.on_end = hook_end;
    hooks.user = ctx;
    ctx->stream_hooks_handle = stream_hooks_register(&hooks);

    bool needs_resume = false;
    int restored = sqlite_queue_restore_conversation(ctx, state, &needs_resume);
    if (restored > 0) {
        LOG_INFO("SQLite Queue: Restored %d message block(s) from conversation history", restored);
        print_line(ctx, "SQLite Queue: Restored %d message block(s) from conversation history\n", restored);
    } else {
        LOG_INFO("SQLite Queue: No previous messages found, starting fresh");
        print_line(ctx, "SQLite Queue: No previous messages found, starting fresh\n");
    }
    // The cut-off turn and the announcement run on the worker, first in line,
    // so an INTERRUPT can reach the resumed turn while the poll loop runs.
    if (needs_resume) {
        SqliteQueueInstruction in;
        in.kind = SQLITE_QUEUE_INSTR_RESUME;
        push_instruction(ctx, std::move(in));
    }
    SqliteQueueInstruction announce;
    announce.kind = SQLITE_QUEUE_INSTR_ANNOUNCE;
    push_instruction(ctx, std::move(announce));

    try {
        ctx->worker = std::thread(worker_main, ctx);
    } catch (...) {
        print_line(ctx, "SQLite Queue: Failed to start worker thread\n");
        LOG_ERROR("SQLite Queue: Failed to start worker thread");
        stream_hooks_unregister(ctx->stream_hooks_handle);
        ctx->stream_hooks_handle = -1;
        state->sqlite_queue = nullptr;
        return -1;
    }

    const int served = poll_loop(ctx, state);

    ctx->enabled.store(0);
    stop_worker(ctx, 5000);
    LOG_INFO("SQLite Queue: daemon stopped (messages processed: %d, errors: %d)", ctx->messages_processed.load(),
             ctx->error_count.load());
    print_line(ctx, "\n%s[SQLite Queue]%s Daemon stopped\n", colour(kCyan), colour(kReset));
    print_line(ctx, "Total messages processed: %d\n", ctx->messages_processed.load());
    if (ctx->error_count.load() > 0)
        print_line(ctx, "Total errors: %d\n", ctx->error_count.load());
    return served;
}

void sqlite_queue_cleanup(SqliteQueueContext *ctx) {
    if (!ctx)
        return;
    ctx->enabled.store(0);
    ctx->poll_cv.notify_all();
    if (!stop_worker(ctx, 2000)) {
        // The worker still uses the context and the conversation; freeing them
        // under it would crash a process that is about to exit anyway.
        ctx->worker.detach();
        LOG_ERROR("SQLite Queue: worker did not stop; leaving its context allocated");
        return;
    }
    if (ctx->stream_hooks_handle >= 0) {
        stream_hooks_unregister(ctx->stream_hooks_handle);
        ctx->stream_hooks_handle = -1;
    }
    {
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->pending.clear();
    }
    sqlite_queue_flush_streams(ctx);
    if (ctx->state && ctx->state->sqlite_queue == ctx)
        ctx->state->sqlite_queue = nullptr;
    std::unique_ptr<SqliteQueueContext> owned(ctx);
}

int sqlite_queue_send(SqliteQueueContext *ctx, const char *receiver, const char *message, size_t length) {
    if (!ctx || !ctx->db || !receiver || !message) {
        set_error(ctx, SQLITE_QUEUE_INVALID, "Invalid arguments to send");
        return SQLITE_QUEUE_INVALID;
    }
    if (length > ctx->max_message_size) {
        set_error(ctx, SQLITE_QUEUE_TOO_LONG, "Message too long: %zu bytes (max: %zu)", length,
                  ctx->max_message_size);
        return SQLITE_QUEUE_TOO_LONG;
    }
    sqlite_queue_flush_streams(ctx);
    return insert_row(ctx, receiver, message, length);
}

int sqlite_queue_send_event(SqliteQueueContext *ctx, const char *receiver, Json message) {
    if (!ctx || !ctx->db || !receiver || !message.is_object())
        return SQLITE_QUEUE_INVALID;
    sqlite_queue_flush_streams(ctx);
    return send_event_noflush(ctx, receiver, message);
}

int sqlite_queue_send_json(SqliteQueueContext *ctx, const char *receiver, const char *message_type,
                           const char *content) {
    if (!message_type)
        return SQLITE_QUEUE_INVALID;
    Json msg = Json::object();
    msg["messageType"] = message_type;
    if (content)
        msg["content"] = content;
    return sqlite_queue_send_event(ctx, receiver, std::move(msg));
}

int sqlite_queue_receive(SqliteQueueContext *ctx, const char *receiver, int limit, std::vector<std::string> *texts,
                         std::vector<int64_t> *ids) {
    if (!ctx || !ctx->db || !receiver || !texts || !ids)
        return SQLITE_QUEUE_INVALID;
    texts->clear();
    ids->clear();
    if (limit <= 0)
        limit = 100;
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    sqlite3 *db = ctx->db.get();
    StmtPtr st = prepare(db, kSqlReceive);
    if (!st) {
        set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to receive messages: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    sqlite3_bind_text(st.get(), 1, receiver, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st.get(), 2, limit);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        const void *blob = sqlite3_column_blob(st.get(), 1);
        int n = sqlite3_column_bytes(st.get(), 1);
        ids->push_back(sqlite3_column_int64(st.get(), 0));
        texts->emplace_back(blob ? static_cast<const char *>(blob) : "", blob ? (size_t)n : 0);
    }
    if (rc != SQLITE_DONE) {
        set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to receive messages: %s", sqlite3_errmsg(db));
        texts->clear();
        ids->clear();
        return SQLITE_QUEUE_DB_ERROR;
    }
    return ids->empty() ? SQLITE_QUEUE_EMPTY : SQLITE_QUEUE_OK;
}

int sqlite_queue_acknowledge(SqliteQueueContext *ctx, int64_t id) {
    if (!ctx || !ctx->db)
        return SQLITE_QUEUE_INVALID;
    if (id <= 0) {
        set_error(ctx, SQLITE_QUEUE_INVALID, "Invalid message ID for acknowledge");
        return SQLITE_QUEUE_INVALID;
    }
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    sqlite3 *db = ctx->db.get();
    StmtPtr st = prepare(db, kSqlAck);
    if (!st) {
        set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to acknowledge message: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    sqlite3_bind_int64(st.get(), 1, id);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to acknowledge message: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    if (sqlite3_changes(db) == 0)
        LOG_WARN("SQLite Queue: acknowledge found no message with ID %" PRId64, id);
    return SQLITE_QUEUE_OK;
}

int sqlite_queue_last_error(SqliteQueueContext *ctx, std::string *text) {
    if (!ctx)
        return SQLITE_QUEUE_INVALID;
    std::lock_guard<std::mutex> lock(ctx->error_mutex);
    if (text)
        *text = ctx->last_error;
    return ctx->last_error_code;
}

std::optional<std::string> sqlite_queue_fit_message(const Json &message, size_t max_bytes) {
    Json msg = message;
    std::string text = dump(msg);
    std::set<const Json *> done;
    // Cut the longest string anywhere in the event, which carries the bulk;
    // when even an empty one leaves the event too long, the next longest.
    for (int leaf_round = 0; leaf_round < 8 && text.size() > max_bytes; ++leaf_round) {
        Json *longest = nullptr;
        size_t longest_len = 0;
        std::vector<Json *> stack{&msg};
        while (!stack.empty()) {
            Json *j = stack.back();
            stack.pop_back();
            if (j->is_string()) {
                size_t n = j->get_ref<const std::string &>().size();
                if (n > longest_len && !done.count(j)) {
                    longest_len = n;
                    longest = j;
                }
            } else if (j->is_structured()) {
                for (auto &child : *j)
                    stack.push_back(&child);
            }
        }
        if (!longest || longest_len < 64)
            break;
        done.insert(longest);
        const std::string original = longest->get_ref<const std::string &>();
        // Escapes make the printed string longer than the raw one; scale the
        // cut by that ratio, then shave off more until the event fits.
        double ratio = (double)dump(Json(original)).size() / (double)original.size();
        size_t excess = text.size() - max_bytes;
        size_t drop = (size_t)((double)(excess + 96) / ratio) + 1;
        size_t keep = drop >= original.size() ? 0 : original.size() - drop;
        for (int tries = 0; tries < 32; ++tries) {
            std::string cut = truncate_utf8(original, keep);
            char marker[160];
            snprintf(marker, sizeof marker, "\n[... cut: %zu bytes dropped to fit the %zu-byte message limit ...]",
                     original.size() - cut.size(), max_bytes);
            *longest = cut + marker;
            text = dump(msg);
            if (text.size() <= max_bytes || keep == 0)
                break;
            size_t over = text.size() - max_bytes;
            size_t less = (size_t)((double)over / ratio) + 8;
            keep = less >= keep ? 0 : keep - less;
        }
    }
    if (text.size() <= max_bytes)
        return text;
    return std::nullopt;
}

int sqlite_queue_send_streaming_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id) {
    return add_chunk(ctx, false, receiver, text, stream_id);
}

int sqlite_queue_send_reasoning_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id) {
    return add_chunk(ctx, true, receiver, text, stream_id);
}

int sqlite_queue_flush_streams(SqliteQueueContext *ctx) {
    if (!ctx || !ctx->db)
        return SQLITE_QUEUE_INVALID;
    std::lock_guard<std::mutex> lock(ctx->chunk_mutex);
    return flush_both_locked(ctx);
}

int sqlite_queue_send_auth_message(SqliteQueueContext *ctx, const char *receiver, const char *text, int is_error) {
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
    uint64_t freed = outcome->before_tokens > outcome->after_tokens ? outcome->before_tokens - outcome->after_tokens
                                                                    : 0;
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
    if (!outcome->summary.empty())
        msg["summary"] = outcome->summary;
    msg["content"] = content;
    return sqlite_queue_send_event(ctx, receiver, std::move(msg));
}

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
        msg["goalStatus"] = goal->status.empty() ? "active" : goal->status;
        msg["goalText"] = goal->text;
        msg["goalTurns"] = goal->turns_used;
        msg["goalBudget"] = goal->turn_budget;
    }
    return sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

namespace {

int send_title(SqliteQueueContext *ctx, ConversationState *state, const std::string &title, const char *source,
               bool store) {
    Json msg = Json::object();
    msg["messageType"] = "SESSION_TITLE";
    msg["content"] = title;
    msg["source"] = source;
    int rc = sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
    if (store && state->persistence_db && !state->session_id.empty())
        persistence_set_session_title(state->persistence_db, state->session_id.c_str(), title.c_str());
    return rc == SQLITE_QUEUE_OK ? 0 : -1;
}

std::optional<std::string> summary_title(SqliteQueueContext *ctx, ConversationState *state) {
    if (!state->persistence_db || !session_title_summary_enabled())
        return std::nullopt;
    std::optional<std::string> t = session_summary_title(state);
    if (t)
        ctx->summary_title_done.store(1);
    return t;
}

std::optional<std::string> first_prompt_title(SqliteQueueContext *ctx) {
    std::vector<std::string> rows;
    {
        std::lock_guard<std::mutex> lock(ctx->db_mutex);
        StmtPtr st = prepare(ctx->db.get(), kSqlFirstPrompt);
        if (!st)
            return std::nullopt;
        sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st.get()) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(st.get(), 0);
            rows.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
        }
    }
    for (const std::string &row : rows) {
        Json msg = Json::parse(row, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || str_member(msg, "messageType") != "TEXT")
            continue;
        if (auto t = session_title_from_text(str_member(msg, "content")))
            return t;
    }
    return std::nullopt;
}

}  // namespace

int sqlite_queue_send_session_title(SqliteQueueContext *ctx, ConversationState *state) {
    if (!ctx || !state || !ctx->db)
        return -1;
    std::optional<std::string> stored_title;
    std::string stored_source;
    {
        std::lock_guard<std::mutex> lock(ctx->db_mutex);
        StmtPtr st = prepare(ctx->db.get(), kSqlStoredTitle);
        if (st) {
            sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st.get()) == SQLITE_ROW) {
                const unsigned char *t = sqlite3_column_text(st.get(), 0);
                Json msg = Json::parse(t ? reinterpret_cast<const char *>(t) : "", nullptr, false);
                if (!msg.is_discarded() && msg.is_object() && has_str(msg, "content")) {
                    stored_title = str_member(msg, "content");
                    stored_source = str_member(msg, "source");
                }
            }
        }
    }
    if (stored_title) {
        if (stored_source != "summary" && !ctx->summary_title_done.load()) {
            if (auto t = summary_title(ctx, state))
                return send_title(ctx, state, *t, "summary", true);
        }
        return send_title(ctx, state, *stored_title, stored_source.empty() ? "first-prompt" : stored_source.c_str(),
                          false);
    }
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

int sqlite_queue_restore_conversation(SqliteQueueContext *ctx, ConversationState *state, bool *needs_resume) {
    if (needs_resume)
        *needs_resume = false;
    if (!ctx || !state || !ctx->db)
        return -1;
    struct Row {
        int64_t id;
        std::string sender;
        std::string message;
    };
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> lock(ctx->db_mutex);
        StmtPtr st = prepare(ctx->db.get(), kSqlRestore);
        if (!st)
            return 0;
        sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st.get(), 2, SQLITE_QUEUE_RESTORE_ROWS);
        while (sqlite3_step(st.get()) == SQLITE_ROW) {
            const unsigned char *s = sqlite3_column_text(st.get(), 1);
            const unsigned char *m = sqlite3_column_text(st.get(), 2);
            rows.push_back({sqlite3_column_int64(st.get(), 0), s ? reinterpret_cast<const char *>(s) : "",
                            m ? reinterpret_cast<const char *>(m) : ""});
        }
    }

    RestoreBuilder b;
    std::string last_own_type;
    int64_t last_end_id = 0;
    int64_t last_instruction_id = 0;
    for (const Row &row : rows) {
        Json msg = Json::parse(row.message, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !has_str(msg, "messageType"))
            continue;
        const std::string type = str_member(msg, "messageType");
        const bool own = row.sender == ctx->sender_name;
        if (own) {
            last_own_type = type;
            if (type == "END_AI_TURN")
                last_end_id = row.id;
        }
        if (type == "TEXT" && !own) {
            std::string content = str_member(msg, "content");
            if (is_blank(content))
                continue;
            last_instruction_id = row.id;
            if (!b.open_calls.empty()) {
                b.deferred.push_back(content);
                continue;
            }
            b.flush();
            b.add_user_text(content);
        } else if (type == "TEXT" && own) {
            std::string content = str_member(msg, "content");
            if (is_blank(content))
                continue;
            InternalContent c;
            c.type = CONTENT_TEXT;
            c.text = content;
            std::string reasoning = str_member(msg, "reasoningContent");
            if (!is_blank(reasoning))
                c.reasoning_content = reasoning;
            b.pending.push_back(std::move(c));
        } else if (type == "REASONING" && own) {
            std::string reasoning = str_member(msg, "reasoningContent");
            if (is_blank(reasoning))
                continue;
            if (!b.pending.empty() && b.pending.back().type == CONTENT_TOOL_CALL &&
                b.pending.back().reasoning_content.empty()) {
                b.pending.back().reasoning_content = reasoning;
            } else {
                InternalContent c;
                c.type = CONTENT_TEXT;
                c.reasoning_content = reasoning;
                b.pending.push_back(std::move(c));
            }
        } else if (type == "TOOL" && own) {
            if (!has_str(msg, "toolId") || !has_str(msg, "toolName")) {
                LOG_WARN("SQLite Queue: restore: TOOL missing toolId/toolName, skipping");
                continue;
            }
            InternalContent c;
            c.type = CONTENT_TOOL_CALL;
            c.tool_id = str_member(msg, "toolId");
            c.tool_name = str_member(msg, "toolName");
            auto params = msg.find("toolParameters");
            c.tool_input = params != msg.end() && params->is_object() ? *params : Json::object();
            c.reasoning_content = str_member(msg, "reasoningContent");
            // A new assistant turn: earlier calls left without a result are
            // answered first, so the call/result pairing stays intact.
            if (b.pending.empty() && !b.open_calls.empty()) {
                b.answer_open_calls();
                b.inject_deferred();
            }
            b.known_calls.insert(c.tool_id);
            b.open_calls.insert(c.tool_id);
            b.open_order.push_back(c.tool_id);
            b.pending.push_back(std::move(c));
        } else if (type == "TOOL_RESULT" && own) {
            if (!has_str(msg, "toolId")) {
                LOG_WARN("SQLite Queue: restore: TOOL_RESULT missing toolId, skipping");
                continue;
            }
            std::string tid = str_member(msg, "toolId");
            // A result whose call lies before the window (or was answered
            // already) would answer nothing: the model services refuse it.
            if (!b.open_calls.count(tid)) {
                LOG_INFO("SQLite Queue: restore: dropping result for call %s outside the restored window",
                         tid.c_str());
                continue;
            }
            b.flush();
            InternalContent r;
            r.type = CONTENT_TOOL_RESULT;
            r.tool_id = tid;
            r.tool_name = str_member(msg, "toolName");
            auto out = msg.find("toolOutput");
            r.tool_result = out != msg.end() ? *out : Json();
            auto err = msg.find("isError");
            r.is_error = err != msg.end() && err->is_boolean() && err->get<bool>() ? 1 : 0;
            b.add_result(std::move(r));
            b.open_calls.erase(tid);
            if (b.open_calls.empty()) {
                b.open_order.clear();
                b.inject_deferred();
            }
        } else if (type == "END_AI_TURN" && own) {
            b.flush();
        }
    }
    b.flush();
    if (!b.open_calls.empty()) {
        int n = b.answer_open_calls();
        LOG_INFO("SQLite Queue: restore: injected %d synthetic tool error(s) for interrupted calls", n);
    }
    b.inject_deferred();

    // The names of the tools answered synthetically come from their calls.
    for (size_t i = 1; i < b.out.size(); ++i) {
        if (b.out[i].role != MESSAGE_ROLE_USER || b.out[i - 1].role != MESSAGE_ROLE_ASSISTANT)
            continue;
        for (InternalContent &r : b.out[i].contents) {
            if (r.type != CONTENT_TOOL_RESULT || (r.tool_name != "tool" && !r.tool_name.empty()))
                continue;
            for (const InternalContent &c : b.out[i - 1].contents)
                if (c.type == CONTENT_TOOL_CALL && c.tool_id == r.tool_id)
                    r.tool_name = c.tool_name;
        }
    }

    int added = 0;
    {
        ConversationLock lock(state);
        if (!lock.locked())
            return -1;
        for (InternalMessage &m : b.out) {
            if (state->messages.size() >= (size_t)MAX_MESSAGES) {
                LOG_WARN("SQLite Queue: restore: conversation full, dropping %d message(s)",
                         (int)b.out.size() - added);
                break;
            }
            state->messages.push_back(std::move(m));
            added++;
        }
    }
    // Answer again only when the conversation ends with something to answer
    // and no END_AI_TURN followed the last instruction taken (or the last turn
    // was cut off): an instruction taken just before a crash counts too.
    bool ends_with_user = !b.out.empty() && b.out.back().role == MESSAGE_ROLE_USER;
    if (needs_resume && added > 0 && ends_with_user &&
        (last_own_type != "END_AI_TURN" || last_instruction_id > last_end_id))
        *needs_resume = true;
    return added;
}

std::optional<std::string> sqlite_queue_apply_goal_message(SqliteQueueContext *ctx, ConversationState *state,
                                                           const char *op, const char *text) {
    if (!ctx || !state)
        return std::nullopt;
    std::string o = op ? op : "";
    const char *argument = text ? text : "";
    if (o == "status" || o == "pause" || o == "resume" || o == "clear")
        argument = o.c_str();
    int start = 0;
    std::optional<std::string> reply = goal_apply_command(state, argument, &start);
    sqlite_queue_send_goal_state(ctx, state, reply ? reply->c_str() : "Goal command failed");
    if (!start) {
        send_end_turn(ctx);
        return std::nullopt;
    }
    const char *p = text ? text : "";
    while (*p == ' ' || *p == '\t')
        ++p;
    return std::string(p);
}

// ---- callbacks ----

void sqlite_on_assistant_text(const char *text, const char *reasoning, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx)
        return;
    if (is_blank(text) && is_blank(reasoning)) {
        LOG_DEBUG("SQLite Queue: Skipping empty assistant response");
        return;
    }
    if (!is_blank(reasoning))
        print_line(ctx, "\n%s⟨Reasoning⟩%s %s%s%s\n", colour(kDim), colour(kReset), colour(kDim), reasoning,
                   colour(kReset));
    if (!is_blank(text))
        print_line(ctx, "\n%s[Assistant]%s %s%s%s\n", colour(kBlue), colour(kReset), colour(kWhite), text,
                   colour(kReset));
    Json msg = Json::object();
    msg["messageType"] = "TEXT";
    msg["content"] = text ? text : "";
    if (!is_blank(reasoning))
        msg["reasoningContent"] = reasoning;
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

void sqlite_on_assistant_reasoning(const char *reasoning, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || is_blank(reasoning))
        return;
    print_line(ctx, "\n%s⟨Reasoning⟩%s %s%s%s\n", colour(kDim), colour(kReset), colour(kDim), reasoning,
               colour(kReset));
}

void sqlite_on_tool_start_ex(const char *id, const char *name, const Json &arguments, const char *details,
                             const char *reasoning, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx)
        return;
    if (details && *details)
        print_line(ctx, "\n%s● %s%s %s%s%s\n", colour(kMagenta), name ? name : "tool", colour(kReset),
                   colour(kDim), details, colour(kReset));
    else
        print_line(ctx, "\n%s● %s%s\n", colour(kMagenta), name ? name : "tool", colour(kReset));
    Json msg = Json::object();
    msg["messageType"] = "TOOL";
    msg["toolName"] = name ? name : "";
    msg["toolId"] = id ? id : "";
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
    msg["toolOutput"] = result ? *result : Json();
    msg["isError"] = is_error != 0;
    sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg));
}

void sqlite_on_error(const char *message, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || !message)
        return;
    LOG_WARN("SQLite Queue: error reported to client: %s", message);
    sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR", message);
}

void sqlite_on_status_update(const char *message, void *) {
    LOG_DEBUG("SQLite Queue: status: %s", message ? message : "");
}

int sqlite_should_interrupt(void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || !ctx->state)
        return 0;
    return ctx->state->interrupt_requested.load() ? 1 : 0;
}

void sqlite_on_after_tool_results(ConversationState *state, void *ud) {
    SqliteQueueContext *ctx = as_ctx(ud);
    if (!ctx || !state)
        return;
    inject_pending(ctx, state);
}
