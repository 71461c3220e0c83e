/*
 * Stores and reads the queue's rows in one SQLite table, messages, which the daemon and its client
 * share; each row has a sender, a receiver, a JSON message text and a sent flag. Every insert goes
 * through insert_row under db_mutex, and events larger than max_message_size are first shrunk by
 * sqlite_queue_fit_message. Streaming chunks collect in a text run and a reasoning run under
 * chunk_mutex and are written one row per run. Every other send flushes both runs first, so rows
 * keep the order in which their events happened. Receive reads unread rows by id and acknowledge
 * marks them sent; the remaining reads serve restore, the session title, the session id and the
 * first instructions.
 */
#include "daemons/sqlite_queue_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "util/logger.hpp"
#include "util/shell_utils.hpp"
#include "util/unique_fd.hpp"
#include "util/json_utils.hpp"

namespace {

// The daemon's one statement wrapper: every query below goes through it.
struct StmtFree {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFree>;

// Returns null on failure after logging the connection's error. Finalizing a null statement is a
// no-op in SQLite, and any half-made statement is released.
StmtPtr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *st = nullptr;
    if (!db || sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        LOG_ERROR("SQLite Queue: prepare failed: %s", db ? sqlite3_errmsg(db) : "no database");
        sqlite3_finalize(st);
        return nullptr;
    }
    return StmtPtr(st);
}

// IF NOT EXISTS makes this a no-op on an existing file. created_at and updated_at default to
// seconds since the Unix epoch.
constexpr const char kSchemaTable[] =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT,sender TEXT NOT NULL,receiver TEXT "
    "NOT NULL,message TEXT NOT NULL,sent INTEGER DEFAULT 0,created_at INTEGER DEFAULT (strftime('%s', "
    "'now')),updated_at INTEGER DEFAULT (strftime('%s', 'now')));";
// The two indexes match the sender and receiver lookups, each paired with the sent flag.
constexpr const char kSchemaSenderIndex[] = "CREATE INDEX IF NOT EXISTS idx_messages_sender ON messages(sender, sent);";
constexpr const char kSchemaReceiverIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_messages_receiver ON messages(receiver, sent);";

// Every new row starts unread (sent = 0).
constexpr const char kSqlSend[] = "INSERT INTO messages (sender, receiver, message, sent) VALUES (?, ?, ?, 0);";
// By id, not created_at: rows inserted within one second must keep their order.
constexpr const char kSqlReceive[] =
    "SELECT id, message FROM messages WHERE receiver = ? AND sent = 0 ORDER BY id ASC LIMIT ?;";
// Marks one row as read and stamps its update time in seconds.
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
// Finds the latest SESSION_TITLE row by its text prefix, so it matches only rows whose JSON text
// begins with that messageType member.
constexpr const char kSqlStoredTitle[] =
    "SELECT message FROM messages WHERE sender = ? AND receiver = 'client'   AND message LIKE "
    "'{\"messageType\":\"SESSION_TITLE\"%' ORDER BY id DESC LIMIT 1;";
// Same prefix match as the title query, for the latest SESSION_INFO row sent to the client.
constexpr const char kSqlStoredInfo[] =
    "SELECT message FROM messages WHERE sender = ? AND receiver = 'client'   AND message LIKE "
    "'{\"messageType\":\"SESSION_INFO\"%' ORDER BY id DESC LIMIT 1;";
// The client's first 500 rows to this daemon, oldest first, whether read or not.
constexpr const char kSqlFirstPrompt[] =
    "SELECT message FROM messages WHERE sender = 'client' AND receiver = ? ORDER BY id ASC LIMIT 500;";

std::string dump(const Json &j) { return json_dump(j); }

// ---- inserting rows ----

int insert_row(SqliteQueueContext *ctx, const char *receiver, const char *message, size_t length) {
    // Streaming flushes reach this point with chunk_mutex held, so the locking order is
    // chunk_mutex, then db_mutex.
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    sqlite3 *db = ctx->db.get();
    StmtPtr st = prepare(db, kSqlSend);
    if (!st) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to insert message: %s",
                               db ? sqlite3_errmsg(db) : "no database");
        return SQLITE_QUEUE_DB_ERROR;
    }
    // SQLITE_TRANSIENT makes SQLite copy each value, so the buffers need only live for the call.
    // The message is bound with its length, not up to a NUL byte.
    sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, receiver, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text64(st.get(), 3, message, (sqlite3_uint64)length, SQLITE_TRANSIENT, SQLITE_UTF8);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to insert message: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    return SQLITE_QUEUE_OK;
}

