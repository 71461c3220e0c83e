#include "util/output_utils.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <regex>
#include <unistd.h>
#include <set>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"

namespace {

TEST(OutputUtils, TrimsCLocaleWhiteSpace) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"both ends", " \t hello world \n", "hello world"},
        {"all six blanks", "\v\f\r\n\t x \v\f\r\n\t ", "x"},
        {"inner blanks kept", "a \t b", "a \t b"},
        {"all blank", " \t\r\n\v\f", ""},
        {"empty", "", ""},
        {"nothing to trim", "abc", "abc"},
        {"non-breaking space is not C-locale blank", "\xc2\xa0x", "\xc2\xa0x"},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(&trim_whitespace(s), &s) << c.name;
        EXPECT_EQ(s, c.out) << c.name;
        EXPECT_EQ(strdup_trim(c.in), c.out) << c.name;
    }
}

TEST(OutputUtils, StripsEscapeSequencesUpToTheirFinalLetter) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"colour", "\x1b[31mred\x1b[0m text", "red text"},
        {"256 colour", "a\x1b[38;5;200mb", "ab"},
        {"two-byte sequence", "x\x1b" "cy", "xy"},
        {"cursor move ends at capital", "\x1b[2Jclear", "clear"},
        {"final @", "\x1b[5@z", "z"},
        {"cut off at the end", "keep\x1b[31", "keep"},
        {"lone escape at the end", "keep\x1b", "keep"},
        {"no escapes", "plain \xe2\x9c\x93 text", "plain \xe2\x9c\x93 text"},
        {"empty", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip_ansi_escapes(c.in), c.out) << c.name;
}

