#include "storage/session.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>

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

std::string session_summary(PersistenceDB *p, const std::string &id) {
    if (std::optional<std::string> title = persistence_get_session_title(p, id.c_str()))
        return *title;
    std::optional<std::string> first = persistence_extract_first_user_message(p, id.c_str());
    if (!first)
        return "-";
    // Keep it, so the next listing does not have to read the request again.
    if (persistence_set_session_title(p, id.c_str(), first->c_str()) != 0)
        LOG_WARN("[Session] Could not save the title of session %s", id.c_str());
    return *first;
}

}  // namespace

std::string session_rule(char c, int n) { return std::string((size_t)n, c) + "\n"; }

std::optional<std::vector<std::string>> session_get_list(PersistenceDB *p, int limit) {
    if (!p || !p->db)
        return std::nullopt;
    try {
        std::lock_guard<std::mutex> lock(p->mutex);
        // Sessions whose last calls share a second are told apart by the later row.
        const char *sql_all =
            "SELECT session_id, MAX(created_at) AS last_activity, MAX(id) AS last_id FROM api_calls "
            "WHERE session_id IS NOT NULL GROUP BY session_id ORDER BY last_activity DESC, last_id DESC";
        const char *sql_limit =
            "SELECT session_id, MAX(created_at) AS last_activity, MAX(id) AS last_id FROM api_calls "
            "WHERE session_id IS NOT NULL GROUP BY session_id ORDER BY last_activity DESC, last_id DESC LIMIT ?";
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), limit > 0 ? sql_limit : sql_all);
        if (!st)
            return std::nullopt;
        if (limit > 0 && sqlite3_bind_int(st.get(), 1, limit) != SQLITE_OK)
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
    std::optional<std::vector<std::string>> ids = session_get_list(p, limit);
    if (!ids) {
        fprintf(stderr, "Error: Failed to read sessions from database\n");
        return -1;
    }
    if (ids->empty()) {
        printf("No sessions found in database.\n");
        fflush(stdout);
        return 0;
    }
    const std::string eq = session_rule('=', 80), dash = session_rule('-', 80);
    printf("\n%s                           AVAILABLE SESSIONS\n%s", eq.c_str(), eq.c_str());
    printf("%-45s %-30s %-10s %-19s %-5s\n", "Summary", "Session ID", "Model", "Started", "Msgs");
    fputs(dash.c_str(), stdout);
    for (const std::string &id : *ids) {
        std::string summary = summary_column(session_summary(p, id));
        SessionMetadata meta;
        if (session_get_metadata(p, id.c_str(), &meta) == 0) {
            std::string start(utf8_head(meta.start_time, 19));
            printf("%-45s %-30s %-10s %-19s %-5d\n", summary.c_str(), id.c_str(), model_column(meta.model).c_str(),
                   start.c_str(), meta.message_count);
        } else {
            printf("%-45s %-30s %-10s %-19s %-5s\n", summary.c_str(), id.c_str(), "unknown", "unknown", "unknown");
        }
    }
    fputs(dash.c_str(), stdout);
    printf("Total: %d session(s)\n", (int)ids->size());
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
