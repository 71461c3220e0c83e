#include "tools/process_utils.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "util/child_process.hpp"
#include "util/env_utils.hpp"
#include "util/logger.hpp"
#include "util/unique_fd.hpp"

namespace {

// A pipe read takes at most one pipe buffer's worth: fewer system calls for
// commands that print a lot, and the capture bounds the memory anyway.
constexpr size_t kReadChunk = 65536;
constexpr int kPollMs = 100;
constexpr auto kTermGrace = std::chrono::milliseconds(100);
// After the child is stopped, what is already in a pipe is still read, but no
// more than this: a process that left the group could keep writing forever.
constexpr size_t kDrainMax = 1 << 20;

// Reads what one pipe has now. Returns 1 while the pipe stays open, 0 at end
// of file (or a read error), -1 when the sink refused the data.
int read_pipe(UniqueFd &fd, const ProcessOutputSink &sink, char *buf, size_t max_total) {
    size_t got = 0;
    while (got < max_total) {
        ssize_t n = ::read(fd.get(), buf, kReadChunk);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (sink && sink(std::string_view(buf, static_cast<size_t>(n))) != 0)
                return -1;
            // One chunk per turn of the poll loop keeps the interrupt and the
            // time-out checked while a command prints without pause.
            if (max_total == kReadChunk)
                return 1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        fd.reset();
        return 0;
    }
    return 1;
}

}  // namespace

void capture_init(ProcessCapture *cap, size_t limit) {
    if (!cap)
        return;
    *cap = ProcessCapture{};
    cap->limit = limit;
    cap->head_max = limit / 2;
    cap->ring_max = limit - cap->head_max;
}

size_t capture_limit_from_env() {
    int v = get_env_int_retry("VORNIX_BASH_CAPTURE_MAX_BYTES", (int)PROCESS_CAPTURE_DEFAULT_MAX);
    return v < 0 ? PROCESS_CAPTURE_DEFAULT_MAX : static_cast<size_t>(v);
}

int capture_absorb(ProcessCapture *cap, const char *data, size_t len) {
    if (!cap || (!data && len > 0))
        return -1;
    try {
        if (cap->limit == 0) {
            cap->head.append(data, len);
            cap->total += len;
            return 0;
        }
        size_t room = cap->head_max - cap->head.size();
        size_t take = std::min(room, len);
        if (take > 0) {
            // Grow the head by doubling but never past its share, so the
            // capture's memory stays within the limit.
            size_t need = cap->head.size() + take;
            if (need > cap->head.capacity()) {
                size_t grown = std::max(need, std::min(cap->head.capacity() * 2, cap->head_max));
                grown = std::max(grown, std::min<size_t>(4096, cap->head_max));
                // reserve() on a non-empty string may round up to twice the
                // old size; a fresh string gets exactly what is asked.
                std::string bigger;
                bigger.reserve(grown);
                bigger.append(cap->head);
                cap->head.swap(bigger);
            }
            cap->head.append(data, take);
        }
        const char *rest = data + take;
        size_t rest_len = len - take;
        if (rest_len > 0 && cap->ring_max > 0) {
            if (cap->ring.size() != cap->ring_max)
                cap->ring.assign(cap->ring_max, '\0');
            if (rest_len >= cap->ring_max) {
                std::memcpy(cap->ring.data(), rest + rest_len - cap->ring_max, cap->ring_max);
                cap->ring_pos = 0;
            } else {
                size_t first = std::min(rest_len, cap->ring_max - cap->ring_pos);
                std::memcpy(cap->ring.data() + cap->ring_pos, rest, first);
                std::memcpy(cap->ring.data(), rest + first, rest_len - first);
                cap->ring_pos = (cap->ring_pos + rest_len) % cap->ring_max;
            }
            cap->ring_written += rest_len;
        }
        cap->total += len;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const std::length_error &) {
        return -1;
    }
}

std::string capture_finish(ProcessCapture *cap) {
    if (!cap)
        return {};
    try {
        uint64_t tail_kept = std::min<uint64_t>(cap->ring_written, cap->ring_max);
        uint64_t discarded = cap->total - cap->head.size() - tail_kept;
        std::string out = std::move(cap->head);
        std::string notice;
        if (discarded > 0) {
            char buf[512];
            std::snprintf(buf, sizeof buf,
                          "\n\n[... %llu bytes discarded: the command produced more than the %llu "
                          "MB capture limit (VORNIX_BASH_CAPTURE_MAX_BYTES). The first %llu KB and "
                          "the last %llu KB are shown; re-run it with a filter (e.g. `| tail -c "
                          "200000`) to see the part you need.]\n\n",
                          (unsigned long long)discarded,
                          (unsigned long long)(cap->limit / 1048576),
                          (unsigned long long)(out.size() / 1024),
                          (unsigned long long)(tail_kept / 1024));
            notice = buf;
        }
        out.reserve(out.size() + notice.size() + tail_kept);
        out += notice;
        if (cap->ring_written < cap->ring_max) {
            out.append(cap->ring.data(), static_cast<size_t>(cap->ring_written));
        } else if (!cap->ring.empty()) {
            out.append(cap->ring, cap->ring_pos, std::string::npos);
            out.append(cap->ring, 0, cap->ring_pos);
        }
        size_t limit = cap->limit;
        capture_init(cap, limit);
        return out;
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Failed to allocate memory for command output");
        return {};
    }
}

size_t capture_memory_bytes(const ProcessCapture *cap) {
    return cap ? cap->head.capacity() + cap->ring.capacity() : 0;
}

