#include "util/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fd_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "util/redact_utils.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kClock = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
const std::string kTime = "\\[" + kClock + "\\]";

// Every variable that steers the choice of log path, set for one test.
struct LogEnv {
    const char *log_path = nullptr;
    const char *log_dir = nullptr;
    const char *data_dir = nullptr;
    const char *no_storage = nullptr;
    const char *home = nullptr;
    const char *xdg = nullptr;
};

class ScopedLogEnv {
  public:
    explicit ScopedLogEnv(const LogEnv &e)
        : path_("VORNIX_LOG_PATH", e.log_path), dir_("VORNIX_LOG_DIR", e.log_dir),
          data_("VORNIX_DATA_DIR", e.data_dir), nostore_("VORNIX_NO_STORAGE", e.no_storage),
          home_("HOME", e.home), xdg_("XDG_RUNTIME_DIR", e.xdg), flush_("VORNIX_LOG_FLUSH", nullptr),
          redact_("VORNIX_REDACT_SECRETS", nullptr) {}

  private:
    ScopedEnv path_, dir_, data_, nostore_, home_, xdg_, flush_, redact_;
};

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    return lines;
}

// Record lines only (no start, rotation or end lines, no blank lines).
std::vector<std::string> record_lines(const std::string &path) {
    std::vector<std::string> out;
    for (std::string &line : split_lines(read_text_file(path)))
        if (!line.empty() && line.rfind("===", 0) != 0)
            out.push_back(line);
    return out;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        reset_logger();
    }
    void TearDown() override { reset_logger(); }
    static void reset_logger() { log_reset(); }
    // Opens a log in the temporary directory, redacted as the program's is; its path.
    std::string open_log(const char *name = "test.log", LogRedactFn redact = redact_sensitive_text) {
        std::string path = dir.file(name);
        LogOptions opts;
        opts.path = path.c_str();
        opts.redact = redact;
        EXPECT_EQ(log_open(opts), 0);
        return path;
    }
    std::vector<std::string> records(const std::string &path) {
        log_flush();
        return record_lines(path);
    }
    TempDir dir;
};

TEST_F(LoggerTest, RecordsAfterShutdownAreDropped) {
    EXPECT_EQ(log_current_path(), "");
    std::string path = open_log();
    EXPECT_EQ(log_current_path(), path);
    log_flush();
    std::string started = read_text_file(path);
    EXPECT_TRUE(std::regex_match(started, std::regex("\n=== Log started: " + kClock +
                                                     " \\(PID: " + std::to_string(getpid()) + "\\) ===\n")))
        << started;

    LOG_INFO("while open");
    log_shutdown();
    std::string closed = read_text_file(path);
    EXPECT_TRUE(std::regex_search(closed, std::regex("while open\n=== Log ended: " + kClock + " ===\n\n$"))) << closed;
    EXPECT_EQ(log_current_path(), "");

    LOG_ERROR("after shutdown");
    log_flush();
    EXPECT_EQ(read_text_file(path), closed);
    // Nor are they held for a later open: holding ends with the first log.
    std::string again = open_log("again.log");
    EXPECT_TRUE(records(again).empty());
}

