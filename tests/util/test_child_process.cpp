// The one child-process type, with real children: exit status, output,
// start failures, and that nothing it started outlives it.

#include "util/child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/checks.hpp"

namespace {

// True when pid is no longer a child of ours waiting to be reaped.
bool not_our_zombie(pid_t pid) {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

// Reads one line (a pid) from fd, blocking.
pid_t read_pid_line(int fd) {
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        text += c;
    return text.empty() ? -1 : (pid_t)std::stol(text);
}

std::string run_capture(const std::vector<std::string> &argv, const ChildOptions &opts, int *rc) {
    std::string out;
    *rc = child_process_run(argv, opts, [&out](std::string_view chunk) { out.append(chunk); });
    return out;
}

TEST(ChildProcess, RunGivesStatusAndOutput) {
    TempDir dir;
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        ChildStream err;
        int rc;
        std::string out;
    } cases[] = {
        {"output", {"printf", "a\\nb"}, CHILD_STREAM_NULL, 0, "a\nb"},
        {"exit status", {"sh", "-c", "echo x; exit 3"}, CHILD_STREAM_NULL, 3, "x\n"},
        {"error discarded", {"sh", "-c", "echo out; echo err >&2"}, CHILD_STREAM_NULL, 0, "out\n"},
        {"error merged in order", {"sh", "-c", "echo 1; echo 2 >&2; echo 3"}, CHILD_STREAM_MERGE, 0, "1\n2\n3\n"},
        {"no shell between", {"printf", "%s", "a; touch " + dir.file("m")}, CHILD_STREAM_NULL, 0,
         "a; touch " + dir.file("m")},
        {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, CHILD_STREAM_NULL, -2, ""},
        {"program missing", {"/nonexistent/program"}, CHILD_STREAM_NULL, -1, ""},
        {"not on PATH", {"no-such-program-xyz"}, CHILD_STREAM_NULL, -1, ""},
        {"empty argv", {}, CHILD_STREAM_NULL, -1, ""},
        {"unread error pipe refused", {"true"}, CHILD_STREAM_PIPE, -1, ""},
    };
    for (const Case &c : cases) {
        ChildOptions opts;
        opts.err = c.err;
        int rc = 99;
        std::string out = run_capture(c.argv, opts, &rc);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
    EXPECT_NE(access(dir.file("m").c_str(), F_OK), 0) << "an argument reached a shell";

    // Standard input is /dev/null: a reader ends at once.
    ChildOptions opts;
    int rc = 0;
    EXPECT_EQ(run_capture({"cat"}, opts, &rc), "");
    EXPECT_EQ(rc, 0);
    // Output to /dev/null still gives the status.
    opts.out = CHILD_STREAM_NULL;
    EXPECT_EQ(child_process_run({"sh", "-c", "echo x; exit 4"}, opts, nullptr), 4);
}

TEST(ChildProcess, EnvironmentOverridesAndWorkingDirectory) {
    ScopedEnv keep("VORNIX_CHILD_TEST_KEEP", "kept");
    ScopedEnv over("VORNIX_CHILD_TEST_OVER", "old");
    ScopedEnv gone("VORNIX_CHILD_TEST_GONE", "secret");
    ScopedEnv prefix("VORNIX_CHILD_TEST_GONE_NOT", "stays");
    ChildOptions opts;
    opts.env_overrides = {"VORNIX_CHILD_TEST_OVER=new", "VORNIX_CHILD_TEST_ADDED=1"};
    opts.env_remove = {"VORNIX_CHILD_TEST_GONE"};
    int rc = -1;
    EXPECT_EQ(run_capture({"sh", "-c",
                           "echo $VORNIX_CHILD_TEST_KEEP $VORNIX_CHILD_TEST_OVER $VORNIX_CHILD_TEST_ADDED "
                           "${VORNIX_CHILD_TEST_GONE-unset} $VORNIX_CHILD_TEST_GONE_NOT"},
                          opts, &rc),
              "kept new 1 unset stays\n");
    EXPECT_EQ(rc, 0);

    TempDir dir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    ChildOptions in_dir;
    in_dir.working_dir = dir.path().c_str();
    EXPECT_EQ(run_capture({"pwd", "-P"}, in_dir, &rc), std::string(real) + "\n");

    // A folder that cannot be entered: the child says why on its standard
    // error and ends with 127; the program never runs.
    std::string missing = dir.file("missing");
    ChildOptions bad;
    bad.working_dir = missing.c_str();
    bad.err = CHILD_STREAM_MERGE;
    ChildProcess child;
    ASSERT_EQ(child.start({"sh", "-c", "echo ran"}, bad), 0);
    EXPECT_EQ(child.exec_error(), ENOENT);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(child.out().get(), buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    EXPECT_EQ(out, "Failed to change to working directory '" + missing + "': No such file or directory\n");
    EXPECT_EQ(child.wait(), 127);
    EXPECT_FALSE(child.signaled());
    // Run to the end, a child that could not start is a failure, whatever it printed.
    EXPECT_EQ(run_capture({"sh", "-c", "echo ran"}, bad, &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST(ChildProcess, StartStatusAndProgramSeparateFromArgvZero) {
    ChildProcess child;
    ChildOptions opts;
    opts.program = "/bin/sh";
    ASSERT_EQ(child.start({"my-name", "-c", "echo $0"}, opts), 0);
    EXPECT_EQ(child.exec_error(), 0);
    EXPECT_EQ(child.start({"true"}, opts), -1) << "one child per object";
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(child.out().get(), buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    EXPECT_EQ(out, "my-name\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.reaped());
    EXPECT_EQ(child.poll_exit(), 1);

    ChildProcess missing;
    ASSERT_EQ(missing.start({"/nonexistent/program"}, ChildOptions{}), 0);
    EXPECT_EQ(missing.exec_error(), ENOENT);
    EXPECT_EQ(missing.wait(), 127);

    ChildProcess killed;
    ASSERT_EQ(killed.start({"sleep", "30"}, ChildOptions{}), 0);
    EXPECT_EQ(killed.poll_exit(), 0);
    killed.kill_now();
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    EXPECT_TRUE(killed.signaled());
}

// Leaving the scope kills a child that still runs and reaps it: no zombie,
// no stray process.
TEST(ChildProcess, DestructorKillsAndReaps) {
    pid_t pid = -1;
    {
        ChildProcess child;
        ASSERT_EQ(child.start({"sleep", "30"}, ChildOptions{}), 0);
        pid = child.pid();
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(process_gone(pid));
    }
    EXPECT_TRUE(not_our_zombie(pid)) << "the child was left for someone to reap";
    EXPECT_TRUE(process_gone(pid));

    // A child whose output nobody read to the end is reaped all the same.
    {
        ChildProcess chatty;
        ASSERT_EQ(chatty.start({"yes"}, ChildOptions{}), 0);
        pid = chatty.pid();
    }
    EXPECT_TRUE(not_our_zombie(pid));
}

// A child leading its own group takes everything it started with it, when
// stopped and when its owner goes.
TEST(ChildProcess, GroupIsStoppedAndKilledWhole) {
    ChildOptions opts;
    opts.own_group = true;
    const std::vector<std::string> argv = {"sh", "-c", "sleep 30 & echo $!; sleep 30"};

    ChildProcess stopped;
    ASSERT_EQ(stopped.start(argv, opts), 0);
    pid_t bg = read_pid_line(stopped.out().get());
    ASSERT_GT(bg, 0);
    EXPECT_EQ(getpgid(bg), stopped.pid()) << "the background job is in the child's group";
    EXPECT_NE(getpgid(0), stopped.pid());
    auto start = std::chrono::steady_clock::now();
    stopped.stop(std::chrono::milliseconds(50));
    EXPECT_EQ(stopped.wait(), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(wait_gone(bg)) << "background job survived the stop";

    pid_t leader = -1;
    {
        ChildProcess owned;
        ASSERT_EQ(owned.start(argv, opts), 0);
        leader = owned.pid();
        bg = read_pid_line(owned.out().get());
        ASSERT_GT(bg, 0);
    }
    EXPECT_TRUE(not_our_zombie(leader));
    EXPECT_TRUE(wait_gone(bg)) << "background job survived its owner";
}

TEST(ChildProcess, GroupTableIsBoundedAndReusable) {
    EXPECT_EQ(child_process_track_group(0), -1);
    EXPECT_EQ(child_process_track_group(-5), -1);
    std::vector<pid_t> taken;
    for (pid_t g = 4000000; g < 4000000 + 300; g++) {
        if (child_process_track_group(g) != 0)
            break;
        taken.push_back(g);
    }
    EXPECT_EQ(taken.size(), 256u) << "the table the signal handler walks has a fixed size";
    EXPECT_EQ(child_process_track_group(4100000), -1);
    child_process_untrack_group(taken.front());
    EXPECT_EQ(child_process_track_group(4100000), 0);
    child_process_untrack_group(4100000);
    for (size_t i = 1; i < taken.size(); i++)
        child_process_untrack_group(taken[i]);
    child_process_untrack_group(12345);  // unknown: ignored
    EXPECT_EQ(child_process_termination_signal(), 0);
}

// When SIGINT, SIGTERM or SIGHUP ends the program, the clean-up handler stops
// every tracked group first, a job that ignores SIGTERM included, and the
// program still ends by the signal. Run in a forked copy of this test, which
// the signal then ends.
TEST(ChildProcess, FatalSignalStopsTrackedGroups) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t copy = fork();
        ASSERT_GE(copy, 0);
        if (copy == 0) {
            ::close(fds[0]);
            if (child_process_install_signal_cleanup() != 0)
                _exit(3);
            ChildOptions opts;
            opts.own_group = true;
            ChildProcess child;
            if (child.start({"sh", "-c", "(trap '' TERM; exec sleep 30) & echo $!; sleep 30"}, opts) != 0)
                _exit(4);
            pid_t bg = read_pid_line(child.out().get());
            std::string line = std::to_string(child.pid()) + " " + std::to_string(bg) + "\n";
            if (::write(fds[1], line.data(), line.size()) != (ssize_t)line.size())
                _exit(5);
            raise(sig);
            _exit(6);  // not reached: the handler re-raises with the default action
        }
        ::close(fds[1]);
        std::string text;
        char buf[64];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, (size_t)n);
        ::close(fds[0]);
        int st = 0;
        ASSERT_EQ(waitpid(copy, &st, 0), copy);
        ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        EXPECT_EQ(WTERMSIG(st), sig);
        long leader = 0, bg = 0;
        ASSERT_EQ(sscanf(text.c_str(), "%ld %ld", &leader, &bg), 2) << text;
        EXPECT_TRUE(wait_gone((pid_t)leader)) << "group leader survived";
        EXPECT_TRUE(wait_gone((pid_t)bg)) << "background job that ignores SIGTERM survived";
    }
}

}  // namespace
