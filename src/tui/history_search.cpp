/*
 * Ranks borrowed history entries against a typed query and drives the Ctrl+R pop-up around that
 * ranking. Every query edit goes through refilter, which re-ranks the newest entries with
 * history_search_rank and moves the selection back to the first result. Key handling maps curses
 * keys and raw control bytes onto those edits and onto selection moves. Results hold only indexes
 * and scores, so the frame builder and history_search_get_selected look each entry up in
 * hs->history, which must stay alive and unchanged while the overlay is in use. When memory runs
 * out while growing the query or the results, the failure is logged and the overlay keeps working
 * with what it has.
 */
#include "tui/history_search.hpp"

#include <curses.h>

#include <algorithm>
#include <cwctype>
#include <exception>
#include <functional>
#include <unordered_map>

#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged, so
// non-ASCII letters match only in the same case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void lower_into(std::string_view in, std::string *out) {
    out->resize(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        (*out)[i] = lower(in[i]);
}

// query is cut already and lowered is its lower-cased copy; buf is scratch.
int score_cut(std::string_view query, std::string_view lowered, std::string_view entry, std::string *buf) {
    // An empty query matches every entry with the lowest positive score, so ranking falls back to
    // newest first.
    if (query.empty())
        return 1;
    // Only the first HISTORY_SEARCH_MAX_ENTRY bytes are searched and scored, so the cost per entry
    // stays bounded however long the entry is.
    entry = entry.substr(0, HISTORY_SEARCH_MAX_ENTRY);
    if (entry.size() < query.size())
        return 0;
    lower_into(entry, buf);
    size_t pos = std::string_view(*buf).find(lowered);
    if (pos == std::string_view::npos)
        return 0;
    // Worked example: query "git" against "git status" is found at pos 0 in a longer entry, giving
    // 6000 + 300 - 1 (10 bytes / 10) + 30 (three exact-case bytes) = 6329. Query "Git" against
    // "git" is an exact match, giving 11000 + 300 - 0 + 20 = 11320.
    int score;
    if (pos == 0 && entry.size() == query.size())
        score = 11000;
    else if (pos == 0)
        score = 6000;
    else if (char p = entry[pos - 1]; p == ' ' || p == '\t' || p == '-' || p == '/' || p == '_')
        score = 3000;
    else
        score = 1000;
    score += 100 * (int)query.size();
    score -= (int)(entry.size() / 10);
    // The case bonus compares the original query bytes with the original entry bytes at the match,
    // so an exact-case match outranks a folded match of the same shape.
    for (size_t i = 0; i < query.size(); ++i)
        if (entry[pos + i] == query[i])
            score += 10;
    // A match never drops to zero here: the length penalty is at most 409 (4096 / 10), against a
    // base of at least 1100.
    return score > 0 ? score : 0;
}

// Equal texts are found by a hash of their head and their length, so that a
// huge entry is not hashed whole on every key; equality is then checked in full.
struct HeadHash {
    size_t operator()(std::string_view s) const {
        // Mixing in the full size puts entries that share a 4096-byte head but differ in length
        // into separate buckets. The map's key equality still compares the whole views.
        return std::hash<std::string_view>()(s.substr(0, HISTORY_SEARCH_MAX_ENTRY)) ^ (s.size() * 0x9E3779B97F4A7C15ULL);
    }
};

void rank_into(std::string_view query, std::span<const std::string> history,
               std::vector<HistorySearchResult> *out_p) {
    std::vector<HistorySearchResult> &out = *out_p;
    query = query.substr(0, HISTORY_SEARCH_MAX_QUERY);
    std::string lowered, buf;
    lower_into(query, &lowered);
    buf.reserve(HISTORY_SEARCH_MAX_ENTRY);
    // Only the newest HISTORY_SEARCH_MAX_ENTRIES entries are scanned. With 2500 entries, first is
    // 500 and indexes 500 to 2499 are ranked.
    size_t first = history.size() > HISTORY_SEARCH_MAX_ENTRIES ? history.size() - HISTORY_SEARCH_MAX_ENTRIES : 0;
    // Maps each distinct text to its slot in out, so a text entered many times appears once. The
    // keys are views into history and live only for this call.
    std::unordered_map<std::string_view, size_t, HeadHash> seen;
    seen.reserve(std::min(history.size() - first, HISTORY_SEARCH_MAX_ENTRIES));
    out.reserve(std::min(history.size() - first, HISTORY_SEARCH_MAX_ENTRIES));
    for (size_t i = first; i < history.size(); ++i) {
        int score = score_cut(query, lowered, history[i], &buf);
        if (score <= 0)
            continue;
        auto [it, inserted] = seen.try_emplace(std::string_view(history[i]), out.size());
        if (inserted) {
            out.push_back({(int)i, score});
            continue;
        }
        // This is a repeat of an earlier text. Identical texts always score the same for one
        // query, so the >= below moves the kept result to this newer index, and the newest
        // occurrence wins.
        HistorySearchResult &kept = out[it->second];
        // Entries come oldest first, so this one is the newer of the two.
        if (score >= kept.score) {
            kept.score = score;
            kept.index = (int)i;
        }
    }
}

