#pragma once
// Schema versions of the token-usage database (token_usage_schema_version).

#include <sqlite3.h>

inline constexpr int TOKEN_USAGE_DB_LATEST_VERSION = 1;

// The highest recorded version; 0 when the version table is missing or empty, -1 on error.
int token_usage_db_migrations_get_current_version(sqlite3 *db);
// Applies the migrations above the current version, each in one transaction;
// 0 or -1. The caller serialises use of the connection.
int token_usage_db_migrations_apply(sqlite3 *db);
