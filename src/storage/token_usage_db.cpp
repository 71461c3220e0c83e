/*
 * Keeps token counts per model call in a SQLite store. token_usage_db_init opens the file with a
 * page check and, holding the record's mutex, creates the tables, applies migrations and stores
 * the metadata text from the environment, whose row id every later logged row carries.
 * token_usage_extract_from_response pulls the figures out of a reply's "usage" member,
 * token_usage_db_log inserts one row per call, and the session readers return either the newest
 * row or the sums for one session. The retention functions lock the mutex and pass k_retention to
 * the shared helpers, except auto-rotation, which hands the mutex over to be taken step by step.
 */
#include "storage/token_usage_db.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "storage/token_usage_db_migrations.hpp"
#include "util/file_utils.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;

namespace {

// Logs the text, then stores it in *err when given, so the message reaches the log even for a
// caller that passes no err.
void set_err(std::string *err, std::string text) {
    LOG_ERROR("%s", text.c_str());
    if (err)
        *err = std::move(text);
}

// What retention trims, and how it says so in the log.
const SqliteRetention k_retention = {"token_usage", "created_at", "Token usage DB rotated",
                                     "Token usage database vacuum completed",
                                     "Token usage DB auto-rotation completed"};

// SQLite reads a NULL column as 0 here, so a missing figure becomes 0.
int64_t column_or_zero(sqlite3_stmt *st, int col) { return (int64_t)sqlite3_column_int64(st, col); }

// A nullptr and an empty string both count as no session.
bool has_session(const char *session_id) { return session_id && *session_id; }

// Reads the first row of sql (whose one parameter is the session id) into
// outs, one column each; outputs that are nullptr are skipped. Every output is
// 0 first, and stays 0 when there is no row or no session. what names the
// read in the error message.
int read_session_counts(TokenUsageDB *t, const char *session_id, const char *sql, const char *what,
                        std::initializer_list<int64_t *> outs) {
    // Zeroing comes before every early return, so callers see 0 on errors and empty results alike.
    for (int64_t *p : outs)
        if (p)
            *p = 0;
    if (!t || !t->db)
        return -1;
    // No session is an empty answer, not a failure: 0 with all outputs 0.
    if (!has_session(session_id))
        return 0;
    // The lock is taken only after the cheap checks, so nothing waits on the mutex when there is
    // nothing to read.
    std::lock_guard<std::mutex> lock(t->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(t->db.get(), sql);
    if (!st)
        return -1;
    sqlite3_bind_text(st.get(), 1, session_id, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st.get());
    // No matching row leaves the outputs at 0 and still succeeds.
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        LOG_ERROR("[TokenUsageDB] Failed to read %s: %s", what, sqlite3_errmsg(t->db.get()));
        return -1;
    }
    // col advances for skipped outputs too, so each output keeps its SELECT column: {prompt,
    // nullptr, cached} reads columns 0 and 2.
    int col = 0;
    for (int64_t *p : outs) {
        if (p)
            *p = column_or_zero(st.get(), col);
        col++;
    }
    return 0;
}

// Called from init with the mutex held. The text is keyed by its fnv1a_64 value printed as 16 hex
// digits (17 bytes with the terminator); INSERT OR IGNORE on the UNIQUE hash reuses an existing
// row for the same text, and the SELECT finds the id either way. On any failure metadata_id is
// left as it was.
void load_metadata(TokenUsageDB *t) {
    const char *meta = getenv("VORNIX_TOKEN_USAGE_METADATA");
    if (!meta || !*meta)
        return;
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fnv1a_64(meta));
    SqliteStmtPtr ins = sqlite_util_prepare(t->db.get(),
                                            "INSERT OR IGNORE INTO token_usage_metadata (metadata_json, metadata_hash, "
                                            "created_at) VALUES (?, ?, ?);");
    SqliteStmtPtr sel =
        sqlite_util_prepare(t->db.get(), "SELECT id FROM token_usage_metadata WHERE metadata_hash = ?;");
    if (!ins || !sel) {
        LOG_WARN("Failed to load token usage metadata from environment");
        return;
    }
    sqlite3_bind_text(ins.get(), 1, meta, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins.get(), 2, hash, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins.get(), 3, sqlite_util_now());
    sqlite3_bind_text(sel.get(), 1, hash, -1, SQLITE_TRANSIENT);
    // The SELECT runs only after the insert finished, so it sees the new row.
    if (sqlite3_step(ins.get()) != SQLITE_DONE || sqlite3_step(sel.get()) != SQLITE_ROW) {
        LOG_WARN("Failed to load token usage metadata from environment");
        return;
    }
    t->metadata_id = sqlite3_column_int64(sel.get(), 0);
    LOG_INFO("Token usage metadata loaded: id=%lld", (long long)t->metadata_id);
}

