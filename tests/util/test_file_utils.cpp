/*
 * Tests the data-directory helpers: the base taken from VORNIX_DATA_DIR or ".vornix", paths built
 * under it within 1023 bytes, folders created with mode 0700, and the refusal of links and other
 * users' folders planted below the working directory, plus recursive mkdir, the no-storage switch
 * and private binary saves. The fixture gives each test its own temporary folder and sets umask 0
 * so the modes seen are the ones requested. logged() routes the log to a file for the span of one
 * callback and returns its text. Tests that chdir return to the old directory before checking
 * results, so a failed expectation never leaves the process somewhere else.
 */
#include "util/file_utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/logger.hpp"
#include "support/checks.hpp"
#include "support/fd_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder also counts as a folder here.
bool is_dir(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A fresh temporary folder per test, and umask 0 so that the modes seen are
// the ones the code asked for, not ones the umask happened to narrow.
class FileUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty()) << "no temporary directory";
        old_umask_ = umask(0);
    }
    void TearDown() override { umask(old_umask_); }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    void make_file(const std::string &p, const std::string &content = "x") const { write_text_file(p, content); }
    // Runs fn with the log pointed at a file, and returns what was logged.
    template <typename Fn> std::string logged(Fn fn) {
        std::string log_path = path("test.log");
        EXPECT_EQ(log_init_with_path(log_path.c_str()), 0);
        fn();
        log_shutdown();
        std::string text = read_text_file(log_path);
        unlink(log_path.c_str());
        return text;
    }

    TempDir tmp_;  // removed, read-only folders and all, when the test ends
    std::string dir_;
    mode_t old_umask_ = 0;
};

TEST_F(FileUtilsTest, DataDirComesFromTheEnvironmentOrDefaults) {
    {
        // A null value unsets the variable for the scope; the empty value in the next block must
        // act just like it.
        ScopedEnv env("VORNIX_DATA_DIR", nullptr);
        EXPECT_EQ(data_dir_get_base(), ".vornix");
    }
    {
        ScopedEnv env("VORNIX_DATA_DIR", "");
        EXPECT_EQ(data_dir_get_base(), ".vornix");
        std::string out;
        ASSERT_EQ(data_dir_build_path(&out, "logs"), 0);
        EXPECT_EQ(out, ".vornix/logs");
    }
    ScopedEnv env("VORNIX_DATA_DIR", "/srv/data");
    EXPECT_EQ(data_dir_get_base(), "/srv/data");
    struct Case {
        const char *relative;
        const char *path;
    };
    // A null or empty relative part gives the base alone, with no trailing slash.
    const Case cases[] = {{nullptr, "/srv/data"}, {"", "/srv/data"}, {"logs", "/srv/data/logs"}, {"a/b", "/srv/data/a/b"}};
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(data_dir_build_path(&out, c.relative), 0);
        EXPECT_EQ(out, c.path);
    }
    // A null output pointer is refused with -1.
    EXPECT_EQ(data_dir_build_path(nullptr, "x"), -1);
}

