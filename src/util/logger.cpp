#include "util/logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/file_utils.hpp"
#include "util/redact_utils.hpp"

namespace {

constexpr const char *level_names[] = {"FINE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr size_t kMessageBytes = 4096;  // a message is cut to 4095 bytes
constexpr size_t kSessionIdBytes = 64;
// Records issued by redaction while a record is being written wait in a small
// per-thread queue; beyond this many (per outer record) they are dropped, which
// also ends a redactor that logs about every text it is given.
constexpr size_t kMaxPendingRecords = 16;

struct FileFree {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileFree>;

std::mutex g_log_mutex;
FilePtr g_log_file;
std::string g_log_path;
// Read before the mutex so that filtered-out records cost nothing.
std::atomic<int> g_min_level{LOG_LEVEL_INFO};
int64_t g_max_size_bytes = 10485760;
int g_max_backups = 5;
char g_session_id[kSessionIdBytes] = "";
int g_always_flush = 0;
LogRedactFn g_redactor = nullptr;

struct PendingRecord {
    int level;
    std::string head;
    std::string body;
};
// Set while this thread holds g_log_mutex inside log_message: the mutex is not
// recursive, so a record issued from there (redaction may warn) must not lock.
thread_local bool t_in_log = false;
thread_local std::vector<PendingRecord> t_pending;

std::string errno_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

std::string local_time_text() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "?";
    return buf;
}

// Opens for appending without following a symbolic link at the last component;
// a new file is private to the user. nullptr with errno set on failure.
FilePtr open_log_file(const char *path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "a");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return FilePtr(f);
}

std::string build_head(int level, const char *file, int line, const char *func) {
    const char *base = file ? file : "?";
    if (const char *slash = strrchr(base, '/'))
        base = slash + 1;
    int idx = level < LOG_LEVEL_FINE ? LOG_LEVEL_FINE : level > LOG_LEVEL_ERROR ? LOG_LEVEL_ERROR : level;
    std::string time_text = local_time_text();
    const char *fn = func ? func : "?";
    char buf[512];
    int n;
    if (g_session_id[0])
        n = snprintf(buf, sizeof buf, "[%s] [%s] %-5s [%s:%d] %s: ", time_text.c_str(), g_session_id,
                     level_names[idx], base, line, fn);
    else
        n = snprintf(buf, sizeof buf, "[%s] %-5s [%s:%d] %s: ", time_text.c_str(), level_names[idx], base,
                     line, fn);
    if (n < 0)
        return {};
    if ((size_t)n < sizeof buf)
        return std::string(buf, (size_t)n);
    // Only an unusually long file or function name gets here.
    std::string out((size_t)n, '\0');
    if (g_session_id[0])
        snprintf(out.data(), out.size() + 1, "[%s] [%s] %-5s [%s:%d] %s: ", time_text.c_str(), g_session_id,
                 level_names[idx], base, line, fn);
    else
        snprintf(out.data(), out.size() + 1, "[%s] %-5s [%s:%d] %s: ", time_text.c_str(), level_names[idx], base,
                 line, fn);
    return out;
}

// Bytes the log holds, counting what stdio has not written yet, so that the
// size limit holds even between flushes. -1 when the descriptor cannot be read.
int64_t log_size_locked(struct stat *st) {
    FILE *f = g_log_file.get();
    if (fstat(fileno(f), st) != 0)
        return -1;
    return (int64_t)st->st_size + (int64_t)__fpending(f);
}

void rotate_if_needed_locked() {
    if (g_max_size_bytes <= 0 || !g_log_file)
        return;
    struct stat fd_st {};
    int64_t size = log_size_locked(&fd_st);
    if (size < g_max_size_bytes)
        return;
    // The size comes from our descriptor (cheaper than a path lookup per record).
    // When the path no longer names that file, another process sharing the log
    // has rotated it (or it was moved or deleted): follow the path instead of
    // rotating a second time and pushing a small fresh log into the backups.
    struct stat path_st {};
    if (lstat(g_log_path.c_str(), &path_st) != 0 || path_st.st_dev != fd_st.st_dev ||
        path_st.st_ino != fd_st.st_ino) {
        g_log_file.reset();
        g_log_file = open_log_file(g_log_path.c_str());
        if (!g_log_file) {
            g_log_path.clear();
            return;
        }
        size = log_size_locked(&fd_st);
        if (size < g_max_size_bytes)
            return;
    }
    g_log_file.reset();  // flushes what is buffered into the file about to become backup 1
    const std::string &path = g_log_path;
    if (g_max_backups > 0) {
        unlink((path + "." + std::to_string(g_max_backups)).c_str());
        for (int n = g_max_backups - 1; n >= 1; --n)
            rename((path + "." + std::to_string(n)).c_str(), (path + "." + std::to_string(n + 1)).c_str());
        rename(path.c_str(), (path + ".1").c_str());
    } else {
        unlink(path.c_str());
    }
    g_log_file = open_log_file(path.c_str());
    if (!g_log_file) {
        // The log stays closed for good: nothing on the terminal mid-run.
        g_log_path.clear();
        return;
    }
    fprintf(g_log_file.get(), "=== Log rotated: %s ===\n", local_time_text().c_str());
    fflush(g_log_file.get());
}

void write_record_locked(int level, const std::string &head, std::string_view body) {
    if (!g_log_file)
        return;
    std::optional<std::string> redacted = g_redactor ? g_redactor(body) : redact_sensitive_text(body);
    rotate_if_needed_locked();
    FILE *f = g_log_file.get();
    if (!f)
        return;
    std::string_view text = redacted ? std::string_view(*redacted) : body;
    fwrite(head.data(), 1, head.size(), f);
    fwrite(text.data(), 1, text.size(), f);
    fputc('\n', f);
    if (g_always_flush || level >= LOG_LEVEL_WARN)
        fflush(f);
}

std::string format_message(const char *fmt, va_list ap) {
    char msg[kMessageBytes];
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    if (n < 0)
        return {};
    return std::string(msg, (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1);
}

struct InLogScope {
    InLogScope() { t_in_log = true; }
    ~InLogScope() {
        t_pending.clear();
        t_in_log = false;
    }
};

}  // namespace

int mkdir_p(const char *path) {
    if (!path || !*path)
        return -1;
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    auto make_one = [](const std::string &part) -> int {
        if (mkdir(part.c_str(), 0700) == 0)
            return 0;
        int err = errno;
        if (err == EEXIST) {
            struct stat st {};
            if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return 0;
            err = ENOTDIR;  // a file of that name: "exists" would be a false success
        }
        fprintf(stderr, "Failed to create directory '%s': %s\n", part.c_str(), errno_text(err).c_str());
        return -1;
    };
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/' && p[i - 1] != '/' && make_one(p.substr(0, i)) != 0)
            return -1;
    }
    return make_one(p);
}

