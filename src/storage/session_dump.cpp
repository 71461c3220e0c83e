#include "storage/session_dump.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/persistence.hpp"
#include "storage/session.hpp"
#include "storage/session_resolve.hpp"
#include "storage/sqlite_util.hpp"
#include "util/json_utils.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"
#include "util/redact_utils.hpp"

using Json = nlohmann::ordered_json;

namespace {

// The stored text as JSON. A reply body may hold bytes that are not UTF-8,
// which the JSON parser refuses: those are replaced with U+FFFD and the text
// parsed again, so the rest of the call is still shown. Discarded when it is
// not JSON either way.
Json parse_stored_json(std::string_view text) {
    size_t replaced = 0;
    Json doc = json_parse_lenient(text, &replaced);
    if (!doc.is_discarded() && replaced > 0)
        LOG_WARN("[Session] Stored call held bytes that are not UTF-8; they were replaced with U+FFFD");
    return doc;
}

// Output for the dumps, written to standard output in large pieces. The
// console and Markdown dumps are read on a terminal, and every stored piece
// came from a model or a tool: each piece is made terminal-safe as it is
// added, whole, so no sequence is split across two writes. The JSON dump
// needs no such pass, its escapes already keep controls out.
class Out {
  public:
    explicit Out(bool terminal) : terminal_(terminal) {}
    ~Out() { flush(); }
    Out &operator<<(std::string_view text) {
        if (terminal_)
            buf_.append(terminal_safe_text(text));
        else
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
    bool terminal_;
    std::string buf_;
};

struct DumpRow {
    std::optional<std::string> timestamp, request, response, model, status, error;
};

// The row as it may be shown. Older versions stored reply bodies as the
// service sent them, and one that echoes the key in an error keeps it there;
// requests went through the patterns when stored, so only the credentials this
// run knows are looked for in them (a plain search, where the patterns would
// cost as much as the dump itself).
void redact_row(DumpRow &row) {
    if (row.request)
        if (std::optional<std::string> clean = redact_known_secrets(*row.request))
            row.request = std::move(clean);
    if (row.response)
        row.response = persistence_scrub_body(*row.response, {});
    if (row.error)
        if (std::optional<std::string> clean = redact_sensitive_text(*row.error))
            row.error = std::move(clean);
}

// Console and Markdown share this: the reply's text and tool calls, in the
// Anthropic layout when it has a "content" array, else in the chat-completions one.
void response_content(Out &out, const std::string &response_text) {
    Json r = parse_stored_json(response_text);
    if (!r.is_object())
        return;
    bool printed = false;
    auto content = r.find("content");
    if (content != r.end() && content->is_array()) {
        for (const Json &part : *content) {
            const std::string *type = json_str_ref(part, "type");
            if (!type)
                continue;
            if (*type == "text") {
                if (const std::string *text = json_str_ref(part, "text")) {
                    out << "\n  " << *text << "\n";
                    printed = true;
                }
            } else if (*type == "tool_use") {
                const std::string *name = json_str_ref(part, "name");
                out << "\n  [TOOL_USE: " << (name ? *name : std::string("unknown"));
                if (const std::string *id = json_str_ref(part, "id"))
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
            const std::string *type = json_str_ref(part, "type");
            const std::string *t = json_str_ref(part, "text");
            if (type && *type == "text" && t)
                out << "\n  " << *t << "\n";
        }
    }
    auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array())
        return;
    for (const Json &call : *calls) {
        out << "\n  [TOOL_USE";
        if (const std::string *type = json_str_ref(call, "type"))
            out << ": " << *type;
        auto fn = call.is_object() ? call.find("function") : call.end();
        if (call.is_object() && fn != call.end())
            if (const std::string *name = json_str_ref(*fn, "name"))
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
        const std::string *role = json_str_ref(m, "role");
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
            const std::string *type = json_str_ref(part, "type");
            if (!type)
                continue;
            if (*type == "text") {
                if (const std::string *text = json_str_ref(part, "text"))
                    out << s.text_open << *text << s.text_close;
            } else if (*type == "tool_use") {
                const std::string *name = json_str_ref(part, "name");
                out << s.tool_use_open << (name ? *name : std::string("unknown"));
                if (const std::string *id = json_str_ref(part, "id"))
                    out << " (id: " << *id << ")";
                out << s.tool_use_close;
            } else if (*type == "tool_result") {
                out << s.tool_result_open;
                if (const std::string *id = json_str_ref(part, "tool_use_id"))
                    out << " for " << *id;
                out << s.tool_result_close;
            }
        }
    }
}


enum class DumpFormat { Console, Json, Markdown };

class Dumper {
  public:
    Dumper(DumpFormat format, std::string session_id)
        : format_(format), id_(std::move(session_id)), out_(format != DumpFormat::Json) {}

