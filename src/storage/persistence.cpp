/*
 * Records each model API call (URL, request, response headers, reply, outcome and timing) in a
 * SQLite history file, masks credentials before anything is written, and answers per-session
 * lookups, retention and token-usage queries. persistence_init opens the file, creates the
 * api_calls schema, runs the history migrations under p->mutex, then trims old rows. log_call
 * scrubs every text without holding the lock, inserts the row under p->mutex, then passes
 * successful replies on to a token-usage database that persistence_token_db opens at most once per
 * record. Statements on p->db run under p->mutex; the token-figure getters go through the token
 * database instead.
 */
#include "storage/persistence.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "storage/migrations.hpp"
#include "util/file_utils.hpp"
#include "util/logger.hpp"
#include "util/redact_utils.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;

namespace {

// The columns session_id and headers_json are part of the table from the start, so on a new file
// migrations 001 and 002 meet columns that already exist and accept that.
const char *const schema_table =
    "CREATE TABLE IF NOT EXISTS api_calls (    id INTEGER PRIMARY KEY AUTOINCREMENT,    timestamp TEXT NOT NULL,    "
    "session_id TEXT,    api_base_url TEXT NOT NULL,    request_json TEXT NOT NULL,    headers_json TEXT,    "
    "response_json TEXT,    model TEXT NOT NULL,    status TEXT NOT NULL,    http_status INTEGER,    error_message "
    "TEXT,    duration_ms INTEGER,    tool_count INTEGER DEFAULT 0,    created_at INTEGER NOT NULL);";
// Only plain indexes: a failure here is logged as a warning by persistence_init and the open goes
// on.
const char *const schema_indexes =
    "CREATE INDEX IF NOT EXISTS idx_api_calls_timestamp ON api_calls(timestamp);CREATE INDEX IF NOT EXISTS "
    "idx_api_calls_session_id ON api_calls(session_id);";

// Logs text and, when the caller asked for it, also hands it back through err.
void report(std::string *err, const std::string &text) {
    LOG_ERROR("%s", text.c_str());
    if (err)
        *err = text;
}

// True only for a non-null pointer to a non-empty string, so both nullptr and "" count as absent.
bool has_text(const char *s) { return s && *s; }

// The length -1 makes SQLite read up to the terminating NUL; SQLITE_TRANSIENT makes it copy the
// text, so the caller's buffer may go away before the step.
void bind_text_or_null(sqlite3_stmt *st, int idx, const char *text) {
    if (text)
        sqlite3_bind_text(st, idx, text, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(st, idx);
}

// Binds with the string's size rather than -1, so the whole std::string is stored; nullopt becomes
// SQL NULL.
void bind_string_or_null(sqlite3_stmt *st, int idx, const std::optional<std::string> &text) {
    if (text)
        sqlite3_bind_text(st, idx, text->data(), (int)text->size(), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(st, idx);
}

// ---- keeping credentials out of the file ----

// Header names whose values are credentials whatever they look like.
bool is_secret_header(std::string name) {
    // name is taken by value, so lowering it here leaves the caller's string alone and makes the
    // match case-insensitive, e.g. "X-Api-Key" matches "x-api-key".
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    static const char *const names[] = {"authorization", "proxy-authorization", "x-api-key", "api-key",
                                        "x-goog-api-key", "cookie", "set-cookie", "x-auth-token",
                                        "x-amz-security-token"};
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

// A copy of text without the run's key, Authorization / x-api-key header
// values and bearer tokens, then through the secret redaction. The API client
// masks its error texts the same way; the history masks again here because
// it also stores the request, the headers and the URL, which it alone sees.
std::string scrub_text(std::string_view text, std::string_view api_key) {
    // All masking goes through this one call so that the URL, bodies, headers and error text use
    // the same rules; an empty api_key is passed on unchanged.
    return redact_credentials(text, api_key);
}

// Every string in doc (keys stay), scrubbed one by one: the structure cannot
// be damaged this way, only the texts change.
void scrub_json_strings(Json &doc, std::string_view api_key) {
    // A string leaf is replaced only when scrubbing changed it, so untouched strings keep their
    // original JSON value.
    if (doc.is_string()) {
        const std::string &s = doc.get_ref<const std::string &>();
        std::string clean = scrub_text(s, api_key);
        if (clean != s)
            doc = clean;
        return;
    }
    // Iterating an object visits its values, never its keys, which is why keys are left as they
    // are.
    if (doc.is_array() || doc.is_object())
        for (Json &child : doc)
            scrub_json_strings(child, api_key);
}

// A request or reply body with credentials removed. A service may echo the
// key in an error body ("Incorrect API key provided: ..."), so replies are
// scrubbed like requests. Both are read again (to resume the session, by the
// dumps), so a JSON text must stay valid JSON: when masking the whole text
// would break it, each string is masked on its own instead.
std::string scrub_body(std::string_view body, std::string_view api_key) {
    // Fast path: when nothing was masked the body is returned as it came in, with no JSON parse at
    // all.
    std::string clean = scrub_text(body, api_key);
    if (clean == body)
        return clean;
    Json original = json_parse(body);
    if (original.is_discarded())
        return clean;  // it was not JSON to begin with
    // Masking the whole text is kept when the result still parses, so the stored body stays as
    // close to the original as possible.
    Json check = json_parse(clean);
    if (!check.is_discarded())
        return clean;
    // Only when whole-text masking broke the JSON, for example by replacing a span that crossed a
    // quote, is each string masked separately and the document dumped again.
    scrub_json_strings(original, api_key);
    return json_dump(original);
}

// Response headers with every credential-bearing value masked.
std::optional<std::string> scrub_headers(const char *headers, std::string_view api_key) {
    // No headers stays no headers (nullopt, stored as SQL NULL); it is not turned into an empty
    // string.
    if (!headers)
        return std::nullopt;
    Json doc = json_parse(headers);
    // Headers that are not a JSON array are masked as plain text instead of being dropped.
    if (doc.is_discarded() || !doc.is_array())
        return scrub_text(headers, api_key);
    // Each entry is expected to be an object with string "name" and "value"; entries of any other
    // shape are skipped and keep whatever they held.
    for (Json &h : doc) {
        if (!h.is_object())
            continue;
        auto name = h.find("name");
        auto value = h.find("value");
        if (value == h.end() || !value->is_string())
            continue;
        // A named credential header has its whole value replaced; any other header value still
        // goes through the text masking, which can catch a key echoed in an unexpected place.
        if (name != h.end() && name->is_string() && is_secret_header(name->get<std::string>())) {
            *value = "[REDACTED]";
            continue;
        }
        *value = scrub_text(value->get<std::string>(), api_key);
    }
    return json_dump(doc);
}

// The header's value as a whole non-negative decimal number, else -1.
long long header_count(const Json &headers, const char *wanted) {
    // Expects the same array of {name, value} objects that scrub_headers writes; anything else
    // gives -1.
    if (!headers.is_array())
        return -1;
    for (const Json &h : headers) {
        if (!h.is_object())
            continue;
        auto name = h.find("name");
        auto value = h.find("value");
        if (name == h.end() || !name->is_string() || value == h.end() || !value->is_string())
            continue;
        // Header names are compared case-insensitively, and only the first entry with that name is
        // looked at.
        if (strcasecmp(name->get_ref<const std::string &>().c_str(), wanted) != 0)
            continue;
        const std::string &v = value->get_ref<const std::string &>();
        // At most 18 digits always fits in long long, so strtoll cannot overflow; e.g. "1234"
        // gives 1234, while "", "12a" or "-5" give -1.
        if (v.empty() || v.size() > 18)
            return -1;
        for (char c : v)
            if (c < '0' || c > '9')
                return -1;
        return strtoll(v.c_str(), nullptr, 10);
    }
    return -1;
}

void log_token_usage(PersistenceDB *p, int64_t api_call_id, const char *session_id, const char *status,
                     const char *response_json, const std::optional<std::string> &headers_json) {
    // Only calls with status "success" and a reply body carry token figures.
    if (strcmp(status, "success") != 0 || !response_json) {
        LOG_DEBUG("Skipping token usage logging - status=%s, response_json=%s", status,
                  response_json ? "present" : "NULL");
        return;
    }
    // This may be the first use of the token database, and it opens the file here.
    TokenUsageDB *token_db = persistence_token_db(p);
    if (!token_db) {
        LOG_DEBUG("Skipping token usage logging - token usage database not initialized");
        return;
    }
    TokenUsageCounts c;
    // When the reply cannot be read for counts, nothing is logged at all, not even a zero row.
    if (token_usage_extract_from_response(response_json, &c) != 0)
        return;
    // The header fallback is tried only when the body gave no counts at all; a header value that
    // is present but invalid leaves the zero in place.
    if (c.prompt == 0 && c.completion == 0 && c.total == 0 && c.cached == 0 && headers_json) {
        Json headers = json_parse(*headers_json);
        long long prompt = header_count(headers, "fireworks-prompt-tokens");
        if (prompt >= 0) {
            c.prompt = prompt;
            LOG_DEBUG("Fireworks fallback: prompt_tokens=%lld from header", prompt);
        }
        long long cached = header_count(headers, "fireworks-cached-prompt-tokens");
        if (cached >= 0)
            c.cached = cached;
    }
    // Derives a missing total: prompt 100, completion 0, total 0 gives total 100. A non-zero total
    // from the reply is kept as it is.
    if (c.prompt > 0 && c.total == 0)
        c.total = c.prompt + c.completion;
    if (!has_text(session_id))
        LOG_WARN("Creating token usage record with NULL session_id for api_call_id=%lld. This indicates a potential "
                 "bug in session tracking.",
                 (long long)api_call_id);
    // A failure here is only logged; the history row has already been committed and stays.
    if (token_usage_db_log(token_db, api_call_id, session_id, c) != 0)
        LOG_WARN("Failed to log token usage to separate database");
}

// Shared by both public recording paths. state supplies the run's key for masking; with a null
// state the key is empty and only the other masking rules apply. Returns -1 when an argument is
// missing or the insert fails, and writes the new row id to out_id only on success.
int log_call(PersistenceDB *p, const ConversationState *state, const char *session_id, const char *api_base_url,
             const char *request_json, const char *headers_json, const char *response_json, const char *model,
             const char *status, int http_status, const char *error_message, int64_t duration_ms, int tool_count,
             int64_t *out_id) {
    // session_id, headers_json, response_json and error_message may be null and are stored as
    // NULL; the other texts are required.
    if (!p || !p->db || !api_base_url || !request_json || !model || !status) {
        LOG_ERROR("[Persistence] Missing argument for API call record");
        return -1;
    }
    // Secrets come out before the mutex is taken: the masking is the slow part.
    const std::string_view key = state ? std::string_view(state->api_key) : std::string_view();
    std::string url = scrub_text(api_base_url, key);
    std::string request = scrub_body(request_json, key);
    std::optional<std::string> response;
    if (response_json)
        response = scrub_body(response_json, key);
    std::optional<std::string> headers = scrub_headers(headers_json, key);
    std::optional<std::string> error;
    if (error_message)
        error = scrub_text(error_message, key);

    // One clock read gives both the readable local-time timestamp column and created_at, the epoch
    // seconds that retention and session ordering use.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    int64_t id = 0;
    {
        // The lock covers only prepare, bind, step and reading the row id;
        // sqlite3_last_insert_rowid is per connection, so it must be read before another thread
        // inserts.
        std::lock_guard<std::mutex> lock(p->mutex);
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                               "INSERT INTO api_calls (timestamp, session_id, api_base_url, "
                                               "request_json, headers_json, response_json, model, status, http_status, "
                                               "error_message, duration_ms, tool_count, created_at) VALUES (?, ?, ?, "
                                               "?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
        if (!st)
            return -1;
        sqlite3_stmt *s = st.get();
        sqlite3_bind_text(s, 1, stamp, -1, SQLITE_TRANSIENT);
        // An empty session id is stored as NULL, the same as a missing one.
        bind_text_or_null(s, 2, has_text(session_id) ? session_id : nullptr);
        sqlite3_bind_text(s, 3, url.data(), (int)url.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, request.data(), (int)request.size(), SQLITE_TRANSIENT);
        bind_string_or_null(s, 5, headers);
        bind_string_or_null(s, 6, response);
        sqlite3_bind_text(s, 7, model, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 8, status, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 9, http_status);
        bind_string_or_null(s, 10, error);
        sqlite3_bind_int64(s, 11, duration_ms);
        sqlite3_bind_int(s, 12, tool_count);
        sqlite3_bind_int64(s, 13, (sqlite3_int64)now);
        if (sqlite3_step(s) != SQLITE_DONE) {
            LOG_ERROR("Failed to insert record: %s", sqlite3_errmsg(p->db.get()));
            return -1;
        }
        // The id links the token-usage row to this call.
        id = sqlite3_last_insert_rowid(p->db.get());
    }
    if (out_id)
        *out_id = id;
    // Called after the lock is released: the token database has its own connection and may be
    // opened here for the first time. It receives the scrubbed headers but the raw reply text,
    // which it only reads for counts.
    log_token_usage(p, id, session_id, status, response_json, headers);
    return 0;
}

// Leading blanks dropped, each run of space, tab, CR and LF made one space, at
// most max characters (UTF-8 sequences are not split), a trailing space removed.
std::optional<std::string> condense(std::string_view text, size_t max) {
    // chars counts characters, not bytes: a multi-byte UTF-8 sequence counts as one toward max.
    std::string out;
    size_t chars = 0;
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A space is only remembered, never written straight away, so leading blanks vanish
            // (out is still empty) and a run of blanks becomes one space.
            pending_space = !out.empty();
            ++i;
            continue;
        }
        if (pending_space) {
            // The pending space counts toward max too; e.g. "  hi\n\n there" with max 3 gives
            // "hi", then " " makes three, the loop stops, and the trailing space is removed.
            if (chars >= max)
                break;
            out += ' ';
            ++chars;
            pending_space = false;
        }
        if (chars >= max)
            break;
        size_t len = 1;
        // The lead byte gives the sequence length; a stray continuation byte counts as a one-byte
        // character of its own.
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        // Clamps a sequence cut short at the end of the text so substr never reads past it.
        len = std::min(len, text.size() - i);
        out.append(text.substr(i, len));
        i += len;
        ++chars;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    // Text that was all blanks gives nullopt, not an empty string.
    if (out.empty())
        return std::nullopt;
    return out;
}

// The first column of the first row of sql (whose one parameter is the
// session id): nullopt when there is no row, the value is NULL, or the read
// failed (logged, naming what). The caller holds p->mutex.
std::optional<std::string> read_session_text(PersistenceDB *p, const char *sql, const char *session_id,
                                             const char *what) {
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), sql);
    if (!st)
        return std::nullopt;
    sqlite3_bind_text(st.get(), 1, session_id, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            LOG_ERROR("[Persistence] Failed to read %s: %s", what, sqlite3_errmsg(p->db.get()));
        return std::nullopt;
    }
    // The text pointer is read before the byte count, as SQLite requires, so the length matches
    // the text returned.
    const unsigned char *text = sqlite3_column_text(st.get(), 0);
    if (!text)
        return std::nullopt;
    return std::string((const char *)text, (size_t)sqlite3_column_bytes(st.get(), 0));
}

// Why the start-up open failed, for the front end to tell the user: the
// opener runs on a loader thread that must not write to the screen itself.
std::mutex g_open_error_mutex;
// Empty after a successful open; otherwise holds the message from the last failed
// persistence_open_default.
std::string g_open_error;

// What retention trims, and how it says so in the log.
const SqliteRetention k_retention = {"api_calls", "created_at", "Rotated database",
                                     "Database vacuum completed successfully", "Auto-rotation completed"};

}  // namespace

