#pragma once
// Process-wide log file: one record per line, redacted, rotated by size.
// Records issued before log_init (or after log_shutdown) are dropped.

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

// Chooses the path from the environment and opens it; 0 or -1 (the program runs on without a log).
int log_init();
// Opens exactly this path for appending; 0 or -1.
int log_init_with_path(const char *path);
void log_set_level(int level);
void log_set_rotation(int size_mb, int max_backups);
// Copies at most 63 bytes; nullptr clears it.
void log_set_session_id(const char *session_id);
void log_set_flush_mode(int always_flush);
void log_message(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void log_flush();
// Writes the closing line and closes the file.
void log_shutdown();
// Creates the directory and its parents; 0 or -1 (message on stderr).
int mkdir_p(const char *path);
// The path of the open log, or empty when none is open (copy, thread-safe).
std::string log_current_path();

// log_set_rotation with the size in bytes (tests use sizes under 1 MiB); a size
// of 0 or less turns rotation off, fewer than 1 backup keeps none.
void log_set_rotation_bytes(int64_t max_bytes, int max_backups);
// Creates dir with mode 0700 unless it exists; 0 only when it then is a real
// directory (not a symbolic link) owned by this user, else -1.
int log_private_dir_ensure(const char *dir);
// Test hook: replaces the redaction of message text; nullptr restores
// redact_sensitive_text.
using LogRedactFn = std::optional<std::string> (*)(std::string_view text);
void log_set_redactor_for_testing(LogRedactFn fn);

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
