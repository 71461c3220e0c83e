/*
 * Implements the Glob and Grep tools over the conversation's working directory and its additional
 * directories. When a pattern holds a whole "**" component, Glob walks each directory itself and
 * matches only the file-name part with match_simple_glob; otherwise it expands the pattern with
 * the system glob. Grep picks rg, ag or grep from PATH and builds one argument vector with the
 * shared exclusion lists. It runs that vector once per directory through process_run, streaming
 * the output into a GrepCollector. Both tools report how many matches were kept and how many were
 * found, with a warning when the two differ.
 */
#include "tools/explore_tools.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <glob.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "tools/process_utils.hpp"
#include "util/env_utils.hpp"
#include "util/shell_utils.hpp"
#include "util/json_utils.hpp"

namespace {

// The walk reads directories down to depth 30 below each searched one, the top being depth 0. It
// never enters deeper ones, so their files are neither counted nor listed.
constexpr int kGlobMaxDepth = 30;
constexpr int kGlobDefaultLimit = 200;
constexpr int kGrepDefaultLimit = 100;
constexpr int kGrepWarnAbove = 300;
constexpr size_t kGrepDefaultLineCap = 500;
constexpr size_t kGrepLineCapMax = 1048576;

// Build output, dependencies and version-control folders that neither the
// Glob walk nor the Grep search enters.
const char *const kSkippedDirs[] = {
    ".git",  ".svn",   ".hg",    "node_modules", "bower_components", "vendor",     "build",
    "dist",  "target", ".cache", ".venv",        "venv",             "__pycache__",
};
// The walk also skips our own data folder (nor lists it, whatever its type).
constexpr const char *kGlobAlsoSkipped = ".vornix";
// Minified, compiled, archived and log files the search skips.
const char *const kGrepExcludedFiles[] = {
    "*.min.js", "*.min.css", "*.pyc", "*.o",   "*.a",   "*.so",  "*.dylib", "*.exe",     "*.dll",
    "*.class",  "*.jar",     "*.war", "*.zip", "*.tar", "*.gz",  "*.log",   ".DS_Store",
};

// This applies to every entry, not only folders: a regular file named "build" or "vendor" is
// skipped before it is even examined, so it is never listed.
bool is_glob_excluded(const char *name) {
    if (std::strcmp(name, kGlobAlsoSkipped) == 0)
        return true;
    for (const char *ex : kSkippedDirs)
        if (std::strcmp(name, ex) == 0)
            return true;
    return false;
}

std::string base_dir_of(const ConversationState *state) {
    if (state && !state->working_dir.empty())
        return state->working_dir;
    return ".";
}

// The directories searched, in order: the working directory, then each
// additional one.
std::vector<std::string> search_dirs(const ConversationState *state) {
    // The working directory always comes first, so its matches fill any limit before the
    // additional directories' matches do.
    std::vector<std::string> dirs{base_dir_of(state)};
    if (state)
        for (const std::string &d : state->additional_dirs)
            if (!d.empty())
                dirs.push_back(d);
    return dirs;
}

// Whether pattern holds "**" as a whole path component.
bool has_recursive_component(std::string_view pattern) {
    for (size_t pos = pattern.find("**"); pos != std::string_view::npos;
         pos = pattern.find("**", pos + 1)) {
        bool starts = pos == 0 || pattern[pos - 1] == '/';
        bool ends = pos + 2 == pattern.size() || pattern[pos + 2] == '/';
        if (starts && ends)
            return true;
    }
    return false;
}

// The file-name part of a recursive pattern: what follows the first "**/",
// else what follows the first "**" (one '/' after it dropped); "*" when empty.
std::string recursive_name_pattern(std::string_view pattern) {
    std::string_view rest;
    size_t pos = pattern.find("**/");
    if (pos != std::string_view::npos) {
        rest = pattern.substr(pos + 3);
    } else {
        // The caller has already found a whole "**" component, so a "**" exists and pos is never
        // npos here.
        pos = pattern.find("**");
        rest = pattern.substr(pos + 2);
        if (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
    }
    return rest.empty() ? std::string("*") : std::string(rest);
}

// Deleter for a heap glob_t: globfree releases the path list that glob filled, then the struct
// itself is deleted, on every return of glob_expand.
struct GlobFree {
    void operator()(glob_t *g) const {
        globfree(g);
        delete g;
    }
};

// Every path glob returns adds to *found, but files grows only up to limit. Both are shared across
// calls, so the limit holds over all searched directories together. A failing glob, including one
// with no match at all, adds nothing.
void glob_expand(const std::string &full_pattern, size_t limit, std::vector<std::string> *files,
                 size_t *found) {
    std::unique_ptr<glob_t, GlobFree> g(new glob_t{});
    if (::glob(full_pattern.c_str(), 0, nullptr, g.get()) != 0)
        return;
    for (size_t i = 0; i < g->gl_pathc; i++)
        if (files->size() < limit)
            files->push_back(g->gl_pathv[i]);
    *found += g->gl_pathc;
}

bool is_executable_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// With PATH set to "/usr/bin::/bin", looking for "rg" tries /usr/bin/rg, then ./rg, then /bin/rg.
// The last entry has no colon after it, so find returns npos and the loop ends.
bool on_path(const char *program) {
    const char *path = std::getenv("PATH");
    if (!path || !*path)
        return false;
    std::string_view rest = path;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current directory, as for execvp.
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += program;
        if (is_executable_file(candidate))
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

// This name is handed to process_run and matches argv[0] from build_grep_command. NONE gives an
// empty name, which process_run refuses.
const char *program_name(GrepProgram p) {
    switch (p) {
    case GREP_PROGRAM_RG:
        return "rg";
    case GREP_PROGRAM_AG:
        return "ag";
    case GREP_PROGRAM_GREP:
        return "grep";
    default:
        return "";
    }
}

// Splits a search program's output into lines: every line is counted, the
// first `limit` (over all directories) are kept, and a line never holds more
// than cap + 1 bytes in memory however long it is.
struct GrepCollector {
    // The caller's array, shared by every run so that limit applies across all directories
    // together.
    Json *matches = nullptr;
    size_t limit = 0;
    size_t cap = 0;
    size_t total = 0;
    // Bytes of the line in progress, kept across chunks; never more than cap + 1.
    std::string line;
    // Set once any part of a line has arrived, so finish() can end a last line that was printed
    // without a newline.
    bool in_line = false;

    // With cap 4, the chunk "abcdefg\nxy" puts "abcde" in line and ends that line, then "xy" waits
    // for the next chunk or finish(). Bytes beyond cap + 1 in a line are dropped as they arrive.
    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            size_t nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (line.size() <= cap)
                line.append(part.substr(0, cap + 1 - line.size()));
            in_line = true;
            if (nl == std::string_view::npos)
                return;
            end_line();
            chunk.remove_prefix(nl + 1);
        }
    }
    // The line is counted before the limit test, so lines beyond the limit still raise total.
    void end_line() {
        total++;
        if (matches->size() < limit)
            collect_grep_line(line, matches, cap);
        line.clear();
        in_line = false;
    }
    void finish() {
        if (in_line)
            end_line();
    }
};

// A numeric max_results is truncated (2.7 gives 2), clamped to INT_MAX from above, and replaced by
// the default 100 when below 1 (0.5 included). Without a numeric value, VORNIX_GREP_MAX_RESULTS is
// used when it is 1 or more.
int grep_limit_from(const Json &args) {
    auto it = args.find("max_results");
    if (it != args.end() && it->is_number()) {
        double v = it->get<double>();
        int limit = v >= (double)INT_MAX ? INT_MAX : static_cast<int>(v);
        if (limit < 1)
            return kGrepDefaultLimit;
        // Logged, not printed: a tool thread writing to standard output would
        // garble the full-screen interface and one-shot machine output.
        if (limit > kGrepWarnAbove)
            LOG_WARN("Warning: Grep requested %d matches (>300). This may produce a lot of output.",
                     limit);
        return limit;
    }
    int env = get_env_int_retry("VORNIX_GREP_MAX_RESULTS", kGrepDefaultLimit);
    return env >= 1 ? env : kGrepDefaultLimit;
}

}  // namespace

