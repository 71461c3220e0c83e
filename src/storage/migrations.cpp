#include "storage/migrations.hpp"

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "diag/logger.hpp"

namespace {

struct SqliteFreeMsg {
    void operator()(char *p) const { sqlite3_free(p); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Runs sql (one or more statements); 0, or -1 with SQLite's message in *err.
int exec_sql(sqlite3 *db, const char *sql, std::string *err) {
    char *raw = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
    std::unique_ptr<char, SqliteFreeMsg> msg(raw);
    if (rc == SQLITE_OK)
        return 0;
    if (err)
        *err = msg ? msg.get() : sqlite3_errstr(rc);
    return -1;
}

bool contains(const std::string &text, std::string_view what) { return text.find(what) != std::string::npos; }

// An ALTER TABLE that adds a column which is already there: a database made by
// a build whose CREATE TABLE had the column from the start.
int add_column(sqlite3 *db, const char *sql, const char *tag) {
    std::string err;
    if (exec_sql(db, sql, &err) == 0 || contains(err, "duplicate column name"))
        return 0;
    LOG_ERROR("Migration %s failed: %s", tag, err.c_str());
    return -1;
}

void create_index(sqlite3 *db, const char *sql, const char *tag) {
    std::string err;
    if (exec_sql(db, sql, &err) != 0)
        LOG_WARN("Migration %s index warning: %s", tag, err.c_str());
}

bool table_exists(sqlite3 *db, const char *name) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;", -1, &raw,
                           nullptr) != SQLITE_OK)
        return false;
    StmtPtr st(raw);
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
    if (exec_sql(db,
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

struct Migration {
    int version;
    const char *description;
    int (*apply)(sqlite3 *db);
};

const Migration migrations[] = {
    {1, "Add session_id column to api_calls table", migration_001},
    {2, "Add headers_json column to api_calls table", migration_002},
    {3, "Add session_id column to token_usage table", migration_003},
    {4, "Create sessions table for session-level metadata", migration_004},
};

const char *const create_version_table =
    "CREATE TABLE IF NOT EXISTS schema_version (    version INTEGER PRIMARY KEY,    description TEXT NOT "
    "NULL,    applied_at INTEGER NOT NULL);";

int record_version(sqlite3 *db, const Migration &m) {
    std::string err;
    if (exec_sql(db, create_version_table, &err) != 0) {
        LOG_ERROR("Failed to create schema_version table: %s", err.c_str());
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO schema_version (version, description, applied_at) VALUES (?, ?, ?);",
                           -1, &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to prepare schema version insert: %s", sqlite3_errmsg(db));
        return -1;
    }
    StmtPtr st(raw);
    sqlite3_bind_int(st.get(), 1, m.version);
    sqlite3_bind_text(st.get(), 2, m.description, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.get(), 3, (sqlite3_int64)time(nullptr));
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        LOG_ERROR("Failed to record schema version: %s", sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

void rollback(sqlite3 *db) {
    std::string err;
    if (exec_sql(db, "ROLLBACK;", &err) != 0)
        LOG_WARN("[Migration] Rollback failed: %s", err.c_str());
}

// One migration in its own transaction. The version is read again once the
// write lock is held: another process opening the same file at the same
// moment may have applied it meanwhile.
int apply_one(sqlite3 *db, const Migration &m) {
    std::string err;
    // IMMEDIATE takes the write lock up front (waiting through the busy
    // timeout); a deferred transaction that read first could be refused the
    // upgrade at once when another process commits in between.
    if (exec_sql(db, "BEGIN IMMEDIATE TRANSACTION;", &err) != 0) {
        LOG_ERROR("Failed to begin migration transaction: %s", err.c_str());
        return -1;
    }
    int current = migrations_get_current_version(db);
    if (current < 0) {
        rollback(db);
        return -1;
    }
    if (current >= m.version) {
        rollback(db);
        return 0;
    }
    LOG_INFO("[Migration] Applying v%d: %s", m.version, m.description);
    if (m.apply(db) != 0) {
        LOG_ERROR("Migration v%d failed, rolling back", m.version);
        rollback(db);
        return -1;
    }
    if (record_version(db, m) != 0) {
        LOG_ERROR("Failed to update schema version, rolling back");
        rollback(db);
        return -1;
    }
    if (exec_sql(db, "COMMIT;", &err) != 0) {
        LOG_ERROR("Failed to commit migration: %s", err.c_str());
        rollback(db);
        return -1;
    }
    LOG_INFO("[Migration] Successfully applied v%d", m.version);
    return 0;
}

}  // namespace

int migrations_get_current_version(sqlite3 *db) {
    if (!db)
        return -1;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='schema_version';", -1,
                           &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to check schema_version table: %s", sqlite3_errmsg(db));
        return -1;
    }
    StmtPtr exists(raw);
    int rc = sqlite3_step(exists.get());
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        LOG_ERROR("Failed to check schema_version table: %s", sqlite3_errmsg(db));
        return -1;
    }
    raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version ORDER BY version DESC LIMIT 1;", -1, &raw,
                           nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to read schema version: %s", sqlite3_errmsg(db));
        return -1;
    }
    StmtPtr st(raw);
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int(st.get(), 0);
    if (rc == SQLITE_DONE)
        return 0;
    LOG_ERROR("Failed to read schema version: %s", sqlite3_errmsg(db));
    return -1;
}

int migrations_apply(sqlite3 *db) {
    if (!db)
        return -1;
    int current = migrations_get_current_version(db);
    if (current < 0)
        return -1;
    for (const Migration &m : migrations) {
        if (m.version <= current)
            continue;
        if (apply_one(db, m) != 0)
            return -1;
    }
    return 0;
}
