// The queue daemon's own overhead: a daemon serves a scratch database
// in-process while a second connection plays the client.
//   latency     a TEXT instruction inserted -> the reply's TEXT event row,
//               a real turn through the scripted model server on 127.0.0.1
//               (so the figure holds one HTTP exchange), per poll interval;
//               the goal is under 20 ms beyond the interval. The time to the
//               turn's END_AI_TURN is reported beside it.
//   throughput  1,000 queued one-line instructions taken and answered
//               (compaction requests: each gets its own answer and
//               END_AI_TURN, no model involved).
//   idle CPU    process CPU time while the daemon polls an empty queue
//               (VORNIX_BENCH_IDLE_S seconds, default 60); goal < 1 % of a core.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue.hpp"
#include "support/model_server.hpp"

namespace {

// Monotonic clock in microseconds, so the measured intervals are not affected by changes to the
// wall clock.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Owns one daemon run on a scratch queue database: the directory, the conversation state, the
// queue, the daemon thread and a second connection acting as the client. The constructor sets the
// environment before the queue is opened and the thread starts. It then waits for the first
// END_AI_TURN row, so each benchmark begins with a daemon that is already polling.
struct Served {
    std::string dir, path;
    ConversationState state;
    SqliteQueuePtr q;
    std::thread daemon;
    sqlite3 *client = nullptr;