// Greedy match with a single backtrack point, the last '*' seen. For "a.b.c" against "*.c", the
// star first covers "" and then "a", after which '.' matches but 'c' fails on 'b'. Further retries
// widen the star to "a.b", and then ".c" matches. An empty pattern matches only an empty name.
bool match_simple_glob(std::string_view name, std::string_view pattern) {
    size_t n = 0, p = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            n++;
            p++;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // Let the last star swallow one more character and retry.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Once the name is used up, only stars may remain in the pattern: "ab" matches "ab*" but not
    // "ab?".
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}

void glob_recursive(const std::string &base, const std::string &rel, int depth,
                    const std::string &name_pattern, size_t limit, std::vector<std::string> *files,
                    size_t *found) {
    std::string dir_path = rel.empty() ? base : base + "/" + rel;
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir_path.c_str()), ::closedir);
    if (!d)
        return;
    while (struct dirent *e = ::readdir(d.get())) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || is_glob_excluded(name))
            continue;
        std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + name;
        std::string full = base + "/" + child_rel;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is neither S_ISDIR nor S_ISREG here.
        // Links are therefore never listed or entered, which also rules out link cycles. Entries
        // that vanish or cannot be examined are passed over.
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Recursion continues past the limit because *found counts every match in the tree.
            // readdir order is unspecified, so which files fill the limit can differ between
            // filesystems.
            if (depth < kGlobMaxDepth)
                glob_recursive(base, child_rel, depth + 1, name_pattern, limit, files, found);
        } else if (S_ISREG(st.st_mode) && match_simple_glob(name, name_pattern)) {
            (*found)++;
            if (files->size() < limit)
                files->push_back(std::move(full));
        }
    }
}