// A non-empty path from the environment wins over everything else. An empty or missing value falls
// through to the data folder.
std::optional<std::string> persistence_get_default_path() {
    const char *env = getenv("VORNIX_DB_PATH");
    if (env && *env)
        return std::string(env);
    // No other place is tried when the data directory cannot be used: the
    // working tree is the user's project, and a folder elsewhere would split
    // the history from its token figures and the memory, which stay off.
    std::string path;
    if (data_dir_file_path(&path, "api_calls.db") == 0)
        return path;
    // nullopt means the data folder could not be used; persistence_init reads errno straight after
    // this call to explain why.
    return std::nullopt;
}

// Builds the one user-facing message that says all three stores are off, with the system's text
// for errnum.
std::string persistence_data_dir_unusable(int errnum) {
    return "the data folder " + data_dir_get_base() + " cannot be used (" + std::string(strerror(errnum)) +
           "); history, token usage and memory are off";
}

// Returns a record the caller owns and must give back to persistence_close, or nullptr with err
// set. On failure the unique_ptr frees everything already opened.
PersistenceDB *persistence_init(const char *path, std::string *err) {
    auto p = std::make_unique<PersistenceDB>();
    if (has_text(path)) {
        p->path = path;
    } else {
        std::optional<std::string> def = persistence_get_default_path();
        if (!def) {
            report(err, persistence_data_dir_unusable(errno));
            return nullptr;
        }
        p->path = std::move(*def);
    }
    // sqlite_util_open fills err itself on failure, so no report is needed here.
    p->db = sqlite_util_open(p->path, err);
    if (!p->db)
        return nullptr;
    LOG_DEBUG("[Persistence] SQLite busy timeout set to %d ms", PERSISTENCE_BUSY_TIMEOUT_MS);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        std::string why;
        // A failed CREATE leaves the file as it was; the open fails rather than running on without
        // the table.
        if (sqlite_util_exec(p->db.get(), schema_table, &why) != 0) {
            report(err, "Failed to create schema: " + why + " (database " + p->path + ", left unchanged)");
            return nullptr;
        }
        if (sqlite_util_exec(p->db.get(), schema_indexes, &why) != 0)
            LOG_WARN("Failed to create index: %s", why.c_str());
        // Migrations run after the base schema, because they alter api_calls, and under the mutex,
        // as migrations_run expects its caller to serialise the connection.
        if (migrations_apply(p->db.get()) != 0) {
            report(err, "Failed to apply migrations to database " + p->path);
            return nullptr;
        }
    }
    // Called after the lock above is released: sqlite_util_rotate is passed p->mutex and
    // std::mutex is not recursive, so calling it inside that block could deadlock. Its result is
    // ignored; a failed trim does not fail the open.
    persistence_auto_rotate(p.get());
    LOG_INFO("[Persistence] Opened %s", p->path.c_str());
    return p.release();
}

