#pragma once
// The program's child processes. ChildProcess is the one way to start a
// program: an argument vector (never a shell line), standard input from
// /dev/null (or a pipe the parent writes), standard output and error wired as asked, default signal
// handling. It owns the child: whatever way its scope ends, the destructor
// kills what is still running and reaps it, so no zombie outlives the scope.
//
// A child may lead a process group of its own, so that stopping it reaches
// everything it started. Such groups are also entered in a lock-free table
// that the fatal-signal handler below reads: when SIGINT, SIGTERM or SIGHUP
// ends the program, the groups die with it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

// Where one of the child's output streams goes.
enum ChildStream {
    CHILD_STREAM_NULL = 0,  // /dev/null
    CHILD_STREAM_PIPE,      // a pipe whose read end the parent holds
    CHILD_STREAM_MERGE,     // standard error only: into standard output's pipe, in printed order
};

struct ChildOptions {
    const char *program = nullptr;           // the file to execute; nullptr: argv[0]
    const char *working_dir = nullptr;       // nullptr or empty: the program's own
    std::vector<std::string> env_overrides;  // "NAME=value", replacing the variable of that name
    std::vector<std::string> env_remove;     // names of variables the child does not get
    ChildStream out = CHILD_STREAM_PIPE;
    ChildStream err = CHILD_STREAM_NULL;
    bool own_group = false;  // leads a new process group, entered in the clean-up table
    bool in_pipe = false;    // standard input from a pipe whose write end the parent holds (in())
};

class ChildProcess {
  public:
    ChildProcess() = default;
    // Kills the child (its whole group when it leads one) unless it was
    // reaped, reaps it, and takes its group out of the clean-up table.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts opts.program, else argv[0] (looked up on PATH unless it holds a
    // '/'), with argv as its arguments. 0 once a child exists, even one that then fails to enter
    // working_dir or to execute the program: it says why on its standard
    // error, exits with 127, and exec_error() holds the errno. -1 when no
    // child could be made (empty argv, a second start, pipe or fork failure).
    int start(const std::vector<std::string> &argv, const ChildOptions &opts);

    pid_t pid() const { return pid_; }
    // Read ends of the piped streams; empty when the stream is not piped.
    UniqueFd &out() { return out_; }
    // Write end of the child's standard input (opts.in_pipe); reset it to
    // send end-of-file.
    UniqueFd &in() { return in_; }
    UniqueFd &err() { return err_; }
    // The errno with which the child failed to enter its folder or execute
    // its program, or 0 when the program runs.
    int exec_error() const { return exec_error_; }

    // 1 when the child has ended (status recorded), 0 while it runs, -1 on error.
    int poll_exit();
    // Waits for the end; the status as status() gives it.
    int wait();
    bool reaped() const { return reaped_; }
    // The exit status 0..255, 128 + the signal number when a signal ended it,
    // -1 before the end or when it could not be known.
    int status() const { return status_; }
    // True when a signal ended the child.
    bool signaled() const { return signaled_; }

    // SIGTERM to the child (its group when it leads one), a grace period,
    // then SIGKILL: what is still there after the grace is not asked twice.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(100));
    // SIGKILL to the child (its group when it leads one), at once.
    void kill_now();

  private:
    void signal_child(int sig);
    void record(int wait_status);

    pid_t pid_ = -1;
    bool own_group_ = false;
    bool tracked_ = false;
    bool reaped_ = false;
    bool signaled_ = false;
    int status_ = -1;
    int exec_error_ = 0;
    UniqueFd in_;
    UniqueFd out_;
    UniqueFd err_;
};

// Runs argv to its end: every chunk of its standard output goes to on_output
// (when opts pipes it and on_output is given) until the output ends, then the
// child is reaped. opts.err must not be CHILD_STREAM_PIPE (nothing would read
// it). The exit status 0..255; -1 when it could not be started or could not
// execute its program; -2 when a signal ended it.
int child_process_run(const std::vector<std::string> &argv, const ChildOptions &opts,
                      const std::function<void(std::string_view chunk)> &on_output);

// Enters a process group in the clean-up table; 0, or -1 when pgid is not a
// group or the table (256 entries) is full. Lock-free.
int child_process_track_group(pid_t pgid);
// Takes the group out of the table again; unknown groups are ignored.
void child_process_untrack_group(pid_t pgid);
// The signal that the clean-up handler caught (the one ending the process), or 0.
int child_process_termination_signal();
// The clean-up handler. Async-signal-safe: it records the signal, sends
// SIGTERM to every group in the table, gives them a moment, sends SIGKILL to
// what may remain, restores the default action and raises the signal again, so
// that the process ends by it as it would have (a shell reports 128 + number).
void child_process_on_fatal_signal(int sig);
// Installs child_process_on_fatal_signal for SIGINT, SIGTERM and SIGHUP; 0 or -1.
int child_process_install_signal_cleanup();
