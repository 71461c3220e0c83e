#include "tui/theme_explorer.hpp"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "tui/colorscheme.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

const char k_title[] = " Theme Explorer ";
const char k_footer[] = " j/\xE2\x86\x93:Next  k/\xE2\x86\x91:Prev  Enter:Select  q/ESC:Cancel ";
const char k_arrow_up[] = "\xE2\x86\x91";
const char k_arrow_down[] = "\xE2\x86\x93";
const char k_swatch[] = "\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88 ";  // three full blocks and a blank
constexpr int k_swatch_columns = 4;

// The list starts on this window row; the rows above hold the heading.
constexpr int k_list_top = 3;
// The preview stops before this row even on a tall screen: its samples are
// spread one blank row apart, and the palette follows them.
constexpr int k_preview_last_row = 20;

struct PreviewSample {
    const char *label;
    const char *text;
    int ansi;  // -1: the foreground
};

const PreviewSample k_samples[] = {
    {"Foreground", "Main text color for content", -1},
    {"User", "[User] Hello, how can you help?", 2},
    {"Assistant", "[Assistant] I can help with...", 6},
    {"Status", "[Status] Processing request...", 3},
    {"Error", "[Error] Something went wrong!", 1},
    {"Tool", "[Tool] Running bash command...", 12},
    {"Diff Add", "+ Added line in green", 2},
    {"Diff Remove", "- Removed line in red", 1},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Rows a page holds, and also what Page Up and Page Down move by: the rows
// between the heading and the down arrow, which has a row of its own.
int page_rows(const ThemeExplorer *ex) { return std::max(ex->rows - 6, 1); }

void keep_visible(ThemeExplorer *ex) {
    int count = theme_explorer_get_theme_count();
    ex->selected = std::clamp(ex->selected, 0, std::max(count - 1, 0));
    int visible = page_rows(ex);
    if (ex->selected < ex->scroll)
        ex->scroll = ex->selected;
    if (ex->selected >= ex->scroll + visible)
        ex->scroll = ex->selected - visible + 1;
    ex->scroll = std::clamp(ex->scroll, 0, std::max(count - visible, 0));
}

// Writes text at (y, x) cut to what fits before column limit, so that a long
// text never wraps onto the next row; the columns written.
int put_text(WINDOW *w, int y, int x, std::string_view text, int limit, attr_t attrs = 0) {
    if (x >= limit || y < 0)
        return 0;
    std::string_view part = utf8_head_columns(text, size_t(limit - x));
    std::string copy(part);
    if (attrs)
        wattron(w, attrs);
    mvwaddstr(w, y, x, copy.c_str());
    if (attrs)
        wattroff(w, attrs);
    return int(utf8_display_width(part));
}

void draw_list(ThemeExplorer *ex) {
    WINDOW *w = ex->win.get();
    int count = theme_explorer_get_theme_count();
    int lw = ex->list_width;
    put_text(w, 1, 2, string_printf("Available Themes (%d)", count), lw - 1, A_BOLD);
    if (lw - 1 > 0)
        mvwvline(w, 1, lw - 1, ACS_VLINE, ex->rows - 2);
    int width = lw - 4;
    int visible = page_rows(ex);
    for (int i = 0; width > 0 && i < visible && ex->scroll + i < count; ++i) {
        int index = ex->scroll + i;
        int row = k_list_top + i;
        mvwhline(w, row, 2, ' ', width);
        bool chosen = index == ex->selected;
        std::string line = string_printf("%s %s", chosen ? ">" : " ", theme_explorer_get_theme_name(index));
        put_text(w, row, 2, line, 2 + width, chosen ? A_BOLD | A_REVERSE : 0);
    }
    int arrow_col = (lw - 1) / 2;
    if (ex->scroll > 0)
        put_text(w, 2, arrow_col, k_arrow_up, lw - 1);
    if (ex->scroll + visible < count)
        put_text(w, ex->rows - 3, arrow_col, k_arrow_down, lw - 1);
}

void install_pair(const ThemeExplorer *ex, int pair, int color) {
    if (ex->colors)
        init_pair(short(pair), short(color), ex->background);
}

attr_t pair_attr(const ThemeExplorer *ex, int pair) { return ex->colors ? COLOR_PAIR(pair) : 0; }

void draw_preview(ThemeExplorer *ex) {
    WINDOW *w = ex->win.get();
    const char *name = theme_explorer_get_theme_name(ex->selected);
    std::string_view text = colorscheme_builtin_text(ex->selected);
    int x = ex->list_width + 1;
    int limit = ex->cols - 1;
    put_text(w, 1, x, string_printf("Preview: %s", name ? name : ""), limit, A_BOLD);
    int row = 4;
    int pair = THEME_EXPLORER_SAMPLE_PAIR;
    for (const PreviewSample &s : k_samples) {
        if (row >= ex->rows - 3 || row >= k_preview_last_row)
            break;
        install_pair(ex, pair, theme_explorer_get_theme_color_256(text, s.ansi));
        int used = put_text(w, row, x, string_printf("%-12s ", s.label), limit);
        put_text(w, row, x + used, s.text, limit, pair_attr(ex, pair));
        ++pair;
        row += 2;
    }
    if (row + 1 >= ex->rows - 5)
        return;
    put_text(w, row, x, "Color Palette:", limit);
    const char *const labels[2] = {"Normal:  ", "Bright:  "};
    for (int line = 0; line < 2; ++line) {
        int y = row + 1 + line;
        int col = x + put_text(w, y, x, labels[line], limit);
        for (int k = 0; k < 8 && col + k_swatch_columns <= limit; ++k) {
            int ansi = line * 8 + k;
            install_pair(ex, THEME_EXPLORER_PALETTE_PAIR + ansi, theme_explorer_get_theme_color_256(text, ansi));
            col += put_text(w, y, col, k_swatch, limit, pair_attr(ex, THEME_EXPLORER_PALETTE_PAIR + ansi));
        }
    }
}

// The interface keeps SIGWINCH for itself, so curses never reports a
// resize while the explorer is open: the explorer asks the terminal instead.
bool terminal_resized() {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
        return false;
    if (ws.ws_row == LINES && ws.ws_col == COLS)
        return false;
    resize_term(ws.ws_row, ws.ws_col);
    return true;
}

// Fits the window to the screen after a resize.
void refit(ThemeExplorer *ex) {
    WINDOW *w = ex->win.get();
    wresize(w, LINES, COLS);
    mvwin(w, 0, 0);
    theme_explorer_set_size(ex, LINES, COLS);
    // The terminal has reflowed what it showed, so curses' idea of the
    // screen is stale: paint all of it.
    clearok(curscr, TRUE);
    LOG_DEBUG("[THEME_EXPLORER] Resized to %dx%d", ex->cols, ex->rows);
}

}  // namespace