// Opens the token database lazily on first use. call_once runs the lambda only once, so after a
// failed open every later call returns nullptr and the warning is printed at most once.
TokenUsageDB *persistence_token_db(PersistenceDB *p) {
    if (!p)
        return nullptr;
    std::call_once(p->token_once, [p] {
        std::string token_err;
        p->token_db.reset(token_usage_db_init(nullptr, &token_err));
        if (!p->token_db) {
            // A token file that is damaged or not a database is the user's to
            // look at; it is named once here, and the summaries say the figures
            // are unavailable rather than showing zeros.
            if (!data_dir_is_no_storage_mode()) {
                LOG_WARN("Failed to initialize token usage database - token tracking will be disabled");
                fprintf(stderr, "vornix: %s; token usage is not recorded\n", token_err.c_str());
            }
        } else {
            // The token file is trimmed once, when it is first opened, the way persistence_init
            // trims the history.
            token_usage_db_auto_rotate(p->token_db.get());
        }
    });
    return p->token_db.get();
}

// Accepts nullptr. Resetting token_db first closes the token database before the unique_ptr frees
// the rest of the record.
void persistence_close(PersistenceDB *p) {
    // Token database first, then the connection, as the record's members go.
    std::unique_ptr<PersistenceDB> owned(p);
    if (owned)
        owned->token_db.reset();
}

