#include "storage/migrations.hpp"

#include <string>
#include <string_view>

#include "storage/sqlite_util.hpp"
#include "util/logger.hpp"

namespace {

// ---- the runner shared by every store ----

void rollback(sqlite3 *db, const char *log_tag) {
    std::string err;
    if (sqlite_util_exec(db, "ROLLBACK;", &err) != 0)
        LOG_WARN("[%s] Rollback failed: %s", log_tag, err.c_str());
}

// version_table is always one of the stores' own constant names, never outside
// input: an identifier cannot be a bound value, so it is spliced in; every value
// is bound.
int record_version(sqlite3 *db, const char *version_table, const Migration &m) {
    const std::string table(version_table);
    const std::string create = "CREATE TABLE IF NOT EXISTS " + table +
                               " (    version INTEGER PRIMARY KEY,    description TEXT NOT NULL,    applied_at INTEGER "
                               "NOT NULL);";
    std::string err;
    if (sqlite_util_exec(db, create.c_str(), &err) != 0) {
        LOG_ERROR("Failed to create %s table: %s", version_table, err.c_str());
        return -1;
    }
    const std::string insert =
        "INSERT OR REPLACE INTO " + table + " (version, description, applied_at) VALUES (?, ?, ?);";
    SqliteStmtPtr st = sqlite_util_prepare(db, insert.c_str());
    if (!st) {
        LOG_ERROR("Failed to prepare %s insert: %s", version_table, sqlite3_errmsg(db));
        return -1;
    }
    sqlite3_bind_int(st.get(), 1, m.version);
    sqlite3_bind_text(st.get(), 2, m.description, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.get(), 3, sqlite_util_now());
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        LOG_ERROR("Failed to record %s: %s", version_table, sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

// One migration in its own transaction. The version is read again once the
// write lock is held: another process opening the same file at the same
// moment may have applied it meanwhile.
int apply_one(sqlite3 *db, const char *version_table, const char *log_tag, const Migration &m) {
    std::string err;
    // IMMEDIATE takes the write lock up front (waiting through the busy
    // timeout); a deferred transaction that read first could be refused the
    // upgrade at once when another process commits in between.
    if (sqlite_util_exec(db, "BEGIN IMMEDIATE TRANSACTION;", &err) != 0) {
        LOG_ERROR("Failed to begin migration transaction: %s", err.c_str());
        return -1;
    }
    int current = migrations_current_version(db, version_table);
    if (current < 0) {
        rollback(db, log_tag);
        return -1;
    }
    if (current >= m.version) {
        rollback(db, log_tag);
        return 0;
    }
    LOG_INFO("[%s] Applying v%d: %s", log_tag, m.version, m.description);
    if (m.apply(db) != 0) {
        LOG_ERROR("%s v%d failed, rolling back", log_tag, m.version);
        rollback(db, log_tag);
        return -1;
    }
    if (record_version(db, version_table, m) != 0) {
        LOG_ERROR("Failed to update schema version, rolling back");
        rollback(db, log_tag);
        return -1;
    }
    if (sqlite_util_exec(db, "COMMIT;", &err) != 0) {
        LOG_ERROR("Failed to commit migration: %s", err.c_str());
        rollback(db, log_tag);
        return -1;
    }
    LOG_INFO("[%s] Successfully applied v%d", log_tag, m.version);
    return 0;
}

// ---- the API-call history database's steps ----

bool contains(const std::string &text, std::string_view what) { return text.find(what) != std::string::npos; }

// An ALTER TABLE that adds a column which is already there: a database made by
// a build whose CREATE TABLE had the column from the start.
int add_column(sqlite3 *db, const char *sql, const char *tag) {
    std::string err;
    if (sqlite_util_exec(db, sql, &err) == 0 || contains(err, "duplicate column name"))
        return 0;
    LOG_ERROR("Migration %s failed: %s", tag, err.c_str());
    return -1;
}

void create_index(sqlite3 *db, const char *sql, const char *tag) {
    std::string err;
    if (sqlite_util_exec(db, sql, &err) != 0)
        LOG_WARN("Migration %s index warning: %s", tag, err.c_str());
}

bool table_exists(sqlite3 *db, const char *name) {
    SqliteStmtPtr st = sqlite_util_prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
    if (!st)
        return false;
    sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
    return sqlite3_step(st.get()) == SQLITE_ROW;
}

int migration_001(sqlite3 *db) {
    if (add_column(db, "ALTER TABLE api_calls ADD COLUMN session_id TEXT;", "001") != 0)
        return -1;
    create_index(db, "CREATE INDEX IF NOT EXISTS idx_api_calls_session_id ON api_calls(session_id);", "001");
    return 0;
}

int migration_002(sqlite3 *db) {
    return add_column(db, "ALTER TABLE api_calls ADD COLUMN headers_json TEXT;", "002");
}

int migration_003(sqlite3 *db) {
    if (!table_exists(db, "token_usage")) {
        LOG_INFO("Migration 003: token_usage table not found (moved to separate database), skipping");
        return 0;
    }
    if (add_column(db, "ALTER TABLE token_usage ADD COLUMN session_id TEXT;", "003") != 0)
        return -1;
    create_index(db, "CREATE INDEX IF NOT EXISTS idx_token_usage_session_id ON token_usage(session_id);", "003");
    return 0;
}

int migration_004(sqlite3 *db) {
    std::string err;
    if (sqlite_util_exec(db,
                         "CREATE TABLE IF NOT EXISTS sessions (    session_id TEXT PRIMARY KEY,    title TEXT,    "
                         "created_at INTEGER NOT NULL,    updated_at INTEGER NOT NULL);",
                         &err) != 0 &&
        !contains(err, "already exists")) {
        LOG_ERROR("Migration 004 failed: %s", err.c_str());
        return -1;
    }
    create_index(db, "CREATE INDEX IF NOT EXISTS idx_sessions_created_at ON sessions(created_at);", "004");
    return 0;
}

// The session list and the dumps read each session's calls in the order they
// were recorded, and the list shows each session's earliest time stamp and
// the model of its first call. With all of that in one index neither reads
// the table itself, whose rows hold whole requests. It takes the place of
// the (session_id, created_at, id) index that earlier versions made at every
// open, of which it is a widening.
int migration_005(sqlite3 *db) {
    create_index(db,
                 "CREATE INDEX IF NOT EXISTS idx_api_calls_session_listing ON api_calls(session_id, created_at, id, "
                 "timestamp, model);",
                 "005");
    create_index(db, "DROP INDEX IF EXISTS idx_api_calls_session_created;", "005");
    return 0;
}

const Migration history_migrations[] = {
    {1, "Add session_id column to api_calls table", migration_001},
    {2, "Add headers_json column to api_calls table", migration_002},
    {3, "Add session_id column to token_usage table", migration_003},
    {4, "Create sessions table for session-level metadata", migration_004},
    {5, "Index api_calls for the session list", migration_005},
};

}  // namespace

int migrations_current_version(sqlite3 *db, const char *version_table) {
    if (!db || !version_table)
        return -1;
    const std::string table(version_table);
    SqliteStmtPtr exists = sqlite_util_prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
    if (exists)
        sqlite3_bind_text(exists.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (!exists) {
        LOG_ERROR("Failed to check %s table: %s", version_table, sqlite3_errmsg(db));
        return -1;
    }
    int rc = sqlite3_step(exists.get());
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        LOG_ERROR("Failed to check %s table: %s", version_table, sqlite3_errmsg(db));
        return -1;
    }
    const std::string read_sql = "SELECT version FROM " + table + " ORDER BY version DESC LIMIT 1;";
    SqliteStmtPtr st = sqlite_util_prepare(db, read_sql.c_str());
    if (!st) {
        LOG_ERROR("Failed to read %s: %s", version_table, sqlite3_errmsg(db));
        return -1;
    }
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int(st.get(), 0);
    if (rc == SQLITE_DONE)
        return 0;
    LOG_ERROR("Failed to read %s: %s", version_table, sqlite3_errmsg(db));
    return -1;
}

int migrations_run(sqlite3 *db, const char *version_table, const char *log_tag, std::span<const Migration> steps) {
    if (!db || !version_table || !log_tag)
        return -1;
    int current = migrations_current_version(db, version_table);
    if (current < 0)
        return -1;
    for (const Migration &m : steps) {
        if (m.version <= current)
            continue;
        if (apply_one(db, version_table, log_tag, m) != 0)
            return -1;
    }
    return 0;
}

int migrations_get_current_version(sqlite3 *db) { return migrations_current_version(db, "schema_version"); }

int migrations_apply(sqlite3 *db) { return migrations_run(db, "schema_version", "Migration", history_migrations); }
