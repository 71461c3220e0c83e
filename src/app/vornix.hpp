#pragma once
// The program's entry point: turns the command line and environment into one
// run, and gives the logger its file.

#include <optional>
#include <string>
#include <string_view>

// Runs the program; the result is the process exit status.
int vornix_main(int argc, char **argv);

// Chooses the log file from the environment (VORNIX_LOG_PATH, else
// VORNIX_LOG_DIR, else the data directory's logs/, else
// ~/.local/share/vornix/logs, else a folder private to the user under
// $XDG_RUNTIME_DIR or /tmp), creates its folder, and opens it with secret
// redaction (VORNIX_LOG_FLUSH=always flushes every record). 0; 1 when no
// log is wanted (no-storage mode names no location); or -1 with the reason on
// stderr. Without a log the program runs on.
int vornix_log_open();
// The log's redactor: a message masked as the input history masks what the
// user typed (a key set with "/provider edit" or "api_key=..." goes whole),
// like every secret the redaction recognises or knows; nullopt when memory
// runs out.
std::optional<std::string> vornix_log_redact(std::string_view message);
// Creates dir with mode 0700 unless it exists; 0 only when it then is a real
// directory (not a symbolic link) owned by this user, else -1.
int vornix_private_dir_ensure(const char *dir);
