// Listing sessions over a large history (`vornix -l`): the printed table and
// the id list alone, over 100,000 and 400,000 recorded calls in 1,000
// sessions. The time should not grow with the number of calls.
// Goal: < 30 ms for the whole table at 400,000 calls.
//
// The histories are kept under /tmp (see history_fixture_cached); remove
// /tmp/vornix-bench-history-* to build them again.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "history_fixture.hpp"
#include "storage/persistence.hpp"
#include "storage/session.hpp"

namespace {

constexpr int kSessions = 1000;

// Standard output goes to /dev/null while the table is printed.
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

// The history of state.range(0) calls, open; null (and the benchmark skipped) when it cannot be built.
PersistenceDbPtr open_history(benchmark::State &state) {
    std::string path = history_fixture_cached((int)state.range(0), kSessions);
    PersistenceDbPtr p(path.empty() ? nullptr : persistence_init(path.c_str()));
    if (!p)
        state.SkipWithError("cannot build or open the history");
    return p;
}

// range(0): calls in the history; range(1): sessions listed (0: all).
void BM_ListSessions(benchmark::State &state) {
    PersistenceDbPtr p = open_history(state);
    if (!p)
        return;
    QuietStdout quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_list_sessions(p.get(), (int)state.range(1)));
}
BENCHMARK(BM_ListSessions)
    ->Args({100000, 10})
    ->Args({100000, 0})
    ->Args({400000, 10})
    ->Args({400000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_GetList(benchmark::State &state) {
    PersistenceDbPtr p = open_history(state);
    if (!p)
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_get_list(p.get(), 10));
}
BENCHMARK(BM_GetList)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // Retention would trim the histories to its own limits on every open.
    setenv("VORNIX_DB_AUTO_ROTATE", "0", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
