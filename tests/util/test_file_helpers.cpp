// The working-tree file helpers: path resolution, binary detection, UTF-8
// sanitising, line endings, and the atomic write.

#include "util/file_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/checks.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

// A relative path is joined to the working directory and then canonicalised, so the expected
// values start from the canonical temporary folder, which may differ from tmp.path() when that
// path runs through a link.
TEST(ResolvePath, JoinsCanonicalisesAndRefusesWhatWouldNameAnotherFile) {
    TempDir tmp;
    std::string real_dir = fs::canonical(tmp.path()).string();
    write_text_file(tmp.file("a.txt"), "x");
    fs::create_directory(tmp.file("sub"));

    // Both ".." and a plain name must come out as the same canonical path.
    EXPECT_EQ(resolve_path("a.txt", tmp.path().c_str()), real_dir + "/a.txt");
    EXPECT_EQ(resolve_path("sub/../a.txt", tmp.path().c_str()), real_dir + "/a.txt");
    EXPECT_EQ(resolve_path(tmp.file("a.txt"), "/elsewhere"), real_dir + "/a.txt")
        << "an absolute path ignores the working directory";
    // A file that does not exist yet keeps the joined text.
    EXPECT_EQ(resolve_path("new/b.txt", "/no/such/wd"), "/no/such/wd/new/b.txt");
    // A null or empty working directory is taken as ".", so the result is "./" plus the name.
    EXPECT_EQ(resolve_path("b.txt", nullptr), "./b.txt");
    EXPECT_EQ(resolve_path("b.txt", ""), "./b.txt");

    EXPECT_EQ(resolve_path("", "/wd"), std::nullopt);
    // The string is built with an explicit length of 11 so that the NUL and ".evil" stay part of
    // it.
    EXPECT_EQ(resolve_path(std::string("a.txt\0.evil", 11), tmp.path().c_str()), std::nullopt)
        << "a NUL inside the path would make it name a.txt";
    std::string long_name(5000, 'n');
    // 5000 bytes is over the 4096-byte bound, so no path is returned at all.
    EXPECT_EQ(resolve_path(long_name, "/wd"), std::nullopt)
        << "cut at 4096 it would name another file";
    // 4091 'n' bytes plus the four bytes of "/wd/" make 4095, one under the bound, so this one
    // must still resolve.
    EXPECT_TRUE(resolve_path(std::string(4095 - 4, 'n'), "/wd").has_value());
}

// A file counts as binary if it has any NUL or at least five control bytes making up more than ten
// percent of what was read, and only the first 8192 bytes are read.
TEST(IsBinaryFile, LooksOnlyAtTheFirst8192BytesAndCountsControlBytes) {
    TempDir tmp;
    struct Case {
        const char *name;
        std::string content;
        int expected;
    };
    // The NUL bytes start at offset 8192, just past the part that is read, so the file is text.
    std::string text_then_nul = std::string(8192, 'a') + std::string(100, '\0');
    std::string ctrl5 = std::string(5, '\x01') + std::string(40, 'a');      // 5 of 45: 11 percent
    std::string ctrl5_long = std::string(5, '\x01') + std::string(45, 'a'); // 5 of 50: 10 percent
    // Four bytes are all control bytes, which is 100 percent, yet still text because fewer than
    // five never trip the ratio.
    std::string ctrl4 = std::string(4, '\x01');                             // all control, only 4
    const Case cases[] = {
        {"empty", "", 0},
        {"plain text", "hello\tworld\r\n", 0},
        {"one NUL", std::string("ab\0cd", 5), 1},
        {"NUL after 8192 text bytes", text_then_nul, 0},
        {"five control bytes over ten percent", ctrl5, 1},
        {"five control bytes at exactly ten percent", ctrl5_long, 0},
        {"four control bytes", ctrl4, 0},
        {"DEL counts", std::string(5, '\x7f') + "ab", 1},
        {"UTF-8 is text", "gr\xC3\xBC\xC3\x9F dich \xE2\x86\x92", 0},
    };
    for (const Case &c : cases) {
        // Every case rewrites the same file, so each result depends only on that case's content.
        std::string p = tmp.file("f");
        write_text_file(p, c.content);
        EXPECT_EQ(is_binary_file(p.c_str()), c.expected) << c.name;
    }
    // -1 is kept for files that cannot be read, apart from both answers 0 and 1.
    EXPECT_EQ(is_binary_file(tmp.file("missing").c_str()), -1);
    EXPECT_EQ(is_binary_file(tmp.path().c_str()), -1) << "a folder cannot be read";
}