// Sends an event without flushing the streaming runs (the flush itself uses it).
int send_event_noflush(SqliteQueueContext *ctx, const char *receiver, const Json &message) {
    // An over-long event is shrunk rather than refused; only an event that cannot be made to fit
    // returns TOO_LONG.
    std::string text = dump(message);
    if (text.size() > ctx->max_message_size) {
        std::optional<std::string> fitted = sqlite_queue_fit_message(message, ctx->max_message_size);
        if (!fitted) {
            sqlite_queue_set_error(ctx, SQLITE_QUEUE_TOO_LONG, "Message too long: %zu bytes (max: %zu)", text.size(),
                                   ctx->max_message_size);
            return SQLITE_QUEUE_TOO_LONG;
        }
        LOG_WARN("SQLite Queue: cut a %s message of %zu bytes to the %zu-byte limit",
                 sqlite_queue_str_member(message, "messageType").c_str(), text.size(), ctx->max_message_size);
        text = std::move(*fitted);
    }
    return insert_row(ctx, receiver, text.data(), text.size());
}

// ---- streaming runs (chunk_mutex held) ----

int flush_run_locked(SqliteQueueContext *ctx, SqliteQueueStreamRun *run, const char *type) {
    // A run with no chunks and no text writes nothing.
    if (run->chunk_count == 0 && run->buffer.empty())
        return SQLITE_QUEUE_OK;
    Json msg = Json::object();
    msg["messageType"] = type;
    if (!run->stream_id.empty())
        msg["streamId"] = run->stream_id;
    msg["content"] = run->buffer;
    // Each flushed run is only a piece of its stream, so isComplete stays false.
    msg["isComplete"] = false;
    int rc = send_event_noflush(ctx, run->receiver.c_str(), msg);
    if (rc != SQLITE_QUEUE_OK) {
        // The run is kept for the next flush. Restarting first_chunk_ms makes the age check in
        // add_chunk wait a full chunk_flush_ms before it tries again.
        LOG_WARN("SQLite Queue: Coalesced chunk flush failed (error %d) - keeping buffer for a retry", rc);
        run->first_chunk_ms = sqlite_queue_now_ms();
        return rc;
    }
    // Cleared only after a successful write, so the next chunk starts a new run.
    run->buffer.clear();
    run->stream_id.clear();
    run->receiver.clear();
    run->chunk_count = 0;
    run->first_chunk_ms = 0;
    return SQLITE_QUEUE_OK;
}

// The reasoning run is tried even if the text run fails; the first failure code is the one
// returned.
int flush_both_locked(SqliteQueueContext *ctx) {
    int a = flush_run_locked(ctx, &ctx->text_run, "TEXT_STREAM_CHUNK");
    int b = flush_run_locked(ctx, &ctx->reasoning_run, "REASONING_STREAM_CHUNK");
    return a != 0 ? a : b;
}

int add_chunk(SqliteQueueContext *ctx, bool reasoning, const char *receiver, const char *text, const char *stream_id) {
    if (!ctx || !ctx->db || !receiver || !text)
        return SQLITE_QUEUE_INVALID;
    std::string sid = stream_id ? stream_id : "";
    // A stream id of another length is still used; only a warning is logged.
    if (sid.size() != SQLITE_QUEUE_STREAM_ID_LEN)
        LOG_WARN("SQLite Queue: Invalid stream_id length (got %zu, expected %d) — stream will not be groupable",
                 sid.size(), SQLITE_QUEUE_STREAM_ID_LEN);
    std::lock_guard<std::mutex> lock(ctx->chunk_mutex);
    // An empty reasoning chunk is ignored. An empty text chunk flushes both runs and then writes
    // an empty TEXT_STREAM_CHUNK row, and the first error of the two is returned.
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
    // Switching between text and reasoning flushes the other kind first, so rows of the two kinds
    // alternate in the order their chunks came.
    flush_run_locked(ctx, other, reasoning ? "TEXT_STREAM_CHUNK" : "REASONING_STREAM_CHUNK");
    const char *type = reasoning ? "REASONING_STREAM_CHUNK" : "TEXT_STREAM_CHUNK";
    // One row carries one streamId and one receiver, so a change of either closes the current run.
    if (run->chunk_count > 0 && (run->stream_id != sid || run->receiver != receiver))
        flush_run_locked(ctx, run, type);
    // The first chunk of a run sets its stream, receiver and start time.
    if (run->chunk_count == 0) {
        run->stream_id = sid;
        run->receiver = receiver;
        run->first_chunk_ms = sqlite_queue_now_ms();
        run->buffer.reserve(strlen(text) > 256 ? 512 : 256);
    }
    run->buffer.append(text);
    run->chunk_count++;
    // Flushes when coalescing is off (0), when the run is at least chunk_flush_ms old, or when it
    // exceeds 32767 bytes. For example, with 120 ms, chunks at 0, 50 and 130 ms go out as one row
    // at 130 ms; otherwise the text waits for a later chunk or flush.
    if (ctx->chunk_flush_ms == 0 || sqlite_queue_now_ms() - run->first_chunk_ms >= ctx->chunk_flush_ms ||
        run->buffer.size() > SQLITE_QUEUE_CHUNK_MAX_BYTES)
        return flush_run_locked(ctx, run, type);
    return SQLITE_QUEUE_OK;
}

}  // namespace

