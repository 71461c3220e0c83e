#pragma once

#include <sys/types.h>

#include <csignal>
// Runs a program as a user would, for tests: real process, real pipes.

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct ProgramOptions {
    std::string cwd;                                     // empty = current directory
    std::map<std::string, std::optional<std::string>> env;  // value = set, nullopt = unset
    bool clean_env = true;   // start from a minimal environment (PATH, HOME, LANG)
    std::string stdin_text;  // fed to the child's standard input, then closed
    int timeout_ms = 60000;  // the child is killed after this
};

// argv[0] is a path, or a bare name looked up on PATH. Status 127 when it
// could not be started.
ProgramResult run_program(const std::vector<std::string> &argv, const ProgramOptions &opts = {});

// A program left running while the test goes on (a daemon, a run to be
// killed half-way). Environment and working directory as run_program sets
// them; standard input is a pipe held open and never written (a program that
// reads it waits instead of seeing end of file); standard output and error are
// appended to output_path, or dropped when it is empty. The destructor kills
// (SIGKILL) and reaps it.
class BackgroundProgram {
  public:
    BackgroundProgram(const std::vector<std::string> &argv, const ProgramOptions &opts,
                      const std::string &output_path = "");
    ~BackgroundProgram() { stop(SIGKILL); }
    BackgroundProgram(const BackgroundProgram &) = delete;
    BackgroundProgram &operator=(const BackgroundProgram &) = delete;
    bool running() const { return pid_ > 0; }
    // Sends sig and reaps: the status as run_program gives it (128 + signal
    // number when a signal ended it), or -1 when nothing runs.
    int stop(int sig);

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_text_file(const std::string &path);
// Every path below root (files and folders, recursively); empty when root is
// empty or missing. For checking that a run left nothing behind.
std::vector<std::string> list_tree(const std::string &root);
void write_text_file(const std::string &path, const std::string &text);

// The variables of a Vornix run against a model endpoint: a private HOME, no
// runtime folder, the endpoint and key, a test model and a 2 s retry budget.
// Tests add to it or override what they need.
inline std::map<std::string, std::optional<std::string>> model_run_env(const std::string &home,
                                                                       const std::string &base_url,
                                                                       const std::string &key) {
    return {{"HOME", home},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"OPENAI_API_BASE", base_url},
            {"OPENAI_API_KEY", key},
            {"OPENAI_MODEL", "test-model"},
            {"VORNIX_MAX_RETRY_DURATION_MS", "2000"}};
}
