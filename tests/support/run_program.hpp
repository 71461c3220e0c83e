#pragma once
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
