#include "storage/session.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/api_client.hpp"
#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "providers/openai_chat_parser.hpp"
#include "providers/provider.hpp"
#include "storage/persistence.hpp"
#include "storage/session_resolve.hpp"
#include "storage/token_usage_db.hpp"
#include "util/file_utils.hpp"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kRequestPlaceholder = "(request not available)";
constexpr const char *kResolveHint = "Use -l/--list-sessions to see available session IDs.\n";
constexpr const char *kNamingPrompt =
    "Name this conversation for a sidebar: a short phrase of at most six words describing what the work is "
    "about. Reply with the name only - no quotes, no trailing punctuation, no explanation, no tool call.";
constexpr int kTitleMaxWords = 16;
constexpr int kNamingMaxTokens = 64;
constexpr int kNamingRetryBudgetMs = 15000;

// ---- SQLite helpers; the caller holds the handle's mutex ----

SqliteStmtPtr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("[Session] Failed to prepare statement: %s", sqlite3_errmsg(db));
        sqlite3_finalize(raw);
        return nullptr;
    }
    return SqliteStmtPtr(raw);
}

bool bind_text(sqlite3_stmt *st, int index, std::string_view text) {
    return sqlite3_bind_text(st, index, text.data(), (int)text.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::optional<std::string> column_text(sqlite3_stmt *st, int index) {
    if (sqlite3_column_type(st, index) == SQLITE_NULL)
        return std::nullopt;
    const unsigned char *text = sqlite3_column_text(st, index);
    if (!text)
        return std::string();
    return std::string(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(st, index));
}

// ---- text helpers ----

// The longest prefix of text of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max) {
    if (text.size() <= max)
        return text;
    size_t end = max;
    while (end > 0 && ((unsigned char)text[end] & 0xC0) == 0x80)
        end--;
    return text.substr(0, end);
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

std::string rule(char c, int n) {
    return std::string((size_t)n, c) + "\n";
}

const std::string *string_member(const Json &object, const char *key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string *>();
}

std::string dump_json(const Json &value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Output for the dumps, written to standard output in large pieces.
class Out {
  public:
    ~Out() { flush(); }
    Out &operator<<(std::string_view text) {
        buf_.append(text);
        if (buf_.size() >= (1u << 16))
            flush();
        return *this;
    }
    void flush() {
        if (!buf_.empty())
            fwrite(buf_.data(), 1, buf_.size(), stdout);
        buf_.clear();
        fflush(stdout);
    }

  private:
    std::string buf_;
};

// ---- choosing a session ----

// The session of the most recent call. 1 with *out set, 0 when there is none,
// -1 on a query failure (SQLite's message in *err).
int latest_session(PersistenceDB *p, std::string *out, std::string *err) {
    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr st = prepare(p->db.get(),
                               "SELECT session_id FROM api_calls WHERE session_id IS NOT NULL "
                               "ORDER BY created_at DESC, id DESC LIMIT 1");
    if (!st) {
        *err = sqlite3_errmsg(p->db.get());
        return -1;
    }
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        *err = sqlite3_errmsg(p->db.get());
        LOG_ERROR("[Session] Failed to get latest session: %s", err->c_str());
        return -1;
    }
    std::optional<std::string> id = column_text(st.get(), 0);
    if (!id)
        return 0;
    *out = std::move(*id);
    return 1;
}

// The resolved id of a prefix, with the reason and the hint on standard error otherwise.
std::optional<std::string> resolve_or_report(PersistenceDB *p, const char *prefix) {
    std::string why;
    std::optional<std::string> id = session_resolve_partial_id(p, prefix, &why);
    if (!id) {
        fprintf(stderr, "Error: %s\n", why.c_str());
        fputs(kResolveHint, stderr);
    }
    return id;
}

// ---- listing ----

std::string summary_column(const std::string &summary) {
    if (summary.size() < 46)
        return summary;
    return std::string(utf8_prefix(summary, 42)) + "...";
}

std::string model_column(const std::string &model) {
    if (model.size() < 11)
        return model;
    return std::string(utf8_prefix(model, 7)) + "...";
}

std::string session_summary(PersistenceDB *p, const std::string &id) {
    if (std::optional<std::string> title = persistence_get_session_title(p, id.c_str()))
        return *title;
    std::optional<std::string> first = persistence_extract_first_user_message(p, id.c_str());
    if (!first)
        return "-";
    // Keep it, so the next listing does not have to read the request again.
    if (persistence_set_session_title(p, id.c_str(), first->c_str()) != 0)
        LOG_WARN("[Session] Could not save the title of session %s", id.c_str());
    return *first;
}

// ---- rebuilding a conversation ----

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
    SqliteStmtPtr st = prepare(p->db.get(),
                               "SELECT id, typeof(request_json), status, typeof(response_json) FROM api_calls "
                               "WHERE session_id = ? ORDER BY created_at ASC, id ASC");
    if (!st || !bind_text(st.get(), 1, session_id))
        return std::nullopt;
    std::vector<StoredCall> calls;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredCall c;
        c.id = sqlite3_column_int64(st.get(), 0);
        c.has_request = sqlite3_column_type(st.get(), 1) != SQLITE_NULL &&
                        std::strcmp((const char *)sqlite3_column_text(st.get(), 1), "null") != 0;
        std::optional<std::string> status = column_text(st.get(), 2);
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
    SqliteStmtPtr st = prepare(p->db.get(), column_sql);
    if (!st || sqlite3_bind_int64(st.get(), 1, id) != SQLITE_OK)
        return std::nullopt;
    if (sqlite3_step(st.get()) != SQLITE_ROW)
        return std::nullopt;
    return column_text(st.get(), 0);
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
    const std::string *content = string_member(message, "content");
    if (!content)
        return Json("");
    Json parsed = Json::parse(*content, nullptr, false);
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

void restore_messages(ConversationState *state, const Json &messages) {
    std::vector<InternalContent> pending;
    // Tool name of every call seen so far, for the results that answer it.
    std::unordered_map<std::string, std::string> call_names;
    for (size_t i = 0; i < messages.size(); i++) {
        const Json &m = messages[i];
        const std::string *role = string_member(m, "role");
        if (!role)
            continue;
        if (*role == "system") {
            // Message 0 is the system prompt of its day; the live conversation has its own.
            if (i == 0)
                continue;
            const std::string *text = string_member(m, "content");
            if (text && !text->empty())
                add_compaction_notice(state, *text);
        } else if (*role == "assistant") {
            flush_tool_results(state, &pending);
            add_assistant_message_openai(state, m);
            auto calls = m.find("tool_calls");
            if (calls == m.end() || !calls->is_array())
                continue;
            for (const Json &call : *calls) {
                const std::string *id = string_member(call, "id");
                auto fn = call.is_object() ? call.find("function") : call.end();
                const std::string *name = (call.is_object() && fn != call.end()) ? string_member(*fn, "name") : nullptr;
                if (id && name)
                    call_names[*id] = *name;
            }
        } else if (*role == "tool") {
            const std::string *id = string_member(m, "tool_call_id");
            if (!id) {
                LOG_WARN("Skipping tool result without tool_call_id");
                continue;
            }
            InternalContent block;
            block.type = CONTENT_TOOL_RESULT;
            block.tool_id = *id;
            auto name = call_names.find(*id);
            if (name != call_names.end())
                block.tool_name = name->second;
            block.tool_result = tool_result_value(m);
            block.is_error = 0;
            pending.push_back(std::move(block));
        } else if (*role == "user") {
            flush_tool_results(state, &pending);
            auto content = m.find("content");
            if (content == m.end())
                continue;
            if (content->is_string()) {
                add_user_message(state, content->get_ref<const std::string &>().c_str());
                continue;
            }
            if (!content->is_array())
                continue;
            for (const Json &part : *content) {
                const std::string *type = string_member(part, "type");
                const std::string *text = string_member(part, "text");
                if (type && *type == "text" && text) {
                    add_user_message(state, text->c_str());
                    break;
                }
            }
        }
    }
    flush_tool_results(state, &pending);
}

void add_final_reply(ConversationState *state, const std::string &response_text) {
    Json reply = openai_json_parse_lenient(response_text);
    if (reply.is_discarded()) {
        LOG_WARN("Failed to parse response JSON for final API call");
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

// ---- dumps ----

struct DumpRow {
    std::optional<std::string> timestamp, request, response, model, status, error;
};

// Console and Markdown share this: the reply's text and tool calls, in the
// Anthropic layout when it has a "content" array, else in the chat-completions one.
void response_content(Out &out, const std::string &response_text) {
    Json r = openai_json_parse_lenient(response_text);
    if (!r.is_object())
        return;
    bool printed = false;
    auto content = r.find("content");
    if (content != r.end() && content->is_array()) {
        for (const Json &part : *content) {
            const std::string *type = string_member(part, "type");
            if (!type)
                continue;
            if (*type == "text") {
                if (const std::string *text = string_member(part, "text")) {
                    out << "\n  " << *text << "\n";
                    printed = true;
                }
            } else if (*type == "tool_use") {
                const std::string *name = string_member(part, "name");
                out << "\n  [TOOL_USE: " << (name ? *name : std::string("unknown"));
                if (const std::string *id = string_member(part, "id"))
                    out << " (id: " << *id << ")";
                out << "]\n";
                printed = true;
            }
        }
    }
    if (printed)
        return;
    auto choices = r.find("choices");
    if (choices == r.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        return;
    auto message = (*choices)[0].find("message");
    if (message == (*choices)[0].end() || !message->is_object())
        return;
    auto text = message->find("content");
    if (text != message->end() && text->is_string()) {
        out << "\n  " << text->get_ref<const std::string &>() << "\n";
    } else if (text != message->end() && text->is_array()) {
        for (const Json &part : *text) {
            const std::string *type = string_member(part, "type");
            const std::string *t = string_member(part, "text");
            if (type && *type == "text" && t)
                out << "\n  " << *t << "\n";
        }
    }
    auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array())
        return;
    for (const Json &call : *calls) {
        out << "\n  [TOOL_USE";
        if (const std::string *type = string_member(call, "type"))
            out << ": " << *type;
        auto fn = call.is_object() ? call.find("function") : call.end();
        if (call.is_object() && fn != call.end())
            if (const std::string *name = string_member(*fn, "name"))
                out << " " << *name;
        out << "]\n";
    }
}

// The request's messages, with the per-format pieces around each item.
struct MessageStyle {
    const char *role_open, *role_close;
    const char *text_open, *text_close;
    const char *tool_use_open, *tool_use_close;
    const char *tool_result_open, *tool_result_close;
};

const MessageStyle kMarkdownStyle = {"#### ", "\n\n", "", "\n\n", "**[TOOL_USE: ", "]**\n\n", "**[TOOL_RESULT",
                                     "]**\n\n"};
const MessageStyle kConsoleStyle = {"\n  [", "]\n", "  ", "\n", "  [TOOL_USE: ", "]\n", "  [TOOL_RESULT", "]\n"};

void request_messages(Out &out, const Json &messages, const MessageStyle &s) {
    for (const Json &m : messages) {
        const std::string *role = string_member(m, "role");
        out << s.role_open << (role ? *role : std::string("unknown")) << s.role_close;
        if (!m.is_object())
            continue;
        auto content = m.find("content");
        if (content == m.end())
            continue;
        if (content->is_string()) {
            out << s.text_open << content->get_ref<const std::string &>() << s.text_close;
            continue;
        }
        if (!content->is_array())
            continue;
        for (const Json &part : *content) {
            const std::string *type = string_member(part, "type");
            if (!type)
                continue;
            if (*type == "text") {
                if (const std::string *text = string_member(part, "text"))
                    out << s.text_open << *text << s.text_close;
            } else if (*type == "tool_use") {
                const std::string *name = string_member(part, "name");
                out << s.tool_use_open << (name ? *name : std::string("unknown"));
                if (const std::string *id = string_member(part, "id"))
                    out << " (id: " << *id << ")";
                out << s.tool_use_close;
            } else if (*type == "tool_result") {
                out << s.tool_result_open;
                if (const std::string *id = string_member(part, "tool_use_id"))
                    out << " for " << *id;
                out << s.tool_result_close;
            }
        }
    }
}

const Json *messages_of(const Json &request) {
    if (!request.is_object())
        return nullptr;
    auto it = request.find("messages");
    return (it != request.end() && it->is_array()) ? &*it : nullptr;
}

enum class DumpFormat { Console, Json, Markdown };

class Dumper {
  public:
    Dumper(DumpFormat format, std::string session_id) : format_(format), id_(std::move(session_id)) {}

    void begin() {
        switch (format_) {
        case DumpFormat::Json:
            out_ << "{\n  \"session_id\": " << dump_json(Json(id_)) << ",\n  \"api_calls\": [\n";
            break;
        case DumpFormat::Markdown:
            out_ << "# Conversation: " << id_ << "\n\n";
            break;
        case DumpFormat::Console:
            out_ << "\n" << rule('=', 65) << "                    CONVERSATION DUMP\n" << rule('=', 65)
                 << "Session ID: " << id_ << "\n" << rule('=', 65) << "\n";
            break;
        }
    }

    void call(const DumpRow &row) {
        count_++;
        switch (format_) {
        case DumpFormat::Json:
            json_call(row);
            break;
        case DumpFormat::Markdown:
            markdown_call(row);
            break;
        case DumpFormat::Console:
            console_call(row);
            break;
        }
    }

    void end() {
        switch (format_) {
        case DumpFormat::Json:
            out_ << "\n  ]";
            if (count_ == 0)
                out_ << ",\n  \"message\": \"No API calls found for this session.\"";
            out_ << "\n}\n";
            break;
        case DumpFormat::Markdown:
            if (count_ == 0)
                out_ << "*No API calls found for this session.*\n\n";
            break;
        case DumpFormat::Console:
            if (count_ == 0)
                out_ << "No API calls found for this session.\n";
            out_ << rule('=', 65) << "                    END OF CONVERSATION\n" << rule('=', 65) << "\n";
            break;
        }
        out_.flush();
    }

  private:
    void json_call(const DumpRow &row) {
        Json call = Json::object();
        if (row.timestamp)
            call["timestamp"] = *row.timestamp;
        if (row.model)
            call["model"] = *row.model;
        if (row.status)
            call["status"] = *row.status;
        if (row.error)
            call["error_message"] = *row.error;
        if (row.request) {
            Json request = openai_json_parse_lenient(*row.request);
            if (!request.is_discarded())
                call["request"] = std::move(request);
        }
        if (row.response) {
            Json response = openai_json_parse_lenient(*row.response);
            if (!response.is_discarded())
                call["response"] = std::move(response);
        }
        if (count_ > 1)
            out_ << ",\n";
        out_ << dump_json(call, 2);
    }

    void markdown_call(const DumpRow &row) {
        out_ << "## Call " << std::to_string(count_) << " - " << row.timestamp.value_or("unknown") << "\n\n";
        out_ << "**Model:** " << row.model.value_or("unknown") << "  \n";
        out_ << "**Status:** " << row.status.value_or("unknown") << "  \n\n";
        if (row.error)
            out_ << "**Error:** " << *row.error << "  \n\n";
        if (row.request) {
            out_ << "### Request\n\n";
            Json request = openai_json_parse_lenient(*row.request);
            if (const Json *messages = messages_of(request))
                request_messages(out_, *messages, kMarkdownStyle);
        }
        if (row.response) {
            out_ << "### Response\n\n";
            if (row.status == "error" && row.error)
                out_ << "**ERROR:** " << *row.error << "\n\n";
            else {
                response_content(out_, *row.response);
                out_ << "\n";
            }
        }
        out_ << "---\n\n";
    }

    void console_call(const DumpRow &row) {
        out_ << rule('-', 65) << "API Call #" << std::to_string(count_) << " - " << row.timestamp.value_or("unknown")
             << "\n";
        out_ << "Model: " << row.model.value_or("unknown") << "\n";
        out_ << "Status: " << row.status.value_or("unknown") << "\n" << rule('-', 65) << "\n";
        if (row.request) {
            Json request = openai_json_parse_lenient(*row.request);
            if (!request.is_discarded()) {
                out_ << "REQUEST MESSAGES:\n";
                if (const Json *messages = messages_of(request))
                    request_messages(out_, *messages, kConsoleStyle);
            }
        }
        out_ << "\nRESPONSE:\n";
        if (row.status == "error" && row.error)
            out_ << "  [ERROR] " << *row.error << "\n";
        else if (row.response)
            response_content(out_, *row.response);
        out_ << "\n";
    }

    DumpFormat format_;
    std::string id_;
    Out out_;
    int count_ = 0;
};

DumpFormat parse_format(const char *format) {
    if (format && std::strcmp(format, "json") == 0)
        return DumpFormat::Json;
    if (format && (std::strcmp(format, "markdown") == 0 || std::strcmp(format, "md") == 0))
        return DumpFormat::Markdown;
    return DumpFormat::Console;
}

int dump_session(PersistenceDB *p, const char *session_id, const char *format) {
    std::string id;
    if (!session_id || !*session_id) {
        std::string err;
        int found = latest_session(p, &id, &err);
        if (found < 0) {
            fprintf(stderr, "Error: Failed to get latest session: %s\n", err.c_str());
            return 1;
        }
        if (found == 0) {
            fprintf(stderr, "Error: No sessions found in database\n");
            return 1;
        }
    } else {
        std::optional<std::string> resolved = resolve_or_report(p, session_id);
        if (!resolved)
            return 1;
        id = std::move(*resolved);
    }

    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr st = prepare(p->db.get(),
                               "SELECT timestamp, request_json, response_json, model, status, error_message "
                               "FROM api_calls WHERE session_id = ? ORDER BY created_at ASC, id ASC");
    if (!st || !bind_text(st.get(), 1, id)) {
        fprintf(stderr, "Error: Failed to prepare query: %s\n", sqlite3_errmsg(p->db.get()));
        return 1;
    }
    Dumper dumper(parse_format(format), id);
    dumper.begin();
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        DumpRow row;
        row.timestamp = column_text(st.get(), 0);
        row.request = column_text(st.get(), 1);
        row.response = column_text(st.get(), 2);
        row.model = column_text(st.get(), 3);
        row.status = column_text(st.get(), 4);
        row.error = column_text(st.get(), 5);
        dumper.call(row);
    }
    dumper.end();
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "Error: SQLite error while reading rows: %s\n", sqlite3_errmsg(p->db.get()));
        return 1;
    }
    return 0;
}

// ---- titles ----

bool is_decoration(char c) {
    return std::strchr(" \t\r\n\"#'*,-.:;=>_`", c) != nullptr && c != '\0';
}

std::string_view strip_decoration(std::string_view s) {
    while (!s.empty() && is_decoration(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_decoration(s.back()))
        s.remove_suffix(1);
    return s;
}

// "Title: X" / "name - X" within the first 25 characters gives X.
std::string_view drop_label(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    size_t word_start = i;
    while (i < line.size() && (std::isalnum((unsigned char)line[i]) || line[i] == '_'))
        i++;
    std::string_view word = line.substr(word_start, i - word_start);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i >= 25 || i >= line.size() || (line[i] != ':' && line[i] != '-'))
        return line;
    if (!iequals(word, "name") && !iequals(word, "title"))
        return line;
    i++;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    // "**Title:** Fixing the build" leaves "** Fixing..." after the label.
    return strip_decoration(line.substr(i));
}

int count_words(std::string_view text) {
    int words = 0;
    bool in_word = false;
    for (char c : text) {
        bool visible = (unsigned char)c > ' ';
        if (visible && !in_word)
            words++;
        in_word = visible;
    }
    return words;
}

int title_threshold() {
    const char *v = std::getenv("VORNIX_SESSION_TITLE_THRESHOLD");
    if (!v || !*v)
        return SESSION_TITLE_DEFAULT_THRESHOLD;
    long long n = 0;
    for (const char *c = v; *c; c++) {
        if (*c < '0' || *c > '9')
            return SESSION_TITLE_DEFAULT_THRESHOLD;
        n = n * 10 + (*c - '0');
        if (n > 2147483647LL)
            return SESSION_TITLE_DEFAULT_THRESHOLD;
    }
    return (int)n;
}

void noop_provider_free(Provider *) {}

}  // namespace

