/*
 * Handles keys for the vim-style modes around the conversation view. NORMAL scrolls, jumps, folds
 * reasoning blocks, sets marks and cycles display styles; CMD and SEARCH build a line in TuiModes
 * and act on it at Enter; VISUAL selects whole screen lines for copying. Each handler returns a
 * TUI_MODE_KEY_ code telling the caller to continue, quit or interrupt. Searching and paragraph
 * jumps share walk_rows, which visits laid-out rows entry by entry through the height index. Style
 * changes are saved through save_setting, which loads the configuration, changes one field and
 * saves it.
 */
#include "tui/tui_modes.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/system_prompt.hpp"
#include "core/config.hpp"
#include "core/conversation_state.hpp"
#include "tui/indicators.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "tui/tui_mouse.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// A page keeps two lines of overlap, and both sizes are at least 1 so a tiny viewport still
// scrolls. For example, height 24 gives a page of 22 and a half of 12.
int page(const TuiState *tui) { return std::max(1, tui->conv.viewport_height - 2); }
int half(const TuiState *tui) { return std::max(1, tui->conv.viewport_height / 2); }

void scroll_view(TuiState *tui, int64_t lines) {
    tui_virtual_scroll_by(tui, lines);
    render_status_window(tui);
}

void status(TuiState *tui, const std::string &text) { tui_update_status(tui, text.c_str()); }

// The text of one laid-out row.
std::string row_text(const RenderRow &row) {
    std::string out;
    for (const RenderSpan &s : row.spans)
        out += s.text;
    return out;
}

// A row whose spans hold only spaces and tabs counts as blank, as does a row with no spans at all.
bool row_is_blank(const RenderRow &row) {
    for (const RenderSpan &s : row.spans)
        for (char c : s.text)
            if (c != ' ' && c != '\t')
                return false;
    return true;
}

// Visits rows from line `from` in direction `dir` (1 or -1), wrapping once
// around the content when wrap is set, until visit returns true; the line
// where it did, or -1.
template <class Visit>
int64_t walk_rows(TuiState *tui, int64_t from, int dir, bool wrap, Visit visit) {
    // With no entries there is nothing to visit, so the walk reports no hit.
    ConversationView &v = tui->conv;
    if (v.entries.empty())
        return -1;
    size_t n = v.entries.size();
    // The start line is clamped into the content and then mapped to its entry and the row within
    // that entry.
    HeightIndex::Position pos = v.heights.find(std::clamp<int64_t>(from, 0, std::max<int64_t>(0, v.heights.total() - 1)));
    size_t entry = pos.entry;
    int row = pos.row;
    // The bound of n+1 visits lets a wrapping walk come back to its starting entry and check the
    // rows there that lie before the start.
    for (size_t visited = 0; visited <= n; ++visited) {
        std::shared_ptr<const ScreenRows> rows = tui_conversation_entry_rows(tui, entry);
        // An entry with no row set counts as height 0 and is passed over.
        int h = rows ? int(rows->size()) : 0;
        // A hit is returned as an absolute line: the entry's first line plus the row.
        if (dir > 0) {
            for (int r = std::max(0, row); r < h; ++r)
                if (visit(*rows, r))
                    return v.heights.start(entry) + r;
            // Without wrap the walk gives up after the last entry going forward, or after the
            // first going back.
            if (entry + 1 >= n && !wrap)
                return -1;
            entry = (entry + 1) % n;
            row = 0;
        } else {
            // After stepping back an entry, row is INT32_MAX, so the min with h-1 starts at that
            // entry's last row.
            for (int r = std::min(row, h - 1); r >= 0; --r)
                if (visit(*rows, r))
                    return v.heights.start(entry) + r;
            if (entry == 0 && !wrap)
                return -1;
            entry = entry == 0 ? n - 1 : entry - 1;
            row = INT32_MAX;
        }
    }
    return -1;
}