// VORNIX_GLOB_MAX_RESULTS sets one limit for all directories, or 200 when unset or below 1.
// Results appear in search order, so the working directory's matches fill the limit first.
Json tool_glob(const Json &args, ConversationState *state) {
    auto it = args.is_object() ? args.find("pattern") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string())
        return json_error_result("Missing 'pattern' parameter");
    try {
        const std::string pattern = it->get<std::string>();
        int env_limit = get_env_int_retry("VORNIX_GLOB_MAX_RESULTS", kGlobDefaultLimit);
        const size_t limit = static_cast<size_t>(env_limit > 0 ? env_limit : kGlobDefaultLimit);

        std::vector<std::string> files;
        size_t found = 0;
        if (has_recursive_component(pattern)) {
            const std::string name_pattern = recursive_name_pattern(pattern);
            for (const std::string &dir : search_dirs(state))
                glob_recursive(dir, "", 0, name_pattern, limit, &files, &found);
        } else if (!pattern.empty() && pattern.front() == '/') {
            // An absolute pattern names its own place; joining it to each
            // searched directory would only ever find nothing.
            glob_expand(pattern, limit, &files, &found);
        } else {
            for (const std::string &dir : search_dirs(state))
                glob_expand(dir + "/" + pattern, limit, &files, &found);
        }

        Json result = Json::object();
        result["files"] = files;
        result["count"] = files.size();
        result["total_matches"] = found;
        result["truncated"] = files.size() < found;
        if (files.size() < found) {
            char warn[256];
            std::snprintf(warn, sizeof warn,
                          "Results truncated: showing %d/%d matches. Use VORNIX_GLOB_MAX_RESULTS "
                          "to adjust limit, or refine your pattern.",
                          (int)files.size(), (int)found);
            result["warning"] = warn;
        }
        return result;
    } catch (const std::exception &e) {
        LOG_ERROR("[Glob] Failed: %s", e.what());
        return json_error_result("Glob failed (out of memory)");
    }
}

// The programs are looked up on every call, so changes to PATH are seen. The first program found
// also fixes which output format and exclusion flags apply.
GrepProgram grep_find_program() {
    if (on_path("rg"))
        return GREP_PROGRAM_RG;
    if (on_path("ag"))
        return GREP_PROGRAM_AG;
    if (on_path("grep"))
        return GREP_PROGRAM_GREP;
    return GREP_PROGRAM_NONE;
}

std::vector<std::string> build_grep_command(GrepProgram program, std::string_view pattern,
                                            std::string_view path) {
    std::vector<std::string> argv;
    std::string p(pattern);
    std::string where = path.empty() ? std::string(".") : std::string(path);
    switch (program) {
    case GREP_PROGRAM_RG:
        argv = {"rg", "-n"};
        for (const char *d : kSkippedDirs)
            argv.insert(argv.end(), {"-g", std::string("!") + d});
        for (const char *f : kGrepExcludedFiles)
            argv.insert(argv.end(), {"-g", std::string("!") + f});
        argv.insert(argv.end(), {"-e", p, "--", where});
        break;
    case GREP_PROGRAM_AG:
        // ag has no -e: after "--" both the pattern and the path are
        // operands, never options. Its -n means "do not recurse", so line
        // numbers are asked for by name.
        argv = {"ag", "--numbers"};
        for (const char *d : kSkippedDirs)
            argv.push_back(std::string("--ignore=") + d);
        for (const char *f : kGrepExcludedFiles)
            argv.push_back(std::string("--ignore=") + f);
        argv.insert(argv.end(), {"--", p, where});
        break;
    case GREP_PROGRAM_GREP:
        argv = {"grep", "-r", "-n"};
        for (const char *d : kSkippedDirs)
            argv.push_back(std::string("--exclude-dir=") + d);
        for (const char *f : kGrepExcludedFiles)
            argv.push_back(std::string("--exclude=") + f);
        argv.insert(argv.end(), {"-e", p, "--", where});
        break;
    default:
        break;
    }
    return argv;
}

