#include "agent/session_resume.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "providers/openai_chat_parser.hpp"
#include "storage/persistence.hpp"
#include "storage/session_resolve.hpp"
#include "storage/sqlite_util.hpp"
#include "util/file_utils.hpp"
#include "util/logger.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;

static_assert(SESSION_RESUME_MAX_MESSAGES < MAX_MESSAGES, "a resumed conversation must leave room to go on");

namespace {


struct StoredCall {
    int64_t id = 0;
    bool has_request = false;
    bool has_status = false;
    bool failed = false;
    bool has_response = false;
    bool skip = false;  // its request is the placeholder of a provider that kept none
};

struct FinalCall {
    int index = -1;             // into the row list; -1 when no row has a request
    bool failed = false;
    int64_t response_id = -1;   // row whose response is the final reply; -1 for none
};

FinalCall find_final_call(const std::vector<StoredCall> &calls, bool log) {
    FinalCall final;
    for (size_t i = 0; i < calls.size(); i++) {
        const StoredCall &c = calls[i];
        if (!c.has_request || !c.has_status || c.skip) {
            if (log)
                LOG_WARN("Skipping incomplete API call #%d in session", (int)i + 1);
            continue;
        }
        final.index = (int)i;
        final.failed = c.failed;
        if (!c.failed && c.has_response)
            final.response_id = c.id;
    }
    return final;
}

// The rows of a session in recorded order, without loading the large texts.
std::optional<std::vector<StoredCall>> read_stored_calls(PersistenceDB *p, const std::string &session_id) {
    std::lock_guard<std::mutex> lock(p->mutex);
    // typeof() tells NULL from text without reading the text itself.
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                           "SELECT id, typeof(request_json), status, typeof(response_json) FROM "
                                           "api_calls WHERE session_id = ? ORDER BY created_at ASC, id ASC");
    if (!st || !sqlite_util_bind_text(st.get(), 1, session_id))
        return std::nullopt;
    std::vector<StoredCall> calls;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredCall c;
        c.id = sqlite3_column_int64(st.get(), 0);
        c.has_request = sqlite3_column_type(st.get(), 1) != SQLITE_NULL &&
                        std::strcmp((const char *)sqlite3_column_text(st.get(), 1), "null") != 0;
        std::optional<std::string> status = sqlite_util_column_text(st.get(), 2);
        c.has_status = status.has_value();
        c.failed = status && *status == "error";
        c.has_response = std::strcmp((const char *)sqlite3_column_text(st.get(), 3), "null") != 0;
        calls.push_back(c);
    }
    if (rc != SQLITE_DONE) {
        LOG_ERROR("[Session] Failed to read the calls of session %s: %s", session_id.c_str(),
                  sqlite3_errmsg(p->db.get()));
        return std::nullopt;
    }
    return calls;
}

std::optional<std::string> read_call_text(PersistenceDB *p, int64_t id, const char *column_sql) {
    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), column_sql);
    if (!st || sqlite3_bind_int64(st.get(), 1, id) != SQLITE_OK)
        return std::nullopt;
    if (sqlite3_step(st.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite_util_column_text(st.get(), 0);
}

// value with every string in it (member names too) passed through the UTF-8
// sanitiser; *replaced counts the bytes escaped.
Json sanitize_json_strings(const Json &value, size_t *replaced) {
    if (value.is_string()) {
        size_t n = 0;
        std::string clean = sanitize_utf8_text(value.get_ref<const std::string &>(), &n);
        *replaced += n;
        return Json(std::move(clean));
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json &item : value)
            out.push_back(sanitize_json_strings(item, replaced));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            size_t n = 0;
            std::string key = sanitize_utf8_text(it.key(), &n);
            *replaced += n;
            out[key] = sanitize_json_strings(it.value(), replaced);
        }
        return out;
    }
    return value;
}

// The stored content of a "tool" message as the tool result it was made from.
Json tool_result_value(const Json &message) {
    const std::string *content = json_str_ref(message, "content");
    if (!content)
        return Json("");
    Json parsed = json_parse(*content);
    if (!parsed.is_discarded()) {
        size_t replaced = 0;
        Json clean = sanitize_json_strings(parsed, &replaced);
        if (replaced > 0) {
            LOG_WARN("Sanitized %zu non-UTF-8/control byte(s) from stored tool result during session resume",
                     replaced);
            if (clean.is_object()) {
                char note[160];
                snprintf(note, sizeof note,
                         "[%zu non-UTF-8/control byte(s) replaced with \\xNN escapes during session load]",
                         replaced);
                clean["utf8_warning"] = note;
            }
        }
        return clean;
    }
    size_t replaced = 0;
    std::string clean = sanitize_utf8_text(*content, &replaced);
    if (replaced > 0)
        LOG_WARN("Sanitized %zu non-UTF-8/control byte(s) from corrupt stored tool result during session resume",
                 replaced);
    return Json(std::move(clean));
}