void refilter(HistorySearch *hs) {
    // Re-ranks from scratch on every edit and resets the selection, so no earlier result list or
    // scroll position carries over.
    hs->results = history_search_rank(hs->query, hs->history);
    overlay_selection_first(&hs->sel);
}

// The first max_chars characters of text (a stray byte counts as one).
std::string_view head_chars(std::string_view text, size_t max_chars) {
    // Walks whole UTF-8 characters so the cut never splits one. A byte that utf8_char_length
    // rejects (length 0) advances by one.
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < max_chars; ++n) {
        size_t len = utf8_char_length(text, i);
        i += len ? len : 1;
    }
    return text.substr(0, i);
}

}  // namespace

int history_search_score(std::string_view query, std::string_view entry) {
    // The query is cut the same way rank_into cuts it, so a single score agrees with the ranking.
    query = query.substr(0, HISTORY_SEARCH_MAX_QUERY);
    try {
        std::string lowered, buf;
        lower_into(query, &lowered);
        return score_cut(query, lowered, entry, &buf);
    } catch (const std::exception &) {
        return 0;
    }
}

std::vector<HistorySearchResult> history_search_rank(std::string_view query,
                                                     std::span<const std::string> history) {
    std::vector<HistorySearchResult> out;
    try {
        rank_into(query, history, &out);
    } catch (const std::exception &) {
        // What was ranked before memory ran out is still shown.
        LOG_WARN("[HistorySearch] Failed to expand results array at %zu", out.size());
    }
    // Best score comes first, and ties go to the higher, newer index. With an empty query every
    // entry scores 1, so the list is simply newest first.
    std::sort(out.begin(), out.end(), [](const HistorySearchResult &a, const HistorySearchResult &b) {
        return a.score != b.score ? a.score > b.score : a.index > b.index;
    });
    return out;
}


// Height is 80% of the rows from 13 rows up (13 * 80 = 1040 > 992). Below that it is 10 rows when
// that leaves a margin, else rows - 2. Example: a 40 x 100 screen gives 32 x 90 at y 4, x 5, and
// 10 rows give height 8 at y 1.
OverlayRect history_search_geometry(int rows, int cols) {
    OverlayRect r;
    if (rows * 80 > 992) {
        r.height = rows * 80 / 100;
        if (r.height < rows - 1) {
            r.y = (rows - r.height) / 2;
        } else {
            r.height = rows - 2;
            r.y = 1;
        }
    } else if (rows - 1 > 10) {
        r.height = 10;
        r.y = (rows - 10) / 2;
    } else {
        r.height = rows - 2;
        r.y = 1;
    }
    r.width = cols * 90 >= 1999 ? cols * 90 / 100 : 20;
    // Width is 90% of the columns from 23 columns up (23 * 90 = 2070), else 20. When that leaves
    // no column of margin, width falls back to cols - 2 at x 1, so 20 columns give width 18.
    if (r.width < cols - 1) {
        r.x = (cols - r.width) / 2;
    } else {
        r.width = cols - 2;
        r.x = 1;
    }
    return r;
}

// Results fill frame rows 2 to h - 4: after the prompt and rule rows, and before the count on row
// h - 3.
int history_search_visible_rows(const HistorySearch *hs) { return std::max(hs->rect.height - 5, 1); }

// Starts from the same blank state that free leaves, dropping any window still open.
void history_search_init(HistorySearch *hs) { history_search_free(hs); }

void history_search_free(HistorySearch *hs) {
    hs->win.reset();
    hs->query.clear();
    hs->results.clear();
    hs->sel = {};
    hs->rect = {};
    // Only the view is dropped; the entries belong to the caller.
    hs->history = {};
    hs->active = false;
}