int process_run(const char *program, const std::vector<std::string> &argv,
                const ProcessRunOptions &opts, const ProcessOutputSink &sink, int *timed_out) {
    if (timed_out)
        *timed_out = 0;
    if (!program || !*program || argv.empty() || !opts.interrupt_flag)
        return -1;

    ChildOptions child_opts;
    child_opts.program = program;
    child_opts.working_dir = opts.working_dir;
    child_opts.out = CHILD_STREAM_PIPE;
    child_opts.err = opts.stderr_mode == PROCESS_STDERR_PIPE    ? CHILD_STREAM_PIPE
                     : opts.stderr_mode == PROCESS_STDERR_MERGE ? CHILD_STREAM_MERGE
                                                                : CHILD_STREAM_NULL;
    child_opts.own_group = true;
    child_opts.env_remove = opts.env_remove;
    // The child stops and reaps its whole group if the run leaves early, so
    // that no zombie or stray process outlives the call. A program that
    // cannot be executed ends it with 127, as in a shell.
    ChildProcess child;
    if (child.start(argv, child_opts) != 0)
        return -1;
    UniqueFd &out_r = child.out();
    UniqueFd &err_r = child.err();
    ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
    if (err_r.get() >= 0)
        ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);

    std::vector<char> buf(kReadChunk);
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    bool sink_failed = false;
    int is_timed_out = 0;
    int idle_turns = 0;

    while (!(child.reaped() && out_r.get() < 0 && err_r.get() < 0)) {
        if (opts.interrupt_flag->load()) {
            LOG_DEBUG("Command interrupted by user");
            child.stop(kTermGrace);
            stopped = true;
            break;
        }
        if (opts.timeout_seconds >= 1) {
            auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= std::chrono::seconds(opts.timeout_seconds)) {
                LOG_DEBUG("Command timed out after %d seconds", opts.timeout_seconds);
                is_timed_out = 1;
                child.stop(kTermGrace);
                stopped = true;
                break;
            }
        }
        if (child.poll_exit() < 0) {
            LOG_ERROR("waitpid failed: %s", strerror(errno));
            out_r.reset();
            err_r.reset();
            break;
        }

        struct pollfd pfds[2];
        UniqueFd *owners[2];
        nfds_t n = 0;
        for (UniqueFd *fd : {&out_r, &err_r}) {
            if (fd->get() < 0)
                continue;
            pfds[n] = {fd->get(), POLLIN, 0};
            owners[n++] = fd;
        }
        // With both pipes closed only the exit is awaited; it usually follows
        // within milliseconds, so look more often at first.
        int wait_ms = n ? kPollMs : (idle_turns++ < 20 ? 5 : kPollMs);
        int pr = ::poll(n ? pfds : nullptr, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            LOG_ERROR("select failed: %s", strerror(errno));
            // The final wait blocks: make sure there is an end to wait for.
            child.stop(kTermGrace);
            break;
        }
        for (nfds_t i = 0; i < n && pr > 0; i++) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (read_pipe(*owners[i], sink, buf.data(), kReadChunk) < 0) {
                sink_failed = true;
                break;
            }
        }
        if (sink_failed)
            break;
    }

    if (sink_failed) {
        child.kill_now();
        child.wait();
        return -1;
    }
    // Whatever the stopped command printed last is already in the pipes.
    if (stopped) {
        for (UniqueFd *fd : {&out_r, &err_r}) {
            if (fd->get() >= 0 && read_pipe(*fd, sink, buf.data(), kDrainMax) < 0) {
                child.wait();
                return -1;
            }
        }
    }
    out_r.reset();
    err_r.reset();
    child.wait();

    if (timed_out)
        *timed_out = is_timed_out;
    return is_timed_out ? -2 : child.status();
}

int process_run_capture(const char *program, const std::vector<std::string> &argv,
                        const ProcessRunOptions &opts, int *timed_out, std::string *output) {
    if (output)
        output->clear();
    ProcessCapture cap;
    capture_init(&cap, capture_limit_from_env());
    bool alloc_failed = false;
    auto sink = [&cap, &alloc_failed](std::string_view chunk) {
        if (capture_absorb(&cap, chunk.data(), chunk.size()) == 0)
            return 0;
        alloc_failed = true;
        return -1;
    };
    int rc = process_run(program, argv, opts, sink, timed_out);
    if (alloc_failed) {
        LOG_ERROR("Failed to allocate memory for command output");
        return -1;
    }
    if (output)
        *output = capture_finish(&cap);
    return rc;
}

int execute_command_with_timeout_argv(const char *program, const std::vector<std::string> &argv,
                                      const char *working_dir, int timeout_seconds,
                                      int *timed_out, std::string *output,
                                      const std::atomic<int> *interrupt_flag) {
    if (timed_out)
        *timed_out = 0;
    if (output)
        output->clear();
    if (!program || !timed_out || !output || !interrupt_flag)
        return -1;
    ProcessRunOptions opts;
    opts.working_dir = working_dir;
    opts.timeout_seconds = timeout_seconds;
    opts.interrupt_flag = interrupt_flag;
    return process_run_capture(program, argv, opts, timed_out, output);
}

int execute_command_with_timeout(const char *command, const char *working_dir,
                                 int timeout_seconds, int *timed_out, std::string *output,
                                 const std::atomic<int> *interrupt_flag) {
    if (!command) {
        if (timed_out)
            *timed_out = 0;
        if (output)
            output->clear();
        return -1;
    }
    return execute_command_with_timeout_argv("/bin/sh", {"sh", "-c", command}, working_dir,
                                             timeout_seconds, timed_out, output, interrupt_flag);
}
