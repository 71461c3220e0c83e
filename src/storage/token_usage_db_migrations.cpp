#include "storage/token_usage_db_migrations.hpp"

#include <ctime>
#include <memory>
#include <string>

#include "diag/logger.hpp"

namespace {

struct SqliteFreeMsg {
    void operator()(char *p) const { sqlite3_free(p); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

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

const char *const create_version_table =
    "CREATE TABLE IF NOT EXISTS token_usage_schema_version (    version INTEGER PRIMARY KEY,    description "
    "TEXT NOT NULL,    applied_at INTEGER NOT NULL);";

const char *const create_metadata_table =
    "CREATE TABLE IF NOT EXISTS token_usage_metadata (    id INTEGER PRIMARY KEY AUTOINCREMENT,    "
    "metadata_json TEXT NOT NULL,    metadata_hash TEXT UNIQUE,    created_at INTEGER NOT NULL);";

int migration_001(sqlite3 *db) {
    std::string err;
    if (exec_sql(db, create_metadata_table, &err) != 0) {
        LOG_ERROR("TokenUsageMigration 001 failed: %s", err.c_str());
        return -1;
    }
    if (exec_sql(db, "ALTER TABLE token_usage ADD COLUMN metadata_id INTEGER;", &err) != 0 &&
        err.find("duplicate column name") == std::string::npos) {
        LOG_ERROR("TokenUsageMigration 001 failed: %s", err.c_str());
        return -1;
    }
    if (exec_sql(db, "CREATE INDEX IF NOT EXISTS idx_token_usage_metadata_id ON token_usage(metadata_id);", &err) !=
        0)
        LOG_WARN("TokenUsageMigration 001 index warning: %s", err.c_str());
    return 0;
}

struct Migration {
    int version;
    const char *description;
    int (*apply)(sqlite3 *db);
};

const Migration migrations[] = {
    {1, "Add token_usage_metadata table and metadata_id column", migration_001},
};

void rollback(sqlite3 *db) {
    std::string err;
    if (exec_sql(db, "ROLLBACK;", &err) != 0)
        LOG_WARN("[TokenUsageMigration] Rollback failed: %s", err.c_str());
}

int record_version(sqlite3 *db, const Migration &m) {
    std::string err;
    if (exec_sql(db, create_version_table, &err) != 0) {
        LOG_ERROR("Failed to create token_usage_schema_version table: %s", err.c_str());
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO token_usage_schema_version (version, description, applied_at) "
                           "VALUES (?, ?, ?);",
                           -1, &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to prepare token usage schema version insert: %s", sqlite3_errmsg(db));
        return -1;
    }
    StmtPtr st(raw);
    sqlite3_bind_int(st.get(), 1, m.version);
    sqlite3_bind_text(st.get(), 2, m.description, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.get(), 3, (sqlite3_int64)time(nullptr));
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        LOG_ERROR("Failed to record token usage schema version: %s", sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

// Same shape as the history database's migrations: the write lock is taken
// first, and the version read again under it, so two processes opening a new
// file together apply each step once.
int apply_one(sqlite3 *db, const Migration &m) {
    std::string err;
    if (exec_sql(db, "BEGIN IMMEDIATE TRANSACTION;", &err) != 0) {
        LOG_ERROR("Failed to begin token usage migration: %s", err.c_str());
        return -1;
    }
    int current = token_usage_db_migrations_get_current_version(db);
    if (current < 0) {
        rollback(db);
        return -1;
    }
    if (current >= m.version) {
        rollback(db);
        return 0;
    }
    LOG_INFO("[TokenUsageMigration] Applying v%d: %s", m.version, m.description);
    if (m.apply(db) != 0 || record_version(db, m) != 0) {
        LOG_ERROR("TokenUsageMigration v%d failed, rolling back", m.version);
        rollback(db);
        return -1;
    }
    if (exec_sql(db, "COMMIT;", &err) != 0) {
        LOG_ERROR("Failed to commit token usage migration: %s", err.c_str());
        rollback(db);
        return -1;
    }
    LOG_INFO("[TokenUsageMigration] Successfully applied v%d", m.version);
    return 0;
}

}  // namespace

int token_usage_db_migrations_get_current_version(sqlite3 *db) {
    if (!db)
        return -1;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_master WHERE type='table' AND name='token_usage_schema_version';",
                           -1, &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to check token usage schema version: %s", sqlite3_errmsg(db));
        return -1;
    }
    StmtPtr exists(raw);
    int rc = sqlite3_step(exists.get());
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        LOG_ERROR("Failed to check token usage schema version: %s", sqlite3_errmsg(db));
        return -1;
    }
    raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT version FROM token_usage_schema_version ORDER BY version DESC LIMIT 1;", -1,
                           &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to read token usage schema version: %s", sqlite3_errmsg(db));
        return -1;
    }
    StmtPtr st(raw);
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int(st.get(), 0);
    if (rc == SQLITE_DONE)
        return 0;
    LOG_ERROR("Failed to read token usage schema version: %s", sqlite3_errmsg(db));
    return -1;
}

int token_usage_db_migrations_apply(sqlite3 *db) {
    if (!db)
        return -1;
    int current = token_usage_db_migrations_get_current_version(db);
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
