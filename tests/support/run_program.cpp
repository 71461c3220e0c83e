/*
 * Runs programs for tests with fork and execvpe, either to completion with standard output and
 * error captured (run_program) or left running with its output sent to a file (BackgroundProgram).
 * Both build their argument and environment arrays through ExecVectors before forking, so the
 * child only redirects descriptors, changes directory and execs. Both fold the outcome into one
 * int: the exit code, or 128 plus the signal number. TempDir and the file helpers set up and
 * inspect the folders a run works in.
 */
#include "support/run_program.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Monotonic milliseconds, so the deadline in run_program does not move when the wall clock is
// changed.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A std::map both deduplicates and sorts the names; overrides come last, and nullopt erases.
// Example: with clean_env, PATH=/bin and opts.env {"FOO":"1", "PATH":nullopt}, the result is just
// {"FOO=1"}.
std::vector<std::string> build_env(const ProgramOptions &opts) {
    std::map<std::string, std::string> env;
    if (opts.clean_env) {
        for (const char *keep : {"PATH", "HOME", "LANG", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char *v = getenv(keep))
                env[keep] = v;
    } else {
        // Entries without '=' are skipped.
        for (char **e = environ; *e; e++) {
            const char *eq = strchr(*e, '=');
            if (eq)
                env[std::string(*e, eq - *e)] = eq + 1;
        }
    }
    for (const auto &[k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto &[k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The argument and environment arrays execvpe takes, built before fork (the
// child must not allocate) and owning the strings they point into.
struct ExecVectors {
    std::vector<std::string> env_strings, arg_strings;
    std::vector<char *> envp, args;
    ExecVectors(const std::vector<std::string> &argv, const ProgramOptions &opts)
        : env_strings(build_env(opts)), arg_strings(argv) {
        // The string vectors are complete before any data() pointer is taken, so no later growth
        // moves the characters the pointers refer to.
        for (auto &s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto &s : arg_strings)
            args.push_back(s.data());
        args.push_back(nullptr);
    }
};

}  // namespace

ProgramResult run_program(const std::vector<std::string> &argv, const ProgramOptions &opts) {
    ProgramResult r;
    int in[2], out[2], err[2];
    // If any pipe cannot be made, the result keeps status -1 and no child is started.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    ExecVectors exec(argv, opts);

    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears O_CLOEXEC on 0, 1 and 2, so only these copies survive the exec; the original
        // pipe ends close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // 126 for a failed chdir and 127 for a failed exec tell these apart from the program's own
        // exit codes.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(126);
        // A bare name is looked up on our own PATH, as a shell would.
        execvpe(exec.args[0], exec.args.data(), exec.envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or reads would never see end of file while it still
    // holds a write end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!opts.stdin_text.empty()) {
        ssize_t ignored = write(in[1], opts.stdin_text.data(), opts.stdin_text.size());
        (void)ignored;
    }
    // Closing the write end is what gives the child end of file after stdin_text, including when
    // stdin_text is empty.
    close(in[1]);

    long long deadline = now_ms() + opts.timeout_ms;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        // An fd of -1 makes poll ignore that entry, so a stream already at end of file is not
        // watched again.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        long long left = deadline - now_ms();
        // The deadline covers the whole run; after SIGKILL, waitpid below reaps the child, giving
        // status 128 + 9 = 137.
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        for (int k = 0; k < 2; k++) {
            // POLLHUP and POLLERR are read too, so end of file (read returning 0) closes that
            // stream.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got <= 0) {
                (k == 0 ? out_open : err_open) = false;
                continue;
            }
            (k == 0 ? r.out : r.err).append(buf, (size_t)got);
        }
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Example: exit(3) gives 3; a child killed by SIGTERM gives 128 + 15 = 143.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string> &argv, const ProgramOptions &opts,
                                     const std::string &output_path) {
    int in[2];
    // With empty argv nothing starts and pid_ stays -1, so running() is false.
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0)
        return;
    ExecVectors exec(argv, opts);
    const char *out_path = output_path.empty() ? "/dev/null" : output_path.c_str();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        // The output file is opened in the child, appended to, created with mode 0600; if it
        // cannot be opened the child keeps the inherited output.
        int fd = open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(126);
        execvpe(exec.args[0], exec.args.data(), exec.envp.data());
        _exit(127);
    }
    // Only the write end is kept, in stdin_, so a child reading its input blocks instead of seeing
    // end of file.
    close(in[0]);
    if (pid_ < 0) {
        close(in[1]);
        return;
    }
    stdin_ = in[1];
}

int BackgroundProgram::stop(int sig) {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, sig);
    int st = 0;
    // waitpid blocks until the child has ended.
    waitpid(pid_, &st, 0);
    // pid_ is reset so a later stop(), such as the destructor's, returns -1 at once.
    pid_ = -1;
    close(stdin_);
    stdin_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vornix-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp fills in the XXXXXX in place; if it fails path_ stays empty and the destructor does
    // nothing.
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    std::error_code ec;
    // Restore write permission first: tests make read-only folders.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are not followed, so folders outside the tree keep their permissions.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The iterator does not visit the root itself, so it gets write permission here; errors go to
    // ec and the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_text_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A missing or unreadable file yields an empty string.
    ss << f.rdbuf();
    return ss.str();
}

void write_text_file(const std::string &path, const std::string &text) {
    // Any earlier content is truncated; write errors are not reported.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::vector<std::string> list_tree(const std::string &root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The order is the iterator's; listing stops at the first error.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().string());
    return out;
}