// Each byte that is not part of a well-formed sequence, and each control byte or DEL, becomes a
// lowercase \xNN escape and is counted once on its own.
TEST(SanitizeUtf8Text, KeepsWellFormedTextAndEscapesEverythingElse) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
        size_t replaced;
    };
    const Case cases[] = {
        {"ascii and blanks", "a b\tc\r\n", "a b\tc\r\n", 0},
        {"two-byte", "\xC3\xA9", "\xC3\xA9", 0},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC", 0},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0},
        {"control and DEL", std::string("\x01\x7f\0", 3), "\\x01\\x7f\\x00", 3},
        {"lone continuation", "a\x80z", "a\\x80z", 1},
        {"overlong C0", "\xC0\xAF", "\\xc0\\xaf", 2},
        {"overlong E0", "\xE0\x80\xAF", "\\xe0\\x80\\xaf", 3},
        {"surrogate ED A0", "\xED\xA0\x80", "\\xed\\xa0\\x80", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", 4},
        {"cut sequence at end", "ok\xE2\x82", "ok\\xe2\\x82", 2},
    };
    for (const Case &c : cases) {
        // Starting at 99 shows the function sets the count itself, including to 0 when nothing is
        // replaced.
        size_t replaced = 99;
        EXPECT_EQ(sanitize_utf8_text(c.in, &replaced), c.out) << c.name;
        EXPECT_EQ(replaced, c.replaced) << c.name;
    }
    // A null count pointer is allowed, and the text is still escaped.
    EXPECT_EQ(sanitize_utf8_text("x\x01", nullptr), "x\\x01");
}

