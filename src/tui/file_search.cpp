/*
 * Runs the Ctrl+F file finder: a child process lists files under a directory, its zero-terminated
 * output is read without blocking into a capped path cache, and each query edit re-ranks the cache
 * with a greedy fuzzy score. file_search_start stops any old listing, opens the window, starts a
 * new listing and waits briefly for the first paths. The caller then calls file_search_poll each
 * frame until the listing ends, and feeds keys through file_search_process_key. Every query change
 * goes through refilter, which rebuilds results and moves the selection to the top;
 * file_search_poll instead keeps the selected path in place. file_search_stop and file_search_free
 * kill the listing's process group before the window goes.
 */
#include "tui/file_search.hpp"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <strings.h>

#include "util/child_process.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// ASCII-only lower-casing, so bytes of multi-byte UTF-8 characters compare unchanged and only A-Z
// match their lower-case forms.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A match here earns the word-start bonus: index 0, or just after '-', '/' or '_'. In "src/fs.c",
// index 4 ('f') qualifies but index 5 does not.
bool word_start(std::string_view path, size_t i) {
    if (i == 0)
        return true;
    char p = path[i - 1];
    return p == '-' || p == '/' || p == '_';
}

bool is_executable_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Walks each colon-separated element of PATH, including the last one with no colon after it. A
// null or empty value yields one empty element, so only the current directory is tried.
bool on_path(const char *path_env, const char *name) {
    std::string_view rest = path_env ? path_env : "";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty element means the current directory, as for the shell.
        std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + name;
        if (is_executable_file(candidate))
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

// false when the path could not be stored.
bool add_path(std::vector<std::string> *paths, std::string_view line) {
    if (line.size() >= 2 && line[0] == '.' && line[1] == '/')
        line.remove_prefix(2);
    if (line.empty())
        return true;
    try {
        paths->emplace_back(utf8_head(line, FILE_SEARCH_MAX_PATH_BYTES));
    } catch (const std::exception &) {
        LOG_WARN("[FileSearch] Failed to expand cache at %zu paths", paths->size());
        return false;
    }
    return true;
}

// The only way query edits reach results, so every edit also resets the selection to the first row
// and its scroll.
void refilter(FileSearch *fs) {
    fs->results = file_search_rank(fs->query, fs->cache);
    overlay_selection_first(&fs->sel);
}

}  // namespace

// Matching is greedy: each query character takes the first fitting path character after the
// previous match, with no search for a better alignment. Query "ab" on "xa/ab" takes 'a' at 1 and
// 'b' at 4, scoring 20 rather than the 35 the final "ab" would give. Query "fs" on "src/fs.c"
// scores 10+10 for 'f' after '/', then 10+5 for the adjacent 's', giving 35.
int file_search_score(std::string_view query, std::string_view path) {
    if (query.empty())
        return 1;
    int score = 0;
    size_t q = 0;
    bool prev_matched = false;
    for (size_t i = 0; i < path.size() && q < query.size(); ++i) {
        if (lower(path[i]) != lower(query[q])) {
            prev_matched = false;
            continue;
        }
        score += 10;
        if (prev_matched)
            score += 5;
        if (word_start(path, i))
            score += 10;
        // Case-insensitive matches still count, but one less, so "F" typed against "f" ranks below
        // an exact "F".
        if (path[i] != query[q])
            score -= 1;
        ++q;
        prev_matched = true;
    }
    if (q < query.size())
        return 0;
    // Long paths lose a point per 100 bytes, e.g. 250 bytes costs 2, and the floor of 1 keeps any
    // full match above the 0 that means no match.
    score -= (int)(path.size() / 100);
    return std::max(score, 1);
}

