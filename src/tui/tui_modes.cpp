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
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

int page(const TuiState *tui) { return std::max(1, tui->conv.viewport_height - 2); }
int half(const TuiState *tui) { return std::max(1, tui->conv.viewport_height / 2); }

void scroll_view(TuiState *tui, int64_t lines) {
    tui_virtual_scroll_by(tui, lines);
    render_status_window(tui);
}

void status(TuiState *tui, const std::string &text) { tui_update_status(tui, text.c_str()); }

std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The text of one laid-out row.
std::string row_text(const RenderRow &row) {
    std::string out;
    for (const RenderSpan &s : row.spans)
        out += s.text;
    return out;
}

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
    ConversationView &v = tui->conv;
    if (v.entries.empty())
        return -1;
    size_t n = v.entries.size();
    HeightIndex::Position pos = v.heights.find(std::clamp<int64_t>(from, 0, std::max<int64_t>(0, v.heights.total() - 1)));
    size_t entry = pos.entry;
    int row = pos.row;
    for (size_t visited = 0; visited <= n; ++visited) {
        std::shared_ptr<const ScreenRows> rows = tui_conversation_entry_rows(tui, entry);
        int h = rows ? int(rows->size()) : 0;
        if (dir > 0) {
            for (int r = std::max(0, row); r < h; ++r)
                if (visit(*rows, r))
                    return v.heights.start(entry) + r;
            if (entry + 1 >= n && !wrap)
                return -1;
            entry = (entry + 1) % n;
            row = 0;
        } else {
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
    int64_t target = walk_rows(tui, top + dir, dir, false, [&](const ScreenRows &rows, int r) {
        bool blank = row_is_blank(rows[size_t(r)]);
        if (!blank)
            seen_text = true;
        return blank && seen_text;
    });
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
    AppConfig cfg;
    config_load(&cfg);
    set(cfg);
    if (config_save(cfg) != 0)
        LOG_WARN("[TUI] Could not save the interface setting");
}

void fold_command(TuiState *tui, int key) {
    ConversationView &v = tui->conv;
    auto is_reasoning = [](const ConversationEntry &e) {
        return e.prefix == tui_icon_reasoning_open() || e.prefix == tui_icon_reasoning_close();
    };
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
        status(tui, string_printf("Invalid mark: %c (use a-z)", key >= 32 && key < 127 ? char(key) : '?'));
        return;
    }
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

void enter_insert(TuiState *tui) {
    tui->mode = TUI_MODE_INSERT;
    tui->conv.follow_bottom = tui->conv.scroll_offset >= tui_virtual_max_scroll(tui);
    render_status_window(tui);
}

void search_again(TuiState *tui, int direction) {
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
    std::string needle = lower(pattern.substr(0, 255));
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
        return lower(std::string(utf8_head_columns(text, 255))).find(needle) != std::string::npos;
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
    size_t b = c.find_first_not_of(' ');
    c = b == std::string::npos ? "" : c.substr(b);
    if (c == "q" || c == "quit" || c == "wq")
        return TUI_MODE_KEY_QUIT;
    if (c.empty())
        return TUI_MODE_KEY_CONTINUE;
    if (c == "w" || c == "write") {
        tui_add_conversation_line(tui, "[System]", "Write command not yet implemented", 7);
    } else if (c == "noh" || c == "nohlsearch") {
        tui->modes.last_search.clear();
        tui_update_status(tui, nullptr);
    } else if (c == "wrap" || c == "set wrap") {
        status(tui, "Word wrap is already enabled");
    } else if (c == "nowrap" || c == "set nowrap") {
        // The conversation view always wraps: rows never run off the screen.
        status(tui, "Word wrap cannot be turned off in this build");
    } else {
        tui_add_conversation_line(tui, tui_icon_error(), ("Unknown command: " + c).c_str(), 6);
    }
    return TUI_MODE_KEY_CONTINUE;
}

int tui_modes_handle_normal(TuiState *tui, int key, bool is_key) {
    if (!tui)
        return TUI_MODE_KEY_CONTINUE;
    char pending = tui->modes.pending;
    tui->modes.pending = 0;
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
    case 'g': case 'z': case 'm': case '\'': tui->modes.pending = char(key); break;
    case '(': paragraph_jump(tui, -1); break;
    case ')': paragraph_jump(tui, 1); break;
    case 'w': status(tui, "Word wrap is always on in this build"); break;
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
    case 'T':
        tui->conv.show_tool_calls = !tui->conv.show_tool_calls;
        tui_virtual_invalidate_heights(tui);
        status(tui, std::string("Tool calls: ") + (tui->conv.show_tool_calls ? "visible" : "hidden"));
        break;
    case 'b': {
        // border -> horizontal -> bland -> background -> border
        static const int next[4] = {1, 2, 3, 0};
        static const char *const names[4] = {"background", "border", "horizontal", "bland"};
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
        tui->conv.response_style = next[std::clamp(tui->conv.response_style, 0, 4)];
        int style = tui->conv.response_style;
        save_setting([style](AppConfig &cfg) { cfg.response_style = style; });
        tui_virtual_invalidate_heights(tui);
        status(tui, std::string("Response style: ") + names[style]);
        break;
    }
    case 't': {
        tui->thinking_style = tui->thinking_style == 1 ? 0 : 1;
        int style = tui->thinking_style;
        save_setting([style](AppConfig &cfg) { cfg.thinking_style = style; });
        status(tui, style == 1 ? "Thinking style: pacman (context: dot distance)" : "Thinking style: wave");
        break;
    }
    case 12:  // Ctrl+L
        tui->modes.last_search.clear();
        tui_update_status(tui, nullptr);
        break;
    case 'q':
        if (tui->input.text.empty())
            return TUI_MODE_KEY_QUIT;
        break;
    case 3: return TUI_MODE_KEY_INTERRUPT;
    default: break;
    }
    return TUI_MODE_KEY_CONTINUE;
}

int tui_modes_handle_command(TuiState *tui, int key, bool is_key) {
    if (!tui)
        return TUI_MODE_KEY_CONTINUE;
    std::string &cmd = tui->modes.command;
    if (cmd.empty() || cmd[0] != ':')
        cmd = ":";
    if (is_key && key != KEY_BACKSPACE && key != KEY_ENTER)
        return TUI_MODE_KEY_CONTINUE;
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
    if ((is_key && key == KEY_BACKSPACE) || key == 8 || key == 127) {
        if (s.empty())
            tui->mode = TUI_MODE_NORMAL;
        else
            s.pop_back();
    } else if (key == 12) {
        s.clear();
    } else if (key == 27) {
        tui->modes.last_search.clear();
        tui->mode = TUI_MODE_NORMAL;
    } else if (key == 10 || key == 13 || (is_key && key == KEY_ENTER)) {
        tui->mode = TUI_MODE_NORMAL;
        if (!s.empty()) {
            tui->modes.last_search = s;
            tui_search_perform(tui, s, tui->modes.search_direction);
        }
    } else if (key >= 32 && key < 127 && s.size() < 255) {
        s += char(key);
    }
    render_status_window(tui);
    return TUI_MODE_KEY_CONTINUE;
}
