// Loading the input history at start: 10,000 ordinary lines, and the same
// with one pasted line of 10 MB among them (the file keeps it; the start of
// the full screen waits for this load).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "storage/history_file.hpp"

namespace {

std::string write_history(bool with_huge) {
    std::string path = "/tmp/vornix-bench-history-" + std::to_string(getpid()) + (with_huge ? "-huge" : "");
    FILE *f = std::fopen(path.c_str(), "w");
    for (int i = 0; i < 10000; ++i) {
        if (with_huge && i == 9000)
            std::fprintf(f, "pasted log %s\n", std::string(10 * 1024 * 1024, 'x').c_str());
        std::fprintf(f, "explain the failing test in src/module_%d.cpp please\n", i % 700);
    }
    std::fclose(f);
    return path;
}

void run(benchmark::State &state, bool with_huge) {
    std::string path = write_history(with_huge);
    std::unique_ptr<HistoryFile> file = history_file_open(path.c_str());
    for (auto _ : state) {
        std::vector<std::string> entries = history_file_load_recent(file.get(), 10000);
        benchmark::DoNotOptimize(entries);
    }
    history_file_close(std::move(file));
    std::remove(path.c_str());
}

void BM_LoadHistory10000(benchmark::State &state) { run(state, false); }
void BM_LoadHistoryWith10MbLine(benchmark::State &state) { run(state, true); }

}  // namespace

BENCHMARK(BM_LoadHistory10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHistoryWith10MbLine)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
