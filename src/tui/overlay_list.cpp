/*
 * Holds what the overlays share: moving a selection through a result list, reading the key after
 * Esc, making and freeing curses windows, cutting text to a column count, drawing a frame, and
 * editing UTF-8 input one character at a time. Each selection move sets selected first, then
 * shifts scroll only as far as needed to keep selected within [scroll, scroll + visible). The text
 * fitters pass text through tui_render_visible_text before measuring it. overlay_frame_draw only
 * queues its window, so the caller's next doupdate shows it.
 */
#include "tui/overlay_list.hpp"

#include <curses.h>

#include <algorithm>
#include <cwchar>

#include "util/output_utils.hpp"

void overlay_selection_next(OverlaySelection *sel, int count, int visible) {
    if (count <= 0) {
        *sel = {};
        return;
    }
    // A visible count of at least 1 keeps the scroll formula sound; e.g. selected 4 becomes 5 with
    // scroll 2 and visible 3, and 5 >= 5 gives scroll 3.
    visible = std::max(visible, 1);
    sel->selected = std::min(sel->selected + 1, count - 1);
    if (sel->selected >= sel->scroll + visible)
        sel->scroll = sel->selected - visible + 1;
}

void overlay_selection_prev(OverlaySelection *sel, int count, int visible) {
    if (count <= 0) {
        *sel = {};
        return;
    }
    // The clamp also pulls back a selection left past the end of a list that has since shrunk.
    sel->selected = std::clamp(sel->selected - 1, 0, count - 1);
    if (sel->selected < sel->scroll)
        sel->scroll = sel->selected;
}

void overlay_selection_page_down(OverlaySelection *sel, int count, int visible) {
    if (count <= 0) {
        *sel = {};
        return;
    }
    visible = std::max(visible, 1);
    // Moves half a page, at least one row: visible 10 moves 5, visible 1 moves 1.
    sel->selected = std::min(sel->selected + std::max(visible / 2, 1), count - 1);
    if (sel->selected >= sel->scroll + visible)
        sel->scroll = sel->selected - visible + 1;
}

void overlay_selection_page_up(OverlaySelection *sel, int count, int visible) {
    if (count <= 0) {
        *sel = {};
        return;
    }
    visible = std::max(visible, 1);
    sel->selected = std::clamp(sel->selected - std::max(visible / 2, 1), 0, count - 1);
    if (sel->selected < sel->scroll)
        sel->scroll = sel->selected;
}

void overlay_selection_first(OverlaySelection *sel) { *sel = {}; }

void overlay_selection_last(OverlaySelection *sel, int count, int visible) {
    if (count <= 0) {
        *sel = {};
        return;
    }
    visible = std::max(visible, 1);
    sel->selected = count - 1;
    // Fills the last page: count 20 and visible 8 give selected 19 and scroll 12.
    sel->scroll = std::max(0, count - visible);
}

OverlayNextKey overlay_next_key_reader(WINDOW *win) {
    return [win](OverlayKey *out) {
        if (!win)
            return false;
        // The delay is saved so that this read without waiting leaves the window's timeout
        // unchanged for the caller's later reads.
        int saved = wgetdelay(win);
        wtimeout(win, 0);
        wint_t wc = 0;
        int rc = wget_wch(win, &wc);
        wtimeout(win, saved);
        if (rc == ERR)
            return false;
        out->code = (int)wc;
        // KEY_CODE_YES means wc holds a KEY_* code; OK means it holds a character.
        out->is_key = rc == KEY_CODE_YES;
        return true;
    };
}

void OverlayWindowFree::operator()(WINDOW *w) const {
    if (w)
        delwin(w);
}

OverlayWindowPtr overlay_window_create(const OverlayRect &rect) {
    // An empty size or a negative origin is refused before newwin is asked.
    if (rect.height < 1 || rect.width < 1 || rect.y < 0 || rect.x < 0)
        return nullptr;
    WINDOW *w = newwin(rect.height, rect.width, rect.y, rect.x);
    if (w)
        keypad(w, TRUE);
    return OverlayWindowPtr(w);
}