// ---------------------------------------------------------------------------
// Listing

std::optional<std::vector<std::string>> session_get_list(PersistenceDB *p, int limit) {
    if (!p || !p->db)
        return std::nullopt;
    try {
        std::lock_guard<std::mutex> lock(p->mutex);
        // Sessions whose last calls share a second are told apart by the later row.
        const char *sql_all =
            "SELECT session_id, MAX(created_at) AS last_activity, MAX(id) AS last_id FROM api_calls "
            "WHERE session_id IS NOT NULL GROUP BY session_id ORDER BY last_activity DESC, last_id DESC";
        const char *sql_limit =
            "SELECT session_id, MAX(created_at) AS last_activity, MAX(id) AS last_id FROM api_calls "
            "WHERE session_id IS NOT NULL GROUP BY session_id ORDER BY last_activity DESC, last_id DESC LIMIT ?";
        SqliteStmtPtr st = prepare(p->db.get(), limit > 0 ? sql_limit : sql_all);
        if (!st)
            return std::nullopt;
        if (limit > 0 && sqlite3_bind_int(st.get(), 1, limit) != SQLITE_OK)
            return std::nullopt;
        std::vector<std::string> ids;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
            if (std::optional<std::string> id = column_text(st.get(), 0))
                ids.push_back(std::move(*id));
        if (rc != SQLITE_DONE) {
            LOG_ERROR("[Session] Failed to list sessions: %s", sqlite3_errmsg(p->db.get()));
            return std::nullopt;
        }
        return ids;
    } catch (const std::exception &) {
        LOG_ERROR("[Session] Out of memory listing sessions");
        return std::nullopt;
    }
}

