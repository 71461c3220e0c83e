/*
 * Rebuilds a conversation's messages, oldest first, from the rows the daemon and its client
 * exchanged. sqlite_queue_restore_rows parses each row and hands it, by messageType and sender, to
 * an add_* helper that feeds a RestoreBuilder. The daemon's own text, reasoning and tool calls
 * collect in an assistant turn that flush closes. Tool results gather in one user message, and
 * client texts wait while calls are still open. Calls left open when a new turn starts, or when
 * the rows end, get synthetic interrupted-tool errors so that every call has a result.
 * sqlite_queue_restore_conversation reads the rows, writes skipped-row notices and synthetic
 * results back as rows, then appends the messages under the conversation lock.
 */
#include "daemons/sqlite_queue_restore.hpp"

#include <cstdint>
#include <set>

#include "util/logger.hpp"
#include "util/json_utils.hpp"

namespace {

// The result given to a call whose real result never arrived; it is stored as the error member of
// a tool result.
constexpr const char kInterruptedToolError[] =
    "Tool execution was interrupted - vornix restarted before result was received";

// Working state of one rebuild. out grows message by message, and pending holds the current
// assistant turn until flush moves it to out. open_calls and open_order track the same call ids,
// the set for lookup and the vector for order, and they are cleared together.
struct RestoreBuilder {
    std::vector<InternalMessage> out;
    std::vector<InternalContent> pending;  // the assistant turn being collected
    std::set<std::string> open_calls;      // calls of the latest assistant turn still without a result
    std::vector<std::string> open_order;   // open calls in call order (for synthetic results)
    std::vector<std::string> deferred;     // user texts waiting for open calls to be answered

    // An empty pending adds nothing, so a flush that follows another flush (END_AI_TURN, then a
    // result) never makes an empty assistant message. pending is cleared after the move so that it
    // is known to be empty afterwards.
    void flush() {
        if (pending.empty())
            return;
        InternalMessage m;
        m.role = MESSAGE_ROLE_ASSISTANT;
        m.contents = std::move(pending);
        pending.clear();
        out.push_back(std::move(m));
    }
    // Appends a separate user message without touching pending, so a caller with an open turn must
    // flush first.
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
        // open_order can still list ids that were already answered, so it is filtered through
        // open_calls. For example, calls a, b and c with only b answered give results for a and
        // then c, and n = 2.
        int n = 0;
        for (const std::string &oid : open_order) {
            if (!open_calls.count(oid))
                continue;
            InternalContent r;
            r.type = CONTENT_TOOL_RESULT;
            r.tool_id = oid;
            // A placeholder name: name_synthetic_results replaces it with the call's name when the
            // call is in the assistant message just before.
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
    // Extends the last message when it is a user message that already ends in a tool result, so
    // real and synthetic results of one turn share a message. A user text in between starts a new
    // one.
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
    // Called only once no call is open, so texts the client sent while tools ran land after all of
    // their results, in arrival order.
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

// ---- one row of each kind ----

// A text sent while tools ran waits until their results are in.
void add_client_text(RestoreBuilder &b, const std::string &content) {
    // A text that arrives between a call and its result would split them, so it waits. Otherwise
    // the open assistant turn is closed first, so the text follows it.
    if (!b.open_calls.empty()) {
        b.deferred.push_back(content);
        return;
    }
    b.flush();
    b.add_user_text(content);
}

// Blank replies are dropped. The block goes to pending rather than out, so the text and tool calls
// of one turn stay in a single assistant message.
void add_own_text(RestoreBuilder &b, const Json &msg) {
    std::string content = sqlite_queue_str_member(msg, "content");
    if (sqlite_queue_is_blank(content))
        return;
    InternalContent c;
    c.type = CONTENT_TEXT;
    c.text = content;
    std::string reasoning = sqlite_queue_str_member(msg, "reasoningContent");
    if (!sqlite_queue_is_blank(reasoning))
        c.reasoning_content = reasoning;
    b.pending.push_back(std::move(c));
}

// Reasoning attaches to the tool call just before it when that call has none yet. Otherwise it
// becomes a text block whose text is empty and which carries only the reasoning.
void add_own_reasoning(RestoreBuilder &b, const Json &msg) {
    std::string reasoning = sqlite_queue_str_member(msg, "reasoningContent");
    if (sqlite_queue_is_blank(reasoning))
        return;
    if (!b.pending.empty() && b.pending.back().type == CONTENT_TOOL_CALL &&
        b.pending.back().reasoning_content.empty()) {
        b.pending.back().reasoning_content = reasoning;
        return;
    }
    InternalContent c;
    c.type = CONTENT_TEXT;
    c.reasoning_content = reasoning;
    b.pending.push_back(std::move(c));
}

void add_tool_call(RestoreBuilder &b, const Json &msg) {
    if (!sqlite_queue_has_str(msg, "toolId") || !sqlite_queue_has_str(msg, "toolName")) {
        LOG_WARN("SQLite Queue: restore: TOOL missing toolId/toolName, skipping");
        return;
    }
    InternalContent c;
    c.type = CONTENT_TOOL_CALL;
    c.tool_id = sqlite_queue_str_member(msg, "toolId");
    c.tool_name = sqlite_queue_str_member(msg, "toolName");
    auto params = msg.find("toolParameters");
    // Parameters that are missing or are not an object become an empty object.
    c.tool_input = params != msg.end() && params->is_object() ? *params : Json::object();
    c.reasoning_content = sqlite_queue_str_member(msg, "reasoningContent");
    // A new assistant turn: earlier calls left without a result are
    // answered first, so the call/result pairing stays intact.
    if (b.pending.empty() && !b.open_calls.empty()) {
        // With pending empty, this call opens a new turn: the old calls' synthetic results and any
        // deferred texts go into out before it.
        b.answer_open_calls();
        b.inject_deferred();
    }
    b.open_calls.insert(c.tool_id);
    b.open_order.push_back(c.tool_id);
    b.pending.push_back(std::move(c));
}

void add_tool_result(RestoreBuilder &b, const Json &msg) {
    if (!sqlite_queue_has_str(msg, "toolId")) {
        LOG_WARN("SQLite Queue: restore: TOOL_RESULT missing toolId, skipping");
        return;
    }
    std::string tid = sqlite_queue_str_member(msg, "toolId");
    // A result whose call lies before the window (or was answered
    // already) would answer nothing: the model services refuse it.
    if (!b.open_calls.count(tid)) {
        LOG_INFO("SQLite Queue: restore: dropping result for call %s outside the restored window", tid.c_str());
        return;
    }
    // Closing the assistant turn first puts the call that this result answers ahead of the result
    // in out.
    b.flush();
    InternalContent r;
    r.type = CONTENT_TOOL_RESULT;
    r.tool_id = tid;
    r.tool_name = sqlite_queue_str_member(msg, "toolName");
    auto out = msg.find("toolOutput");
    r.tool_result = out != msg.end() ? *out : Json();
    auto err = msg.find("isError");
    // Only a JSON true marks an error; a missing or non-boolean isError counts as a success.
    r.is_error = err != msg.end() && err->is_boolean() && err->get<bool>() ? 1 : 0;
    b.add_result(std::move(r));
    b.open_calls.erase(tid);
    // The last open call has been answered, so deferred client texts can now follow the results.
    if (b.open_calls.empty()) {
        b.open_order.clear();
        b.inject_deferred();
    }
}

// The names of the tools answered synthetically come from their calls.
void name_synthetic_results(std::vector<InternalMessage> &out) {
    // Looks only at a user message directly after an assistant message. A result named "tool", or
    // with no name, takes the name of the call with the same id in that assistant message.
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i].role != MESSAGE_ROLE_USER || out[i - 1].role != MESSAGE_ROLE_ASSISTANT)
            continue;
        for (InternalContent &r : out[i].contents) {
            if (r.type != CONTENT_TOOL_RESULT || (r.tool_name != "tool" && !r.tool_name.empty()))
                continue;
            for (const InternalContent &c : out[i - 1].contents)
                if (c.type == CONTENT_TOOL_CALL && c.tool_id == r.tool_id)
                    r.tool_name = c.tool_name;
        }
    }
}