int persistence_log_api_call(PersistenceDB *p, const char *session_id, const char *api_base_url,
                             const char *request_json, const char *headers_json, const char *response_json,
                             const char *model, const char *status, int http_status, const char *error_message,
                             int64_t duration_ms, int tool_count, int64_t *out_id) {
    // Passes no state, so masking runs without the run's key.
    return log_call(p, nullptr, session_id, api_base_url, request_json, headers_json, response_json, model, status,
                    http_status, error_message, duration_ms, tool_count, out_id);
}

int persistence_set_session_title(PersistenceDB *p, const char *session_id, const char *title) {
    if (!p || !p->db || !has_text(session_id) || !title)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    // INSERT OR REPLACE rewrites the whole row, so the subquery brings back the existing
    // created_at; for a new session COALESCE falls back to now. session_id is therefore bound
    // twice, as parameters 1 and 3.
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                           "INSERT OR REPLACE INTO sessions (session_id, title, created_at, "
                                           "updated_at) VALUES (?, ?,   COALESCE((SELECT created_at FROM sessions "
                                           "WHERE session_id = ?), ?),   ?);");
    if (!st)
        return -1;
    int64_t now = sqlite_util_now();
    sqlite3_bind_text(st.get(), 1, session_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, title, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 3, session_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), 4, now);
    sqlite3_bind_int64(st.get(), 5, now);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        LOG_ERROR("[Persistence] Failed to save session title: %s", sqlite3_errmsg(p->db.get()));
        return -1;
    }
    return 0;
}