void paragraph_jump(TuiState *tui, int dir) {
    ConversationView &v = tui->conv;
    int64_t top = v.scroll_offset;
    bool seen_text = false;
    // The walk starts one line past the top. A blank row counts only after a non-blank one, so
    // blank lines right at the start are skipped and the walk stops at the first blank line that
    // ends a paragraph.
    int64_t target = walk_rows(tui, top + dir, dir, false, [&](const ScreenRows &rows, int r) {
        bool blank = row_is_blank(rows[size_t(r)]);
        if (!blank)
            seen_text = true;
        return blank && seen_text;
    });
    // With no such line, the view goes to the end or the start of the content.
    if (target < 0)
        target = dir > 0 ? tui_virtual_max_scroll(tui) : 0;
    LOG_DEBUG("[TUI] Paragraph jump %s: from line %lld to %lld", dir > 0 ? "down" : "up", (long long)top,
              (long long)target);
    tui_virtual_scroll_to(tui, target);
    render_status_window(tui);
}

// Saves one interface setting in the configuration file.
template <class Set>
void save_setting(Set set) {
    // Starts from the configuration as loaded, and set changes one field before the whole is
    // saved. A failed save is only logged; the setting in memory stays changed.
    AppConfig cfg;
    config_load(&cfg);
    set(cfg);
    if (config_save(cfg) != 0)
        LOG_WARN("[TUI] Could not save the interface setting");
}

void fold_command(TuiState *tui, int key) {
    ConversationView &v = tui->conv;
    // Reasoning entries are recognised by a prefix equal to either reasoning icon.
    auto is_reasoning = [](const ConversationEntry &e) {
        return e.prefix == tui_icon_reasoning_open() || e.prefix == tui_icon_reasoning_close();
    };
    // za toggles only the newest reasoning block, found by searching from the end.
    if (key == 'a') {
        for (size_t i = v.entries.size(); i > 0;) {
            --i;
            if (is_reasoning(v.entries[i])) {
                int folded = tui_conversation_toggle_fold(tui, int(i));
                status(tui, folded ? "Thinking: folded" : "Thinking: expanded");
                return;
            }
        }
        status(tui, "No thinking block to fold");
        return;
    }
    // zc folds and zo expands every reasoning block not already in that state. The count of
    // changed blocks picks the message.
    if (key == 'c' || key == 'o') {
        bool want = key == 'c';
        int changed = 0;
        for (size_t i = 0; i < v.entries.size(); ++i) {
            if (is_reasoning(v.entries[i]) && v.entries[i].folded != want) {
                tui_conversation_toggle_fold(tui, int(i));
                ++changed;
            }
        }
        if (want)
            status(tui, changed ? "Thinking: all folded" : "Thinking: nothing to fold");
        else
            status(tui, changed ? "Thinking: all expanded" : "Thinking: nothing to expand");
        return;
    }
    status(tui, "Unknown fold command (za zo zc)");
}

void mark_command(TuiState *tui, char prefix, int key) {
    if (key < 'a' || key > 'z') {
        // Keys outside printable ASCII are shown as '?' in the message.
        status(tui, string_printf("Invalid mark: %c (use a-z)", key >= 32 && key < 127 ? char(key) : '?'));
        return;
    }
    // Marks a to z map to slots 0 to 25: m records the current top line, and ' scrolls back to it.
    int64_t &mark = tui->modes.marks[key - 'a'];
    if (prefix == 'm') {
        mark = tui->conv.scroll_offset;
        status(tui, string_printf("Mark set: %c", char(key)));
        return;
    }
    if (mark < 0) {
        status(tui, string_printf("Mark '%c' not set", char(key)));
        return;
    }
    tui_virtual_scroll_to(tui, mark);
    status(tui, string_printf("Jump to mark: %c", char(key)));
}

// Saves the wrap setting (with the input box style, which the same settings
// group holds).
void save_wrap(TuiState *tui) {
    // The values are copied into the lambda because save_setting hands it only the configuration.
    int wrap = tui->conv.wrap_enabled ? 1 : 0, style = tui->input_box_style;
    save_setting([wrap, style](AppConfig &cfg) {
        cfg.wrap_enabled = wrap;
        cfg.input_box_style = style;
    });
}

void toggle_wrap(TuiState *tui) {
    // The new wrap state is applied first, so the saved value and the message both reflect it.
    tui_conversation_set_wrap(tui, !tui->conv.wrap_enabled);
    save_wrap(tui);
    status(tui, tui->conv.wrap_enabled ? "Word wrap enabled" : "Word wrap disabled (use h/l to scroll horizontally)");
}

