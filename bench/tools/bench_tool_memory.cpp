// MemorySearch over a database of 100,000 memories: the tool as the model
// calls it (query rewriting, FTS5 match, validity filter, JSON result).
// Goal: under 20 ms per query.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/memory_db.hpp"
#include "tools/tool_memory.hpp"

namespace {

constexpr int kMemories = 100000;

// A vocabulary of 4,096 made-up words, so most words are as rare as in real
// notes; "parser" is in every 16th memory and "deploy" in every 50th, the
// common words a model is likely to search for.
std::string vocab_word(uint32_t n) {
    std::string w;
    for (int i = 0; i < 3; i++) {
        w += (char)('a' + n % 26);
        n /= 26;
    }
    return w + "x" + std::to_string(n % 7);
}

std::string memory_text(int i, uint32_t *seed) {
    std::string out;
    for (int k = 0; k < 12; k++) {
        *seed = *seed * 1664525u + 1013904223u;
        out += vocab_word((*seed >> 8) % 4096) + " ";
    }
    if (i % 16 == 0)
        out += "parser ";
    if (i % 50 == 0)
        out += "deploy config ";
    return out + std::to_string(i);
}

struct Fixture {
    std::string dir;
    bool ok = false;

    Fixture() {
        char tmpl[] = "/tmp/vornix-bench-memory-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        std::string path = dir + "/memory.db";
        setenv("VORNIX_MEMORY_PATH", path.c_str(), 1);
        unsetenv("VORNIX_NO_STORAGE");
        if (memory_db_init_global(nullptr) != 0)
            return;
        std::shared_ptr<MemoryDB> db = memory_db_get_global();
        std::vector<MemoryNewCard> batch;
        uint32_t seed = 12345;
        for (int i = 0; i < kMemories; i++) {
            // Mostly compaction cards of past sessions, some user and project facts.
            std::string entity = i % 10 == 0   ? "user"
                                 : i % 10 == 1 ? "project.vornix"
                                               : "session." + std::to_string(i / 400);
            batch.push_back({entity, "msg_" + std::to_string(i % 400), memory_text(i, &seed), i % 6,
                             i % 40 == 39 ? MEMORY_RELATION_RETRACTS : MEMORY_RELATION_SETS});
            if (batch.size() == 5000) {
                memory_db_store_batch(db.get(), batch);
                batch.clear();
            }
        }
        memory_db_store_batch(db.get(), batch);
        ok = true;
    }
    ~Fixture() {
        memory_db_cleanup_global();
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void run_search(benchmark::State &st, const char *query) {
    if (!fixture().ok) {
        st.SkipWithError("could not build the memory database");
        return;
    }
    Json args{{"query", query}, {"top_k", 10}};
    for (auto _ : st) {
        Json r = tool_memory_search(args, nullptr);
        if (!r.contains("results")) {
            st.SkipWithError("search failed");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}

// 6,250 matches to rank: the expensive case.
void BM_MemorySearch_CommonWord(benchmark::State &st) { run_search(st, "parser"); }
void BM_MemorySearch_TwoWords(benchmark::State &st) { run_search(st, "deploy config"); }
void BM_MemorySearch_Prefix(benchmark::State &st) { run_search(st, "pars"); }
void BM_MemorySearch_Column(benchmark::State &st) { run_search(st, "entity:user parser"); }
void BM_MemorySearch_RareWord(benchmark::State &st) { run_search(st, "abcx1"); }
void BM_MemorySearch_Hostile(benchmark::State &st) { run_search(st, "NEAR(\"config.json\" foo-bar C++ *"); }

}  // namespace

BENCHMARK(BM_MemorySearch_CommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch_TwoWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch_Prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch_Column)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch_RareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch_Hostile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