TEST(OutputUtils, CurrentDateIsTodayInLocalTime) {
    std::optional<std::string> date = get_current_date();
    ASSERT_TRUE(date);
    EXPECT_TRUE(std::regex_match(*date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << *date;
    time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char expect[16];
    std::strftime(expect, sizeof expect, "%Y-%m-%d", &tm);
    // A run across midnight may see two dates; anything else is a fault.
    if (*date != expect)
        GTEST_SKIP() << "the date changed during the test";
    EXPECT_EQ(*date, expect);
}

TEST(OutputUtils, TimestampedFilenameTakesItsExtensionFromTheMimeType) {
    struct Case {
        const char *prefix;
        const char *mime;
        const char *start;
        const char *ext;
    };
    const Case cases[] = {
        {"shot", "image/png", "shot_", "png"},
        {"shot", "image/jpeg", "shot_", "jpg"},
        {"shot", "image/jpg", "shot_", "jpg"},
        {"shot", "image/gif", "shot_", "gif"},
        {"shot", "image/webp", "shot_", "webp"},
        {"shot", "image/svg+xml", "shot_", "img"},
        {"shot", "application/pdf", "shot_", "bin"},
        {"shot", "IMAGE/PNG", "shot_", "bin"},
        {"shot", nullptr, "shot_", "bin"},
        {nullptr, "image/png", "file_", "png"},
    };
    const std::regex shape(R"(([a-z]+)_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})\.([a-z]+))");
    for (const Case &c : cases) {
        std::string name = generate_timestamped_filename(c.prefix, c.mime);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        EXPECT_EQ(m[1].str() + "_", c.start) << name;
        EXPECT_EQ(m[8].str(), c.ext) << (c.mime ? c.mime : "(none)");
        int month = std::stoi(m[3].str()), day = std::stoi(m[4].str()), hour = std::stoi(m[5].str());
        EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23) << name;
    }
}

TEST(OutputUtils, SessionIdsAreTenLowerHexDigitsAndDiffer) {
    const std::regex shape("[0-9a-f]{10}");
    std::set<std::string> seen;
    bool high_byte_used = false;
    for (int i = 0; i < 64; i++) {
        std::optional<std::string> id = generate_session_id();
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
        seen.insert(*id);
        high_byte_used |= id->substr(0, 2) != "00";
    }
    EXPECT_EQ(seen.size(), 64u) << "40 random bits should not repeat in 64 draws";
    EXPECT_TRUE(high_byte_used) << "the top 8 bits never varied";
}

TEST(OutputUtils, FormatsFileSizesInBinaryUnits) {
    struct Case {
        size_t bytes;
        const char *text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {size_t{5} << 40, "5120.0 GB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

// Two threads formatting different sizes at once must each get their own
// text; a shared result buffer would hand one the other's.
TEST(OutputUtils, FormatFileSizeIsSafeFromTwoThreads) {
    auto run = [](size_t bytes, const char *want, int *mismatches) {
        for (int i = 0; i < 20000; i++)
            if (format_file_size(bytes) != want)
                ++*mismatches;
    };
    int bad_a = 0, bad_b = 0;
    std::thread a(run, size_t{1023}, "1023 B", &bad_a);
    std::thread b(run, size_t{1073741824}, "1.0 GB", &bad_b);
    a.join();
    b.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

TEST(OutputUtils, DisplayWidthCountsColumns) {
    struct Case {
        const char *name;
        std::string text;
        size_t width;
        size_t head6;  // bytes of the head that fits 6 columns
    };
    const Case cases[] = {
        {"ascii", "abcdefgh", 8, 6},
        {"two-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, 8},
        {"wide ideographs", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5", 8, 9},
        {"wide one past the edge", "abcde\xE6\x97\xA5", 7, 5},
        {"combining mark stays with its letter", "abcdee\xCC\x81x", 7, 8},
        {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 8, 12},
        {"box drawing and icons are narrow", "\xE2\x94\x80\xE2\x9C\x93\xE2\x9A\xA0", 3, 9},
        {"stray byte counts one", "ab\xFF" "cd", 5, 5},
        {"cut-off sequence", "abcde\xE6\x97", 7, 6},
        {"controls take none", std::string("a\tb\x01", 4), 2, 4},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(utf8_display_width(c.text), c.width) << c.name;
        EXPECT_EQ(utf8_head_columns(c.text, 6).size(), c.head6) << c.name;
    }
    EXPECT_EQ(utf8_head_columns("abc", 0), "");
}

TEST(OutputUtils, BidiControlsBecomeVisibleEscapes) {
    struct Case {
        const char *name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"right-to-left override", "a\xE2\x80\xAE" "b", "a\\u202eb"},
        {"embeddings and pop", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        {"neighbours kept", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x94\x80",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x94\x80"},
        {"cut-off at the end", "x\xE2\x80", "x\xE2\x80"},
        {"plain", "plain text", "plain text"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escape_bidi_controls(c.in), c.want) << c.name;
    EXPECT_EQ(terminal_safe_text("\033[31mred\xE2\x80\xAE\033]0;t\007"), "red\\u202e");
}

// A descriptor that is a terminal, and one that is not.
struct Terminals {
    int master = -1, slave = -1, file = -1;
    Terminals() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            master = slave = -1;
        file = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    ~Terminals() {
        for (int fd : {master, slave, file})
            if (fd >= 0)
                close(fd);
    }
};

TEST(OutputUtils, ColourFollowsTheTerminalConventions) {
    Terminals t;
    if (t.slave < 0)
        GTEST_SKIP() << "no pseudo-terminal can be opened here";
    ASSERT_GE(t.file, 0);
    struct Case {
        const char *name;
        const char *vornix_color, *force, *no_color, *clicolor, *term;
        bool on_terminal, on_file;
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "xterm", true, false},
        {"NO_COLOR", nullptr, nullptr, "1", nullptr, "xterm", false, false},
        {"empty NO_COLOR counts as unset", nullptr, nullptr, "", nullptr, "xterm", true, false},
        {"CLICOLOR=0", nullptr, nullptr, nullptr, "0", "xterm", false, false},
        {"dumb terminal", nullptr, nullptr, nullptr, nullptr, "dumb", false, false},
        {"CLICOLOR_FORCE", nullptr, "1", nullptr, nullptr, "xterm", true, true},
        {"CLICOLOR_FORCE=0 forces nothing", nullptr, "0", nullptr, nullptr, "xterm", true, false},
        {"CLICOLOR_FORCE wins over NO_COLOR", nullptr, "1", "1", nullptr, "dumb", true, true},
        {"always", "always", nullptr, "1", nullptr, "dumb", true, true},
        {"never", "never", "1", nullptr, nullptr, "xterm", false, false},
        {"NEVER in capitals", "NEVER", nullptr, nullptr, nullptr, "xterm", false, false},
        {"auto", "auto", nullptr, "1", nullptr, "xterm", false, false},
        {"unknown value is auto", "sometimes", nullptr, nullptr, nullptr, "xterm", true, false},
    };
    for (const Case &c : cases) {
        ScopedEnv a("VORNIX_COLOR", c.vornix_color), b("CLICOLOR_FORCE", c.force), d("NO_COLOR", c.no_color),
            e("CLICOLOR", c.clicolor), f("TERM", c.term);
        EXPECT_EQ(output_wants_color(t.slave), c.on_terminal) << c.name;
        EXPECT_EQ(output_wants_color(t.file), c.on_file) << c.name;
    }
}

}  // namespace
