#pragma once
// The mouse in the full screen: the wheel scrolls the conversation, a click
// folds or unfolds a reasoning block, and a drag selects text that is copied,
// without the view's decorations, to the system clipboard when the button is
// let go.
//
// A selection is kept in content coordinates (entry, row within the entry's
// drawing, column), never as screen rows: the view keeps scrolling and
// streaming underneath a drag, and a screen row means another line a frame
// later. Screen positions are mapped to content through the view's height
// index; the text comes from the very rows the entries are drawn with, so what
// is copied is what was seen.
//
// The pieces that decide something (report parsing, the text of a range, the
// overlay's cells, the clipboard program order) are pure functions; the rest
// glues them to the interface state.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/tui_virtual_scroll.hpp"

struct TuiState;

enum MouseButton : int {
    MOUSE_BUTTON_NONE = 0,
    MOUSE_BUTTON_LEFT = 1,
    MOUSE_BUTTON_MIDDLE = 2,
    MOUSE_BUTTON_RIGHT = 3,
    MOUSE_WHEEL_UP = 4,
    MOUSE_WHEEL_DOWN = 5,
};

enum MouseAction : int {
    MOUSE_ACTION_NONE = 0,   // nothing this module acts on (other buttons, sideways wheel)
    MOUSE_ACTION_PRESS,
    MOUSE_ACTION_RELEASE,
    MOUSE_ACTION_CLICK,      // press and release in one report (ncurses)
    MOUSE_ACTION_DRAG,       // motion with a button held
    MOUSE_ACTION_MOVE,       // motion with no button held
};

// One mouse event, from an SGR report or from ncurses. x and y are 0-based
// screen cells.
struct MouseEvent {
    int button = MOUSE_BUTTON_NONE;
    int action = MOUSE_ACTION_NONE;
    int x = 0;
    int y = 0;
    bool shift = false, alt = false, ctrl = false;
    bool operator==(const MouseEvent &) const = default;
};

// Results of tui_mouse_parse_sgr.
enum { MOUSE_PARSE_INVALID = -1, MOUSE_PARSE_INCOMPLETE = 0, MOUSE_PARSE_EVENT = 1 };

// Longest SGR report taken ("\x1b[<" and three 5-digit numbers); a longer run
// is junk, so a terminal sending garbage can never keep the reader waiting.
inline constexpr size_t TUI_MOUSE_SGR_MAX = 24;

// Parses the SGR mouse report ("ESC [ < b ; x ; y" then "M" for a press or
// "m" for a release) at the start of bytes. MOUSE_PARSE_EVENT with *out set
// and *consumed the report's length; MOUSE_PARSE_INCOMPLETE when bytes is the
// beginning of a report that has not all arrived (*consumed 0);
// MOUSE_PARSE_INVALID when it is not a report: *consumed (at least 1) bytes
// are to be dropped, never a following ESC. out and consumed may be nullptr.
int tui_mouse_parse_sgr(std::string_view bytes, MouseEvent *out, size_t *consumed);

// The event ncurses' getmouse reports as a button mask at x, y.
MouseEvent tui_mouse_event_from_ncurses(unsigned long bstate, int x, int y);

// Rows the wheel scrolls for one notch (negative: up); 0 for other events.
int tui_mouse_wheel_lines(const MouseEvent &ev);

// ---- selection ----

// A cell of the conversation: entry index, row of its drawing as shown, and
// display column.
struct SelectionPoint {
    size_t entry = 0;
    int row = 0;
    int col = 0;
    auto operator<=>(const SelectionPoint &) const = default;
};

// A stretch of the conversation, start <= end, both cells included. Whole
// lines (VISUAL mode) ignore the columns.
struct SelectionRange {
    SelectionPoint start;
    SelectionPoint end;
    bool whole_lines = false;
};

// The mouse selection; the interface state holds one.
struct MouseSelection {
    bool active = false;       // button 1 is down and the drag is followed
    bool moved = false;        // the pointer moved while it was down
    SelectionPoint anchor;     // where the drag started
    SelectionPoint end;        // under the pointer now
    // Virtual lines the last overlay painted (-1 / 0 when none).
    int64_t drawn_low = -1;
    int64_t drawn_high = 0;
};

// The selection's range in document order, whatever way it was dragged.
SelectionRange tui_mouse_selection_range(const MouseSelection &sel);

// The content cell under screen row y, column x of the viewport scrolled to
// scroll_offset; false (out untouched) when the row is outside the viewport
// or below the content.
bool tui_mouse_point_at(const HeightIndex &heights, int64_t scroll_offset, int viewport_height, int y, int x,
                        SelectionPoint *out);

// The rows entry i is drawn with as shown now, or nullptr.
using SelectionRowsFn = std::function<std::shared_ptr<const ScreenRows>(size_t entry)>;