void scroll_sideways(TuiState *tui, int delta) {
    ConversationView &v = tui->conv;
    if (v.wrap_enabled) {
        status(tui, "Word wrap is on: press w to turn it off and scroll sideways");
        return;
    }
    // room is the unwrapped width minus the view width, never below 0. hscroll is kept within
    // 0..room, and a delta of 0 returns to column 0.
    int room = std::max(0, TUI_UNWRAPPED_WIDTH - std::max(1, window_manager_view_width(&tui->wm)));
    int next = delta == 0 ? 0 : std::clamp(v.hscroll + delta, 0, room);
    // Only a real change of hscroll asks for a conversation redraw.
    if (next != v.hscroll) {
        v.hscroll = next;
        v.needs_redraw = true;
    }
    render_status_window(tui);
}

void enter_insert(TuiState *tui) {
    tui->mode = TUI_MODE_INSERT;
    // Following the bottom resumes only when the view is already at the last scroll position, so a
    // view scrolled up keeps its place.
    tui->conv.follow_bottom = tui->conv.scroll_offset >= tui_virtual_max_scroll(tui);
    render_status_window(tui);
}

void search_again(TuiState *tui, int direction) {
    // n repeats the search in its last direction and N in the opposite one; with no saved pattern
    // there is only a message.
    if (tui->modes.last_search.empty()) {
        status(tui, "No previous search pattern");
        return;
    }
    tui_search_perform(tui, tui->modes.last_search, direction);
}

}  // namespace

bool tui_search_perform(TuiState *tui, const std::string &pattern, int direction) {
    if (!tui || pattern.empty())
        return false;
    // Matching ignores ASCII case and uses at most 255 bytes of the pattern. Each row is compared
    // by its first 255 columns only.
    std::string needle = ascii_lower(pattern.substr(0, 255));
    ConversationView &v = tui->conv;
    int64_t total = v.heights.total();
    if (total <= 0) {
        status(tui, "Search: " + pattern + " (no match)");
        return false;
    }
    int64_t start = direction > 0 ? v.scroll_offset + 1 : v.scroll_offset - 1;
    if (start >= total)
        start = 0;
    if (start < 0)
        start = total - 1;
    int64_t line = walk_rows(tui, start, direction > 0 ? 1 : -1, true, [&](const ScreenRows &rows, int r) {
        std::string text = row_text(rows[size_t(r)]);
        return ascii_lower(utf8_head_columns(text, 255)).find(needle) != std::string::npos;
    });
    if (line < 0) {
        status(tui, "Search: " + pattern + " (no match)");
        return false;
    }
    tui_virtual_scroll_to(tui, line);
    // The view could not put the line at the top (it is near the end): it is
    // still on screen.
    status(tui, string_printf("Search: %s (match at line %lld)", pattern.c_str(), (long long)line + 1));
    return true;
}

int tui_modes_execute_command(TuiState *tui, const std::string &command) {
    std::string c = command;
    // Leading spaces are dropped. q, quit and wq return the quit code; every other command returns
    // continue.
    size_t b = c.find_first_not_of(' ');
    c = b == std::string::npos ? "" : c.substr(b);
    if (c == "q" || c == "quit" || c == "wq")
        return TUI_MODE_KEY_QUIT;
    if (c.empty())
        return TUI_MODE_KEY_CONTINUE;
    if (c == "w" || c == "write") {
        tui_add_conversation_line(tui, "[System]", "Write command not yet implemented", 7);
    } else if (c == "noh" || c == "nohlsearch") {
        // Forgetting the pattern and redrawing removes the match highlight; n and N then report no
        // pattern.
        tui->modes.last_search.clear();
        tui->conv.needs_redraw = true;
        tui_update_status(tui, nullptr);
    } else if (c == "wrap" || c == "set wrap") {
        // set_wrap reports whether the setting changed; only a change is saved and announced.
        if (tui_conversation_set_wrap(tui, true)) {
            save_wrap(tui);
            tui_add_conversation_line(tui, "[System]", "Word wrap enabled", 7);
        } else {
            status(tui, "Word wrap is already enabled");
        }
    } else if (c == "nowrap" || c == "set nowrap") {
        if (tui_conversation_set_wrap(tui, false)) {
            save_wrap(tui);
            tui_add_conversation_line(tui, "[System]", "Word wrap disabled (use horizontal scroll with h/l)", 7);
        } else {
            status(tui, "Word wrap is already disabled");
        }
    } else {
        tui_add_conversation_line(tui, tui_icon_error(), ("Unknown command: " + c).c_str(), 6);
    }
    return TUI_MODE_KEY_CONTINUE;
}

