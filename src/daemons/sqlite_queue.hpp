#pragma once
// The queue daemon: one conversation served through a single SQLite table.
// A client inserts instruction rows addressed to the daemon's name; the
// daemon answers with event rows addressed to "client" (assistant text, tool
// calls and results, streamed chunks, titles, goal state, end of turn). The
// process may be killed at any time: at the next start the conversation is
// rebuilt from the rows already exchanged and an unanswered turn is resumed.
//
// Threads: the poll thread (the caller of sqlite_queue_daemon_mode) takes
// rows; one worker ("sqlite-queue-worker") runs the instructions in the
// order they were inserted; streamed chunks arrive on the thread doing the
// model call. Every instruction, goal commands and compaction requests
// included, runs on the worker, so nothing changes the conversation or the
// goal while a turn is using it. Only INTERRUPT acts at once, through the
// conversation's interrupt flag.
//
// Every statement binds its values: a row's content never becomes SQL text.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"

using Json = nlohmann::ordered_json;

struct CompactionOutcome;

// Result codes of the queue operations.
enum SqliteQueueResult : int {
    SQLITE_QUEUE_OK = 0,
    SQLITE_QUEUE_INVALID = -1,    // missing or bad argument
    SQLITE_QUEUE_OPEN_FAILED = -2,
    SQLITE_QUEUE_DB_ERROR = -4,   // a statement failed, or memory ran out
    SQLITE_QUEUE_EMPTY = -6,      // nothing to receive
    SQLITE_QUEUE_TOO_LONG = -7,   // over the maximum message size
};

inline constexpr const char *SQLITE_QUEUE_CLIENT = "client";
inline constexpr int SQLITE_QUEUE_STREAM_ID_LEN = 12;
// A streaming run is sent at once past this many bytes.
inline constexpr size_t SQLITE_QUEUE_CHUNK_MAX_BYTES = 32767;
// Rows read back when the conversation is rebuilt at start.
inline constexpr int SQLITE_QUEUE_RESTORE_ROWS = 800;

// What the worker is asked to do, in the order the rows arrived.
enum SqliteQueueInstructionKind : int {
    SQLITE_QUEUE_INSTR_TEXT = 0,     // a user instruction
    SQLITE_QUEUE_INSTR_GOAL = 1,     // a goal command (op, text)
    SQLITE_QUEUE_INSTR_COMPACT = 2,  // compact now
    SQLITE_QUEUE_INSTR_REJECT = 3,   // a row that could not be used: report text
    SQLITE_QUEUE_INSTR_RESUME = 4,   // answer the turn cut short by the last run
    SQLITE_QUEUE_INSTR_ANNOUNCE = 5, // title, session info, goal state, end of turn
};

struct SqliteQueueInstruction {
    int64_t id = 0;  // the row it came from; 0 for the daemon's own
    SqliteQueueInstructionKind kind = SQLITE_QUEUE_INSTR_TEXT;
    std::string text;  // TEXT: the instruction; GOAL: the goal text; REJECT: the error
    std::string op;    // GOAL only
    bool end_turn = false;  // REJECT: the client waits for an answer, so end the turn
};

// Chunks of one kind coalesced into one row.
struct SqliteQueueStreamRun {
    std::string buffer;
    std::string stream_id;
    std::string receiver;
    int64_t first_chunk_ms = 0;
    int chunk_count = 0;
};

struct SqliteQueueDbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};

struct SqliteQueueContext {
    std::string db_path;
    std::string sender_name;
    std::unique_ptr<sqlite3, SqliteQueueDbClose> db;
    // Statements and sqlite3_errmsg() share the connection; one at a time
    // keeps each error text with the statement that caused it.
    std::mutex db_mutex;

    std::atomic<int> enabled{0};
    int daemon_mode = 0;
    int poll_interval_ms = 300;
    int max_retries = 3;
    int chunk_flush_ms = 120;
    size_t max_message_size = 1048576;
    int max_queue_size = 1000;
    int max_iterations = 1000;
    int maintenance_interval_s = 300;

    std::mutex error_mutex;
    int last_error_code = 0;
    std::string last_error;
    int64_t last_error_time = 0;

    std::string provider_key;
    std::string provider_source;
    std::string model;

    // Instructions waiting for the worker, oldest first.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<SqliteQueueInstruction> pending;
    bool worker_busy = false;
    bool stop = false;
    bool worker_done = false;  // set by the worker as it leaves
    std::thread worker;
    // Wakes the poll loop's sleep when the daemon is stopped.
    std::condition_variable poll_cv;

    ConversationState *state = nullptr;
    std::atomic<int> summary_title_done{0};
    int64_t last_taken_id = 0;  // poll thread only
    std::atomic<int> messages_processed{0};
    std::atomic<int> error_count{0};

    std::mutex chunk_mutex;
    SqliteQueueStreamRun text_run;
    SqliteQueueStreamRun reasoning_run;
    int stream_hooks_handle = -1;

