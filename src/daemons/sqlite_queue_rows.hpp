#pragma once
// The queue daemon's row transport: opening the queue database, inserting
// event rows (streamed chunks coalesced into runs), taking and acknowledging
// instruction rows, and the reads restore and the session title need. Every
// statement of the daemon is prepared here, through one wrapper.
//
// Every statement binds its values: a row's content never becomes SQL text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemons/sqlite_queue_context.hpp"

using Json = nlohmann::ordered_json;

// ---- rows (public: reached through daemons/sqlite_queue.hpp) ----

// Flushes both streaming runs, then inserts message for receiver. A code.
int sqlite_queue_send(SqliteQueueContext *ctx, const char *receiver, const char *message, size_t length);
// Sends {"messageType": type, "content": content} (no content when nullptr). A code.
int sqlite_queue_send_json(SqliteQueueContext *ctx, const char *receiver, const char *message_type,
                           const char *content);
// Sends an event object; one over the size limit has its longest text cut
// with a marker saying so, rather than being lost. A code.
int sqlite_queue_send_event(SqliteQueueContext *ctx, const char *receiver, Json message);
// The rows addressed to receiver not yet taken, in insertion order: 0 with at
// least one, -6 with none, or an error code. limit <= 0 means 100.
int sqlite_queue_receive(SqliteQueueContext *ctx, const char *receiver, int limit, std::vector<std::string> *texts,
                         std::vector<int64_t> *ids);
// Marks a row taken. A code; an id <= 0 is invalid.
int sqlite_queue_acknowledge(SqliteQueueContext *ctx, int64_t id);
// The last error (code and text) the context recorded.
int sqlite_queue_last_error(SqliteQueueContext *ctx, std::string *text);

// An oversized event made to fit max_bytes (the longest strings cut, each
// with a marker); nullopt when even that cannot fit.
std::optional<std::string> sqlite_queue_fit_message(const Json &message, size_t max_bytes);

// ---- streaming (public) ----

// Coalesce streamed text / reasoning into runs sent every flush window. A code.
int sqlite_queue_send_streaming_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id);
int sqlite_queue_send_reasoning_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id);
// Sends what both runs hold (text first). 0, or the first failure's code.
int sqlite_queue_flush_streams(SqliteQueueContext *ctx);

// ---- within the daemon ----

// One stored row as restore reads it.
struct SqliteQueueRow {
    int64_t id = 0;
    std::string sender;
    std::string message;
};

// Opens ctx->db_path (creating it 0600, in 0700 folders, when missing) into
// ctx->db and creates the schema. 0, or -1 with the error recorded in ctx.
int sqlite_queue_rows_open(SqliteQueueContext *ctx);
// The last SQLITE_QUEUE_RESTORE_ROWS rows of this daemon's conversation,
// oldest first: its own rows (read by the client or not) and the rows
// addressed to it once taken; stream chunks are left out. 0, or -1 when the
// statement could not be prepared.
int sqlite_queue_rows_read_conversation(SqliteQueueContext *ctx, std::vector<SqliteQueueRow> *rows);
// The text of the newest SESSION_TITLE row this daemon sent, or nullopt.
std::optional<std::string> sqlite_queue_rows_stored_title(SqliteQueueContext *ctx);
// The session identifier in the newest SESSION_INFO row this daemon sent,
// when it is one this program could have made (ten lower-case hex digits);
// nullopt otherwise.
std::optional<std::string> sqlite_queue_rows_stored_session_id(SqliteQueueContext *ctx);
// The texts of the first 500 rows the client addressed to this daemon, taken
// or not, oldest first.
std::vector<std::string> sqlite_queue_rows_first_instructions(SqliteQueueContext *ctx);

// Logs the error and records it in ctx (which may be nullptr) for
// sqlite_queue_last_error.
void sqlite_queue_set_error(SqliteQueueContext *ctx, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- helpers the daemon's modules share ----

// Creates every missing folder of path's parent with mode 0700.
void sqlite_queue_ensure_parent_dir(const std::string &path);
// Milliseconds of the monotonic clock.
int64_t sqlite_queue_now_ms();
// True for nullptr, "" and text of white space only.
bool sqlite_queue_is_blank(const char *s);
bool sqlite_queue_is_blank(const std::string &s);
// The member as a string; empty when missing or not a string.
std::string sqlite_queue_str_member(const Json &j, const char *key);
// The member exists and is a string.
bool sqlite_queue_has_str(const Json &j, const char *key);