    // With a model server, the state talks to it as an OpenAI-compatible
    // service, with nothing from the caller's environment choosing another.
    explicit Served(int poll_ms, const ModelServer *server = nullptr) {
        char tmpl[] = "/tmp/vornix-bench-queue-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/queue.db";
        // These settings must be in place before sqlite_queue_init and the daemon thread read
        // them.
        setenv("VORNIX_SQLITE_POLL_INTERVAL", std::to_string(poll_ms).c_str(), 1);
        setenv("VORNIX_NO_STORAGE", "1", 1);
        setenv("VORNIX_SESSION_TITLE_SUMMARY", "0", 1);
        conversation_state_init(&state);
        state.model = "bench-model";
        if (server) {
            // Removes every variable that could select another provider or add headers, so that
            // only the OpenAI settings below apply.
            for (const char *name : {"ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY", "VORNIX_LLM_PROVIDER",
                                     "VORNIX_USE_BEDROCK", "OPENAI_AUTH_HEADER", "OPENAI_EXTRA_HEADERS"})
                unsetenv(name);
            // Home, data and global config all point into the scratch directory. The config path
            // names a file that is never created.
            setenv("HOME", dir.c_str(), 1);
            setenv("VORNIX_DATA_DIR", (dir + "/data").c_str(), 1);
            setenv("VORNIX_GLOBAL_CONFIG_PATH", (dir + "/none.json").c_str(), 1);
            setenv("VORNIX_PROVIDER_TYPE", "openai", 1);
            setenv("OPENAI_API_KEY", "sk-bench-queue-key", 1);
            setenv("OPENAI_API_BASE", server->base_url().c_str(), 1);
            setenv("OPENAI_MODEL", "bench-model", 1);
            state.api_key = "sk-bench-queue-key";
            state.api_url = server->base_url();
            state.working_dir = dir;
            state.max_tokens = 1024;
        }
        q.reset(sqlite_queue_init(path.c_str(), "vornix"));
        // The thread uses q and state through pointers, so both must stay alive until the
        // destructor has joined the thread.
        daemon = std::thread([this] { sqlite_queue_daemon_mode(q.get(), &state); });
        // The client waits up to 5 s on a lock held by the daemon, instead of failing at once with
        // SQLITE_BUSY.
        sqlite3_open(path.c_str(), &client);
        sqlite3_busy_timeout(client, 5000);
        wait_events(1, "END_AI_TURN");
    }
    // Stops and joins the daemon before the queue and state it uses are released. Doing this in
    // the other order would free objects the thread still touches.
    ~Served() {
        sqlite_queue_stop(q.get());
        daemon.join();
        q.reset();
        sqlite3_close(client);
        conversation_free(&state);
        conversation_state_destroy(&state);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    void insert(const char *message) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(client, "INSERT INTO messages (sender, receiver, message) VALUES ('client', 'vornix', ?)",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, message, -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    // Counts rows sent to the client whose JSON starts with that messageType. For example, TEXT
    // becomes the pattern {"messageType":"TEXT"% and matches only when messageType is the first
    // key. It returns -1 if the query yields no row.
    int64_t count(const char *type) {
        sqlite3_stmt *st = nullptr;
        std::string like = std::string("{\"messageType\":\"") + type + "\"%";
        sqlite3_prepare_v2(client, "SELECT COUNT(*) FROM messages WHERE receiver = 'client' AND message LIKE ?", -1,
                           &st, nullptr);
        sqlite3_bind_text(st, 1, like.c_str(), -1, SQLITE_TRANSIENT);
        int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
    // Polls every 200 µs and gives up after 60 s without reporting it, so callers must compare the
    // counts themselves.
    void wait_events(int64_t n, const char *type) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count(type) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

void BM_InsertToFirstEvent(benchmark::State &bs) {
    // The daemon's poll interval in ms, 10 or 300, taken from the Arg values.
    const int poll_ms = (int)bs.range(0);
    constexpr int kTurns = 20;
    ModelServer server;
    if (!server.ok()) {
        bs.SkipWithError(("the scripted model server did not start: " + server.error()).c_str());
        return;
    }
    // One scripted "pong" reply per turn: kTurns matches the 20 fixed iterations.
    nlohmann::ordered_json script = nlohmann::ordered_json::array();
    for (int i = 0; i < kTurns; i++)
        script.push_back({{"text", "pong"}});
    if (server.load_script(script) != 0) {
        bs.SkipWithError(server.error().c_str());
        return;
    }
    Served s(poll_ms, &server);
    // These baselines include the END_AI_TURN row the constructor waited for.
    int64_t texts = s.count("TEXT"), ends = s.count("END_AI_TURN");
    double beyond_ms = 0, to_end_ms = 0;
    for (auto _ : bs) {
        int64_t t0 = now_us();
        s.insert("{\"messageType\":\"TEXT\",\"content\":\"ping\"}");
        // The latency stops at the TEXT row. The wait for END_AI_TURN afterwards makes sure the
        // next iteration starts on an idle daemon.
        s.wait_events(++texts, "TEXT");
        double ms = (now_us() - t0) / 1000.0;
        s.wait_events(++ends, "END_AI_TURN");
        to_end_ms += (now_us() - t0) / 1000.0;
        // Manual time reports only insert-to-TEXT, in seconds.
        bs.SetIterationTime(ms / 1000.0);
        // Subtracts the whole poll interval. For example, 312 ms at a 300 ms poll counts as 12 ms
        // beyond it.
        beyond_ms += ms - poll_ms;
    }
    // An exact count, so an extra TEXT row also fails the run.
    if (s.count("TEXT") != texts)
        bs.SkipWithError("a turn did not answer with one TEXT row");
    bs.counters["ms_beyond_poll_avg"] = beyond_ms / (double)bs.iterations();
    bs.counters["ms_to_end_of_turn_avg"] = to_end_ms / (double)bs.iterations();
}
BENCHMARK(BM_InsertToFirstEvent)->Arg(10)->Arg(300)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ThousandQueuedInstructions(benchmark::State &bs) {
    for (auto _ : bs) {
        Served s(10);
        int64_t ends_before = s.count("END_AI_TURN");
        // All 1,000 inserts go in one transaction, so none of them is visible to the daemon before
        // the COMMIT. The clock starts only after that.
        sqlite3_exec(s.client, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 1000; ++i)
            s.insert("{\"messageType\":\"TRIGGER_COMPACT\"}");
        sqlite3_exec(s.client, "COMMIT", nullptr, nullptr, nullptr);
        int64_t t0 = now_us();
        s.wait_events(ends_before + 1000, "END_AI_TURN");
        bs.SetIterationTime((now_us() - t0) / 1e6);
    }
    bs.SetItemsProcessed(bs.iterations() * 1000);
}
BENCHMARK(BM_ThousandQueuedInstructions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// User plus system CPU time of the whole process, so the daemon thread is included.
double cpu_seconds() {
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_IdleCpu(benchmark::State &bs) {
    const char *env = getenv("VORNIX_BENCH_IDLE_S");
    // A missing, zero, negative or non-numeric value falls back to 60 seconds.
    int seconds = env && atoi(env) > 0 ? atoi(env) : 60;
    for (auto _ : bs) {
        Served s(300);
        double c0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double used = cpu_seconds() - c0;
        // For example, 0.3 s of CPU over 60 s gives 0.5 % of a core.
        bs.counters["idle_cpu_pct"] = 100.0 * used / seconds;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