    // Serialises the console trace of parallel tool threads.
    std::mutex print_mutex;
};

// ---- start-up and shut-down ----

// Takes the per-database lock file (path + ".lock", mode 0600) so only one
// daemon serves a database. 0 when this process now holds it (or the lock
// file cannot be made: serving unguarded is logged); -1 when another daemon
// holds it, with "another vornix daemon (pid N) is already serving PATH" in msg.
int sqlite_queue_lock_daemon(const char *db_path, char *msg, size_t msg_size);
// Releases the lock taken above (tests; the process otherwise keeps it).
void sqlite_queue_unlock_daemon();

// Reads the settings, opens (creating, 0600, in a 0700 folder when missing)
// the database and creates the schema. nullptr on failure, the reason logged.
SqliteQueueContext *sqlite_queue_init(const char *db_path, const char *sender_name);
// Stores the identity sent in SESSION_INFO (each cut to its field's size).
void sqlite_queue_set_provider_identity(SqliteQueueContext *ctx, const char *provider_key,
                                        const char *provider_source, const char *model);
// Serves the conversation: restores it, resumes a cut-off turn, announces
// itself and polls until sqlite_queue_stop or too many receive errors. 0, or
// -1 for a missing argument, a worker that cannot start, or a loop that gave up
// after repeated receive errors.
int sqlite_queue_daemon_mode(SqliteQueueContext *ctx, ConversationState *state);
// Asks a running daemon to leave its poll loop (any thread).
void sqlite_queue_stop(SqliteQueueContext *ctx);
// Stops the worker (waiting at most 2 s; an interrupted turn that outlasts it
// keeps the context alive rather than freeing it under the worker), flushes
// the streaming runs, closes the database and frees the context. Accepts nullptr.
void sqlite_queue_cleanup(SqliteQueueContext *ctx);

struct SqliteQueueCleanup {
    void operator()(SqliteQueueContext *ctx) const { sqlite_queue_cleanup(ctx); }
};
using SqliteQueuePtr = std::unique_ptr<SqliteQueueContext, SqliteQueueCleanup>;

// ---- rows ----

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

// ---- streaming ----

// Coalesce streamed text / reasoning into runs sent every flush window. A code.
int sqlite_queue_send_streaming_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id);
int sqlite_queue_send_reasoning_chunk(SqliteQueueContext *ctx, const char *receiver, const char *text,
                                      const char *stream_id);
// Sends what both runs hold (text first). 0, or the first failure's code.
int sqlite_queue_flush_streams(SqliteQueueContext *ctx);

// ---- notices ----

// AUTH_REQUIRED with the login text; also printed as "[OpenAI Auth] ...".
int sqlite_queue_send_auth_message(SqliteQueueContext *ctx, const char *receiver, const char *text, int is_error);
// AUTO_COMPACTION with the figures of a compaction that took place.
int sqlite_queue_send_compaction_notice(SqliteQueueContext *ctx, const char *receiver,
                                        const CompactionOutcome *outcome);
// The same for the end-of-turn compaction: sends to "client" when a daemon
// serves state, else does nothing. Shaped for a hook in the compaction module.
void sqlite_queue_compaction_notice_hook(ConversationState *state, const CompactionOutcome &outcome);
// GOAL with the goal's fields; status_text nullptr sends no content.
int sqlite_queue_send_goal_state(SqliteQueueContext *ctx, ConversationState *state, const char *status_text);
// SESSION_TITLE, from a stored title, a summary or the first prompt. 0 when
// a title was sent, -1 when there is none yet.
int sqlite_queue_send_session_title(SqliteQueueContext *ctx, ConversationState *state);

// ---- conversation ----

// Rebuilds the conversation from the last 800 rows this daemon exchanged.
// Returns the number of messages added (or -1 for a missing argument);
// *needs_resume (may be nullptr) becomes true when the last instruction was
// taken but not answered.
int sqlite_queue_restore_conversation(SqliteQueueContext *ctx, ConversationState *state, bool *needs_resume);
// Runs a goal command: sends its GOAL reply and returns the goal text when a
// new goal should start a turn (else sends END_AI_TURN and returns nullopt).
std::optional<std::string> sqlite_queue_apply_goal_message(SqliteQueueContext *ctx, ConversationState *state,
                                                           const char *op, const char *text);

// ---- callbacks of the agent loop (user data: the context; receiver "client") ----

void sqlite_on_assistant_text(const char *text, const char *reasoning, void *ud);
void sqlite_on_assistant_reasoning(const char *reasoning, void *ud);
void sqlite_on_tool_start_ex(const char *id, const char *name, const Json &arguments, const char *details,
                             const char *reasoning, void *ud);
void sqlite_on_tool_complete_ex(const char *id, const char *name, const Json *result, int is_error, void *ud);
void sqlite_on_error(const char *message, void *ud);
void sqlite_on_status_update(const char *message, void *ud);
int sqlite_should_interrupt(void *ud);
void sqlite_on_after_tool_results(ConversationState *state, void *ud);
