// Where the program puts its log: the choice of file from the environment,
// the folders made for it, and the options it opens the logger with.

#include "app/vornix.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fd_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "util/logger.hpp"

namespace {

namespace fs = std::filesystem;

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

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class VornixLog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        log_reset();
    }
    void TearDown() override { log_reset(); }
    TempDir dir;
};

// The program's log masks secrets and, when asked, flushes every record.
TEST_F(VornixLog, OpensRedactedAndFlushesWhenAsked) {
    std::string path = dir.file("v.log");
    {
        ScopedLogEnv env({.log_path = path.c_str()});
        ASSERT_EQ(vornix_log_open(), 0);
    }
    LOG_WARN("key sk-proj-ABCDEFGHIJKLMNOP1234567890 in use");
    std::string text = read_text_file(path);
    EXPECT_NE(text.find("key "), std::string::npos) << text;
    EXPECT_EQ(text.find("ABCDEFGHIJKLMNOP1234567890"), std::string::npos) << text;
    LOG_INFO("info waits for a flush");
    EXPECT_EQ(read_text_file(path).find("info waits"), std::string::npos);

    std::string always = dir.file("always.log");
    ScopedLogEnv env({.log_path = always.c_str()});
    ScopedEnv flush("VORNIX_LOG_FLUSH", "always");
    ASSERT_EQ(vornix_log_open(), 0);
    LOG_INFO("info flushed at once");
    EXPECT_NE(read_text_file(always).find("info flushed at once"), std::string::npos);
}

// A key the user typed keeps no more in the log than in the input history.
TEST_F(VornixLog, TypedKeysLoseTheirWholeValue) {
    std::string path = dir.file("v.log");
    ScopedLogEnv env({.log_path = path.c_str()});
    ScopedEnv flush("VORNIX_LOG_FLUSH", "always");
    ASSERT_EQ(vornix_log_open(), 0);
    LOG_INFO("[CMD] Executing: /provider edit work api_key plainvalue123");
    LOG_INFO("[CMD] Executing: vornix --token tokvalue456 && DB_PASSWORD=pwvalue789 make");
    LOG_INFO("[CMD] Read ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl");
    std::string text = read_text_file(path);
    EXPECT_NE(text.find("Executing: /provider edit work api_key ***\n"), std::string::npos) << text;
    EXPECT_NE(text.find("--token *** && DB_PASSWORD=*** make\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[CMD] Read ***\n"), std::string::npos) << text;
    for (const char *value : {"plainvalue123", "tokvalue456", "pwvalue789", "ghp_j2", "xUdl"})
        EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << text;
}