// Scores every path, keeps those above 0, then orders them with better. The limit is applied after
// scoring, so the best limit matches of the whole cache are kept, not the first limit found.
std::vector<FileSearchResult> file_search_rank(std::string_view query, std::span<const std::string> paths,
                                               size_t limit) {
    std::vector<FileSearchResult> out;
    // The try covers both the reserve and each push_back. An allocation failure leaves out holding
    // the matches ranked so far, and those are still sorted and returned.
    try {
        out.reserve(std::min(paths.size(), limit));
        for (const std::string &p : paths) {
            int s = file_search_score(query, p);
            if (s > 0)
                out.push_back({p, s});
        }
    } catch (const std::exception &) {
        // What was ranked before memory ran out is still shown.
        LOG_WARN("[FileSearch] Failed to expand results after %zu", out.size());
    }
    // Orders by score descending, then by strcasecmp, then by bytes. "README" and "readme" tie
    // under strcasecmp, so byte order puts "README" first and the order stays fixed from one call
    // to the next.
    auto better = [](const FileSearchResult &a, const FileSearchResult &b) {
        if (a.score != b.score)
            return a.score > b.score;
        int c = strcasecmp(a.path.c_str(), b.path.c_str());
        if (c != 0)
            return c < 0;
        return a.path < b.path;
    };
    // With more matches than the limit, only the first limit places are sorted before the rest is
    // cut off.
    if (out.size() > limit) {
        std::partial_sort(out.begin(), out.begin() + (std::ptrdiff_t)limit, out.end(), better);
        out.resize(limit);
    } else {
        std::sort(out.begin(), out.end(), better);
    }
    return out;
}

// Checks fd before fdfind, so fd wins when both are present; rg and fzf are looked up
// independently. A null argument falls back to the environment's PATH, and a missing PATH then
// checks only the current directory. detected is set so file_search_start runs this only once per
// state.
FileSearchTools file_search_detect_tools(const char *path_env) {
    if (!path_env)
        path_env = std::getenv("PATH");
    FileSearchTools t;
    t.detected = true;
    if (on_path(path_env, "fd"))
        t.fd = "fd";
    else if (on_path(path_env, "fdfind"))
        t.fd = "fdfind";
    t.rg = on_path(path_env, "rg");
    t.fzf = on_path(path_env, "fzf");
    LOG_DEBUG("[FileSearch] Tools: fd=%d, rg=%d, fzf=%d", !t.fd.empty(), t.rg, t.fzf);
    return t;
}

// All three listers get "--" or a leading directory argument, and directories starting with "-"
// get "./" in front, e.g. "-x" becomes "./-x". All three print zero-terminated names, which
// file_search_start relies on by passing zero_terminated true. fd and rg skip .git through their
// own options; find skips it by path pattern.
std::vector<std::string> file_search_listing_argv(const FileSearchTools &tools, std::string_view dir) {
    std::string d = dir.empty() ? std::string(".") : std::string(dir);
    if (d[0] == '-')
        d = "./" + d;
    // Zero-terminated names, so that a file name holding a line feed stays one path.
    // fd holds its output back for up to 100 ms to sort it; the overlay
    // wants the first paths at once and ranks them itself.
    if (!tools.fd.empty())
        return {tools.fd, "--type", "f", "--hidden", "--exclude", ".git", "--color", "never", "--print0",
                "--max-buffer-time", "0", "--", ".", d};
    if (tools.rg)
        return {"rg", "--files", "--hidden", "--null", "--glob", "!.git", "--", d};
    return {"find", d, "-type", "f", "-not", "-path", "*/.git/*", "-print0"};
}

FileSearchListing::FileSearchListing() = default;
FileSearchListing::~FileSearchListing() { file_search_listing_stop(this); }
FileSearchListing::FileSearchListing(FileSearchListing &&) noexcept = default;
// Stops this listing's child first so it is killed and reaped rather than dropped. Exchanging
// running leaves the moved-from listing marked stopped.
FileSearchListing &FileSearchListing::operator=(FileSearchListing &&o) noexcept {
    if (this != &o) {
        file_search_listing_stop(this);
        child = std::move(o.child);
        partial = std::move(o.partial);
        zero_terminated = o.zero_terminated;
        deadline = o.deadline;
        running = std::exchange(o.running, false);
    }
    return *this;
}

