// Resuming sessions from a large history (`vornix -r`):
// - the long session of the shared fixture (final request of 2,000
//   messages). Goal: < 200 ms.
// - a session of 100,000 stored messages in one request: more than a
//   conversation holds, so only the newest are kept, and only those parsed.
// - a 2 MB session, with the heap's peak growth while it loads reported
//   against the size of its stored text (goal: under 3x).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "../storage/session_fixture.hpp"
#include "agent/session_resume.hpp"
#include "core/conversation_state.hpp"
#include "storage/persistence.hpp"

// Heap accounting for the memory figure: every allocation through operator
// new is counted (malloc_usable_size, so the figure is what the heap really
// handed out) and the high-water mark kept.
namespace {
std::atomic<size_t> g_heap_now{0};
std::atomic<size_t> g_heap_peak{0};

void *counted_alloc(size_t n) {
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    size_t now = g_heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void counted_free(void *p) {
    if (!p)
        return;
    g_heap_now.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void *operator new(size_t n) { return counted_alloc(n); }
void *operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void *p) noexcept { counted_free(p); }
void operator delete[](void *p) noexcept { counted_free(p); }
void operator delete(void *p, size_t) noexcept { counted_free(p); }
void operator delete[](void *p, size_t) noexcept { counted_free(p); }

namespace {

constexpr const char *kHugeSession = "ffffffff01";
constexpr const char *kTwoMbSession = "ffffffff02";
constexpr int kHugeMessages = 100000;

// One stored call holding `messages` turns of user / assistant call / tool
// result (result_bytes of output) / assistant answer.
std::string turns_request(int messages, size_t result_bytes) {
    std::string out = R"({"model":"gpt-5.4","messages":[{"role":"system","content":"You are a coding assistant."})";
    const std::string output(result_bytes, 'x');
    for (int i = 1; i < messages; i++) {
        const std::string n = std::to_string(i);
        out += ",";
        switch ((i - 1) % 4) {
        case 0:
            out += R"({"role":"user","content":"Look at src/module_)" + n + R"(.cpp please."})";
            break;
        case 1:
            out += R"({"role":"assistant","content":"Reading it.","tool_calls":[{"id":"call_)" + n +
                   R"(","type":"function","function":{"name":"Read","arguments":"{\"path\":\"src/m.cpp\"}"}}]})";
            break;
        case 2:
            out += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(i - 1) +
                   R"(","content":"{\"content\":\")" + output + R"(\",\"lines\":42}"})";
            break;
        default:
            out += R"({"role":"assistant","content":"It parses the header and returns the count."})";
            break;
        }
    }
    return out + "]}";
}

// Adds the two sessions to the fixture once; the size of the 2 MB one's text.
size_t add_extra_sessions(PersistenceDB *p) {
    static size_t two_mb_size = 0;
    static std::once_flag once;
    std::call_once(once, [&] {
        std::lock_guard<std::mutex> lock(p->mutex);
        sqlite3 *db = p->db.get();
        sqlite3_stmt *raw = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, response_json, "
                           "model, status, http_status, duration_ms, tool_count, created_at) VALUES "
                           "('2026-01-01 00:00:00', ?, 'https://api.example.com/v1', ?, ?, 'gpt-5.4', 'success', "
                           "200, 1200, 0, 1)",
                           -1, &raw, nullptr);
        SqliteStmtPtr st(raw);
        const std::string reply = session_fixture_reply("Done.");
        auto insert = [&](const char *sid, const std::string &request) {
            sqlite3_reset(raw);
            sqlite3_bind_text(raw, 1, sid, -1, SQLITE_STATIC);
            sqlite3_bind_text(raw, 2, request.data(), (int)request.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(raw, 3, reply.data(), (int)reply.size(), SQLITE_TRANSIENT);
            sqlite3_step(raw);
        };
        // Skipped when a kept fixture already has them.
        sqlite3_stmt *q = nullptr;
        sqlite3_prepare_v2(db, "SELECT length(request_json) FROM api_calls WHERE session_id = ?", -1, &q, nullptr);
        SqliteStmtPtr query(q);
        sqlite3_bind_text(q, 1, kTwoMbSession, -1, SQLITE_STATIC);
        if (sqlite3_step(q) == SQLITE_ROW) {
            two_mb_size = (size_t)sqlite3_column_int64(q, 0);
            return;
        }
        insert(kHugeSession, turns_request(kHugeMessages, 64));
        const std::string two_mb = turns_request(4000, 1500);
        two_mb_size = two_mb.size();
        insert(kTwoMbSession, two_mb);
    });
    return two_mb_size;
}

void resume(benchmark::State &state, const char *sid) {
    PersistenceDbPtr p(persistence_init(session_fixture_db_path().c_str()));
    add_extra_sessions(p.get());
    for (auto _ : state) {
        ConversationState conv;
        conversation_state_init(&conv);
        if (session_load_from_db(p.get(), sid, &conv) != 0)
            state.SkipWithError("resume failed");
        state.counters["messages"] = (double)conversation_count(&conv);
        conversation_free(&conv);
        conversation_state_destroy(&conv);
    }
}

void BM_ResumeLongSession(benchmark::State &state) { resume(state, kLongSession); }
BENCHMARK(BM_ResumeLongSession)->Unit(benchmark::kMillisecond);

void BM_ResumeHundredThousandMessages(benchmark::State &state) {
    // The notice of the messages left out goes to standard error each time.
    fflush(stderr);
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
    resume(state, kHugeSession);
    dup2(saved, 2);
    close(saved);
}
BENCHMARK(BM_ResumeHundredThousandMessages)->Unit(benchmark::kMillisecond);

void BM_ResumeTwoMegabytes(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(session_fixture_db_path().c_str()));
    const size_t text_size = add_extra_sessions(p.get());
    double ratio = 0;
    for (auto _ : state) {
        ConversationState conv;
        conversation_state_init(&conv);
        const size_t before = g_heap_now.load();
        g_heap_peak.store(before);
        if (session_load_from_db(p.get(), kTwoMbSession, &conv) != 0)
            state.SkipWithError("resume failed");
        ratio = (double)(g_heap_peak.load() - before) / (double)text_size;
        conversation_free(&conv);
        conversation_state_destroy(&conv);
    }
    state.counters["text_MB"] = (double)text_size / 1e6;
    state.counters["peak_heap_x_text"] = ratio;
}
BENCHMARK(BM_ResumeTwoMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return session_fixture_main(argc, argv, "bench_session_resume"); }
