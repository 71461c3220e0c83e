#include "storage/session_dump.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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
        if (terminal_) {
            buf_.append(terminal_safe_text(text));
        } else if (text.size() >= kFlushAt) {
            // A large piece goes out as it is, without a copy.
            flush();
            fwrite(text.data(), 1, text.size(), stdout);
            return *this;
        } else {
            buf_.append(text);
        }
        if (buf_.size() >= kFlushAt)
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
    static constexpr size_t kFlushAt = 1u << 16;
    bool terminal_;
    std::string buf_;
};

// One stored call. The request and the reply are the largest texts by far,
// and are read where SQLite holds them (valid until the next step) unless
// redaction changed them, when the *_clean copy holds the text shown.
struct DumpRow {
    std::optional<std::string> timestamp, model, status, error;
    std::optional<std::string_view> request, response;
    std::string request_clean, response_clean;
};

// The row as it may be shown. Older versions stored reply bodies as the
// service sent them, and one that echoes the key in an error keeps it there;
// requests went through the patterns when stored, so only the credentials this
// run knows are looked for in them (a plain search, where the patterns would
// cost as much as the dump itself).
void redact_row(DumpRow &row) {
    if (row.request)
        if (std::optional<std::string> clean = redact_known_secrets(*row.request)) {
            row.request_clean = std::move(*clean);
            row.request = row.request_clean;
        }
    if (row.response) {
        row.response_clean = persistence_scrub_body(*row.response, {});
        row.response = row.response_clean;
    }
    if (row.error)
        if (std::optional<std::string> clean = redact_sensitive_text(*row.error))
            row.error = std::move(clean);
}

