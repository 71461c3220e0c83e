#pragma once
// Rebuilding the served conversation at start from the rows already
// exchanged. The rebuild itself is a pure function of the rows, so it can be
// checked without a database; sqlite_queue_restore_conversation reads the
// rows and fills the conversation with its result.

#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue_context.hpp"
#include "daemons/sqlite_queue_rows.hpp"

// What the rows say the conversation was.
struct SqliteQueueRestored {
    std::vector<InternalMessage> messages;
    // The conversation ends with something to answer and no END_AI_TURN
    // followed the last instruction taken (or the last turn was cut off).
    bool needs_resume = false;
    // One line per row that could not be read ("row 12 skipped: ..."), for
    // the log and the client: a row lost without a word is a conversation
    // changed without a word.
    std::vector<std::string> skipped;
    // The interrupted-tool results made up for calls still open at the end of
    // the rows, in call order. They are written back as TOOL_RESULT rows, so
    // the client sees them and a later restart finds each result right after
    // its call, before whatever the resumed turn says.
    std::vector<InternalContent> interrupted;
};

// The conversation in rows (oldest first; rows whose sender is own_name are
// the daemon's, the others the client's). Rows that carry no conversation
// (announcements, notices) are passed over; rows that are not JSON objects
// with a string messageType, or nest too deeply, are skipped and named in
// skipped. Calls left without a result are answered with an interrupted-tool
// error, and a result whose call is not in the rows is dropped.
SqliteQueueRestored sqlite_queue_restore_rows(const std::vector<SqliteQueueRow> &rows, const std::string &own_name);

// ---- public: reached through daemons/sqlite_queue.hpp ----

// Rebuilds the conversation from the last 800 rows this daemon exchanged.
// Returns the number of messages added (or -1 for a missing argument);
// *needs_resume (may be nullptr) becomes true when the last instruction was
// taken but not answered. Each row skipped as unreadable is logged and sent
// to the client as an ERROR row; each interrupted call answered is sent as a
// TOOL_RESULT row.
int sqlite_queue_restore_conversation(SqliteQueueContext *ctx, ConversationState *state, bool *needs_resume);