// Calling stop first means every early return below leaves l with no child and running false.
// running is set only after every step has succeeded.
int file_search_listing_start(FileSearchListing *l, const std::vector<std::string> &argv, int timeout_ms,
                              bool zero_terminated) {
    file_search_listing_stop(l);
    auto child = std::make_unique<ChildProcess>();
    ChildOptions opts;
    opts.out = CHILD_STREAM_PIPE;
    opts.err = CHILD_STREAM_NULL;
    opts.own_group = true;
    if (child->start(argv, opts) != 0) {
        LOG_WARN("[FileSearch] Could not start %s", argv.empty() ? "(nothing)" : argv[0].c_str());
        return -1;
    }
    // start() can succeed while the exec inside the child fails; the error is reported here, and
    // the child is reaped before giving up.
    if (child->exec_error() != 0) {
        LOG_WARN("[FileSearch] Could not run %s: %s", argv[0].c_str(), strerror(child->exec_error()));
        child->wait();
        return -1;
    }
    // The pipe is made non-blocking so that read in file_search_listing_read returns EAGAIN
    // instead of stalling the interface while the lister is still walking the tree.
    int fd = child->out().get();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG_WARN("[FileSearch] Could not make the listing's pipe non-blocking: %s", strerror(errno));
        return -1;  // the child's destructor kills and reaps it
    }
    try {
        l->partial.clear();
        // Reserving the full per-name limit up front means appending to partial in the read loop
        // never allocates.
        l->partial.reserve(FILE_SEARCH_MAX_PATH_BYTES + 4);
        std::string words;
        for (const std::string &a : argv)
            words += (words.empty() ? "" : " ") + a;
        LOG_DEBUG("[FileSearch] Running: %s", words.c_str());
    } catch (const std::exception &) {
        LOG_WARN("[FileSearch] Out of memory starting the listing");
        return -1;  // the child's destructor kills and reaps it
    }
    l->child = std::move(child);
    l->zero_terminated = zero_terminated;
    // The deadline covers the whole listing, not one read; a negative timeout counts as 0, so the
    // first read that finds no data ends the listing.
    l->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    l->running = true;
    return 0;
}

// Clearing partial matters because the next listing reuses this buffer, and a leftover fragment
// would be glued onto its first name.
void file_search_listing_stop(FileSearchListing *l) {
    if (!l->child)
        return;
    // The group, not only the leader: whatever the lister started dies with it.
    l->child->kill_now();
    if (!l->child->reaped())
        l->child->wait();
    l->child.reset();
    l->partial.clear();
    l->running = false;
}

// The child's pid is returned as the group id because the child leads its own group (own_group).
int file_search_listing_pgid(const FileSearchListing *l) {
    return l->running && l->child ? (int)l->child->pid() : -1;
}