// What start-up logs before it knows where the log goes is written, in
// order and redacted by the log's own redactor, right after the log opens.
TEST_F(LoggerTest, RecordsBeforeTheFirstOpenAreWrittenWhenItOpens) {
    ScopedLogEnv env({});
    const int first_line = __LINE__; LOG_WARN("[Config] Ignoring local config file x: parse error");
    LOG_INFO("early key sk-proj-ABCDEFGHIJKLMNOP1234567890 seen");
    LOG_DEBUG("below the level: never kept");
    std::string path = open_log();
    LOG_INFO("after open");
    std::vector<std::string> lines = records(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kTime + R"( WARN  \[test_logger\.cpp:)" +
                                                      std::to_string(first_line) +
                                                      R"(\] TestBody: \[Config\] Ignoring local config file x: parse error$)")))
        << lines[0];
    EXPECT_NE(lines[1].find("early key "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("ABCDEFGHIJKLMNOP1234567890"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("after open"), std::string::npos);
    // The start line comes first: held records belong to this run.
    std::string text = read_text_file(path);
    EXPECT_LT(text.find("=== Log started"), text.find("[Config] Ignoring"));

    // A log that never opens discards them: shutdown ends the holding.
    log_reset();
    LOG_ERROR("held, then discarded");
    log_shutdown();
    std::string later = open_log("later.log");
    EXPECT_TRUE(records(later).empty());
}

// Held records are bounded by count and by bytes; the newest are kept and a
// line says how many of the oldest went.
TEST_F(LoggerTest, RecordsHeldBeforeOpenAreBounded) {
    ScopedLogEnv env({});
    const size_t extra = 7;
    for (size_t i = 0; i < LOG_EARLY_MAX_RECORDS + extra; ++i)
        LOG_INFO("held %zu", i);
    std::string path = open_log();
    std::vector<std::string> lines = records(path);
    ASSERT_EQ(lines.size(), LOG_EARLY_MAX_RECORDS + 1);
    EXPECT_NE(lines[0].find(" WARN  "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[Log] 7 records issued before the log opened were dropped; the newest 1000 follow"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(": held 7")) << lines[1];
    EXPECT_TRUE(lines.back().ends_with(": held 1006")) << lines.back();

    // Large records reach the byte bound long before the count.
    log_reset();
    const std::string big(4000, 'b');
    for (int i = 0; i < 100; ++i)
        LOG_INFO("big %d %s", i, big.c_str());
    path = open_log("big.log", nullptr);
    lines = records(path);
    ASSERT_GT(lines.size(), 2u);
    size_t held_bytes = 0;
    for (size_t i = 1; i < lines.size(); ++i)
        held_bytes += lines[i].size();
    EXPECT_LE(held_bytes, LOG_EARLY_MAX_BYTES);
    EXPECT_GT(held_bytes, LOG_EARLY_MAX_BYTES - 5000) << "kept as many as fit";
    EXPECT_NE(lines[0].find("records issued before the log opened were dropped"), std::string::npos);
    EXPECT_NE(lines.back().find("big 99 "), std::string::npos);
}

TEST_F(LoggerTest, LevelsAndHeadFormat) {
    std::string path = open_log();
    LOG_FINE("fine at default");
    LOG_DEBUG("debug at default");
    const int info_line = __LINE__; LOG_INFO("info %s", "text");
    const int warn_line = __LINE__; LOG_WARN("warn");
    const int error_line = __LINE__; LOG_ERROR("error");
    log_set_level(LOG_LEVEL_DEBUG);
    const int debug_line = __LINE__; LOG_DEBUG("debug after set_level");
    LOG_FINE("fine after debug");
    log_set_level(LOG_LEVEL_FINE);
    const int fine_line = __LINE__; LOG_FINE("fine after set_level");
    log_message(99, "/a/b/weird.c", 7, "fn", "out of range level");

    auto head = [](const char *level, int line, const char *func) {
        return std::string("^") + kTime + " " + level + " \\[test_logger\\.cpp:" + std::to_string(line) + "\\] " +
               func + ": ";
    };
    struct Expect {
        std::string pattern;
    } expected[] = {
        {head("INFO ", info_line, "TestBody") + "info text$"},
        {head("WARN ", warn_line, "TestBody") + "warn$"},
        {head("ERROR", error_line, "TestBody") + "error$"},
        {head("DEBUG", debug_line, "TestBody") + "debug after set_level$"},
        {head("FINE ", fine_line, "TestBody") + "fine after set_level$"},
        {std::string("^") + kTime + R"( ERROR \[weird\.c:7\] fn: out of range level$)"},
    };
    std::vector<std::string> lines = records(path);
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i].pattern))) << lines[i];
}

TEST_F(LoggerTest, SessionIdInSecondBracket) {
    std::string path = open_log();
    log_set_session_id("a1b2c3d4e5");
    LOG_INFO("with id");
    std::string long_id(100, 'z');
    log_set_session_id(long_id.c_str());
    LOG_INFO("long id");
    log_set_session_id(nullptr);
    LOG_INFO("without id");

    std::vector<std::string> lines = records(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kTime +
                                                      R"( \[a1b2c3d4e5\] INFO  \[test_logger\.cpp:\d+\] TestBody: with id$)")))
        << lines[0];
    EXPECT_NE(lines[1].find("] [" + std::string(63, 'z') + "] INFO "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find(std::string(64, 'z')), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string("^") + kTime + R"( INFO  \[test_logger.*without id$)")))
        << lines[2];
}

