#include "util/child_process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "util/logger.hpp"

extern char **environ;

namespace {

// Groups that must not outlive us when a signal ends the program. A signal
// handler may only touch lock-free state, so the groups live in an array of
// atomics rather than behind a mutex.
constexpr int kMaxTrackedGroups = 256;
std::atomic<pid_t> g_tracked_groups[kMaxTrackedGroups];
std::atomic<int> g_termination_signal{0};

// True when entry ("NAME=value") sets the variable name.
bool entry_sets(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
}

// The process environment without the variables named in remove, with each
// "NAME=value" of overrides replacing the variable of that name.
std::vector<std::string> environment_with(const std::vector<std::string> &overrides,
                                          const std::vector<std::string> &remove) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string &o : overrides) {
            size_t eq = o.find('=');
            if (eq != std::string::npos && entry_sets(entry, std::string_view(o).substr(0, eq)))
                replaced = true;
        }
        for (const std::string &name : remove)
            if (entry_sets(entry, name))
                replaced = true;
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

std::vector<char *> c_vector(std::vector<std::string> &items) {
    std::vector<char *> out;
    out.reserve(items.size() + 1);
    for (std::string &s : items)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Writes all of text to fd from the forked child (async-signal-safe).
void child_write(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void child_write(int fd, const char *text) { child_write(fd, text, std::strlen(text)); }

// Puts fd at target in the forked child. dup2 onto itself would leave the
// close-on-exec flag set, and the stream would close at exec.
void child_place(int fd, int target) {
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

// Tells the parent why the program will not run, then ends with 127 as a
// shell does for a command it cannot execute.
[[noreturn]] void child_fail(int status_w, int err) {
    child_write(status_w, reinterpret_cast<const char *>(&err), sizeof err);
    ::_exit(127);
}

// Runs in the forked child of a possibly multi-threaded parent: only
// async-signal-safe calls until exec, and everything it needs was prepared
// before the fork. in_r / out_w / err_w below 0 mean /dev/null.
[[noreturn]] void child_exec(const char *program, char *const *argv, char *const *envp, int in_r, int out_w,
                             int err_w, int status_w, const char *working_dir, bool own_group) {
    if (own_group)
        ::setpgid(0, 0);
    // Handlers are reset by exec, but an ignored signal and a blocked mask
    // would be inherited: an ignored SIGPIPE changes how pipelines in the
    // command end, an ignored SIGTERM would outlast our stop.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int null_fd = ::open("/dev/null", O_RDWR);
    if (in_r >= 0)
        child_place(in_r, STDIN_FILENO);
    else if (null_fd >= 0)
        child_place(null_fd, STDIN_FILENO);
    if (out_w >= 0)
        child_place(out_w, STDOUT_FILENO);
    else if (null_fd >= 0)
        ::dup2(null_fd, STDOUT_FILENO);
    if (err_w >= 0)
        child_place(err_w, STDERR_FILENO);
    else if (null_fd >= 0)
        ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO)
        ::close(null_fd);

    if (working_dir && *working_dir && ::chdir(working_dir) != 0) {
        int err = errno;
        child_write(STDERR_FILENO, "Failed to change to working directory '");
        child_write(STDERR_FILENO, working_dir);
        child_write(STDERR_FILENO, "': ");
        const char *desc = strerrordesc_np(err);
        child_write(STDERR_FILENO, desc ? desc : "unknown error");
        child_write(STDERR_FILENO, "\n");
        child_fail(status_w, err);
    }
    ::execvpe(program, argv, envp);
    child_fail(status_w, errno);
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        kill_now();
        wait();
    }
    if (tracked_)
        child_process_untrack_group(pid_);
}

int ChildProcess::start(const std::vector<std::string> &argv, const ChildOptions &opts) {
    if (pid_ > 0 || argv.empty() || (opts.program ? !*opts.program : argv[0].empty()))
        return -1;
    std::vector<std::string> args, env;
    std::vector<char *> c_args, c_env;
    try {
        args = argv;
        c_args = c_vector(args);
        if (!opts.env_overrides.empty() || !opts.env_remove.empty()) {
            env = environment_with(opts.env_overrides, opts.env_remove);
            c_env = c_vector(env);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }

    // Close-on-exec, so that a child started by another thread at the same
    // moment cannot inherit our write ends and keep our pipes from ending.
    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, status_r, status_w;
    auto make_pipe = [](UniqueFd *r, UniqueFd *w) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        r->reset(fds[0]);
        w->reset(fds[1]);
        return 0;
    };
    if ((opts.in_pipe && make_pipe(&in_r, &in_w) != 0) ||
        (opts.out == CHILD_STREAM_PIPE && make_pipe(&out_r, &out_w) != 0) ||
        (opts.err == CHILD_STREAM_PIPE && make_pipe(&err_r, &err_w) != 0) || make_pipe(&status_r, &status_w) != 0) {
        LOG_ERROR("[Process] Failed to create pipes for %s: %s", argv[0].c_str(), strerror(errno));
        return -1;
    }
    int child_err = opts.err == CHILD_STREAM_MERGE ? out_w.get() : err_w.get();
    char *const *envp = c_env.empty() ? environ : c_env.data();

    pid_t pid = ::fork();
    if (pid < 0) {
        LOG_ERROR("[Process] Failed to fork for %s: %s", argv[0].c_str(), strerror(errno));
        return -1;
    }
    if (pid == 0)
        child_exec(opts.program ? opts.program : c_args[0], c_args.data(), envp, in_r.get(), out_w.get(), child_err,
                   status_w.get(), opts.working_dir, opts.own_group);

    pid_ = pid;
    own_group_ = opts.own_group;
    if (own_group_) {
        // Also set the group from this side: a stop signal sent before the
        // child has run its own setpgid must still reach the group.
        ::setpgid(pid, pid);
        tracked_ = child_process_track_group(pid) == 0;
        if (!tracked_)
            LOG_DEBUG("[Process] Could not track process group %d for clean-up", (int)pid);
    }
    in_r.reset();
    out_w.reset();
    err_w.reset();
    status_w.reset();
    // The status pipe ends at the exec (close-on-exec) or carries the errno
    // of a child that could not get there.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(status_r.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof err)
        exec_error_ = err;
    in_ = std::move(in_w);
    out_ = std::move(out_r);
    err_ = std::move(err_r);
    return 0;
}

void ChildProcess::record(int wait_status) {
    reaped_ = true;
    if (WIFEXITED(wait_status)) {
        status_ = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        signaled_ = true;
        status_ = 128 + WTERMSIG(wait_status);
    } else {
        status_ = -1;
    }
}

int ChildProcess::poll_exit() {
    if (reaped_)
        return 1;
    if (pid_ <= 0)
        return -1;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        record(st);
        return 1;
    }
    if (r == 0 || (r < 0 && errno == EINTR))
        return 0;
    return -1;
}