void flush_tool_results(ConversationState *state, std::vector<InternalContent> *pending) {
    if (pending->empty())
        return;
    if (add_tool_results(state, std::move(*pending)) != 0)
        LOG_WARN("[Session] Could not restore %zu tool result(s)", pending->size());
    pending->clear();
}

void add_compaction_notice(ConversationState *state, const std::string &text) {
    ConversationLock lock(state);
    if (!lock.locked() || state->messages.size() >= (size_t)MAX_MESSAGES)
        return;
    InternalMessage m;
    m.role = MESSAGE_ROLE_AUTO_COMPACTION;
    InternalContent &block = m.contents.emplace_back();
    block.type = CONTENT_TEXT;
    block.text = text;
    state->messages.push_back(std::move(m));
}

// Rebuilds the conversation from the stored messages handed to it one at a
// time, oldest first: tool results are gathered until the next assistant or
// user message, as the conversation keeps them in one message.
class MessageRestorer {
  public:
    explicit MessageRestorer(ConversationState *state) : state_(state) {}

    void add(const Json &m, bool first) {
        const std::string *role = json_str_ref(m, "role");
        if (!role)
            return;
        if (*role == "system") {
            // Message 0 is the system prompt of its day; the live conversation has its own.
            if (first)
                return;
            const std::string *text = json_str_ref(m, "content");
            if (text && !text->empty())
                add_compaction_notice(state_, *text);
        } else if (*role == "assistant") {
            flush_tool_results(state_, &pending_);
            add_assistant_message_openai(state_, m);
            auto calls = m.find("tool_calls");
            if (calls == m.end() || !calls->is_array())
                return;
            for (const Json &call : *calls) {
                const std::string *id = json_str_ref(call, "id");
                auto fn = call.is_object() ? call.find("function") : call.end();
                const std::string *name = (call.is_object() && fn != call.end()) ? json_str_ref(*fn, "name") : nullptr;
                if (id && name)
                    call_names_[*id] = *name;
            }
        } else if (*role == "tool") {
            const std::string *id = json_str_ref(m, "tool_call_id");
            if (!id) {
                LOG_WARN("Skipping tool result without tool_call_id");
                return;
            }
            InternalContent block;
            block.type = CONTENT_TOOL_RESULT;
            block.tool_id = *id;
            auto name = call_names_.find(*id);
            if (name != call_names_.end())
                block.tool_name = name->second;
            block.tool_result = tool_result_value(m);
            block.is_error = 0;
            pending_.push_back(std::move(block));
        } else if (*role == "user") {
            flush_tool_results(state_, &pending_);
            auto content = m.find("content");
            if (content == m.end())
                return;
            if (content->is_string()) {
                add_user_message(state_, content->get_ref<const std::string &>().c_str());
                return;
            }
            if (!content->is_array())
                return;
            for (const Json &part : *content) {
                const std::string *type = json_str_ref(part, "type");
                const std::string *text = json_str_ref(part, "text");
                if (type && *type == "text" && text) {
                    add_user_message(state_, text->c_str());
                    break;
                }
            }
        }
    }

    void finish() { flush_tool_results(state_, &pending_); }

  private:
    ConversationState *state_;
    std::vector<InternalContent> pending_;
    // Tool name of every call seen so far, for the results that answer it.
    std::unordered_map<std::string, std::string> call_names_;
};

// The role of a stored message, "" when it has none.
std::string message_role(const Json &m) {
    const std::string *role = json_str_ref(m, "role");
    return role ? *role : std::string();
}

// One stored message parsed from its place in the request text; *replaced
// grows by the bytes that were not UTF-8.
Json parse_message(const std::string &text, const JsonSpan &span, size_t *replaced, JsonParseError *why) {
    size_t n = 0;
    Json m = json_parse_lenient(std::string_view(text).substr(span.offset, span.length), &n, why);
    *replaced += n;
    return m;
}

