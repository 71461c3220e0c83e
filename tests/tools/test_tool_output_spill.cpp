/*
 * Tests for spilling oversized tool output: the full text goes to a private file under
 * VORNIX_DATA_DIR/spill, and the caller gets back a head, a notice naming that file and a tail,
 * all within a byte budget. Other tests cover how labels are cleaned, which file names count as
 * spill files, and the sweep that deletes spill files by age, count and total size. They also
 * check the maintenance call that runs the sweep at most once per interval. The fixture points the
 * data folder at a temp folder, keeps storage on and resets the maintenance timer before and after
 * each test, so a sweep recorded in one test never suppresses the next.
 */
#include "tools/tool_output_spill.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    // lstat reports a symlink as present without following it.
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> list_dir(const std::string &path) {
    std::set<std::string> names;
    // A missing or unreadable folder yields an empty set.
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The path named in the spill notice of an inline text.
std::string spilled_path(const std::string &shown) {
    const std::string key = "Full output saved to: ";
    size_t at = shown.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // With no newline after the path, find gives npos, and npos - at is large enough that substr
    // takes the rest of the text.
    return shown.substr(at, shown.find('\n', at) - at);
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4, and
        // a stray continuation byte or 0xF8 and above gives 0. For example, 0xE2 >> 4 is 14, so 3
        // bytes. Only the bit shape of the bytes is checked.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off at the end of the text is rejected.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

class SpillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_env_ = std::make_unique<ScopedEnv>("VORNIX_DATA_DIR", dir_.path() + "/data");
        no_storage_ = std::make_unique<ScopedEnv>("VORNIX_NO_STORAGE", nullptr);
        // Resetting here makes a test's first maintenance call behave as the first of the process.
        tool_output_spill_reset_maintenance();
    }
    void TearDown() override { tool_output_spill_reset_maintenance(); }
    std::string spill_dir() const { return dir_.path() + "/data/spill"; }
    // A spill-shaped file whose modification time lies age_s seconds back.
    void make_aged(const std::string &name, long age_s, size_t size = 10) {
        std::string path = spill_dir() + "/" + name;
        // The spill folder must already exist; tests that use this helper create it first.
        write_text_file(path, std::string(size, 'x'));
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= age_s;
        // utimes sets access and modification time, both moved age_s seconds into the past.
        tv[1] = tv[0];
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }

    TempDir dir_;
    std::unique_ptr<ScopedEnv> data_env_, no_storage_;
};

}  // namespace

TEST_F(SpillTest, SpillsToPrivateFileAndShowsHeadNoticeTail) {
    std::string text;
    for (int i = 0; text.size() < 50000; i++)
        text += "line " + std::to_string(i) + "\n";
    // About 50000 bytes of text against a 12228-byte budget forces a spill.
    auto shown = tool_output_spill(text, "bash", 12228);
    ASSERT_TRUE(shown.has_value());
    EXPECT_LE(shown->size(), 12228u);

    std::string path = spilled_path(*shown);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(read_text_file(path), text);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(spill_dir()), 0700u);
    std::string name = path.substr(path.rfind('/') + 1);
    // rfind with position 0 is a starts-with test: the name begins with the label and the process
    // id.
    EXPECT_EQ(name.rfind("bash-" + std::to_string(getpid()) + "-", 0), 0u) << name;
    EXPECT_TRUE(tool_output_spill_is_spill_name(name)) << name;

    // The notice reports the full text size, not only the omitted part.
    std::string notice = "\n\n[... " + std::to_string(text.size()) +
                         " bytes omitted. Full output saved to: " + path +
                         "\n     Use Read with offset/limit, or Grep on that path, to search the "
                         "full text.]\n\n";
    size_t at = shown->find(notice);
    ASSERT_NE(at, std::string::npos);
    std::string head = shown->substr(0, at);
    std::string tail = shown->substr(at + notice.size());
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
    // Both sides must exceed 5000 bytes, so the budget is split between head and tail rather than
    // spent on one side.
    EXPECT_GT(head.size(), 5000u);
    EXPECT_GT(tail.size(), 5000u);
}

