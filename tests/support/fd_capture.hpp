#pragma once
// Sends what the process writes to one descriptor (1 or 2) to a private file
// while alive, for tests of what reaches the terminal.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/run_program.hpp"

class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd), file_(dir_.file("captured")) {
        fflush(nullptr);
        saved_ = dup(fd);
        int f = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(f, fd);
        close(f);
    }
    ~FdCapture() { restore(); }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Puts the descriptor back and returns what was written to it.
    std::string text() {
        restore();
        return read_text_file(file_);
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    TempDir dir_;
    int fd_;
    std::string file_;
    int saved_ = -1;
};
