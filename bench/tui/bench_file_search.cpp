// The file-search overlay over a tree of 50,000 files (kept in
// /tmp/vornix-bench-files-50000; remove it to rebuild): how long the listing
// takes to deliver its first path and to fill the cache, with each lister on
// the machine, and what re-ranking the cache costs on each keystroke.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tui/file_search.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path &tree() {
    static const fs::path root = [] {
        fs::path r = "/tmp/vornix-bench-files-50000";
        fs::path done = r / ".complete";
        if (!fs::exists(done)) {
            fs::remove_all(r);
            for (int i = 0; i < 50000; ++i) {
                fs::path dir = r / ("src" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 50));
                if (i % 50 == 0)
                    fs::create_directories(dir);
                std::ofstream(dir / ("file_" + std::to_string(i) + (i % 3 ? ".cpp" : ".hpp"))) << "x";
            }
            std::ofstream(done) << "";
        }
        return r;
    }();
    return root;
}

FileSearchTools lister(int which) {
    FileSearchTools found = file_search_detect_tools(nullptr);
    FileSearchTools t;
    t.detected = true;
    if (which == 1)
        t.rg = found.rg;
    if (which == 2)
        t.fd = found.fd;
    return t;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Manual time: start to a full cache (500 paths); the counter first_ms is
// start to the first path.
void BM_Listing(benchmark::State &state) {
    FileSearchTools tools = lister((int)state.range(0));
    if ((state.range(0) == 1 && !tools.rg) || (state.range(0) == 2 && tools.fd.empty())) {
        state.SkipWithError("lister not on PATH");
        return;
    }
    std::vector<std::string> argv = file_search_listing_argv(tools, tree().string());
    double first_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        FileSearchListing l;
        std::vector<std::string> paths;
        file_search_listing_start(&l, argv, FILE_SEARCH_LISTING_TIMEOUT_MS, true);
        while (l.running && paths.empty())
            file_search_listing_read(&l, &paths, FILE_SEARCH_MAX_PATHS, 1);
        first_total += ms_since(t0);
        while (l.running)
            file_search_listing_read(&l, &paths, FILE_SEARCH_MAX_PATHS, 100);
        state.SetIterationTime(ms_since(t0) / 1000.0);
        if (paths.size() != FILE_SEARCH_MAX_PATHS)
            state.SkipWithError("cache not filled");
    }
    state.counters["first_ms"] = first_total / (double)state.iterations();
    state.SetLabel(argv[0]);
}

// One keystroke: the query grows by a character and the 500 cached paths are ranked again.
void BM_Rerank(benchmark::State &state) {
    FileSearchListing l;
    std::vector<std::string> cache;
    file_search_listing_start(&l, file_search_listing_argv(lister(0), tree().string()), 5000, true);
    while (l.running)
        file_search_listing_read(&l, &cache, FILE_SEARCH_MAX_PATHS, 100);
    const char *queries[] = {"m", "mo", "mod", "mod1", "mod1/", "mod1/f", "mod1/fi", "mod1/fil", "fcpp", "src3mod"};
    size_t i = 0, results = 0;
    for (auto _ : state) {
        std::vector<FileSearchResult> r = file_search_rank(queries[i++ % 10], cache);
        results += r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["cache"] = (double)cache.size();
}

}  // namespace

BENCHMARK(BM_Listing)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Rerank)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
