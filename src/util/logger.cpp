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

// Records issued before the first open, oldest first from g_early_first on,
// unredacted until the open says how to redact them. g_holding ends at the
// first open or shutdown. All of these are constant-initialised, so a record
// issued while other files' statics are being built is held safely.
bool g_holding = true;
std::vector<PendingRecord> g_early;
size_t g_early_first = 0;
size_t g_early_bytes = 0;
size_t g_early_dropped = 0;

// Defined after the globals it touches, so destroyed before them: a record
// issued from another file's static destructor then finds holding off and
// never reaches the destroyed queue. Held records are discarded at exit.
struct EarlyRecordsAtExit {
    ~EarlyRecordsAtExit() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_holding = false;
        g_early.clear();
        g_early_first = 0;
    }
} g_early_at_exit;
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
// a new file is private to the user, and an existing one must be a regular
// file of the user's (EPERM otherwise: a FIFO would block every record, and
// someone else's file is not ours to fill). nullptr with errno set on failure.
FilePtr open_log_file(const char *path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return nullptr;
    }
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
    std::optional<std::string> redacted = g_redactor ? g_redactor(body) : std::nullopt;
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

// Writes one record, then the records its redaction issued. Queued records
// are redacted here too, outside the redaction call that issued them; any
// they queue in turn count against the same budget.
void write_with_pending_locked(int level, const std::string &head, std::string_view body) {
    InLogScope scope;
    write_record_locked(level, head, body);
    for (size_t written = 0; written < kMaxPendingRecords && !t_pending.empty(); ++written) {
        PendingRecord rec = std::move(t_pending.front());
        t_pending.erase(t_pending.begin());
        write_record_locked(rec.level, rec.head, rec.body);
    }
}

// Keeps a record for the first open, dropping the oldest beyond the bounds.
// Dropped slots are compacted away once they are half of the vector, so each
// record costs constant time on average.
void hold_early_locked(int level, std::string head, std::string body) {
    g_early_bytes += head.size() + body.size();
    g_early.push_back({level, std::move(head), std::move(body)});
    while (g_early_first < g_early.size() &&
           (g_early.size() - g_early_first > LOG_EARLY_MAX_RECORDS || g_early_bytes > LOG_EARLY_MAX_BYTES)) {
        PendingRecord &oldest = g_early[g_early_first++];
        g_early_bytes -= oldest.head.size() + oldest.body.size();
        oldest = PendingRecord{};
        g_early_dropped++;
    }
    if (g_early_first > 0 && g_early_first * 2 >= g_early.size()) {
        g_early.erase(g_early.begin(), g_early.begin() + (std::ptrdiff_t)g_early_first);
        g_early_first = 0;
    }
}

void discard_early_locked() {
    g_holding = false;
    g_early.clear();
    g_early.shrink_to_fit();
    g_early_first = 0;
    g_early_bytes = 0;
    g_early_dropped = 0;
}

// Writes what was held, oldest first, after a line that says how many of the
// oldest had to go.
void write_early_locked() {
    if (g_early_dropped > 0) {
        std::string note = std::to_string(g_early_dropped) +
                           " records issued before the log opened were dropped; the newest " +
                           std::to_string(g_early.size() - g_early_first) + " follow";
        write_with_pending_locked(LOG_LEVEL_WARN, build_head(LOG_LEVEL_WARN, __FILE__, __LINE__, __func__),
                                  "[Log] " + note);
    }
    for (size_t i = g_early_first; i < g_early.size(); i++)
        write_with_pending_locked(g_early[i].level, g_early[i].head, g_early[i].body);
    discard_early_locked();
}

}  // namespace

int log_open(const LogOptions &opts) {
    if (!opts.path)
        return -1;
    try {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_file.reset();
        g_log_path.clear();
        FilePtr f = open_log_file(opts.path);
        if (!f) {
            // O_NOFOLLOW reports a link as ELOOP, whose text names no link.
            int err = errno;
            fprintf(stderr, "Failed to open log file: %s: %s\n", opts.path,
                    err == ELOOP   ? "it is a symbolic link; nothing is written through it"
                    : err == EPERM ? "it is not a regular file of this user"
                                   : errno_text(err).c_str());
            return -1;
        }
        g_log_path = opts.path;
        g_log_file = std::move(f);
        g_redactor = opts.redact;
        g_always_flush = opts.always_flush ? 1 : 0;
        fprintf(g_log_file.get(), "\n=== Log started: %s (PID: %d) ===\n", local_time_text().c_str(), (int)getpid());
        if (g_holding)
            write_early_locked();
        fflush(g_log_file.get());
        return 0;
    } catch (...) {
        return -1;
    }
}

int log_init_with_path(const char *path) {
    LogOptions opts;
    opts.path = path;
    return log_open(opts);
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
        if (!g_log_file && !g_holding)
            return;
        va_list ap;
        va_start(ap, fmt);
        std::string body = format_message(fmt, ap);
        va_end(ap);
        std::string head = build_head(level, file, line, func);
        if (!g_log_file) {
            hold_early_locked(level, std::move(head), std::move(body));
            return;
        }
        write_with_pending_locked(level, head, body);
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
    discard_early_locked();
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

void log_reset() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_file) {
        fprintf(g_log_file.get(), "=== Log ended: %s ===\n\n", local_time_text().c_str());
        fflush(g_log_file.get());
    }
    g_log_file.reset();
    g_log_path.clear();
    discard_early_locked();
    g_holding = true;
    g_min_level.store(LOG_LEVEL_INFO, std::memory_order_relaxed);
    g_max_size_bytes = 10485760;
    g_max_backups = 5;
    g_session_id[0] = '\0';
    g_always_flush = 0;
    g_redactor = nullptr;
}