// Each pass stops at the cap, drains up to 64 KiB, or waits in poll. It returns the number of
// paths appended, measured from the size on entry. With wait_ms 0 it drains what is already in the
// pipe and returns at the first EAGAIN, unless the deadline has passed.
size_t file_search_listing_read(FileSearchListing *l, std::vector<std::string> *paths, size_t cap,
                                int wait_ms) {
    size_t before = paths->size();
    if (!l->running || !l->child)
        return 0;
    using clock = std::chrono::steady_clock;
    clock::time_point until = clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    int fd = l->child->out().get();
    char buf[65536];
    while (true) {
        if (paths->size() >= cap) {
            file_search_listing_stop(l);
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bool stored = true;
            // The byte loop also stops at the cap, so bytes after the cap-th name are ignored; the
            // check at the top of the next pass then stops the listing.
            for (ssize_t i = 0; i < n && paths->size() < cap && stored; ++i) {
                char c = buf[i];
                // With zero_terminated set, a line feed is an ordinary name byte, so "a\nb\0"
                // stays one path.
                if (c == '\0' || (c == '\n' && !l->zero_terminated)) {
                    stored = add_path(paths, l->partial);
                    l->partial.clear();
                } else if (l->partial.size() < FILE_SEARCH_MAX_PATH_BYTES + 4) {
                    // Longer names are cut anyway; the bytes past the cut are
                    // dropped. The buffer's capacity was reserved at the start.
                    l->partial.push_back(c);
                }
            }
            if (!stored) {
                file_search_listing_stop(l);
                break;
            }
            continue;
        }
        // End of output. The last name may lack a terminator; add_path ignores it when partial is
        // empty.
        if (n == 0) {
            if (paths->size() < cap)
                add_path(paths, l->partial);  // a last line without its terminator
            file_search_listing_stop(l);
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            LOG_WARN("[FileSearch] Reading the listing failed: %s", strerror(errno));
            file_search_listing_stop(l);
            break;
        }
        clock::time_point now = clock::now();
        if (now >= l->deadline) {
            LOG_WARN("[FileSearch] Listing timed out with %zu paths", paths->size());
            file_search_listing_stop(l);
            break;
        }
        // poll waits only until the earlier of the caller's window and the listing deadline. At
        // least 1 ms is passed because a truncated 0 would make poll return at once and spin the
        // loop.
        clock::time_point stop_at = std::min(until, l->deadline);
        if (now >= stop_at)
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - now).count();
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, (int)std::max<long long>(left, 1));
    }
    return paths->size() - before;
}

// Width is 80% of the columns, centred, from 50 columns up (50*80 = 4000 > 3984): 100 columns give
// width 80 at x 10. Narrower screens get 40 columns centred while cols - 3 > 40 (49 columns: x 4),
// else cols - 4 at x 2. Height is 60% from 17 rows up (20 rows: 12 high at y 4), else 10; it
// shrinks to rows - 4 at y 2 when that would not leave 3 rows spare.
OverlayRect file_search_geometry(int rows, int cols) {
    OverlayRect r;
    if (cols * 80 > 3984) {
        r.width = cols * 80 / 100;
        r.x = (cols - r.width) / 2;
        if (r.width >= cols - 3) {
            r.width = cols - 4;
            r.x = 2;
        }
    } else if (cols - 3 > 40) {
        r.width = 40;
        r.x = (cols - 40) / 2;
    } else {
        r.width = cols - 4;
        r.x = 2;
    }
    r.height = rows * 60 >= 997 ? rows * 60 / 100 : 10;
    if (r.height < rows - 3) {
        r.y = (rows - r.height) / 2;
    } else {
        r.height = rows - 4;
        r.y = 2;
    }
    return r;
}

// The floor of 1 keeps paging and scroll arithmetic working in a pop-up too short for any result
// row.
int file_search_visible_rows(const FileSearch *fs) { return std::max(fs->rect.height - 4, 1); }

void file_search_init(FileSearch *fs) {
    file_search_free(fs);
}

// Leaves colors alone, since the caller sets it, and resets the tools so the next start detects
// them again.
void file_search_free(FileSearch *fs) {
    file_search_listing_stop(&fs->listing);
    fs->win.reset();
    fs->query.clear();
    fs->results.clear();
    fs->cache.clear();
    fs->sel = {};
    fs->rect = {};
    fs->cache_ready = false;
    fs->active = false;
    fs->base_dir.clear();
    fs->tools = {};
    fs->listing_timeout_ms = FILE_SEARCH_LISTING_TIMEOUT_MS;
}