TEST_F(LoggerTest, MessageCutTo4095Bytes) {
    ScopedLogEnv env({});
    std::string path = open_log();
    std::string big(10000, 'x');
    LOG_INFO("%s", big.c_str());
    LOG_INFO("%s", std::string(4095, 'y').c_str());
    std::vector<std::string> lines = records(path);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines) {
        size_t body = line.find("TestBody: ") + strlen("TestBody: ");
        EXPECT_EQ(line.size() - body, 4095u);
    }
}

TEST_F(LoggerTest, SecretsAreRedactedByTheGivenRedactor) {
    ScopedLogEnv env({});
    std::string path = open_log();
    LOG_INFO("key sk-proj-ABCDEFGHIJKLMNOP1234567890 in use");
    log_flush();
    std::string text = read_text_file(path);
    EXPECT_NE(text.find("key "), std::string::npos) << text;
    EXPECT_EQ(text.find("ABCDEFGHIJKLMNOP1234567890"), std::string::npos) << text;

    // Without a redactor the message is written as given.
    std::string plain = open_log("plain.log", nullptr);
    LOG_INFO("key sk-proj-ABCDEFGHIJKLMNOP1234567890 in use");
    EXPECT_NE(records(plain).at(0).find("ABCDEFGHIJKLMNOP1234567890"), std::string::npos);
}

// A redactor that logs, as the real one does when a pass hits its match limit.
std::optional<std::string> redactor_logging_once(std::string_view text) {
    if (text.find("outer") != std::string_view::npos)
        LOG_WARN("nested from redaction sk-proj-ABCDEFGHIJKLMNOP1234567890");
    return redact_sensitive_text(text);
}

std::optional<std::string> redactor_logging_always(std::string_view text) {
    LOG_WARN("cascade");
    return std::string(text);
}

