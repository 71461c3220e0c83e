#pragma once
// Schema versions of the stores. Each store keeps a version table of its own
// (schema_version for the API-call history, token_usage_schema_version for
// token usage) and a list of numbered steps; one runner brings a database
// written by an older build up to date on its first open, each step in a
// transaction of its own.

#include <sqlite3.h>

#include <span>

// One schema step. apply runs inside the runner's transaction and returns 0
// or -1 (the transaction is then rolled back).
struct Migration {
    int version;
    const char *description;
    int (*apply)(sqlite3 *db);
};

// The highest version recorded in version_table; 0 when the table does not
// exist or is empty, -1 on error. version_table is one of the store's own
// constant names, never outside input.
int migrations_current_version(sqlite3 *db, const char *version_table);
// Applies, in order, every step above the recorded version: each one in its
// own transaction together with its row in version_table (created on first
// use). log_tag names the store in the progress lines ("[<tag>] Applying
// v%d: %s"). 0, or -1 when one failed (that one is rolled back; earlier ones
// stay). The caller serialises use of the connection.
int migrations_run(sqlite3 *db, const char *version_table, const char *log_tag, std::span<const Migration> steps);

// ---- the API-call history database ----

inline constexpr int MIGRATIONS_LATEST_VERSION = 5;

// The highest recorded version; 0 when schema_version does not exist, -1 on error.
int migrations_get_current_version(sqlite3 *db);
// Applies every migration above the current version, in order; 0, or -1 when
// one failed (that one is rolled back; earlier ones stay). The caller
// serialises use of the connection.
int migrations_apply(sqlite3 *db);