int log_private_dir_ensure(const char *dir) {
    if (!dir || !*dir)
        return -1;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return -1;
    // lstat: a symbolic link planted at that name is refused, not followed.
    struct stat st {};
    if (lstat(dir, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return -1;
    return 0;
}

int log_init_with_path(const char *path) {
    if (!path)
        return -1;
    try {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_file.reset();
        g_log_path.clear();
        FilePtr f = open_log_file(path);
        if (!f) {
            fprintf(stderr, "Failed to open log file: %s: %s\n", path, errno_text(errno).c_str());
            return -1;
        }
        g_log_path = path;
        g_log_file = std::move(f);
        fprintf(g_log_file.get(), "\n=== Log started: %s (PID: %d) ===\n", local_time_text().c_str(), (int)getpid());
        fflush(g_log_file.get());
        return 0;
    } catch (...) {
        return -1;
    }
}

// The per-user last resort: a folder only this user can own, never a fixed
// name in the shared /tmp that anyone could have prepared as a symbolic link.
static int choose_private_path(std::string *out) {
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        std::string dir = std::string(xdg) + "/vornix";
        if (log_private_dir_ensure(dir.c_str()) == 0) {
            *out = dir + "/vornix.log";
            return 0;
        }
    }
    std::string dir = "/tmp/vornix-" + std::to_string((unsigned long)geteuid());
    if (log_private_dir_ensure(dir.c_str()) == 0) {
        *out = dir + "/vornix.log";
        return 0;
    }
    fprintf(stderr, "Warning: Failed to create log directory: %s\n", dir.c_str());
    return -1;
}

static int choose_log_path(std::string *out) {
    const char *env_path = getenv("VORNIX_LOG_PATH");
    if (env_path && *env_path) {
        std::string path = env_path;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            std::string dir = path.substr(0, slash);
            if (mkdir_p(dir.c_str()) != 0)
                fprintf(stderr, "Warning: Failed to create log directory: %s\n", dir.c_str());
        }
        *out = path;
        return 0;
    }
    const char *env_dir = getenv("VORNIX_LOG_DIR");
    if (env_dir && *env_dir) {
        if (mkdir_p(env_dir) == 0) {
            *out = std::string(env_dir) + "/vornix.log";
            return 0;
        }
        fprintf(stderr, "Warning: Failed to create log directory: %s\n", env_dir);
    }
    // No-storage mode promises no files: only an explicitly given location is used.
    if (data_dir_is_no_storage_mode())
        return -1;
    std::string path;
    if (data_dir_ensure("logs") == 0 && data_dir_build_path(&path, "logs/vornix.log") == 0) {
        *out = path;
        return 0;
    }
    const char *home = getenv("HOME");
    if (home && *home) {
        std::string dir = std::string(home) + "/.local/share/vornix/logs";
        if (mkdir_p(dir.c_str()) == 0) {
            *out = dir + "/vornix.log";
            return 0;
        }
    }
    return choose_private_path(out);
}

