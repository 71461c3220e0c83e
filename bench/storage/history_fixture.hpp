#pragma once
// Builds a large recorded history for benchmarks: `calls` API calls spread
// round-robin over `sessions` sessions, each with a chat-completions request
// and response and a matching token-usage row. Rows are written in one
// transaction per database straight through the handle's connections, so a
// 100,000-call history takes seconds rather than the minutes that one
// persistence_log_api_call per row would.
//
// Usage (the handle must be open, ideally with VORNIX_DB_AUTO_ROTATE=0 so the
// next open does not trim the history back to its limits):
//     std::vector<std::string> ids;
//     history_fixture_build(db, 100000, 1000, &ids);
// or, for a history kept under /tmp between runs (a 400,000-call one takes
// a while to write):
//     std::string path = history_fixture_cached(400000, 1000);

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "storage/persistence.hpp"

// Session id number i, as the program makes them: 10 lower-case hex digits.
inline std::string history_fixture_session_id(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "%010llx", 0x5e55000000ULL + (unsigned long long)i);
    return buf;
}

// 0, or -1 when a statement failed. session_ids (when given) receives the ids.
inline int history_fixture_build(PersistenceDB *p, int calls, int sessions, std::vector<std::string> *session_ids) {
    if (!p || !p->db || calls < 0 || sessions < 1)
        return -1;
    std::vector<std::string> ids;
    ids.reserve((size_t)sessions);
    for (int i = 0; i < sessions; ++i)
        ids.push_back(history_fixture_session_id(i));
    const int64_t start = (int64_t)time(nullptr) - calls;  // one call per second, oldest first
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (sqlite_util_exec(p->db.get(), "BEGIN;", nullptr) != 0)
            return -1;
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                               "INSERT INTO api_calls (timestamp, session_id, api_base_url, "
                                               "request_json, headers_json, response_json, model, status, http_status, "
                                               "error_message, duration_ms, tool_count, created_at) VALUES "
                                               "('2025-01-01 00:00:00', ?, "
                                               "'https://api.example.com/v1/chat/completions', ?, NULL, ?, "
                                               "'bench-model', 'success', 200, NULL, 850, 0, ?);");
        if (!st) {
            sqlite_util_exec(p->db.get(), "ROLLBACK;", nullptr);
            return -1;
        }
        for (int i = 0; i < calls; ++i) {
            const std::string &sid = ids[(size_t)(i % sessions)];
            std::string request = "{\"model\":\"bench-model\",\"messages\":[{\"role\":\"system\",\"content\":\"You "
                                  "are a helpful assistant.\"},{\"role\":\"user\",\"content\":\"Question number " +
                                  std::to_string(i) + " about the build\"}]}";
            std::string response = "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"Answer " +
                                   std::to_string(i) +
                                   "\"}}],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":80}}";
            sqlite3_bind_text(st.get(), 1, sid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st.get(), 2, request.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st.get(), 3, response.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st.get(), 4, start + i);
            if (sqlite3_step(st.get()) != SQLITE_DONE) {
                sqlite_util_exec(p->db.get(), "ROLLBACK;", nullptr);
                return -1;
            }
            sqlite3_reset(st.get());
        }
        if (sqlite_util_exec(p->db.get(), "COMMIT;", nullptr) != 0)
            return -1;
    }
    if (TokenUsageDB *t = persistence_token_db(p.get())) {
        std::lock_guard<std::mutex> lock(t->mutex);
        if (sqlite_util_exec(t->db.get(), "BEGIN;", nullptr) != 0)
            return -1;
        SqliteStmtPtr st = sqlite_util_prepare(t->db.get(),
                                               "INSERT INTO token_usage (api_call_id, session_id, prompt_tokens, "
                                               "completion_tokens, total_tokens, created_at) VALUES (?, ?, 1200, 80, "
                                               "1280, ?);");
        if (!st) {
            sqlite_util_exec(t->db.get(), "ROLLBACK;", nullptr);
            return -1;
        }
        for (int i = 0; i < calls; ++i) {
            sqlite3_bind_int64(st.get(), 1, i + 1);
            sqlite3_bind_text(st.get(), 2, ids[(size_t)(i % sessions)].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st.get(), 3, start + i);
            if (sqlite3_step(st.get()) != SQLITE_DONE) {
                sqlite_util_exec(t->db.get(), "ROLLBACK;", nullptr);
                return -1;
            }
            sqlite3_reset(st.get());
        }
        if (sqlite_util_exec(t->db.get(), "COMMIT;", nullptr) != 0)
            return -1;
    }
    if (session_ids)
        *session_ids = std::move(ids);
    return 0;
}

// The path of a history of `calls` calls over `sessions` sessions under /tmp,
// built on first use and kept for later runs (a marker file beside it says
// the build finished; a file without one is built again). Points the token
// database at a file beside it. Empty when the build failed. The caller sets
// VORNIX_DB_AUTO_ROTATE=0 first, or the open trims the history.
inline std::string history_fixture_cached(int calls, int sessions) {
    const std::string path = "/tmp/vornix-bench-history-" + std::to_string(calls) + "x" +
                             std::to_string(sessions) + ".db";
    const std::string done = path + ".done";
    setenv("VORNIX_TOKEN_USAGE_DB_PATH", (path + ".tokens").c_str(), 1);
    std::error_code ec;
    if (std::filesystem::exists(done, ec))
        return path;
    for (const char *suffix : {"", "-wal", "-shm", ".tokens", ".tokens-wal", ".tokens-shm"})
        std::filesystem::remove(path + suffix, ec);
    {
        PersistenceDbPtr p(persistence_init(path.c_str()));
        if (!p || history_fixture_build(p.get(), calls, sessions, nullptr) != 0)
            return {};
    }
    if (FILE *f = fopen(done.c_str(), "w"))
        fclose(f);
    return path;
}
