#include "util/file_utils.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/logger.hpp"
#include "util/env_utils.hpp"
#include "util/unique_fd.hpp"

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

namespace {

// Why an existing entry under the data directory may not be used, or empty.
// A cloned repository can hold any of these names, as a symbolic link to a
// place of its choosing or as something that is not ours: whatever Vornix
// then wrote (history, memory, logs) would land there.
std::string unsafe_reason(const std::string &path, const struct stat &st, bool want_dir) {
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX] = {};
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        return std::string("it is a symbolic link") + (n > 0 ? std::string(" to ") + target : std::string()) +
               " (a repository can plant one to redirect Vornix's files)";
    }
    if (const char *why = file_entry_refusal(st))
        return why;
    if (want_dir && !S_ISDIR(st.st_mode))
        return "it is not a directory";
    if (!want_dir && !S_ISREG(st.st_mode))
        return "it is not a regular file";
    return {};
}

int refusal_errno(const struct stat &st, bool want_dir) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (st.st_uid != ::geteuid())
        return EPERM;
    return want_dir ? ENOTDIR : EISDIR;
}

// Says on stderr, and in the log, that nothing is stored at path and why;
// each store asks about the data directory again, so a refusal is said once.
void report_refusal(const std::string &path, const std::string &reason) {
    static std::mutex mutex;
    static std::set<std::string> told;
    LOG_ERROR("[Files] Refusing to store anything at %s: %s", path.c_str(), reason.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    if (told.insert(path + '\n' + reason).second)
        std::fprintf(stderr, "vornix: refusing to store anything at %s: %s\n", path.c_str(), reason.c_str());
}

// Walks the data directory down to relative (a folder), creating what is
// missing when create is set: every component must be a real directory owned
// by the user. The base given by VORNIX_DATA_DIR is the user's own choice and
// may be reached through a link; the default ".vornix" lies in the working
// directory, which may be a cloned repository, so it is checked like the rest.
// 0; -1 with errno set: ENOENT for a missing folder without create (nothing
// said), ELOOP, EPERM or ENOTDIR for a refused one (said once).
int walk_data_dir(const char *relative, bool create) {
    const char *env = std::getenv("VORNIX_DATA_DIR");
    const bool explicit_base = env && *env;
    std::string path = data_dir_get_base();
    // The parts to check one by one: the default base itself, then relative.
    std::vector<std::string> parts;
    if (explicit_base) {
        if (create && mkdir_recursive_path(path.c_str(), 0700) != 0)
            return -1;
        if (!is_directory(path.c_str())) {
            errno = create ? ENOTDIR : ENOENT;
            return -1;
        }
    } else {
        parts.push_back(path);
        path.clear();
    }
    for (std::string_view rest = relative ? relative : ""; !rest.empty();) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
    }
    for (const std::string &part : parts) {
        path = path.empty() ? part : path + "/" + part;
        // Some file systems report EACCES or EROFS before EEXIST for a
        // folder that is already there, so what is there decides.
        const int made = create ? ::mkdir(path.c_str(), 0700) : 0;
        const int mkdir_err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (made != 0)
                errno = mkdir_err;
            return -1;
        }
        if (std::string why = unsafe_reason(path, st, true); !why.empty()) {
            int err = refusal_errno(st, true);
            report_refusal(path, why);
            errno = err;
            return -1;
        }
    }
    return 0;
}

}  // namespace