int tui_modes_handle_normal(TuiState *tui, int key, bool is_key) {
    if (!tui)
        return TUI_MODE_KEY_CONTINUE;
    // A prefix key lasts for one key only. It is read and cleared first, so any key after g, z, m
    // or ' either completes it or drops it.
    char pending = tui->modes.pending;
    tui->modes.pending = 0;
    // Curses special keys only scroll; letters and control codes go through the prefix checks and
    // the switch below.
    if (is_key) {
        switch (key) {
        case KEY_DOWN: scroll_view(tui, 1); break;
        case KEY_UP: scroll_view(tui, -1); break;
        case KEY_NPAGE: scroll_view(tui, page(tui)); break;
        case KEY_PPAGE: scroll_view(tui, -page(tui)); break;
        case KEY_HOME: tui_virtual_scroll_to_top(tui); break;
        case KEY_END: tui_virtual_scroll_to_bottom(tui); break;
        default: break;
        }
        return TUI_MODE_KEY_CONTINUE;
    }
    // gg goes to the top; g followed by any other key does nothing.
    if (pending == 'g') {
        if (key == 'g') {
            tui_virtual_scroll_to_top(tui);
            render_status_window(tui);
        }
        return TUI_MODE_KEY_CONTINUE;
    }
    if (pending == 'z') {
        fold_command(tui, key);
        return TUI_MODE_KEY_CONTINUE;
    }
    if (pending == 'm' || pending == '\'') {
        mark_command(tui, pending, key);
        return TUI_MODE_KEY_CONTINUE;
    }
    switch (key) {
    // Control codes stand for Ctrl keys: 5 (Ctrl+E) and 25 (Ctrl+Y) scroll a line, 6 (Ctrl+F) and
    // 2 (Ctrl+B) a page, and 4 (Ctrl+D) and 21 (Ctrl+U) half a page.
    case 'j': case 5: scroll_view(tui, 1); break;
    case 'k': case 25: scroll_view(tui, -1); break;
    case 6: scroll_view(tui, page(tui)); break;
    case 2: scroll_view(tui, -page(tui)); break;
    case 4: scroll_view(tui, half(tui)); break;
    case 21: scroll_view(tui, -half(tui)); break;
    case 'G':
        tui_virtual_scroll_to_bottom(tui);
        render_status_window(tui);
        break;
    // These keys only arm a prefix; the next call handles the second key.
    case 'g': case 'z': case 'm': case '\'': tui->modes.pending = char(key); break;
    case '(': paragraph_jump(tui, -1); break;
    case ')': paragraph_jump(tui, 1); break;
    case 'w': toggle_wrap(tui); break;
    case 'h': scroll_sideways(tui, -8); break;
    case 'l': scroll_sideways(tui, 8); break;
    case '0': scroll_sideways(tui, 0); break;
    case 'v': case 'V': tui_visual_start(tui); break;
    // Every vim insert key just returns to INSERT; none of them moves the input cursor.
    case 'i': case 'a': case 'I': case 'A': case 'o': case 'O': enter_insert(tui); break;
    case ':':
        tui->modes.command = ":";
        tui->mode = TUI_MODE_CMD;
        render_status_window(tui);
        break;
    case '/': case '?':
        tui->modes.search.clear();
        tui->modes.search_direction = key == '/' ? 1 : -1;
        tui->mode = TUI_MODE_SEARCH;
        render_status_window(tui);
        break;
    case 'n': search_again(tui, tui->modes.search_direction); break;
    case 'N': search_again(tui, -tui->modes.search_direction); break;
    // Showing or hiding tool calls changes which rows exist, so the cached heights are
    // invalidated.
    case 'T':
        tui->conv.show_tool_calls = !tui->conv.show_tool_calls;
        tui_virtual_invalidate_heights(tui);
        status(tui, std::string("Tool calls: ") + (tui->conv.show_tool_calls ? "visible" : "hidden"));
        break;
    case 'b': {
        // border -> horizontal -> bland -> background -> border
        static const int next[4] = {1, 2, 3, 0};
        static const char *const names[4] = {"background", "border", "horizontal", "bland"};
        // next maps each style to the following one, and the clamp keeps an out-of-range stored
        // value inside both tables. For example, 0 (background) becomes 1 (border).
        tui->input_box_style = next[std::clamp(tui->input_box_style, 0, 3)];
        int style = tui->input_box_style;
        save_setting([style](AppConfig &cfg) { cfg.input_box_style = style; });
        status(tui, std::string("Input box style: ") + names[style]);
        break;
    }
    case 'r': {
        // cat -> bg -> border -> caret -> robot -> cat
        static const int next[5] = {4, 2, 3, 0, 1};
        static const char *const names[5] = {"cat", "border", "caret", "robot", "bg (background tint)"};
        // The clamp keeps a stored value outside 0..4 in range. Heights are invalidated because
        // the response style can change how many rows an entry takes.
        tui->conv.response_style = next[std::clamp(tui->conv.response_style, 0, 4)];
        int style = tui->conv.response_style;
        save_setting([style](AppConfig &cfg) { cfg.response_style = style; });
        tui_virtual_invalidate_heights(tui);
        status(tui, std::string("Response style: ") + names[style]);
        break;
    }
    case 't': {
        // Two thinking styles are cycled: 1 turns to 0, and any other value turns to 1.
        tui->thinking_style = tui->thinking_style == 1 ? 0 : 1;
        int style = tui->thinking_style;
        save_setting([style](AppConfig &cfg) { cfg.thinking_style = style; });
        status(tui, style == 1 ? "Thinking style: pacman (context: dot distance)" : "Thinking style: wave");
        break;
    }
    case 12:  // Ctrl+L
        tui->modes.last_search.clear();
        tui->conv.needs_redraw = true;
        tui_update_status(tui, nullptr);
        break;
    // q quits only when the input line is empty, so typed text is not dropped by a stray q.
    case 'q':
        if (tui->input.text.empty())
            return TUI_MODE_KEY_QUIT;
        break;
    // 3 is Ctrl+C, passed up to the caller as an interrupt.
    case 3: return TUI_MODE_KEY_INTERRUPT;
    default: break;
    }
    return TUI_MODE_KEY_CONTINUE;
}

