/*
 * Tests the Kitty theme reader and the process-wide theme built from it. The reader turns "key
 * value" lines into a ColorTheme, and it refuses whole texts that are not themes. colorscheme_load
 * fills a report and installs the theme; colorscheme_current and colorscheme_get_color read it
 * back. The tests also cover start-up choice, the 256-colour index, blends and escape strings.
 * Most parse tests start from untouched_theme(), whose every listed field holds a sentinel colour,
 * so any field a text did not set still shows the sentinel. The fixture resets the installed theme
 * before and after each test so no test sees another's theme.
 */
#include "tui/colorscheme.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fd_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

// GoogleTest prints values in failed expectations through a PrintTo overload found beside the
// type, so mismatched colours show as RGB(r, g, b) rather than raw bytes.
void PrintTo(const ThemeRgb &c, std::ostream *os) { *os << "RGB(" << c.r << ", " << c.g << ", " << c.b << ")"; }

namespace {

// Ends in a slash so a theme file name can be appended directly, as in kThemes + "Dracula.conf".
const std::string kThemes = std::string(VORNIX_TESTDATA_DIR) + "/kitty-themes/";

// A colour no theme in the tests uses, to see which colours a text leaves alone.
constexpr ThemeRgb kUntouched{1, 2, 3};

// Sets the twelve fields in the list below to kUntouched. A field left out of the list would keep
// its default, and tests comparing against untouched_theme() would not notice changes to it.
ColorTheme untouched_theme() {
    ColorTheme t;
    for (ThemeRgb ColorTheme::*m :
         {&ColorTheme::foreground, &ColorTheme::background, &ColorTheme::assistant, &ColorTheme::user,
          &ColorTheme::status, &ColorTheme::error, &ColorTheme::header, &ColorTheme::tool, &ColorTheme::diff_add,
          &ColorTheme::diff_remove, &ColorTheme::search, &ColorTheme::todo_accent})
        t.*m = kUntouched;
    return t;
}

// Records a test failure naming the text when it is not a valid colour, but still returns c so the
// calling expectation can go on.
ThemeRgb hex(const char *text) {
    ThemeRgb c;
    EXPECT_EQ(colorscheme_parse_hex(text, &c), 0) << text;
    return c;
}

// Error messages are checked to be one line; this finds any line feed anywhere in the string.
bool has_line_break(const std::string &s) { return s.find('\n') != std::string::npos; }

// Joins with no separator. Each warning already ends in a line feed (see
// BlueHeaderStillWarnsAboutCyan), so substring searches over the result stay within one warning.
std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines)
        out += l;
    return out;
}

class Colorscheme : public ::testing::Test {
  protected:
    // Resetting both before and after keeps a theme installed by one test from leaking into the
    // next through the process-wide state.
    void SetUp() override { colorscheme_reset_for_testing(); }
    void TearDown() override { colorscheme_reset_for_testing(); }
};

// ---- real Kitty theme files ----

struct Expect {
    // Pointer to the ColorTheme member to check, applied as theme.*field.
    ThemeRgb ColorTheme::*field;
    const char *value;  // as written in the file; nullptr: the colour is not touched
};
struct FileCase {
    const char *file;
    std::vector<Expect> expect;
};

