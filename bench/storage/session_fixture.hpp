#pragma once
// A large recorded history for the session benchmarks: 100,000 calls across
// 1,000 sessions, one of which is long (its final request holds 2,000
// messages, built up over 20 calls as a real conversation grows). That long
// session, kLongSession, is also the latest. Written straight through the
// handle's connection in one transaction.
//
// Run a benchmark with VORNIX_BENCH_DB=path to keep (or reuse) the generated
// database.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/persistence.hpp"

using Json = nlohmann::ordered_json;

inline constexpr int kSessions = 1000;
inline constexpr int kCalls = 100000;
inline constexpr int kLongCalls = 20;
inline constexpr int kLongMessages = 2000;
inline constexpr const char *kLongSession = "00000003e7";  // the last session: also the latest

inline std::string session_fixture_id(int i) {
    char id[16];
    snprintf(id, sizeof id, "%010x", i);
    return id;
}

// The first n messages of the long conversation: a user question, an
// assistant tool call, its result, the assistant's answer, and so on.
inline Json session_fixture_long_messages(int n) {
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", "You are a coding assistant working in /home/user/project."}});
    for (int i = 1; (int)messages.size() < n; i++) {
        std::string id = "call_" + std::to_string(i);
        switch (i % 4) {
        case 1:
            messages.push_back({{"role", "user"}, {"content", "Please look at src/module_" + std::to_string(i) +
                                                                  ".cpp and tell me what the parser does there."}});
            break;
        case 2:
            messages.push_back(
                {{"role", "assistant"},
                 {"content", "Let me read the file."},
                 {"tool_calls", Json::array({{{"id", id},
                                              {"type", "function"},
                                              {"function", {{"name", "Read"},
                                                            {"arguments", "{\"path\":\"src/module.cpp\"}"}}}}})}});
            break;
        case 3:
            messages.push_back({{"role", "tool"},
                                {"tool_call_id", "call_" + std::to_string(i - 1)},
                                {"content", "{\"content\":\"int parse(const char *s) { return s ? 1 : 0; }\\n\","
                                            "\"lines\":42}"}});
            break;
        default:
            messages.push_back({{"role", "assistant"},
                                {"content", "The parser returns 1 for any text and 0 for a null pointer; it does "
                                            "not look at the characters at all."}});
            break;
        }
    }
    return messages;
}

inline std::string session_fixture_reply(const std::string &text) {
    Json r = {{"id", "chatcmpl-1"},
              {"choices", Json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 40}, {"total_tokens", 940}}}};
    return r.dump();
}

inline bool session_fixture_exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "session fixture: %s\n", err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

// Builds the history at path; false when a statement failed.
inline bool session_fixture_generate(const std::string &path) {
    // The schema comes from the program itself.
    PersistenceDbPtr p(persistence_init(path.c_str()));
    if (!p)
        return false;
    sqlite3 *db = p->db.get();
    std::lock_guard<std::mutex> lock(p->mutex);
    if (!session_fixture_exec(db, "BEGIN"))
        return false;
    sqlite3_stmt *raw = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, response_json, "
                       "model, status, http_status, duration_ms, tool_count, created_at) "
                       "VALUES (?, ?, 'https://api.example.com/v1/chat/completions', ?, ?, 'gpt-5.4', 'success', "
                       "200, 1200, 0, ?)",
                       -1, &raw, nullptr);
    SqliteStmtPtr st(raw);
    const int64_t start = (int64_t)time(nullptr) - 10 * 86400;
    auto insert = [&](const std::string &sid, int64_t at, const std::string &request, const std::string &response) {
        char ts[32];
        time_t t = (time_t)at;
        struct tm tm {};
        localtime_r(&t, &tm);
        strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
        sqlite3_reset(raw);
        sqlite3_bind_text(raw, 1, ts, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 3, request.c_str(), (int)request.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 4, response.c_str(), (int)response.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(raw, 5, at);
        return sqlite3_step(raw) == SQLITE_DONE;
    };
    // Calls are spread over the sessions in turn, as several projects would be.
    const int small_calls = kCalls - kLongCalls;
    for (int i = 0; i < small_calls; i++) {
        int s = i % (kSessions - 1);
        Json request = {{"model", "gpt-5.4"},
                        {"messages", Json::array({{{"role", "system"}, {"content", "You are a coding assistant."}},
                                                  {{"role", "user"},
                                                   {"content", "Question " + std::to_string(i) +
                                                                   ": how do I add a flag to the build?"}}})}};
        std::string answer = session_fixture_reply("Add it to CMakeLists.txt.");
        if (!insert(session_fixture_id(s), start + i * 8, request.dump(), answer))
            return false;
    }
    for (int c = 1; c <= kLongCalls; c++) {
        Json messages = session_fixture_long_messages(c * kLongMessages / kLongCalls);
        Json request = {{"model", "gpt-5.4"}, {"messages", std::move(messages)}};
        std::string answer = session_fixture_reply("Here is what I found.");
        if (!insert(kLongSession, start + small_calls * 8 + c, request.dump(), answer))
            return false;
    }
    return session_fixture_exec(db, "COMMIT");
}

// Standard output goes to /dev/null while a dump is measured.
class QuietStdout {
  public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

// The path of the history the benchmarks read.
inline std::string &session_fixture_db_path() {
    static std::string path;
    return path;
}

// main() of a session benchmark: points the stores at the fixture (building
// it unless VORNIX_BENCH_DB names one already built), runs the registered
// benchmarks, and removes a fixture it built.
inline int session_fixture_main(int argc, char **argv, const char *name) {
    std::string &db_path = session_fixture_db_path();
    // Retention would trim the fixture to its own limits on every open.
    setenv("VORNIX_DB_AUTO_ROTATE", "0", 1);
    std::string dir;
    if (const char *keep = std::getenv("VORNIX_BENCH_DB"); keep && *keep) {
        db_path = keep;
    } else {
        char tmpl[] = "/tmp/vornix-bench-session-XXXXXX";
        if (!mkdtemp(tmpl))
            return 1;
        dir = tmpl;
        db_path = dir + "/api_calls.db";
    }
    setenv("VORNIX_DB_PATH", db_path.c_str(), 1);
    setenv("VORNIX_TOKEN_USAGE_DB_PATH", (db_path + ".tokens").c_str(), 1);
    if (!std::filesystem::exists(db_path) && !session_fixture_generate(db_path)) {
        fprintf(stderr, "%s: could not build the fixture at %s\n", name, db_path.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