// The two tables are required and a failure returns -1 with SQLite's message in *err; the four
// indexes only speed up lookups, so a failure there is a warning and the schema still counts as
// created.
int create_schema(sqlite3 *db, std::string *err) {
    std::string why;
    if (sqlite_util_exec(db,
                         "CREATE TABLE IF NOT EXISTS token_usage_metadata (    id INTEGER PRIMARY KEY AUTOINCREMENT,   "
                         " metadata_json TEXT NOT NULL,    metadata_hash TEXT UNIQUE,    created_at INTEGER NOT NULL);",
                         &why) != 0 ||
        sqlite_util_exec(db,
                         "CREATE TABLE IF NOT EXISTS token_usage (    id INTEGER PRIMARY KEY AUTOINCREMENT,    "
                         "api_call_id INTEGER,    session_id TEXT,    metadata_id INTEGER,    prompt_tokens BIGINT "
                         "DEFAULT 0,    completion_tokens BIGINT DEFAULT 0,    total_tokens BIGINT DEFAULT 0,    "
                         "cached_tokens BIGINT DEFAULT 0,    prompt_cache_hit_tokens BIGINT DEFAULT 0,    "
                         "prompt_cache_miss_tokens BIGINT DEFAULT 0,    created_at INTEGER NOT NULL);",
                         &why) != 0) {
        if (err)
            *err = why;
        return -1;
    }
    if (sqlite_util_exec(db,
                         "CREATE INDEX IF NOT EXISTS idx_token_usage_api_call_id ON token_usage(api_call_id);CREATE "
                         "INDEX IF NOT EXISTS idx_token_usage_session_id ON token_usage(session_id);CREATE INDEX IF "
                         "NOT EXISTS idx_token_usage_metadata_id ON token_usage(metadata_id);CREATE INDEX IF NOT "
                         "EXISTS idx_token_usage_created_at ON token_usage(created_at);",
                         &why) != 0)
        LOG_WARN("[TokenUsageDB] Failed to create index: %s", why.c_str());
    return 0;
}

// A present, numeric member as a 32-bit count; 0 otherwise.
int64_t usage_number(const Json &obj, const char *key, bool *present = nullptr) {
    // present reports whether the key held a number at all, so an explicit 0 counts as present.
    // Values are clamped to the int range: 1e12 gives INT_MAX, 5000000000 unsigned gives INT_MAX.
    if (present)
        *present = false;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return 0;
    if (present)
        *present = true;
    if (it->is_number_float()) {
        double d = it->get<double>();
        // True only for NaN, which fails both range comparisons and cannot be cast to int, so it
        // is caught first.
        if (d != d)
            return 0;
        if (d > INT_MAX)
            return INT_MAX;
        if (d < INT_MIN)
            return INT_MIN;
        // Reached only within range; the cast truncates toward zero, so 12.7 gives 12 and -0.5
        // gives 0.
        return (int64_t)(int)d;
    }
    // Checked before the signed read because unsigned values above INT64_MAX fit only in uint64_t.
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        return u > (uint64_t)INT_MAX ? INT_MAX : (int64_t)u;
    }
    int64_t v = it->get<int64_t>();
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return v;
}

}  // namespace

// ---- the token-usage database ----

std::string token_usage_db_get_default_path() {
    // A set, non-empty variable is used as given.
    const char *env = getenv("VORNIX_TOKEN_USAGE_DB_PATH");
    if (env && *env)
        return env;
    // Never the working directory: a data directory that cannot be used keeps
    // the token figures off with the history.
    std::string path;
    // On failure the empty string is returned, which init reports as an unusable data folder.
    if (data_dir_file_path(&path, "token_usage.db") == 0)
        return path;
    return std::string();
}