// Which stored messages a resumed conversation takes: all of them when they
// fit, else the newest SESSION_RESUME_MAX_MESSAGES, starting at a user
// message so that no tool result is left without the call it answers (at the
// first assistant message when the kept part holds no user message at all).
// The messages looked at to find that start are the only ones parsed besides
// those kept. SIZE_MAX when a message there cannot be read.
size_t choose_first_kept(const std::string &text, const std::vector<JsonSpan> &spans, size_t *replaced,
                         JsonParseError *why) {
    const size_t limit = (size_t)SESSION_RESUME_MAX_MESSAGES;
    // Message 0 is the stored system prompt, never restored.
    if (spans.size() <= limit + 1)
        return 0;
    size_t first_assistant = SIZE_MAX;
    for (size_t i = spans.size() - limit; i < spans.size(); i++) {
        Json m = parse_message(text, spans[i], replaced, why);
        if (m.is_discarded())
            return SIZE_MAX;
        const std::string role = message_role(m);
        if (role == "user")
            return i;
        if (role == "assistant" && first_assistant == SIZE_MAX)
            first_assistant = i;
    }
    return first_assistant == SIZE_MAX ? spans.size() - limit : first_assistant;
}

// Restores the stored messages of one request (located by spans in text)
// into state, which holds only its system message. 0 when done; -1 when a
// message it keeps cannot be read (*why says why), state then half filled.
int restore_request(ConversationState *state, const std::string &text, const std::vector<JsonSpan> &spans,
                    JsonParseError *why) {
    size_t replaced = 0;
    const size_t first = choose_first_kept(text, spans, &replaced, why);
    if (first == SIZE_MAX)
        return -1;
    if (first > 0) {
        // The model is told as well as the user, so that it does not take the
        // kept part for the whole story.
        const size_t left_out = first - 1;
        char note[256];
        snprintf(note, sizeof note,
                 "[The oldest %zu of the %zu stored messages of this session were left out when it was resumed, "
                 "so that it fits; the conversation continues from the newest %zu.]",
                 left_out, spans.size() - 1, spans.size() - first);
        add_compaction_notice(state, note);
        LOG_WARN("[Session] Resumed the newest %zu of %zu stored messages", spans.size() - first, spans.size() - 1);
        fprintf(stderr,
                "Notice: this session holds %zu messages, more than a conversation keeps; resumed the newest %zu "
                "(the oldest %zu were left out).\n",
                spans.size() - 1, spans.size() - first, left_out);
    }
    MessageRestorer restorer(state);
    for (size_t i = first; i < spans.size(); i++) {
        Json m = parse_message(text, spans[i], &replaced, why);
        if (m.is_discarded())
            return -1;
        restorer.add(m, i == 0);
    }
    restorer.finish();
    if (replaced > 0)
        LOG_WARN("[Session] Stored messages held %zu byte(s) that are not UTF-8; they were replaced with U+FFFD",
                 replaced);
    return 0;
}

// Tells the user a stored row was left out of the resumed conversation: in
// the log, and on standard error where the resume command reports.
void notice_skipped(int64_t row_id, const char *what, JsonParseError why) {
    const std::string reason = why == JSON_PARSE_TOO_DEEP ? json_depth_message() : std::string("not valid JSON");
    LOG_WARN("[Session] Skipped the stored %s of call %lld: %s", what, (long long)row_id, reason.c_str());
    fprintf(stderr, "Warning: skipped the stored %s of call %lld while resuming: %s\n", what, (long long)row_id,
            reason.c_str());
}

void add_final_reply(ConversationState *state, int64_t row_id, const std::string &response_text) {
    JsonParseError why = JSON_PARSE_OK;
    Json reply = openai_json_parse_lenient(response_text, &why);
    if (reply.is_discarded()) {
        notice_skipped(row_id, "reply", why);
        return;
    }
    InternalMessage message;
    if (parse_openai_response(reply, &message) != 0 || message.contents.empty())
        return;
    message.role = MESSAGE_ROLE_ASSISTANT;
    ConversationLock lock(state);
    if (!lock.locked())
        return;
    if (state->messages.size() >= (size_t)MAX_MESSAGES) {
        LOG_WARN("Conversation buffer full, cannot add final assistant message");
        return;
    }
    state->messages.push_back(std::move(message));
}

}  // namespace

