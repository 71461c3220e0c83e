/*
 * Lists the token-usage database's schema steps and passes them, with this database's own
 * version-table name, to the shared migration runner, which also answers the current-version
 * query.
 */
#include "storage/token_usage_db_migrations.hpp"

#include <string>

#include "storage/migrations.hpp"
#include "storage/sqlite_util.hpp"
#include "util/logger.hpp"

namespace {

const char *const version_table = "token_usage_schema_version";

const char *const create_metadata_table =
    "CREATE TABLE IF NOT EXISTS token_usage_metadata (    id INTEGER PRIMARY KEY AUTOINCREMENT,    "
    "metadata_json TEXT NOT NULL,    metadata_hash TEXT UNIQUE,    created_at INTEGER NOT NULL);";

// Version 1 creates the metadata table, then adds metadata_id to token_usage. The index is
// optional: if it fails, the step only warns and still returns 0, so the version counts as applied
// without the index.
int migration_001(sqlite3 *db) {
    std::string err;
    if (sqlite_util_exec(db, create_metadata_table, &err) != 0) {
        LOG_ERROR("TokenUsageMigration 001 failed: %s", err.c_str());
        return -1;
    }
    // A database whose CREATE TABLE already had the column counts as done.
    if (sqlite_util_exec(db, "ALTER TABLE token_usage ADD COLUMN metadata_id INTEGER;", &err) != 0 &&
        err.find("duplicate column name") == std::string::npos) {
        LOG_ERROR("TokenUsageMigration 001 failed: %s", err.c_str());
        return -1;
    }
    if (sqlite_util_exec(db, "CREATE INDEX IF NOT EXISTS idx_token_usage_metadata_id ON token_usage(metadata_id);",
                         &err) != 0)
        LOG_WARN("TokenUsageMigration 001 index warning: %s", err.c_str());
    return 0;
}

// Each entry pairs a version number with a description and the function that performs the step.
const Migration token_usage_migrations[] = {
    {1, "Add token_usage_metadata table and metadata_id column", migration_001},
};

}  // namespace

int token_usage_db_migrations_get_current_version(sqlite3 *db) {
    return migrations_current_version(db, version_table);
}

int token_usage_db_migrations_apply(sqlite3 *db) {
    return migrations_run(db, version_table, "TokenUsageMigration", token_usage_migrations);
}
