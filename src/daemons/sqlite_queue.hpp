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
//
// This header is the one to include. It declares starting and stopping the
// daemon and brings in the rest of the public interface from the modules that
// implement it:
//   sqlite_queue_context.hpp  the context record, result codes, instructions
//   sqlite_queue_rows.hpp     rows in and out, streamed chunks (the transport)
//   sqlite_queue_worker.hpp   the worker: notices, goal commands, and the
//                             callbacks of the agent loop
//   sqlite_queue_restore.hpp  rebuilding the conversation at start

#include <cstddef>
#include <memory>

#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue_context.hpp"
#include "daemons/sqlite_queue_restore.hpp"
#include "daemons/sqlite_queue_rows.hpp"
#include "daemons/sqlite_queue_worker.hpp"

// ---- start-up and shut-down ----

// Takes the per-database lock file (the database's real path, links and
// relative parts resolved, + ".lock", mode 0600) so only one daemon serves a
// database, whatever path each was given. 0 when this process now holds it (or the lock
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