// Stops the old listing before anything can fail. If window creation fails, the previous window,
// query and cache are left as they were.
int file_search_start(FileSearch *fs, int rows, int cols, const char *base_dir) {
    file_search_listing_stop(&fs->listing);
    OverlayRect rect = file_search_geometry(rows, cols);
    OverlayWindowPtr win = overlay_window_create(rect);
    if (!win) {
        LOG_ERROR("[FileSearch] Failed to create popup window");
        return -1;
    }
    fs->win = std::move(win);
    fs->rect = rect;
    fs->base_dir = base_dir ? base_dir : "";
    fs->query.clear();
    fs->cache.clear();
    fs->cache_ready = false;
    if (!fs->tools.detected)
        fs->tools = file_search_detect_tools(nullptr);
    if (file_search_listing_start(&fs->listing, file_search_listing_argv(fs->tools, fs->base_dir),
                                  fs->listing_timeout_ms, true) == 0)
        file_search_listing_read(&fs->listing, &fs->cache, FILE_SEARCH_MAX_PATHS, FILE_SEARCH_FIRST_WAIT_MS);
    // A listing that failed to start, or ended within the first wait, leaves running false, so the
    // cache counts as complete right away.
    fs->cache_ready = !fs->listing.running;
    if (fs->cache_ready)
        LOG_INFO("[FileSearch] Cached %zu files", fs->cache.size());
    // With the empty query every cached path scores 1, so the first screen is the cache in
    // case-insensitive name order.
    refilter(fs);
    fs->active = true;
    LOG_DEBUG("[FileSearch] Started (popup=%dx%d at %d,%d)", rect.width, rect.height, rect.x, rect.y);
    return 0;
}

// Returns 0 when nothing new arrived, even on the call that sees the listing end, since results
// did not change.
int file_search_poll(FileSearch *fs, int wait_ms) {
    if (!fs->listing.running)
        return 0;
    size_t added = file_search_listing_read(&fs->listing, &fs->cache, FILE_SEARCH_MAX_PATHS, wait_ms);
    if (!fs->listing.running) {
        fs->cache_ready = true;
        LOG_INFO("[FileSearch] Cached %zu files", fs->cache.size());
    }
    if (added == 0)
        return 0;
    // Keep the user's place: re-rank, then find the selected path again.
    std::string selected;
    if (fs->sel.selected < (int)fs->results.size())
        selected = fs->results[(size_t)fs->sel.selected].path;
    fs->results = file_search_rank(fs->query, fs->cache);
    if (fs->sel.selected == 0 || selected.empty()) {
        overlay_selection_first(&fs->sel);
        return 1;
    }
    auto it = std::find_if(fs->results.begin(), fs->results.end(),
                           [&](const FileSearchResult &r) { return r.path == selected; });
    fs->sel.selected = it == fs->results.end() ? 0 : (int)(it - fs->results.begin());
    int v = file_search_visible_rows(fs);
    // The view is re-centred only when the selection has left it: with 10 visible rows and
    // selection 25 at scroll 0, scroll becomes 20.
    if (fs->sel.selected < fs->sel.scroll || fs->sel.selected >= fs->sel.scroll + v)
        fs->sel.scroll = std::max(0, fs->sel.selected - v / 2);
    return 1;
}

int file_search_listing_fd(const FileSearch *fs) {
    return fs->listing.running && fs->listing.child ? fs->listing.child->out().get() : -1;
}

// If the assignment throws, the old query is kept and nothing is re-ranked.
void file_search_update_pattern(FileSearch *fs, std::string_view pattern) {
    try {
        fs->query.assign(pattern);
    } catch (const std::exception &) {
        LOG_WARN("[FileSearch] Failed to expand pattern buffer");
        return;
    }
    refilter(fs);
}

void file_search_add_char(FileSearch *fs, char c) {
    try {
        fs->query.push_back(c);
    } catch (const std::exception &) {
        LOG_WARN("[FileSearch] Failed to expand pattern buffer");
        return;
    }
    refilter(fs);
}

// Removes one byte, so a query set through file_search_update_pattern can lose part of a
// multi-byte character.
void file_search_backspace(FileSearch *fs) {
    if (fs->query.empty())
        return;
    fs->query.pop_back();
    refilter(fs);
}

void file_search_clear_pattern(FileSearch *fs) {
    fs->query.clear();
    refilter(fs);
}