int session_load_from_db(PersistenceDB *p, const char *session_id, ConversationState *state) {
    if (!p || !p->db || !state)
        return -1;
    try {
        std::string id;
        if (!session_id || !*session_id) {
            std::string err;
            if (session_resolve_latest(p, &id, &err) != 1) {
                LOG_ERROR("No sessions found in database");
                return -1;
            }
        } else {
            std::optional<std::string> resolved = session_resolve_or_report(p, session_id);
            if (!resolved)
                return -1;
            id = std::move(*resolved);
        }
        LOG_INFO("Loading session: %s", id.c_str());

        std::optional<std::vector<StoredCall>> calls = read_stored_calls(p, id);
        if (!calls)
            return -1;

        clear_conversation(state);
        if (conversation_count(state) == 0)
            add_system_message(state, SESSION_DEFAULT_SYSTEM_PROMPT);
        state->session_id = id;

        if (calls->empty()) {
            LOG_ERROR("No valid API calls found in session");
            return -1;
        }

        // The final request is the newest one actually stored; a provider that
        // kept none recorded a placeholder, which is no request at all. A
        // request that cannot be read is skipped with a notice and the one
        // before it taken: it holds the conversation up to one turn earlier.
        // Its messages are located in the text first and parsed one by one,
        // only those the conversation keeps.
        bool unreadable = false;
        bool restored = false;
        FinalCall final;
        for (;;) {
            final = find_final_call(*calls, false);
            if (final.index < 0)
                break;
            const int64_t row_id = (*calls)[final.index].id;
            std::optional<std::string> text =
                read_call_text(p, row_id, "SELECT request_json FROM api_calls WHERE id = ?");
            if (text && *text != PERSISTENCE_REQUEST_PLACEHOLDER) {
                JsonParseError why = JSON_PARSE_OK;
                std::vector<JsonSpan> spans;
                const int found = json_array_member_spans(*text, "messages", &spans, &why);
                if (found == 0) {
                    find_final_call(*calls, true);
                    LOG_ERROR("Unsupported request format for resume: no 'messages' array in final API call");
                    return -1;
                }
                if (found > 0) {
                    LOG_INFO("Reconstructing conversation from final API call of session (call #%d)",
                             final.index + 1);
                    if (restore_request(state, *text, spans, &why) == 0) {
                        restored = true;
                        break;
                    }
                    clear_conversation(state);
                    if (conversation_count(state) == 0)
                        add_system_message(state, SESSION_DEFAULT_SYSTEM_PROMPT);
                }
                notice_skipped(row_id, "request", why);
                unreadable = true;
            }
            (*calls)[final.index].skip = true;
        }
        final = find_final_call(*calls, true);
        if (!restored && unreadable) {
            LOG_ERROR("Failed to parse request JSON for final API call");
            return -1;
        }
        if (!restored) {
            LOG_WARN("Session has %d API call(s) but none with a stored request; resuming with an empty "
                     "conversation",
                     (int)calls->size());
            return 0;
        }

        if (!final.failed && final.response_id >= 0) {
            std::optional<std::string> response =
                read_call_text(p, final.response_id, "SELECT response_json FROM api_calls WHERE id = ?");
            if (response)
                add_final_reply(state, final.response_id, *response);
        }
        LOG_INFO("Successfully loaded session with %d API calls, %d messages reconstructed", (int)calls->size(),
                 (int)conversation_count(state));
        return 0;
    } catch (const std::exception &e) {
        LOG_ERROR("[Session] Failed to load session: %s", e.what());
        return -1;
    }
}

int session_resume_command(ConversationState *state, PersistenceDB *p, const char *session_id) {
    if (session_id && !*session_id)
        session_id = nullptr;
    if (!p) {
        LOG_ERROR("Database not available for session resume");
        fprintf(stderr, "Error: Database not available. Cannot resume session.\n");
        return 1;
    }
    LOG_INFO("Attempting to resume session: %s", session_id ? session_id : "most recent");
    if (session_load_from_db(p, session_id, state) != 0) {
        LOG_ERROR("Failed to resume session");
        if (session_id)
            fprintf(stderr, "Error: Failed to resume session '%s'. Session may not exist.\n", session_id);
        else
            fprintf(stderr, "Error: Failed to resume most recent session. No sessions found in database.\n");
        return 1;
    }
    LOG_INFO("Successfully resumed session: %s", state->session_id.c_str());
    log_set_session_id(state->session_id.c_str());
    return 0;
}