TEST_F(SpillTest, ExistingWideFolderIsMadePrivate) {
    ASSERT_EQ(mkdir((dir_.path() + "/data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(spill_dir().c_str(), 0755), 0);
    // chmod after mkdir sets exactly 0755, since the umask may have removed bits from mkdir's
    // mode.
    ASSERT_EQ(chmod(spill_dir().c_str(), 0755), 0);
    ASSERT_TRUE(tool_output_spill(std::string(20000, 'a'), "t", 1000).has_value());
    EXPECT_EQ(mode_of(spill_dir()), 0700u);
}

TEST_F(SpillTest, PreviewNeverSplitsACharacter) {
    std::string text;
    while (text.size() < 30000)
        text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 2, 3 and 4 byte characters
    // Each group is 9 bytes of 2-, 3- and 4-byte characters, so budgets 1000 to 1003 move the cut
    // across different byte offsets inside a character.
    for (size_t budget : {1000u, 1001u, 1002u, 1003u, 5000u}) {
        auto shown = tool_output_spill(text, "utf8", budget);
        ASSERT_TRUE(shown.has_value()) << budget;
        EXPECT_TRUE(valid_utf8(*shown)) << budget;
        EXPECT_LE(shown->size(), budget);
    }
}

TEST_F(SpillTest, NothingSpilled) {
    const std::string text(5000, 'z');
    struct Case {
        const char *name;
        std::string_view text;
        size_t budget;
    };
    // The string_views point into text, which outlives the loop; text of exactly the budget size
    // still fits.
    const Case cases[] = {
        {"budget 0", text, 0},
        {"fits the budget", text, 5000},
        {"empty", "", 10},
        {"budget too small for the notice", text, 100},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(tool_output_spill(c.text, "x", c.budget).has_value()) << c.name;
}

TEST_F(SpillTest, NoStorageModeWritesNothing) {
    // "YES" also turns storage off; the data folder is never created, not just left without a
    // spill.
    ScopedEnv no_storage("VORNIX_NO_STORAGE", "YES");
    EXPECT_FALSE(tool_output_spill(std::string(50000, 'q'), "bash", 12228).has_value());
    EXPECT_FALSE(exists(dir_.path() + "/data"));
}

TEST(SpillNames, LabelAndNameForm) {
    struct LabelCase {
        const char *label;
        std::string expected;
    };
    const std::string long_label(100, 'a');
    // These cases keep letters, digits, '_' and '-' and drop spaces, '!', '/' and '.'. An empty,
    // null or fully stripped label becomes "tool", and a long one is cut to 63 characters.
    const LabelCase labels[] = {
        {"bash", "bash"},
        {"my tool!/x_-9", "mytoolx_-9"},
        {"", "tool"},
        {nullptr, "tool"},
        {"../..", "tool"},
        {long_label.c_str(), std::string(63, 'a')},
    };
    for (const LabelCase &c : labels)
        EXPECT_EQ(tool_output_spill_label(c.label), c.expected) << (c.label ? c.label : "null");

    struct NameCase {
        const char *name;
        bool spill;
    };
    // A spill name is label-number-number.txt. "my-tool-1-2.txt" passes, so the label may hold
    // '-'. A missing number, a non-digit, an empty label, a space or another suffix all fail.
    const NameCase names[] = {
        {"bash-123-456.txt", true}, {"my-tool-1-2.txt", true}, {"bash-12.txt", false},
        {"bash-1-2.log", false},    {"-1-2.txt", false},       {"ba sh-1-2.txt", false},
        {"bash-1-x.txt", false},    {"bash--2.txt", false},    {"notes.txt", false},
    };
    for (const NameCase &c : names)
        EXPECT_EQ(tool_output_spill_is_spill_name(c.name), c.spill) << c.name;
}

TEST_F(SpillTest, SweepAgeRule) {
    ASSERT_EQ(mkdir((dir_.path() + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(spill_dir().c_str(), 0700), 0);
    // The 5-day and 3-day-plus-10-second files go and the 2-day one stays, so the default cutoff
    // lies between those ages; 2 removed files of 10 bytes each give 20 bytes.
    make_aged("bash-1-1.txt", 5 * 86400);
    make_aged("bash-1-2.txt", 3 * 86400 + 10);
    make_aged("bash-1-3.txt", 2 * 86400);
    make_aged("notes-old.txt", 30 * 86400);  // not a spill name: never touched
    size_t bytes = 0, files = 0;
    ASSERT_EQ(tool_output_spill_sweep(&bytes, &files), 0);
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(list_dir(spill_dir()), (std::set<std::string>{"bash-1-3.txt", "notes-old.txt"}));

    // A limit of 0 turns the age rule off. The counters read 0 afterwards, so the sweep sets them
    // rather than adding to them.
    ScopedEnv off("VORNIX_SPILL_MAX_AGE_DAYS", "0");
    make_aged("bash-1-4.txt", 50 * 86400);
    ASSERT_EQ(tool_output_spill_sweep(&bytes, &files), 0);
    EXPECT_EQ(files, 0u);
    EXPECT_TRUE(exists(spill_dir() + "/bash-1-4.txt"));
}

TEST_F(SpillTest, SweepCountAndSizeRulesSpareTheNewest) {
    ASSERT_EQ(mkdir((dir_.path() + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(spill_dir().c_str(), 0700), 0);
    {
        ScopedEnv max_files("VORNIX_SPILL_MAX_FILES", "2");
        // Four files against a limit of two: the two oldest go, and the rest stay because they are
        // under an hour old.
        make_aged("a-1-1.txt", 5 * 3600);
        make_aged("a-1-2.txt", 4 * 3600);
        make_aged("a-1-3.txt", 60);  // younger than an hour: kept though over the count
        make_aged("a-1-4.txt", 30);
        size_t files = 0;
        ASSERT_EQ(tool_output_spill_sweep(nullptr, &files), 0);
        EXPECT_EQ(files, 2u);
        EXPECT_EQ(list_dir(spill_dir()), (std::set<std::string>{"a-1-3.txt", "a-1-4.txt"}));
    }
    {
        // Three 600000-byte files exceed 1 MB. The oldest are removed until the total is under the
        // limit: b-1-1 and b-1-2 go, 1200000 bytes, leaving about 600020.
        ScopedEnv max_mb("VORNIX_SPILL_MAX_TOTAL_MB", "1");
        make_aged("b-1-1.txt", 9 * 3600, 600000);
        make_aged("b-1-2.txt", 8 * 3600, 600000);
        make_aged("b-1-3.txt", 7 * 3600, 600000);
        size_t bytes = 0, files = 0;
        ASSERT_EQ(tool_output_spill_sweep(&bytes, &files), 0);
        EXPECT_EQ(files, 2u);
        EXPECT_EQ(bytes, 1200000u);
        EXPECT_EQ(list_dir(spill_dir()),
                  (std::set<std::string>{"a-1-3.txt", "a-1-4.txt", "b-1-3.txt"}));
    }
}

TEST_F(SpillTest, MaintenanceHonoursItsInterval) {
    ASSERT_EQ(mkdir((dir_.path() + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(spill_dir().c_str(), 0700), 0);
    {
        // An interval of 0 turns maintenance off, so even a 10-day-old file survives.
        ScopedEnv off("VORNIX_SPILL_MAINTENANCE_INTERVAL_S", "0");
        make_aged("m-1-1.txt", 10 * 86400);
        tool_output_spill_maintain();
        EXPECT_TRUE(exists(spill_dir() + "/m-1-1.txt"));
    }
    tool_output_spill_maintain();  // first sweep of the process: runs
    EXPECT_FALSE(exists(spill_dir() + "/m-1-1.txt"));
    make_aged("m-1-2.txt", 10 * 86400);
    tool_output_spill_maintain();  // within the 300 s interval: skipped
    EXPECT_TRUE(exists(spill_dir() + "/m-1-2.txt"));
    tool_output_spill_reset_maintenance();
    tool_output_spill_maintain();
    EXPECT_FALSE(exists(spill_dir() + "/m-1-2.txt"));
}

TEST(SpillSweep, MissingFolderIsNotAnError) {
    TempDir dir;
    ScopedEnv env("VORNIX_DATA_DIR", dir.path() + "/nothing-here");
    size_t bytes = 1, files = 1;
    // A missing folder is not an error, and both counters, preset to 1, are set to 0.
    EXPECT_EQ(tool_output_spill_sweep(&bytes, &files), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(files, 0u);
}
