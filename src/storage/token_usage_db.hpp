#pragma once
// The token-usage database (token_usage.db): the token counts of every
// successful API call, read back per session for totals, the newest row and
// the size of the last prompt. Opened and closed by the history database.
//
// One mutex per handle serialises every statement.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// ---- RAII for SQLite handles, shared by the storage modules ----

struct SqliteDbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct SqliteStmtFinalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using SqliteDbPtr = std::unique_ptr<sqlite3, SqliteDbClose>;
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalize>;

// A prepared statement, or nullptr (logged with SQLite's message).
SqliteStmtPtr storage_prepare(sqlite3 *db, const char *sql);
// Runs one or more statements; 0, or -1 with SQLite's message in *err (when given).
int storage_exec(sqlite3 *db, const char *sql, std::string *err);
// Opens a store file read-write with the settings every store uses (busy
// timeout, WAL, synchronous NORMAL). Parent folders are created (0700) and a
// new file is created 0600, so the WAL files that SQLite derives from it are
// private too. A file that is not a SQLite database, or one that cannot be
// read, is refused and left exactly as it was: nullptr, with a message naming
// the file in *err (when given) and in the log.
SqliteDbPtr storage_open_database(const std::string &path, std::string *err);
// The environment integer name: unset or empty gives def; a value that is not a
// whole non-negative 32-bit number gives def with the warning
// "Invalid value for %s: '%s', using default %d".
int storage_env_limit(const char *name, int def);
// Seconds since the epoch.
int64_t storage_now();

struct TokenUsageDB;
void token_usage_db_close(TokenUsageDB *t);
struct TokenUsageDBClose {
    void operator()(TokenUsageDB *t) const { token_usage_db_close(t); }
};
using TokenUsageDbPtr = std::unique_ptr<TokenUsageDB, TokenUsageDBClose>;

struct TokenUsageDB {
    SqliteDbPtr db;            // statements on it hold `mutex`
    std::string path;
    int64_t metadata_id = 0;   // this run's metadata row; 0 when none
    std::mutex mutex;          // held by every statement on db
};

// Counts found in one response's usage block.
struct TokenUsageCounts {
    int64_t prompt = 0;
    int64_t completion = 0;
    int64_t total = 0;
    int64_t cached = 0;
    int64_t cache_hit = 0;
    int64_t cache_miss = 0;
};

// VORNIX_TOKEN_USAGE_DB_PATH when non-empty; the data directory (created) +
// "/token_usage.db"; "./token_usage.db".
std::string token_usage_db_get_default_path();
// Opens (creating) the database at path, or the default for nullptr/empty;
// nullptr on failure or in no-storage mode. err (when given) receives a reason.
TokenUsageDB *token_usage_db_init(const char *path, std::string *err = nullptr);

// Fills out from the response's "usage" object (all 0 first); 0, or -1 when
// the text does not parse or has no usage object.
int token_usage_extract_from_response(const char *response_json, TokenUsageCounts *out);
// The same with separate outputs (any may be nullptr).
int token_usage_extract_from_response(const char *response_json, int64_t *prompt, int64_t *completion,
                                      int64_t *total, int64_t *cached, int64_t *cache_hit, int64_t *cache_miss);

// Inserts one row; api_call_id below 1 is stored as NULL; 0 or -1.
int token_usage_db_log(TokenUsageDB *t, int64_t api_call_id, const char *session_id, const TokenUsageCounts &c);

// Readers set their outputs to 0 first. A nullptr or empty session id reads
// over every row. 0 or -1.
// Counts of the session's newest row (by created_at, then id).
int token_usage_db_get_session_usage(TokenUsageDB *t, const char *session_id, int64_t *prompt,
                                     int64_t *completion, int64_t *cached);
// Sums over the session's rows.
int token_usage_db_get_session_totals(TokenUsageDB *t, const char *session_id, int64_t *prompt,
                                      int64_t *completion, int64_t *cached);
// Prompt count of the session's newest row.
int token_usage_db_get_last_prompt_tokens(TokenUsageDB *t, const char *session_id, int64_t *prompt);
// 0 with the metadata text, 1 when no such row, -1 on error.
int token_usage_db_get_metadata_by_id(TokenUsageDB *t, int64_t id, std::string *out);

// Retention, as for the history database.
int token_usage_db_rotate_by_age(TokenUsageDB *t, int days);
int token_usage_db_rotate_by_count(TokenUsageDB *t, int max_records);
int64_t token_usage_db_get_size(TokenUsageDB *t);
int token_usage_db_vacuum(TokenUsageDB *t);
int token_usage_db_auto_rotate(TokenUsageDB *t);
