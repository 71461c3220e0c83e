#pragma once
// The token-usage database (token_usage.db): the token counts of every
// successful API call, read back per session for totals, the newest row and
// the size of the last prompt. Opened and closed by the history database.
//
// One mutex per handle serialises every statement.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "storage/sqlite_util.hpp"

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
// "/token_usage.db"; empty when the data directory cannot be used (nothing
// else is tried, and opening an empty path fails).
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