// ---- helpers ----

void sqlite_queue_ensure_parent_dir(const std::string &path) {
    // Creates each folder of the parent path with mode 0700, the shortest prefix first: for
    // /a/b/c.db it tries /a, then /a/b. Nothing is done when the path has no slash, or when its
    // only slash is the first character. A folder that already exists is accepted, and the first
    // other failure stops the loop after a debug log line.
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

// A monotonic clock used only for differences, such as the age of a run, so changes to the wall
// clock do not affect it.
int64_t sqlite_queue_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A null pointer, an empty string, or a string of only whitespace counts as blank.
bool sqlite_queue_is_blank(const char *s) {
    if (!s)
        return true;
    for (; *s; ++s)
        if (!isspace((unsigned char)*s))
            return false;
    return true;
}

bool sqlite_queue_is_blank(const std::string &s) { return sqlite_queue_is_blank(s.c_str()); }

// Gives an empty string both when the key is absent and when its value is not a string;
// sqlite_queue_has_str tells those cases apart from an empty value.
std::string sqlite_queue_str_member(const Json &j, const char *key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

bool sqlite_queue_has_str(const Json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string();
}

// vsnprintf cuts the text to 255 bytes. It is logged even without a context, and otherwise stored
// under error_mutex with the time in seconds.
void sqlite_queue_set_error(SqliteQueueContext *ctx, int code, const char *fmt, ...) {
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

// ---- opening the database ----

int sqlite_queue_rows_open(SqliteQueueContext *ctx) {
    const char *db_path = ctx->db_path.c_str();
    // The queue holds the whole conversation: only its owner may read it.
    sqlite_queue_ensure_parent_dir(ctx->db_path);
    {
        // Creating the file with O_EXCL and mode 0600 sets the mode only when the file is new; for
        // an existing file the open fails and that is ignored. The descriptor closes at the end of
        // the block.
        UniqueFd created(open(db_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        (void)created;
    }
    sqlite3 *raw = nullptr;
    // FULLMUTEX serialises SQLite's own use of the one connection across threads.
    int rc = sqlite3_open_v2(db_path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // The handle is stored even when opening fails, so the deleter closes whatever sqlite3_open_v2
    // returned.
    ctx->db.reset(raw);
    if (rc != SQLITE_OK) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_OPEN_FAILED, "Failed to open database: %s",
                               raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return -1;
    }
    sqlite3 *db = ctx->db.get();
    // A lock held by the other party is waited on for up to 5 seconds instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    char *err = nullptr;
    // WAL lets readers work alongside a writer. Its failure, like that of synchronous, is only a
    // warning.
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
    // Tuning whose failures are ignored: a negative cache_size is in KiB (about 2000 KiB here),
    // temporary data stays in memory, and the WAL file is trimmed to 64 MiB.
    sqlite3_exec(db, "PRAGMA cache_size=-2000;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_size_limit=67108864;", nullptr, nullptr, nullptr);
    // Only the table is required. Index failures are warnings and opening still succeeds.
    if (sqlite3_exec(db, kSchemaTable, nullptr, nullptr, &err) != SQLITE_OK) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_OPEN_FAILED, "Failed to create messages table: %s",
                               err ? err : "?");
        sqlite3_free(err);
        return -1;
    }
    for (const char *sql : {kSchemaSenderIndex, kSchemaReceiverIndex}) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            LOG_WARN("SQLite Queue: index creation failed: %s", err ? err : "?");
            sqlite3_free(err);
            err = nullptr;
        }
    }
    return 0;
}

// ---- rows in and out ----

int sqlite_queue_send(SqliteQueueContext *ctx, const char *receiver, const char *message, size_t length) {
    if (!ctx || !ctx->db || !receiver || !message) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_INVALID, "Invalid arguments to send");
        return SQLITE_QUEUE_INVALID;
    }
    // Raw text is not parsed, so an over-long one is refused rather than cut.
    if (length > ctx->max_message_size) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_TOO_LONG, "Message too long: %zu bytes (max: %zu)", length,
                               ctx->max_message_size);
        return SQLITE_QUEUE_TOO_LONG;
    }
    // Pending stream runs go out first, so this row comes after them.
    sqlite_queue_flush_streams(ctx);
    return insert_row(ctx, receiver, message, length);
}