int session_get_metadata(PersistenceDB *p, const char *session_id, SessionMetadata *out) {
    if (!p || !p->db || !session_id || !out)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    // One row for the whole session, even when its calls went to several models:
    // the start is the earliest call, the model that of the first call.
    SqliteStmtPtr st = prepare(p->db.get(),
                               "SELECT MIN(timestamp) AS start_time, "
                               "       (SELECT model FROM api_calls WHERE session_id = ?1 "
                               "        ORDER BY created_at ASC, id ASC LIMIT 1) AS model, "
                               "       COUNT(*) AS call_count "
                               "FROM api_calls WHERE session_id = ?1");
    if (!st || !bind_text(st.get(), 1, session_id))
        return -1;
    if (sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_int(st.get(), 2) == 0) {
        LOG_WARN("No metadata found for session: %s", session_id);
        return -1;
    }
    out->start_time = column_text(st.get(), 0).value_or("");
    out->model = column_text(st.get(), 1).value_or("");
    out->message_count = sqlite3_column_int(st.get(), 2) * 2;
    return 0;
}

int session_list_sessions(PersistenceDB *p, int limit) {
    if (!p || !p->db)
        return -1;
    std::optional<std::vector<std::string>> ids = session_get_list(p, limit);
    if (!ids) {
        fprintf(stderr, "Error: Failed to read sessions from database\n");
        return -1;
    }
    if (ids->empty()) {
        printf("No sessions found in database.\n");
        fflush(stdout);
        return 0;
    }
    const std::string eq = rule('=', 80), dash = rule('-', 80);
    printf("\n%s                           AVAILABLE SESSIONS\n%s", eq.c_str(), eq.c_str());
    printf("%-45s %-30s %-10s %-19s %-5s\n", "Summary", "Session ID", "Model", "Started", "Msgs");
    fputs(dash.c_str(), stdout);
    for (const std::string &id : *ids) {
        std::string summary = summary_column(session_summary(p, id));
        SessionMetadata meta;
        if (session_get_metadata(p, id.c_str(), &meta) == 0) {
            std::string start(utf8_prefix(meta.start_time, 19));
            printf("%-45s %-30s %-10s %-19s %-5d\n", summary.c_str(), id.c_str(), model_column(meta.model).c_str(),
                   start.c_str(), meta.message_count);
        } else {
            printf("%-45s %-30s %-10s %-19s %-5s\n", summary.c_str(), id.c_str(), "unknown", "unknown", "unknown");
        }
    }
    fputs(dash.c_str(), stdout);
    printf("Total: %d session(s)\n", (int)ids->size());
    printf("\n");
    printf("To resume a session, use: vornix --resume <session_id>\n");
    printf("To dump a session, use: vornix --dump-conversation <session_id>\n");
    printf("%s\n", eq.c_str());
    fflush(stdout);
    return 0;
}