    void begin() {
        switch (format_) {
        case DumpFormat::Json:
            out_ << "{\n  \"session_id\": " << json_dump(Json(id_)) << ",\n  \"api_calls\": [\n";
            break;
        case DumpFormat::Markdown:
            out_ << "# Conversation: " << id_ << "\n\n";
            break;
        case DumpFormat::Console:
            out_ << "\n" << session_rule('=', 65) << "                    CONVERSATION DUMP\n" << session_rule('=', 65)
                 << "Session ID: " << id_ << "\n" << session_rule('=', 65) << "\n";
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
            out_ << session_rule('=', 65) << "                    END OF CONVERSATION\n" << session_rule('=', 65) << "\n";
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
            Json request = parse_stored_json(*row.request);
            if (!request.is_discarded())
                call["request"] = std::move(request);
        }
        if (row.response) {
            Json response = parse_stored_json(*row.response);
            if (!response.is_discarded())
                call["response"] = std::move(response);
        }
        if (count_ > 1)
            out_ << ",\n";
        out_ << json_dump(call, 2);
    }

    void markdown_call(const DumpRow &row) {
        out_ << "## Call " << std::to_string(count_) << " - " << row.timestamp.value_or("unknown") << "\n\n";
        out_ << "**Model:** " << row.model.value_or("unknown") << "  \n";
        out_ << "**Status:** " << row.status.value_or("unknown") << "  \n\n";
        if (row.error)
            out_ << "**Error:** " << *row.error << "  \n\n";
        if (row.request) {
            out_ << "### Request\n\n";
            Json request = parse_stored_json(*row.request);
            if (const Json *messages = json_array(request, "messages"))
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
        out_ << session_rule('-', 65) << "API Call #" << std::to_string(count_) << " - " << row.timestamp.value_or("unknown")
             << "\n";
        out_ << "Model: " << row.model.value_or("unknown") << "\n";
        out_ << "Status: " << row.status.value_or("unknown") << "\n" << session_rule('-', 65) << "\n";
        if (row.request) {
            Json request = parse_stored_json(*row.request);
            if (!request.is_discarded()) {
                out_ << "REQUEST MESSAGES:\n";
                if (const Json *messages = json_array(request, "messages"))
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
        int found = session_resolve_latest(p, &id, &err);
        if (found < 0) {
            fprintf(stderr, "Error: Failed to get latest session: %s\n", err.c_str());
            return 1;
        }
        if (found == 0) {
            fprintf(stderr, "Error: No sessions found in database\n");
            return 1;
        }
    } else {
        std::optional<std::string> resolved = session_resolve_or_report(p, session_id);
        if (!resolved)
            return 1;
        id = std::move(*resolved);
    }

    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                           "SELECT timestamp, request_json, response_json, model, status, "
                                           "error_message FROM api_calls WHERE session_id = ? ORDER BY created_at "
                                           "ASC, id ASC");
    if (!st || !sqlite_util_bind_text(st.get(), 1, id)) {
        fprintf(stderr, "Error: Failed to prepare query: %s\n", sqlite3_errmsg(p->db.get()));
        return 1;
    }
    Dumper dumper(parse_format(format), id);
    dumper.begin();
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        DumpRow row;
        row.timestamp = sqlite_util_column_text(st.get(), 0);
        row.request = sqlite_util_column_text(st.get(), 1);
        row.response = sqlite_util_column_text(st.get(), 2);
        row.model = sqlite_util_column_text(st.get(), 3);
        row.status = sqlite_util_column_text(st.get(), 4);
        row.error = sqlite_util_column_text(st.get(), 5);
        redact_row(row);
        dumper.call(row);
    }
    dumper.end();
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "Error: SQLite error while reading rows: %s\n", sqlite3_errmsg(p->db.get()));
        return 1;
    }
    return 0;
}

}  // namespace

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
