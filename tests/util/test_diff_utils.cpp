// The edit diff: `diff -u` run without a shell, its temporary copy, and how
// its lines are routed and coloured.

#include "util/diff_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace {

// All capture sinks share this list; the mutex serialises appends and the copy that lines() takes.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// Sink callback: it ignores its context pointer and records each line as prefix, '|' and text, so
// an empty prefix shows as a leading '|'.
void capture(void *, const char *prefix, const char *text) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.push_back(std::string(prefix) + "|" + text);
}

// Routes tool output into g_lines for one test.
class CapturedLines {
  public:
    // Every instance shares g_lines, so a new one drops whatever an earlier test captured.
    CapturedLines() { g_lines.clear(); }
    ToolLineSink sink() const { return ToolLineSink{capture, nullptr}; }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        return g_lines;
    }
};

// Runs fn with standard output sent to a file and returns what was printed.
template <typename Fn> std::string stdout_of(Fn fn) {
    TempDir tmp;
    std::string path = tmp.file("out");
    // Flushing before redirecting keeps output that is already buffered out of the file.
    std::fflush(stdout);
    // Saves the real standard output so it can be put back afterwards.
    int saved = dup(1);
    FILE *f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    fn();
    // Flushes again so that everything fn printed reaches the file before fd 1 is restored.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(f);
    return read_text_file(path);
}

bool has_which(const char *program) {
    // Asks the shell whether the program is found; system returns 0 only when command -v
    // succeeded.
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class DiffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!has_which("diff"))
            GTEST_SKIP() << "the diff program is not installed";
    }
};

TEST_F(DiffTest, RunsDiffOnACopyOfTheOldTextAndRemovesTheCopy) {
    TempDir tmp;
    TempDir private_tmp;
    // TMPDIR points at an empty private folder, so the temporary copy of the old text can be found
    // and its removal checked.
    ScopedEnv env("TMPDIR", private_tmp.path());
    std::string file = tmp.file("f.txt");
    write_text_file(file, "one\nTWO\nthree\n");
    std::vector<std::string> lines;
    long n = diff_run_unified("one\ntwo\nthree\n", file.c_str(),
                              [&](std::string_view l) { lines.emplace_back(l); });
    // The return value equals the number of lines handed to the callback.
    ASSERT_EQ(n, static_cast<long>(lines.size()));
    ASSERT_GE(lines.size(), 5u);
    // The old side's header names the temporary copy, and the new side's header names the edited
    // file.
    EXPECT_EQ(lines[0].rfind("--- " + private_tmp.path() + "/vornix_diff.", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("+++ " + file, 0), 0u) << lines[1];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "-two"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "+TWO"), lines.end());
    EXPECT_TRUE(fs::is_empty(private_tmp.path())) << "the copy of the old text is removed";
    EXPECT_EQ(fs::directory_iterator(tmp.path())->path().filename(), "f.txt")
        << "nothing is created beside the edited file";

    write_text_file(file, "same\n");
    // Identical texts give no lines, and an empty path is refused with -1.
    EXPECT_EQ(diff_run_unified("same\n", file.c_str(), [](std::string_view) {}), 0);
    EXPECT_EQ(diff_run_unified("x", "", [](std::string_view) {}), -1);
}

TEST_F(DiffTest, FileNamesAreNeverInterpretedByAShell) {
    TempDir tmp;
    fs::path old_cwd = fs::current_path();
    // Working inside the temp folder lets the names be relative and puts any stray marker file
    // where the check looks.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    // The first three names would create the marker file if a shell read them; the name starting
    // with a dash must still reach diff as a file, which the +new line proves.
    const char *names[] = {"a$(touch pwned).c", "b\"; touch pwned; \".c", "c`touch pwned`.c",
                           "-rf"};
    for (const char *name : names) {
        write_text_file(name, "new\n");
        std::vector<std::string> lines;
        long n =
            diff_run_unified("old\n", name, [&](std::string_view l) { lines.emplace_back(l); });
        EXPECT_GT(n, 0) << name;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "+new"), lines.end()) << name;
        EXPECT_FALSE(fs::exists("pwned")) << name;
    }
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
}

TEST_F(DiffTest, ShowDiffSendsRawLinesToTheSinkOrSaysNothingChanged) {
    TempDir tmp;
    std::string file = tmp.file("f.txt");
    write_text_file(file, "b\n");
    {
        CapturedLines out;
        show_diff(file.c_str(), "a\n", out.sink());
        std::vector<std::string> lines = out.lines();
        // Lines reach the sink with an empty prefix and their text unchanged.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "|-a"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "|+b"), lines.end());
    }
    CapturedLines out;
    show_diff(file.c_str(), "b\n", out.sink());
    // With no differences, exactly one line is sent, with a single space as its prefix.
    EXPECT_EQ(out.lines(), std::vector<std::string> {" |(No changes - files are identical)"});
}

TEST(DiffOutput, ConsoleColoursAddedAndRemovedLinesOnly) {
    std::string printed = stdout_of([] {
        // Added and removed lines are wrapped in the given colour plus a reset, with the CR LF
        // dropped; headers and context lines stay plain, and every printed line starts with two
        // spaces.
        emit_diff_line("+added\r\n", "<A>", "<R>");
        emit_diff_line("-removed\n", "<A>", "<R>");
        emit_diff_line("+++ b/file", "<A>", "<R>");
        emit_diff_line("--- a/file", "<A>", "<R>");
        emit_diff_line(" context", "<A>", "<R>");
        diff_emit_tool_line(" ", "note");
    });
    EXPECT_EQ(printed, "  <A>+added\033[0m\n"
                       "  <R>-removed\033[0m\n"
                       "  +++ b/file\n"
                       "  --- a/file\n"
                       "   context\n"
                       "  note\n");
}

TEST(DiffOutput, CreatedFileListsEveryLineCut) {
    CapturedLines out;
    std::string long_line(2000, 'x');
    // The 2000-character line is cut to 1021 characters, and a last line with no newline is still
    // listed.
    diff_show_created_file("/p/new.txt", "first\n" + long_line + "\nlast", out.sink());
    std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], " |--- Created new file: /p/new.txt ---");
    EXPECT_EQ(lines[1], "|+first");
    EXPECT_EQ(lines[2], "|+" + std::string(1021, 'x'));
    EXPECT_EQ(lines[3], "|+last");
}

TEST(DiffColors, PaletteConversionAndThemeFallback) {
    struct Case {
        int r, g, b, index;
    };
    // Near-greys map into 232 to 255 (black 232, white 255); other colours map to 16 + 36r + 6g +
    // b, so 80, 200, 120 become levels 1, 3, 2.
    const Case cases[] = {
        {0, 0, 0, 232},   {255, 255, 255, 255}, {128, 120, 135, 243},
        {255, 0, 0, 196}, {0, 255, 0, 46},      {80, 200, 120, 16 + 36 * 1 + 6 * 3 + 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(diff_rgb_to_ansi256(c.r, c.g, c.b), c.index) << c.r << "," << c.g << "," << c.b;

    // -1 selects the plain green and red codes, while an index selects a 256-colour code.
    diff_set_theme_colors(-1, -1);
    EXPECT_EQ(diff_add_color(), "\033[32m");
    EXPECT_EQ(diff_remove_color(), "\033[31m");
    diff_set_theme_colors(71, 167);
    EXPECT_EQ(diff_add_color(), "\033[38;5;71m");
    EXPECT_EQ(diff_remove_color(), "\033[38;5;167m");
    // Restores the defaults, because the theme colours stay set for the tests that follow.
    diff_set_theme_colors(-1, -1);
}

} // namespace