int session_list_command(int limit) {
    PersistenceDbPtr db(persistence_init(nullptr));
    if (!db) {
        fprintf(stderr, "Error: Failed to open persistence database\n");
        return 1;
    }
    return session_list_sessions(db.get(), limit) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Resumption

int session_load_from_db(PersistenceDB *p, const char *session_id, ConversationState *state) {
    if (!p || !p->db || !state)
        return -1;
    try {
        std::string id;
        if (!session_id || !*session_id) {
            std::string err;
            if (latest_session(p, &id, &err) != 1) {
                LOG_ERROR("No sessions found in database");
                return -1;
            }
        } else {
            std::optional<std::string> resolved = resolve_or_report(p, session_id);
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
        // kept none recorded a placeholder, which is no request at all.
        std::string request_text;
        FinalCall final;
        for (;;) {
            final = find_final_call(*calls, false);
            if (final.index < 0)
                break;
            std::optional<std::string> text =
                read_call_text(p, (*calls)[final.index].id, "SELECT request_json FROM api_calls WHERE id = ?");
            if (text && *text != kRequestPlaceholder) {
                request_text = std::move(*text);
                break;
            }
            (*calls)[final.index].skip = true;
        }
        final = find_final_call(*calls, true);
        if (final.index < 0) {
            LOG_WARN("Session has %d API call(s) but none with a stored request; resuming with an empty "
                     "conversation",
                     (int)calls->size());
            return 0;
        }

        LOG_INFO("Reconstructing conversation from final API call of session (call #%d)", final.index + 1);
        Json request = openai_json_parse_lenient(request_text);
        if (request.is_discarded()) {
            LOG_ERROR("Failed to parse request JSON for final API call");
            return -1;
        }
        const Json *messages = messages_of(request);
        if (!messages) {
            LOG_ERROR("Unsupported request format for resume: no 'messages' array in final API call");
            return -1;
        }
        restore_messages(state, *messages);

        if (!final.failed && final.response_id >= 0) {
            std::optional<std::string> response =
                read_call_text(p, final.response_id, "SELECT response_json FROM api_calls WHERE id = ?");
            if (response)
                add_final_reply(state, *response);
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

// ---------------------------------------------------------------------------
// Dumps

int session_dump_conversation(const char *session_id, const char *format) {
    PersistenceDbPtr db(persistence_init(nullptr));
    if (!db) {
        fprintf(stderr, "Error: Failed to open persistence database\n");
        return 1;
    }
    try {
        return dump_session(db.get(), session_id, format);
    } catch (const std::exception &e) {
        fflush(stdout);
        fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}

// ---------------------------------------------------------------------------
// Titles

std::optional<std::string> session_title_from_text(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && is_white(text[i]))
        i++;
    bool pending_space = false;
    for (; i < text.size() && out.size() <= SESSION_TITLE_MAX; i++) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pending_space = true;
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        out += c;
    }
    out.resize(utf8_prefix(out, SESSION_TITLE_MAX).size());
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> session_title_from_reply(std::string_view reply) {
    std::string_view chosen;
    size_t pos = 0;
    while (pos <= reply.size()) {
        size_t nl = reply.find('\n', pos);
        size_t end = nl == std::string_view::npos ? reply.size() : nl;
        std::string_view line = reply.substr(pos, std::min<size_t>(end - pos, 1024));
        line = strip_decoration(line);
        if (!line.empty()) {
            chosen = line;
            break;
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    if (chosen.empty())
        return std::nullopt;
    std::optional<std::string> title = session_title_from_text(drop_label(chosen));
    if (!title)
        return std::nullopt;
    int words = count_words(*title);
    if (words > kTitleMaxWords) {
        LOG_INFO("Session title: reply is not a name (%d words), using the prompt instead", words);
        return std::nullopt;
    }
    return title;
}

int session_title_summary_enabled() {
    const char *v = std::getenv("VORNIX_SESSION_TITLE_SUMMARY");
    if (!v || !*v)
        return 1;
    if (std::strcmp(v, "0") == 0 || iequals(v, "false") || iequals(v, "no") || iequals(v, "off"))
        return 0;
    return 1;
}

std::optional<std::string> session_generate_title(ConversationState *state) {
    if (!state)
        return std::nullopt;
    ConversationLock lock(state);
    if (!lock.locked())
        return std::nullopt;
    for (const InternalMessage &m : state->messages) {
        if (m.role != MESSAGE_ROLE_USER)
            continue;
        for (const InternalContent &block : m.contents)
            if (block.type == CONTENT_TEXT)
                return session_title_from_text(block.text);
        return std::nullopt;
    }
    return std::nullopt;
}

int session_title_due(ConversationState *state) {
    if (!state || !state->persistence_db || state->session_id.empty())
        return -1;
    int threshold = title_threshold();
    if (threshold == 0)
        return 0;
    int64_t prompt = 0, completion = 0, cached = 0;
    // Without the token database the totals cannot be read at all, which the
    // forwarder would report as zero tokens: a session would then never be named.
    if (!state->persistence_db->token_db ||
        persistence_get_session_token_totals(state->persistence_db, state->session_id.c_str(), &prompt, &completion,
                                             &cached) != 0) {
        LOG_INFO("Could not read session token totals; naming anyway");
        return 1;
    }
    long long used = (long long)(prompt + completion);
    if (used < threshold) {
        LOG_DEBUG("Session tokens (%lld) below title threshold (%d), not naming yet", used, threshold);
        return 0;
    }
    return 1;
}

std::optional<std::string> session_summary_title(ConversationState *state) {
    if (!state || !state->provider || !session_title_summary_enabled())
        return std::nullopt;
    size_t count = conversation_count(state);
    if (count < 1 || count > (size_t)MAX_MESSAGES - 1)
        return std::nullopt;
    try {
        // A side call over the conversation so far: the caller's messages, the
        // same provider, a tiny reply budget, not streamed and not recorded.
        ConversationState side;
        conversation_state_init(&side);
        side.messages = conversation_snapshot(state);
        InternalMessage ask;
        ask.role = MESSAGE_ROLE_USER;
        InternalContent &block = ask.contents.emplace_back();
        block.type = CONTENT_TEXT;
        block.text = kNamingPrompt;
        side.messages.push_back(std::move(ask));
        side.api_key = state->api_key;
        side.api_url = state->api_url;
        side.model = state->model;
        side.max_tokens = kNamingMaxTokens;
        side.context_limit = state->context_limit;
        side.working_dir = state->working_dir;
        side.additional_dirs = state->additional_dirs;
        side.session_id = state->session_id;
        side.max_retry_duration_ms = kNamingRetryBudgetMs;
        side.streaming_enabled = 0;
        side.disabled_tools = state->disabled_tools;
        side.side_request = 1;
        // Borrowed: the provider stays the caller's.
        side.provider = OwnedHandle<Provider>(state->provider.get(), noop_provider_free);

        std::unique_ptr<ApiResponse> reply = call_api_with_retries(&side);
        side.provider.reset();
        conversation_state_destroy(&side);
        if (!reply) {
            LOG_WARN("Session title: naming call failed");
            return std::nullopt;
        }
        if (!reply->error_message.empty()) {
            LOG_WARN("Session title: naming call failed: %s", reply->error_message.c_str());
            return std::nullopt;
        }
        TokenUsageCounts usage;
        if (!reply->raw_json.is_null() &&
            token_usage_extract_from_response(dump_json(reply->raw_json).c_str(), &usage) == 0) {
            LOG_INFO("Session title: prompt=%lld cached=%lld completion=%lld", (long long)usage.prompt,
                     (long long)usage.cached, (long long)usage.completion);
            if (usage.prompt >= 512 && usage.cached == 0)
                LOG_WARN("Session title: %lld prompt tokens sent and none were served from the provider's cache",
                         (long long)usage.prompt);
        }
        if (!reply->text)
            return std::nullopt;
        std::optional<std::string> title = session_title_from_reply(*reply->text);
        if (title)
            LOG_INFO("Session title: named from the conversation: %s", title->c_str());
        return title;
    } catch (const std::exception &e) {
        LOG_WARN("Session title: naming call failed: %s", e.what());
        return std::nullopt;
    }
}

int session_maybe_generate_title(ConversationState *state) {
    if (!state)
        return -1;
    PersistenceDB *p = state->persistence_db;
    if (p && !state->session_id.empty() && persistence_get_session_title(p, state->session_id.c_str()))
        return 0;
    int due = session_title_due(state);
    if (due < 0)
        return -1;
    if (due == 0)
        return 0;
    std::optional<std::string> title = session_summary_title(state);
    if (!title)
        title = session_generate_title(state);
    if (!title) {
        LOG_WARN("Could not generate session title from conversation");
        return -1;
    }
    if (persistence_set_session_title(p, state->session_id.c_str(), title->c_str()) != 0) {
        LOG_ERROR("Failed to save session title to database");
        return -1;
    }
    LOG_INFO("Generated session title: %s", title->c_str());
    return 0;
}
