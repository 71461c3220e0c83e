/*
 * Tests for running child processes: execute_command_with_timeout runs a shell command string,
 * while process_run and process_run_capture run an argv. The tests check exit codes, with signals
 * reported as 128 plus the signal number, capture of both output streams, working folder changes,
 * process groups, time-outs and interrupt flags. The ProcessCapture tests feed bytes through
 * capture_init, capture_absorb and capture_finish, which keep a head and a tail within a byte
 * limit and insert a notice for the part that was dropped. run_sh wraps the command form and
 * records elapsed wall time.
 */
#include "tools/process_utils.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/checks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// rc and timed_out hold the callee's outputs, and seconds holds the measured wall time for the
// speed bounds.
struct RunResult {
    int rc = 0;
    int timed_out = 0;
    std::string output;
    double seconds = 0;
};

// A flag that is never set is passed when the caller gives none, because the function returns -1
// on a null flag.
RunResult run_sh(const std::string &command, int timeout = 10, const char *dir = nullptr,
                 const std::atomic<int> *flag = nullptr) {
    static std::atomic<int> never{0};
    RunResult r;
    auto start = Clock::now();
    r.rc = execute_command_with_timeout(command.c_str(), dir, timeout, &r.timed_out, &r.output,
                                        flag ? flag : &never);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// Returns 0 while the file is missing or still empty, which lets callers poll until the background
// pid is written.
pid_t read_pid(const std::string &path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

}  // namespace

// The case with a null output is checked separately below, because the order of the two streams is
// not fixed.
TEST(ProcessUtils, ExitStatusAndOutput) {
    struct Case {
        const char *command;
        int rc;
        const char *output;
    };
    const Case cases[] = {
        {"echo hello", 0, "hello\n"},
        {"exit 3", 3, ""},
        {"echo out; echo err >&2", 0, nullptr},  // both streams captured
        {"kill -TERM $$", 128 + SIGTERM, ""},
        {"kill -KILL $$", 128 + SIGKILL, ""},
        {"no-such-program-xyz 2>/dev/null", 127, ""},
    };
    for (const Case &c : cases) {
        RunResult r = run_sh(c.command);
        EXPECT_EQ(r.rc, c.rc) << c.command;
        EXPECT_EQ(r.timed_out, 0) << c.command;
        if (c.output) {
            EXPECT_EQ(r.output, c.output) << c.command;
        }
    }
    RunResult both = run_sh("echo out; echo err >&2");
    EXPECT_NE(both.output.find("out\n"), std::string::npos);
    EXPECT_NE(both.output.find("err\n"), std::string::npos);
}

// When any required pointer is null the call returns -1. The first call shows that timed_out is
// reset and the output cleared even then.
TEST(ProcessUtils, RequiredArgumentsAndMissingProgram) {
    std::atomic<int> flag{0};
    int timed_out = 7;
    std::string out = "stale";
    EXPECT_EQ(execute_command_with_timeout("true", nullptr, 5, &timed_out, &out, nullptr), -1);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(execute_command_with_timeout(nullptr, nullptr, 5, &timed_out, &out, &flag), -1);
    EXPECT_EQ(execute_command_with_timeout("true", nullptr, 5, nullptr, &out, &flag), -1);
    EXPECT_EQ(execute_command_with_timeout("true", nullptr, 5, &timed_out, nullptr, &flag), -1);

    // A program that cannot be executed ends the child with 127.
    EXPECT_EQ(execute_command_with_timeout_argv("/nonexistent/prog", {"prog"}, nullptr, 5,
                                                &timed_out, &out, &flag),
              127);
}

// The folder is compared through realpath and pwd -P, because its path may pass through symlinks.
TEST(ProcessUtils, WorkingDirectory) {
    TempDir dir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    RunResult r = run_sh("pwd -P", 10, dir.path().c_str());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, std::string(real) + "\n");

    std::string missing = dir.path() + "/missing";
    // A missing folder stops the child before the command runs: rc is 127 and the failure message
    // is the only output.
    RunResult bad = run_sh("echo should-not-run", 10, missing.c_str());
    EXPECT_EQ(bad.rc, 127);
    EXPECT_EQ(bad.output, "Failed to change to working directory '" + missing +
                              "': No such file or directory\n");
}

