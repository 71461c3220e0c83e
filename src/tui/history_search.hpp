#pragma once
// The history-search overlay (Ctrl+R): a pop-up that ranks earlier inputs by
// how well they contain what the user types. The entries are borrowed from
// the caller (the input history loaded from the history file and extended as
// the user submits); results hold indexes into them, so a huge entry is never
// copied, and the selected entry comes back whole.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/overlay_list.hpp"

// Only the newest entries are searched, so every key stays cheap.
inline constexpr size_t HISTORY_SEARCH_MAX_ENTRIES = 2000;
// Bytes of the query and of each entry that take part in matching.
inline constexpr size_t HISTORY_SEARCH_MAX_QUERY = 256;
inline constexpr size_t HISTORY_SEARCH_MAX_ENTRY = 4096;
// Characters of an entry considered for display.
inline constexpr size_t HISTORY_SEARCH_MAX_SHOWN = 500;

struct HistorySearchResult {
    int index = 0;  // into the history
    int score = 0;
    bool operator==(const HistorySearchResult &) const = default;
};

struct HistorySearch {
    std::string query;
    std::vector<HistorySearchResult> results;
    OverlaySelection sel;
    OverlayRect rect;
    OverlayWindowPtr win;
    std::span<const std::string> history;  // borrowed, oldest first
    bool active = false;
    bool colors = true;  // set by the caller: draw with the theme's pairs
};

// --- Pure parts -----------------------------------------------------------

// The score of entry for query (both cut to their matching limits), compared
// lower-cased at the first occurrence: 11000 when equal, 6000 when the entry
// starts with the query, 3000 after a blank, "-", "/" or "_", else 1000; plus
// 100 per query byte, minus the entry length / 10, plus 10 per byte whose
// case matches. 0 when the entry does not contain the query; 1 for an empty query.
int history_search_score(std::string_view query, std::string_view entry);
// The newest 2000 entries that match, each text once (its best score, and of
// equal scores the newest index), best first, equal scores newest first.
std::vector<HistorySearchResult> history_search_rank(std::string_view query,
                                                     std::span<const std::string> history);

// --- The overlay ----------------------------------------------------------

// Where the pop-up goes on a screen of rows x cols.
OverlayRect history_search_geometry(int rows, int cols);
// Rows of results the pop-up shows: height - 5 (the row above the footer
// holds the match count), at least 1.
int history_search_visible_rows(const HistorySearch *hs);

void history_search_init(HistorySearch *hs);
void history_search_free(HistorySearch *hs);

// Opens the pop-up for a screen of rows x cols over history (borrowed: it
// must outlive the overlay's use) with an empty query. 0, or -1 when hs is
// null or the window cannot be created (logged).
int history_search_start(HistorySearch *hs, int rows, int cols, std::span<const std::string> history);
// Handles one key: OVERLAY_KEY_SELECT, OVERLAY_KEY_CANCEL or OVERLAY_KEY_HANDLED.
int history_search_process_key(HistorySearch *hs, OverlayKey key);
// What the pop-up shows now.
OverlayFrame history_search_frame(const HistorySearch *hs);
// Draws the pop-up and queues it for the next screen update.
void history_search_render(HistorySearch *hs);
// The selected entry, whole (owned by the history), or nullptr.
const std::string *history_search_get_selected(const HistorySearch *hs);
// Removes the window; query and results stay until the next start. The
// caller redraws what was beneath.
void history_search_stop(HistorySearch *hs);

// Query edits re-filter and return the selection to the first result.
void history_search_update_pattern(HistorySearch *hs, std::string_view pattern);
void history_search_add_char(HistorySearch *hs, int code);  // a (wide) character
void history_search_backspace(HistorySearch *hs);
void history_search_clear_pattern(HistorySearch *hs);
void history_search_select_next(HistorySearch *hs);
void history_search_select_prev(HistorySearch *hs);
void history_search_page_down(HistorySearch *hs);
void history_search_page_up(HistorySearch *hs);