std::optional<std::string> persistence_get_session_title(PersistenceDB *p, const char *session_id) {
    if (!p || !p->db || !has_text(session_id))
        return std::nullopt;
    std::lock_guard<std::mutex> lock(p->mutex);
    // An existing session whose title is NULL also gives nullopt, just like an unknown session.
    return read_session_text(p, "SELECT title FROM sessions WHERE session_id = ?;", session_id, "session title");
}

std::optional<std::string> persistence_extract_first_user_message(PersistenceDB *p, const char *session_id) {
    if (!p || !p->db || !has_text(session_id))
        return std::nullopt;
    std::optional<std::string> request;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        // The earliest call of the session, by created_at and then id so that calls in the same
        // second keep their order.
        request = read_session_text(p,
                                    "SELECT request_json FROM api_calls WHERE session_id = ? AND request_json IS NOT "
                                    "NULL ORDER BY created_at ASC, id ASC LIMIT 1;",
                                    session_id, "first request");
    }
    // JSON parsing and the search happen after the lock is released; only the read needs the
    // connection.
    if (!request)
        return std::nullopt;
    Json doc = json_parse(*request);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    auto messages = doc.find("messages");
    if (messages == doc.end() || !messages->is_array())
        return std::nullopt;
    for (const Json &m : *messages) {
        if (!m.is_object())
            continue;
        auto role = m.find("role");
        if (role == m.end() || !role->is_string() || role->get_ref<const std::string &>() != "user")
            continue;
        auto content = m.find("content");
        // Only the first user message is looked at: when its content is not a plain string (for
        // example an array of parts) or is empty, the result is nullopt and later messages are not
        // tried.
        if (content == m.end() || !content->is_string() || content->get_ref<const std::string &>().empty())
            return std::nullopt;
        return condense(content->get_ref<const std::string &>(), PERSISTENCE_FIRST_MESSAGE_MAX);
    }
    return std::nullopt;
}