TokenUsageDB *token_usage_db_init(const char *path, std::string *err) {
    // Callers must cope with a null record; every function here returns -1 for one.
    if (data_dir_is_no_storage_mode()) {
        LOG_INFO("[Token Usage DB] Initialization skipped (VORNIX_NO_STORAGE=1)");
        if (err)
            *err = "storage disabled";
        return nullptr;
    }
    auto t = std::make_unique<TokenUsageDB>();
    t->path = (path && *path) ? std::string(path) : token_usage_db_get_default_path();
    if (t->path.empty()) {
        set_err(err, "the data folder " + data_dir_get_base() + " cannot be used (" + strerror(errno) + ")");
        return nullptr;
    }
    // sqlite_util_open has already logged and filled *err on failure, so nothing is added here.
    t->db = sqlite_util_open(t->path, err, /*check_pages=*/true);
    if (!t->db)
        return nullptr;
    LOG_DEBUG("[TokenUsageDB] SQLite busy timeout set to %d ms", SQLITE_UTIL_BUSY_TIMEOUT_MS);

    // The lock is declared after t, so on every early return it is released before the unique_ptr
    // frees the record and closes its connection.
    std::lock_guard<std::mutex> lock(t->mutex);
    std::string why;
    if (create_schema(t->db.get(), &why) != 0) {
        set_err(err, "Failed to create token usage schema in " + t->path + ": " + why);
        return nullptr;
    }
    // Runs after create_schema so migrations always find the base tables.
    if (token_usage_db_migrations_apply(t->db.get()) != 0) {
        set_err(err, "Failed to apply token usage migrations to " + t->path);
        return nullptr;
    }
    load_metadata(t.get());
    // Ownership passes to the caller, who gives it back through token_usage_db_close.
    return t.release();
}

// Deleting through unique_ptr closes the connection with the record; a nullptr is accepted.
void token_usage_db_close(TokenUsageDB *t) {
    // The connection closes with the record.
    std::unique_ptr<TokenUsageDB> owned(t);
}

// *out is cleared before any check, so a failed extraction leaves zero counts rather than stale
// ones.
int token_usage_extract_from_response(const char *response_json, TokenUsageCounts *out) {
    if (out)
        *out = TokenUsageCounts{};
    if (!response_json || !out)
        return -1;
    // A reply can be many megabytes of text; only its "usage" member is
    // parsed, so reading the figures costs no copy of the rest.
    const std::string_view text(response_json);
    JsonSpan span;
    // A negative result means the text could not be parsed, 0 that there is no "usage" member;
    // that case parses nothing, and the null Json then fails the object check.
    const int found = json_object_member_span(text, "usage", &span);
    if (found < 0) {
        LOG_DEBUG("token_usage_extract: failed to parse JSON response");
        return -1;
    }
    const Json usage = found > 0 ? json_parse(text.substr(span.offset, span.length)) : Json();
    if (!usage.is_object()) {
        LOG_DEBUG("token_usage_extract: no 'usage' object found in response");
        return -1;
    }
    // input_tokens and output_tokens win over prompt_tokens and completion_tokens whenever
    // present, even as 0: {"input_tokens":0,"prompt_tokens":7} gives prompt 0.
    bool present = false;
    out->prompt = usage_number(usage, "input_tokens", &present);
    if (!present)
        out->prompt = usage_number(usage, "prompt_tokens");
    out->completion = usage_number(usage, "output_tokens", &present);
    if (!present)
        out->completion = usage_number(usage, "completion_tokens");
    // The total is taken as reported, never computed from prompt plus completion; absent gives 0.
    out->total = usage_number(usage, "total_tokens");
    out->cached = usage_number(usage, "cached_tokens");
    // Unlike prompt and completion, a zero here falls through, so the first nonzero of the three
    // cached fields is kept.
    if (out->cached == 0) {
        auto details = usage.find("prompt_tokens_details");
        if (details != usage.end() && details->is_object())
            out->cached = usage_number(*details, "cached_tokens");
    }
    if (out->cached == 0)
        out->cached = usage_number(usage, "cache_read_input_tokens");
    out->cache_hit = usage_number(usage, "prompt_cache_hit_tokens");
    out->cache_miss = usage_number(usage, "prompt_cache_miss_tokens");
    return 0;
}

