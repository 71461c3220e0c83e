// The Grep tool on a large tree against running the search program directly
// with the same arguments; and the memory the file tools and the shell tool
// hold while handling very large inputs.
//
// The tree (50,000 files in 500 folders) and the large files are generated
// once per run in a temporary folder, from a fixed seed.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "tools/explore_tools.hpp"
#include "tools/tool_bash.hpp"
#include "tools/tool_handlers.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;

struct Tree {
    std::string root;
    Tree() {
        char tmpl[] = "/tmp/vornix-bench-tree-XXXXXX";
        root = mkdtemp(tmpl);
        std::mt19937 rng(42);
        std::string body;
        for (int d = 0; d < kFolders; d++) {
            std::string dir = root + "/pkg" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; f++) {
                body.clear();
                int lines = 20 + (int)(rng() % 40);
                for (int l = 0; l < lines; l++) {
                    body += "int value_" + std::to_string(rng() % 100000) + " = compute(" +
                            std::to_string(l) + ");\n";
                    // A rare symbol: the search has real hits but not everywhere.
                    if (rng() % 400 == 0)
                        body += "void needle_handler(void);\n";
                }
                std::string path = dir + "/file" + std::to_string(f) + ".c";
                FILE *fp = fopen(path.c_str(), "w");
                if (fp) {
                    fwrite(body.data(), 1, body.size(), fp);
                    fclose(fp);
                }
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Tree &tree() {
    static Tree t;
    return t;
}

ConversationState *state_in(const std::string &dir) {
    static ConversationState st;
    conversation_state_init(&st);
    st.working_dir = dir;
    return &st;
}

// Runs argv with its output read through a pipe (and thrown away) and waits:
// what a user pays for the search itself. Not /dev/null: rg notices that
// and stops at the first match, which would measure a different search.
int run_quiet(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[65536];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void BM_GrepTool(benchmark::State &s) {
    Tree &t = tree();
    ConversationState *st = state_in(t.root);
    Json args = {{"pattern", "needle_handler"}, {"max_results", 100000}};
    size_t matches = 0;
    for (auto _ : s) {
        Json r = tool_grep(args, st);
        if (r.contains("error"))
            s.SkipWithError(r["error"].dump().c_str());
        matches = r.value("total_matches", 0);
    }
    s.counters["matches"] = (double)matches;
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_SearchProgramDirect(benchmark::State &s) {
    Tree &t = tree();
    GrepProgram p = grep_find_program();
    std::vector<std::string> argv = build_grep_command(p, "needle_handler", t.root);
    if (argv.empty()) {
        s.SkipWithError("no search program on PATH");
        return;
    }
    s.SetLabel(argv[0]);
    for (auto _ : s)
        benchmark::DoNotOptimize(run_quiet(argv));
}
BENCHMARK(BM_SearchProgramDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Peak resident set of this process so far, in KiB.
long peak_rss_kib() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

std::string big_file(size_t mib) {
    std::string path = tree().root + "/big" + std::to_string(mib) + ".txt";
    if (access(path.c_str(), F_OK) == 0)
        return path;
    FILE *fp = fopen(path.c_str(), "w");
    std::string line(99, 'x');
    line += '\n';
    for (size_t i = 0; i < mib * 1024 * 1024 / line.size(); i++)
        fwrite(line.data(), 1, line.size(), fp);
    fclose(fp);
    return path;
}

// Reading a 50 MiB file: the result is bounded, so the memory held must be too.
// Reported: the growth of the peak RSS across the whole benchmark.
void BM_Read50MiB(benchmark::State &s) {
    std::string path = big_file(50);
    ConversationState *st = state_in(tree().root);
    long before = peak_rss_kib();
    size_t bytes = 0;
    for (auto _ : s) {
        // Every iteration is a first read: the guard against re-reading
        // unchanged content would otherwise answer from the fourth on.
        {
            std::lock_guard<std::mutex> lock(st->read_guard_mutex);
            st->last_read_path.clear();
            st->identical_read_count = 0;
        }
        Json r = tool_read({{"file_path", path}}, st);
        if (r.contains("error"))
            s.SkipWithError(r["error"].dump().c_str());
        bytes = r.dump().size();
    }
    s.counters["result_bytes"] = (double)bytes;
    s.counters["peak_rss_growth_kib"] = (double)(peak_rss_kib() - before);
}
BENCHMARK(BM_Read50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// A command printing 100 MiB: the output is bounded (the rest goes to a spill
// file), so the memory held must be too.
void BM_Bash100MiB(benchmark::State &s) {
    setenv("VORNIX_NO_STORAGE", "0", 1);
    ConversationState *st = state_in(tree().root);
    long before = peak_rss_kib();
    size_t bytes = 0;
    for (auto _ : s) {
        Json r = tool_bash({{"command", "head -c 104857600 /dev/zero | tr '\\0' 'y' | fold -w 100"}}, st);
        bytes = r.dump().size();
    }
    s.counters["result_bytes"] = (double)bytes;
    s.counters["peak_rss_growth_kib"] = (double)(peak_rss_kib() - before);
}
BENCHMARK(BM_Bash100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