// The table, time column and log wording come from k_retention; the row deletion is left to the
// shared helper.
int persistence_rotate_by_age(PersistenceDB *p, int days) {
    if (!p || !p->db)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    return sqlite_util_rotate_by_age(p->db.get(), k_retention, days);
}

int persistence_rotate_by_count(PersistenceDB *p, int max_records) {
    if (!p || !p->db)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    return sqlite_util_rotate_by_count(p->db.get(), k_retention, max_records);
}

// Reads the file size from the path only, without the lock or the connection; -1 when it cannot be
// read.
int64_t persistence_get_db_size(PersistenceDB *p) {
    if (!p)
        return -1;
    int64_t size = sqlite_util_file_size(p->path);
    if (size < 0)
        LOG_ERROR("[Persistence] Cannot stat %s: %s", p->path.c_str(), strerror(errno));
    return size;
}

int persistence_vacuum(PersistenceDB *p) {
    if (!p || !p->db)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    return sqlite_util_vacuum(p->db.get(), k_retention);
}

// Only the exact value "0" turns auto-rotation off; any other value leaves it on.
int persistence_auto_rotate(PersistenceDB *p) {
    if (!p || !p->db)
        return -1;
    const char *flag = getenv("VORNIX_DB_AUTO_ROTATE");
    if (flag && strcmp(flag, "0") == 0) {
        LOG_DEBUG("Auto-rotation disabled by VORNIX_DB_AUTO_ROTATE=0");
        return 0;
    }
    SqliteRetentionLimits limits;
    // Defaults when the variables are not set: 30 days, 1000 records, and 100 MB, converted here
    // to bytes (1048576 bytes per MB).
    limits.max_days = sqlite_util_env_limit("VORNIX_DB_MAX_DAYS", 30);
    limits.max_records = sqlite_util_env_limit("VORNIX_DB_MAX_RECORDS", 1000);
    limits.max_bytes = (int64_t)sqlite_util_env_limit("VORNIX_DB_MAX_SIZE_MB", 100) * 1048576;
    limits.path = p->path;
    // The helper takes the mutex itself, which is why this function holds no lock; any negative
    // result is reported as -1.
    return sqlite_util_rotate(p->db.get(), p->mutex, k_retention, limits) < 0 ? -1 : 0;
}