TEST_F(VornixLog, UnwritableLogPathWarnsAndLoggingIsHarmless) {
    write_text_file(dir.file("plain"), "not a folder");
    std::string bad_dir = dir.file("plain/sub");
    std::string bad_path = bad_dir + "/vornix.log";
    ScopedLogEnv env({.log_path = bad_path.c_str()});
    FdCapture cap(2);
    EXPECT_EQ(vornix_log_open(), -1);
    LOG_ERROR("nobody hears this");
    LOG_WARN("nor this");
    log_flush();
    std::string err = cap.text();
    EXPECT_NE(err.find("Warning: Failed to create log directory: " + bad_dir + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to open log file: " + bad_path + ": Not a directory\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("nobody hears"), std::string::npos);
    EXPECT_EQ(log_current_path(), "");
}

TEST_F(VornixLog, FilesAre0600AndFolders0700) {
    mode_t old_mask = umask(0);  // the modes must come from the code, not the umask
    std::string log_dir = dir.file("a/b/c");
    {
        ScopedLogEnv env({.log_dir = log_dir.c_str()});
        int rc = vornix_log_open();
        umask(old_mask);
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(log_current_path(), log_dir + "/vornix.log");
    for (const char *d : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(mode_of(dir.file(d)), 0700u) << d;
    EXPECT_EQ(mode_of(log_dir + "/vornix.log"), 0600u);

    // Rotation creates the new file with the same mode.
    log_set_rotation_bytes(200, 2);
    umask(0);
    for (int i = 0; i < 10; ++i)
        LOG_INFO("filling the log to rotate it %d", i);
    umask(old_mask);
    EXPECT_TRUE(fs::exists(log_dir + "/vornix.log.1"));
    EXPECT_EQ(mode_of(log_dir + "/vornix.log"), 0600u);
}

TEST_F(VornixLog, PathChoiceFallsBackStepByStep) {
    write_text_file(dir.file("plain"), "x");
    fs::create_directory(dir.file("xdg"));
    std::string data = dir.file("data"), bad_data = dir.file("plain/data"), home = dir.file("home"),
                xdg = dir.file("xdg"), bad_log_dir = dir.file("plain/logs"), log_path = dir.file("p/q/my.log");
    struct Case {
        const char *name;
        LogEnv env;
        std::string expected;
    } cases[] = {
        {"explicit path wins", {.log_path = log_path.c_str(), .log_dir = home.c_str(), .data_dir = data.c_str()},
         log_path},
        {"log dir", {.log_dir = home.c_str(), .data_dir = data.c_str()}, home + "/vornix.log"},
        {"unusable log dir falls to data dir", {.log_dir = bad_log_dir.c_str(), .data_dir = data.c_str()},
         data + "/logs/vornix.log"},
        {"data dir", {.data_dir = data.c_str(), .home = home.c_str()}, data + "/logs/vornix.log"},
        {"home when data dir fails", {.data_dir = bad_data.c_str(), .home = home.c_str()},
         home + "/.local/share/vornix/logs/vornix.log"},
        {"runtime dir last", {.data_dir = bad_data.c_str(), .xdg = xdg.c_str()}, xdg + "/vornix/vornix.log"},
    };
    for (const Case &c : cases) {
        ScopedLogEnv env(c.env);
        FdCapture cap(2);
        EXPECT_EQ(vornix_log_open(), 0) << c.name;
        EXPECT_EQ(log_current_path(), c.expected) << c.name;
        EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.name;
        log_shutdown();
        std::string err = cap.text();
        if (std::string(c.name).find("unusable") != std::string::npos)
            EXPECT_NE(err.find("Warning: Failed to create log directory: " + bad_log_dir), std::string::npos);
        else
            EXPECT_EQ(err, "") << c.name;
    }
    EXPECT_EQ(mode_of(xdg + "/vornix"), 0700u);
}

TEST_F(VornixLog, PerUserTmpFolderIsTheLastResort) {
    std::string tmp_dir = "/tmp/vornix-" + std::to_string(geteuid());
    if (fs::exists(fs::symlink_status(tmp_dir)))
        GTEST_SKIP() << tmp_dir << " already exists; not touching another run's folder";
    write_text_file(dir.file("plain"), "x");
    std::string bad_data = dir.file("plain/data");
    ScopedLogEnv env({.data_dir = bad_data.c_str()});
    EXPECT_EQ(vornix_log_open(), 0);
    EXPECT_EQ(log_current_path(), tmp_dir + "/vornix.log");
    log_shutdown();
    EXPECT_EQ(mode_of(tmp_dir), 0700u);
    EXPECT_EQ(mode_of(tmp_dir + "/vornix.log"), 0600u);
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
}

TEST_F(VornixLog, PrivateFolderMustBeOwnRealDirectory) {
    std::string fresh = dir.file("fresh");
    EXPECT_EQ(vornix_private_dir_ensure(fresh.c_str()), 0);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(vornix_private_dir_ensure(fresh.c_str()), 0);  // existing one of ours

    std::string link = dir.file("link");
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_EQ(vornix_private_dir_ensure(link.c_str()), -1);
    write_text_file(dir.file("file"), "x");
    EXPECT_EQ(vornix_private_dir_ensure(dir.file("file").c_str()), -1);

    if (geteuid() == 0) {  // only root can hand a folder to another user
        std::string foreign = dir.file("foreign");
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(vornix_private_dir_ensure(foreign.c_str()), -1);
    }
}

TEST_F(VornixLog, NoStorageModeCreatesNothingUnlessAskedExplicitly) {
    fs::create_directory(dir.file("xdg"));
    std::string data = dir.file("data"), home = dir.file("home"), xdg = dir.file("xdg");
    {
        ScopedLogEnv env({.data_dir = data.c_str(), .no_storage = "yes", .home = home.c_str(), .xdg = xdg.c_str()});
        FdCapture cap(2);
        EXPECT_EQ(vornix_log_open(), 1) << "no log wanted is not a failure";
        LOG_ERROR("dropped");
        EXPECT_EQ(cap.text(), "");
        EXPECT_FALSE(fs::exists(data));
        EXPECT_FALSE(fs::exists(home));
        EXPECT_TRUE(fs::is_empty(xdg));
    }
    std::string logs = dir.file("logs");
    ScopedLogEnv env({.log_dir = logs.c_str(), .data_dir = data.c_str(), .no_storage = "1"});
    EXPECT_EQ(vornix_log_open(), 0);
    EXPECT_EQ(log_current_path(), logs + "/vornix.log");
    EXPECT_FALSE(fs::exists(data));
}

}  // namespace