int sqlite_queue_send_event(SqliteQueueContext *ctx, const char *receiver, Json message) {
    // Only JSON objects are accepted as events.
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
    // A null content leaves the member out entirely.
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
    // A non-positive limit means 100.
    if (limit <= 0)
        limit = 100;
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    sqlite3 *db = ctx->db.get();
    StmtPtr st = prepare(db, kSqlReceive);
    if (!st) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to receive messages: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    sqlite3_bind_text(st.get(), 1, receiver, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st.get(), 2, limit);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        // Read as a blob with its byte count, so the text keeps its exact length, including any
        // NUL bytes.
        const void *blob = sqlite3_column_blob(st.get(), 1);
        int n = sqlite3_column_bytes(st.get(), 1);
        ids->push_back(sqlite3_column_int64(st.get(), 0));
        texts->emplace_back(blob ? static_cast<const char *>(blob) : "", blob ? (size_t)n : 0);
    }
    // A step that fails partway returns no rows at all, rather than a partial batch.
    if (rc != SQLITE_DONE) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to receive messages: %s", sqlite3_errmsg(db));
        texts->clear();
        ids->clear();
        return SQLITE_QUEUE_DB_ERROR;
    }
    // EMPTY when no unread row is addressed to this receiver.
    return ids->empty() ? SQLITE_QUEUE_EMPTY : SQLITE_QUEUE_OK;
}

int sqlite_queue_acknowledge(SqliteQueueContext *ctx, int64_t id) {
    if (!ctx || !ctx->db)
        return SQLITE_QUEUE_INVALID;
    if (id <= 0) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_INVALID, "Invalid message ID for acknowledge");
        return SQLITE_QUEUE_INVALID;
    }
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    sqlite3 *db = ctx->db.get();
    StmtPtr st = prepare(db, kSqlAck);
    if (!st) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to acknowledge message: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    sqlite3_bind_int64(st.get(), 1, id);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        sqlite_queue_set_error(ctx, SQLITE_QUEUE_DB_ERROR, "Failed to acknowledge message: %s", sqlite3_errmsg(db));
        return SQLITE_QUEUE_DB_ERROR;
    }
    // An id that matches no row still returns OK; only a warning is logged.
    if (sqlite3_changes(db) == 0)
        LOG_WARN("SQLite Queue: acknowledge found no message with ID %" PRId64, id);
    return SQLITE_QUEUE_OK;
}

// Returns the last error code (0 before any error) and copies its text when asked.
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
    // done holds the strings already cut, so each round picks a new one. Assigning a new value to
    // a string leaves msg's structure unchanged, so the pointers stay valid.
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
        // Strings shorter than 64 bytes are not cut; the loop stops, and the event may still be
        // too long.
        if (!longest || longest_len < 64)
            break;
        done.insert(longest);
        const std::string original = longest->get_ref<const std::string &>();
        // Escapes make the printed string longer than the raw one; scale the
        // cut by that ratio, then shave off more until the event fits.
        double ratio = (double)dump(Json(original)).size() / (double)original.size();
        size_t excess = text.size() - max_bytes;
        // The extra 96 bytes leave room for the marker. Example: a 100000-byte string without
        // escapes prints as 100002 bytes, so ratio ≈ 1.00002. With the event 1424 bytes over, drop
        // = 1520 and keep = 98480.
        size_t drop = (size_t)((double)(excess + 96) / ratio) + 1;
        size_t keep = drop >= original.size() ? 0 : original.size() - drop;
        for (int tries = 0; tries < 32; ++tries) {
            std::string cut = truncate_utf8(original, keep);
            char marker[160];
            snprintf(marker, sizeof marker, "\n[... cut: %zu bytes dropped to fit the %zu-byte message limit ...]",
                     original.size() - cut.size(), max_bytes);
            *longest = cut + marker;
            text = dump(msg);
            // Stops when the event fits or nothing is left to drop. Otherwise it drops the
            // remaining excess plus 8 bytes and tries again, up to 32 times per string.
            if (text.size() <= max_bytes || keep == 0)
                break;
            size_t over = text.size() - max_bytes;
            size_t less = (size_t)((double)over / ratio) + 8;
            keep = less >= keep ? 0 : keep - less;
        }
    }
    // The fitted text is the printed event, ready to insert.
    if (text.size() <= max_bytes)
        return text;
    return std::nullopt;
}

