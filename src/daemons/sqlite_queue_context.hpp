#pragma once
// The queue daemon's shared record: what the row transport, the worker, the
// poll thread and restore all read. It sits below the daemon's other modules
// so each of them can use it without including the public face
// (daemons/sqlite_queue.hpp), which includes them all.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/conversation_state.hpp"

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
