// History database throughput: recording one call (the per-attempt cost the
// agent pays, credential scrubbing included) and reading a session's token
// totals out of a 100,000-call, 1,000-session history.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "history_fixture.hpp"
#include "storage/persistence.hpp"

namespace {

// A private data directory for the whole run, removed at exit.
struct BenchDir {
    // Stays empty when mkdtemp fails, and the destructor then removes nothing.
    std::string path;
    BenchDir() {
        char tmpl[] = "/tmp/vornix-bench-persist-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
        // The two path variables are cleared so that values left in the environment cannot point
        // the databases outside this directory.
        setenv("VORNIX_DATA_DIR", path.c_str(), 1);
        setenv("VORNIX_DB_AUTO_ROTATE", "0", 1);  // keep every generated row
        unsetenv("VORNIX_DB_PATH");
        unsetenv("VORNIX_TOKEN_USAGE_DB_PATH");
    }
    ~BenchDir() {
        if (!path.empty())
            (void)system(("rm -rf '" + path + "'").c_str());
    }
};

// The function-local static is built on the first call, so the environment is set before any
// persistence_init and the directory is removed at exit.
BenchDir &bench_dir() {
    static BenchDir dir;
    return dir;
}

void BM_LogApiCall(benchmark::State &state) {
    // There is one database file per request size, so the runs for different arguments never share
    // a table.
    std::string path = bench_dir().path + "/insert-" + std::to_string(state.range(0)) + ".db";
    PersistenceDbPtr p(persistence_init(path.c_str()));
    if (!p) {
        state.SkipWithError("cannot open the history database");
        return;
    }
    // The user content is range(0) bytes of 'q'. For example, Arg(2000) gives a request of 2,000
    // bytes plus the JSON around it.
    std::string request = "{\"model\":\"bench-model\",\"messages\":[{\"role\":\"user\",\"content\":\"" +
                          std::string((size_t)state.range(0), 'q') + "\"}]}";
    const char *response = "{\"choices\":[{\"message\":{\"content\":\"ok\"}}],"
                           "\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":80}}";
    const char *headers = "[{\"name\":\"content-type\",\"value\":\"application/json\"}]";
    for (auto _ : state) {
        // A nonzero return stops the loop, and the error marks the run as skipped.
        if (persistence_log_api_call(p.get(), "be9c4a0d11", "https://api.example.com/v1/chat/completions",
                                     request.c_str(), headers, response, "bench-model", "success", 200, nullptr, 850,
                                     0) != 0) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Only the request size is counted as bytes, not the response or the headers.
    state.SetBytesProcessed(state.iterations() * (int64_t)request.size());
}
BENCHMARK(BM_LogApiCall)->Arg(2000)->Arg(200000)->Arg(2000000)->Unit(benchmark::kMicrosecond);

struct BigHistory {
    PersistenceDbPtr db;
    std::vector<std::string> ids;
};

BigHistory &big_history() {
    // The lambda runs once. A failed build resets db, so the benchmark that follows skips instead
    // of reading a partial history.
    static BigHistory h = [] {
        BigHistory out;
        std::string path = bench_dir().path + "/big.db";
        out.db.reset(persistence_init(path.c_str()));
        if (out.db && history_fixture_build(out.db.get(), 100000, 1000, &out.ids) != 0)
            out.db.reset();
        return out;
    }();
    return h;
}

void BM_SessionTokenTotals(benchmark::State &state) {
    BigHistory &h = big_history();
    if (!h.db) {
        state.SkipWithError("cannot build the 100,000-call history");
        return;
    }
    size_t i = 0;
    int64_t prompt = 0, completion = 0, cached = 0;
    for (auto _ : state) {
        // Cycling through the ids makes consecutive iterations query different sessions.
        const std::string &sid = h.ids[i++ % h.ids.size()];
        persistence_get_session_token_totals(h.db.get(), sid.c_str(), &prompt, &completion, &cached);
        benchmark::DoNotOptimize(prompt);
    }
    // 100,000 calls over 1,000 sessions gives 100 calls per session, each at 1,200 prompt tokens,
    // so 120,000 is expected.
    if (prompt != 100 * 1200)  // 100 calls per session
        state.SkipWithError("wrong totals");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionTokenTotals)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