TEST(ProcessUtils, OwnProcessGroupAndDefaultSigpipe) {
    // The shell leads a group of its own, so stopping it reaches everything it started.
    RunResult r = run_sh("set -- $(cat /proc/$$/stat); echo \"$1 $5\"");
    std::istringstream in(r.output);
    long pid = 0, pgrp = 0;
    in >> pid >> pgrp;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, pgrp);
    EXPECT_NE(pgrp, (long)getpgrp());

    // Even when this process ignores SIGPIPE, a pipeline in the command ends
    // the way it does in a terminal: quietly, not with "Broken pipe" errors.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    // Ignored signals stay ignored across exec, so this checks that the child restores SIGPIPE's
    // default. Otherwise yes would keep writing into the closed pipe and report errors. The old
    // action is restored before asserting.
    sigaction(SIGPIPE, &ign, &old);
    RunResult p = run_sh("yes | head -n 2; echo rc=$?");
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(p.output, "y\ny\nrc=0\n");
}

TEST(ProcessUtils, TimeoutStopsTheWholeGroupAndKeepsOutput) {
    TempDir dir;
    std::string pidfile = dir.file("bg.pid");
    // With a 1-second time-out, rc is -2 and timed_out is 1. The line printed before the kill is
    // kept, and wait_gone confirms the background sleep was stopped with the group.
    RunResult r = run_sh("sleep 30 & echo $! > " + pidfile + "; echo started; sleep 30", 1);
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_LT(r.seconds, 3.0);
    pid_t bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(wait_gone(bg)) << "background child survived the time-out";
}

TEST(ProcessUtils, ZeroTimeoutMeansNone) {
    // A time-out of 0 disables the limit, so the 0.3-second command runs to completion.
    RunResult r = run_sh("sleep 0.3; echo done", 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.output, "done\n");
}

TEST(ProcessUtils, InterruptStopsTheWholeGroup) {
    TempDir dir;
    std::string pidfile = dir.file("bg.pid");
    std::atomic<int> flag{0};
    // The thread polls the pid file up to 500 times at 10 ms intervals, then raises the flag. The
    // time-out is 0, so only the flag can end the run, and rc shows SIGTERM.
    std::thread setter([&] {
        // Interrupt once the command is well under way.
        for (int i = 0; i < 500 && read_pid(pidfile) <= 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        flag = 1;
    });
    RunResult r = run_sh("sleep 30 & echo $! > " + pidfile + "; echo working; sleep 30", 0,
                         nullptr, &flag);
    setter.join();
    EXPECT_EQ(r.rc, 128 + SIGTERM);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.output, "working\n");
    EXPECT_LT(r.seconds, 5.0);
    pid_t bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(wait_gone(bg)) << "background child survived the interrupt";
}

TEST(ProcessUtils, ReadsBothPipesWithoutDeadlock) {
    // Each stream alone overfills a pipe buffer; reading only one would hang.
    RunResult r = run_sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr "
                         "'\\0' b >&2; echo end");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output.size(), 600004u);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), 'a'), 300000);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), 'b'), 300000);
}

// MERGE sends both streams through one pipe, so the printed order holds. DISCARD drops stderr, so
// "2" is missing.
TEST(ProcessUtils, StderrModes) {
    std::atomic<int> flag{0};
    struct Case {
        ProcessStderr mode;
        const char *expected;
    };
    const Case cases[] = {
        {PROCESS_STDERR_MERGE, "1\n2\n3\n"},  // one pipe keeps the printed order
        {PROCESS_STDERR_DISCARD, "1\n3\n"},
    };
    for (const Case &c : cases) {
        ProcessRunOptions opts;
        opts.stderr_mode = c.mode;
        opts.interrupt_flag = &flag;
        std::string out;
        int timed_out = 0;
        int rc = process_run_capture("/bin/sh", {"sh", "-c", "echo 1; echo 2 >&2; echo 3"}, opts,
                                     &timed_out, &out);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, c.expected) << c.mode;
    }
}