size_t grep_line_cap() {
    int v = get_env_int_retry("VORNIX_GREP_LINE_MAX", (int)kGrepDefaultLineCap);
    if (v < 1)
        return kGrepDefaultLineCap;
    return std::min(static_cast<size_t>(v), kGrepLineCapMax);
}

void collect_grep_line(std::string_view line, Json *matches, size_t line_cap) {
    if (!matches)
        return;
    // A line of exactly line_cap bytes is kept whole. Only the extra (cap + 1)th byte that the
    // collector keeps shows that a line was longer.
    if (line.size() <= line_cap) {
        matches->push_back(std::string(line));
        return;
    }
    std::string cut = truncate_utf8(line, line_cap);
    cut += " ... [line truncated]";
    matches->push_back(std::move(cut));
}

// One argument vector runs once per searched directory, so a relative path is resolved against
// each directory in turn. A single collector spans all the runs.
Json tool_grep(const Json &args, ConversationState *state) {
    if (state && state->interrupt_requested.load())
        return json_error_result("Operation interrupted by user");
    auto it = args.is_object() ? args.find("pattern") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string())
        return json_error_result("Missing 'pattern' parameter");
    try {
        const std::string pattern = it->get<std::string>();
        std::string path = ".";
        auto pit = args.find("path");
        // An empty path leaves ".", so path.front() below always has a character to read.
        if (pit != args.end() && pit->is_string() && !pit->get<std::string>().empty())
            path = pit->get<std::string>();
        const int limit = grep_limit_from(args);

        Json matches = Json::array();
        GrepCollector collector;
        collector.matches = &matches;
        collector.limit = static_cast<size_t>(limit);
        collector.cap = grep_line_cap();

        // A missing search program is zero matches, as is a failing search.
        GrepProgram program = grep_find_program();
        if (program == GREP_PROGRAM_NONE)
            LOG_WARN("[Grep] None of rg, ag or grep is on PATH");
        std::vector<std::string> argv = build_grep_command(program, pattern, path);

        std::atomic<int> private_flag{0};
        // process_run refuses a null interrupt flag, so without a conversation it is given a local
        // flag that nothing ever sets.
        const std::atomic<int> *interrupt = state ? &state->interrupt_requested : &private_flag;
        bool first = true;
        std::vector<std::string> dirs = search_dirs(state);
        // An absolute path names its own place: searching it once from every
        // directory would list each match once per directory.
        if (path.front() == '/' && dirs.size() > 1)
            dirs.resize(1);
        for (const std::string &dir : dirs) {
            // argv is empty only for GREP_PROGRAM_NONE, and the loop then ends with no matches.
            if (argv.empty())
                break;
            ProcessRunOptions opts;
            opts.working_dir = dir.c_str();
            opts.interrupt_flag = interrupt;
            opts.stderr_mode = PROCESS_STDERR_DISCARD;
            auto sink = [&collector](std::string_view chunk) {
                collector.feed(chunk);
                return 0;
            };
            // The sink always returns 0, so -1 here means the child could not be started. Other
            // values are exit statuses, and a search's "no match" status counts as a normal empty
            // result.
            int rc = process_run(program_name(program), argv, opts, sink, nullptr);
            collector.finish();
            // This is tested after each run, so an interrupt discards the matches gathered so far
            // rather than returning them.
            if (interrupt->load())
                return json_error_result("Operation interrupted by user");
            // A failure in the first directory fails the whole call. In a later directory it is
            // only logged, and the matches already found are still returned.
            if (rc == -1 && first)
                return json_error_result("Failed to execute grep");
            if (rc == -1)
                LOG_WARN("[Grep] Search could not be started in %s", dir.c_str());
            first = false;
        }

        Json result = Json::object();
        const size_t listed = matches.size();
        result["matches"] = std::move(matches);
        // When total exceeds limit, exactly limit lines were kept, so the message shows limit out
        // of total.
        if (static_cast<size_t>(limit) < collector.total) {
            char warn[256];
            std::snprintf(warn, sizeof warn,
                          "Results truncated: showing %d/%d matches. Pass max_results=<N> to "
                          "increase the limit, or refine your search pattern.",
                          (int)listed, (int)collector.total);
            result["warning"] = warn;
        }
        result["match_count"] = listed;
        result["total_matches"] = collector.total;
        return result;
    } catch (const std::exception &e) {
        LOG_ERROR("[Grep] Failed: %s", e.what());
        return json_error_result("Failed to build grep command (out of memory)");
    }
}
