/*
 * Drives a private tmux server for one test. The constructor picks a socket path unique to this
 * process and session, starts a detached session named "t" that runs the command behind an env
 * prefix, and sets ok_ only if that call succeeds. Every other method goes through tmux(), which
 * runs the tmux binary against that socket with an empty configuration and a 10-second limit, and
 * records the failing subcommand and its stderr in error_. The waiting helpers poll the pane every
 * 50 ms until a deadline. The destructor stops the server and removes its socket whenever a socket
 * path was chosen, even if the session failed to start.
 */
#include "support/tmux_session.hpp"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "support/run_program.hpp"

namespace {
// Per-process counter that keeps the socket names of sessions in one test binary distinct; it is
// atomic, so sessions built on different threads never get the same number.
std::atomic<int> g_counter{0};
}

// Returns the first executable path from a fixed list, without searching PATH; an empty result is
// how the constructor and tests detect that tmux is missing.
std::string TmuxSession::tmux_path() {
    for (const char *p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// Wraps text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string TmuxSession::shell_quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int TmuxSession::tmux(const std::vector<std::string> &args, std::string *out) {
    // -S pins every call to this session's own server, and -f /dev/null keeps any user tmux
    // configuration out.
    std::vector<std::string> argv = {tmux_path(), "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions opts;
    opts.timeout_ms = 10000;
    ProgramResult r = run_program(argv, opts);
    if (out)
        *out = r.out;
    // error_ is written only on failure, so it still holds the last failing call after later calls
    // succeed.
    if (r.status != 0)
        error_ = "tmux " + (args.empty() ? std::string() : args[0]) + " failed: " + r.err;
    return r.status == 0 ? 0 : -1;
}

TmuxSession::TmuxSession(const std::string &command, const std::map<std::string, std::string> &env, int cols,
                         int rows) {
    if (tmux_path().empty()) {
        error_ = "tmux not found";
        return;
    }
    socket_ = "/tmp/vornix-tmux-" + std::to_string(getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
    // Each env pair is quoted as a whole, K=V, for the env command in front of command; command
    // itself is appended as given, as a shell command line.
    std::string line = "env";
    for (const auto &[k, v] : env)
        line += " " + shell_quote(k + "=" + v);
    line += " " + command;
    // The pane stays after its command ends (set in the same call, before
    // the command can finish), so its last screen can still be read.
    if (tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows), line, ";",
              "set-option", "-w", "-t", "t", "remain-on-exit", "on"}) != 0)
        return;
    ok_ = true;
}

TmuxSession::~TmuxSession() {
    // An empty socket_ means tmux was never found, so there is no server to stop and no socket
    // file to remove.
    if (!socket_.empty()) {
        tmux({"kill-server"});
        unlink(socket_.c_str());
    }
}

int TmuxSession::send_keys(const std::vector<std::string> &keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    return tmux(args);
}

int TmuxSession::send_literal(const std::string &text) { return tmux({"send-keys", "-t", "t", "-l", text}); }

std::string TmuxSession::capture(bool escapes) {
    std::string out;
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (escapes)
        args.push_back("-e");
    tmux(args, &out);
    return out;
}

std::string TmuxSession::capture_history() {
    std::string out;
    // -S -1000 starts the capture 1000 lines above the visible screen, so up to that much
    // scrollback comes back with it.
    tmux({"capture-pane", "-p", "-t", "t", "-S", "-1000"}, &out);
    return out;
}

bool TmuxSession::wait_for(const std::string &needle, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (capture().find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> TmuxSession::wait_exit(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        std::string out;
        // Once the pane is dead (kept by remain-on-exit), the format prints "1 <status>"; atoi
        // then reads past the two-character prefix, so "1 3\n" gives 3. A live pane prints "0 ..."
        // and polling goes on.
        if (tmux({"display-message", "-p", "-t", "t", "#{pane_dead} #{pane_dead_status}"}, &out) == 0 &&
            out.rfind("1 ", 0) == 0)
            return atoi(out.c_str() + 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

int TmuxSession::resize(int cols, int rows) {
    return tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

int TmuxSession::pane_pid() {
    std::string out;
    if (tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}, &out) != 0)
        return -1;
    // atoi stops at the trailing newline of the printed pid.
    return atoi(out.c_str());
}
