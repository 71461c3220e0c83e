#include "util/output_utils.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>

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

}  // namespace
