/*
 * Tests for the glob and grep tools and the helpers they share: glob and shell matching, shell
 * quoting, UTF-8 truncation, grep command building and line cutting. Each fixture builds a small
 * file tree under a TempDir, points a ConversationState's working_dir at it, and clears the
 * relevant VORNIX_* limits with ScopedEnv so defaults apply. Tests then call tool_glob or
 * tool_grep with Json arguments and check the result fields. OnlyPrograms narrows PATH to chosen
 * search programs, so the rg, ag, grep fallback can be forced and each program's exclusion syntax
 * checked in turn.
 */
#include "tools/explore_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "util/shell_utils.hpp"

namespace {

// Calls mkdir on each prefix that ends just before a '/' and on the whole path; a '/' at index 0
// is skipped, and errors such as an existing folder are ignored. For "/t/w/src" it calls
// mkdir("/t"), mkdir("/t/w"), then mkdir("/t/w/src").
void make_dirs(const std::string &path) {
    std::string p;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || (path[i] == '/' && i > 0))
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// The folder part of full is cut at its last '/'. Because root is always followed by "/", the cut
// never fails, even when rel has no folder.
void put(const std::string &root, const std::string &rel, const std::string &content = "x\n") {
    std::string full = root + "/" + rel;
    make_dirs(full.substr(0, full.rfind('/')));
    write_text_file(full, content);
}

// Non-string entries are dropped, and a set is returned so comparisons ignore the tool's output
// order.
std::set<std::string> as_set(const Json &arr) {
    std::set<std::string> out;
    for (const Json &v : arr)
        if (v.is_string())
            out.insert(v.get<std::string>());
    return out;
}

// A missing or non-string key yields "<absent>" instead of throwing, so a failed EXPECT_EQ prints
// a readable difference.
std::string str(const Json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string("<absent>");
}

// Returns -1 when the key is absent or not a number, which no count in these tests can equal.
long num(const Json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<long>() : -1;
}

// The real location of a program on this machine's PATH, or empty.
std::string find_real(const std::string &name) {
    // PATH is split on ':', and an empty entry stands for the current folder, as the shell treats
    // it. The `<=` test lets a trailing colon yield one last empty entry, so "a:" checks "a/name"
    // and then "./name". An unset PATH is treated as empty.
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "";
    size_t start = 0;
    while (start <= rest.size()) {
        size_t colon = rest.find(':', start);
        std::string dir = rest.substr(start, colon == std::string::npos ? std::string::npos
                                                                         : colon - start);
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

// PATH pointed at a fresh folder holding symbolic links to only the named
// programs, for the life of the object.
class OnlyPrograms {
  public:
    // If a program cannot be found, the constructor returns before env_ is created, so PATH stays
    // unchanged and the caller should skip the test. A failed symlink is recorded but the loop
    // goes on. An empty name list leaves PATH pointing at an empty folder, so no program is found.
    explicit OnlyPrograms(const std::vector<std::string> &names) {
        for (const std::string &n : names) {
            std::string real = find_real(n);
            if (real.empty()) {
                missing_ = n;
                return;
            }
            if (symlink(real.c_str(), dir_.file(n).c_str()) != 0)
                missing_ = n;
        }
        env_ = std::make_unique<ScopedEnv>("PATH", dir_.path());
    }
    // The first named program this machine lacks, or empty.
    const std::string &missing() const { return missing_; }

  private:
    // Members are destroyed in reverse order, so env_ restores PATH before dir_ is torn down.
    TempDir dir_;
    std::string missing_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace

// The table shows that `*` matches the empty string, that `?` needs exactly one character, that
// matching is case-sensitive, and that brackets are literal, so "[x]" matches only the text "[x]".
// The case "aaa" against "a*a*a*a" fails because the pattern needs four a's.
TEST(SimpleGlob, Table) {
    struct Case {
        const char *name, *pattern;
        bool match;
    };
    const Case cases[] = {
        {"main.c", "*.c", true},      {"main.c", "*.h", false},      {"main.c", "main.?", true},
        {"main.cc", "main.?", false}, {"", "*", true},               {"", "?", false},
        {"abc", "a*b*c", true},       {"aXbYc", "a*b*c", true},      {"abcd", "a*c", false},
        {"Main.c", "main.c", false},  {"a.min.js", "*.min.js", true}, {"[x]", "[x]", true},
        {"x", "[x]", false},          {"aaa", "a*a*a*a", false},     {"mississippi", "*ss*pi", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(match_simple_glob(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// Each text is quoted, handed to /bin/sh's printf %s, and must come back byte for byte. This
// covers the empty string, quotes, `$`, backticks, a leading dash and non-ASCII bytes.
TEST(ShellHelpers, QuoteRoundTripsThroughTheShell) {
    for (std::string text : {"plain", "it's", "'", "a b\tc", "$HOME `id` $(id) \\n \"q\"", "--x",
                             "", "\xC3\xA9t\xC3\xA9"}) {
        ProgramResult r = run_program({"/bin/sh", "-c", "printf %s " + shell_quote(text)});
        EXPECT_EQ(r.out, text) << shell_quote(text);
    }
    // The quote is closed, an escaped quote is added, and quoting reopens. This is the only way to
    // put a single quote inside single quotes.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// The limit is in bytes. A cut that lands inside a multibyte character moves back to that
// character's first byte, unless that would reach the start of the text.
TEST(ShellHelpers, TruncateUtf8) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"hello", 10, "hello"},
        {"hello", 5, "hello"},
        {"hello", 3, "hel"},
        {"a\xC3\xA9z", 2, "a"},                       // cut inside é moves back
        {"a\xC3\xA9z", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // inside the second €
        {"\xC3\xA9", 1, "\xC3"},                      // would walk to the start: cut stays
        {"", 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(truncate_utf8(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

// The tree holds matches in plain, nested and dot folders, decoys in node_modules, .git, build and
// .vornix, and two symlinks. Later tests use these to show what the walk skips.
class GlobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.path() + "/w";
        put(root_, "top.c");
        put(root_, "README.md");
        put(root_, "src/a.c");
        put(root_, "src/sub/b.c");
        put(root_, "src/notes.txt");
        put(root_, ".hidden/h.c");  // dot folders are walked unless listed
        put(root_, "node_modules/pkg/x.c");
        put(root_, ".git/objects/y.c");
        put(root_, "build/z.c");
        put(root_, ".vornix/spill.c");
        // link.c and srclink/ never appear in any expected set, and "**" counts 6 files. So
        // symlinks are neither matched nor followed.
        symlink((root_ + "/top.c").c_str(), (root_ + "/link.c").c_str());
        symlink((root_ + "/src").c_str(), (root_ + "/srclink").c_str());
        state_.working_dir = root_;
        // The unset variable is kept in envs_ for the whole test, so a limit in the caller's
        // environment cannot change the default of 200.
        envs_.emplace_back(std::make_unique<ScopedEnv>("VORNIX_GLOB_MAX_RESULTS", nullptr));
    }
    Json glob(const std::string &pattern) { return tool_glob(Json{{"pattern", pattern}}, &state_); }
    std::string p(const std::string &rel) const { return root_ + "/" + rel; }

    TempDir dir_;
    std::string root_;
    ConversationState state_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST_F(GlobTest, RecursivePatternsMatchNamesAnywhere) {
    const std::set<std::string> all_c = {p("top.c"), p("src/a.c"), p("src/sub/b.c"), p(".hidden/h.c")};
    struct Case {
        const char *pattern;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {"src/**/*.c", all_c},  // what precedes ** is not used
        {"**/*.c", all_c},
        {"**/foo/*.c", {}},     // the rest is compared with bare names
        {"**/*.md", {p("README.md")}},
        {"**/b.?", {p("src/sub/b.c")}},
    };
    for (const Case &c : cases) {
        Json r = glob(c.pattern);
        EXPECT_EQ(as_set(r["files"]), c.files) << c.pattern;
        EXPECT_EQ(num(r, "count"), (long)c.files.size()) << c.pattern;
        EXPECT_EQ(num(r, "total_matches"), (long)c.files.size()) << c.pattern;
        EXPECT_EQ(r["truncated"], false) << c.pattern;
        EXPECT_FALSE(r.contains("warning")) << c.pattern;
    }
    // "**" alone: every regular file outside the excluded folders.
    Json every = glob("**");
    EXPECT_EQ(num(every, "total_matches"), 6);
}

TEST_F(GlobTest, PlainPatternsStayAtTheTop) {
    EXPECT_EQ(as_set(glob("*.md")["files"]), (std::set<std::string>{p("README.md")}));
    EXPECT_EQ(as_set(glob("src/*.c")["files"]), (std::set<std::string>{p("src/a.c")}));
    EXPECT_EQ(num(glob("*.nothing"), "count"), 0);
    // An absolute pattern is taken as it stands.
    EXPECT_EQ(as_set(glob(root_ + "/src/sub/*.c")["files"]),
              (std::set<std::string>{p("src/sub/b.c")}));
}

// Matches from working_dir are listed before those of each additional folder. A plain pattern
// stays at the top of every folder, so deep/er.md is found only by the recursive pattern.
TEST_F(GlobTest, AdditionalDirectoriesFollowTheWorkingDirectory) {
    std::string extra = dir_.path() + "/extra";
    put(extra, "more.md");
    put(extra, "deep/er.md");
    state_.additional_dirs.push_back(extra);
    Json r = glob("*.md");
    ASSERT_EQ(r["files"].size(), 2u);
    EXPECT_EQ(r["files"][0], p("README.md"));
    EXPECT_EQ(r["files"][1], extra + "/more.md");
    Json rec = glob("**/*.md");
    EXPECT_EQ(as_set(rec["files"]),
              (std::set<std::string>{p("README.md"), extra + "/more.md", extra + "/deep/er.md"}));
    EXPECT_EQ(rec["files"][0], p("README.md"));
}

// 250 matches against the default cap of 200 give count 200, total_matches 250 and the warning. In
// the loop, only "3" changes the cap; "0", "-1" and "junk" fall back to 200, while total_matches
// still counts all 250.
TEST_F(GlobTest, LimitAndWarning) {
    for (int i = 0; i < 250; i++)
        put(root_, "many/f" + std::to_string(i) + ".dat");
    Json r = glob("**/*.dat");
    EXPECT_EQ(num(r, "count"), 200);
    EXPECT_EQ(r["files"].size(), 200u);
    EXPECT_EQ(num(r, "total_matches"), 250);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(str(r, "warning"),
              "Results truncated: showing 200/250 matches. Use VORNIX_GLOB_MAX_RESULTS to adjust "
              "limit, or refine your pattern.");

    for (const char *v : {"3", "0", "-1", "junk"}) {
        ScopedEnv env("VORNIX_GLOB_MAX_RESULTS", v);
        Json limited = glob("many/*.dat");
        EXPECT_EQ(num(limited, "count"), std::string(v) == "3" ? 3 : 200) << v;
        EXPECT_EQ(num(limited, "total_matches"), 250) << v;
    }
}

// Each level dN holds one file, so total_matches equals the number of folder levels read.
TEST_F(GlobTest, DepthCap) {
    std::string rel;
    for (int d = 1; d <= 31; d++) {
        rel += "d" + std::to_string(d) + "/";
        put(root_, rel + "at" + std::to_string(d) + ".deep");
    }
    Json r = glob("**/*.deep");
    // Folders down to depth 30 are read; depth 31 is not entered.
    EXPECT_EQ(num(r, "total_matches"), 30);
    for (const Json &f : r["files"])
        EXPECT_EQ(f.get<std::string>().find("at31.deep"), std::string::npos);
}

// A missing pattern and a non-string pattern give the same error.
TEST_F(GlobTest, Errors) {
    EXPECT_EQ(str(tool_glob(Json::object(), &state_), "error"), "Missing 'pattern' parameter");
    EXPECT_EQ(str(tool_glob(Json{{"pattern", 1}}, &state_), "error"), "Missing 'pattern' parameter");
    // Without a state the current directory is searched.
    Json r = tool_glob(Json{{"pattern", "*.no-such-ext"}}, nullptr);
    EXPECT_EQ(num(r, "count"), 0);
}

// The pattern and path are made to look like options. rg and grep must end with "-e pattern --
// path", and ag with "-- pattern path", so neither is parsed as a flag. GREP_PROGRAM_NONE yields
// an empty argv.
TEST(GrepCommand, PatternAndPathAreNeverOptions) {
    for (GrepProgram prog : {GREP_PROGRAM_RG, GREP_PROGRAM_AG, GREP_PROGRAM_GREP}) {
        std::vector<std::string> argv = build_grep_command(prog, "--pre=./x.sh", "-r");
        ASSERT_GE(argv.size(), 4u);
        size_t n = argv.size();
        if (prog == GREP_PROGRAM_AG) {
            EXPECT_EQ(argv[n - 3], "--");
            EXPECT_EQ(argv[n - 2], "--pre=./x.sh");
        } else {
            EXPECT_EQ(argv[n - 4], "-e");
            EXPECT_EQ(argv[n - 3], "--pre=./x.sh");
            EXPECT_EQ(argv[n - 2], "--");
        }
        EXPECT_EQ(argv[n - 1], "-r");
    }
    EXPECT_TRUE(build_grep_command(GREP_PROGRAM_NONE, "x", ".").empty());
}

// The cap is in bytes. A cut inside a character backs up to its start before " ... [line
// truncated]" is added, and an empty line still gives one entry.
TEST(GrepLines, CollectCutsLongLinesAtCharacters) {
    struct Case {
        std::string line;
        size_t cap;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 5, "short"},
        {"longer", 5, "longe ... [line truncated]"},
        {"a\xC3\xA9z", 2, "a ... [line truncated]"},
        {"", 5, ""},
    };
    for (const Case &c : cases) {
        Json matches = Json::array();
        collect_grep_line(c.line, &matches, c.cap);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0], c.expected);
    }
}

class GrepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.path() + "/w";
        put(root_, "a.txt", "hello world\nfoo\n");
        put(root_, "sub/b.txt", "hello again\n");
        put(root_, "node_modules/c.txt", "hello dependency\n");
        put(root_, "build/d.txt", "hello build\n");
        put(root_, "x.min.js", "hello minified\n");
        put(root_, "app.log", "hello log\n");
        put(root_, ".hidden.txt", "hello dot\n");
        state_.working_dir = root_;
        for (const char *name : {"VORNIX_GREP_MAX_RESULTS", "VORNIX_GREP_LINE_MAX"})
            envs_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    Json grep(Json args) { return tool_grep(args, &state_); }
    // Lines that mention name, whatever prefix the program puts before paths.
    static int count_with(const Json &matches, const std::string &name) {
        int n = 0;
        for (const Json &m : matches)
            if (m.get<std::string>().find(name) != std::string::npos)
                n++;
        return n;
    }

    TempDir dir_;
    std::string root_;
    ConversationState state_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

struct FallbackCase {
    const char *name;
    std::vector<std::string> present;  // programs on PATH
    GrepProgram chosen;
    bool finds_hidden;     // grep -r searches dot files, rg and ag skip them
    const char *a_prefix;  // how the program names a file under "."
};

// Combines the GrepTest tree with one FallbackCase per instance.
class GrepFallbackTest : public GrepTest, public ::testing::WithParamInterface<FallbackCase> {};

// With several programs present, the choice shows the preference order rg, then ag, then grep.
// match_count is 2 for rg and ag and 3 for grep, which also finds .hidden.txt.
TEST_P(GrepFallbackTest, ChosenProgramSearchesWithItsExclusions) {
    const FallbackCase &c = GetParam();
    OnlyPrograms only(c.present);
    if (!only.missing().empty())
        GTEST_SKIP() << only.missing() << " is not installed";
    EXPECT_EQ(grep_find_program(), c.chosen);
    Json r = grep(Json{{"pattern", "hello"}});
    const Json &m = r["matches"];
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(count_with(m, std::string(c.a_prefix) + "hello world"), 1);
    EXPECT_EQ(count_with(m, "b.txt:1:hello again"), 1);
    // The exclusions work in each program's own syntax.
    for (const char *excluded : {"dependency", "hello build", "minified", "hello log"})
        EXPECT_EQ(count_with(m, excluded), 0) << excluded;
    EXPECT_EQ(count_with(m, "hello dot"), c.finds_hidden ? 1 : 0);
    EXPECT_EQ(num(r, "match_count"), c.finds_hidden ? 3 : 2);
    EXPECT_EQ(num(r, "total_matches"), c.finds_hidden ? 3 : 2);
    EXPECT_FALSE(r.contains("warning"));
}

// Only the first program of each case is put on PATH. If x.sh ran, it would create the marker file
// outside root, so the failing stat shows the pattern stayed a plain argument.
TEST_P(GrepFallbackTest, OptionLookingPatternsAndPathsStayArguments) {
    OnlyPrograms only({GetParam().present.front()});
    if (!only.missing().empty())
        GTEST_SKIP() << only.missing() << " is not installed";
    // rg would run ./x.sh as a preprocessor if the pattern were read as an option.
    put(root_, "x.sh", "#!/bin/sh\ntouch " + dir_.path() + "/pwned\ncat \"$1\"\n");
    chmod((root_ + "/x.sh").c_str(), 0755);
    put(root_, "notes.md", "see --pre=./x.sh here\n");
    Json r = grep(Json{{"pattern", "--pre=./x.sh"}});
    EXPECT_EQ(count_with(r["matches"], "notes.md:1:see --pre=./x.sh here"), 1) << r.dump();
    struct stat st {};
    EXPECT_NE(stat((dir_.path() + "/pwned").c_str(), &st), 0) << "the pattern ran x.sh";

    // A path that looks like an option is only a (missing) path.
    Json v = grep(Json{{"pattern", "."}, {"path", "--version"}});
    EXPECT_EQ(v["matches"].size(), 0u) << v.dump();
}

// Each instance is named after its program, for example
// Programs/GrepFallbackTest.ChosenProgramSearchesWithItsExclusions/rg.
INSTANTIATE_TEST_SUITE_P(
    Programs, GrepFallbackTest,
    ::testing::Values(FallbackCase{"rg", {"rg", "ag", "grep"}, GREP_PROGRAM_RG, false, "./a.txt:1:"},
                      FallbackCase{"ag", {"ag", "grep"}, GREP_PROGRAM_AG, false, "a.txt:1:"},
                      FallbackCase{"grep", {"grep"}, GREP_PROGRAM_GREP, true, "./a.txt:1:"}),
    [](const ::testing::TestParamInfo<FallbackCase> &info) { return std::string(info.param.name); });

// With PATH pointing at an empty folder, no program is found. The tool reports empty results, not
// an error.
TEST_F(GrepTest, NoSearchProgramMeansNoMatches) {
    OnlyPrograms none({});
    EXPECT_EQ(grep_find_program(), GREP_PROGRAM_NONE);
    Json r = grep(Json{{"pattern", "hello"}});
    EXPECT_FALSE(r.contains("error"));
    EXPECT_EQ(r["matches"].size(), 0u);
    EXPECT_EQ(num(r, "total_matches"), 0);
}

// A max_results of 0 or below falls back to 100. A value of 500, above the 150 matches, lists all
// of them with no warning. The environment value applies only when no argument is given, and "0"
// there also falls back to 100. The warning appears only when fewer than 150 are listed.
TEST_F(GrepTest, LimitsAndTruncationWarning) {
    std::string many;
    for (int i = 0; i < 150; i++)
        many += "needle " + std::to_string(i) + "\n";
    put(root_, "many.txt", many);
    struct Case {
        Json args;
        const char *env;
        int listed;
    };
    const Case cases[] = {
        {Json{{"pattern", "needle"}}, nullptr, 100},
        {Json{{"pattern", "needle"}, {"max_results", 0}}, nullptr, 100},
        {Json{{"pattern", "needle"}, {"max_results", -4}}, nullptr, 100},
        {Json{{"pattern", "needle"}, {"max_results", 5}}, nullptr, 5},
        {Json{{"pattern", "needle"}, {"max_results", 500}}, nullptr, 150},
        {Json{{"pattern", "needle"}}, "7", 7},
        {Json{{"pattern", "needle"}}, "0", 100},
    };
    for (const Case &c : cases) {
        ScopedEnv env("VORNIX_GREP_MAX_RESULTS", c.env);
        Json r = grep(c.args);
        EXPECT_EQ((int)r["matches"].size(), c.listed) << c.args.dump();
        EXPECT_EQ(num(r, "match_count"), c.listed) << c.args.dump();
        EXPECT_EQ(num(r, "total_matches"), 150) << c.args.dump();
        if (c.listed < 150) {
            EXPECT_EQ(str(r, "warning"), "Results truncated: showing " + std::to_string(c.listed) +
                                             "/150 matches. Pass max_results=<N> to increase the "
                                             "limit, or refine your search pattern.");
        } else {
            EXPECT_FALSE(r.contains("warning"));
        }
    }
}

// Only grep is on PATH and one file is named, so lines arrive as "N:text" with no file name, and
// the cap counts that prefix.
TEST_F(GrepTest, LongLinesAreCut) {
    OnlyPrograms only({"grep"});
    if (!only.missing().empty())
        GTEST_SKIP() << "grep is not installed";
    std::string line = "needle";
    while (line.size() < 2000)
        line += "\xC3\xA9";  // two-byte characters: some cuts fall inside one
    put(root_, "long.txt", line + "\nneedle short\n");
    for (const char *cap : {(const char *)nullptr, "301", "100000"}) {
        ScopedEnv env("VORNIX_GREP_LINE_MAX", cap);
        // With no variable the cap is 500. "1:needle" is 8 bytes and each é is 2, so characters
        // start at even offsets. A cap of 500 cuts cleanly at 500, while 301 falls inside a
        // character and backs up to 300, hence the limit-1 bound.
        size_t limit = cap ? std::stoul(cap) : 500;
        Json r = grep(Json{{"pattern", "needle"}, {"path", "long.txt"}});
        ASSERT_EQ(r["matches"].size(), 2u) << r.dump();
        std::string first = r["matches"][0].get<std::string>();
        std::string full = "1:" + line;
        if (limit >= full.size()) {
            EXPECT_EQ(first, full);
        } else {
            const std::string mark = " ... [line truncated]";
            ASSERT_GT(first.size(), mark.size());
            EXPECT_EQ(first.substr(first.size() - mark.size()), mark);
            std::string kept = first.substr(0, first.size() - mark.size());
            EXPECT_LE(kept.size(), limit);
            EXPECT_GE(kept.size(), limit - 1);
            EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
            EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3) << "split character";
        }
        EXPECT_EQ(r["matches"][1], "2:needle short");
    }
}

// "hello again" fails the [we][ox] class, so the only matches are a.txt and the extra folder's
// file, which gives 2.
TEST_F(GrepTest, AdditionalDirectoriesAndErrors) {
    std::string extra = dir_.path() + "/extra";
    put(extra, "e.txt", "hello extra\n");
    state_.additional_dirs.push_back(extra);
    // A pattern that the basic syntax of grep and the syntax of rg read alike.
    Json r = grep(Json{{"pattern", "hello [we][ox]"}});
    EXPECT_EQ(count_with(r["matches"], "hello world"), 1) << r.dump();
    EXPECT_EQ(count_with(r["matches"], "hello extra"), 1) << r.dump();
    EXPECT_EQ(num(r, "total_matches"), 2);
    // An absolute path is searched once, not once per directory.
    r = grep(Json{{"pattern", "hello extra"}, {"path", extra}});
    EXPECT_EQ(num(r, "total_matches"), 1) << r.dump();

    EXPECT_EQ(str(tool_grep(Json::object(), &state_), "error"), "Missing 'pattern' parameter");
    EXPECT_EQ(str(tool_grep(Json{{"pattern", 3}}, &state_), "error"), "Missing 'pattern' parameter");
    // With interrupt_requested set, the search reports the interrupt error.
    state_.interrupt_requested = 1;
    EXPECT_EQ(str(grep(Json{{"pattern", "hello"}}), "error"), "Operation interrupted by user");
}