// Skips trailing blanks, then the word before them: "foo bar  " becomes "foo ". When nothing would
// be removed, the query is left alone and no re-ranking happens.
void file_search_delete_word(FileSearch *fs) {
    size_t end = fs->query.size();
    while (end > 0 && (fs->query[end - 1] == ' ' || fs->query[end - 1] == '\t'))
        --end;
    while (end > 0 && fs->query[end - 1] != ' ' && fs->query[end - 1] != '\t')
        --end;
    if (end == fs->query.size())
        return;
    fs->query.resize(end);
    refilter(fs);
}

void file_search_select_next(FileSearch *fs) {
    overlay_selection_next(&fs->sel, (int)fs->results.size(), file_search_visible_rows(fs));
}
void file_search_select_prev(FileSearch *fs) {
    overlay_selection_prev(&fs->sel, (int)fs->results.size(), file_search_visible_rows(fs));
}
void file_search_page_down(FileSearch *fs) {
    overlay_selection_page_down(&fs->sel, (int)fs->results.size(), file_search_visible_rows(fs));
}
void file_search_page_up(FileSearch *fs) {
    overlay_selection_page_up(&fs->sel, (int)fs->results.size(), file_search_visible_rows(fs));
}

// curses function keys take the first switch and always return HANDLED unless the key is Enter.
// Plain codes then go to the second switch, and any byte not listed there is typed only when it is
// printable ASCII 32..126.
int file_search_process_key(FileSearch *fs, OverlayKey key, const OverlayNextKey &next) {
    if (key.is_key) {
        switch (key.code) {
        case KEY_BACKSPACE: file_search_backspace(fs); break;
        case KEY_DOWN: file_search_select_next(fs); break;
        case KEY_NPAGE: file_search_page_down(fs); break;
        case KEY_UP: file_search_select_prev(fs); break;
        case KEY_PPAGE: file_search_page_up(fs); break;
        case KEY_ENTER: return OVERLAY_KEY_SELECT;
        default: break;
        }
        return OVERLAY_KEY_HANDLED;
    }
    switch (key.code) {
    case '\n': case '\r': return OVERLAY_KEY_SELECT;
    case 127: case 8: file_search_backspace(fs); return OVERLAY_KEY_HANDLED;
    case 12: case 21: file_search_clear_pattern(fs); return OVERLAY_KEY_HANDLED;  // Ctrl+L, Ctrl+U
    case 11: refilter(fs); return OVERLAY_KEY_HANDLED;                            // Ctrl+K
    case 14: file_search_select_next(fs); return OVERLAY_KEY_HANDLED;             // Ctrl+N
    case 16: file_search_select_prev(fs); return OVERLAY_KEY_HANDLED;             // Ctrl+P
    case 4: file_search_page_down(fs); return OVERLAY_KEY_HANDLED;                // Ctrl+D
    case 27: {
        // Alt+key arrives as Esc and the key; Esc alone, or with a key that
        // means nothing here, closes the overlay.
        OverlayKey k2;
        if (!next || !next(&k2))
            return OVERLAY_KEY_CANCEL;
        if (k2.is_key) {
            if (k2.code != KEY_BACKSPACE)
                return OVERLAY_KEY_CANCEL;
            file_search_delete_word(fs);
            return OVERLAY_KEY_HANDLED;
        }
        // Alt+B and Alt+Backspace both delete the previous word. Alt+D and Alt+F return HANDLED
        // with no change to the query, which keeps the overlay open.
        switch (k2.code) {
        case 'b': case 'B': case 127: case 8: file_search_delete_word(fs); return OVERLAY_KEY_HANDLED;
        case 'd': case 'D': case 'f': case 'F': return OVERLAY_KEY_HANDLED;
        default: return OVERLAY_KEY_CANCEL;
        }
    }
    default: break;
    }
    if (key.code >= 32 && key.code <= 126)
        file_search_add_char(fs, (char)key.code);
    return OVERLAY_KEY_HANDLED;
}

