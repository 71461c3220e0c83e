#pragma once
// The file-search overlay (Ctrl+F): a pop-up that lists the files below a
// directory and filters them fuzzily as the user types.
//
// The listing is fd, else rg --files, else find, always started from an
// argument vector (the directory is one element, never part of a shell line)
// as the leader of its own process group. It streams in while the overlay is
// open: the start waits only briefly for the first paths, the interface
// collects the rest each frame with file_search_poll, and closing the overlay
// or starting another listing kills the whole group. At most
// FILE_SEARCH_MAX_PATHS paths are kept, so filtering on every key stays cheap.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/overlay_list.hpp"

class ChildProcess;

inline constexpr size_t FILE_SEARCH_MAX_PATHS = 500;
inline constexpr size_t FILE_SEARCH_MAX_PATH_BYTES = 1023;
inline constexpr int FILE_SEARCH_LISTING_TIMEOUT_MS = 3000;
// How long file_search_start waits for the listing before it shows what it has.
inline constexpr int FILE_SEARCH_FIRST_WAIT_MS = 100;

struct FileSearchResult {
    std::string path;
    int score = 0;
    bool operator==(const FileSearchResult &) const = default;
};

// The listing programs found on PATH.
struct FileSearchTools {
    bool detected = false;
    std::string fd;  // "fd" or "fdfind" (Debian's name); empty when neither is there
    bool rg = false;
    bool fzf = false;  // only reported
};

// A running listing: the child, its unfinished last line and its deadline.
struct FileSearchListing {
    std::unique_ptr<ChildProcess> child;
    std::string partial;
    bool zero_terminated = false;  // names end only at a zero byte
    std::chrono::steady_clock::time_point deadline;
    bool running = false;
    FileSearchListing();
    ~FileSearchListing();
    FileSearchListing(FileSearchListing &&) noexcept;
    FileSearchListing &operator=(FileSearchListing &&) noexcept;
};

struct FileSearch {
    std::string query;
    std::vector<FileSearchResult> results;
    OverlaySelection sel;
    OverlayRect rect;
    OverlayWindowPtr win;
    std::string base_dir;  // empty: "."
    int listing_timeout_ms = FILE_SEARCH_LISTING_TIMEOUT_MS;
    std::vector<std::string> cache;
    bool cache_ready = false;  // the listing has ended
    FileSearchTools tools;
    FileSearchListing listing;
    bool active = false;
    bool colors = true;  // set by the caller: draw with the theme's pairs
};

// --- Pure parts -----------------------------------------------------------

// The fuzzy score of path for query: the query's characters matched in order
// from the left, compared lower-cased; each match +10, +5 when the previous
// path character matched too, +10 at the start of the path or after "-", "/"
// or "_", -1 when its case differs; then minus the path length / 100, at
// least 1. 0 when path does not hold every query character in order; 1 for
// an empty query.
int file_search_score(std::string_view query, std::string_view path);
// The paths that match, best first (equal scores by path, ignoring case), at
// most limit of them.
std::vector<FileSearchResult> file_search_rank(std::string_view query, std::span<const std::string> paths,
                                               size_t limit = FILE_SEARCH_MAX_PATHS);

// The listing programs on the given PATH value (nullptr: the environment's).
FileSearchTools file_search_detect_tools(const char *path_env);
// The listing's argument vector for dir (empty: "."); a directory that
// begins with "-" is passed as "./-..." so that no lister takes it for an option.
std::vector<std::string> file_search_listing_argv(const FileSearchTools &tools, std::string_view dir);

// --- The listing ----------------------------------------------------------

// Stops any listing still running in l and starts argv as the leader of a
// new process group; 0, or -1 when it cannot be started (logged). A
// zero_terminated listing ends each name with a zero byte only (the listers
// of file_search_listing_argv do, so a name may hold a line feed); otherwise
// a line feed ends one too.
int file_search_listing_start(FileSearchListing *l, const std::vector<std::string> &argv, int timeout_ms,
                              bool zero_terminated = false);
// Reads what the listing has written, waiting at most wait_ms for more, and
// appends the paths (cut to 1023 bytes,
// a leading "./" removed) to paths, up to cap. The listing ends (its group
// killed, the child reaped) at the cap, at its end of output, or at its
// deadline. The number of paths added.
size_t file_search_listing_read(FileSearchListing *l, std::vector<std::string> *paths, size_t cap,
                                int wait_ms);
// Kills the listing's process group and reaps it; a listing already ended is left alone.
void file_search_listing_stop(FileSearchListing *l);
// The process group of the running listing, or -1.
int file_search_listing_pgid(const FileSearchListing *l);

// --- The overlay ----------------------------------------------------------

// Where the pop-up goes on a screen of rows x cols.
OverlayRect file_search_geometry(int rows, int cols);
// Rows of results the pop-up shows (height - 4, at least 1).
int file_search_visible_rows(const FileSearch *fs);

void file_search_init(FileSearch *fs);
// Stops the listing and frees everything; the state can be started again.
void file_search_free(FileSearch *fs);

// Opens the pop-up for a screen of rows x cols over base_dir (nullptr or
// empty: "."), empties the query, starts a new listing (killing one still
// running) and waits up to 100 ms for its first paths. 0, or -1 when the
// window cannot be created.
int file_search_start(FileSearch *fs, int rows, int cols, const char *base_dir);
// Collects more of a running listing, waiting at most wait_ms; re-filters
// when paths arrived. 1 when the results changed, 0 otherwise.
int file_search_poll(FileSearch *fs, int wait_ms);
// The listing's output descriptor for the caller's poll(), or -1 when no
// listing runs.
int file_search_listing_fd(const FileSearch *fs);

// Handles one key: OVERLAY_KEY_SELECT, OVERLAY_KEY_CANCEL or
// OVERLAY_KEY_HANDLED. After Esc, next gives the following key (none: cancel).
int file_search_process_key(FileSearch *fs, OverlayKey key, const OverlayNextKey &next);

// What the pop-up shows now.
OverlayFrame file_search_frame(const FileSearch *fs);
// Draws the pop-up and queues it for the next screen update.
void file_search_render(FileSearch *fs);
// The selected path (owned by fs), or nullptr when there is none.
const std::string *file_search_get_selected(const FileSearch *fs);
// Kills the listing and removes the window; the query and results stay
// until the next start. The caller redraws what was beneath.
void file_search_stop(FileSearch *fs);

// Query edits re-filter and return the selection to the first result.
void file_search_update_pattern(FileSearch *fs, std::string_view pattern);
void file_search_add_char(FileSearch *fs, char c);
void file_search_backspace(FileSearch *fs);
void file_search_clear_pattern(FileSearch *fs);
void file_search_delete_word(FileSearch *fs);
void file_search_select_next(FileSearch *fs);
void file_search_select_prev(FileSearch *fs);
void file_search_page_down(FileSearch *fs);
void file_search_page_up(FileSearch *fs);
