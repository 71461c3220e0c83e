// History search over 10,000 history lines (only the newest 2,000 are
// searched): the cost of re-ranking on each keystroke, with ordinary lines
// and with one 10 MB line among them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/history_search.hpp"

namespace {

std::vector<std::string> history(bool with_huge) {
    static const char *const verbs[] = {"git status", "make test", "explain the failing test in ",
                                        "refactor the parser in ", "git commit -m 'fix ", "/provider use "};
    std::vector<std::string> h;
    for (int i = 0; i < 10000; ++i)
        h.push_back(std::string(verbs[i % 6]) + "src/module_" + std::to_string(i % 700) + ".cpp please");
    if (with_huge)
        h[9000] = "pasted log " + std::string(10 * 1024 * 1024, 'x');
    return h;
}

void run(benchmark::State &state, bool with_huge) {
    std::vector<std::string> h = history(with_huge);
    const char *queries[] = {"", "g", "gi", "git", "git ", "git c", "mod", "module_4", "PARSER", "please"};
    size_t i = 0;
    for (auto _ : state) {
        std::vector<HistorySearchResult> r = history_search_rank(queries[i++ % 10], h);
        benchmark::DoNotOptimize(r);
    }
}

void BM_Rerank10000(benchmark::State &state) { run(state, false); }
void BM_Rerank10000With10MbLine(benchmark::State &state) { run(state, true); }

}  // namespace

BENCHMARK(BM_Rerank10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rerank10000With10MbLine)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