int theme_explorer_get_theme_count() { return colorscheme_builtin_count(); }

const char *theme_explorer_get_theme_name(int index) { return colorscheme_builtin_name(index); }

int theme_explorer_get_theme_color_256(std::string_view theme_text, int ansi) {
    std::string key = ansi < 0 ? std::string("foreground") : "color" + std::to_string(ansi);
    int fallback = ansi < 0 ? 7 : ansi;
    std::string_view value;
    bool found = false;
    // The key must begin its line: "foreground" also ends
    // "selection_foreground", and "color1" begins "color12".
    while (!theme_text.empty()) {
        size_t eol = theme_text.find('\n');
        std::string_view line = theme_text.substr(0, eol);
        theme_text = eol == std::string_view::npos ? std::string_view() : theme_text.substr(eol + 1);
        while (!line.empty() && is_blank(line.front()))
            line.remove_prefix(1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || !is_blank(line[key.size()]))
            continue;
        line.remove_prefix(key.size());
        while (!line.empty() && is_blank(line.front()))
            line.remove_prefix(1);
        size_t end = 0;
        while (end < line.size() && !is_blank(line[end]) && line[end] != '\r')
            ++end;
        // A later line wins, as it does when the theme is loaded.
        value = line.substr(0, end);
        found = true;
    }
    if (!found)
        return fallback;
    ThemeRgb rgb;
    colorscheme_parse_hex(value, &rgb);
    return colorscheme_rgb_to_256_index(rgb.r, rgb.g, rgb.b);
}

void theme_explorer_set_size(ThemeExplorer *ex, int rows, int cols) {
    if (!ex)
        return;
    ex->rows = std::max(rows, 0);
    ex->cols = std::max(cols, 0);
    ex->list_width = ex->cols / 3;
    keep_visible(ex);
}