std::string overlay_tail_fit(std::string_view text, int columns) {
    std::string safe = tui_render_visible_text(text);
    if (columns <= 0)
        return {};
    if (utf8_display_width(safe) <= (size_t)columns)
        return safe;
    if (columns <= 3)
        return std::string((size_t)columns, '.');
    // Walk back from the end, character by character, while the tail fits.
    size_t keep = (size_t)columns - 3;
    size_t start = safe.size();
    while (start > 0) {
        size_t prev = start - 1;
        // Steps back over continuation bytes (10xxxxxx) to a lead byte, so the cut never splits a
        // character.
        while (prev > 0 && ((unsigned char)safe[prev] & 0xC0) == 0x80)
            --prev;
        if (utf8_display_width(std::string_view(safe).substr(prev)) > keep)
            break;
        start = prev;
    }
    return "..." + safe.substr(start);
}

std::string overlay_head_fit(std::string_view text, int columns) {
    std::string safe = tui_render_visible_text(text);
    if (columns <= 0)
        return {};
    if (utf8_display_width(safe) <= (size_t)columns)
        return safe;
    if (columns <= 3)
        return std::string((size_t)columns, '.');
    return std::string(utf8_head_columns(safe, (size_t)columns - 3)) + "...";
}

namespace {

void draw_text(WINDOW *win, int y, int x, const std::string &text, int max_cols) {
    if (max_cols <= 0 || text.empty())
        return;
    std::string_view fit = utf8_head_columns(text, (size_t)max_cols);
    mvwaddnstr(win, y, x, fit.data(), (int)fit.size());
}

}  // namespace

int overlay_frame_draw(WINDOW *win, const OverlayFrame &frame) {
    if (!win)
        return -1;
    int h = getmaxy(win), w = getmaxx(win);
    werase(win);
    int border_pair = overlay_pair(frame.colors, frame.border_pair);
    wattr_set(win, A_BOLD, (short)border_pair, nullptr);
    box(win, 0, 0);
    // The limit w - title_col - 1 stops the title before the right border column.
    draw_text(win, 0, std::max(frame.title_col, 0), frame.title, w - frame.title_col - 1);
    wattr_set(win, A_NORMAL, 0, nullptr);
    if (h > 2 && w > 2) {
        // The inner window sits one row and column in, so rows start inside the border; it is
        // deleted again once drawn.
        WINDOW *inner = derwin(win, h - 2, w - 2, 1, 1);
        if (inner) {
            for (int i = 0; i < (int)frame.rows.size() && i < h - 2; ++i) {
                if (i == frame.rule_row) {
                    mvwhline(inner, i, 0, ACS_HLINE, w - 2);
                    continue;
                }
                tui_render_draw_rows(inner, i, std::span<const RenderRow>(&frame.rows[(size_t)i], 1), w - 2);
            }
            delwin(inner);
        }
    }
    draw_text(win, h - 1, std::max(frame.footer_col, 0), frame.footer, w - frame.footer_col - 1);
    if (frame.cursor_row >= 0)
        wmove(win, frame.cursor_row, frame.cursor_col);
    wnoutrefresh(win);
    return 0;
}

bool overlay_append_utf8(std::string *text, int code) {
    // Negative values, values above U+10FFFF and surrogates are refused.
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    unsigned c = (unsigned)code;
    if (c < 0x80) {
        text->push_back((char)c);
    } else if (c < 0x800) {
        // Two bytes for U+0080..U+07FF: 0xE9 gives 0xC3 then 0xA9.
        text->push_back((char)(0xC0 | (c >> 6)));
        text->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        text->push_back((char)(0xE0 | (c >> 12)));
        text->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        text->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        text->push_back((char)(0xF0 | (c >> 18)));
        text->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        text->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        text->push_back((char)(0x80 | (c & 0x3F)));
    }
    return true;
}

void overlay_pop_utf8(std::string *text) {
    if (text->empty())
        return;
    size_t i = text->size() - 1;
    // Walks back over at most three continuation bytes, the most one UTF-8 character holds.
    while (i > 0 && ((unsigned char)(*text)[i] & 0xC0) == 0x80 && text->size() - i < 4)
        --i;
    // A run of continuation bytes with no lead byte before it is not one
    // character: take a single stray byte.
    if (((unsigned char)(*text)[i] & 0xC0) == 0x80 || utf8_char_length(*text, i) != text->size() - i)
        i = text->size() - 1;
    // Cutting at i drops the whole last character, or the one stray byte.
    text->resize(i);
}
