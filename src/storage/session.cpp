#include "storage/session.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/persistence.hpp"
#include "storage/sqlite_util.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

std::string summary_column(const std::string &summary) {
    if (summary.size() < 46)
        return summary;
    return std::string(utf8_head(summary, 42)) + "...";
}

std::string model_column(const std::string &model) {
    if (model.size() < 11)
        return model;
    return std::string(utf8_head(model, 7)) + "...";
}

// A session's line of the listing as read from the history.
struct ListedSession {
    std::string id;
    std::optional<std::string> title;
    SessionMetadata meta;
};

// The sessions with calls, newest activity first, at most ?1 of them (-1:
// all), as the rows (sid, last_activity, last_id) of "recent"; a statement
// that reads it orders by last_activity DESC, last_id DESC itself. Sessions
// whose last calls share a second are told apart by the later row.
//
// The history may hold hundreds of thousands of calls in a few thousand
// sessions, and grouping every call costs time in proportion to the calls.
// So the distinct sessions are walked by index seeks instead (the next id
// after the last one), each one's last activity found by two more seeks, and
// only those few rows sorted.
constexpr const char *kRecentSessions =
    "WITH RECURSIVE ids(sid) AS ("
    "    SELECT (SELECT MIN(session_id) FROM api_calls WHERE session_id IS NOT NULL)"
    "    UNION ALL"
    "    SELECT (SELECT MIN(session_id) FROM api_calls WHERE session_id > ids.sid) FROM ids"
    "    WHERE ids.sid IS NOT NULL),"
    "  recent AS ("
    "    SELECT sid,"
    "           (SELECT MAX(created_at) FROM api_calls WHERE session_id = ids.sid) AS last_activity,"
    "           (SELECT MAX(id) FROM api_calls WHERE session_id = ids.sid) AS last_id"
    "    FROM ids WHERE sid IS NOT NULL"
    "    ORDER BY last_activity DESC, last_id DESC LIMIT ?1) ";

// Every session (at most limit; limit < 1: all) with its title and metadata,
// newest activity first, in one statement; nullopt when it fails. Only for
// the sessions kept are the start, the first call's model and the count read,
// from the session-listing index: the table's rows, which hold whole
// requests, are never read.
std::optional<std::vector<ListedSession>> read_listing(PersistenceDB *p, int limit) {
    std::lock_guard<std::mutex> lock(p->mutex);
    const std::string sql = std::string(kRecentSessions) +
                            "SELECT r.sid, s.title,"
                            "       (SELECT MIN(timestamp) FROM api_calls WHERE session_id = r.sid),"
                            "       (SELECT model FROM api_calls WHERE session_id = r.sid"
                            "        ORDER BY created_at ASC, id ASC LIMIT 1),"
                            "       (SELECT COUNT(*) FROM api_calls WHERE session_id = r.sid) "
                            "FROM recent AS r LEFT JOIN sessions AS s ON s.session_id = r.sid "
                            "ORDER BY r.last_activity DESC, r.last_id DESC";
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), sql.c_str());
    if (!st || sqlite3_bind_int(st.get(), 1, limit > 0 ? limit : -1) != SQLITE_OK)
        return std::nullopt;
    std::vector<ListedSession> rows;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        std::optional<std::string> id = sqlite_util_column_text(st.get(), 0);
        if (!id)
            continue;
        ListedSession row;
        row.id = std::move(*id);
        // A title row whose title is NULL counts as no title, as when there is no row.
        if (sqlite3_column_text(st.get(), 1))
            row.title = sqlite_util_column_text(st.get(), 1);
        row.meta.start_time = sqlite_util_column_text(st.get(), 2).value_or("");
        row.meta.model = sqlite_util_column_text(st.get(), 3).value_or("");
        row.meta.message_count = sqlite3_column_int(st.get(), 4) * 2;
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        LOG_ERROR("[Session] Failed to list sessions: %s", sqlite3_errmsg(p->db.get()));
        return std::nullopt;
    }
    return rows;
}

// The title, else the first user message (kept as the title from then on), else "-".
std::string session_summary(PersistenceDB *p, const ListedSession &s) {
    if (s.title)
        return *s.title;
    std::optional<std::string> first = persistence_extract_first_user_message(p, s.id.c_str());
    if (!first)
        return "-";
    // Keep it, so the next listing does not have to read the request again.
    if (persistence_set_session_title(p, s.id.c_str(), first->c_str()) != 0)
        LOG_WARN("[Session] Could not save the title of session %s", s.id.c_str());
    return *first;
}

}  // namespace