int tui_modes_handle_command(TuiState *tui, int key, bool is_key) {
    if (!tui)
        return TUI_MODE_KEY_CONTINUE;
    std::string &cmd = tui->modes.command;
    // The command line always keeps its leading colon and gets it back if anything cleared it.
    if (cmd.empty() || cmd[0] != ':')
        cmd = ":";
    // Of the curses special keys, only Backspace and Enter act here.
    if (is_key && key != KEY_BACKSPACE && key != KEY_ENTER)
        return TUI_MODE_KEY_CONTINUE;
    // Bytes 8 and 127 are Backspace too. On the bare colon it leaves CMD mode; otherwise it drops
    // the last character.
    if ((is_key && key == KEY_BACKSPACE) || key == 8 || key == 127) {
        if (cmd.size() <= 1) {
            tui->mode = TUI_MODE_NORMAL;
        } else {
            cmd.pop_back();
        }
    } else if (key == 12) {
        cmd = ":";
    } else if (key == 27) {
        tui->mode = TUI_MODE_NORMAL;
    } else if (key == 9) {
        static const char *const words[] = {"q",   "quit",   "w",     "write", "wq",   "noh", "nohlsearch",
                                            "wrap", "nowrap", "clear", "help",  "vim",  "git"};
        std::string typed = cmd.substr(1);
        std::vector<std::string> matches;
        for (const char *w : words)
            if (std::string(w).rfind(typed, 0) == 0)
                matches.push_back(w);
        if (matches.size() == 1) {
            cmd = ":" + matches[0];
        } else if (matches.size() > 1) {
            std::string common = matches[0];
            for (const std::string &m : matches)
                while (m.rfind(common, 0) != 0)
                    common.pop_back();
            if (common.size() > typed.size()) {
                cmd = ":" + common;
            } else {
                std::string list = "Available: ";
                for (size_t i = 0; i < matches.size(); ++i)
                    list += (i ? ", " : "") + matches[i];
                // The match list is cut to 511 bytes for the status line.
                status(tui, list.substr(0, 511));
                beep();
            }
        } else {
            beep();
        }
    } else if (key == 10 || key == 13 || (is_key && key == KEY_ENTER)) {
        std::string line = cmd.substr(1);
        tui->mode = TUI_MODE_NORMAL;
        cmd = ":";
        int rc = tui_modes_execute_command(tui, line);
        render_status_window(tui);
        return rc;
    } else if (key >= 32 && key < 127 && cmd.size() < 255) {
        cmd += char(key);
    }
    render_status_window(tui);
    return TUI_MODE_KEY_CONTINUE;
}

