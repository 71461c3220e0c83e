// The file tools Read, Write, Edit and MultiEdit on real files in a temporary
// folder, with their diffs captured instead of printed.

#include "tools/tool_filesystem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "util/diff_utils.hpp"
#include "util/json_utils.hpp"
#include "util/output_utils.hpp"

namespace fs = std::filesystem;

namespace {

std::mutex g_out_mutex;
std::vector<std::string> g_out;

void capture(ConversationState *, const char *prefix, const char *text) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    g_out.push_back(std::string(prefix) + "|" + text);
}

std::string error_of(const Json &result) {
    auto it = result.find("error");
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string numbered_lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

class FileToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_.working_dir = fs::canonical(tmp_.path()).string();
        {
            std::lock_guard<std::mutex> lock(g_out_mutex);
            g_out.clear();
        }
        state_.hooks.tool_line = capture;
    }

    std::string path(const std::string &name) const { return state_.working_dir + "/" + name; }
    void put(const std::string &name, const std::string &content) const {
        write_text_file(path(name), content);
    }
    std::string get(const std::string &name) const { return read_text_file(path(name)); }
    Json read(const std::string &name) { return tool_read({{"file_path", name}}, &state_); }
    Json edit(const std::string &name, const std::string &old_s, const std::string &new_s) {
        return tool_edit({{"file_path", name}, {"old_string", old_s}, {"new_string", new_s}},
                         &state_);
    }
    std::vector<std::string> output() const {
        std::lock_guard<std::mutex> lock(g_out_mutex);
        return g_out;
    }
    bool printed(const std::string &line) const {
        std::vector<std::string> out = output();
        return std::find(out.begin(), out.end(), line) != out.end();
    }

    TempDir tmp_;
    ConversationState state_;
    ScopedEnv max_lines_ {"VORNIX_READ_MAX_LINES", nullptr};
    ScopedEnv binary_ {"VORNIX_ALLOW_BINARY_READ", nullptr};
    ScopedEnv redact_ {"VORNIX_REDACT_SECRETS", nullptr};
};

// ---- Read -----------------------------------------------------------------

