/*
 * Picks a session id from the api_calls table in three ways: the one id starting with a typed
 * prefix, the id of the newest call, or the prefix lookup with its failure printed for a command
 * line. Both queries run under p->mutex, held only while the statement is prepared and stepped.
 * session_resolve_or_report takes that lock through session_resolve_partial_id, so its caller must
 * not already hold it.
 */
#include "storage/session_resolve.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include "storage/persistence.hpp"
#include "storage/sqlite_util.hpp"
#include "util/logger.hpp"

namespace {

constexpr const char *kResolveHint = "Use -l/--list-sessions to see available session IDs.\n";

// A null err discards the message, so callers may skip the reason.
void set_error(std::string *err, std::string text) {
    if (!err)
        return;
    // Keeps the stored text at exactly SESSION_RESOLVE_ERROR_MAX bytes when it is too long: a
    // 300-byte text becomes its first 252 bytes plus "...", which is 255 bytes.
    if (text.size() > SESSION_RESOLVE_ERROR_MAX) {
        text.resize(SESSION_RESOLVE_ERROR_MAX - 3);
        text += "...";
    }
    *err = std::move(text);
}

// The prefix as a LIKE pattern body: the wildcards and the escape character
// itself are escaped, so "ab_" names ids that begin with those three characters.
std::string escape_like(std::string_view prefix) {
    std::string out;
    // Twice the size covers the worst case, a prefix made only of characters that need escaping.
    out.reserve(prefix.size() * 2);
    for (char c : prefix) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> session_resolve_partial_id(PersistenceDB *p, const char *prefix, std::string *err) {
    if (!p || !p->db || !prefix || !*prefix) {
        set_error(err, "Invalid session ID prefix");
        return std::nullopt;
    }
    std::vector<std::string> matches;
    bool too_many = false;
    try {
        std::string pattern = escape_like(prefix);
        // The lock is taken after the pattern is built and released when the try block ends,
        // before any logging or message building.
        std::lock_guard<std::mutex> lock(p->mutex);
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                               "SELECT DISTINCT session_id FROM api_calls WHERE session_id LIKE (? "
                                               "|| '%') ESCAPE '\\' ORDER BY session_id");
        if (!st) {
            set_error(err, "Database error during session lookup");
            return std::nullopt;
        }
        sqlite_util_bind_text(st.get(), 1, pattern);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            // The loop stops only when a further row arrives after 32 are already held. After that
            // break rc is still SQLITE_ROW, which the check below accepts as success.
            if ((int)matches.size() >= SESSION_RESOLVE_MAX_MATCHES) {
                too_many = true;
                break;
            }
            const unsigned char *id = sqlite3_column_text(st.get(), 0);
            // Rows with a NULL id are skipped and not counted.
            if (id)
                matches.emplace_back(reinterpret_cast<const char *>(id));
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            LOG_ERROR("[Session] Session lookup failed: %s", sqlite3_errmsg(p->db.get()));
            set_error(err, "Database error during session lookup");
            return std::nullopt;
        }
    } catch (const std::exception &) {
        set_error(err, "Database error during session lookup");
        return std::nullopt;
    }
    if (too_many)
        LOG_WARN("Too many sessions match prefix '%s' (at least %d)", prefix, SESSION_RESOLVE_MAX_MATCHES + 1);

    if (matches.empty()) {
        set_error(err, std::string("No session found matching prefix '") + prefix + "'");
        return std::nullopt;
    }
    if (matches.size() == 1) {
        LOG_INFO("Resolved partial session ID '%s' -> '%s'", prefix, matches[0].c_str());
        return matches[0];
    }
    std::string text = std::string("Ambiguous prefix '") + prefix + "' matches " + std::to_string(matches.size()) +
                       " sessions: ";
    // Stops adding ids once the text passes the limit; set_error then trims it to 255 bytes ending
    // in "...".
    for (size_t i = 0; i < matches.size(); i++) {
        if (i)
            text += ", ";
        text += matches[i];
        if (text.size() > SESSION_RESOLVE_ERROR_MAX)
            break;
    }
    set_error(err, std::move(text));
    return std::nullopt;
}

int session_resolve_latest(PersistenceDB *p, std::string *out, std::string *err) {
    // Unlike the prefix lookup, this function needs err to be non-null.
    if (!p || !p->db || !out || !err)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                           "SELECT session_id FROM api_calls WHERE session_id IS NOT NULL "
                                           "ORDER BY created_at DESC, id DESC LIMIT 1");
    if (!st) {
        *err = sqlite3_errmsg(p->db.get());
        return -1;
    }
    int rc = sqlite3_step(st.get());
    // SQLITE_DONE means the table has no call with a session id, so 0 is returned.
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        *err = sqlite3_errmsg(p->db.get());
        LOG_ERROR("[Session] Failed to get latest session: %s", err->c_str());
        return -1;
    }
    std::optional<std::string> id = sqlite_util_column_text(st.get(), 0);
    if (!id)
        return 0;
    *out = std::move(*id);
    return 1;
}

std::optional<std::string> session_resolve_or_report(PersistenceDB *p, const char *prefix) {
    std::string why;
    std::optional<std::string> id = session_resolve_partial_id(p, prefix, &why);
    // Each nullopt path above calls set_error with &why, so why always holds a reason at this
    // point.
    if (!id) {
        fprintf(stderr, "Error: %s\n", why.c_str());
        fputs(kResolveHint, stderr);
    }
    return id;
}