int persistence_get_session_token_usage(PersistenceDB *p, const char *session_id, int64_t *prompt,
                                        int64_t *completion, int64_t *cached) {
    // The outputs are zeroed first, so a caller that ignores the return value still sees zeros
    // when the figures are unavailable.
    for (int64_t *out : {prompt, completion, cached})
        if (out)
            *out = 0;
    if (!persistence_token_db(p)) {
        LOG_DEBUG("Token usage database not initialized");
        return -1;
    }
    return token_usage_db_get_session_usage(persistence_token_db(p), session_id, prompt, completion, cached);
}

int persistence_get_session_token_totals(PersistenceDB *p, const char *session_id, int64_t *prompt,
                                         int64_t *completion, int64_t *cached) {
    for (int64_t *out : {prompt, completion, cached})
        if (out)
            *out = 0;
    if (!persistence_token_db(p)) {
        LOG_DEBUG("Token usage database not initialized");
        return -1;
    }
    return token_usage_db_get_session_totals(persistence_token_db(p), session_id, prompt, completion, cached);
}

int persistence_get_last_prompt_tokens(PersistenceDB *p, const char *session_id, int64_t *prompt) {
    if (prompt)
        *prompt = 0;
    if (!persistence_token_db(p)) {
        LOG_DEBUG("Token usage database not initialized");
        // Unlike the two getters above, a missing token database is not an error here: the result
        // is 0 with prompt at zero.
        return 0;
    }
    return token_usage_db_get_last_prompt_tokens(persistence_token_db(p), session_id, prompt);
}

void persistence_record_attempt(ConversationState *state, const ApiAttemptRecord &rec) {
    if (!state || !state->persistence_db)
        return;
    // The record's texts are views; the store wants NUL-terminated copies,
    // with an empty text meaning "none".
    auto own = [](std::string_view v) { return std::string(v); };
    // A std::string_view need not end in NUL, so each view is copied into a std::string that does
    // before its c_str() is passed on.
    std::string session = own(rec.session_id), url = own(rec.api_url), request = own(rec.request_json),
                headers = own(rec.headers_json), response = own(rec.raw_response), model = own(rec.model),
                status = own(rec.status), error = own(rec.error_message);
    // log_call refuses a null request, and an empty one would become null here, so a placeholder
    // is stored instead.
    if (request.empty())
        request = PERSISTENCE_REQUEST_PLACEHOLDER;
    // The status arrives as int64_t; clamping keeps an out-of-range value at INT_MIN or INT_MAX
    // instead of letting the cast wrap.
    int http = (int)std::clamp<int64_t>(rec.http_status, INT_MIN, INT_MAX);
    // The row id is not asked for, and a failure is only logged, so recording never interrupts the
    // call that produced it.
    if (log_call(state->persistence_db, state, session.empty() ? nullptr : session.c_str(), url.c_str(),
                 request.c_str(), headers.empty() ? nullptr : headers.c_str(),
                 response.empty() ? nullptr : response.c_str(), model.c_str(), status.c_str(), http,
                 error.empty() ? nullptr : error.c_str(), rec.duration_ms, rec.tool_call_count, nullptr) != 0)
        LOG_WARN("[Persistence] Failed to record API call in history");
}

PersistenceDB *persistence_open_default() {
    std::string err;
    // Opens at the default path. The error is kept for the front end, because this runs on a
    // loader thread that must not print.
    PersistenceDB *p = persistence_init(nullptr, &err);
    std::lock_guard<std::mutex> lock(g_open_error_mutex);
    // Cleared on success; a failure that left no text gets a generic message, so a failed open
    // never reads as empty.
    g_open_error = p ? std::string() : (err.empty() ? std::string("the history database could not be opened") : err);
    return p;
}

std::string persistence_last_open_error() {
    std::lock_guard<std::mutex> lock(g_open_error_mutex);
    return g_open_error;
}

// Gives other code the same body masking that the history uses.
std::string persistence_scrub_body(std::string_view body, std::string_view api_key) {
    return scrub_body(body, api_key);
}