TEST_F(FileToolsTest, ReadRejectsBadArgumentsAndUnreadablePaths) {
    put("f.txt", "a\nb\n");
    fs::create_directory(path("dir"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {Json::object(), "Missing 'file_path' parameter"},
        {Json::array({1, 2}), "Missing 'file_path' parameter"},
        {{{"file_path", 7}}, "Missing 'file_path' parameter"},
        {{{"file_path", ""}}, "Failed to resolve path"},
        {{{"file_path", "f.txt"}, {"start_line", 0}}, "start_line must be >= 1"},
        {{{"file_path", "f.txt"}, {"end_line", -3}}, "end_line must be >= 1"},
        {{{"file_path", "f.txt"}, {"start_line", 5}, {"end_line", 3}},
         "start_line must be <= end_line"},
        {{{"file_path", "f.txt"}, {"start_line", 9}},
         "start_line 9 is beyond end of file (2 lines total). Retry with start_line <= 2."},
        {{{"file_path", "missing.txt"}}, "Failed to read file: No such file or directory"},
        {{{"file_path", "dir"}}, "Failed to read file: Is a directory"},
        {{{"file_path", "fifo"}},
         "Refusing to read special file (device, FIFO, or socket). Use Bash instead to inspect "
         "it."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(error_of(tool_read(c.args, &state_)), c.error) << c.args.dump();

    Json ok = tool_read({{"file_path", "f.txt"}, {"start_line", "2"}}, &state_);
    EXPECT_EQ(ok["content"], "a\nb\n") << "a non-numeric bound counts as absent";
    EXPECT_FALSE(ok.contains("start_line"));
}

TEST_F(FileToolsTest, ReadReturnsRangesAndTruncatesAtTheLineCap) {
    put("big.txt", numbered_lines(1, 5000));
    Json r = tool_read({{"file_path", "big.txt"}, {"start_line", 1}}, &state_);
    ASSERT_EQ(error_of(r), "");
    EXPECT_EQ(r["content"], numbered_lines(1, 2000));
    EXPECT_EQ(r["total_lines"], 5000);
    EXPECT_EQ(r["start_line"], 1);
    EXPECT_EQ(r["end_line"], 2000);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["notice"],
              "[Showing lines 1-2000 of 5000. Use start_line=2001 to continue reading.]");

    r = tool_read({{"file_path", "big.txt"}, {"start_line", 4001}}, &state_);
    EXPECT_EQ(r["content"], numbered_lines(4001, 5000));
    EXPECT_FALSE(r.contains("truncated")) << "the file's end, not the cap, ended it";

    r = tool_read({{"file_path", "big.txt"}, {"start_line", 2}, {"end_line", 3}}, &state_);
    EXPECT_EQ(r["content"], "line 2\nline 3\n");
    EXPECT_EQ(r["end_line"], 3);
    EXPECT_FALSE(r.contains("truncated"));

    ScopedEnv cap("VORNIX_READ_MAX_LINES", "10");
    r = tool_read({{"file_path", "big.txt"}, {"end_line", 10}}, &state_);
    EXPECT_FALSE(r.contains("truncated")) << "end_line and the cap agree: end_line set it";
    put("small.txt", "x\ny"); // no final line feed
    r = read("small.txt");
    EXPECT_EQ(r, Json({{"content", "x\ny"}, {"total_lines", 2}}));

    put("empty.txt", "");
    EXPECT_EQ(read("empty.txt"),
              Json({{"content", ""}, {"total_lines", 0}, {"notice", "File is empty (0 bytes)."}}));
}

TEST_F(FileToolsTest, ReadRefusesBinaryUnlessAllowed) {
    put("bin.dat", std::string("\x7f"
                               "ELF\0\0\0",
                               7));
    std::string err = error_of(read("bin.dat"));
    EXPECT_EQ(err.rfind("This file appears to be binary (contains null bytes or non-printable "
                        "characters). Reading binary files can cause errors with API providers. To "
                        "inspect this file, use Bash instead. For example:",
                        0),
              0u);
    EXPECT_NE(err.find("\n  - xxd " + path("bin.dat") + " | head -20"), std::string::npos) << err;

    // Text for the first 8192 bytes: read, and the later bytes escaped.
    put("mixed.txt", std::string(8192, 'a') + std::string("\0\x01", 2));
    Json r = read("mixed.txt");
    ASSERT_EQ(error_of(r), "");
    EXPECT_EQ(r["content"], std::string(8192, 'a') + "\\x00\\x01");
    EXPECT_EQ(r["utf8_warning"],
              "[warning: file contained 2 non-UTF-8/control byte(s); replaced with \\xNN escapes]");

    ScopedEnv allow("VORNIX_ALLOW_BINARY_READ", "1");
    EXPECT_EQ(read("bin.dat")["content"], "\\x7fELF\\x00\\x00\\x00");
}

TEST_F(FileToolsTest, ReadMasksSecrets) {
    put(".env", "DEBUG=1\nSERVICE_API_KEY=abcdefghijklmnopqrstuvwxyz0123\n");
    Json r = read(".env");
    std::string content = r["content"];
    EXPECT_EQ(content.find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << content;
    EXPECT_NE(content.find("SERVICE_API_KEY=abcdef...0123"), std::string::npos) << content;
}

TEST_F(FileToolsTest, IdenticalReadsWarnOnTheThirdAndFailOnTheFourth) {
    put("f.txt", "same\nmore\n");
    Json a = read("f.txt"), b = read("f.txt"), c = read("f.txt"), d = read("f.txt");
    EXPECT_FALSE(a.contains("warning"));
    EXPECT_FALSE(b.contains("warning"));
    EXPECT_EQ(c["content"], "same\nmore\n");
    EXPECT_EQ(c["warning"],
              "This is the 3rd consecutive identical Read of the same file content. If you are "
              "looping, verify with Bash that the file has actually changed before reading again.");
    EXPECT_EQ(error_of(d).rfind("This is the 4th consecutive identical Read", 0), 0u);

    // Any other tool call in between starts the count again.
    read_guard_reset(&state_);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(error_of(read("f.txt")), "") << i;
    read_guard_reset(&state_);
    // A different range is a different content.
    read("f.txt");
    read("f.txt");
    tool_read({{"file_path", "f.txt"}, {"end_line", 1}}, &state_);
    EXPECT_EQ(error_of(read("f.txt")), "");
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(FileToolsTest, ReadOfALargeFileHoldsOnlyWhatItReturns) {
    {
        std::ofstream f(path("large.txt"), std::ios::binary);
        std::string row(99, 'x');
        row += '\n';
        for (int i = 0; i < 500000; i++) // 50 MB
            f << row;
    }
    // Reset the peak so that this read alone is measured.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        if (!clear || peak_rss_kb() < 0)
            GTEST_SKIP() << "the peak memory use of this process cannot be measured here";
    }
    long before = peak_rss_kb();
    Json r = read("large.txt");
    long grown_kb = peak_rss_kb() - before;
    ASSERT_EQ(error_of(r), "");
    EXPECT_EQ(r["total_lines"], 500000);
    EXPECT_EQ(r["content"].get_ref<const std::string &>().size(), 2000u * 100u);
    EXPECT_LT(grown_kb, 16 * 1024) << "reading 2000 lines must not load the whole 50 MB file";
}

bool is_whole_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_char_length(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

TEST_F(FileToolsTest, ReadCapsTheBytesOfAResult) {
    const size_t cap = READ_RESULT_MAX_BYTES;
    // 20 MB on one line, of two-byte characters among one-byte ones, so that
    // a cut by bytes alone would split a character.
    std::string huge;
    huge.reserve(20u << 20);
    while (huge.size() < (20u << 20))
        huge += "\xC3\xA9"
                "a";
    put("one-line.min.js", huge);
    // 1000-byte lines adding up past the cap, well under the line cap.
    std::string row = std::string(999, 'r') + "\n";
    std::string rows;
    for (int i = 0; i < 400; i++)
        rows += row;
    put("rows.txt", rows);
    // A short line, then one longer than the cap, then a last one.
    put("mixed.txt", "short\n" + std::string(cap + 5000, 'm') + "\nlast\n");

    struct Case {
        const char *name;
        Json args;
        std::string content;  // what the result holds
        long long end_line;
        const char *notice_has; // what the model learns about reading on
    };
    const std::string cut_huge(utf8_head(huge, cap));
    const Case cases[] = {
        {"one huge line", {{"file_path", "one-line.min.js"}}, cut_huge, 1, "search it with Grep"},
        {"lines past the cap", {{"file_path", "rows.txt"}}, rows.substr(0, 262 * 1000), 262,
         "Use start_line=263 to continue reading."},
        {"reading on from there", {{"file_path", "rows.txt"}, {"start_line", 263}},
         rows.substr(262 * 1000), -1, nullptr},
        {"a short line before a huge one", {{"file_path", "mixed.txt"}}, "short\n", 1,
         "Use start_line=2 to continue reading."},
        {"the huge line itself", {{"file_path", "mixed.txt"}, {"start_line", 2}}, std::string(cap, 'm'), 2,
         "Use start_line=3 to continue with the next line."},
    };
    for (const Case &c : cases) {
        read_guard_reset(&state_);
        Json r = tool_read(c.args, &state_);
        ASSERT_EQ(error_of(r), "") << c.name;
        const std::string &content = r["content"].get_ref<const std::string &>();
        EXPECT_LE(content.size(), cap) << c.name;
        EXPECT_TRUE(content == c.content) << c.name << ": " << content.size() << " bytes, want "
                                          << c.content.size();
        EXPECT_TRUE(is_whole_utf8(content)) << c.name << ": cut inside a character";
        if (!c.notice_has) {
            EXPECT_FALSE(r.contains("truncated")) << c.name;
            continue;
        }
        EXPECT_EQ(r["truncated"], true) << c.name;
        EXPECT_EQ(r["end_line"], c.end_line) << c.name;
        std::string notice = r.value("notice", "");
        EXPECT_NE(notice.find(c.notice_has), std::string::npos) << c.name << ": " << notice;
        // Nothing beside the capped text but the note and a few small fields.
        Json rest = r;
        rest.erase("content");
        EXPECT_LE(json_dump(rest).size(), notice.size() + 200) << c.name << ": " << json_dump(rest);
    }
    // For one huge line, the ways past Read are named with the file.
    Json r = tool_read({{"file_path", "one-line.min.js"}}, &state_);
    std::string notice = r.value("notice", "");
    EXPECT_NE(notice.find("sed -n '1p' '" + path("one-line.min.js") + "' | cut -b"), std::string::npos) << notice;
    EXPECT_NE(notice.find("head -c"), std::string::npos) << notice;
    EXPECT_EQ(r["total_lines"], 1);
}

// ---- Write ----------------------------------------------------------------

TEST_F(FileToolsTest, WriteCreatesOrReplacesAndShowsTheChange) {
    Json r = tool_write({{"file_path", "src/new.txt"}, {"content", "hello\nworld\n"}}, &state_);
    ASSERT_EQ(r, Json({{"status", "success"}}));
    EXPECT_EQ(get("src/new.txt"), "hello\nworld\n");
    EXPECT_TRUE(printed(" |--- Created new file: " + path("src/new.txt") + " ---"));
    EXPECT_TRUE(printed("|+world"));

    r = tool_write({{"file_path", "src/new.txt"}, {"content", "hello\nthere\n"}}, &state_);
    ASSERT_EQ(error_of(r), "");
    EXPECT_EQ(get("src/new.txt"), "hello\nthere\n");
    EXPECT_TRUE(printed("|-world"));
    EXPECT_TRUE(printed("|+there"));
    EXPECT_EQ(names_in(path("src")), std::vector<std::string> {"new.txt"})
        << "no temporary or diff file left beside it";

    // Written by the model, so it may be edited without a Read.
    EXPECT_EQ(error_of(edit("src/new.txt", "there", "again")), "");
    EXPECT_EQ(get("src/new.txt"), "hello\nagain\n");
}

TEST_F(FileToolsTest, WriteRejectsBadArgumentsAndNonFiles) {
    fs::create_directory(path("dir"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"content", "x"}}, "Missing 'file_path' parameter"},
        {{{"file_path", "a.txt"}},
         "Missing required 'content' parameter. Write tool requires both 'file_path' and "
         "'content' parameters."},
        {{{"file_path", "a.txt"}, {"content", 3}},
         "Missing required 'content' parameter. Write tool requires both 'file_path' and "
         "'content' parameters."},
        {{{"file_path", "dir"}, {"content", "x"}}, "Failed to write file: Is a directory"},
        {{{"file_path", "fifo"}, {"content", "x"}},
         "Refusing to write to special file (device, FIFO, or socket). Use Bash instead to inspect "
         "it."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(error_of(tool_write(c.args, &state_)), c.error) << c.args.dump();
    EXPECT_FALSE(fs::exists(path("a.txt")));
}

// ---- Edit -----------------------------------------------------------------

TEST_F(FileToolsTest, EditRequiresArgumentsAndAPriorRead) {
    put("f.txt", "alpha\n");
    const char *missing = "Missing required '%s' parameter. Edit tool requires 'file_path', "
                          "'old_string', and 'new_string'.";
    auto msg = [&](const char *name) {
        char buf[200];
        std::snprintf(buf, sizeof buf, missing, name);
        return std::string(buf);
    };
    EXPECT_EQ(error_of(tool_edit({{"old_string", "a"}, {"new_string", "b"}}, &state_)),
              msg("file_path"));
    EXPECT_EQ(error_of(tool_edit({{"file_path", "f.txt"}, {"new_string", "b"}}, &state_)),
              msg("old_string"));
    EXPECT_EQ(error_of(tool_edit({{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", 1}},
                                 &state_)),
              msg("new_string"));
    EXPECT_EQ(error_of(edit("missing.txt", "a", "b")),
              "Failed to read file: No such file or directory");

    EXPECT_EQ(error_of(edit("f.txt", "alpha", "beta")),
              "File has not been read yet: " + path("f.txt") +
                  ". Read it with the Read tool first, then retry the edit.");
    EXPECT_EQ(get("f.txt"), "alpha\n");
    read("f.txt");
    read_guard_reset(&state_); // a later tool call ends the run of reads, not the knowledge
    EXPECT_EQ(error_of(edit("f.txt", "", "x")), "old_string must not be empty");
    Json r = edit("f.txt", "alpha", "beta");
    EXPECT_EQ(r, Json({{"status", "success"}, {"replacements", 1}}));
    EXPECT_EQ(get("f.txt"), "beta\n");
    EXPECT_TRUE(printed("|-alpha"));
    EXPECT_TRUE(printed("|+beta"));
    EXPECT_EQ(names_in(state_.working_dir), std::vector<std::string> {"f.txt"});
}

TEST_F(FileToolsTest, EditKeepsBomAndCrlfAndMatchesAcrossLineEndings) {
    put("win.txt", "\xEF\xBB\xBF"
                   "one\r\ntwo\nthree\r\n");
    read("win.txt");
    ASSERT_EQ(error_of(edit("win.txt", "two\nthree", "2\n3")), "");
    EXPECT_EQ(get("win.txt"), "\xEF\xBB\xBF"
                              "one\r\n2\r\n3\r\n");

    put("unix.txt", "a\nb\n");
    read("unix.txt");
    ASSERT_EQ(error_of(edit("unix.txt", "a\r\nb", "A\r\nB")), "");
    EXPECT_EQ(get("unix.txt"), "A\nB\n");
}

TEST_F(FileToolsTest, EditCountsOverlappingMatchesAndReplacesAllWithoutOverlap) {
    put("f.txt", "aaa");
    read("f.txt");
    std::string err = error_of(edit("f.txt", "aa", "X"));
    EXPECT_EQ(
        err.rfind("old_string is not unique: found 2 occurrences in the file. Each old_string "
                  "must be unique; add more surrounding context to target a single location. "
                  "Matches at:\n  L1: aaa\n  ... (additional occurrences)",
                  0),
        0u)
        << err;
    Json r = tool_edit(
        {{"file_path", "f.txt"}, {"old_string", "aa"}, {"new_string", "X"}, {"replace_all", true}},
        &state_);
    EXPECT_EQ(r["replacements"], 1);
    EXPECT_EQ(get("f.txt"), "Xa");

    put("g.txt", "x = 1\ny\nx = 1\n");
    read("g.txt");
    err = error_of(edit("g.txt", "x = 1", "x = 2"));
    EXPECT_NE(err.find("Matches at:\n  L1: x = 1\n  L3: x = 1"), std::string::npos) << err;
    r = tool_edit({{"file_path", "g.txt"},
                   {"old_string", "x = 1"},
                   {"new_string", "x = 2"},
                   {"replace_all", 1}},
                  &state_);
    EXPECT_EQ(r["replacements"], 2);
    EXPECT_EQ(get("g.txt"), "x = 2\ny\nx = 2\n");
}

TEST_F(FileToolsTest, EditNotFoundSuggestsLinesAndShowsWhitespace) {
    put("f.c", "int main() {\n\treturn 0;\n}\n");
    read("f.c");
    std::string err = error_of(edit("f.c", "    return 0;", "return 1;"));
    EXPECT_EQ(err, "old_string not found in file. Did you mean one of these?\n"
                   "  L2: \treturn 0;\n"
                   "Whitespace difference detected (\xE2\x86\x92 = tab, \xC2\xB7 = space):\n"
                   "  file has: \xE2\x86\x92return\xC2\xB7"
                   "0;\n"
                   "  you sent: \xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7return\xC2\xB7"
                   "0;");
    EXPECT_EQ(error_of(edit("f.c", "zzzzzzzz", "y")), "String not found in file");
    EXPECT_EQ(get("f.c"), "int main() {\n\treturn 0;\n}\n");
}

TEST_F(FileToolsTest, EditReportsAlreadyAppliedOnlyWhenTheResultStandsWhereItAimed) {
    // A miss is "already applied" only when new_string stands in the file with
    // a line of context the edit kept; anything else is an error the model
    // must correct, and the file is never touched.
    const char *two_functions = "def f():\n    return Nnoe\n\ndef g():\n    return None\n";
    struct Case {
        const char *name;
        const char *file;
        const char *old_s;
        const char *new_s;
        bool replace_all;
        bool already_applied;
    };
    const Case cases[] = {
        {"mistyped old_string, new_string elsewhere", two_functions, "    retrun Nnoe", "    return None",
         false, false},
        {"mistyped old_string extending new_string", two_functions, "return Nonee", "return None", false,
         false},
        {"mistyped changed line under its context", two_functions, "def f():\n    return Noen",
         "def f():\n    return None", false, false},
        {"single-line change: nothing names its place", "int x = 2;\n", "int x = 1;", "int x = 2;", false,
         false},
        {"context of a brace alone names nothing", "}\nreturn 0;\n", "}\nreturn 1;\n", "}\nreturn 0;\n",
         false, false},
        {"new_string inside old_string", "foo();  bar();\n", "foo(); bar();", "foo();", false, false},
        {"empty new_string", "keep\n", "gone", "", false, false},
        {"re-sent edit, context before", "def f():\n    return 2\n", "def f():\n    return 1\n",
         "def f():\n    return 2\n", false, true},
        {"re-sent edit, context after", "    x = 2\n    return x\n", "    x = 1\n    return x",
         "    x = 2\n    return x", false, true},
        {"re-sent replace_all with context", "# v\nkey = 2\n# v\nkey = 2\n", "# v\nkey = 1", "# v\nkey = 2",
         true, true},
        {"re-sent replace_all of a bare name", "new_name(1)\nnew_name(2)\n", "old_name(", "new_name(", true,
         false},
        {"re-sent edit in a CRLF file", "def f():\r\n    return 2\r\n", "def f():\n    return 1\n",
         "def f():\n    return 2\n", false, true},
        {"mistyped old_string in a CRLF file",
         "def f():\r\n    return Nnoe\r\n\r\ndef g():\r\n    return None\r\n", "    retrun Nnoe\r\n",
         "    return None\r\n", false, false},
        {"re-sent CRLF edit in a BOM file", "\xEF\xBB\xBF"
                                            "def f():\n    return 2\n",
         "def f():\r\n    return 1\r\n", "def f():\r\n    return 2\r\n", false, true},
    };
    for (const Case &c : cases) {
        put("f.txt", c.file);
        read("f.txt");
        Json r = tool_edit({{"file_path", "f.txt"},
                            {"old_string", c.old_s},
                            {"new_string", c.new_s},
                            {"replace_all", c.replace_all}},
                           &state_);
        EXPECT_EQ(get("f.txt"), c.file) << c.name;
        if (c.already_applied) {
            EXPECT_EQ(r["already_applied"], true) << c.name << ": " << r.dump();
            EXPECT_EQ(r["replacements"], 0) << c.name;
        } else {
            EXPECT_NE(error_of(r), "") << c.name << ": " << r.dump();
            EXPECT_FALSE(r.contains("already_applied")) << c.name;
        }
    }
    // The miss of a single-line change that was made shows the model its line.
    put("f.txt", "int x = 2;\n");
    read("f.txt");
    EXPECT_EQ(error_of(edit("f.txt", "int x = 1;", "int x = 2;")),
              "old_string not found in file. Did you mean one of these?\n  L1: int x = 2;");
}

TEST_F(FileToolsTest, EditWarnsWhenTheFileChangedSinceItWasRead) {
    put("f.txt", "v1\n");
    read("f.txt");
    put("f.txt", "v2\n");
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}}; // a clearly different mtime
    ASSERT_EQ(utimensat(AT_FDCWD, path("f.txt").c_str(), times, 0), 0);
    Json r = edit("f.txt", "v2", "v3");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["warning"],
              "This file was modified on disk since it was last Read (mtime changed). The edit was "
              "applied to the current content, but if the result looks unexpected, re-Read the "
              "file to confirm its actual state.");
    r = edit("f.txt", "v3", "v4");
    EXPECT_FALSE(r.contains("warning")) << "the tool's own write is not a foreign change";
    EXPECT_EQ(get("f.txt"), "v4\n");
}

TEST_F(FileToolsTest, FileNamesNeverReachAShell) {
    if (std::system("command -v diff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the diff program is not installed";
    fs::path old_cwd = fs::current_path();
    ASSERT_EQ(chdir(state_.working_dir.c_str()), 0);
    const std::string name = "a$(touch pwned).c";
    put(name, "old\n");
    read(name);
    Json r = edit(name, "old", "new");
    Json w = tool_write({{"file_path", "b\"; touch pwned; \".c"}, {"content", "x\n"}}, &state_);
    w = tool_write({{"file_path", "b\"; touch pwned; \".c"}, {"content", "y\n"}}, &state_);
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    EXPECT_EQ(error_of(r), "");
    EXPECT_EQ(error_of(w), "");
    EXPECT_TRUE(printed("|+new")) << "the diff ran on the oddly named file";
    EXPECT_FALSE(fs::exists(path("pwned")));
}

TEST_F(FileToolsTest, ParallelEditsOfOneFileAreBothApplied) {
    // Two tool threads of one batch edit different lines of the same file; a
    // read-modify-write without a lock per file would lose some of them.
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "row-" + std::to_string(100 + i) + " old\n";
    put("shared.txt", text);
    read("shared.txt");
    auto worker = [&](int first, std::vector<std::string> *errors) {
        for (int i = first; i < 40; i += 2) {
            std::string row = "row-" + std::to_string(100 + i);
            Json r = edit("shared.txt", row + " old", row + " new");
            if (!error_of(r).empty())
                errors->push_back(error_of(r));
        }
    };
    std::vector<std::string> errors_a, errors_b;
    std::thread reader([&] {
        for (int i = 0; i < 20; i++) {
            tool_read({{"file_path", "shared.txt"}, {"end_line", 1 + i % 3}}, &state_);
            read_guard_reset(&state_);
        }
    });
    std::thread a(worker, 0, &errors_a);
    std::thread b(worker, 1, &errors_b);
    a.join();
    b.join();
    reader.join();
    EXPECT_TRUE(errors_a.empty()) << errors_a.front();
    EXPECT_TRUE(errors_b.empty()) << errors_b.front();
    std::string expected;
    for (int i = 0; i < 40; i++)
        expected += "row-" + std::to_string(100 + i) + " new\n";
    EXPECT_EQ(get("shared.txt"), expected);
}

// ---- MultiEdit ------------------------------------------------------------

Json multi(ConversationState *state, const std::string &file, Json edits) {
    return tool_multiedit({{"file_path", file}, {"edits", std::move(edits)}}, state);
}

Json pair(const std::string &o, const std::string &n) {
    return {{"old_string", o}, {"new_string", n}};
}

TEST_F(FileToolsTest, MultiEditAppliesAllOrNothing) {
    put("f.txt", "alpha\nbeta\ngamma\n");
    read("f.txt");
    Json r = multi(&state_, "f.txt", {pair("alpha", "A"), pair("betx", "B"), pair("gamma", "G")});
    EXPECT_EQ(error_of(r), "MultiEdit failed (1 error(s)); no changes were written. Errors:\n"
                           "edits[1]: old_string not found in file; did you mean L2: beta?");
    EXPECT_EQ(get("f.txt"), "alpha\nbeta\ngamma\n");

    r = multi(&state_, "f.txt", {pair("gamma", "G"), pair("alpha", "A"), pair("A", "Z")});
    EXPECT_EQ(error_of(r), "MultiEdit failed (1 error(s)); no changes were written. Errors:\n"
                           "edits[2]: old_string not found in file")
        << "every edit is matched against the file as it was";

    r = multi(&state_, "f.txt", {pair("gamma", "G"), pair("alpha", "A")});
    EXPECT_EQ(r, Json({{"status", "success"},
                       {"total_replacements", 2},
                       {"already_applied", 0},
                       {"failed_edits", 0}}));
    EXPECT_EQ(get("f.txt"), "A\nbeta\nG\n");

    // Re-sent single-line edits name no place they were made at: a miss.
    r = multi(&state_, "f.txt", {pair("alpha", "A"), pair("beta", "B")});
    EXPECT_EQ(error_of(r), "MultiEdit failed (1 error(s)); no changes were written. Errors:\n"
                           "edits[0]: old_string not found in file");
    EXPECT_EQ(get("f.txt"), "A\nbeta\nG\n");
}

TEST_F(FileToolsTest, MultiEditSkipsOnlyEditsWhoseResultStandsWhereTheyAimed) {
    // One edit of the batch made earlier (its context line still beside it),
    // one still to make.
    put("f.py", "def f():\n    return 2\n\nalpha\n");
    read("f.py");
    Json r = multi(&state_, "f.py",
                   {pair("def f():\n    return 1\n", "def f():\n    return 2\n"), pair("alpha", "beta")});
    EXPECT_EQ(r, Json({{"status", "success"},
                       {"total_replacements", 1},
                       {"already_applied", 1},
                       {"failed_edits", 0}}));
    EXPECT_EQ(get("f.py"), "def f():\n    return 2\n\nbeta\n");

    // A mistyped old_string whose new_string happens to be in the file fails
    // the batch; the good edit beside it is not written either.
    const std::string text = "def f():\n    return Nnoe\n\ndef g():\n    return None\n\nalpha\n";
    put("g.py", text);
    read("g.py");
    r = multi(&state_, "g.py", {pair("alpha", "beta"), pair("    retrun Nnoe", "    return None")});
    EXPECT_EQ(error_of(r).rfind("MultiEdit failed (1 error(s)); no changes were written. Errors:\n"
                                "edits[1]: old_string not found in file",
                                0),
              0u)
        << r.dump();
    EXPECT_EQ(get("g.py"), text);
}

TEST_F(FileToolsTest, MultiEditChecksOverlapButAcceptsTouchingEdits) {
    put("f.txt", "abcdef");
    read("f.txt");
    Json r = multi(&state_, "f.txt", {pair("abcd", "X"), pair("cde", "Y")});
    EXPECT_EQ(error_of(r),
              "MultiEdit failed (1 error(s)); no changes were written. Errors:\n"
              "edits[0]: edits[0] and edits[1] overlap in the original file. Merge them "
              "into a single edit.");
    r = multi(&state_, "f.txt", {pair("def", "Y"), pair("abc", "X")});
    EXPECT_EQ(error_of(r), "");
    EXPECT_EQ(get("f.txt"), "XY");
}

TEST_F(FileToolsTest, MultiEditReportsEveryBadItemByIndex) {
    put("f.txt", "one two one\n");
    read("f.txt");
    Json r = multi(
        &state_, "f.txt",
        {"text", Json({{"old_string", "two"}}), pair("", "x"), pair("one", "1"), pair("two", "2")});
    std::string err = error_of(r);
    EXPECT_EQ(err.rfind("MultiEdit failed (4 error(s)); no changes were written. Errors:\n"
                        "edits[0]: edit item is not an object\n"
                        "edits[1]: missing 'old_string' or 'new_string'\n"
                        "edits[2]: old_string must not be empty\n"
                        "edits[3]: old_string is not unique: found 2 occurrences",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find("edits[4]"), std::string::npos);

    EXPECT_EQ(error_of(multi(&state_, "f.txt", Json::array())), "edits array must not be empty");
    EXPECT_EQ(error_of(tool_multiedit({{"file_path", "f.txt"}, {"edits", "[]"}}, &state_)),
              "Missing required 'edits' parameter. MultiEdit requires 'file_path' (string) and "
              "'edits' (array of {old_string, new_string}).");
    EXPECT_EQ(error_of(tool_multiedit({{"edits", Json::array()}}, &state_)),
              "Missing required 'file_path' parameter. MultiEdit requires 'file_path' (string) and "
              "'edits' (array).");
    put("unread.txt", "x\n");
    EXPECT_EQ(error_of(multi(&state_, "unread.txt", {pair("x", "y")}))
                  .rfind("File has not been read yet", 0),
              0u);
}

// ---- matching helpers -----------------------------------------------------

TEST(EditSuggestions, ScoresAndOrder) {
    const std::string text = "alpha beta\n  alpha beta\nalpha beta  \nbeta\nalphx beta\n\nzzz\n";
    std::vector<EditSuggestion> s = collect_suggestions(text, "alpha beta");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].line, 1);
    EXPECT_EQ(s[0].score, 100);
    EXPECT_EQ(s[1].line, 3); // trailing blanks: 96
    EXPECT_EQ(s[1].score, 96);
    EXPECT_TRUE(s[1].whitespace_only);
    EXPECT_EQ(s[2].line, 2); // leading blanks: 90
    EXPECT_EQ(s[2].score, 90);

    s = collect_suggestions("beta\nalphx beta\n", "alpha beta");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].line, 2); // (4 + 5) * 200 / 20 = 90
    EXPECT_EQ(s[0].score, 90);
    EXPECT_EQ(s[1].line, 1); // contained: 82
    EXPECT_EQ(s[1].score, 82);

    EXPECT_TRUE(collect_suggestions("ab\n", "xy").empty()) << "short needles need 90";
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 3u);
    EXPECT_EQ(count_occurrences("abc", ""), 0u);
    EXPECT_EQ(read_guard_hash(""), 1469598103934665603ULL);
    EXPECT_NE(read_guard_hash("a"), read_guard_hash("b"));
}

} // namespace
