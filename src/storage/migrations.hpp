#pragma once
// Schema versions of the API-call history database. Each migration runs in a
// transaction of its own and records itself in schema_version, so a database
// written by an older build is brought up to date on its first open.

#include <sqlite3.h>

inline constexpr int MIGRATIONS_LATEST_VERSION = 4;

// The highest recorded version; 0 when schema_version does not exist, -1 on error.
int migrations_get_current_version(sqlite3 *db);
// Applies every migration above the current version, in order; 0, or -1 when
// one failed (that one is rolled back; earlier ones stay). The caller
// serialises use of the connection.
int migrations_apply(sqlite3 *db);