int history_search_start(HistorySearch *hs, int rows, int cols, std::span<const std::string> history) {
    if (!hs) {
        LOG_ERROR("[HistorySearch] Invalid state pointer");
        return -1;
    }
    LOG_DEBUG("[HistorySearch] Starting history search with %zu history entries", history.size());
    // The window is created before any field changes, so a failure leaves hs exactly as it was.
    OverlayRect rect = history_search_geometry(rows, cols);
    OverlayWindowPtr win = overlay_window_create(rect);
    if (!win) {
        LOG_ERROR("[HistorySearch] Failed to create popup window");
        return -1;
    }
    LOG_DEBUG("[HistorySearch] Created popup window: %dx%d at (%d,%d)", rect.width, rect.height, rect.x, rect.y);
    hs->win = std::move(win);
    hs->rect = rect;
    hs->history = history;
    hs->query.clear();
    // With the empty query every searched entry matches, so the pop-up opens listing distinct
    // entries newest first.
    refilter(hs);
    hs->active = true;
    LOG_DEBUG("[HistorySearch] History search started successfully");
    return 0;
}

void history_search_update_pattern(HistorySearch *hs, std::string_view pattern) {
    try {
        hs->query.assign(pattern);
    } catch (const std::exception &) {
        LOG_WARN("[HistorySearch] Failed to expand pattern buffer");
        // On this failure the old results and selection stay as they were.
        return;
    }
    refilter(hs);
}

void history_search_add_char(HistorySearch *hs, int code) {
    try {
        // Nothing is re-ranked when the code was not appended.
        if (!overlay_append_utf8(&hs->query, code))
            return;
    } catch (const std::exception &) {
        LOG_WARN("[HistorySearch] Failed to expand pattern buffer");
        return;
    }
    refilter(hs);
}

void history_search_backspace(HistorySearch *hs) {
    // With an empty query, backspace leaves the results and selection alone.
    if (hs->query.empty())
        return;
    overlay_pop_utf8(&hs->query);
    refilter(hs);
}

void history_search_clear_pattern(HistorySearch *hs) {
    hs->query.clear();
    refilter(hs);
}

void history_search_select_next(HistorySearch *hs) {
    // Each selection move is bounded by the result count and paged by the rows the frame can show.
    overlay_selection_next(&hs->sel, (int)hs->results.size(), history_search_visible_rows(hs));
}
void history_search_select_prev(HistorySearch *hs) {
    overlay_selection_prev(&hs->sel, (int)hs->results.size(), history_search_visible_rows(hs));
}
void history_search_page_down(HistorySearch *hs) {
    overlay_selection_page_down(&hs->sel, (int)hs->results.size(), history_search_visible_rows(hs));
}
void history_search_page_up(HistorySearch *hs) {
    overlay_selection_page_up(&hs->sel, (int)hs->results.size(), history_search_visible_rows(hs));
}

int history_search_process_key(HistorySearch *hs, OverlayKey key) {
    // Every curses key code except Enter reports HANDLED, so special keys such as Delete never
    // reach the query.
    if (key.is_key) {
        switch (key.code) {
        case KEY_BACKSPACE: history_search_backspace(hs); break;
        case KEY_DOWN: history_search_select_next(hs); break;
        case KEY_UP: history_search_select_prev(hs); break;
        case KEY_NPAGE: history_search_page_down(hs); break;
        case KEY_PPAGE: history_search_page_up(hs); break;
        case KEY_HOME: overlay_selection_first(&hs->sel); break;
        case KEY_END:
            overlay_selection_last(&hs->sel, (int)hs->results.size(), history_search_visible_rows(hs));
            break;
        case KEY_ENTER: return OVERLAY_KEY_SELECT;
        default: break;  // Delete and the rest
        }
        return OVERLAY_KEY_HANDLED;
    }
    switch (key.code) {
    case '\n': case '\r': return OVERLAY_KEY_SELECT;
    // Byte 27 is Escape; 127 and 8 are the two backspace bytes that terminals send.
    case 27: return OVERLAY_KEY_CANCEL;
    case 127: case 8: history_search_backspace(hs); return OVERLAY_KEY_HANDLED;
    case 12: case 21: history_search_clear_pattern(hs); return OVERLAY_KEY_HANDLED;  // Ctrl+L, Ctrl+U
    case 14: history_search_select_next(hs); return OVERLAY_KEY_HANDLED;             // Ctrl+N
    case 16: history_search_select_prev(hs); return OVERLAY_KEY_HANDLED;             // Ctrl+P
    case 4: history_search_page_down(hs); return OVERLAY_KEY_HANDLED;                // Ctrl+D
    default: break;
    }
    // Other control bytes and non-printable wide characters are dropped but still reported as
    // handled.
    if (key.code >= 32 && key.code != 127 && std::iswprint((wint_t)key.code))
        history_search_add_char(hs, key.code);
    return OVERLAY_KEY_HANDLED;
}