// yes never ends by itself, so rc -1 and the time bound show that a nonzero sink result stops the
// child.
TEST(ProcessUtils, SinkFailureKillsTheChild) {
    std::atomic<int> flag{0};
    ProcessRunOptions opts;
    opts.interrupt_flag = &flag;
    size_t seen = 0;
    auto start = Clock::now();
    int rc = process_run("/bin/sh", {"sh", "-c", "yes"}, opts,
                         [&seen](std::string_view chunk) {
                             seen += chunk.size();
                             return seen > 100000 ? -1 : 0;
                         },
                         nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
}

// A limit of 10 keeps a 5-byte head and a 5-byte tail of the 36 bytes, so 26 are discarded
// whatever the chunk sizes. The sizes in the notice show as 0 because 10 bytes is below 1 MB and 1
// KB.
TEST(ProcessCapture, KeepsHeadAndTailWhateverTheChunking) {
    const std::string input = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
    for (size_t chunk : {1u, 3u, 7u, 11u, 36u}) {
        ProcessCapture cap;
        capture_init(&cap, 10);
        for (size_t i = 0; i < input.size(); i += chunk)
            ASSERT_EQ(capture_absorb(&cap, input.data() + i, std::min(chunk, input.size() - i)), 0);
        EXPECT_EQ(cap.total, 36u);
        std::string out = capture_finish(&cap);
        EXPECT_EQ(out.substr(0, 5), "01234") << chunk;
        EXPECT_EQ(out.substr(out.size() - 5), "vwxyz") << chunk;
        EXPECT_NE(out.find("[... 26 bytes discarded: the command produced more than the 0 MB "
                           "capture limit (VORNIX_BASH_CAPTURE_MAX_BYTES). The first 0 KB and "
                           "the last 0 KB are shown;"),
                  std::string::npos)
            << chunk;
    }
}

// A limit of 0 means no limit. Input exactly at the limit, or below it, comes back unchanged with
// no notice.
TEST(ProcessCapture, NothingLostMeansNoNotice) {
    struct Case {
        size_t limit;
        std::string input;
    };
    const Case cases[] = {
        {0, std::string(100000, 'x')},  // no limit
        {10, "0123456789"},             // exactly the limit: head and ring together
        {10, "01234567"},
        {10, ""},
    };
    for (const Case &c : cases) {
        ProcessCapture cap;
        capture_init(&cap, c.limit);
        ASSERT_EQ(capture_absorb(&cap, c.input.data(), c.input.size()), 0);
        EXPECT_EQ(capture_finish(&cap), c.input) << c.limit << " " << c.input.size();
    }
}

// 100,000,000 bytes pass through a 16,777,216-byte limit, which keeps an 8192 KB head and an 8192
// KB tail and discards 83,222,784. Memory is checked after every chunk to stay within the limit
// plus 64 bytes.
TEST(ProcessCapture, NoticeNumbersAndBoundedMemory) {
    const size_t limit = 16777216;
    ProcessCapture cap;
    capture_init(&cap, limit);
    std::string chunk(65536, 'q');
    const size_t total = 100u * 1000 * 1000;
    for (size_t done = 0; done < total; done += chunk.size()) {
        size_t n = std::min(chunk.size(), total - done);
        chunk[0] = static_cast<char>('A' + (done / chunk.size()) % 26);
        ASSERT_EQ(capture_absorb(&cap, chunk.data(), n), 0);
        ASSERT_LE(capture_memory_bytes(&cap), limit + 64);
    }
    std::string out = capture_finish(&cap);
    EXPECT_NE(out.find("[... 83222784 bytes discarded: the command produced more than the 16 MB "
                       "capture limit (VORNIX_BASH_CAPTURE_MAX_BYTES). The first 8192 KB and the "
                       "last 8192 KB are shown; re-run it with a filter (e.g. `| tail -c 200000`) "
                       "to see the part you need.]\n\n"),
              std::string::npos);
    EXPECT_LT(out.size(), limit + 512);
}

// The environment limit of 1000 bytes applies to command runs. Output starts with seq's first
// lines, ends with its last, and stays under 1600 bytes, notice included.
TEST(ProcessCapture, LimitFromEnvironmentAppliesToRuns) {
    ScopedEnv env("VORNIX_BASH_CAPTURE_MAX_BYTES", "1000");
    RunResult r = run_sh("seq 1 100000");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output.substr(0, 6), "1\n2\n3\n");
    EXPECT_NE(r.output.find("bytes discarded"), std::string::npos);
    EXPECT_EQ(r.output.substr(r.output.size() - 13), "99999\n100000\n");
    EXPECT_LT(r.output.size(), 1600u);
}
