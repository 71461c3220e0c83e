// Dumping the long session of a large history in the console, JSON and
// Markdown formats (`vornix -d/-dj/-dm`). Goal: < 200 ms.

#include <benchmark/benchmark.h>

#include "session_fixture.hpp"
#include "storage/session_dump.hpp"

namespace {

void BM_DumpLongSession(benchmark::State &state) {
    const char *format = state.range(0) == 0 ? nullptr : state.range(0) == 1 ? "json" : "md";
    QuietStdout quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_dump_conversation(kLongSession, format));
}
BENCHMARK(BM_DumpLongSession)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return session_fixture_main(argc, argv, "bench_session_dump"); }