int data_dir_ensure(const char *relative) {
    std::string path;
    if (data_dir_build_path(&path, relative) != 0) {
        LOG_ERROR("[Files] Data directory path too long: %s/%s", data_dir_get_base().c_str(),
                  relative ? relative : "");
        errno = ENAMETOOLONG;
        return -1;
    }
    if (walk_data_dir(relative, true) != 0) {
        int err = errno;
        if (err != ELOOP && err != EPERM)  // a refusal was said already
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

int data_dir_check(const char *relative) { return walk_data_dir(relative, false); }

const char *file_entry_refusal(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    return nullptr;
}

int data_dir_file_path(std::string *out, const char *relative) {
    if (!out || !relative || !*relative) {
        errno = EINVAL;
        return -1;
    }
    std::string rel = relative;
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (data_dir_ensure(folder.empty() ? nullptr : folder.c_str()) != 0)
        return -1;
    std::string path;
    if (data_dir_build_path(&path, relative) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return -1;
    } else if (std::string why = unsafe_reason(path, st, false); !why.empty()) {
        int err = refusal_errno(st, false);
        report_refusal(path, why);
        errno = err;
        return -1;
    }
    *out = std::move(path);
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

// ---------------------------------------------------------------------------
// Working-tree files.

namespace {

// Longest path a tool may name; longer text is refused rather than cut, since
// a cut path names some other file.
constexpr size_t kMaxToolPath = 4095;
// The binary check looks at this much of the start of a file.
constexpr size_t kBinaryProbeBytes = 8192;
// Links followed when a dangling symbolic link is written through.
constexpr int kMaxLinkHops = 40;

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

std::optional<std::string> real_path(const char *path) {
    std::unique_ptr<char, FreeDeleter> real(::realpath(path, nullptr));
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

uint32_t random_u32() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v))
        return v;
    // The name only has to differ from other writers' names; O_EXCL settles
    // any clash, so a clock-based value is good enough here.
    static std::atomic<uint32_t> counter{0};
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(::getpid()) << 16) ^
           counter.fetch_add(0x9e3779b9u);
}

std::string parent_folder(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Where writing to path lands when path is a symbolic link whose target does
// not exist: the end of the chain of links (relative targets are taken from
// the link's own folder). path itself when it is no link. Empty (errno set)
// for a loop or an unreadable link.
std::string dangling_link_end(const std::string &path) {
    std::string cur = path;
    for (int hop = 0; hop < kMaxLinkHops; hop++) {
        struct stat lst {};
        if (::lstat(cur.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            return cur;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return {};
        }
        target.resize(static_cast<size_t>(n));
        if (target.empty() || target[0] != '/') {
            std::string dir = parent_folder(cur);
            target = (dir.empty() ? std::string(".") : dir) + "/" + target;
        }
        cur = target;
    }
    errno = ELOOP;
    return {};
}

// mkdir -p for the folder that holds path; new folders get 0777 less the umask,
// as any other tool would give them in the user's tree.
int make_parent_folders(const std::string &path) {
    std::string dir = parent_folder(path);
    if (dir.empty() || dir == "/")
        return 0;
    return mkdir_recursive_path(dir.c_str(), 0777);
}


bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i] (2..4), or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto at = [&](size_t k) -> int {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
    };
    int c = at(0);
    if (c >= 0xC2 && c <= 0xDF)
        return at(1) >= 0 && is_continuation(static_cast<unsigned char>(at(1))) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        int c1 = at(1), c2 = at(2);
        if (c1 < 0 || c2 < 0 || !is_continuation(c1) || !is_continuation(c2))
            return 0;
        if (c == 0xE0 && c1 < 0xA0)  // overlong
            return 0;
        if (c == 0xED && c1 >= 0xA0)  // UTF-16 surrogates
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        int c1 = at(1), c2 = at(2), c3 = at(3);
        if (c1 < 0 || c2 < 0 || c3 < 0 || !is_continuation(c1) || !is_continuation(c2) ||
            !is_continuation(c3))
            return 0;
        if (c == 0xF0 && c1 < 0x90)  // overlong
            return 0;
        if (c == 0xF4 && c1 >= 0x90)  // above U+10FFFF
            return 0;
        return 4;
    }
    return 0;
}

}  // namespace