// Parses real theme files and checks selected fields against the hex written in each file. Files
// with upper-case digits, "none" values, keys in different orders and missing keys are all
// included.
TEST_F(Colorscheme, RealThemeFilesGiveTheColoursTheyWrite) {
    const FileCase cases[] = {
        {"Dracula.conf",
         {{&ColorTheme::foreground, "#f8f8f2"}, {&ColorTheme::background, "#282a36"}, {&ColorTheme::user, "#50fa7b"},
          {&ColorTheme::error, "#ff5555"}, {&ColorTheme::header, "#8be9fd"},
          // foreground comes before color6, so cyan is the assistant colour
          {&ColorTheme::assistant, "#8be9fd"}, {&ColorTheme::tool, "#d6acff"}, {&ColorTheme::diff_add, "#50fa7b"},
          {&ColorTheme::diff_remove, "#ff5555"}}},
        {"gruvbox-dark.conf",
         {{&ColorTheme::foreground, "#ebdbb2"}, {&ColorTheme::status, "#d79921"}, {&ColorTheme::search, "#b16286"},
          {&ColorTheme::todo_accent, "#b16286"}, {&ColorTheme::assistant, "#689d6a"}}},
        {"Solarized_Dark.conf",
         {{&ColorTheme::background, "#002b36"}, {&ColorTheme::user, "#728905"}, {&ColorTheme::tool, "#708183"}}},
        {"tender.conf",
         {{&ColorTheme::foreground, "#eeeeee"}, {&ColorTheme::error, "#f43753"}, {&ColorTheme::header, "#73cef4"}}},
        // upper-case digits; "none" values belong to keys the theme does not read
        {"bl1nk.conf",
         {{&ColorTheme::foreground, "#A0A0A0"}, {&ColorTheme::background, "#111111"}, {&ColorTheme::user, "#B5E354"},
          {&ColorTheme::tool, "#0B72C1"}}},
        // foreground and background come after the sixteen colours: the
        // assistant keeps the foreground
        {"bliss.conf",
         {{&ColorTheme::foreground, "#eaeaea"}, {&ColorTheme::assistant, "#eaeaea"}, {&ColorTheme::header, "#95dfff"},
          {&ColorTheme::background, "#16181f"}}},
        {"minimal-kiwi-theme.conf",
         {{&ColorTheme::foreground, "#828989"}, {&ColorTheme::user, "#C3E88D"}, {&ColorTheme::tool, nullptr}}},
        // no foreground or background: those and the assistant stay as they were
        {"HachikoRed.conf",
         {{&ColorTheme::user, "#FF0000"}, {&ColorTheme::error, "#960042"}, {&ColorTheme::header, "#6F0027"},
          {&ColorTheme::foreground, nullptr}, {&ColorTheme::background, nullptr}, {&ColorTheme::assistant, nullptr}}},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = read_text_file(kThemes + c.file);
        ASSERT_FALSE(text.empty());
        // Each file starts from sentinel colours, so a nullptr expectation can show the file left
        // that field alone.
        ColorTheme theme = untouched_theme();
        ThemeParseInfo info;
        std::string err;
        ASSERT_EQ(colorscheme_parse_text(text, &theme, &info, &err), 0) << err;
        EXPECT_TRUE(info.bad_values.empty());
        // A nullptr value means the field must still hold kUntouched; otherwise it must equal the
        // file's hex as parsed by colorscheme_parse_hex.
        for (const Expect &e : c.expect)
            EXPECT_EQ(theme.*e.field, e.value ? hex(e.value) : kUntouched) << (e.value ? e.value : "untouched");
    }
}

// default.conf holds only comments. The text is refused with -1 and a fixed message, and the theme
// passed in is left exactly as it was. The info pointer may be nullptr.
TEST_F(Colorscheme, ThemeFileWithoutColoursIsRefused) {
    std::string text = read_text_file(kThemes + "default.conf");
    ColorTheme theme = untouched_theme();
    std::string err;
    EXPECT_EQ(colorscheme_parse_text(text, &theme, nullptr, &err), -1);
    EXPECT_EQ(err, "it holds only comments, no colour settings");
    EXPECT_EQ(theme, untouched_theme());
}

