#pragma once
// The API-call history database (api_calls.db): every request sent to a model
// service with its reply or error, the session-title table, retention, and the
// token-usage database that is opened and closed together with it.
//
// One mutex per handle serialises every statement on the connection. Modules
// that run their own statements on the history (sessions, dumps) take
// PersistenceDB::mutex for as long as they use the connection or a statement
// prepared on it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite_util.hpp"
#include "storage/token_usage_db.hpp"

struct ConversationState;

// SqliteStmtPtr, sqlite_util_prepare and sqlite_util_exec (sqlite_util.hpp)
// are there for modules that run their own statements.

// ---- the handle ----

struct PersistenceDB {
    SqliteDbPtr db;          // the connection; statements on it hold `mutex`
    std::string path;        // own copy of the database path
    std::mutex mutex;        // held by every statement on `db`
    // Opened on first use through persistence_token_db: listing, dumping or
    // resuming a session never needs it, and checking a large token file
    // whole costs more than those commands themselves.
    std::once_flag token_once;
    TokenUsageDbPtr token_db;  // nullptr until opened, or when it could not be
};

inline constexpr int PERSISTENCE_BUSY_TIMEOUT_MS = SQLITE_UTIL_BUSY_TIMEOUT_MS;
// Longest text persistence_extract_first_user_message returns.
inline constexpr size_t PERSISTENCE_FIRST_MESSAGE_MAX = 125;
// The request text stored for a call whose provider kept no request.
inline constexpr const char PERSISTENCE_REQUEST_PLACEHOLDER[] = "(request not available)";

// The database path: VORNIX_DB_PATH when non-empty, else the data directory
// (created) + "/api_calls.db"; nullopt (errno set) when the data directory
// cannot be used. No other folder is ever tried.
std::optional<std::string> persistence_get_default_path();
// The line that says the data directory cannot be used, for errno errnum, and
// that every store is off.
std::string persistence_data_dir_unusable(int errnum);

// Opens (creating when missing) the database at path, or at the default path
// for nullptr/empty; applies the schema and migrations and runs
// auto-rotation (the token-usage database opens on first use). nullptr on failure, with the reason logged
// and, when err is given, written there for the user (a file that is not a
// database is named and left untouched).
PersistenceDB *persistence_init(const char *path, std::string *err = nullptr);
// The token-usage database of the handle, opened (with auto-rotation) on the
// first call; nullptr when it cannot be used, which is said once on stderr.
TokenUsageDB *persistence_token_db(PersistenceDB *p);
// Closes the token database and the connection and frees the handle; accepts nullptr.
void persistence_close(PersistenceDB *p);

struct PersistenceDBClose {
    void operator()(PersistenceDB *p) const { persistence_close(p); }
};
using PersistenceDbPtr = std::unique_ptr<PersistenceDB, PersistenceDBClose>;

// Records one API call; session_id, headers_json, response_json and
// error_message may be nullptr (stored as NULL). request_json and
// error_message are stored with credentials removed; headers_json holds the
// response headers. Token usage of a successful call goes to the token
// database afterwards. 0 (the new row id in *out_id when given), or -1 when a
// required argument is missing or the insert fails.
int persistence_log_api_call(PersistenceDB *p, const char *session_id, const char *api_base_url,
                             const char *request_json, const char *headers_json, const char *response_json,
                             const char *model, const char *status, int http_status, const char *error_message,
                             int64_t duration_ms, int tool_count, int64_t *out_id = nullptr);

// Stores the session's title, keeping its first created_at; 0 or -1.
int persistence_set_session_title(PersistenceDB *p, const char *session_id, const char *title);
// The stored title, or nullopt (none stored, NULL title, error).
std::optional<std::string> persistence_get_session_title(PersistenceDB *p, const char *session_id);
// The first user message of the session's earliest request, condensed to one
// line of at most 125 characters; nullopt when there is none or it is blank.
std::optional<std::string> persistence_extract_first_user_message(PersistenceDB *p, const char *session_id);

// Rows deleted that are older than days; 0 when days is 0; -1 for negative
// days or an error.
int persistence_rotate_by_age(PersistenceDB *p, int days);
// Rows deleted to keep the newest max_records; 0 when the limit is 0 or not
// exceeded; -1 on error.
int persistence_rotate_by_count(PersistenceDB *p, int max_records);
// Size in bytes of the main database file (the WAL not counted), -1 on error.
int64_t persistence_get_db_size(PersistenceDB *p);
// 0 or -1.
int persistence_vacuum(PersistenceDB *p);
// Applies VORNIX_DB_AUTO_ROTATE / _MAX_DAYS / _MAX_RECORDS / _MAX_SIZE_MB; 0 or -1.
int persistence_auto_rotate(PersistenceDB *p);

// Forwarded to the token database. Outputs are set to 0 first. Without a
// session id (nullptr or empty) they stay 0: one session's figures never
// include another's. usage and totals: 0 or -1 (-1 also without a token
// database, so no summary shows zeros it never read); last prompt: 0 or -1 (0
// without a token database).
int persistence_get_session_token_usage(PersistenceDB *p, const char *session_id, int64_t *prompt,
                                        int64_t *completion, int64_t *cached);
int persistence_get_session_token_totals(PersistenceDB *p, const char *session_id, int64_t *prompt,
                                         int64_t *completion, int64_t *cached);
int persistence_get_last_prompt_tokens(PersistenceDB *p, const char *session_id, int64_t *prompt);

// ---- what the API client hands over ----

// One attempt as the API-call history stores it. Empty texts mean "none".
struct ApiAttemptRecord {
    std::string_view session_id;
    std::string_view api_url;
    std::string_view request_json;  // "(request not available)" when the provider kept none
    std::string_view headers_json;
    std::string_view raw_response;
    std::string_view model;
    std::string_view status;         // "success" or "error"
    int64_t http_status = 0;
    std::string_view error_message;  // scrubbed of secrets
    int64_t duration_ms = 0;
    int tool_call_count = 0;
};

// Records one attempt of the API client in the state's history database
// (nothing when state->persistence_db is not open), with the state's key and
// other credentials removed; a failure is only logged.
void persistence_record_attempt(ConversationState *state, const ApiAttemptRecord &record);
// Opens the history database at its default path, as the background loader
// does at start-up; nullptr on failure, with the reason kept for
// persistence_last_open_error.
PersistenceDB *persistence_open_default();
// Why the last persistence_open_default failed (naming the file), or empty
// when it opened or was never tried.
std::string persistence_last_open_error();

// A request or reply body with credentials removed as the history stores it:
// api_key (when at least 8 bytes), Authorization / x-api-key values, bearer
// tokens and every secret the redaction recognises or knows. A JSON text
// stays valid JSON.
std::string persistence_scrub_body(std::string_view body, std::string_view api_key);