int write_all(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string_view path_base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> read_file(const char *path) {
    if (!path || !*path) {
        errno = ENOENT;
        return std::nullopt;
    }
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

int write_file_impl(const char *path, std::string_view text, const WriteFileOptions &opts) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    std::string target;
    bool keep_mode = false;
    mode_t mode = 0;
    struct stat st {};
    if (::stat(path, &st) == 0) {
        std::optional<std::string> real = real_path(path);
        if (!real)
            return -1;
        // Renaming over a file ignores its own write permission; a file the
        // user made read-only must stay as it is, as it would for any editor
        // writing in place.
        if (S_ISREG(st.st_mode) && ::access(real->c_str(), W_OK) != 0)
            return -1;
        target = std::move(*real);
        keep_mode = true;
        mode = st.st_mode & 07777;
    } else {
        if (errno != ENOENT)
            return -1;
        target = dangling_link_end(path);
        if (target.empty())
            return -1;
    }
    if (opts.make_parents && make_parent_folders(target) != 0)
        return -1;

    PendingTemp temp;
    int raw = -1;
    for (int attempt = 0; attempt < 8 && raw < 0; attempt++) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp.%08x", random_u32());
        std::string name = target + suffix;
        // O_EXCL with O_NOFOLLOW: never open something planted under the name,
        // and never follow a link placed there.
        raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            return -1;
        if (raw >= 0)
            temp.set(std::move(name));
    }
    if (raw < 0)
        return -1;  // errno is EEXIST from the last attempt
    UniqueFd fd(raw);
    if (write_all(fd.get(), text) != 0)
        return -1;
    if (::fsync(fd.get()) != 0)
        return -1;
    if (opts.force_mode) {
        keep_mode = true;
        mode = opts.mode;
    }
    if (keep_mode && ::fchmod(fd.get(), mode) != 0)
        LOG_WARN("write_file: fchmod(%o) on %s failed: %s", static_cast<unsigned>(mode),
                 temp.path().c_str(), strerror(errno));
    if (fd.close_now() != 0)
        return -1;
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return -1;
    temp.keep();
    return 0;
}

}  // namespace

int write_file(const char *path, std::string_view text) { return write_file_impl(path, text, WriteFileOptions{}); }

int write_file_with(const char *path, std::string_view text, const WriteFileOptions &opts) {
    return write_file_impl(path, text, opts);
}

std::optional<std::string> resolve_path(std::string_view path, const char *working_dir) {
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string joined;
    if (path.front() == '/') {
        joined.assign(path);
    } else {
        joined = (working_dir && *working_dir) ? working_dir : ".";
        joined += '/';
        joined.append(path);
    }
    if (joined.size() > kMaxToolPath)
        return std::nullopt;
    if (std::optional<std::string> real = real_path(joined.c_str()))
        return real;
    return joined;
}

int is_binary_file(const char *path) {
    if (!path || !*path)
        return -1;
    // O_NONBLOCK: a FIFO without a writer must not hang the caller.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return -1;
    unsigned char buf[kBinaryProbeBytes];
    size_t len = 0;
    while (len < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    if (len == 0)
        return 0;
    size_t control = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = buf[i];
        if (c == 0)
            return 1;
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
            control++;
    }
    return (control > 4 && control * 100 / len > 10) ? 1 : 0;
}

std::string sanitize_utf8_text(std::string_view bytes, size_t *replaced) {
    std::string out;
    out.reserve(bytes.size());
    size_t escaped = 0;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        if (size_t n = utf8_sequence_length(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
        escaped++;
        i++;
    }
    if (replaced)
        *replaced = escaped;
    return out;
}

namespace {

// A copy of text with every CR LF turned into LF; a lone CR stays.
std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

}  // namespace

std::string normalize_line_endings(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return crlf_to_lf(text);
}

std::optional<std::string> strip_cr_for_match(std::string_view text) {
    if (text.find('\r') == std::string_view::npos)
        return std::nullopt;
    return crlf_to_lf(text);
}

std::string restore_line_endings(std::string_view text, bool has_crlf, bool has_bom) {
    std::string out;
    out.reserve(text.size() + (has_bom ? 3 : 0) + (has_crlf ? text.size() / 16 + 16 : 0));
    if (has_bom)
        out += "\xEF\xBB\xBF";
    if (!has_crlf) {
        out.append(text);
        return out;
    }
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}