// Every non-null output is written even when extraction fails, so those callers also see zeros on
// -1.
int token_usage_extract_from_response(const char *response_json, int64_t *prompt, int64_t *completion,
                                      int64_t *total, int64_t *cached, int64_t *cache_hit, int64_t *cache_miss) {
    TokenUsageCounts c;
    int rc = token_usage_extract_from_response(response_json, &c);
    const std::pair<int64_t *, int64_t> outs[] = {{prompt, c.prompt}, {completion, c.completion},
                                                  {total, c.total},   {cached, c.cached},
                                                  {cache_hit, c.cache_hit}, {cache_miss, c.cache_miss}};
    for (const auto &[ptr, value] : outs)
        if (ptr)
            *ptr = value;
    return rc;
}

// A non-positive api_call_id, a missing session and an unset metadata id are stored as NULL rather
// than as a value. The statement is prepared afresh for each insert.
int token_usage_db_log(TokenUsageDB *t, int64_t api_call_id, const char *session_id, const TokenUsageCounts &c) {
    if (!t || !t->db)
        return -1;
    std::lock_guard<std::mutex> lock(t->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(t->db.get(),
                                           "INSERT INTO token_usage (api_call_id, session_id, metadata_id, "
                                           "prompt_tokens, completion_tokens, total_tokens, cached_tokens, "
                                           "prompt_cache_hit_tokens, prompt_cache_miss_tokens, created_at) VALUES (?, "
                                           "?, ?, ?, ?, ?, ?, ?, ?, ?);");
    if (!st)
        return -1;
    sqlite3_stmt *s = st.get();
    if (api_call_id > 0)
        sqlite3_bind_int64(s, 1, api_call_id);
    else
        sqlite3_bind_null(s, 1);
    if (has_session(session_id))
        sqlite3_bind_text(s, 2, session_id, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, 2);
    if (t->metadata_id > 0)
        sqlite3_bind_int64(s, 3, t->metadata_id);
    else
        sqlite3_bind_null(s, 3);
    sqlite3_bind_int64(s, 4, c.prompt);
    sqlite3_bind_int64(s, 5, c.completion);
    sqlite3_bind_int64(s, 6, c.total);
    sqlite3_bind_int64(s, 7, c.cached);
    sqlite3_bind_int64(s, 8, c.cache_hit);
    sqlite3_bind_int64(s, 9, c.cache_miss);
    // created_at in seconds drives both the age rule of retention and the newest-row ordering of
    // the readers.
    sqlite3_bind_int64(s, 10, sqlite_util_now());
    if (sqlite3_step(s) != SQLITE_DONE) {
        LOG_ERROR("[TokenUsageDB] Failed to insert token usage: %s", sqlite3_errmsg(t->db.get()));
        return -1;
    }
    LOG_DEBUG("Token usage logged: prompt=%lld, completion=%lld, cached=%lld", (long long)c.prompt,
              (long long)c.completion, (long long)c.cached);
    return 0;
}

// The readers answer for one session only. Without a session id there is
// nothing to answer for: summing every session ever recorded would show
// another conversation's figures as this one's.

int token_usage_db_get_session_usage(TokenUsageDB *t, const char *session_id, int64_t *prompt,
                                     int64_t *completion, int64_t *cached) {
    // The newest row, not a sum. Rows logged within the same second tie on created_at, so id DESC
    // picks the later insert.
    return read_session_counts(t, session_id,
                               "SELECT prompt_tokens, completion_tokens, cached_tokens FROM token_usage WHERE "
                               "session_id = ? ORDER BY created_at DESC, id DESC LIMIT 1;",
                               "session usage", {prompt, completion, cached});
}

int token_usage_db_get_session_totals(TokenUsageDB *t, const char *session_id, int64_t *prompt,
                                      int64_t *completion, int64_t *cached) {
    // With no matching rows the aggregate still returns one row of NULL sums; COALESCE turns them
    // into 0.
    return read_session_counts(t, session_id,
                               "SELECT COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0), "
                               "COALESCE(SUM(cached_tokens), 0) FROM token_usage WHERE session_id = ?;",
                               "session totals", {prompt, completion, cached});
}

int token_usage_db_get_last_prompt_tokens(TokenUsageDB *t, const char *session_id, int64_t *prompt) {
    return read_session_counts(t, session_id,
                               "SELECT prompt_tokens FROM token_usage WHERE session_id = ? ORDER BY created_at "
                               "DESC, id DESC LIMIT 1;",
                               "last prompt tokens", {prompt});
}

// Returns 1 when no row has this id, 0 when found, -1 on error. The byte length is read after the
// text so embedded NUL bytes survive; a NULL column leaves *out empty.
int token_usage_db_get_metadata_by_id(TokenUsageDB *t, int64_t id, std::string *out) {
    if (out)
        out->clear();
    if (!t || !t->db || !out)
        return -1;
    std::lock_guard<std::mutex> lock(t->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(t->db.get(), "SELECT metadata_json FROM token_usage_metadata WHERE id = ?;");
    if (!st)
        return -1;
    sqlite3_bind_int64(st.get(), 1, id);
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE)
        return 1;
    if (rc != SQLITE_ROW) {
        LOG_ERROR("[TokenUsageDB] Failed to read metadata: %s", sqlite3_errmsg(t->db.get()));
        return -1;
    }
    const unsigned char *text = sqlite3_column_text(st.get(), 0);
    if (text)
        out->assign((const char *)text, (size_t)sqlite3_column_bytes(st.get(), 0));
    return 0;
}

// The shared helper requires its caller to hold the store's mutex; this wrapper takes it.
int token_usage_db_rotate_by_age(TokenUsageDB *t, int days) {
    if (!t || !t->db)
        return -1;
    std::lock_guard<std::mutex> lock(t->mutex);
    return sqlite_util_rotate_by_age(t->db.get(), k_retention, days);
}

// Same locking as the age rule; see sqlite_util_rotate_by_count for the ordering of kept rows.
int token_usage_db_rotate_by_count(TokenUsageDB *t, int max_records) {
    if (!t || !t->db)
        return -1;
    std::lock_guard<std::mutex> lock(t->mutex);
    return sqlite_util_rotate_by_count(t->db.get(), k_retention, max_records);
}

// Needs neither the connection nor the mutex: only the file at path is measured, without its WAL,
// so recent writes still in the WAL are not counted.
int64_t token_usage_db_get_size(TokenUsageDB *t) {
    if (!t)
        return -1;
    return sqlite_util_file_size(t->path);
}

int token_usage_db_vacuum(TokenUsageDB *t) {
    if (!t || !t->db)
        return -1;
    std::lock_guard<std::mutex> lock(t->mutex);
    return sqlite_util_vacuum(t->db.get(), k_retention);
}

// Only the exact value "0" switches rotation off. The mutex is passed unlocked, so callers must
// not hold it here: sqlite_util_rotate locks it per step.
int token_usage_db_auto_rotate(TokenUsageDB *t) {
    if (!t || !t->db)
        return -1;
    const char *flag = getenv("VORNIX_DB_AUTO_ROTATE");
    if (flag && strcmp(flag, "0") == 0) {
        LOG_DEBUG("Token usage auto-rotation disabled by VORNIX_DB_AUTO_ROTATE=0");
        return 0;
    }
    // The token rows follow the history's limits when they have none of their own.
    SqliteRetentionLimits limits;
    limits.max_days = sqlite_util_env_limit("VORNIX_TOKEN_USAGE_DB_MAX_DAYS", 30);
    // The token default of 30 is replaced only by an explicit 0; the history limit may itself be
    // 0, which switches the age rule off.
    if (limits.max_days == 0)
        limits.max_days = sqlite_util_env_limit("VORNIX_DB_MAX_DAYS", 30);
    limits.max_records = sqlite_util_env_limit("VORNIX_TOKEN_USAGE_DB_MAX_RECORDS", 5000);
    if (limits.max_records == 0) {
        int history = sqlite_util_env_limit("VORNIX_DB_MAX_RECORDS", 1000);
        // The guard keeps history * 5 from overflowing: 1000 gives 5000, anything above INT_MAX /
        // 5 gives INT_MAX.
        limits.max_records = history > INT_MAX / 5 ? INT_MAX : history * 5;
    }
    // max_bytes stays 0, so the size rule is off; a positive count of deleted rows becomes 0.
    return sqlite_util_rotate(t->db.get(), t->mutex, k_retention, limits) < 0 ? -1 : 0;
}