int log_init() {
    try {
        std::string path;
        if (choose_log_path(&path) != 0)
            return -1;
        const char *flush = getenv("VORNIX_LOG_FLUSH");
        if (flush && strcmp(flush, "always") == 0)
            log_set_flush_mode(1);
        return log_init_with_path(path.c_str());
    } catch (...) {
        return -1;
    }
}

void log_set_level(int level) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_min_level.store(level, std::memory_order_relaxed);
}

void log_set_rotation_bytes(int64_t max_bytes, int max_backups) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_max_size_bytes = max_bytes;
    g_max_backups = max_backups;
}

void log_set_rotation(int size_mb, int max_backups) {
    log_set_rotation_bytes((int64_t)size_mb * 1048576, max_backups);
}

void log_set_session_id(const char *session_id) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!session_id) {
        g_session_id[0] = '\0';
        return;
    }
    size_t n = strnlen(session_id, kSessionIdBytes - 1);
    memcpy(g_session_id, session_id, n);
    g_session_id[n] = '\0';
}

void log_set_flush_mode(int always_flush) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_always_flush = always_flush ? 1 : 0;
}

void log_set_redactor_for_testing(LogRedactFn fn) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_redactor = fn;
}

bool log_level_enabled(int level) { return level >= g_min_level.load(std::memory_order_relaxed); }

void log_message(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    if (level < g_min_level.load(std::memory_order_relaxed) || !fmt)
        return;
    try {
        if (t_in_log) {
            // This thread already holds g_log_mutex (redaction is logging): queue
            // the record; log_message writes it after the current one.
            if (!g_log_file || t_pending.size() >= kMaxPendingRecords)
                return;
            va_list ap;
            va_start(ap, fmt);
            std::string body = format_message(fmt, ap);
            va_end(ap);
            t_pending.push_back({level, build_head(level, file, line, func), std::move(body)});
            return;
        }
        std::lock_guard<std::mutex> lock(g_log_mutex);
        if (!g_log_file)
            return;
        va_list ap;
        va_start(ap, fmt);
        std::string body = format_message(fmt, ap);
        va_end(ap);
        std::string head = build_head(level, file, line, func);
        InLogScope scope;
        write_record_locked(level, head, body);
        // Queued records are redacted here too, outside the redaction call that
        // issued them; any they queue in turn count against the same budget.
        for (size_t written = 0; written < kMaxPendingRecords && !t_pending.empty(); ++written) {
            PendingRecord rec = std::move(t_pending.front());
            t_pending.erase(t_pending.begin());
            write_record_locked(rec.level, rec.head, rec.body);
        }
    } catch (...) {
        // Out of memory while logging: the record is lost, the caller goes on.
    }
}

void log_flush() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_file)
        fflush(g_log_file.get());
}

void log_shutdown() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!g_log_file)
        return;
    fprintf(g_log_file.get(), "=== Log ended: %s ===\n\n", local_time_text().c_str());
    fflush(g_log_file.get());
    g_log_file.reset();
    g_log_path.clear();
}

std::string log_current_path() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log_file ? g_log_path : std::string();
}
