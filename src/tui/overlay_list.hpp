#pragma once
// What the pop-up overlays (file search, history search) share: the key
// record they are handed, the selection that moves through a result list and
// stays visible, and the frame they draw. A frame is laid out as plain rows
// first, so tests read what would be drawn without a terminal; one drawer
// puts it into a curses window.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/tui_render.hpp"

// One key as the interface read it: a curses KEY_* code when is_key, else
// a character (a wide character when the terminal is UTF-8).
struct OverlayKey {
    int code = 0;
    bool is_key = false;
};

// The key that follows Esc, read without waiting; false when none is waiting.
using OverlayNextKey = std::function<bool(OverlayKey *out)>;
// A reader of the key after Esc from win (wide characters, no wait; the
// window's own timeout is put back afterwards).
OverlayNextKey overlay_next_key_reader(WINDOW *win);

// What handling one key asks of the caller.
enum OverlayKeyResult : int {
    OVERLAY_KEY_CANCEL = -1,
    OVERLAY_KEY_HANDLED = 0,
    OVERLAY_KEY_SELECT = 1,
};

// Where a pop-up sits on the screen.
struct OverlayRect {
    int height = 0;
    int width = 0;
    int y = 0;
    int x = 0;
    bool operator==(const OverlayRect &) const = default;
};

// The selected result and the first one shown.
struct OverlaySelection {
    int selected = 0;
    int scroll = 0;
};

// Each move keeps the selection inside [0, count) and scrolls so that it
// stays among the visible rows; an empty list leaves both at 0.
void overlay_selection_next(OverlaySelection *sel, int count, int visible);
void overlay_selection_prev(OverlaySelection *sel, int count, int visible);
void overlay_selection_page_down(OverlaySelection *sel, int count, int visible);
void overlay_selection_page_up(OverlaySelection *sel, int count, int visible);
void overlay_selection_first(OverlaySelection *sel);
void overlay_selection_last(OverlaySelection *sel, int count, int visible);

struct OverlayWindowFree {
    void operator()(WINDOW *w) const;
};
using OverlayWindowPtr = std::unique_ptr<WINDOW, OverlayWindowFree>;

// A new window at rect; empty when curses cannot make one.
OverlayWindowPtr overlay_window_create(const OverlayRect &rect);

// Everything one pop-up shows. rows are the lines inside the border, drawn
// from window row 1, column 1; rule_row (an index into rows) is drawn as a
// horizontal line instead.
struct OverlayFrame {
    int height = 0;
    int width = 0;
    bool colors = true;
    int border_pair = 4;  // border and title, bold; 0: the terminal's own
    std::string title;  // on the top border
    int title_col = 1;
    std::string footer;  // on the bottom border
    int footer_col = 1;
    std::vector<RenderRow> rows;
    int rule_row = -1;
    int cursor_row = -1;  // window coordinates of the cursor; -1: hidden
    int cursor_col = 0;
};

// The colour pair p, or 0 (the terminal's own) without colours.
inline int overlay_pair(bool colors, int p) { return colors ? p : 0; }

// The overlays' border and title pair, their prompt pair, their selection pair.
inline constexpr int OVERLAY_PAIR_BORDER = 4;
inline constexpr int OVERLAY_PAIR_PROMPT = 6;
inline constexpr int OVERLAY_PAIR_SELECTED = 2;
inline constexpr int OVERLAY_PAIR_ITEM = 1;

// text made safe to draw and cut to columns: when wider, its last
// columns - 3 columns after "...".
std::string overlay_tail_fit(std::string_view text, int columns);
// text made safe to draw and cut to columns: when wider, its first
// columns - 3 columns and "...".
std::string overlay_head_fit(std::string_view text, int columns);

// Draws the frame into win (erased first) and queues it for the next screen
// update; 0, or -1 when win is null.
int overlay_frame_draw(WINDOW *win, const OverlayFrame &frame);

// Appends the UTF-8 form of a wide character; false for values that are not characters.
bool overlay_append_utf8(std::string *text, int code);
// Removes the last UTF-8 character of text (a stray byte counts as one).
void overlay_pop_utf8(std::string *text);
