#pragma once
// Owns one file descriptor: closed when the owner goes, whatever way the
// scope ends. Move-only; -1 means empty.

#include <unistd.h>

#include <utility>

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Closes the one held and takes fd. close() is not retried on EINTR:
    // Linux has released the descriptor already, and another thread may have
    // been handed the same number since.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and returns what close() said (0 when empty), so that a late
    // write error (NFS, full disk) can be reported.
    int close_now() {
        int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int fd_;
};