// Loads files through colorscheme_load and searches the joined warnings. Each named phrase must
// appear and each not_named phrase must not. Dracula.conf sets every key, so no warning mentions
// "missing".
TEST_F(Colorscheme, MissingKeysOfAThemeFileAreNamed) {
    struct Case {
        const char *file;
        std::vector<const char *> named;
        std::vector<const char *> not_named;
    };
    const Case cases[] = {
        {"Dracula.conf", {}, {"missing"}},
        {"minimal-kiwi-theme.conf",
         {"Note: Theme missing 'color12' (optional tool accent); tool tag uses status color"},
         {"'foreground'", "'color6'"}},
        {"HachikoRed.conf",
         {"Warning: Theme missing 'foreground' color", "Warning: Theme missing 'background' color (used for input box"},
         {"'color2'", "'color6'", "'color12'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ColorschemeReport report;
        ASSERT_EQ(colorscheme_load((kThemes + c.file).c_str(), &report), 0) << report.error;
        EXPECT_FALSE(report.builtin);
        EXPECT_TRUE(colorscheme_is_loaded());
        std::string all = joined(report.warnings);
        for (const char *n : c.named)
            EXPECT_NE(all.find(n), std::string::npos) << n << "\n" << all;
        for (const char *n : c.not_named)
            EXPECT_EQ(all.find(n), std::string::npos) << n << "\n" << all;
    }
}

// ---- the line format ----

TEST_F(Colorscheme, HexValues) {
    struct Case {
        const char *value;
        int rc;
        ThemeRgb rgb;
    };
    // Only exactly six hex digits are accepted, with at most one leading '#' and in either case;
    // for example "#ff8000" gives 255, 128, 0. Three digits, seven, five, a doubled '#', a non-hex
    // digit, names, rgb: and 0x forms all give -1.
    const Case cases[] = {
        {"#ff8000", 0, {255, 128, 0}},  {"ff8000", 0, {255, 128, 0}},  {"#A0b0C0", 0, {160, 176, 192}},
        {"#000000", 0, {0, 0, 0}},      {"#fff", -1, {}},              {"fff", -1, {}},
        {"#ff80000", -1, {}},           {"#ff800", -1, {}},            {"##ff8000", -1, {}},
        {"#gg8000", -1, {}},            {"", -1, {}},                  {"#", -1, {}},
        {"none", -1, {}},               {"rgb:ff/80/00", -1, {}},      {"0xff8000", -1, {}},
    };
    for (const Case &c : cases) {
        // Starts at 9, 9, 9 so the check below shows that a refused value leaves the output zeroed
        // ({}), not untouched.
        ThemeRgb out{9, 9, 9};
        EXPECT_EQ(colorscheme_parse_hex(c.value, &out), c.rc) << c.value;
        EXPECT_EQ(out, c.rgb) << c.value;
    }
}

TEST_F(Colorscheme, LineForms) {
    struct Case {
        const char *name;
        std::string text;
        ThemeRgb foreground;  // kUntouched: the line is not a setting
        size_t bad_values;
    };
    // A key with a value that is not a #rrggbb colour still sets the field, to black, and counts
    // one bad value. Lines that are not settings leave foreground at the sentinel. Those cases add
    // a color1 line so the text is not refused for having no settings. The same bytes in a line
    // over 1100 characters long are skipped entirely.
    const Case cases[] = {
        {"plain", "foreground #102030\n", {16, 32, 48}, 0},
        {"no hash", "foreground 102030\n", {16, 32, 48}, 0},
        {"leading blanks and tab", "  \t foreground\t\t#102030\n", {16, 32, 48}, 0},
        {"CRLF line end", "foreground #102030\r\n", {16, 32, 48}, 0},
        {"no final line end", "foreground #102030", {16, 32, 48}, 0},
        {"words after the value", "foreground #102030 # dark blue\n", {16, 32, 48}, 0},
        {"byte-order mark", "\xEF\xBB\xBF" "foreground #102030\n", {16, 32, 48}, 0},
        {"comment", "# foreground #102030\ncolor1 #ff0000\n", kUntouched, 0},
        {"indented comment", "   #foreground #102030\ncolor1 #ff0000\n", kUntouched, 0},
        {"key without value", "foreground\ncolor1 #ff0000\n", kUntouched, 0},
        {"case of key matters", "Foreground #102030\ncolor1 #ff0000\n", kUntouched, 0},
        {"three hex digits read as black", "foreground #fff\n", {0, 0, 0}, 1},
        {"named colour reads as black", "foreground white\n", {0, 0, 0}, 1},
        {"long value reads as black", "foreground #1020301020301020301020301020301020\n", {0, 0, 0}, 1},
        {"last line wins", "foreground #102030\nforeground #405060\n", {64, 80, 96}, 0},
        {"over-long line is skipped",
         std::string("foreground #102030 ") + std::string(1100, 'x') + "\ncolor1 #ff0000\n", kUntouched, 0},
    };
    for (const Case &c : cases) {
        ColorTheme theme = untouched_theme();
        ThemeParseInfo info;
        std::string err;
        ASSERT_EQ(colorscheme_parse_text(c.text, &theme, &info, &err), 0) << c.name << ": " << err;
        EXPECT_EQ(theme.foreground, c.foreground) << c.name;
        EXPECT_EQ(info.bad_values.size(), c.bad_values) << c.name;
    }
}

// 2000 identical bad lines give six notes, not 2000. The first five name their lines, and the
// sixth sums up the rest: 2000 - 5 = 1995.
TEST_F(Colorscheme, ManyBadValuesGiveAFewNotes) {
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "color1 red\n";
    ColorTheme theme;
    ThemeParseInfo info;
    ASSERT_EQ(colorscheme_parse_text(text, &theme, &info, nullptr), 0);
    ASSERT_EQ(info.bad_values.size(), 6u);
    EXPECT_EQ(info.bad_values[0], "line 1: color1 value 'red' is not a #rrggbb colour; read as black");
    EXPECT_EQ(info.bad_values[5], "1995 more values are not #rrggbb colours and read as black");
}

// The header takes color6 when it is present and otherwise color4. The assistant takes color6 only
// when foreground came earlier in the text. If foreground comes later, the assistant keeps
// foreground. If no foreground appears at all, the assistant stays untouched.
TEST_F(Colorscheme, HeaderAndAssistantFollowTheOrderOfLines) {
    const ThemeRgb fg{200, 200, 200}, cyan{0, 200, 200}, blue{0, 0, 200};
    struct Case {
        const char *name;
        const char *text;
        ThemeRgb header, assistant;
    };
    const Case cases[] = {
        {"foreground then cyan", "foreground #c8c8c8\ncolor6 #00c8c8\n", cyan, cyan},
        {"cyan then foreground", "color6 #00c8c8\nforeground #c8c8c8\n", cyan, fg},
        {"cyan without foreground", "color6 #00c8c8\n", cyan, kUntouched},
        {"blue alone gives the header", "foreground #c8c8c8\ncolor4 #0000c8\n", blue, fg},
        {"cyan wins over a later blue", "color6 #00c8c8\ncolor4 #0000c8\n", cyan, kUntouched},
        {"cyan wins over an earlier blue", "color4 #0000c8\ncolor6 #00c8c8\n", cyan, kUntouched},
    };
    for (const Case &c : cases) {
        ColorTheme theme = untouched_theme();
        ASSERT_EQ(colorscheme_parse_text(c.text, &theme, nullptr, nullptr), 0) << c.name;
        EXPECT_EQ(theme.header, c.header) << c.name;
        EXPECT_EQ(theme.assistant, c.assistant) << c.name;
    }
}

// The file sets color1-4 and color12 but neither color5 nor color6, yet only one warning comes
// out, for color6. That warning is wrapped in a yellow escape and ends in a line feed. The header
// falls back to color4's blue.
TEST_F(Colorscheme, BlueHeaderStillWarnsAboutCyan) {
    TempDir dir;
    std::string path = dir.file("blue.conf");
    write_text_file(path, "foreground #c8c8c8\nbackground #000000\ncolor1 #c80000\ncolor2 #00c800\n"
                          "color3 #c8c800\ncolor4 #0000c8\ncolor12 #8080ff\n");
    ColorschemeReport report;
    ASSERT_EQ(colorscheme_load(path.c_str(), &report), 0) << report.error;
    ASSERT_EQ(report.warnings.size(), 1u) << joined(report.warnings);
    EXPECT_EQ(report.warnings[0], "\033[33mWarning: Theme missing 'color6' (cyan, used for headers)\033[0m\n");
    ColorTheme t;
    ASSERT_EQ(colorscheme_current(&t), 0);
    EXPECT_EQ(t.header, (ThemeRgb{0, 0, 200}));
}

// Each text is refused with -1 and its message, and the theme is unchanged. The binary cases put a
// valid foreground line first to show that a good line is not kept when binary bytes follow.
TEST_F(Colorscheme, TextsThatAreNotThemesAreRefusedWhole) {
    struct Case {
        const char *name;
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        {"empty", "", "it is empty"},
        {"blank lines", "\n  \n\t\r\n", "it is empty"},
        {"comments only", "# foreground #ffffff\n## name: x\n", "it holds only comments, no colour settings"},
        {"JSON", "{\n  \"foreground\": \"#ffffff\",\n  \"color1\": \"#ff0000\"\n}\n",
         "this looks like JSON, not a Kitty theme (expected lines such as 'foreground #c0c0c0')"},
        {"unknown keys only", "cursor #ffffff\nurl_color #0087bd\nfont_size 12\n",
         "it sets none of foreground, background or color1-color6/color12 (expected lines such as "
         "'foreground #c0c0c0')"},
        // a good line ahead of binary data must not be taken
        {"NUL byte after a good line", "foreground #ffffff\n" + std::string(1, '\0') + "\x01\x02",
         "it holds binary data, not a text theme"},
        {"control bytes", "foreground #ffffff\n\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f",
         "it holds binary data, not a text theme"},
    };
    for (const Case &c : cases) {
        ColorTheme theme = untouched_theme();
        std::string err;
        EXPECT_EQ(colorscheme_parse_text(c.text, &theme, nullptr, &err), -1) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(theme, untouched_theme()) << c.name;
    }
}

// ---- loading files and the process-wide theme ----

TEST_F(Colorscheme, FilesThatAreNotThemesFailWithOneLineAndInstallNothing) {
    // Builds one file for each way a path can fail: absent, empty, JSON, text with trailing NUL
    // bytes, a directory, a FIFO, an oversized file and an over-long line.
    TempDir dir;
    write_text_file(dir.file("empty.conf"), "");
    write_text_file(dir.file("settings.json"), "{\"foreground\": \"#ffffff\", \"color1\": \"#ff0000\"}\n");
    write_text_file(dir.file("half.conf"), "foreground #ffffff\ncolor1 #ff0000\n" + std::string(4, '\0'));
    mkdir(dir.file("folder.conf").c_str(), 0700);
    mkfifo(dir.file("pipe.conf").c_str(), 0600);
    {
        // 10 MB of random bytes
        std::string junk(10 * 1024 * 1024, '\0');
        // A fixed seed makes the 10 MB of junk the same on every run.
        std::mt19937 rng(7);
        for (char &ch : junk)
            ch = static_cast<char>(rng());
        write_text_file(dir.file("junk.conf"), junk);
    }
    {
        // 900 KB of printable text without any line end
        std::string text(900 * 1024, 'a');
        // The file stays under the 1 MiB file limit, but its single line is far over the per-line
        // limit. The line is skipped, leaving no recognised key.
        write_text_file(dir.file("oneline.conf"), "foreground #ffffff " + text + "\n");
    }
    struct Case {
        std::string path;
        const char *reason;
    };
    const Case cases[] = {
        {dir.file("missing.conf"), "no such file, and no built-in theme of that name (built-in: dracula, "},
        {dir.file("empty.conf"), "the file is empty"},
        {dir.file("settings.json"), "this looks like JSON, not a Kitty theme"},
        {dir.file("half.conf"), "it holds binary data, not a text theme"},
        {dir.file("folder.conf"), "it is a directory, not a theme file"},
        {dir.file("pipe.conf"), "it is not a regular file"},
        {dir.file("junk.conf"), "the file is 10485760 bytes; a theme file is at most 1048576"},
        {dir.file("oneline.conf"), "it sets none of foreground"},
        {kThemes + "default.conf", "it holds only comments, no colour settings"},
    };
    // Dracula is loaded fresh before every case, so each failed load is checked against a known
    // installed theme.
    ColorTheme dracula;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(colorscheme_load("dracula", nullptr), 0);
        ASSERT_EQ(colorscheme_current(&dracula), 0);
        ColorschemeReport report;
        // A failed load returns -1 and gives one error line. That line starts with "Cannot load
        // theme '<path>': " and contains the case's reason. It leaves no warnings and marks no
        // theme as loaded. colorscheme_current then returns -1, yet still fills the previous
        // Dracula colours.
        EXPECT_EQ(colorscheme_load(c.path.c_str(), &report), -1);
        // rfind with position 0 succeeds only at index 0, so this checks a prefix.
        EXPECT_EQ(report.error.rfind("Cannot load theme '" + c.path + "': ", 0), 0u) << report.error;
        EXPECT_NE(report.error.find(c.reason), std::string::npos) << report.error;
        EXPECT_FALSE(has_line_break(report.error)) << report.error;
        EXPECT_TRUE(report.warnings.empty());
        EXPECT_FALSE(colorscheme_is_loaded());
        ColorTheme after;
        EXPECT_EQ(colorscheme_current(&after), -1);
        EXPECT_EQ(after, dracula);
    }
}

// The name holds ESC, the 0x9b CSI byte, BEL and a line feed. None of them may reach the message.
// The expected "/nonexistent/?]0;pwned" shows the ESC shown as '?' while the printable text around
// it is kept.
TEST_F(Colorscheme, ControlCharactersOfANameNeverReachTheMessage) {
    ColorschemeReport report;
    EXPECT_EQ(colorscheme_load("/nonexistent/\033]0;pwned\007\033[2J\n\x9b" "31m.conf", &report), -1);
    EXPECT_EQ(report.error.find('\033'), std::string::npos) << report.error;
    EXPECT_EQ(report.error.find('\x9b'), std::string::npos) << report.error;
    EXPECT_EQ(report.error.find('\007'), std::string::npos);
    EXPECT_FALSE(has_line_break(report.error));
    EXPECT_NE(report.error.find("/nonexistent/?]0;pwned"), std::string::npos) << report.error;
}

// A file that lacks keys is layered over the theme already installed. HachikoRed sets no
// foreground or background, so Dracula's stay, while its color2 replaces the user colour. diff_add
// follows that same colour.
TEST_F(Colorscheme, ColoursAFileLeavesOutKeepThoseOfTheThemeBefore) {
    ASSERT_EQ(colorscheme_load("dracula", nullptr), 0);
    ASSERT_EQ(colorscheme_load((kThemes + "HachikoRed.conf").c_str(), nullptr), 0);
    ColorTheme t;
    ASSERT_EQ(colorscheme_current(&t), 0);
    EXPECT_EQ(t.foreground, hex("#f8f8f2"));  // Dracula's
    EXPECT_EQ(t.background, hex("#282a36"));  // Dracula's
    EXPECT_EQ(t.user, hex("#FF0000"));        // Hachiko's
    EXPECT_EQ(t.diff_add, hex("#FF0000"));
}

// Both built-in themes are parsed first, so every snapshot the reader takes must equal one of them
// whole. Any mix of fields from the two counts as torn. The writer alternates 20000 loads while
// the reader also calls colorscheme_get_color, so both readers run against concurrent installs.
TEST_F(Colorscheme, ReadersOnOtherThreadsSeeOneWholeTheme) {
    ColorTheme dracula, ayu;
    ASSERT_EQ(colorscheme_parse_text(*colorscheme_builtin_content("dracula"), &dracula, nullptr, nullptr), 0);
    ASSERT_EQ(colorscheme_parse_text(*colorscheme_builtin_content("ayu"), &ayu, nullptr, nullptr), 0);
    ASSERT_EQ(colorscheme_load("dracula", nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        char buf[COLORSCHEME_ESCAPE_SIZE];
        while (!stop.load()) {
            ColorTheme t;
            colorscheme_current(&t);
            if (!(t == dracula) && !(t == ayu))
                torn++;
            colorscheme_get_color(COLORSCHEME_USER, buf, sizeof buf);
        }
    });
    for (int i = 0; i < 20000; i++)
        ASSERT_EQ(colorscheme_load(i % 2 ? "dracula" : "ayu", nullptr), 0);
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// A built-in is found by the last path component, with at most one ".conf" stripped, and the match
// is case-sensitive. Equal data() pointers show that a file-style name and the bare name return
// views of the same stored text.
TEST_F(Colorscheme, BuiltinNameOrFileName) {
    struct Case {
        const char *given;
        const char *builtin;  // nullptr: none
    };
    const Case cases[] = {
        {"dracula", "dracula"},
        {"dracula.conf", "dracula"},
        {"/home/me/themes/dracula.conf", "dracula"},
        {"./solarized-light.conf", "solarized-light"},
        {"yorumi-shade", "yorumi-shade"},
        {"Dracula", nullptr},
        {"Dracula.conf", nullptr},
        {"dracula.conf.conf", nullptr},
        {"dracula.CONF", nullptr},
        {"dracula/", nullptr},
        {".conf", nullptr},
        {"", nullptr},
        {"solarized", nullptr},
    };
    for (const Case &c : cases) {
        std::optional<std::string_view> text = colorscheme_builtin_content(c.given);
        if (!c.builtin) {
            EXPECT_FALSE(text) << c.given;
            continue;
        }
        ASSERT_TRUE(text) << c.given;
        EXPECT_NE(text->find(std::string("## name: ")), std::string::npos);
        std::optional<std::string_view> by_name = colorscheme_builtin_content(c.builtin);
        ASSERT_TRUE(by_name);
        EXPECT_EQ(text->data(), by_name->data()) << c.given;
    }
}

TEST_F(Colorscheme, CapitalisedBuiltinNameIsTriedAsAFile) {
    // The test data's Dracula.conf is a file of its own, not the built-in text.
    ColorschemeReport report;
    ASSERT_EQ(colorscheme_load((kThemes + "Dracula.conf").c_str(), &report), 0) << report.error;
    EXPECT_FALSE(report.builtin);
    ASSERT_EQ(colorscheme_load((kThemes + "dracula.conf").c_str(), &report), 0) << report.error;
    EXPECT_TRUE(report.builtin);
}

// Checks that there are exactly 15 built-ins in a fixed order and that indices -1 and 15 give
// nullptr or empty text. Each text must be a complete Kitty theme: every key once with a hex
// value, all nine tracked keys seen and no bad values. Loading each one by name must install
// exactly what parsing gives, with no warnings.
TEST_F(Colorscheme, BuiltinThemesAreCompleteAndInOrder) {
    const char *names[] = {"dracula",        "gruvbox-dark", "kitty-default", "solarized-dark", "solarized-light",
                           "black-metal",    "tender",       "atom-one-light", "ayu",           "belafonte-night",
                           "molokai",        "pencil-light", "bl1nk",          "tomorrow",      "yorumi-shade"};
    ASSERT_EQ(colorscheme_builtin_count(), 15);
    EXPECT_EQ(colorscheme_builtin_name(-1), nullptr);
    EXPECT_EQ(colorscheme_builtin_name(15), nullptr);
    EXPECT_TRUE(colorscheme_builtin_text(15).empty());
    std::vector<std::string> keys = {"background", "foreground", "cursor", "selection_background",
                                     "selection_foreground"};
    // Adds color0 through color15 to the five named keys, 21 keys in all.
    for (int i = 0; i < 16; i++)
        keys.push_back("color" + std::to_string(i));
    // The nine bits the parser records. info.seen must equal exactly this set, so cursor,
    // selection and the other colorN keys set no bit.
    const unsigned all = THEME_KEY_FOREGROUND | THEME_KEY_BACKGROUND | THEME_KEY_COLOR1 | THEME_KEY_COLOR2 |
                         THEME_KEY_COLOR3 | THEME_KEY_COLOR4 | THEME_KEY_COLOR5 | THEME_KEY_COLOR6 | THEME_KEY_COLOR12;
    for (int i = 0; i < 15; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_STREQ(colorscheme_builtin_name(i), names[i]);
        std::string text(colorscheme_builtin_text(i));
        EXPECT_EQ(text.rfind("#", 0), 0u) << "starts with a comment header";
        // every key of a complete Kitty theme, once, with a colour value
        for (const std::string &key : keys) {
            // The leading line feed anchors the key at a line start, and the trailing space keeps
            // "color1" from matching "color10"-"color15". This is why each text must begin with a
            // comment line rather than a key.
            size_t at = text.find("\n" + key + " ");
            ASSERT_NE(at, std::string::npos) << key;
            EXPECT_EQ(text.find("\n" + key + " ", at + 1), std::string::npos) << key << " twice";
            // Skips the spaces after the key. The value then runs up to the next line feed and
            // must parse as #rrggbb.
            size_t v = text.find_first_not_of(' ', at + 1 + key.size());
            ThemeRgb c;
            EXPECT_EQ(colorscheme_parse_hex(text.substr(v, text.find('\n', v) - v), &c), 0) << key;
        }
        ColorTheme theme;
        ThemeParseInfo info;
        ASSERT_EQ(colorscheme_parse_text(text, &theme, &info, nullptr), 0);
        EXPECT_EQ(info.seen, all);
        EXPECT_TRUE(info.bad_values.empty());
        // foreground and background differ, or text would be invisible
        EXPECT_NE(theme.foreground, theme.background);

        ColorschemeReport report;
        ASSERT_EQ(colorscheme_load(names[i], &report), 0) << report.error;
        EXPECT_TRUE(report.builtin);
        EXPECT_TRUE(report.warnings.empty()) << joined(report.warnings);
        ColorTheme installed;
        ASSERT_EQ(colorscheme_current(&installed), 0);
        EXPECT_EQ(installed, theme);
    }
}

// A non-empty variable wins; an empty or null one falls to the setting, and an empty or null
// setting falls to "tender".
TEST_F(Colorscheme, ThemeChoice) {
    struct Case {
        const char *env, *config, *chosen;
    };
    const Case cases[] = {
        {"dracula", "ayu", "dracula"}, {"", "ayu", "ayu"}, {nullptr, "ayu", "ayu"},
        {nullptr, "", "tender"},       {"", nullptr, "tender"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(colorscheme_choose(c.env, c.config), c.chosen) << (c.env ? c.env : "(null)");
}

// ScopedEnv sets, empties or removes VORNIX_THEME for its block. A file path in the variable beats
// the setting "ayu", and bliss.conf's background shows it was used. An empty variable lets the
// setting "molokai" through. With both absent, "tender" is installed.
TEST_F(Colorscheme, StartUpTakesTheVariableThenTheSettingThenTender) {
    ColorTheme expected, got;
    {
        ScopedEnv env("VORNIX_THEME", kThemes + "bliss.conf");
        ASSERT_EQ(colorscheme_init_from_settings("ayu"), 0);
        ASSERT_EQ(colorscheme_current(&got), 0);
        EXPECT_EQ(got.background, hex("#16181f"));
    }
    {
        ScopedEnv env("VORNIX_THEME", "");
        ASSERT_EQ(colorscheme_init_from_settings("molokai"), 0);
        ASSERT_EQ(colorscheme_current(&got), 0);
        ASSERT_EQ(colorscheme_parse_text(*colorscheme_builtin_content("molokai"), &expected, nullptr, nullptr), 0);
        EXPECT_EQ(got, expected);
    }
    {
        ScopedEnv env("VORNIX_THEME", nullptr);
        ASSERT_EQ(colorscheme_init_from_settings(nullptr), 0);
        ASSERT_EQ(colorscheme_current(&got), 0);
        ASSERT_EQ(colorscheme_parse_text(*colorscheme_builtin_content("tender"), &expected, nullptr, nullptr), 0);
        EXPECT_EQ(got, expected);
    }
}

// When the chosen theme fails to load, start-up returns -1 and installs no other theme, so escape
// lookups also return -1. FdCapture collects stderr, which must hold the load error, the fallback
// warning and the example line.
TEST_F(Colorscheme, StartUpWithABadThemeFallsBackToPlainColours) {
    ScopedEnv env("VORNIX_THEME", "/nonexistent/mine.conf");
    FdCapture err(2);
    EXPECT_EQ(colorscheme_init_from_settings("dracula"), -1);
    std::string text = err.text();
    // the chosen theme failed: no other theme stands in for it
    EXPECT_FALSE(colorscheme_is_loaded());
    char buf[COLORSCHEME_ESCAPE_SIZE];
    EXPECT_EQ(colorscheme_get_color(COLORSCHEME_FOREGROUND, buf, sizeof buf), -1);
    EXPECT_NE(text.find("Cannot load theme '/nonexistent/mine.conf': no such file"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: No Kitty theme loaded, using standard ANSI fallback colors"), std::string::npos);
    EXPECT_NE(text.find("  Example: export VORNIX_THEME=\"dracula\" or /path/to/dracula.conf\n"), std::string::npos);
}

// ---- colour arithmetic ----

TEST_F(Colorscheme, RgbTo256Index) {
    struct Case {
        int r, g, b, index;
    };
    // In the grey cases every channel is within 9 of the mean, and the expected indices agree with
    // 232 + mean * 23 / 255 truncated; for example 128 gives 11.5, hence 243. The other cases land
    // in the colour cube, where the expected indices agree with 16 + 36 * (r / 51) + 6 * (g / 51)
    // + b / 51. For example, 95, 95, 110 gives 1, 1, 2, hence 60.
    const Case cases[] = {
        // grey ramp
        {0, 0, 0, 232},
        {255, 255, 255, 255},
        {128, 128, 128, 243},
        {96, 96, 108, 241},  // every channel within 9 of the mean 100
        {11, 11, 11, 232},
        {12, 12, 12, 233},
        // a channel exactly 10 from the mean leaves the ramp
        {95, 95, 110, 60},
        // cube corners
        {255, 0, 0, 196},
        {0, 255, 0, 46},
        {0, 0, 255, 21},
        {255, 255, 0, 226},
        {0, 255, 255, 51},
        {255, 0, 255, 201},
        // steps of 51
        {50, 0, 101, 16 + 0 + 0 + 1},
        {51, 102, 153, 16 + 36 * 1 + 6 * 2 + 3},
        // out-of-range channels are held to 0..255
        {300, -5, 0, 196},
        {-1, -1, -1, 232},
    };
    for (const Case &c : cases)
        EXPECT_EQ(colorscheme_rgb_to_256_index(c.r, c.g, c.b), c.index) << c.r << "," << c.g << "," << c.b;
}

// The expected blends are what truncating each channel gives, not rounding. The all-white theme
// then checks that the blend arithmetic never carries a channel past 255.
TEST_F(Colorscheme, BlendsTruncateEachChannel) {
    ColorTheme t;
    t.background = {10, 20, 30};
    t.foreground = {251, 240, 229};
    t.user = {200, 100, 0};
    t.assistant = {0, 100, 200};
    t.error = {255, 0, 0};
    ThemeBlends b = colorscheme_blend(t);
    EXPECT_EQ(b.input_box_bg, (ThemeRgb{19, 24, 28}));
    EXPECT_EQ(b.assistant_block_bg, (ThemeRgb{9, 22, 35}));
    EXPECT_EQ(b.error_block_bg, (ThemeRgb{19, 19, 28}));
    EXPECT_EQ(b.dim_text, (ThemeRgb{130, 130, 129}));
    EXPECT_EQ(b.selection_bg, (ThemeRgb{29, 37, 45}));
    EXPECT_EQ(b.highlight_bg, (ThemeRgb{9, 24, 40}));
    EXPECT_EQ(b.shaded_bg, (ThemeRgb{9, 18, 27}));

    // white on white stays white: no channel overflows past 255
    ColorTheme w;
    w.background = w.foreground = w.user = w.assistant = w.error = {255, 255, 255};
    ThemeBlends bw = colorscheme_blend(w);
    EXPECT_EQ(bw.input_box_bg, (ThemeRgb{255, 255, 255}));
    EXPECT_EQ(bw.dim_text, (ThemeRgb{255, 255, 255}));
}

// With no theme installed, lookups fail. After Dracula loads, each kind gives a 256-colour
// foreground escape. For example #50fa7b is 80, 250, 123, cube steps 1, 4, 2, so 16 + 36 + 24 + 2
// = 78. Kinds 99 and -1 fall back to the foreground escape.
TEST_F(Colorscheme, EscapeForEachKind) {
    char buf[COLORSCHEME_ESCAPE_SIZE];
    EXPECT_EQ(colorscheme_get_color(COLORSCHEME_USER, buf, sizeof buf), -1);

    ASSERT_EQ(colorscheme_load("dracula", nullptr), 0);
    struct Case {
        int kind;
        const char *escape;
    };
    const Case cases[] = {
        {COLORSCHEME_FOREGROUND, "\033[38;5;254m"},   // #f8f8f2, grey
        {COLORSCHEME_USER, "\033[38;5;78m"},          // #50fa7b
        {COLORSCHEME_ASSISTANT, "\033[38;5;116m"},    // #8be9fd (color6)
        {COLORSCHEME_STATUS, "\033[38;5;186m"},       // #f1fa8c
        {COLORSCHEME_STATUS_LINE, "\033[38;5;186m"},  // the same
        {COLORSCHEME_ERROR, "\033[38;5;203m"},        // #ff5555
        {99, "\033[38;5;254m"},                       // unknown kind: foreground
        {-1, "\033[38;5;254m"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(colorscheme_get_color(c.kind, buf, sizeof buf), 0) << c.kind;
        EXPECT_STREQ(buf, c.escape) << c.kind;
    }
    // "\033[38;5;78m" needs 11 bytes with its terminator, so an 8-byte buffer is refused with -1
    // rather than cut short.
    char small[8];
    EXPECT_EQ(colorscheme_get_color(COLORSCHEME_USER, small, sizeof small), -1);
}

}  // namespace
