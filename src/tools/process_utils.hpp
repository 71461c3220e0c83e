#pragma once
// Running a child program for a tool: its own process group, standard input
// from /dev/null, a time-out on the monotonic clock, the caller's interrupt
// flag, and output captured within a fixed memory bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Default of VORNIX_BASH_CAPTURE_MAX_BYTES (16 MiB).
inline constexpr size_t PROCESS_CAPTURE_DEFAULT_MAX = 16777216;

// Output of one run held within a limit: the first half of the limit as it
// arrived, and a ring of the newest bytes for the other half.
struct ProcessCapture {
    size_t limit = 0;        // 0: no limit, head takes everything
    size_t head_max = 0;     // limit / 2
    size_t ring_max = 0;     // limit - head_max
    std::string head;
    std::string ring;        // ring_max bytes once the head is full
    size_t ring_pos = 0;     // next write position in ring
    uint64_t ring_written = 0;
    uint64_t total = 0;      // every byte received
};

// Sets up an empty capture with the given limit (0 = none).
void capture_init(ProcessCapture *cap, size_t limit);
// VORNIX_BASH_CAPTURE_MAX_BYTES, default PROCESS_CAPTURE_DEFAULT_MAX; 0 = none.
size_t capture_limit_from_env();
// Adds one chunk; 0, or -1 when memory ran out (the capture keeps what it had).
int capture_absorb(ProcessCapture *cap, const char *data, size_t len);
// The captured text: everything when nothing was lost, else the head, a notice
// naming the discarded byte count, and the newest bytes. Empties the capture.
std::string capture_finish(ProcessCapture *cap);
// Bytes of memory the capture holds now (its buffers' capacities).
size_t capture_memory_bytes(const ProcessCapture *cap);

// Where the child's standard error goes.
enum ProcessStderr {
    PROCESS_STDERR_PIPE = 0,  // its own pipe, read into the same sink as the output
    PROCESS_STDERR_MERGE,     // the output's pipe, so lines keep the order printed
    PROCESS_STDERR_DISCARD,   // /dev/null
};

struct ProcessRunOptions {
    const char *working_dir = nullptr;  // nullptr: the program's own
    int timeout_seconds = 0;            // below 1: no time-out
    ProcessStderr stderr_mode = PROCESS_STDERR_PIPE;
    // Required. When it becomes non-zero the whole process group is stopped.
    const std::atomic<int> *interrupt_flag = nullptr;
    // Names of variables the child does not inherit.
    std::vector<std::string> env_remove;
};

// Receives output in arrival order; returning -1 stops the run (the group is
// killed and the run returns -1).
using ProcessOutputSink = std::function<int(std::string_view chunk)>;

// Runs program (searched on PATH unless it holds a '/') with argv (argv[0]
// included) in a new process group that is registered for clean-up at
// SIGINT/SIGTERM. At the time-out or on interruption the group gets SIGTERM,
// then after 100 ms SIGKILL. Returns the exit status (0..255, 128 + signal
// number when a signal ended it), -2 after a time-out, -1 when it could not
// run (no argv, no interrupt flag, pipe or fork failure, the sink failed).
// *timed_out (may be nullptr) is set to 1 after a time-out, else 0.
int process_run(const char *program, const std::vector<std::string> &argv,
                const ProcessRunOptions &opts, const ProcessOutputSink &sink, int *timed_out);

// process_run with the output gathered in a ProcessCapture limited by
// VORNIX_BASH_CAPTURE_MAX_BYTES. *output holds what the child printed (also
// after a time-out or interruption) whenever it ran; empty on -1.
int process_run_capture(const char *program, const std::vector<std::string> &argv,
                        const ProcessRunOptions &opts, int *timed_out, std::string *output);

// Runs program with argv; standard output and standard error are both
// captured (each in its own pipe). Results as process_run_capture. timed_out,
// output and interrupt_flag are required (-1 without them).
int execute_command_with_timeout_argv(const char *program, const std::vector<std::string> &argv,
                                      const char *working_dir, int timeout_seconds,
                                      int *timed_out, std::string *output,
                                      const std::atomic<int> *interrupt_flag);

// Runs "/bin/sh -c command" as execute_command_with_timeout_argv does.
int execute_command_with_timeout(const char *command, const char *working_dir,
                                 int timeout_seconds, int *timed_out, std::string *output,
                                 const std::atomic<int> *interrupt_flag);