TEST(LineEndings, NormaliseStripAndRestore) {
    // The leading BOM is dropped and CR LF becomes LF, while the lone CR between b and c is left
    // as it is.
    EXPECT_EQ(normalize_line_endings("\xEF\xBB\xBF"
                                     "a\r\nb\rc\n"),
              "a\nb\rc\n");
    // nullopt means there was no CR LF to strip; the trailing lone CR in the next input survives
    // as well.
    EXPECT_EQ(strip_cr_for_match("a\nb"), std::nullopt);
    EXPECT_EQ(strip_cr_for_match("a\r\nb\r"), "a\nb\r");

    struct Case {
        const char *in;
        bool crlf, bom;
        const char *out;
    };
    // With crlf set, each bare LF gains a CR, but an existing CR LF is not doubled; with bom set,
    // the BOM is put in front.
    const Case cases[] = {
        {"a\nb\r\nc", true, false, "a\r\nb\r\nc"}, // mixed endings come back as CR LF
        {"a\n", false, true,
         "\xEF\xBB\xBF"
         "a\n"},
        {"a\nb", true, true,
         "\xEF\xBB\xBF"
         "a\r\nb"},
        {"\n", true, false, "\r\n"},
        {"a\nb", false, false, "a\nb"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(restore_line_endings(c.in, c.crlf, c.bom), c.out) << c.in;
}

TEST(ReadFile, ReturnsEveryByteOrNothing) {
    TempDir tmp;
    std::string bytes("a\0b\xff", 4);
    write_text_file(tmp.file("f"), bytes);
    EXPECT_EQ(read_file(tmp.file("f").c_str()), bytes);
    // errno is cleared first so that a stale ENOENT from an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(read_file(tmp.file("missing").c_str()), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(tmp.path().c_str()), std::nullopt) << "a folder is not a file";
}

class WriteFileTest : public ::testing::Test {
  protected:
    // umask 022 makes the expected defaults 0644 for files and 0755 for folders; TearDown puts the
    // previous mask back.
    void SetUp() override { old_umask_ = umask(022); }
    void TearDown() override { umask(old_umask_); }
    TempDir tmp_;
    mode_t old_umask_ = 0;
};

TEST_F(WriteFileTest, CreatesFileAndParentsWithUsualModes) {
    std::string p = tmp_.file("a/b/c.txt");
    ASSERT_EQ(write_file(p.c_str(), "hello"), 0);
    EXPECT_EQ(read_text_file(p), "hello");
    EXPECT_EQ(mode_of(p), 0644u);
    EXPECT_EQ(mode_of(tmp_.file("a/b")), 0755u);
    // Only c.txt may be listed, which proves the temporary file used for the write was renamed or
    // removed.
    EXPECT_EQ(names_in(tmp_.file("a/b")), std::vector<std::string> {"c.txt"})
        << "no temporary file left";
    ASSERT_EQ(write_file(p.c_str(), ""), 0);
    EXPECT_EQ(read_text_file(p), "") << "an empty text empties the file";
}

TEST_F(WriteFileTest, KeepsPermissionBitsOfAnExistingFile) {
    std::string p = tmp_.file("script.sh");
    write_text_file(p, "old");
    // 0751 is not a default mode, so it can only come back if write_file copied it from the old
    // file.
    ASSERT_EQ(chmod(p.c_str(), 0751), 0);
    ASSERT_EQ(write_file(p.c_str(), "new"), 0);
    EXPECT_EQ(read_text_file(p), "new");
    EXPECT_EQ(mode_of(p), 0751u);
}

TEST_F(WriteFileTest, WritesThroughSymbolicLinks) {
    std::string target = tmp_.file("real.txt");
    write_text_file(target, "old");
    std::string link = tmp_.file("link.txt");
    // The link target is relative, so it is resolved against the link's own folder.
    ASSERT_EQ(symlink("real.txt", link.c_str()), 0);
    ASSERT_EQ(write_file(link.c_str(), "new"), 0);
    EXPECT_TRUE(fs::is_symlink(link)) << "the link is not replaced by a file";
    EXPECT_EQ(read_text_file(target), "new");

    // A dangling link: its target is created, the link stays.
    std::string dangling = tmp_.file("dangling");
    // The missing "sub" folder in the link target is created along with the file.
    ASSERT_EQ(symlink("sub/made.txt", dangling.c_str()), 0);
    ASSERT_EQ(write_file(dangling.c_str(), "made"), 0);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(read_text_file(tmp_.file("sub/made.txt")), "made");

    std::string loop = tmp_.file("loop");
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    // A link that points at itself cannot be resolved, so the write fails instead of looping.
    EXPECT_EQ(write_file(loop.c_str(), "x"), -1);
}

TEST_F(WriteFileTest, FailureLeavesTargetUntouchedAndNoTemporaryFile) {
    // Rename over a folder fails after the temporary file was written.
    fs::create_directory(tmp_.file("dir"));
    errno = 0;
    EXPECT_EQ(write_file(tmp_.file("dir").c_str(), "x"), -1);
    // EISDIR comes from the final rename, so the temporary file was already on disk and must have
    // been cleaned up.
    EXPECT_EQ(errno, EISDIR);
    // A parent that is a plain file.
    write_text_file(tmp_.file("plain"), "keep");
    EXPECT_EQ(write_file(tmp_.file("plain/x").c_str(), "x"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // Only the two entries the test made remain, so neither failed call left a temporary file
    // behind.
    EXPECT_EQ(names_in(tmp_.path()), (std::vector<std::string> {"dir", "plain"}));
    EXPECT_EQ(read_text_file(tmp_.file("plain")), "keep");
}

TEST_F(WriteFileTest, ShortWriteKeepsTheOldContentWhole) {
    // The disk "fills up" half way: a file size limit in a child process makes
    // write() fail with EFBIG after 4096 bytes.
    std::string p = tmp_.file("data.txt");
    std::string old_text = "old content\n";
    write_text_file(p, old_text);
    // The file size limit and the ignored signal are set in a child process so the test process
    // keeps its own limits.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without ignoring SIGXFSZ, going over RLIMIT_FSIZE would kill the child rather than make
        // write() fail with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        int rc = write_file(p.c_str(), std::string(100000, 'n'));
        // _exit ends the child without running the test framework's exit handlers, which belong to
        // the parent; the exit code carries the result.
        _exit(rc == -1 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "write_file must report the failed write with errno";
    EXPECT_EQ(read_text_file(p), old_text);
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string> {"data.txt"});
}

TEST_F(WriteFileTest, RefusesAFileTheUserMadeReadOnly) {
    // Renaming over a file needs only the folder's write permission; the
    // file's own read-only mode must still stop the write. Root ignores modes,
    // so as root the write runs in a child that drops to an ordinary user.
    std::string p = tmp_.file("ro.txt");
    write_text_file(p, "keep");
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    // The folder is left writable so that the file's 0444 mode is the only thing that can stop the
    // write.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0777), 0); // the folder itself is writable
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is set before the user, since after setuid a process without root can no
        // longer change its group; exit code 2 tells the parent to skip the test.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        int rc = write_file(p.c_str(), "new");
        _exit(rc == -1 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot switch to an ordinary user to observe file modes";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a read-only file must be refused with EACCES";
    EXPECT_EQ(read_text_file(p), "keep");
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string> {"ro.txt"});
}

} // namespace