int ChildProcess::wait() {
    if (reaped_ || pid_ <= 0)
        return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_)
        record(st);
    else
        reaped_ = true;  // nothing left to wait for (ECHILD)
    return status_;
}

void ChildProcess::signal_child(int sig) {
    if (pid_ <= 0)
        return;
    // A reaped child's number may already belong to another process; its
    // group, though, lives on while anything it started is still in it.
    if (own_group_)
        ::kill(-pid_, sig);
    else if (!reaped_)
        ::kill(pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    signal_child(SIGTERM);
    std::this_thread::sleep_for(grace);
    signal_child(SIGKILL);
}

void ChildProcess::kill_now() { signal_child(SIGKILL); }

int child_process_run(const std::vector<std::string> &argv, const ChildOptions &opts,
                      const std::function<void(std::string_view chunk)> &on_output) {
    // An unread error pipe could fill and stall the child for good.
    if (opts.err == CHILD_STREAM_PIPE)
        return -1;
    ChildProcess child;
    if (child.start(argv, opts) != 0)
        return -1;
    if (child.exec_error() != 0) {
        LOG_DEBUG("[Process] Could not start %s: %s", argv[0].c_str(), strerror(child.exec_error()));
        child.wait();
        return -1;
    }
    if (child.out().get() >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(child.out().get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (on_output)
                on_output(std::string_view(buf, static_cast<size_t>(n)));
        }
        child.out().reset();
    }
    child.wait();
    return child.signaled() ? -2 : child.status();
}

int child_process_track_group(pid_t pgid) {
    if (pgid <= 0)
        return -1;
    for (auto &slot : g_tracked_groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pgid))
            return 0;
    }
    return -1;
}

void child_process_untrack_group(pid_t pgid) {
    if (pgid <= 0)
        return;
    for (auto &slot : g_tracked_groups) {
        pid_t expected = pgid;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

int child_process_termination_signal() { return g_termination_signal.load(); }

// Only async-signal-safe calls: record the signal, stop the recorded process
// groups, restore the default action and raise the signal again so that the
// process ends by it. SIGTERM first gives a command the chance to tidy up;
// SIGKILL after a short grace reaches one that ignores or traps it, since
// nothing is left to stop it once we are gone. The grace is paid only when
// some group was running.
void child_process_on_fatal_signal(int sig) {
    int saved_errno = errno;
    g_termination_signal.store(sig);
    bool any = false;
    for (auto &slot : g_tracked_groups) {
        pid_t pgid = slot.load();
        if (pgid > 0 && ::kill(-pgid, SIGTERM) == 0)
            any = true;
    }
    if (any) {
        struct timespec grace = {0, 100 * 1000 * 1000};
        while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
        }
        for (auto &slot : g_tracked_groups) {
            pid_t pgid = slot.load();
            if (pgid > 0)
                ::kill(-pgid, SIGKILL);
        }
    }
    errno = saved_errno;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);
}

int child_process_install_signal_cleanup() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = child_process_on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0)
            return -1;
    return 0;
}