// Console and Markdown share this: the reply's text and tool calls, in the
// Anthropic layout when it has a "content" array, else in the chat-completions one.
void response_content(Out &out, std::string_view response_text) {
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

// ---- the JSON dump, one stored document at a time ----
//
// A stored request can be tens of megabytes, and its parsed tree takes many
// times that. The JSON dump therefore never builds the tree: the parser's
// events are written out as they come, formatted exactly as json_dump(doc, 2)
// formats the tree. What it writes must be dropped when the text turns out
// not to parse (the member is then left out), so a document of ordinary size
// is written to memory first and kept only when the parse succeeds; a larger
// one is read twice, once to check it and once to stream it out.

// Documents up to this size are written in one parse, to memory; larger ones
// are checked first and then streamed, so that memory stays near the size
// of the stored text.
constexpr size_t kBufferedDocumentMax = 4u << 20;

// Parse events that only check: nesting depth as json_parse limits it, and
// repeated keys in one object (which the tree keeps once, at the first place
// with the last value; such a document goes the tree's way instead).
class JsonCheck {
  public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t &) { return true; }
    bool string(Json::string_t &) { return true; }
    bool binary(Json::binary_t &) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t &name) {
        if (!keys_.back().insert(name).second)
            repeated_key_ = true;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &) {
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool repeated_key() const { return repeated_key_; }

  private:
    bool open() {
        if (keys_.size() >= (size_t)JSON_MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        keys_.emplace_back();
        return true;
    }
    bool close() {
        keys_.pop_back();
        return true;
    }

    std::vector<std::unordered_set<std::string>> keys_;  // per open array or object
    bool too_deep_ = false;
    bool repeated_key_ = false;
};

// Parse events written out as json_dump(doc, 2) writes the document, placed
// `base` levels deep in an enclosing document. Strings from the parser are
// valid UTF-8, so only quotes, backslashes and controls need escapes. With a
// stream the text goes there as it is made (the document must be known to
// parse); without one it is kept, and the parse stops at a document nested
// deeper than json_parse allows or at a key repeated in one object.
class JsonWriter {
  public:
    // buf is where the text is made; its room is kept from one document to
    // the next (a dump writes many of similar size).
    JsonWriter(Out *stream, size_t base, std::string &buf) : stream_(stream), base_(base), buf_(buf) { buf_.clear(); }

    bool null() { return scalar("null"); }
    bool boolean(bool v) { return scalar(v ? "true" : "false"); }
    bool number_integer(Json::number_integer_t v) { return scalar(std::to_string(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(std::to_string(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t &) { return scalar(json_dump(Json(v))); }
    bool string(Json::string_t &v) {
        value_start();
        quoted(v);
        return spill();
    }
    bool binary(Json::binary_t &) { return false; }  // JSON text has none
    bool start_object(std::size_t) { return open('{'); }
    bool start_array(std::size_t) { return open('['); }
    bool end_object() { return close('}'); }
    bool end_array() { return close(']'); }
    bool key(Json::string_t &name) {
        if (!stream_ && !frames_.back().keys.insert(name).second) {
            repeated_key_ = true;
            return false;
        }
        member_start();
        quoted(name);
        buf_ += ": ";
        after_key_ = true;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &) {
        return false;
    }

    // The same events for a document already parsed.
    void walk(const Json &v) {
        switch (v.type()) {
        case Json::value_t::object:
            open('{');
            for (auto it = v.begin(); it != v.end(); ++it) {
                member_start();
                quoted(it.key());
                buf_ += ": ";
                after_key_ = true;
                walk(it.value());
            }
            close('}');
            break;
        case Json::value_t::array:
            open('[');
            for (const Json &child : v)
                walk(child);
            close(']');
            break;
        case Json::value_t::string:
            value_start();
            quoted(v.get_ref<const std::string &>());
            spill();
            break;
        default:
            scalar(json_dump(v));
            break;
        }
    }

    bool too_deep() const { return too_deep_; }
    bool repeated_key() const { return repeated_key_; }
    // What is not yet streamed: without a stream, the whole document.
    const std::string &text() const { return buf_; }

  private:
    struct Frame {
        bool empty = true;                    // nothing written in it yet
        std::unordered_set<std::string> keys;  // an object's keys so far, without a stream
    };

    // Where a value begins: right after its key, or as the next array item.
    void value_start() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!frames_.empty())
            member_start();
    }
    void member_start() {
        if (!frames_.back().empty)
            buf_ += ',';
        buf_ += '\n';
        frames_.back().empty = false;
        indent(frames_.size());
    }
    bool scalar(std::string_view text) {
        value_start();
        buf_ += text;
        return spill();
    }
    bool open(char c) {
        if (frames_.size() >= (size_t)JSON_MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        value_start();
        buf_ += c;
        frames_.emplace_back();
        return true;
    }
    bool close(char c) {
        bool empty = frames_.back().empty;
        frames_.pop_back();
        if (!empty) {
            buf_ += '\n';
            indent(frames_.size());
        }
        buf_ += c;
        return spill();
    }
    void indent(size_t level) { buf_.append((level + base_) * 2, ' '); }
    void quoted(std::string_view s) {
        static const char kHex[] = "0123456789abcdef";
        buf_ += '"';
        size_t run = 0;  // start of the bytes not yet written
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = (unsigned char)s[i];
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            buf_.append(s.data() + run, i - run);
            run = i + 1;
            switch (c) {
            case '"': buf_ += "\\\""; break;
            case '\\': buf_ += "\\\\"; break;
            case '\b': buf_ += "\\b"; break;
            case '\f': buf_ += "\\f"; break;
            case '\n': buf_ += "\\n"; break;
            case '\r': buf_ += "\\r"; break;
            case '\t': buf_ += "\\t"; break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                buf_.append(esc, sizeof esc);
                break;
            }
            }
        }
        buf_.append(s.data() + run, s.size() - run);
        buf_ += '"';
    }
    // Hands what is written so far to the stream, in pieces of some size.
    bool spill() {
        if (stream_ && buf_.size() >= (1u << 16)) {
            *stream_ << buf_;
            buf_.clear();
        }
        return true;
    }

    Out *stream_;
    size_t base_;
    std::string &buf_;
    std::vector<Frame> frames_;  // the open arrays and objects, innermost last
    bool after_key_ = false;
    bool too_deep_ = false;
    bool repeated_key_ = false;
};

enum class DocumentOutcome { Written, NotJson, Refused };

// Writes prefix and then the stored text as json_dump(doc, 2) prints its
// document `base` levels deep, when the text parses; nothing otherwise.
// NotJson: a syntax error (bytes that are not UTF-8 among the causes);
// Refused: nested too deep, or out of memory.
DocumentOutcome write_document(Out &out, std::string &buf, std::string_view prefix, std::string_view text,
                               size_t base) {
    bool repeated_key = false;
    if (text.size() <= kBufferedDocumentMax) {
        JsonWriter writer(nullptr, base, buf);
        if (Json::sax_parse(text.begin(), text.end(), &writer)) {
            out << prefix << writer.text();
            return DocumentOutcome::Written;
        }
        if (writer.too_deep())
            return DocumentOutcome::Refused;
        if (!writer.repeated_key())
            return DocumentOutcome::NotJson;
        repeated_key = true;
    } else {
        JsonCheck check;
        if (!Json::sax_parse(text.begin(), text.end(), &check))
            return check.too_deep() ? DocumentOutcome::Refused : DocumentOutcome::NotJson;
        repeated_key = check.repeated_key();
    }
    JsonWriter writer(&out, base, buf);
    out << prefix;
    if (repeated_key)
        writer.walk(json_parse(text));
    else
        Json::sax_parse(text.begin(), text.end(), &writer);
    out << writer.text();
    return DocumentOutcome::Written;
}

// write_document for the text as json_parse_lenient takes it: a text that
// does not parse for bytes that are not UTF-8 is tried again with those
// replaced by U+FFFD. Whether anything was written.
bool write_stored_json(Out &out, std::string &buf, std::string_view prefix, std::string_view text, size_t base) {
    try {
        DocumentOutcome done = write_document(out, buf, prefix, text, base);
        if (done != DocumentOutcome::NotJson)
            return done == DocumentOutcome::Written;
        size_t replaced = 0;
        std::string clean = utf8_replace_invalid(text, &replaced);
        if (replaced == 0 || write_document(out, buf, prefix, clean, base) != DocumentOutcome::Written)
            return false;
        LOG_WARN("[Session] Stored call held bytes that are not UTF-8; they were replaced with U+FFFD");
        return true;
    } catch (const std::exception &) {
        return false;  // out of memory: the member is left out, as when the text does not parse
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
    // The call as json_dump(call, 2) prints the object of its present
    // members, each stored document written straight from its text.
    void json_call(const DumpRow &row) {
        if (count_ > 1)
            out_ << ",\n";
        bool any = false;
        auto member = [&](const char *name) {
            std::string prefix = any ? ",\n  \"" : "{\n  \"";
            prefix += name;
            prefix += "\": ";
            return prefix;
        };
        auto text_member = [&](const char *name, const std::optional<std::string> &value) {
            if (!value)
                return;
            out_ << member(name) << json_dump(Json(*value));
            any = true;
        };
        text_member("timestamp", row.timestamp);
        text_member("model", row.model);
        text_member("status", row.status);
        text_member("error_message", row.error);
        auto document_member = [&](const char *name, const std::optional<std::string_view> &text) {
            if (text && write_stored_json(out_, json_buf_, member(name), *text, 1))
                any = true;
        };
        document_member("request", row.request);
        document_member("response", row.response);
        out_ << (any ? "\n}" : "{}");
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
    std::string json_buf_;  // where the JSON dump makes each stored document
    int count_ = 0;
};

// The text of a column of the current row where SQLite holds it (valid
// until the next step); nullopt for NULL.
std::optional<std::string_view> column_view(sqlite3_stmt *st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        return std::nullopt;
    const unsigned char *text = sqlite3_column_text(st, col);
    if (!text)
        return std::string_view();
    return std::string_view(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(st, col));
}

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
        row.request = column_view(st.get(), 1);
        row.response = column_view(st.get(), 2);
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