int tui_modes_handle_search(TuiState *tui, int key, bool is_key) {
    if (!tui)
        return TUI_MODE_KEY_CONTINUE;
    std::string &s = tui->modes.search;
    if (is_key && key != KEY_BACKSPACE && key != KEY_ENTER)
        return TUI_MODE_KEY_CONTINUE;
    // Backspace on an empty search line leaves SEARCH; otherwise it drops the last character.
    if ((is_key && key == KEY_BACKSPACE) || key == 8 || key == 127) {
        if (s.empty())
            tui->mode = TUI_MODE_NORMAL;
        else
            s.pop_back();
    } else if (key == 12) {
        s.clear();
    } else if (key == 27) {
        tui->modes.last_search.clear();
        tui->conv.needs_redraw = true;
        tui->mode = TUI_MODE_NORMAL;
    } else if (key == 10 || key == 13 || (is_key && key == KEY_ENTER)) {
        tui->mode = TUI_MODE_NORMAL;
        if (!s.empty()) {
            tui->modes.last_search = s;
            tui->conv.needs_redraw = true;
            tui_search_perform(tui, s, tui->modes.search_direction);
        }
    } else if (key >= 32 && key < 127 && s.size() < 255) {
        s += char(key);
    }
    render_status_window(tui);
    return TUI_MODE_KEY_CONTINUE;
}

// ---- VISUAL mode ----

namespace {

void visual_status(TuiState *tui) {
    const TuiModes &m = tui->modes;
    // The count includes both ends, in either order: anchor 5 and cursor 8 give 4 lines selected.
    int64_t n = (m.visual_anchor > m.visual_cursor ? m.visual_anchor - m.visual_cursor
                                                   : m.visual_cursor - m.visual_anchor) + 1;
    status(tui, string_printf("%lld line%s selected \u2014 y yank \u00b7 j/k extend \u00b7 esc cancel", (long long)n,
                              n > 1 ? "s" : ""));
}

}  // namespace

void tui_visual_start(TuiState *tui) {
    if (!tui)
        return;
    ConversationView &v = tui->conv;
    int64_t total = v.heights.total();
    if (total <= 0) {
        status(tui, "Nothing to select");
        return;
    }
    v.follow_bottom = false;
    int64_t line = std::clamp<int64_t>(v.scroll_offset + std::max(1, v.viewport_height) - 1, 0, total - 1);
    TuiModes &m = tui->modes;
    m.visual_active = true;
    m.visual_anchor = m.visual_cursor = line;
    m.visual_pending_g = false;
    tui->mode = TUI_MODE_VISUAL;
    v.needs_redraw = true;
    visual_status(tui);
    render_status_window(tui);
}

void tui_visual_stop(TuiState *tui) {
    if (!tui)
        return;
    tui->modes.visual_active = false;
    tui->modes.visual_pending_g = false;
    tui->mode = TUI_MODE_NORMAL;
    tui->conv.needs_redraw = true;
    tui_update_status(tui, nullptr);
    render_status_window(tui);
}