// The text of the range over the entries of view, the rows of each coming from
// rows_of: each row read back from its spans, clipped to the range's columns
// on its first and last row (a wide character counts when any of its cells is
// selected), trailing blanks cut, and the view's decorations taken off (the
// "❯ " before user input, the error label and its rule, the art, gutter or
// ">>> " of an answer's response style, the fold bars of a reasoning block).
// Rows end in "\n"; newlines at either end of the whole are removed. "" when
// nothing is left.
std::string tui_mouse_range_text(const ConversationView &view, const SelectionRange &range,
                                 const SelectionRowsFn &rows_of);

// One stretch of a screen row the overlay paints: columns x0..x1, inclusive.
struct OverlaySpan {
    int y = 0;
    int x0 = 0;
    int x1 = 0;
    bool operator==(const OverlaySpan &) const = default;
};

// The cells the overlay paints for range in a viewport of viewport_height
// rows and width columns scrolled to scroll_offset (clipped to the viewport).
// skip_columns: how far the view is scrolled sideways (word wrap off).
std::vector<OverlaySpan> tui_mouse_overlay_spans(const HeightIndex &heights, int64_t scroll_offset,
                                                 int viewport_height, int width, const SelectionRange &range,
                                                 int skip_columns = 0);

// Paints the overlay in reverse video over what win shows (each cell keeps
// its colour and other attributes). Call after the viewport was drawn and
// before the refresh. The rows painted, -1 when win is null.
int tui_mouse_draw_overlay(WINDOW *win, const HeightIndex &heights, int64_t scroll_offset, int viewport_height,
                           const SelectionRange &range, int skip_columns = 0);

// ---- the interface ----

// Paints the mouse selection of tui over its conversation window while a
// drag is on (nothing otherwise) and remembers the lines painted.
void tui_mouse_apply_overlay(TuiState *tui, MouseSelection *sel);

// Ends an active or drawn selection and has the view drawn again without it.
void tui_mouse_cancel_selection(TuiState *tui, MouseSelection *sel);

// What the caller still has to do after an event.
enum {
    MOUSE_RESULT_NONE = 0,
    MOUSE_RESULT_REDRAW = 1,   // the conversation changed (scrolled, folded, highlighted)
    MOUSE_RESULT_INPUT = 2,    // the input box needs drawing again (after a scroll)
};

// Toggles the fold of the reasoning block at virtual line `line` (status
// "Thinking: folded" or "expanded"); 1 when there was one there, else 0.
int tui_mouse_toggle_fold_at(TuiState *tui, int64_t line);

// Acts on one event: wheel scrolling (cancelling a selection first),
// starting, extending and finishing a drag (copying its text), or a click
// that toggles the fold of a reasoning block. The MOUSE_RESULT bits.
int tui_mouse_handle_event(TuiState *tui, MouseSelection *sel, const MouseEvent &ev);

// ---- clipboard ----

// A clipboard program: the command run and the display variable it needs.
struct ClipboardTool {
    const char *program;
    std::vector<std::string> argv;
    const char *display_var;
};

// The programs that can copy, in order: those found on PATH whose display
// variable is set and non-empty, then those found whose variable is not.
// get_env (nullptr: getenv) reads variables; on_path (nullptr:
// tui_mouse_on_path) tests for a program.
std::vector<ClipboardTool> tui_mouse_resolve_clipboards(const std::function<const char *(const char *)> &get_env,
                                                        const std::function<bool(const char *)> &on_path);

// True when an executable name lies in a directory of PATH (unset or empty:
// "/usr/local/bin:/usr/bin:/bin").
bool tui_mouse_on_path(const char *name);

// Runs argv with text on its standard input (closed afterwards) and waits at
// most timeout_ms for it to end. 0 when it took every byte and exited with 0;
// -1 otherwise (not started, stopped reading, failed, too slow: it is then
// killed). A program that exits without reading never ends this process.
// *written (may be nullptr) gets the bytes it took, *status its exit status.
int tui_mouse_pipe_to(const std::vector<std::string> &argv, std::string_view text, int timeout_ms, size_t *written,
                      int *status);

// Copies text with the first of tools that works; its program's name, or
// nullptr when none did (each failure logged).
const char *tui_mouse_copy_with(const std::vector<ClipboardTool> &tools, std::string_view text);

// Copies the lines of range to the clipboard (programs resolved once per
// process) and says so on the status line; 0 or -1 (nothing to copy, no
// program that works).
int tui_selection_copy_range(TuiState *tui, const SelectionRange &range);
// The same for whole virtual lines a..b (either order, clamped to the
// content), as VISUAL mode yanks them; -1 also for a negative line.
int tui_selection_copy_lines(TuiState *tui, int64_t a, int64_t b);