std::string session_rule(char c, int n) { return std::string((size_t)n, c) + "\n"; }

std::optional<std::vector<std::string>> session_get_list(PersistenceDB *p, int limit) {
    if (!p || !p->db)
        return std::nullopt;
    try {
        std::lock_guard<std::mutex> lock(p->mutex);
        const std::string sql =
            std::string(kRecentSessions) + "SELECT sid FROM recent ORDER BY last_activity DESC, last_id DESC";
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), sql.c_str());
        if (!st || sqlite3_bind_int(st.get(), 1, limit > 0 ? limit : -1) != SQLITE_OK)
            return std::nullopt;
        std::vector<std::string> ids;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
            if (std::optional<std::string> id = sqlite_util_column_text(st.get(), 0))
                ids.push_back(std::move(*id));
        if (rc != SQLITE_DONE) {
            LOG_ERROR("[Session] Failed to list sessions: %s", sqlite3_errmsg(p->db.get()));
            return std::nullopt;
        }
        return ids;
    } catch (const std::exception &) {
        LOG_ERROR("[Session] Out of memory listing sessions");
        return std::nullopt;
    }
}

int session_get_metadata(PersistenceDB *p, const char *session_id, SessionMetadata *out) {
    if (!p || !p->db || !session_id || !out)
        return -1;
    std::lock_guard<std::mutex> lock(p->mutex);
    // One row for the whole session, even when its calls went to several models:
    // the start is the earliest call, the model that of the first call.
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                           "SELECT MIN(timestamp) AS start_time, "
                                           "       (SELECT model FROM api_calls WHERE session_id = ?1 "
                                           "        ORDER BY created_at ASC, id ASC LIMIT 1) AS model, "
                                           "       COUNT(*) AS call_count "
                                           "FROM api_calls WHERE session_id = ?1");
    if (!st || !sqlite_util_bind_text(st.get(), 1, session_id))
        return -1;
    if (sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_int(st.get(), 2) == 0) {
        LOG_WARN("No metadata found for session: %s", session_id);
        return -1;
    }
    out->start_time = sqlite_util_column_text(st.get(), 0).value_or("");
    out->model = sqlite_util_column_text(st.get(), 1).value_or("");
    out->message_count = sqlite3_column_int(st.get(), 2) * 2;
    return 0;
}

int session_list_sessions(PersistenceDB *p, int limit) {
    if (!p || !p->db)
        return -1;
    std::optional<std::vector<ListedSession>> sessions;
    try {
        sessions = read_listing(p, limit);
    } catch (const std::exception &) {
        LOG_ERROR("[Session] Out of memory listing sessions");
    }
    if (!sessions) {
        fprintf(stderr, "Error: Failed to read sessions from database\n");
        return -1;
    }
    if (sessions->empty()) {
        printf("No sessions found in database.\n");
        fflush(stdout);
        return 0;
    }
    const std::string eq = session_rule('=', 80), dash = session_rule('-', 80);
    printf("\n%s                           AVAILABLE SESSIONS\n%s", eq.c_str(), eq.c_str());
    printf("%-45s %-30s %-10s %-19s %-5s\n", "Summary", "Session ID", "Model", "Started", "Msgs");
    fputs(dash.c_str(), stdout);
    for (const ListedSession &s : *sessions) {
        std::string summary = summary_column(session_summary(p, s));
        std::string start(utf8_head(s.meta.start_time, 19));
        printf("%-45s %-30s %-10s %-19s %-5d\n", summary.c_str(), s.id.c_str(), model_column(s.meta.model).c_str(),
               start.c_str(), s.meta.message_count);
    }
    fputs(dash.c_str(), stdout);
    printf("Total: %d session(s)\n", (int)sessions->size());
    printf("\n");
    printf("To resume a session, use: vornix --resume <session_id>\n");
    printf("To dump a session, use: vornix --dump-conversation <session_id>\n");
    printf("%s\n", eq.c_str());
    fflush(stdout);
    return 0;
}

int session_list_command(int limit) {
    PersistenceDbPtr db(persistence_init(nullptr));
    if (!db) {
        fprintf(stderr, "Error: Failed to open persistence database\n");
        return 1;
    }
    return session_list_sessions(db.get(), limit) != 0 ? 1 : 0;
}