OverlayFrame history_search_frame(const HistorySearch *hs) {
    OverlayFrame f;
    int w = hs->rect.width, h = hs->rect.height;
    f.height = h;
    f.width = w;
    f.colors = hs->colors;
    f.title = " History Search (Ctrl+R) ";
    // The title and footer are centred when the window is wide enough for them (w of 60 puts the
    // title at column 17); otherwise they start at column 1.
    f.title_col = w < 27 ? 1 : (w - 25) / 2;
    f.footer = " ESC:cancel  Enter:select  j/k:move  PgUp/PgDn:scroll ";
    f.footer_col = w >= 56 ? (w - 54) / 2 : 1;
    int inner = std::max(w - 2, 0);

    // The query is fitted from its end, so the part being typed stays visible in narrow windows.
    std::string shown = overlay_tail_fit(hs->query, std::max(1, w - 6));
    RenderRow prompt;
    prompt.spans.push_back({" ", 0, 0});
    prompt.spans.push_back({"> ", overlay_pair(hs->colors, OVERLAY_PAIR_PROMPT), RENDER_BOLD});
    prompt.spans.push_back({shown, 0, 0});
    f.rows.push_back(std::move(prompt));
    f.rows.push_back({});
    f.rule_row = 1;
    f.cursor_row = 1;
    // The cursor column is the query's display width plus 4: the three columns of the prompt spans
    // and one more.
    f.cursor_col = 4 + (int)utf8_display_width(shown);

    int v = history_search_visible_rows(hs);
    // Only the slice of results starting at sel.scroll is built, at most v rows of it.
    for (int i = hs->sel.scroll; i < (int)hs->results.size() && i < hs->sel.scroll + v; ++i) {
        const std::string &entry = hs->history[(size_t)hs->results[(size_t)i].index];
        // Each entry is cut to 500 characters before fitting, so a huge entry is not measured
        // whole on every redraw.
        std::string text = " " + overlay_head_fit(head_chars(entry, HISTORY_SEARCH_MAX_SHOWN), w - 4);
        RenderRow row;
        if (i == hs->sel.selected) {
            // The selected row is padded to the inner width so its reverse video spans the whole
            // row.
            int used = (int)utf8_display_width(text);
            if (used < inner)
                text.append((size_t)(inner - used), ' ');
            row.spans.push_back({text, overlay_pair(hs->colors, OVERLAY_PAIR_SELECTED), RENDER_REVERSE});
        } else {
            row.spans.push_back({text, overlay_pair(hs->colors, OVERLAY_PAIR_ITEM), 0});
        }
        f.rows.push_back(std::move(row));
    }
    // The count sits on the row above the footer.
    int count_row = h - 3;
    // The count needs a height of at least 5. The resize adds blank rows when few results leave a
    // gap above it. With 3 matches and the second one selected, it reads " 2/3 matches".
    if (count_row >= 2) {
        f.rows.resize((size_t)std::max((int)f.rows.size(), count_row + 1));
        std::string count = hs->results.empty()
                                ? std::string(" No matches")
                                : string_printf(" %d/%zu matches", hs->sel.selected + 1, hs->results.size());
        f.rows[(size_t)count_row].spans = {{count, 0, 0}};
    }
    return f;
}

void history_search_render(HistorySearch *hs) {
    if (!hs->active || !hs->win)
        return;
    try {
        // If building the frame fails, this draw is skipped and the state is unchanged.
        overlay_frame_draw(hs->win.get(), history_search_frame(hs));
    } catch (const std::exception &) {
        LOG_WARN("[HistorySearch] Out of memory drawing the overlay");
    }
}

const std::string *history_search_get_selected(const HistorySearch *hs) {
    // Both the selection and the stored index are checked, so an empty result list or a shorter
    // history yields nullptr instead of a bad reference.
    if (hs->sel.selected < 0 || hs->sel.selected >= (int)hs->results.size())
        return nullptr;
    size_t index = (size_t)hs->results[(size_t)hs->sel.selected].index;
    return index < hs->history.size() ? &hs->history[index] : nullptr;
}

void history_search_stop(HistorySearch *hs) {
    // The query, results and history view stay set, so get_selected still works after stopping,
    // until the next start or free.
    hs->win.reset();
    hs->active = false;
    LOG_DEBUG("[HistorySearch] Stopped");
}
