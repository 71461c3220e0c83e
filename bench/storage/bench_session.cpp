// Listing sessions over a large history (`vornix -l`): the printed table and
// the id list alone. Goal: < 100 ms.

#include <benchmark/benchmark.h>

#include "session_fixture.hpp"
#include "storage/persistence.hpp"
#include "storage/session.hpp"

namespace {

void BM_ListSessions(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(session_fixture_db_path().c_str()));
    QuietStdout quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_list_sessions(p.get(), (int)state.range(0)));
}
BENCHMARK(BM_ListSessions)->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GetList(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(session_fixture_db_path().c_str()));
    for (auto _ : state)
        benchmark::DoNotOptimize(session_get_list(p.get(), 10));
}
BENCHMARK(BM_GetList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return session_fixture_main(argc, argv, "bench_session"); }
