#pragma once
// The queue daemon's worker: the "sqlite-queue-worker" thread that runs the
// instructions one after another, the turns it runs (user turns, goal
// continuations, resume, compaction, the start-up announcement), the events
// it sends about them, and the callbacks through which the agent loop writes
// assistant text, tool calls and tool results as rows.
//
// Threads: the poll thread pushes instructions and the worker takes them, both
// under queue_mutex; the callbacks run on the thread running the turn and
// print under print_mutex.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue_context.hpp"

using Json = nlohmann::ordered_json;

struct CompactionOutcome;

// ---- notices (public: reached through daemons/sqlite_queue.hpp) ----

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

// ---- conversation (public) ----

// Runs a goal command: sends its GOAL reply and returns the goal text when a
// new goal should start a turn (else sends END_AI_TURN and returns nullopt).
std::optional<std::string> sqlite_queue_apply_goal_message(SqliteQueueContext *ctx, ConversationState *state,
                                                           const char *op, const char *text);

// ---- callbacks of the agent loop (public; user data: the context; receiver "client") ----

void sqlite_on_assistant_text(const char *text, const char *reasoning, void *ud);
void sqlite_on_assistant_reasoning(const char *reasoning, void *ud);
void sqlite_on_tool_start_ex(const char *id, const char *name, const Json &arguments, const char *details,
                             const char *reasoning, void *ud);
void sqlite_on_tool_complete_ex(const char *id, const char *name, const Json *result, int is_error, void *ud);
void sqlite_on_error(const char *message, void *ud);
void sqlite_on_status_update(const char *message, void *ud);
int sqlite_should_interrupt(void *ud);
void sqlite_on_after_tool_results(ConversationState *state, void *ud);

// ---- within the daemon ----

// Starts the worker thread on ctx->state; 0, or -1 when it cannot be started.
int sqlite_queue_worker_start(SqliteQueueContext *ctx);
// Stops the worker (interrupting a running turn), waiting at most limit_ms.
// True when it is gone (joined) or never ran.
bool sqlite_queue_worker_stop(SqliteQueueContext *ctx, int limit_ms);
// Queues an instruction behind those waiting and wakes the worker.
void sqlite_queue_worker_push(SqliteQueueContext *ctx, SqliteQueueInstruction in);
// An instruction from row id is still waiting.
bool sqlite_queue_worker_is_pending(SqliteQueueContext *ctx, int64_t id);

// Names the calling thread (cut to Linux's 15 characters when longer).
void sqlite_queue_name_thread(const char *name);
// printf to the console under print_mutex, flushed at once.
void sqlite_queue_print(SqliteQueueContext *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "\n[SQLite Queue] text\n", the tag coloured when the console is a terminal.
void sqlite_queue_print_banner(SqliteQueueContext *ctx, const char *text);