int theme_explorer_handle_key(ThemeExplorer *ex, int key) {
    if (!ex)
        return OVERLAY_KEY_CANCEL;
    int last = std::max(theme_explorer_get_theme_count() - 1, 0);
    switch (key) {
    case '\n':
    case '\r':
    case KEY_ENTER: {
        const char *name = theme_explorer_get_theme_name(ex->selected);
        if (!name)
            return OVERLAY_KEY_HANDLED;
        ex->selected_name = std::string(name).substr(0, 63);
        return OVERLAY_KEY_SELECT;
    }
    case 27:
    case 'q': return OVERLAY_KEY_CANCEL;
    case 'j':
    case KEY_DOWN: ex->selected = std::min(ex->selected + 1, last); break;
    case 'k':
    case KEY_UP: ex->selected = std::max(ex->selected - 1, 0); break;
    case 'g':
    case KEY_HOME:
        ex->selected = 0;
        ex->scroll = 0;
        break;
    case 'G':
    case KEY_END: ex->selected = last; break;
    case KEY_NPAGE: ex->selected = std::min(ex->selected + page_rows(ex), last); break;
    case KEY_PPAGE: ex->selected = std::max(ex->selected - page_rows(ex), 0); break;
    default: return OVERLAY_KEY_HANDLED;
    }
    keep_visible(ex);
    return OVERLAY_KEY_HANDLED;
}

int theme_explorer_init(ThemeExplorer *ex) {
    if (!ex)
        return -1;
    ex->win = overlay_window_create({LINES, COLS, 0, 0});
    if (!ex->win) {
        LOG_ERROR("[THEME_EXPLORER] Failed to create window");
        return -1;
    }
    ex->selected = 0;
    ex->scroll = 0;
    ex->selected_name.clear();
    theme_explorer_set_size(ex, LINES, COLS);
    // Pairs hold palette numbers, so the samples need 256 colours; on a
    // smaller palette the preview shows the texts uncoloured.
    ex->colors = has_colors() && COLORS >= 256 && COLOR_PAIRS > THEME_EXPLORER_PALETTE_PAIR + 15;
    ex->background = ex->colors && use_default_colors() == OK ? -1 : COLOR_BLACK;
    LOG_INFO("[THEME_EXPLORER] Initialized with %d themes", theme_explorer_get_theme_count());
    return 0;
}

void theme_explorer_render(ThemeExplorer *ex) {
    if (!ex || !ex->win)
        return;
    WINDOW *w = ex->win.get();
    try {
        werase(w);
        box(w, 0, 0);
        put_text(w, 0, 2, k_title, ex->cols - 1, A_BOLD);
        put_text(w, ex->rows - 1, 2, k_footer, ex->cols - 1);
        draw_list(ex);
        draw_preview(ex);
    } catch (const std::exception &) {
        LOG_WARN("[THEME_EXPLORER] Out of memory drawing the explorer");
    }
}

int theme_explorer_run(ThemeExplorer *ex) {
    if (!ex || !ex->win)
        return -1;
    WINDOW *w = ex->win.get();
    // Wake up now and then even without keys, so that tick keeps beating.
    wtimeout(w, 100);
    bool dirty = true;
    int quick_errors = 0;
    while (true) {
        if (dirty) {
            theme_explorer_render(ex);
            wrefresh(w);
            dirty = false;
        }
        if (ex->tick)
            ex->tick();
        auto asked = std::chrono::steady_clock::now();
        int key = wgetch(w);
        if (key == ERR && terminal_resized())
            key = KEY_RESIZE;
        if (key == ERR) {
            // A terminal that is gone answers at once, every time: give up
            // instead of spinning.
            bool quick = std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(10);
            quick_errors = quick ? quick_errors + 1 : 0;
            if (quick_errors >= 100) {
                LOG_WARN("[THEME_EXPLORER] No keys can be read; cancelling");
                return 0;
            }
            continue;
        }
        quick_errors = 0;
        if (key == KEY_RESIZE) {
            refit(ex);
            dirty = true;
            continue;
        }
        int result = theme_explorer_handle_key(ex, key);
        if (result == OVERLAY_KEY_SELECT)
            return 1;
        if (result == OVERLAY_KEY_CANCEL)
            return 0;
        dirty = true;
    }
}

const char *theme_explorer_get_selected(const ThemeExplorer *ex) {
    return ex && !ex->selected_name.empty() ? ex->selected_name.c_str() : nullptr;
}

void theme_explorer_cleanup(ThemeExplorer *ex) {
    if (!ex)
        return;
    ex->win.reset();
}
