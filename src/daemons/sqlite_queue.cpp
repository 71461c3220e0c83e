/*
 * Starts, serves and stops the queue daemon. A lock file keyed on the database's resolved path
 * keeps one daemon per database, and sqlite_queue_init reads its settings from the environment and
 * opens the rows. sqlite_queue_daemon_mode restores the conversation, starts the worker and then
 * runs the poll loop on the calling thread. The poll loop takes rows, checks each one and turns it
 * into an instruction for the worker, except INTERRUPT, which sets the conversation's interrupt
 * flag directly. The context's enabled flag, queue_mutex and poll_cv are shared by the loop,
 * sqlite_queue_stop and sqlite_queue_cleanup, and cleanup frees the context only after the worker
 * has stopped.
 */
#include "daemons/sqlite_queue.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/background_init.hpp"
#include "providers/streaming_tool_accumulator.hpp"
#include "storage/persistence.hpp"
#include "util/env_utils.hpp"
#include "util/logger.hpp"
#include "util/shell_utils.hpp"
#include "util/unique_fd.hpp"
#include "util/json_utils.hpp"

namespace {

// The lock file stays open (and locked) for the life of the process.
UniqueFd g_lock_fd;
// Serialises replacing and resetting g_lock_fd between sqlite_queue_lock_daemon and
// sqlite_queue_unlock_daemon.
std::mutex g_lock_mutex;

// path with its folder part relative to base's folder when it is relative.
std::string beside(const std::string &base, const std::string &path) {
    // An absolute link target replaces the path as a whole.
    if (!path.empty() && path[0] == '/')
        return path;
    // For example, base "/a/b/link" and path "c" give "/a/b/c"; a base with no slash, such as
    // "link", gives "c" unchanged, which stays relative to the current folder.
    size_t slash = base.rfind('/');
    return slash == std::string::npos ? path : base.substr(0, slash + 1) + path;
}

// The database's real path: links, "." and ".." resolved, so that every name
// of one file (a link, another relative path) gives the same text and so the
// same lock. A file not yet created is named by its folder's real path and its
// own name, after following a link that points where it will be. The path as
// given when even the folder cannot be resolved.
std::string real_db_path(const std::string &path) {
    std::string p = path;
    char resolved[PATH_MAX];
    // 40 hops, as the kernel allows, before a loop of links is given up on.
    for (int hops = 0; hops < 40; ++hops) {
        // realpath succeeds only for a path that exists; when it fails, the path may be a link
        // whose target does not exist yet, so its target is read and followed by hand.
        if (realpath(p.c_str(), resolved))
            return resolved;
        char target[PATH_MAX];
        ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
        // Not a link, or unreadable: stop following and resolve the folder instead.
        if (n <= 0)
            break;
        p = beside(p, std::string(target, (size_t)n));
    }
    // Example: "/data/q.db" links to "../store/q.db", which is not yet created. The loop turns it
    // into "/data/../store/q.db", then realpath and readlink both fail, the folder
    // "/data/../store" resolves to "/store", and the result is "/store/q.db".
    size_t slash = p.rfind('/');
    // A name with no slash lives in "."; a slash at index 0 means the folder is the root, as in
    // "/q.db".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // A path ending in a slash has no file name, so it falls back to the text as given, as does a
    // folder that cannot be resolved.
    if (name.empty() || !realpath(dir.c_str(), resolved))
        return path;
    std::string out = resolved;
    // realpath of the root is already "/", so the separator is only added for other folders.
    if (out.back() != '/')
        out += '/';
    return out + name;
}

// ---- the poll thread ----

void reject_row(SqliteQueueContext *ctx, int64_t id, bool end_turn, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Formats the reason into 512 bytes (vsnprintf cuts longer text), logs it and counts it as an
// error. It then hands a REJECT instruction carrying the row id and end_turn to the worker, so the
// client's answer goes out in order with the other instructions.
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
    sqlite_queue_worker_push(ctx, std::move(in));
}

// Checks only the byte structure. The lead byte's high bits give the sequence length (0xxxxxxx one
// byte, 110xxxxx two, 1110xxxx three, 11110xxx four), the sequence must fit in the string, and
// each following byte must be 10xxxxxx.
bool is_valid_utf8(const std::string &s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        // For example, 0xC3 has top three bits 110, so len is 2; a lone continuation byte such as
        // 0x80 gives 0 and fails.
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

// Acknowledges the row before inspecting it, so a row that fails a check is not taken again. Size,
// encoding and nesting depth are checked before the JSON is read, and every outcome except
// INTERRUPT and the skip reaches the worker as an instruction.
void handle_row(SqliteQueueContext *ctx, int64_t id, const std::string &text) {
    // A row seen again (its flag put back, or an acknowledgement that did not
    // stick) was already handed to the worker: taking it twice would answer twice.
    if (id <= ctx->last_taken_id || sqlite_queue_worker_is_pending(ctx, id)) {
        LOG_INFO("SQLite Queue: row %" PRId64 " was already taken, skipping", id);
        sqlite_queue_acknowledge(ctx, id);
        return;
    }
    // Raised here to each newly taken id, so any id at or below it is treated as a repeat on later
    // passes.
    ctx->last_taken_id = id;
    sqlite_queue_acknowledge(ctx, id);
    // Example: with the default limit of 1048576, a 1048577-byte row is refused with end_turn set.
    if (text.size() > ctx->max_message_size) {
        reject_row(ctx, id, true, "Instruction %" PRId64 " refused: %zu bytes (max: %zu)", id, text.size(),
                   ctx->max_message_size);
        return;
    }
    if (!is_valid_utf8(text)) {
        reject_row(ctx, id, true, "Instruction %" PRId64 " refused: not valid UTF-8", id);
        return;
    }
    // Depth is told apart from other parse errors: a too-deep document is refused with end_turn
    // set, while malformed or non-object JSON is only ignored.
    JsonParseError why = JSON_PARSE_OK;
    Json msg = json_parse(text, &why);
    if (why == JSON_PARSE_TOO_DEEP) {
        reject_row(ctx, id, true, "Instruction %" PRId64 " refused: %s", id, json_depth_message().c_str());
        return;
    }
    if (msg.is_discarded() || !msg.is_object()) {
        reject_row(ctx, id, false, "Instruction %" PRId64 " ignored: not a JSON object", id);
        return;
    }
    if (!sqlite_queue_has_str(msg, "messageType")) {
        reject_row(ctx, id, false, "Instruction %" PRId64 " ignored: no string messageType", id);
        return;
    }
    std::string type = sqlite_queue_str_member(msg, "messageType");
    if (type == "TEXT") {
        if (!sqlite_queue_has_str(msg, "content")) {
            reject_row(ctx, id, true, "Instruction %" PRId64 " ignored: TEXT without a string content", id);
            return;
        }
        SqliteQueueInstruction in;
        in.id = id;
        in.kind = SQLITE_QUEUE_INSTR_TEXT;
        in.text = sqlite_queue_str_member(msg, "content");
        sqlite_queue_worker_push(ctx, std::move(in));
        ctx->messages_processed++;
        return;
    }
    if (type == "TRIGGER_COMPACT") {
        SqliteQueueInstruction in;
        in.id = id;
        in.kind = SQLITE_QUEUE_INSTR_COMPACT;
        sqlite_queue_worker_push(ctx, std::move(in));
        ctx->messages_processed++;
        return;
    }
    // Acts at once on the poll thread instead of queueing, so it can reach a turn the worker is
    // running; when ctx->state is null, only the count changes.
    if (type == "INTERRUPT") {
        sqlite_queue_print(ctx, "SQLite Queue: Interrupt requested by client\n");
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
        // A missing or non-string op defaults to "set".
        in.op = sqlite_queue_has_str(msg, "op") ? sqlite_queue_str_member(msg, "op") : "set";
        in.text = sqlite_queue_str_member(msg, "content");
        sqlite_queue_worker_push(ctx, std::move(in));
        ctx->messages_processed++;
        return;
    }
    LOG_WARN("SQLite Queue: Ignoring unknown message type '%s' ID %lld", type.c_str(), (long long)id);
    // %.64s cuts the type to 64 bytes in the reported text.
    reject_row(ctx, id, false, "Instruction %" PRId64 " ignored: unknown message type '%.64s'", id, type.c_str());
}

// Waits up to ms, waking early once enabled drops to 0. Because sqlite_queue_stop clears the flag
// under queue_mutex before notifying, the wakeup cannot fall between the predicate check and the
// wait.
void poll_sleep(SqliteQueueContext *ctx, int ms) {
    std::unique_lock<std::mutex> lock(ctx->queue_mutex);
    ctx->poll_cv.wait_for(lock, std::chrono::milliseconds(ms), [ctx] { return ctx->enabled.load() == 0; });
}

// Serves until stopped: 0, or -1 when it gave up after repeated receive errors
// (a supervisor must be able to tell that from a normal stop).
int poll_loop(SqliteQueueContext *ctx, ConversationState *state) {
    // Counts failed receives in a row; any empty or successful receive resets it.
    int consecutive_errors = 0;
    int64_t last_maintenance = sqlite_queue_now_ms();
    while (ctx->enabled.load()) {
        // Flushed on every pass, rows or not, so buffered chunks reach the client even while no
        // instructions arrive.
        if (sqlite_queue_flush_streams(ctx) != 0)
            LOG_WARN("SQLite Queue: streaming flush failed in the poll loop");
        std::vector<std::string> texts;
        std::vector<int64_t> ids;
        int rc = sqlite_queue_receive(ctx, ctx->sender_name.c_str(), 1, &texts, &ids);
        if (rc == SQLITE_QUEUE_EMPTY) {
            consecutive_errors = 0;
            // Maintenance runs only when the queue is empty and maintenance_interval_s is
            // positive. With the default 300, the api_calls rotation runs at most once per 300000
            // ms, and a failed rotation waits for the next interval.
            if (ctx->maintenance_interval_s > 0 &&
                sqlite_queue_now_ms() - last_maintenance >= (int64_t)ctx->maintenance_interval_s * 1000) {
                last_maintenance = sqlite_queue_now_ms();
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
            // Each failure sleeps 100 ms; the eleventh failure in a row ends the loop with -1.
            if (consecutive_errors > 10) {
                LOG_ERROR("SQLite Queue: Too many consecutive errors (%d), stopping daemon", consecutive_errors);
                return -1;
            }
            poll_sleep(ctx, 100);
            continue;
        }
        consecutive_errors = 0;
        // texts and ids are parallel vectors, handled in the order receive returned them.
        for (size_t i = 0; i < ids.size(); ++i)
            handle_row(ctx, ids[i], texts[i]);
    }
    return 0;
}

// ---- streaming hooks: chunks of the served conversation go to the client ----

void hook_text(ConversationState *state, const char *stream_id, std::string_view delta, void *user) {
    // Deltas from a conversation whose state does not point at this context are ignored, as are
    // empty ones; the string copy gives the sender NUL-terminated text.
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

// At the end of a stream the buffered chunks are flushed at once, rather than on the poll loop's
// next pass.
void hook_end(ConversationState *state, const char *, int, int, void *user) {
    auto *ctx = static_cast<SqliteQueueContext *>(user);
    if (state && state->sqlite_queue == ctx)
        sqlite_queue_flush_streams(ctx);
}

}  // namespace

// ---------------------------------------------------------------------------

int sqlite_queue_lock_daemon(const char *db_path, char *msg, size_t msg_size) {
    // msg is cleared first, so a caller reads an empty message on every return except the "already
    // serving" one.
    if (msg && msg_size)
        msg[0] = '\0';
    if (!db_path || !*db_path)
        return -1;
    // Named after the file itself, not the text used to reach it: a second
    // daemon given a link or another relative path must meet the same lock.
    // It stays a file of its own beside the database, never inside it.
    sqlite_queue_ensure_parent_dir(db_path);
    // The parent folder is created first so that real_db_path can resolve it for a database not
    // yet made.
    std::string lock_path = real_db_path(db_path) + ".lock";
    // An overlong lock path is not attempted; like the other setup failures below, the daemon then
    // runs without the lock and returns 0.
    if (lock_path.size() > 8191) {
        LOG_WARN("Queue lock path for %s is too long; serving it unguarded", db_path);
        return 0;
    }
    LOG_DEBUG("SQLite Queue: lock file for %s is %s", db_path, lock_path.c_str());
    // O_CLOEXEC keeps processes started by this one, such as shell tool commands, from inheriting
    // the descriptor and with it the lock.
    UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        LOG_WARN("Cannot open %s (%s); serving %s unguarded", lock_path.c_str(), strerror(errno), db_path);
        return 0;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; any other errno
    // is a setup failure that leaves the daemon unguarded.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            LOG_WARN("Cannot lock %s (%s); serving %s unguarded", lock_path.c_str(), strerror(errno), db_path);
            return 0;
        }
        char buf[64] = {0};
        // The holder's pid is the file's leading digits, at most 31 of them, reported as "unknown"
        // when there are none.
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
    // Truncating before writing drops the leftover digits of a longer pid written by an earlier
    // holder.
    if (ftruncate(fd.get(), 0) != 0)
        LOG_WARN("Cannot truncate %s: %s", lock_path.c_str(), strerror(errno));
    char pidbuf[32];
    int len = snprintf(pidbuf, sizeof pidbuf, "%d\n", (int)getpid());
    if (pwrite(fd.get(), pidbuf, (size_t)len, 0) != len)
        LOG_WARN("Cannot write the pid to %s", lock_path.c_str());
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    // Keeping the descriptor open in g_lock_fd is what keeps the flock held until unlock or exit.
    g_lock_fd = std::move(fd);
    return 0;
}

void sqlite_queue_unlock_daemon() {
    std::lock_guard<std::mutex> lock(g_lock_mutex);
    g_lock_fd.reset();
}

// Held in a unique_ptr so every early return frees the context; release hands ownership to the
// caller only after the rows are open and enabled is set.
SqliteQueueContext *sqlite_queue_init(const char *db_path, const char *sender_name) {
    if (!db_path || !*db_path) {
        sqlite_queue_set_error(nullptr, SQLITE_QUEUE_INVALID, "Invalid database path");
        return nullptr;
    }
    std::unique_ptr<SqliteQueueContext> ctx;
    try {
        ctx = std::make_unique<SqliteQueueContext>();
    } catch (...) {
        sqlite_queue_set_error(nullptr, SQLITE_QUEUE_DB_ERROR, "Memory allocation failed");
        return nullptr;
    }
    ctx->db_path = db_path;
    ctx->sender_name = sender_name && *sender_name ? sender_name : "vornix";

    // Values below 10 ms are raised to 10.
    ctx->poll_interval_ms = get_env_int_retry("VORNIX_SQLITE_POLL_INTERVAL", 300);
    if (ctx->poll_interval_ms < 10)
        ctx->poll_interval_ms = 10;
    ctx->max_retries = get_env_int_retry("VORNIX_SQLITE_MAX_RETRIES", 3);
    // Read by hand: a negative window is a request for no window, not an error.
    ctx->chunk_flush_ms = 120;
    // Only a whole integer is used: "-5" gives 0, "9000" gives 5000, and "12x" leaves the default
    // 120.
    if (const char *v = getenv("VORNIX_QUEUE_CHUNK_FLUSH_MS"); v && *v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (end && *end == '\0')
            ctx->chunk_flush_ms = n < 0 ? 0 : n > 5000 ? 5000 : (int)n;
    }
    ctx->max_message_size = (size_t)get_env_int_retry("VORNIX_SQLITE_MAX_MESSAGE_SIZE", 1048576);
    // A zero limit falls back to 1048576 bytes.
    if (ctx->max_message_size == 0)
        ctx->max_message_size = 1048576;
    ctx->max_queue_size = get_env_int_retry("VORNIX_SQLITE_MAX_QUEUE_SIZE", 1000);
    ctx->max_iterations = get_env_int_retry("VORNIX_SQLITE_MAX_ITERATIONS", 1000);
    ctx->maintenance_interval_s = 300;
    if (const char *v = getenv("VORNIX_DB_MAINTENANCE_INTERVAL_S"); v && *v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        // Accepts 0 to 86400 seconds; 0 turns maintenance off, since the poll loop requires a
        // positive interval.
        if (end && *end == '\0' && n >= 0 && n <= 86400) {
            ctx->maintenance_interval_s = (int)n;
        } else {
            LOG_WARN("Invalid VORNIX_DB_MAINTENANCE_INTERVAL_S: '%s', using %d", v, 300);
        }
    }

    if (sqlite_queue_rows_open(ctx.get()) != 0)
        return nullptr;
    ctx->enabled.store(1);
    LOG_INFO("SQLite Queue: opened %s as '%s' (poll %d ms, flush %d ms, max message %zu bytes)", db_path,
             ctx->sender_name.c_str(), ctx->poll_interval_ms, ctx->chunk_flush_ms, ctx->max_message_size);
    return ctx.release();
}

void sqlite_queue_set_provider_identity(SqliteQueueContext *ctx, const char *provider_key,
                                        const char *provider_source, const char *model) {
    if (!ctx)
        return;
    // Null arguments are stored as empty strings; the limits 63, 47 and 127 are passed to
    // truncate_utf8.
    ctx->provider_key = truncate_utf8(provider_key ? provider_key : "", 63);
    ctx->provider_source = truncate_utf8(provider_source ? provider_source : "", 47);
    ctx->model = truncate_utf8(model ? model : "", 127);
}

void sqlite_queue_stop(SqliteQueueContext *ctx) {
    if (!ctx)
        return;
    {
        // Cleared under queue_mutex so a poll_sleep between its predicate check and its wait
        // cannot miss the notify.
        std::lock_guard<std::mutex> lock(ctx->queue_mutex);
        ctx->enabled.store(0);
    }
    ctx->poll_cv.notify_all();
}

// Requires ctx->db and links the context and the state both ways first, because the streaming
// hooks only forward a state whose sqlite_queue is this context.
int sqlite_queue_daemon_mode(SqliteQueueContext *ctx, ConversationState *state) {
    if (!ctx || !state || !ctx->db)
        return -1;
    sqlite_queue_name_thread("main");
    ctx->state = state;
    ctx->daemon_mode = 1;
    state->sqlite_queue = ctx;
    if (!state->persistence_db) {
        state->persistence_db = await_database_ready(state);
        if (!state->persistence_db) {
            LOG_WARN("SQLite Queue: Persistence database not available, API calls will not be logged");
            sqlite_queue_print(ctx, "SQLite Queue: Persistence database not available, API calls will not be logged\n");
        }
    }
    sqlite_queue_print_banner(ctx, ("Daemon started on " + ctx->db_path).c_str());
    sqlite_queue_print(ctx, "Sender name: %s\n", ctx->sender_name.c_str());

    // Registered before the restore and the worker start, so a resumed turn already streams to the
    // client.
    StreamHooks hooks;
    hooks.on_text_delta = hook_text;
    hooks.on_reasoning_delta = hook_reasoning;
    hooks.on_end = hook_end;
    hooks.user = ctx;
    ctx->stream_hooks_handle = stream_hooks_register(&hooks);

    // One queue file holds one conversation, whatever the number of restarts:
    // it keeps the session it was first served under, so its history rows,
    // title and log lines stay one session.
    if (std::optional<std::string> sid = sqlite_queue_rows_stored_session_id(ctx)) {
        if (*sid != state->session_id) {
            LOG_INFO("SQLite Queue: continuing session %s", sid->c_str());
            state->session_id = *sid;
            log_set_session_id(sid->c_str());
        }
    }
    bool needs_resume = false;
    int restored = sqlite_queue_restore_conversation(ctx, state, &needs_resume);
    if (restored > 0) {
        LOG_INFO("SQLite Queue: Restored %d message block(s) from conversation history", restored);
        sqlite_queue_print(ctx, "SQLite Queue: Restored %d message block(s) from conversation history\n", restored);
    } else {
        LOG_INFO("SQLite Queue: No previous messages found, starting fresh");
        sqlite_queue_print(ctx, "SQLite Queue: No previous messages found, starting fresh\n");
    }
    // The cut-off turn and the announcement run on the worker, first in line,
    // so an INTERRUPT can reach the resumed turn while the poll loop runs.
    if (needs_resume) {
        SqliteQueueInstruction in;
        in.kind = SQLITE_QUEUE_INSTR_RESUME;
        sqlite_queue_worker_push(ctx, std::move(in));
    }
    SqliteQueueInstruction announce;
    announce.kind = SQLITE_QUEUE_INSTR_ANNOUNCE;
    sqlite_queue_worker_push(ctx, std::move(announce));

    // On failure the hooks and the state's link to the context are undone before returning -1.
    if (sqlite_queue_worker_start(ctx) != 0) {
        sqlite_queue_print(ctx, "SQLite Queue: Failed to start worker thread\n");
        LOG_ERROR("SQLite Queue: Failed to start worker thread");
        stream_hooks_unregister(ctx->stream_hooks_handle);
        ctx->stream_hooks_handle = -1;
        state->sqlite_queue = nullptr;
        return -1;
    }

    const int served = poll_loop(ctx, state);

    // Cleared again because poll_loop can return -1 while enabled is still set; the worker gets up
    // to 5000 ms to finish.
    ctx->enabled.store(0);
    sqlite_queue_worker_stop(ctx, 5000);
    LOG_INFO("SQLite Queue: daemon stopped (messages processed: %d, errors: %d)", ctx->messages_processed.load(),
             ctx->error_count.load());
    sqlite_queue_print_banner(ctx, "Daemon stopped");
    sqlite_queue_print(ctx, "Total messages processed: %d\n", ctx->messages_processed.load());
    if (ctx->error_count.load() > 0)
        sqlite_queue_print(ctx, "Total errors: %d\n", ctx->error_count.load());
    return served;
}

// Stops the poll loop and the worker first. Only once the worker has ended are the hooks
// unregistered, the pending instructions dropped, the streams flushed and the state unlinked.
void sqlite_queue_cleanup(SqliteQueueContext *ctx) {
    if (!ctx)
        return;
    ctx->enabled.store(0);
    ctx->poll_cv.notify_all();
    // A false return means the worker is still running after 2000 ms.
    if (!sqlite_queue_worker_stop(ctx, 2000)) {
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
    // The context is deleted when owned leaves scope at the end of the function.
    std::unique_ptr<SqliteQueueContext> owned(ctx);
}
