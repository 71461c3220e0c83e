#pragma once
// Process-wide log file: one record per line, redacted, rotated by size.
// The lowest module of the program: it includes nothing of ours, so every
// other module can log. Whoever opens the log gives it its path and the
// redaction to apply.
//
// Records issued before the first open are held in memory (the newest 1000,
// at most 256 KiB of them) and written, redacted, when the log opens: so what
// start-up says before it knows where the log goes is not lost. Records issued
// after log_shutdown are dropped.

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum LogLevel : int {
    LOG_LEVEL_FINE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_ERROR = 4,
};

// Turns a message into what may be written: the masked copy, or nullopt to
// write the message as it is. Called with the log's lock held: it may log
// (those records are written after the one being redacted), but must not open
// or close the log.
using LogRedactFn = std::optional<std::string> (*)(std::string_view text);

struct LogOptions {
    const char *path = nullptr;    // the file, appended to; its folder must exist
    LogRedactFn redact = nullptr;  // applied to every message; nullptr writes messages as given
    bool always_flush = false;     // flush after every record, not only after WARN and ERROR
};

// The most records, and bytes of them, held from before the first open.
inline constexpr size_t LOG_EARLY_MAX_RECORDS = 1000;
inline constexpr size_t LOG_EARLY_MAX_BYTES = 256 * 1024;

// Opens opts.path for appending (a new file is private to the user; a
// symbolic link there is refused) and writes the records held from before
// the first open. 0, or -1 with the reason on stderr.
int log_open(const LogOptions &opts);
// log_open of exactly this path, without redaction and without always
// flushing (tests point the log at a scratch file this way); 0 or -1.
int log_init_with_path(const char *path);
void log_set_level(int level);
void log_set_rotation(int size_mb, int max_backups);
// Copies at most 63 bytes; nullptr clears it.
void log_set_session_id(const char *session_id);
void log_set_flush_mode(int always_flush);
void log_message(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void log_flush();
// Writes the closing line and closes the file. Held records that no open
// wrote are discarded, and from now on records are dropped until a log opens.
void log_shutdown();
// The path of the open log, or empty when none is open (copy, thread-safe).
std::string log_current_path();

// log_set_rotation with the size in bytes (tests use sizes under 1 MiB); a size
// of 0 or less turns rotation off, fewer than 1 backup keeps none.
void log_set_rotation_bytes(int64_t max_bytes, int max_backups);

// Returns the logger to the state a process starts in: closed, level INFO,
// rotation 10 MiB x 5, no session id, records held until the next open.
// Tests use it to start each case afresh.
void log_reset();

// True when a record of this level would be written now. The macros below
// test it first, so the arguments of a record that is filtered out (a dump of
// a large tool result, say) are never computed.
bool log_level_enabled(int level);

#define VORNIX_LOG_AT(level, ...)                                              \
    do {                                                                       \
        if (log_level_enabled(level))                                          \
            log_message(level, __FILE__, __LINE__, __func__, __VA_ARGS__);     \
    } while (0)
#define LOG_FINE(...) VORNIX_LOG_AT(LOG_LEVEL_FINE, __VA_ARGS__)
#define LOG_DEBUG(...) VORNIX_LOG_AT(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) VORNIX_LOG_AT(LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) VORNIX_LOG_AT(LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_ERROR(...) VORNIX_LOG_AT(LOG_LEVEL_ERROR, __VA_ARGS__)