// ---- streaming ----

int sqlite_queue_send_streaming_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id) {
    return add_chunk(ctx, false, receiver, text, stream_id);
}

int sqlite_queue_send_reasoning_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id) {
    return add_chunk(ctx, true, receiver, text, stream_id);
}

// Takes chunk_mutex and writes both runs; send, send_event and send_json all call it before
// inserting.
int sqlite_queue_flush_streams(SqliteQueueContext *ctx) {
    if (!ctx || !ctx->db)
        return SQLITE_QUEUE_INVALID;
    std::lock_guard<std::mutex> lock(ctx->chunk_mutex);
    return flush_both_locked(ctx);
}

// ---- reads for restore and the session title ----

int sqlite_queue_rows_read_conversation(SqliteQueueContext *ctx, std::vector<SqliteQueueRow> *rows) {
    // Rows are appended in the query's order, oldest first. A step failure ends the loop early,
    // but the result is still 0.
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    StmtPtr st = prepare(ctx->db.get(), kSqlRestore);
    if (!st)
        return -1;
    sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
    // Binds the row window of 800; the inner query keeps the newest rows and the outer one puts
    // them back into ascending order.
    sqlite3_bind_int(st.get(), 2, SQLITE_QUEUE_RESTORE_ROWS);
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        const unsigned char *s = sqlite3_column_text(st.get(), 1);
        const unsigned char *m = sqlite3_column_text(st.get(), 2);
        rows->push_back({sqlite3_column_int64(st.get(), 0), s ? reinterpret_cast<const char *>(s) : "",
                         m ? reinterpret_cast<const char *>(m) : ""});
    }
    return 0;
}

namespace {

// The first column of the first row sql gives for this daemon's name.
std::optional<std::string> stored_text(SqliteQueueContext *ctx, const char *sql) {
    // nullopt when the prepare fails or no row matches; a NULL column becomes an empty string.
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    StmtPtr st = prepare(ctx->db.get(), sql);
    if (!st)
        return std::nullopt;
    sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_ROW)
        return std::nullopt;
    const unsigned char *t = sqlite3_column_text(st.get(), 0);
    return std::string(t ? reinterpret_cast<const char *>(t) : "");
}

}  // namespace

// The whole stored JSON text of the latest title row, not yet parsed.
std::optional<std::string> sqlite_queue_rows_stored_title(SqliteQueueContext *ctx) {
    return stored_text(ctx, kSqlStoredTitle);
}

std::optional<std::string> sqlite_queue_rows_stored_session_id(SqliteQueueContext *ctx) {
    std::optional<std::string> row = stored_text(ctx, kSqlStoredInfo);
    if (!row)
        return std::nullopt;
    Json msg = json_parse(*row);
    if (msg.is_discarded() || !msg.is_object())
        return std::nullopt;
    // The file is shared with the client: only an identifier of the form this
    // program makes is taken, since it names history rows and log lines.
    std::string id = sqlite_queue_str_member(msg, "sessionId");
    // Accepts exactly 10 lowercase hexadecimal digits; anything else, including uppercase digits,
    // gives nullopt.
    if (id.size() != 10)
        return std::nullopt;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return id;
}

std::vector<std::string> sqlite_queue_rows_first_instructions(SqliteQueueContext *ctx) {
    std::vector<std::string> rows;
    std::lock_guard<std::mutex> lock(ctx->db_mutex);
    StmtPtr st = prepare(ctx->db.get(), kSqlFirstPrompt);
    // An empty vector when the prepare fails; a failing step ends the list early.
    if (!st)
        return rows;
    sqlite3_bind_text(st.get(), 1, ctx->sender_name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st.get(), 0);
        rows.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
    }
    return rows;
}