// The last result in out that answers call id, or nullptr.
const InternalContent *find_result(const std::vector<InternalMessage> &out, const std::string &id) {
    // Searches from the newest message backwards, so the latest result for a repeated id wins.
    for (auto m = out.rbegin(); m != out.rend(); ++m)
        for (const InternalContent &c : m->contents)
            if (c.type == CONTENT_TOOL_RESULT && c.tool_id == id)
                return &c;
    return nullptr;
}

}  // namespace

// One pass over the rows in order. last_own_type, last_end_id and last_instruction_id record the
// daemon's last row and the last client text taken, which decide needs_resume.
SqliteQueueRestored sqlite_queue_restore_rows(const std::vector<SqliteQueueRow> &rows, const std::string &own_name) {
    RestoreBuilder b;
    std::string last_own_type;
    int64_t last_end_id = 0;
    int64_t last_instruction_id = 0;
    std::vector<std::string> skipped;
    for (const SqliteQueueRow &row : rows) {
        JsonParseError why = JSON_PARSE_OK;
        Json msg = json_parse(row.message, &why);
        // A too-deep parse reports the depth message. Other failures say either that the row is
        // not JSON, or that it is JSON but not an object with a string messageType.
        if (msg.is_discarded() || !msg.is_object() || !sqlite_queue_has_str(msg, "messageType")) {
            const std::string reason = why == JSON_PARSE_TOO_DEEP ? json_depth_message()
                                       : msg.is_discarded()        ? std::string("not JSON")
                                                                   : std::string("not an event object");
            skipped.push_back("Stored row " + std::to_string(row.id) + " skipped while restoring the conversation: " +
                              reason);
            continue;
        }
        const std::string type = sqlite_queue_str_member(msg, "messageType");
        const bool own = row.sender == own_name;
        // Tracked for every own row, including types that are not restored, so last_own_type is
        // the daemon's final row of any kind.
        if (own) {
            last_own_type = type;
            if (type == "END_AI_TURN")
                last_end_id = row.id;
        }
        // Blank client texts are neither restored nor counted as the last instruction; client rows
        // of other types are passed over.
        if (type == "TEXT" && !own) {
            std::string content = sqlite_queue_str_member(msg, "content");
            if (sqlite_queue_is_blank(content))
                continue;
            last_instruction_id = row.id;
            add_client_text(b, content);
        } else if (type == "TEXT" && own) {
            add_own_text(b, msg);
        } else if (type == "REASONING" && own) {
            add_own_reasoning(b, msg);
        } else if (type == "TOOL" && own) {
            add_tool_call(b, msg);
        } else if (type == "TOOL_RESULT" && own) {
            add_tool_result(b, msg);
        } else if (type == "END_AI_TURN" && own) {
            // Closes the turn, so the next own text starts a new assistant message.
            b.flush();
        }
    }
    // A turn still collecting when the rows end is kept as it is.
    b.flush();
    std::vector<std::string> answered_at_end;
    // Records the calls still open, in call order, before answer_open_calls clears them, so their
    // synthetic results can be reported afterwards.
    if (!b.open_calls.empty()) {
        for (const std::string &id : b.open_order)
            if (b.open_calls.count(id))
                answered_at_end.push_back(id);
        int n = b.answer_open_calls();
        LOG_INFO("SQLite Queue: restore: injected %d synthetic tool error(s) for interrupted calls", n);
    }
    // Texts deferred behind calls that were only answered at the end follow those synthetic
    // results.
    b.inject_deferred();
    name_synthetic_results(b.out);

    SqliteQueueRestored restored;
    // Answer again only when the conversation ends with something to answer
    // and no END_AI_TURN followed the last instruction taken (or the last turn
    // was cut off): an instruction taken just before a crash counts too.
    bool ends_with_user = !b.out.empty() && b.out.back().role == MESSAGE_ROLE_USER;
    // Example: own END_AI_TURN at row 40, then client TEXT at row 41. last_own_type is
    // END_AI_TURN, but 41 > 40, so a resume is needed. If the rows end with an assistant message,
    // ends_with_user is false and no resume is asked for.
    restored.needs_resume =
        ends_with_user && (last_own_type != "END_AI_TURN" || last_instruction_id > last_end_id);
    for (const std::string &id : answered_at_end)
        if (const InternalContent *r = find_result(b.out, id))
            restored.interrupted.push_back(*r);
    restored.messages = std::move(b.out);
    restored.skipped = std::move(skipped);
    return restored;
}

