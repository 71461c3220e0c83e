#pragma once
// Chooses the session a command works on in the API-call history: the one
// full id a prefix typed by the user names (like a short git hash), or the
// latest session when none was typed.

#include <optional>
#include <string>

struct PersistenceDB;

// Longest reason session_resolve_partial_id writes (it fits a 256-byte buffer).
inline constexpr size_t SESSION_RESOLVE_ERROR_MAX = 255;
// Matching ids collected before a prefix is reported as matching too many.
inline constexpr int SESSION_RESOLVE_MAX_MATCHES = 32;

// The full id of the one session whose id begins with prefix (ASCII letters
// compared without regard to case; "%", "_" and "\" match only themselves).
// nullopt when none or several match, the prefix is empty, there is no
// handle, or the query fails; the reason for the user then goes to *err
// (when given), at most SESSION_RESOLVE_ERROR_MAX bytes.
std::optional<std::string> session_resolve_partial_id(PersistenceDB *p, const char *prefix, std::string *err);

// The session of the most recent call: 1 with *out set, 0 when there is none,
// -1 on a query failure (SQLite's message in *err).
int session_resolve_latest(PersistenceDB *p, std::string *out, std::string *err);
// session_resolve_partial_id for a command line: on failure the reason and a
// hint to list the sessions go to standard error.
std::optional<std::string> session_resolve_or_report(PersistenceDB *p, const char *prefix);