TEST_F(FileUtilsTest, BuildPathRefusesWhatWouldNotFit) {
    std::string base = "/" + std::string(1000, 'd');
    ScopedEnv env("VORNIX_DATA_DIR", base.c_str());
    std::string out = "unchanged";
    // The base is 1001 bytes, so the part is 1023 - 1001 - 1 = 21 bytes, and with the joining
    // slash the path is 1001 + 1 + 21 = 1023.
    std::string fits(1023 - base.size() - 1, 'r');  // exactly 1023 bytes in all
    ASSERT_EQ(data_dir_build_path(&out, fits.c_str()), 0);
    EXPECT_EQ(out.size(), 1023u);
    out = "unchanged";
    // One more byte makes 1024, which is refused, and out must keep its old value.
    EXPECT_EQ(data_dir_build_path(&out, (fits + "r").c_str()), -1);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(FileUtilsTest, EnsureCreatesPrivateFoldersWithParents) {
    std::string base = path("home/data");
    ScopedEnv env("VORNIX_DATA_DIR", base.c_str());
    ASSERT_EQ(data_dir_ensure("logs/old"), 0);
    // Every missing level is created, including the "home" folder above the base, and each gets
    // 0700.
    for (const std::string &p : {path("home"), base, base + "/logs", base + "/logs/old"}) {
        EXPECT_TRUE(is_dir(p)) << p;
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    EXPECT_EQ(data_dir_ensure("logs/old"), 0) << "an existing folder is success";
    // A null part ensures the base alone, which already exists here.
    EXPECT_EQ(data_dir_ensure(nullptr), 0);
}

TEST_F(FileUtilsTest, EnsureWithoutDataDirUsesDotVornixInTheWorkingDirectory) {
    ScopedEnv env("VORNIX_DATA_DIR", "");
    fs::path old_cwd = fs::current_path();
    // With the variable empty, the base is the relative ".vornix", so it is created in whatever
    // folder the process is working in.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    int rc = data_dir_ensure("logs");
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(is_dir(path(".vornix/logs")));
    EXPECT_EQ(mode_of(path(".vornix")), 0700u);
}

TEST_F(FileUtilsTest, EnsureFailsClearlyWhenTheDataDirIsAFile) {
    std::string file = path("plain");
    make_file(file);
    ScopedEnv env("VORNIX_DATA_DIR", file.c_str());
    int rc_root = 0, rc_sub = 0;
    std::string log = logged([&] {
        rc_root = data_dir_ensure(nullptr);
        rc_sub = data_dir_ensure("logs");
    });
    EXPECT_EQ(rc_root, -1);
    EXPECT_EQ(rc_sub, -1);
    // The call is made again outside logged() so that errno is read right after it, with no log
    // shutdown in between.
    errno = 0;
    EXPECT_EQ(data_dir_ensure(nullptr), -1);
    EXPECT_EQ(errno, ENOTDIR) << "the cause stays readable for the caller";
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find(file), std::string::npos) << log;
    // The log must hold the level, the path that failed and the system's wording for ENOTDIR.
    EXPECT_NE(log.find(std::strerror(ENOTDIR)), std::string::npos) << log;
}

TEST_F(FileUtilsTest, EnsureFailsClearlyWhereNothingCanBeCreated) {
    // /proc takes no new folders, even from root.
    ScopedEnv env("VORNIX_DATA_DIR", "/proc/vornix-no-such-dir/data");
    int rc = 0;
    std::string log = logged([&] { rc = data_dir_ensure("logs"); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("/proc/vornix-no-such-dir/data"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(FileUtilsTest, EnsureFailsOnAReadOnlyFolder) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    std::string base = path("ro");
    // 0500 lets the owner read and enter the folder but not create anything in it.
    ASSERT_EQ(mkdir(base.c_str(), 0500), 0);
    ScopedEnv env("VORNIX_DATA_DIR", base.c_str());
    int rc_new = 0, rc_self = 0;
    std::string log = logged([&] {
        rc_new = data_dir_ensure("logs");
        // Even with nothing new to create, ensuring the unwritable base itself counts as a
        // failure.
        rc_self = data_dir_ensure(nullptr);
    });
    EXPECT_EQ(rc_new, -1);
    EXPECT_EQ(rc_self, -1);
    EXPECT_NE(log.find(std::strerror(EACCES)), std::string::npos) << log;
}

// A cloned repository can hold ".vornix", or any folder or file in it, as a
// symbolic link to a place of its choosing, or as something that is not the
// user's. Nothing is created or written through it; the refusal names the
// path and the reason on stderr.
TEST_F(FileUtilsTest, DataDirRefusesWhatARepositoryCanPlant) {
    ScopedEnv env("VORNIX_DATA_DIR", "");
    struct Case {
        const char *name;
        const char *planted;  // below the working directory
        bool link;            // a link to an outside folder; else a folder of another user's
        // A captureless lambda converts to this plain function pointer.
        int (*use)();         // what a store does with the data directory
        int err;
        const char *reason;
    };
    const Case cases[] = {
        {"data directory", ".vornix", true, [] { return data_dir_ensure(nullptr); }, ELOOP, "symbolic link"},
        {"log folder", ".vornix/logs", true, [] { return data_dir_ensure("logs"); }, ELOOP, "symbolic link"},
        {"store file", ".vornix/memory.db", true,
         [] {
             std::string p;
             return data_dir_file_path(&p, "memory.db");
         },
         ELOOP, "symbolic link"},
        {"spill folder, only looked at", ".vornix/spill", true, [] { return data_dir_check("spill"); }, ELOOP,
         "symbolic link"},
        {"someone else's data directory", ".vornix", false, [] { return data_dir_ensure("logs"); }, EPERM,
         "belongs to another user"},
    };
    fs::path old_cwd = fs::current_path();
    int n = 0;
    for (const Case &c : cases) {
        // Giving a folder to another user needs chown, which only root can do, so that case is
        // skipped otherwise.
        if (!c.link && geteuid() != 0)
            continue;  // only root can give a folder away
        // Each case gets fresh work and outside folders, so nothing one case leaves affects the
        // next.
        const std::string work = path("work" + std::to_string(n)), outside = path("outside" + std::to_string(n));
        n++;
        ASSERT_TRUE(fs::create_directories(work + "/.vornix"));
        // The planted entry is removed so a link or foreign folder can take its place; for inner
        // entries there is nothing to remove, so this does nothing.
        fs::remove(work + "/" + c.planted);
        ASSERT_TRUE(fs::create_directories(outside));
        if (c.link) {
            ASSERT_EQ(symlink(outside.c_str(), (work + "/" + c.planted).c_str()), 0) << c.name;
        } else {
            ASSERT_EQ(mkdir((work + "/" + c.planted).c_str(), 0777), 0);
            // Ownership passes to user and group 65534, which is not the test's own user.
            ASSERT_EQ(chown((work + "/" + c.planted).c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chdir(work.c_str()), 0);
        FdCapture err(2);
        errno = 0;
        int rc = c.use();
        // errno is saved before reading the capture or changing directory, either of which could
        // overwrite it.
        int saved = errno;
        std::string said = err.text();
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(saved, c.err) << c.name;
        // The outside folder must stay empty: nothing was created or written through the link.
        EXPECT_TRUE(list_tree(outside).empty()) << c.name;
        // The message quotes the path as given below the working directory, followed by ": " and
        // then the reason.
        EXPECT_NE(said.find(std::string("vornix: refusing to store anything at ") + c.planted + ": "),
                  std::string::npos)
            << c.name << ": " << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << c.name << ": " << said;
    }

    // Real folders and files are used, and a missing folder is only missing.
    ASSERT_TRUE(fs::create_directories(path("fine")));
    ASSERT_EQ(chdir(path("fine").c_str()), 0);
    FdCapture err(2);
    std::string p;
    // data_dir_check only looks, so a missing folder gives ENOENT and prints nothing, while the
    // file path and ensure succeed.
    const int rc_check = data_dir_check("spill");
    const int check_errno = errno;
    const int rc_file = data_dir_file_path(&p, "memory.db");
    const int rc_logs = data_dir_ensure("logs");
    std::string said = err.text();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    EXPECT_EQ(rc_check, -1);
    EXPECT_EQ(check_errno, ENOENT);
    EXPECT_EQ(rc_file, 0);
    EXPECT_EQ(p, ".vornix/memory.db");
    EXPECT_EQ(rc_logs, 0);
    EXPECT_TRUE(is_dir(path("fine/.vornix/logs")));
    // Nothing is printed to stderr when every entry is a real folder or file.
    EXPECT_EQ(said, "");
}

// VORNIX_DATA_DIR is the user's own choice and may be a link the user made;
// below it the same checks hold.
TEST_F(FileUtilsTest, DataDirNamedByTheUserMayBeALink) {
    ASSERT_TRUE(fs::create_directories(path("real")));
    // The base given through the variable is itself a link to "real", and it is accepted.
    ASSERT_EQ(symlink(path("real").c_str(), path("chosen").c_str()), 0);
    ScopedEnv env("VORNIX_DATA_DIR", path("chosen").c_str());
    ASSERT_EQ(data_dir_ensure("logs"), 0);
    EXPECT_TRUE(is_dir(path("real/logs")));

    ASSERT_TRUE(fs::create_directories(path("elsewhere")));
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("real/spill").c_str()), 0);
    FdCapture err(2);
    EXPECT_EQ(data_dir_ensure("spill"), -1);
    // The refusal names the path as written through "chosen", not the resolved "real" path.
    EXPECT_NE(err.text().find("refusing to store anything at " + path("chosen") + "/spill: it is a symbolic link"),
              std::string::npos);
}

TEST_F(FileUtilsTest, MkdirRecursiveHandlesExistingAndBlockedPaths) {
    make_file(path("file"));
    ASSERT_EQ(mkdir(path("existing").c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::string target;
        int rc;
    };
    // Trailing and doubled slashes must not produce an empty component that makes the call fail.
    const Case cases[] = {
        {"new nested", path("a/b/c"), 0},
        {"trailing slash", path("t/u/"), 0},
        {"doubled slash", path("d//e"), 0},
        {"existing", path("existing"), 0},
        {"file as last component", path("file"), -1},
        {"file as middle component", path("file/sub"), -1},
        {"empty", "", -1},
        {"too long", path(std::string(1100, 'x')), -1},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(mkdir_recursive_path(c.target.c_str()), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_TRUE(is_dir(c.target)) << c.name;
        }
    }
    errno = 0;
    // An existing plain file where a folder should be gives ENOTDIR.
    EXPECT_EQ(mkdir_recursive_path(path("file").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(mkdir_recursive_path(nullptr), -1);

    // Folders made without a mode argument get 0700, while the folder that existed before keeps
    // its 0755.
    EXPECT_EQ(mode_of(path("a")), 0700u);
    EXPECT_EQ(mode_of(path("a/b/c")), 0700u);
    EXPECT_EQ(mode_of(path("existing")), 0755u) << "existing folders keep their mode";
    // An explicit mode argument replaces the 0700 default.
    ASSERT_EQ(mkdir_recursive_path(path("shared/x").c_str(), 0750), 0);
    EXPECT_EQ(mode_of(path("shared/x")), 0750u);
}

TEST_F(FileUtilsTest, NoStorageModeFollowsTruthyText) {
    struct Case {
        const char *value;
        int on;
    };
    // Only "1" and case-insensitive "yes" or "true" switch it on, so "on" does not.
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"YES", 1}, {"True", 1}, {"0", 0}, {"on", 0}, {"no", 0}};
    for (const Case &c : cases) {
        ScopedEnv env("VORNIX_NO_STORAGE", c.value);
        EXPECT_EQ(data_dir_is_no_storage_mode(), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(FileUtilsTest, SaveBinaryFileWritesAPrivateFile) {
    // The bytes hold a NUL, so the length is given explicitly instead of relying on strlen.
    const std::string data("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
    std::string target = path("images/2024/shot.png");
    ASSERT_EQ(save_binary_file(target.c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(read_text_file(target), data);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(path("images")), 0700u);
    EXPECT_EQ(mode_of(path("images/2024")), 0700u);

    // An older, readable file is replaced entirely and made private.
    std::string old = path("old.bin");
    make_file(old, "a much longer previous content");
    ASSERT_EQ(chmod(old.c_str(), 0644), 0);
    // The shorter new content must replace the old one fully, not overwrite only its first bytes,
    // and the mode is narrowed from 0644 to 0600.
    ASSERT_EQ(save_binary_file(old.c_str(), "new", 3), 0);
    EXPECT_EQ(read_text_file(old), "new");
    EXPECT_EQ(mode_of(old), 0600u);
}

TEST_F(FileUtilsTest, SaveBinaryFileRefusesBadArgumentsAndUnwritablePaths) {
    make_file(path("file"));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    EXPECT_EQ(save_binary_file(nullptr, "x", 1), -1);
    EXPECT_EQ(save_binary_file(path("a.bin").c_str(), nullptr, 1), -1);
    // A zero length is refused like null data, and no file is created.
    EXPECT_EQ(save_binary_file(path("a.bin").c_str(), "x", 0), -1);
    EXPECT_FALSE(fs::exists(path("a.bin")));

    int rc_under_file = 0, rc_dir = 0;
    std::string log = logged([&] {
        rc_under_file = save_binary_file(path("file/a.bin").c_str(), "x", 1);
        rc_dir = save_binary_file(path("dir").c_str(), "x", 1);
    });
    EXPECT_EQ(rc_under_file, -1);
    EXPECT_EQ(rc_dir, -1);
    // Opening a folder for writing fails, and the log names that path.
    EXPECT_NE(log.find("Failed to open file for binary writing: " + path("dir")), std::string::npos) << log;
    EXPECT_NE(log.find(path("file")), std::string::npos) << log;
}

}  // namespace