int sqlite_queue_restore_conversation(SqliteQueueContext *ctx, ConversationState *state, bool *needs_resume) {
    if (needs_resume)
        *needs_resume = false;
    // Nothing is read without a context, a state or an open database.
    if (!ctx || !state || !ctx->db)
        return -1;
    std::vector<SqliteQueueRow> rows;
    // A failed read counts as nothing to restore: the result is 0 and needs_resume stays false.
    if (sqlite_queue_rows_read_conversation(ctx, &rows) != 0)
        return 0;
    SqliteQueueRestored restored = sqlite_queue_restore_rows(rows, ctx->sender_name);
    // Each notice is both logged and written as an ERROR row to the client, before any message is
    // added.
    for (const std::string &notice : restored.skipped) {
        LOG_WARN("SQLite Queue: %s", notice.c_str());
        sqlite_queue_send_json(ctx, SQLITE_QUEUE_CLIENT, "ERROR", notice.c_str());
    }
    for (const InternalContent &r : restored.interrupted) {
        Json msg = Json::object();
        msg["messageType"] = "TOOL_RESULT";
        msg["toolName"] = r.tool_name;
        msg["toolId"] = r.tool_id;
        msg["toolOutput"] = r.tool_result;
        msg["isError"] = true;
        // A result that cannot be written is only logged; the restore goes on.
        if (sqlite_queue_send_event(ctx, SQLITE_QUEUE_CLIENT, std::move(msg)) != SQLITE_QUEUE_OK)
            LOG_WARN("SQLite Queue: restore: could not record the interrupted result of call %s", r.tool_id.c_str());
    }

    int added = 0;
    {
        // If the lock cannot be taken, nothing is added and the result is -1, although the notices
        // and results above have already been written.
        ConversationLock lock(state);
        if (!lock.locked())
            return -1;
        for (InternalMessage &m : restored.messages) {
            // Stops at MAX_MESSAGES. The dropped count is the number of restored messages minus
            // those already added.
            if (state->messages.size() >= (size_t)MAX_MESSAGES) {
                LOG_WARN("SQLite Queue: restore: conversation full, dropping %d message(s)",
                         (int)restored.messages.size() - added);
                break;
            }
            state->messages.push_back(std::move(m));
            added++;
        }
    }
    // A resume is asked for only when at least one message was actually added.
    if (needs_resume && added > 0 && restored.needs_resume)
        *needs_resume = true;
    return added;
}
