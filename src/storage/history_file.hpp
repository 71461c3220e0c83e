#pragma once
// The input history file: every line the user submits in the terminal
// interface, one entry per line, oldest first, so that history browsing and
// search reach across sessions. A line feed inside an entry is stored as the
// two characters backslash and n. The file is only ever appended to.
//
// The file is private to the user (created 0600) and never holds a credential:
// a line that sets a provider key, or that carries a recognisable secret, is
// stored with the value masked.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Entries loaded when VORNIX_HISTORY_MAX is unset or out of range.
inline constexpr int HISTORY_FILE_DEFAULT_MAX = 100;

struct HistoryFileClose {
    void operator()(FILE *f) const { fclose(f); }
};

struct HistoryFile {
    std::string path;                                    // own copy
    std::unique_ptr<FILE, HistoryFileClose> file;        // append mode, line-buffered
};

// The path of the file: VORNIX_HISTORY_FILE_PATH when non-empty; the data
// directory's "input_history.txt" when that directory exists or can be made;
// $XDG_DATA_HOME/vornix/input_history.txt; $HOME/.local/share/vornix/input_history.txt;
// "./input_history.txt".
std::string history_file_default_path();

// Opens the file at path (nullptr or empty: the default path) for appending,
// creating missing parent folders; nullptr when it cannot be opened (logged).
std::unique_ptr<HistoryFile> history_file_open(const char *path);
// Closes the file and frees the handle; accepts nullptr.
void history_file_close(std::unique_ptr<HistoryFile> file);

// Appends one entry (secrets masked, line feeds escaped) and flushes. 0, also
// when nothing is written (no handle, no or empty text); -1 when the write fails.
int history_file_append(HistoryFile *file, const char *text);

// The last max_count lines of the file, oldest first, unescaped and masked
// (a file written by an older version may hold what it did not mask), without
// a trailing carriage return; empty lines count towards max_count but are not
// returned. Empty when there is nothing (no handle, max_count <= 0, an
// unreadable or empty file).
std::vector<std::string> history_file_load_recent(HistoryFile *file, int max_count);

// VORNIX_HISTORY_MAX when it is a number from 1 to 99999, else 100.
int history_file_max_entries();

// text with every credential replaced whole, none of its bytes kept: the
// value of "/provider edit NAME FIELD VALUE" (anywhere in the text) when FIELD
// carries a credential ("key", "api_key", "apikey", "api-key", "token",
// "secret", "password", "headers", ...), of "NAME=VALUE" words and "--NAME
// VALUE" options with such a name, and recognisable secrets become "***"; the
// credentials this run knows become "[REDACTED]".
std::string history_file_mask_secrets(std::string_view text);
