#pragma once
// Turns a session id prefix typed by the user (like a short git hash) into
// the one full id it names in the API-call history.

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
