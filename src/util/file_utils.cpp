#include "util/file_utils.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/logger.hpp"
#include "util/env_utils.hpp"

namespace {

// Paths are limited to what fits a 1024-byte buffer with its NUL, as in the
// rest of the program (and well under PATH_MAX).
constexpr size_t kMaxPath = 1023;

bool is_directory(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that treats an existing directory as success. A path that exists as
// anything else is ENOTDIR: carrying on would only fail later, less clearly.
int mkdir_one(const char *path, mode_t mode) {
    if (::mkdir(path, mode) == 0)
        return 0;
    int err = errno;
    // Some file systems report EACCES or EROFS before EEXIST for a directory
    // that is already there; the directory is what we wanted either way.
    if (is_directory(path))
        return 0;
    errno = (err == EEXIST) ? ENOTDIR : err;
    return -1;
}

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a late write error (NFS, full disk) can be reported.
    int close_now() {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int fd_;
};

}  // namespace

std::string data_dir_get_base() {
    const char *env = std::getenv("VORNIX_DATA_DIR");
    if (env && *env)
        return env;
    return ".vornix";
}

int data_dir_build_path(std::string *out, const char *relative) {
    if (!out)
        return -1;
    std::string path = data_dir_get_base();
    if (relative && *relative) {
        path += '/';
        path += relative;
    }
    if (path.size() > kMaxPath)
        return -1;
    *out = std::move(path);
    return 0;
}

int mkdir_recursive_path(const char *path, mode_t mode) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    std::string p(path);
    if (p.size() > kMaxPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/')
            continue;
        p[i] = '\0';
        int rc = mkdir_one(p.c_str(), mode);
        p[i] = '/';
        if (rc != 0)
            return -1;
    }
    return mkdir_one(p.c_str(), mode);
}

int data_dir_ensure(const char *relative) {
    std::string path;
    if (data_dir_build_path(&path, relative) != 0) {
        LOG_ERROR("[Files] Data directory path too long: %s/%s", data_dir_get_base().c_str(),
                  relative ? relative : "");
        errno = ENAMETOOLONG;
        return -1;
    }
    if (mkdir_recursive_path(path.c_str(), 0700) != 0) {
        int err = errno;
        LOG_ERROR("[Files] Cannot create data directory %s: %s", path.c_str(), strerror(err));
        errno = err;  // callers may report it too
        return -1;
    }
    // A folder we cannot write into would make every later store fail one by
    // one with less clear errors; say so once, here.
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        int err = errno;
        LOG_ERROR("[Files] Data directory %s is not writable: %s", path.c_str(), strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

int data_dir_is_no_storage_mode() { return env_is_truthy(std::getenv("VORNIX_NO_STORAGE")); }

int save_binary_file(const char *path, const void *data, size_t len) {
    if (!path || !*path || !data || len == 0)
        return -1;

    const char *slash = std::strrchr(path, '/');
    if (slash && slash != path) {
        std::string parent(path, static_cast<size_t>(slash - path));
        if (mkdir_recursive_path(parent.c_str(), 0700) != 0) {
            int err = errno;
            LOG_ERROR("[Files] Cannot create folder %s: %s", parent.c_str(), strerror(err));
            return -1;
        }
    }

    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        LOG_ERROR("Failed to open file for binary writing: %s", path);
        return -1;
    }
    // O_CREAT's mode only applies to a new file; an older one keeps its own,
    // which may let others read what is written now.
    if (::fchmod(fd.get(), 0600) != 0)
        LOG_DEBUG("[Files] Cannot restrict mode of %s: %s", path, strerror(errno));

    const auto *bytes = static_cast<const unsigned char *>(data);
    size_t written = 0;
    while (written < len) {
        ssize_t n = ::write(fd.get(), bytes + written, len - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    if (written != len) {
        LOG_ERROR("Failed to write all binary data to file: %s (written: %zu, expected: %zu)", path,
                  written, len);
        return -1;
    }
    if (fd.close_now() != 0) {
        LOG_ERROR("[Files] Failed to finish writing %s: %s", path, strerror(errno));
        return -1;
    }
    LOG_DEBUG("Successfully saved binary data to '%s' (%zu bytes)", path, len);
    return 0;
}