// Builds the rows as data without drawing. Row 0 is the prompt, row 1 is the blank rule and cursor
// row, and then comes one row per visible result from sel.scroll onward.
OverlayFrame file_search_frame(const FileSearch *fs) {
    OverlayFrame f;
    int w = fs->rect.width, h = fs->rect.height;
    f.height = h;
    f.width = w;
    f.colors = fs->colors;
    f.title = " Find File (Ctrl+F) ";
    f.title_col = w < 22 ? 1 : (w - 20) / 2;
    f.footer = " ESC:cancel  Enter:select  \xE2\x86\x91\xE2\x86\x93:navigate  Alt+B/F:word  Alt+D/\xE2\x8C\xAB:del";
    f.footer_col = w > 72 ? (w - 71) / 2 : 1;
    int inner = std::max(w - 2, 0);

    // Row 1: the prompt, the query and the count at the right end.
    std::string count = string_printf(" %zu/%zu ", fs->results.size(), fs->cache.size());
    int count_w = (int)count.size();
    // Shows the end of the query. With w 40 and a 7-column count it gets min(34, 38 - 3 - 7) = 28
    // columns, and never less than 1.
    std::string shown = overlay_tail_fit(fs->query, std::max(1, std::min(w - 6, inner - 3 - count_w)));
    int shown_w = (int)utf8_display_width(shown);
    RenderRow prompt;
    prompt.spans.push_back({" ", 0, 0});
    prompt.spans.push_back({"> ", overlay_pair(fs->colors, OVERLAY_PAIR_PROMPT), RENDER_BOLD});
    prompt.spans.push_back({shown, 0, 0});
    // When the query and count don't both fit, pad is negative and the count is left out rather
    // than overlapping the query.
    int pad = inner - 3 - shown_w - count_w;
    if (pad >= 0) {
        prompt.spans.push_back({std::string((size_t)pad, ' '), 0, 0});
        prompt.spans.push_back({count, 0, 0});
    }
    f.rows.push_back(std::move(prompt));
    f.rows.push_back({});
    f.rule_row = 1;
    f.cursor_row = 1;
    f.cursor_col = 4 + shown_w;

    int v = file_search_visible_rows(fs);
    for (int i = fs->sel.scroll; i < (int)fs->results.size() && i < fs->sel.scroll + v; ++i) {
        // Long paths keep their end, where the file name is, through overlay_tail_fit.
        std::string text = " " + overlay_tail_fit(fs->results[(size_t)i].path, w - 4);
        RenderRow row;
        if (i == fs->sel.selected) {
            int used = (int)utf8_display_width(text);
            // The selected row is padded to the inner width so its reverse highlight spans the
            // whole row.
            if (used < inner)
                text.append((size_t)(inner - used), ' ');
            row.spans.push_back({text, overlay_pair(fs->colors, OVERLAY_PAIR_SELECTED), RENDER_REVERSE});
        } else {
            row.spans.push_back({text, overlay_pair(fs->colors, OVERLAY_PAIR_ITEM), 0});
        }
        f.rows.push_back(std::move(row));
    }
    return f;
}

void file_search_render(FileSearch *fs) {
    if (!fs->active || !fs->win)
        return;
    // Building the frame allocates strings and rows; an allocation failure skips this frame's
    // drawing.
    try {
        overlay_frame_draw(fs->win.get(), file_search_frame(fs));
    } catch (const std::exception &) {
        LOG_WARN("[FileSearch] Out of memory drawing the overlay");
    }
}

// The pointer aims into results and holds only until the next re-ranking replaces that vector.
const std::string *file_search_get_selected(const FileSearch *fs) {
    if (fs->sel.selected < 0 || fs->sel.selected >= (int)fs->results.size())
        return nullptr;
    return &fs->results[(size_t)fs->sel.selected].path;
}

void file_search_stop(FileSearch *fs) {
    file_search_listing_stop(&fs->listing);
    fs->win.reset();
    fs->active = false;
    LOG_DEBUG("[FileSearch] Stopped");
}