TEST_F(LoggerTest, RecordsIssuedDuringRedactionAreWrittenAfterTheRecord) {
    ScopedLogEnv env({});
    std::string path = open_log("test.log", redactor_logging_once);
    LOG_INFO("outer record");
    LOG_INFO("next record");
    std::vector<std::string> lines = records(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("INFO  [test_logger.cpp:"), std::string::npos);
    EXPECT_NE(lines[0].find("TestBody: outer record"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("WARN  [test_logger.cpp:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("redactor_logging_once: nested from redaction"), std::string::npos) << lines[1];
    // The queued record is redacted like any other.
    EXPECT_EQ(lines[1].find("ABCDEFGHIJKLMNOP1234567890"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("TestBody: next record"), std::string::npos);

    // A redactor that logs for every text it sees must not loop forever.
    open_log("test.log", redactor_logging_always);
    LOG_INFO("start of cascade");
    lines = records(path);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(lines[3].find("start of cascade"), std::string::npos);
    EXPECT_NE(lines[4].find("cascade"), std::string::npos);
    EXPECT_LT(lines.size(), 100u);
}

TEST_F(LoggerTest, WarnAndErrorAreFlushedAndAlwaysFlushesAll) {
    std::string path = open_log();
    LOG_INFO("buffered info");
    LOG_WARN("warn flushes");
    std::string text = read_text_file(path);  // no log_flush
    EXPECT_NE(text.find("buffered info"), std::string::npos);
    EXPECT_NE(text.find("warn flushes"), std::string::npos);

    std::string always_path = dir.file("always.log");
    LogOptions opts;
    opts.path = always_path.c_str();
    opts.always_flush = true;
    ASSERT_EQ(log_open(opts), 0);
    LOG_INFO("info flushed at once");
    EXPECT_NE(read_text_file(always_path).find("info flushed at once"), std::string::npos);
}

// Record numbers in the order they appear in the given files.
std::vector<int> numbers_in(const std::vector<std::string> &files) {
    std::vector<int> out;
    std::regex re(R"(TestBody: record (\d+) )");
    for (const std::string &f : files)
        for (const std::string &line : record_lines(f)) {
            std::smatch m;
            if (std::regex_search(line, m, re))
                out.push_back(std::stoi(m[1]));
        }
    return out;
}

TEST_F(LoggerTest, RotationKeepsFiveBackupsInOrder) {
    ScopedLogEnv env({});
    std::string path = open_log();
    const int64_t limit = 2000;
    log_set_rotation_bytes(limit, 5);
    for (int i = 0; i < 200; ++i)
        LOG_INFO("record %d padding padding", i);
    log_flush();

    std::vector<std::string> chain;  // oldest first
    for (int n = 5; n >= 1; --n)
        chain.push_back(path + "." + std::to_string(n));
    chain.push_back(path);
    for (const std::string &f : chain) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(read_text_file(f).rfind("=== Log rotated: ", 0), 0u) << f;
        EXPECT_LT((int64_t)fs::file_size(f), limit + 200) << f;
    }
    EXPECT_FALSE(fs::exists(path + ".6"));

    // The newest records survive without a gap; the oldest were deleted.
    std::vector<int> nums = numbers_in(chain);
    ASSERT_FALSE(nums.empty());
    EXPECT_GT(nums.front(), 0);
    EXPECT_EQ(nums.back(), 199);
    for (size_t i = 1; i < nums.size(); ++i)
        EXPECT_EQ(nums[i], nums[i - 1] + 1);
}

TEST_F(LoggerTest, LogMovedAwayIsReopenedNotRotatedAgain) {
    ScopedLogEnv env({});
    std::string path = open_log();
    log_set_rotation_bytes(1500, 5);
    LOG_WARN("record 0 before the move");
    std::string moved = dir.file("moved.log");
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    for (int i = 1; i < 25; ++i)
        LOG_INFO("record %d after the move", i);
    log_flush();

    // Writing went on in the moved file up to the limit, then in a new file at the path.
    EXPECT_FALSE(fs::exists(path + ".1"));
    EXPECT_GE((int64_t)fs::file_size(moved), 1500);
    EXPECT_LT((int64_t)fs::file_size(moved), 1500 + 200);
    std::vector<int> nums = numbers_in({moved, path});
    ASSERT_EQ(nums.size(), 25u);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(nums[i], i);
}

// A new log file, and the one rotation starts, are private to the user
// whatever the umask says.
TEST_F(LoggerTest, FilesAre0600) {
    mode_t old_mask = umask(0);
    std::string path = open_log();
    EXPECT_EQ(mode_of(path), 0600u);
    log_set_rotation_bytes(200, 2);
    for (int i = 0; i < 10; ++i)
        LOG_INFO("filling the log to rotate it %d", i);
    umask(old_mask);
    EXPECT_TRUE(fs::exists(path + ".1"));
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(LoggerTest, SymlinkAtLogPathIsNotFollowed) {
    std::string victim = dir.file("victim");
    write_text_file(victim, "keep");
    std::string link = dir.file("link.log");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    FdCapture cap(2);
    EXPECT_EQ(log_init_with_path(link.c_str()), -1);
    LOG_ERROR("must not reach the victim");
    EXPECT_NE(cap.text().find("Failed to open log file: " + link + ": "), std::string::npos);
    EXPECT_EQ(read_text_file(victim), "keep");
}

TEST_F(LoggerTest, ConcurrentWritersDuringRotationLoseAndMixNothing) {
    ScopedLogEnv env({});
    std::string path = open_log();
    const int64_t limit = 8192;
    const int threads = 4, per_thread = 1500, backups = 200;
    log_set_rotation_bytes(limit, backups);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int n = 0; n < per_thread; ++n) {
                if (n % 100 == 0)
                    LOG_WARN("writer %d seq %d payload-payload-payload", t, n);
                else
                    LOG_INFO("writer %d seq %d payload-payload-payload", t, n);
            }
        });
    for (std::thread &w : workers)
        w.join();
    log_shutdown();

    std::vector<std::string> files;  // oldest first
    for (int n = backups; n >= 1; --n)
        if (fs::exists(path + "." + std::to_string(n)))
            files.push_back(path + "." + std::to_string(n));
    files.push_back(path);
    ASSERT_GT(files.size(), 10u);
    ASSERT_FALSE(fs::exists(path + "." + std::to_string(backups)));  // nothing deleted

    std::regex record(std::string("^") + kTime +
                      R"( (INFO |WARN ) \[test_logger\.cpp:\d+\] operator\(\): writer (\d) seq (\d+) payload-payload-payload$)");
    std::vector<int> next(threads, 0);
    for (const std::string &f : files) {
        EXPECT_LT((int64_t)fs::file_size(f), limit + 200) << f;
        for (const std::string &line : record_lines(f)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, record)) << f << ": " << line;
            int t = std::stoi(m[2]), n = std::stoi(m[3]);
            ASSERT_EQ(n, next[t]) << "writer " << t << " in " << f;
            ++next[t];
        }
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], per_thread) << "writer " << t;
}

}  // namespace
