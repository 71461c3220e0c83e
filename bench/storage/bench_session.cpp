// Sessions over a large history: 100,000 recorded calls across 1,000
// sessions, one of which is long (its final request holds 2,000 messages,
// built up over 20 calls as a real conversation grows). Measures the session
// list (`vornix -l`), the console and JSON dumps of the long session, and
// resuming it. Goals: list < 100 ms, dump < 200 ms, resume < 200 ms.
//
// Run with VORNIX_BENCH_DB=path to keep (or reuse) the generated database.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "storage/persistence.hpp"
#include "storage/session.hpp"

using Json = nlohmann::ordered_json;

namespace {

constexpr int kSessions = 1000;
constexpr int kCalls = 100000;
constexpr int kLongCalls = 20;
constexpr int kLongMessages = 2000;
constexpr const char *kLongSession = "00000003e7";  // the last session: also the latest

std::string g_db_path;

std::string session_id(int i) {
    char id[16];
    snprintf(id, sizeof id, "%010x", i);
    return id;
}

// The first n messages of the long conversation: a user question, an
// assistant tool call, its result, the assistant's answer, and so on.
Json long_messages(int n) {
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

std::string reply(const std::string &text) {
    Json r = {{"id", "chatcmpl-1"},
              {"choices", Json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 40}, {"total_tokens", 940}}}};
    return r.dump();
}

bool exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "bench_session: %s\n", err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool generate(const std::string &path) {
    // The schema comes from the program itself.
    PersistenceDbPtr p(persistence_init(path.c_str()));
    if (!p)
        return false;
    sqlite3 *db = p->db.get();
    std::lock_guard<std::mutex> lock(p->mutex);
    if (!exec(db, "BEGIN"))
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
        if (!insert(session_id(s), start + i * 8, request.dump(), reply("Add it to CMakeLists.txt.")))
            return false;
    }
    for (int c = 1; c <= kLongCalls; c++) {
        Json request = {{"model", "gpt-5.4"}, {"messages", long_messages(c * kLongMessages / kLongCalls)}};
        if (!insert(kLongSession, start + small_calls * 8 + c, request.dump(), reply("Here is what I found.")))
            return false;
    }
    return exec(db, "COMMIT");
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

void BM_ListSessions(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(g_db_path.c_str()));
    QuietStdout quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_list_sessions(p.get(), (int)state.range(0)));
}
BENCHMARK(BM_ListSessions)->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GetList(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(g_db_path.c_str()));
    for (auto _ : state)
        benchmark::DoNotOptimize(session_get_list(p.get(), 10));
}
BENCHMARK(BM_GetList)->Unit(benchmark::kMillisecond);

void BM_DumpLongSession(benchmark::State &state) {
    const char *format = state.range(0) == 0 ? nullptr : state.range(0) == 1 ? "json" : "md";
    QuietStdout quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_dump_conversation(kLongSession, format));
}
BENCHMARK(BM_DumpLongSession)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ResumeLongSession(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(g_db_path.c_str()));
    for (auto _ : state) {
        ConversationState conv;
        conversation_state_init(&conv);
        if (session_load_from_db(p.get(), kLongSession, &conv) != 0)
            state.SkipWithError("resume failed");
        benchmark::DoNotOptimize(conversation_count(&conv));
        conversation_free(&conv);
        conversation_state_destroy(&conv);
    }
}
BENCHMARK(BM_ResumeLongSession)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // Retention would trim the fixture to its own limits on every open.
    setenv("VORNIX_DB_AUTO_ROTATE", "0", 1);
    std::string dir;
    if (const char *keep = std::getenv("VORNIX_BENCH_DB"); keep && *keep) {
        g_db_path = keep;
    } else {
        char tmpl[] = "/tmp/vornix-bench-session-XXXXXX";
        if (!mkdtemp(tmpl))
            return 1;
        dir = tmpl;
        g_db_path = dir + "/api_calls.db";
    }
    setenv("VORNIX_DB_PATH", g_db_path.c_str(), 1);
    setenv("VORNIX_TOKEN_USAGE_DB_PATH", (g_db_path + ".tokens").c_str(), 1);
    if (!std::filesystem::exists(g_db_path) && !generate(g_db_path)) {
        fprintf(stderr, "bench_session: could not build the fixture at %s\n", g_db_path.c_str());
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