void tui_visual_move_to(TuiState *tui, int64_t line) {
    if (!tui || !tui->modes.visual_active)
        return;
    ConversationView &v = tui->conv;
    int64_t total = v.heights.total();
    if (total <= 0)
        return;
    // The cursor is clamped to the content, and the view then scrolls just enough to show it: up
    // to put it at the top, or down to put it at the bottom. For example, top 0, height 20 and
    // cursor 25 scroll to 6.
    line = std::clamp<int64_t>(line, 0, total - 1);
    tui->modes.visual_cursor = line;
    // Keep the cursor line on screen.
    int64_t height = std::max(1, v.viewport_height);
    if (line < v.scroll_offset)
        tui_virtual_scroll_to(tui, line);
    else if (line >= v.scroll_offset + height)
        tui_virtual_scroll_to(tui, line - height + 1);
    v.follow_bottom = false;
    v.needs_redraw = true;
    visual_status(tui);
    render_status_window(tui);
}

void tui_visual_move(TuiState *tui, int64_t delta) {
    // Moves relative to the cursor; the clamp in move_to keeps large jumps such as a page in
    // range.
    if (tui)
        tui_visual_move_to(tui, tui->modes.visual_cursor + delta);
}

int tui_modes_handle_visual(TuiState *tui, int key, bool is_key) {
    if (!tui)
        return TUI_MODE_KEY_CONTINUE;
    TuiModes &m = tui->modes;
    // If the selection is no longer active, the mode falls back to NORMAL and the key is dropped.
    if (!m.visual_active) {
        tui->mode = TUI_MODE_NORMAL;
        return TUI_MODE_KEY_CONTINUE;
    }
    bool pending_g = m.visual_pending_g;
    m.visual_pending_g = false;
    int64_t height = std::max(1, tui->conv.viewport_height);
    if (is_key) {
        switch (key) {
        case KEY_DOWN: tui_visual_move(tui, 1); break;
        case KEY_UP: tui_visual_move(tui, -1); break;
        case KEY_NPAGE: tui_visual_move(tui, height); break;
        case KEY_PPAGE: tui_visual_move(tui, -height); break;
        // Curses Enter copies the selection the same way y does below.
        case KEY_ENTER: {
            int64_t a = m.visual_anchor, b = m.visual_cursor;
            tui_visual_stop(tui);
            tui_selection_copy_lines(tui, a, b);
            break;
        }
        default: break;
        }
        return TUI_MODE_KEY_CONTINUE;
    }
    // gg moves to the first line; g followed by any other key is dropped.
    if (pending_g) {
        if (key == 'g')
            tui_visual_move_to(tui, 0);
        return TUI_MODE_KEY_CONTINUE;
    }
    switch (key) {
    case 'j': case 5: tui_visual_move(tui, 1); break;
    case 'k': case 25: tui_visual_move(tui, -1); break;
    case 6: tui_visual_move(tui, height); break;
    case 2: tui_visual_move(tui, -height); break;
    // Half a page is at least one line, even in a one-line viewport.
    case 4: tui_visual_move(tui, std::max<int64_t>(1, height / 2)); break;
    case 21: tui_visual_move(tui, -std::max<int64_t>(1, height / 2)); break;
    case 'G': tui_visual_move_to(tui, tui->conv.heights.total() - 1); break;
    case 'g': m.visual_pending_g = true; break;
    // o swaps the ends, so the old anchor becomes the moving end and is scrolled into view.
    case 'o':
        std::swap(m.visual_anchor, m.visual_cursor);
        tui_visual_move_to(tui, m.visual_cursor);
        break;
    case 'y': case 10: case 13: {
        int64_t a = m.visual_anchor, b = m.visual_cursor;
        // The status set by the copy (how much went, or why nothing did) is
        // what the user sees after leaving.
        tui_visual_stop(tui);
        tui_selection_copy_lines(tui, a, b);
        break;
    }
    // Escape, Ctrl+C, v and V leave VISUAL without copying.
    case 27: case 3: case 'v': case 'V': tui_visual_stop(tui); break;
    default: break;
    }
    return TUI_MODE_KEY_CONTINUE;
}
