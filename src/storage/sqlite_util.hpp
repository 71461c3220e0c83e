#pragma once
// The SQLite helpers every store shares: the owning wrappers for a connection
// and a statement, preparing and running statements, opening a store file
// with the settings all stores use, reading a retention limit from the
// environment, and retention itself (rotation by age, by count and by size,
// then VACUUM), parameterised by the store's table.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// How long a statement waits for another connection's lock before it fails.
inline constexpr int SQLITE_UTIL_BUSY_TIMEOUT_MS = 5000;

// ---- RAII for SQLite handles ----

struct SqliteDbClose {
    // close_v2 defers the close until stray statements are finalised instead
    // of failing with SQLITE_BUSY and leaking the connection.
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct SqliteStmtFinalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using SqliteDbPtr = std::unique_ptr<sqlite3, SqliteDbClose>;
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalize>;

// ---- statements ----

// A prepared statement, or nullptr (logged with SQLite's message; no log for
// a nullptr connection or text).
SqliteStmtPtr sqlite_util_prepare(sqlite3 *db, const char *sql);
// Runs one or more statements; 0, or -1 with SQLite's message in *err (when given).
int sqlite_util_exec(sqlite3 *db, const char *sql, std::string *err);
// Binds text (copied) to parameter index; false when SQLite refuses.
bool sqlite_util_bind_text(sqlite3_stmt *st, int index, std::string_view text);
// The text of column col of the current row; nullopt for NULL.
std::optional<std::string> sqlite_util_column_text(sqlite3_stmt *st, int col);

// ---- opening ----

// Opens a store file read-write with the settings every store uses (busy
// timeout, WAL, synchronous NORMAL). Parent folders are created (0700) and a
// new file is created 0600, so the WAL files that SQLite derives from it are
// private too. A file that is not a SQLite database, or one that cannot be
// read, is refused and left exactly as it was: nullptr, with a message naming
// the file in *err (when given) and in the log. So is a file, or a -wal, -shm
// or -journal file beside it, that is a symbolic link or another user's:
// nothing is written through a link at the file's own name (links in the
// folders above are followed; the data directory's own checks refuse those).
// With check_pages, an existing file's pages are all read first (SQLite's
// quick check) and a damaged one is refused the same way; that read grows
// with the file, so only the small stores ask for it.
SqliteDbPtr sqlite_util_open(const std::string &path, std::string *err, bool check_pages = false);

// ---- settings and time ----

// The environment integer name: unset or empty gives def; a value that is not a
// whole non-negative 32-bit number gives def with the warning
// "Invalid value for %s: '%s', using default %d".
int sqlite_util_env_limit(const char *name, int def);
// Seconds since the epoch.
int64_t sqlite_util_now();
// Size in bytes of the file at path (a WAL file beside it not counted), -1 when
// it cannot be read.
int64_t sqlite_util_file_size(const std::string &path);

// ---- retention ----

// The table one store trims, and the words its log lines begin with. Table
// and column are the store's own constant names, never outside input: an
// identifier cannot be a bound value, so they are spliced into the SQL.
struct SqliteRetention {
    const char *table;          // e.g. "api_calls"; its rows have an integer id
    const char *time_column;    // Unix seconds of each row, e.g. "created_at"
    const char *rotated_log;    // "<rotated_log>: deleted %d records ..."
    const char *vacuumed_log;   // the whole line logged after a VACUUM
    const char *completed_log;  // "<completed_log>: deleted %d total records"
};

// The limits of one pass; 0 switches a rule off.
struct SqliteRetentionLimits {
    int max_days = 0;         // rows older than this many days go
    int max_records = 0;      // only the newest this many rows stay
    int64_t max_bytes = 0;    // a larger file keeps the newest three quarters of its rows
    std::string path;         // the file whose size max_bytes limits
};

// Rows deleted that are older than days; 0 when days is 0; -1 for negative
// days or an error. The caller holds the store's mutex.
int sqlite_util_rotate_by_age(sqlite3 *db, const SqliteRetention &r, int days);
// Rows deleted to keep the newest max_records (by time, then id); 0 when the
// limit is 0 or not exceeded; -1 for a negative limit or an error. The caller
// holds the store's mutex.
int sqlite_util_rotate_by_count(sqlite3 *db, const SqliteRetention &r, int max_records);
// Rows in the table, -1 on error. The caller holds the store's mutex.
int64_t sqlite_util_count_rows(sqlite3 *db, const char *table);
// VACUUM; 0 or -1 (logged). The caller holds the store's mutex.
int sqlite_util_vacuum(sqlite3 *db, const SqliteRetention &r);
// One retention pass: age, then count, then size, each step holding mutex on
// its own so writers are not kept waiting for the whole pass; one VACUUM when
// anything was deleted. Rows deleted in all, or -1 when the age or count step
// failed (later steps are then skipped).
int sqlite_util_rotate(sqlite3 *db, std::mutex &mutex, const SqliteRetention &r,
                       const SqliteRetentionLimits &limits);
