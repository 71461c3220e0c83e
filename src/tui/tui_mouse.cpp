/*
 * Turns terminal mouse reports, either raw SGR bytes or ncurses button masks, into MouseEvent
 * values, then acts on them over the conversation view: wheel scrolling, fold toggles and drag
 * selections. tui_mouse_handle_event keeps a MouseSelection up to date (anchor, end, active, moved
 * and the drawn line range), and on release finish_selection hands the range to
 * tui_selection_copy_range. The overlay functions paint the selected cells in reverse video after
 * the conversation has been drawn. Text extraction rebuilds each row from its spans and strips the
 * decoration the view adds for each response style. The text then goes to the first clipboard
 * program that accepts it, fed through a non-blocking pipe under a deadline.
 */
#include "tui/tui_mouse.hpp"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tui/indicators.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "util/child_process.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

// ---- reports ----

namespace {

// Reads a decimal number of at most 5 digits at bytes[*i]. 1 when one was read
// (stopping at the first non-digit), 0 when the bytes ended inside it, -1 when
// no digit is there or it is too long.
int read_number(std::string_view bytes, size_t *i, int *out) {
    // Accumulates digits until a non-digit, failing on the sixth digit, so 99999 is the largest
    // value. The end-of-bytes test comes before the no-digit test, so a number cut off by the end
    // of the buffer, or an empty tail, counts as incomplete rather than invalid. Example: "12;"
    // returns 1 with 12 and leaves *i on the ';'.
    size_t start = *i;
    int value = 0;
    while (*i < bytes.size() && bytes[*i] >= '0' && bytes[*i] <= '9') {
        if (*i - start >= 5)
            return -1;
        value = value * 10 + (bytes[*i] - '0');
        ++*i;
    }
    if (*i == bytes.size())
        return 0;
    if (*i == start)
        return -1;
    *out = value;
    return 1;
}

// How many bytes of junk to drop: up to where it went wrong, but never a
// following ESC, which may begin the next real sequence.
size_t junk_length(std::string_view bytes, size_t bad) {
    // The minimum of 1 guarantees the caller always makes progress. Example: "\x1b[x" failing at 2
    // drops all 3 bytes, while "\x1b[\x1b[<…" failing at 2 drops only 2, so the next parse starts
    // on the second ESC.
    size_t n = std::max<size_t>(1, bad);
    if (bad < bytes.size() && bytes[bad] != '\x1b')
        n = bad + 1;
    return std::min(n, bytes.size());
}

// SGR cells are 1-based and become 0-based here. The code's low two bits name the button; 4, 8 and
// 16 are shift, alt and ctrl; 32 marks motion. Example: code 32 with 'M' is a drag of button 1,
// and 35 (32+3) is plain motion. Events returned early keep MouseEvent's default button and
// action.
MouseEvent sgr_event(int code, int x, int y, bool release) {
    MouseEvent ev;
    ev.x = x - 1;
    ev.y = y - 1;
    ev.shift = code & 4;
    ev.alt = code & 8;
    ev.ctrl = code & 16;
    bool motion = code & 32;
    int low = code & 3;
    if (code & 128)  // buttons 8 to 11: nothing here uses them
        return ev;
    if (code & 64) {
        // 64 and 65 are the wheel; 66 and 67 the sideways wheel, ignored.
        if (low < 2 && !release && !motion) {
            ev.button = low == 0 ? MOUSE_WHEEL_UP : MOUSE_WHEEL_DOWN;
            ev.action = MOUSE_ACTION_PRESS;
        }
        return ev;
    }
    if (low == 3) {
        // No button: plain motion, or the release of the old protocol.
        ev.action = motion ? MOUSE_ACTION_MOVE : MOUSE_ACTION_RELEASE;
        return ev;
    }
    // Maps the low bits 0, 1 and 2 to button numbers 1 to 3; a final 'm' makes it a release
    // whatever the motion bit says.
    ev.button = low + 1;
    ev.action = release ? MOUSE_ACTION_RELEASE : motion ? MOUSE_ACTION_DRAG : MOUSE_ACTION_PRESS;
    return ev;
}

}  // namespace

// Returns EVENT with *consumed set to the sequence length, INCOMPLETE with *consumed 0 while more
// bytes could still finish it, or INVALID with *consumed set to the junk to drop. Example:
// "\x1b[<0;10;5M" yields values {0,10,5}, consumes 10 bytes and gives a press of button 1 at x 9,
// y 4.
int tui_mouse_parse_sgr(std::string_view bytes, MouseEvent *out, size_t *consumed) {
    size_t dummy = 0;
    if (!consumed)
        consumed = &dummy;
    *consumed = 0;
    static constexpr std::string_view intro = "\x1b[<";
    // Only the bytes already present are compared with the intro, so a lone "\x1b[" is a prefix
    // still waiting for more, not junk.
    size_t head = std::min(bytes.size(), intro.size());
    for (size_t i = 0; i < head; ++i)
        if (bytes[i] != intro[i]) {
            *consumed = junk_length(bytes, i);
            return MOUSE_PARSE_INVALID;
        }
    if (bytes.size() <= intro.size())
        return MOUSE_PARSE_INCOMPLETE;
    size_t i = intro.size();
    int values[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        int rc = read_number(bytes, &i, &values[k]);
        // Running out of bytes inside a number waits for more, until the buffer reaches
        // TUI_MOUSE_SGR_MAX. From then on the whole buffer is dropped, so an endless sequence
        // cannot hold up input for good.
        if (rc == 0)
            return bytes.size() < TUI_MOUSE_SGR_MAX ? MOUSE_PARSE_INCOMPLETE
                                                    : (*consumed = bytes.size(), MOUSE_PARSE_INVALID);
        if (rc < 0) {
            *consumed = junk_length(bytes, i);
            return MOUSE_PARSE_INVALID;
        }
        // The first two numbers must each end with ';'. The third must end with 'M' (press or
        // motion) or 'm' (release).
        char want = k < 2 ? ';' : 0;
        char c = bytes[i];
        if (want ? c != want : (c != 'M' && c != 'm')) {
            *consumed = junk_length(bytes, i);
            return MOUSE_PARSE_INVALID;
        }
        ++i;
    }
    // Cells count from 1; a 0 is not a position any terminal reports.
    if (values[1] < 1 || values[2] < 1) {
        *consumed = i;
        return MOUSE_PARSE_INVALID;
    }
    *consumed = i;
    if (out)
        *out = sgr_event(values[0], values[1], values[2], bytes[i - 1] == 'm');
    return MOUSE_PARSE_EVENT;
}

// ncurses already gives 0-based cells, so x and y pass through unchanged. The wheel bits are
// checked first. After that, the table is scanned with release before press before click, and left
// before middle before right; the first bit that matches decides the event.
MouseEvent tui_mouse_event_from_ncurses(unsigned long bstate, int x, int y) {
    MouseEvent ev;
    ev.x = x;
    ev.y = y;
    mmask_t b = static_cast<mmask_t>(bstate);
    ev.shift = b & BUTTON_SHIFT;
    ev.alt = b & BUTTON_ALT;
    ev.ctrl = b & BUTTON_CTRL;
    bool motion = b & REPORT_MOUSE_POSITION;
    // Some terminals' motion reports decode as a wheel button as well: with
    // motion in the mask it is a drag, never a scroll.
    if ((b & BUTTON4_PRESSED) && !motion) {
        ev.button = MOUSE_WHEEL_UP;
        ev.action = MOUSE_ACTION_PRESS;
        return ev;
    }
#ifdef BUTTON5_PRESSED
    // Checked only where the ncurses headers define the fifth button.
    if ((b & BUTTON5_PRESSED) && !motion) {
        ev.button = MOUSE_WHEEL_DOWN;
        ev.action = MOUSE_ACTION_PRESS;
        return ev;
    }
#endif
    struct ButtonBits {
        int button;
        mmask_t pressed, released, clicked;
    };
    static const ButtonBits buttons[] = {
        {MOUSE_BUTTON_LEFT, BUTTON1_PRESSED, BUTTON1_RELEASED,
         BUTTON1_CLICKED | BUTTON1_DOUBLE_CLICKED | BUTTON1_TRIPLE_CLICKED},
        {MOUSE_BUTTON_MIDDLE, BUTTON2_PRESSED, BUTTON2_RELEASED, BUTTON2_CLICKED},
        {MOUSE_BUTTON_RIGHT, BUTTON3_PRESSED, BUTTON3_RELEASED, BUTTON3_CLICKED},
    };
    for (const ButtonBits &bb : buttons) {
        if (b & bb.released) {
            ev.button = bb.button;
            ev.action = MOUSE_ACTION_RELEASE;
            return ev;
        }
        if (b & bb.pressed) {
            ev.button = bb.button;
            ev.action = motion ? MOUSE_ACTION_DRAG : MOUSE_ACTION_PRESS;
            return ev;
        }
        if (b & bb.clicked) {
            ev.button = bb.button;
            ev.action = MOUSE_ACTION_CLICK;
            return ev;
        }
    }
    // No button bit matched: a motion-only report becomes MOVE, anything else keeps the defaults.
    if (motion)
        ev.action = MOUSE_ACTION_MOVE;
    return ev;
}

// Three lines per wheel notch, negative for up; every other event gives 0, which the caller treats
// as "not a scroll".
int tui_mouse_wheel_lines(const MouseEvent &ev) {
    if (ev.action != MOUSE_ACTION_PRESS)
        return 0;
    if (ev.button == MOUSE_WHEEL_UP)
        return -3;
    if (ev.button == MOUSE_WHEEL_DOWN)
        return 3;
    return 0;
}

// ---- selection ----

SelectionRange tui_mouse_selection_range(const MouseSelection &sel) {
    // Orders the two ends by SelectionPoint's comparison, so a drag upwards gives the same range
    // as one downwards.
    SelectionRange r;
    r.start = std::min(sel.anchor, sel.end);
    r.end = std::max(sel.anchor, sel.end);
    return r;
}

bool tui_mouse_point_at(const HeightIndex &heights, int64_t scroll_offset, int viewport_height, int y, int x,
                        SelectionPoint *out) {
    if (y < 0 || y >= viewport_height || x < 0 || !out)
        return false;
    int64_t line = scroll_offset + y;
    if (line < 0 || line >= heights.total())
        return false;
    HeightIndex::Position pos = heights.find(line);
    out->entry = pos.entry;
    out->row = pos.row;
    out->col = x;
    return true;
}

namespace {

// What the view adds to the rows of an entry, as it must come off again.
enum EntryDecoration {
    DECOR_NONE,
    DECOR_USER,       // "❯ " before the text
    DECOR_ERROR,      // the label before the text, a rule below
    DECOR_CAT,        // one art row above the answer
    DECOR_BORDER,     // "│ " before every row
    DECOR_CARET,      // ">>> " on the first row, its indent on the others
    DECOR_ROBOT,      // two art rows above the answer
    DECOR_REASONING,  // fold bars around a reasoning block
};

constexpr std::string_view kUserMark = "\xE2\x9D\xAF ";   // "❯ "
constexpr std::string_view kBorder = "\xE2\x94\x82";      // "│"
constexpr std::string_view kRule = "\xE2\x94\x80";        // "─"
constexpr std::string_view kEllipsis = "\xE2\x80\xA6 ";   // "… " before a folded block
constexpr std::string_view kFoldedBar = "\xE2\x96\xB8 ";  // "▸ "
constexpr std::string_view kOpenBar = "\xE2\x96\xBE ";    // "▾ "

// User and error prefixes are recognised before the message type is looked up. Reasoning and
// assistant entries get no decoration while they are streaming. Assistant entries take theirs from
// response_style 0 to 3, and any other style gives none.
EntryDecoration decoration_of(const ConversationEntry &e, int response_style) {
    if (e.prefix.empty())
        return DECOR_NONE;
    if (e.prefix == tui_icon_user())
        return DECOR_USER;
    if (e.prefix == "[Error]" || e.prefix == tui_icon_error())
        return DECOR_ERROR;
    ConversationMessageType type = tui_conversation_get_message_type(e.prefix);
    if (type == CONV_MSG_REASONING)
        return e.streaming ? DECOR_NONE : DECOR_REASONING;
    if (type != CONV_MSG_ASSISTANT || e.streaming)
        return DECOR_NONE;
    switch (response_style) {
    case 0: return DECOR_CAT;
    case 1: return DECOR_BORDER;
    case 2: return DECOR_CARET;
    case 3: return DECOR_ROBOT;
    default: return DECOR_NONE;
    }
}

// Joins the text of the spans and drops their attributes, so decoration can be matched as plain
// text.
std::string row_text(const RenderRow &row) {
    std::string s;
    for (const RenderSpan &sp : row.spans)
        s += sp.text;
    return s;
}

// Steps through s in pieces the size of the rule character. A piece that differs, or a short piece
// at the end, fails the test. An empty string is not a rule row, so blank rows are kept.
bool only_rules(std::string_view s) {
    if (s.empty())
        return false;
    for (size_t i = 0; i < s.size(); i += kRule.size())
        if (s.substr(i, kRule.size()) != kRule)
            return false;
    return true;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The fold bars of a reasoning block's drawing: the bar row at the end with
// the blank row above it.
bool has_fold_bar(const ScreenRows &rows) {
    if (rows.size() < 2 || !row_text(rows[rows.size() - 2]).empty())
        return false;
    const RenderRow &bar = rows.back();
    return !bar.spans.empty() && (bar.spans[0].text == kFoldedBar || bar.spans[0].text == kOpenBar);
}

// Whether row r of an entry's drawing is decoration only; otherwise *skip
// gets the columns of decoration at its start.
bool decoration_row(EntryDecoration d, const ConversationEntry &e, const ScreenRows &rows, int r,
                    std::string_view text, int *skip) {
    *skip = 0;
    switch (d) {
    case DECOR_NONE: return false;
    case DECOR_USER:
        // The mark alone is what an empty input leaves once trailing blanks are cut.
        if (starts_with(text, kUserMark) || text == kUserMark.substr(0, kUserMark.size() - 1))
            *skip = 2;
        return false;
    case DECOR_ERROR: {
        if (only_rules(text))
            return true;
        std::string label = tui_render_visible_text(e.prefix) + " ";
        if (r == 0 && starts_with(text, label))
            *skip = int(utf8_display_width(label));
        return false;
    }
    case DECOR_CAT: return r == 0;
    case DECOR_ROBOT: return r < 2;
    case DECOR_BORDER:
        if (starts_with(text, kBorder))
            *skip = text.size() > kBorder.size() && text[kBorder.size()] == ' ' ? 2 : 1;
        return false;
    case DECOR_CARET:
        if (starts_with(text, r == 0 ? ">>> " : "    "))
            *skip = 4;
        return false;
    case DECOR_REASONING:
        if (has_fold_bar(rows) && r >= int(rows.size()) - 2)
            return true;
        if (r == 0 && e.folded && !rows[0].spans.empty() && rows[0].spans[0].text == kEllipsis)
            *skip = 2;
        return false;
    }
    return false;
}

// The characters of text whose cells meet columns first..last; a character
// of no width goes with the one before it.
std::string columns_of(std::string_view text, int first, int last) {
    std::string out;
    int col = 0;
    bool keep_prev = false;
    for (size_t i = 0; i < text.size();) {
        // The length is clamped to at least 1 and at most the bytes left, so broken UTF-8 still
        // moves the loop forward.
        size_t n = std::min(std::max<size_t>(1, utf8_char_length(text, i)), text.size() - i);
        std::string_view ch = text.substr(i, n);
        int w = int(utf8_display_width(ch));
        bool keep = w == 0 ? keep_prev : (col + w - 1 >= first && col <= last);
        if (keep)
            out.append(ch);
        keep_prev = keep;
        col += w;
        i += n;
    }
    return out;
}

// A string made only of blanks becomes empty.
void trim_trailing_blanks(std::string *s) {
    size_t end = s->find_last_not_of(" \t");
    s->resize(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

// Walks the entries from range start to range end, clamped to the last entry, and asks rows_of for
// each entry's drawn rows. Row numbers are clamped to those rows, and decoration rows are left
// out. Each kept row starts after its decoration; the first and last rows are also cut to the
// selected columns unless whole_lines is set. Example: a border row "│ foo" with skip 2 gives
// "foo".
std::string tui_mouse_range_text(const ConversationView &view, const SelectionRange &range,
                                 const SelectionRowsFn &rows_of) {
    std::string out;
    if (!rows_of || view.entries.empty() || range.end < range.start)
        return out;
    const size_t last_entry = std::min(range.end.entry, view.entries.size() - 1);
    for (size_t i = range.start.entry; i <= last_entry; ++i) {
        std::shared_ptr<const ScreenRows> rows = rows_of(i);
        // An entry without drawn rows adds nothing, not even a blank line.
        if (!rows || rows->empty())
            continue;
        const ConversationEntry &e = view.entries[i];
        EntryDecoration d = decoration_of(e, view.response_style);
        const int n = int(rows->size());
        int r0 = i == range.start.entry ? std::clamp(range.start.row, 0, n - 1) : 0;
        int r1 = i == range.end.entry ? std::clamp(range.end.row, 0, n - 1) : n - 1;
        for (int r = r0; r <= r1; ++r) {
            std::string text = row_text((*rows)[size_t(r)]);
            trim_trailing_blanks(&text);
            int skip = 0;
            if (decoration_row(d, e, *rows, r, text, &skip))
                continue;
            // Columns are screen columns of the row including its decoration, so a selection
            // starting inside the decoration starts at the content.
            int first = skip, last = INT_MAX;
            if (!range.whole_lines) {
                if (i == range.start.entry && r == range.start.row)
                    first = std::max(first, range.start.col);
                if (i == range.end.entry && r == range.end.row)
                    last = range.end.col;
            }
            std::string piece = columns_of(text, first, last);
            trim_trailing_blanks(&piece);
            out += piece;
            out += '\n';
        }
    }
    // Blank lines are cut at both ends but kept inside. An all-blank result is empty, which the
    // copy reports as "Nothing to copy".
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos)
        return std::string();
    out.resize(end + 1);
    out.erase(0, out.find_first_not_of('\n'));
    return out;
}

// The range becomes absolute lines low..high, and each viewport row between them gets one span.
// The span's columns are content columns minus skip_columns. Example: start.col 10 with skip 4
// starts the span at screen column 6; start.col 2 with skip 4 gives -2, which is clamped to 0.
std::vector<OverlaySpan> tui_mouse_overlay_spans(const HeightIndex &heights, int64_t scroll_offset,
                                                 int viewport_height, int width, const SelectionRange &range,
                                                 int skip_columns) {
    std::vector<OverlaySpan> spans;
    if (heights.size() == 0 || width < 1 || range.end < range.start)
        return spans;
    size_t se = std::min(range.start.entry, heights.size() - 1);
    size_t ee = std::min(range.end.entry, heights.size() - 1);
    // Negative row numbers count as row 0; rows past an entry's height are not clamped here.
    int64_t low = heights.start(se) + std::max(0, range.start.row);
    int64_t high = heights.start(ee) + std::max(0, range.end.row);
    for (int y = 0; y < viewport_height; ++y) {
        int64_t line = scroll_offset + y;
        if (line >= heights.total() || line > high)
            break;
        if (line < low)
            continue;
        int x0 = 0, x1 = width - 1;
        if (!range.whole_lines) {
            if (line == low)
                x0 = range.start.col - skip_columns;
            if (line == high)
                x1 = range.end.col - skip_columns;
        }
        // Content columns to screen columns: a stretch scrolled out of view
        // on either side paints nothing there.
        x0 = std::max(x0, 0);
        x1 = std::min(x1, width - 1);
        if (x0 <= x1)
            spans.push_back(OverlaySpan{y, x0, x1});
    }
    return spans;
}

int tui_mouse_draw_overlay(WINDOW *win, const HeightIndex &heights, int64_t scroll_offset, int viewport_height,
                           const SelectionRange &range, int skip_columns) {
    if (!win)
        return -1;
    int width = getmaxx(win);
    // Spans are never built for rows the window does not have.
    viewport_height = std::min(viewport_height, getmaxy(win));
    std::vector<OverlaySpan> spans =
        tui_mouse_overlay_spans(heights, scroll_offset, viewport_height, width, range, skip_columns);
    // chgat changes attributes without touching the characters (a wide one
    // stays whole), but gives a whole run one colour: go run by run of cells
    // that share attributes and colour, so every cell keeps its own.
    for (const OverlaySpan &s : spans) {
        int x = s.x0;
        while (x <= s.x1) {
            cchar_t cell;
            attr_t attrs = 0;
            short pair = 0;
            wchar_t wch[CCHARW_MAX + 1] = {};
            // A cell that cannot be read counts as having no attributes and pair 0.
            if (mvwin_wch(win, s.y, x, &cell) != ERR)
                getcchar(&cell, wch, &attrs, &pair, nullptr);
            int run = x + 1;
            for (; run <= s.x1; ++run) {
                cchar_t next;
                attr_t a = 0;
                short p = 0;
                if (mvwin_wch(win, s.y, run, &next) != ERR)
                    getcchar(&next, wch, &a, &p, nullptr);
                // The run ends at the first cell whose attributes or colour pair differ from the
                // run's first cell.
                if (a != attrs || p != pair)
                    break;
            }
            // The colour bits are cleared from the attributes because the pair is passed on its
            // own; reverse video is added on top of the cell's own attributes.
            mvwchgat(win, s.y, x, run - x, (attrs & ~A_COLOR) | A_REVERSE, pair, nullptr);
            x = run;
        }
    }
    return int(spans.size());
}

// ---- the interface ----

void tui_mouse_apply_overlay(TuiState *tui, MouseSelection *sel) {
    // Paints the live selection and records its absolute line range in drawn_low and drawn_high.
    // An inactive selection gets drawn_low -1, which tui_mouse_cancel_selection reads as "nothing
    // on screen". The horizontal scroll is passed only with wrapping off, matching the column
    // shift in tui_mouse_handle_event.
    if (!tui || !sel)
        return;
    if (!sel->active) {
        sel->drawn_low = -1;
        sel->drawn_high = 0;
        return;
    }
    const ConversationView &v = tui->conv;
    SelectionRange r = tui_mouse_selection_range(*sel);
    if (tui->wm.conversation)
        tui_mouse_draw_overlay(tui->wm.conversation, v.heights, v.scroll_offset, v.viewport_height, r,
                               v.wrap_enabled ? 0 : v.hscroll);
    if (v.heights.size() == 0)
        return;
    sel->drawn_low = v.heights.start(std::min(r.start.entry, v.heights.size() - 1)) + r.start.row;
    sel->drawn_high = v.heights.start(std::min(r.end.entry, v.heights.size() - 1)) + r.end.row;
}

void tui_mouse_cancel_selection(TuiState *tui, MouseSelection *sel) {
    // Returns early when no selection is active and nothing is drawn, so no redraw is asked for.
    if (!tui || !sel || (!sel->active && sel->drawn_low < 0))
        return;
    sel->active = false;
    sel->moved = false;
    sel->drawn_low = -1;
    sel->drawn_high = 0;
    tui->conv.needs_redraw = true;
}

namespace {

// Toggles the fold of the reasoning block at p; true when there was one.
bool toggle_fold_at(TuiState *tui, const SelectionPoint &p) {
    ConversationView &v = tui->conv;
    if (p.entry >= v.entries.size() ||
        tui_conversation_get_message_type(v.entries[p.entry].prefix) != CONV_MSG_REASONING)
        return false;
    // A negative result means the toggle failed; otherwise it is the new fold state.
    int folded = tui_conversation_toggle_fold(tui, int(p.entry));
    if (folded < 0)
        return false;
    tui_update_status(tui, folded ? "Thinking: folded" : "Thinking: expanded");
    v.needs_redraw = true;
    return true;
}

}  // namespace

// Returns 1 when the line lies in a reasoning block whose fold was toggled, else 0, including for
// lines outside the content.
int tui_mouse_toggle_fold_at(TuiState *tui, int64_t line) {
    if (!tui || line < 0 || line >= tui->conv.heights.total())
        return 0;
    HeightIndex::Position pos = tui->conv.heights.find(line);
    return toggle_fold_at(tui, SelectionPoint{pos.entry, pos.row, 0}) ? 1 : 0;
}

namespace {

// A press and release on the same cell with no movement in between acts as a click and toggles a
// fold. Any movement copies, even a drag that ends back on its anchor, because moved stays set.
int finish_selection(TuiState *tui, MouseSelection *sel) {
    sel->active = false;
    sel->drawn_low = -1;
    sel->drawn_high = 0;
    tui->conv.needs_redraw = true;
    if (sel->end != sel->anchor || sel->moved)
        tui_selection_copy_range(tui, tui_mouse_selection_range(*sel));
    else
        toggle_fold_at(tui, sel->anchor);
    sel->moved = false;
    return MOUSE_RESULT_REDRAW;
}

}  // namespace

// The wheel is handled first: it cancels any selection, scrolls and reports input as well as a
// redraw. For the rest, a hit inside the content either extends or starts a selection (follow),
// finishes it (release) or toggles a fold (click). A miss keeps a drag going, finishes with the
// last end inside the content, or cancels on a click.
int tui_mouse_handle_event(TuiState *tui, MouseSelection *sel, const MouseEvent &ev) {
    if (!tui || !sel)
        return MOUSE_RESULT_NONE;
    ConversationView &v = tui->conv;
    if (int lines = tui_mouse_wheel_lines(ev)) {
        tui_mouse_cancel_selection(tui, sel);
        tui_virtual_scroll_by(tui, lines);
        v.needs_redraw = true;
        return MOUSE_RESULT_REDRAW | MOUSE_RESULT_INPUT;
    }
    const bool left = ev.button == MOUSE_BUTTON_LEFT;
    // A left press or click ends VISUAL mode, so the mouse selection takes over from the keyboard
    // one.
    if (left && (ev.action == MOUSE_ACTION_PRESS || ev.action == MOUSE_ACTION_CLICK) && tui->mode == TUI_MODE_VISUAL) {
        tui->mode = TUI_MODE_NORMAL;
        tui->modes.visual_active = false;
        v.needs_redraw = true;
    }
    // A drag reaches us as motion with the button held or, from terminals
    // that lose the button in motion reports, as plain motion while a drag
    // is on; ncurses may also report it as repeated presses.
    const bool follow = (left && (ev.action == MOUSE_ACTION_PRESS || ev.action == MOUSE_ACTION_DRAG)) ||
                        (sel->active && ev.action == MOUSE_ACTION_MOVE);
    const bool release = sel->active && ev.action == MOUSE_ACTION_RELEASE &&
                         (left || ev.button == MOUSE_BUTTON_NONE);

    // Screen coordinates become window coordinates; without a conversation window they are used as
    // they are.
    int y = ev.y, x = ev.x;
    if (tui->wm.conversation) {
        y -= getbegy(tui->wm.conversation);
        x -= getbegx(tui->wm.conversation);
    }
    // With word wrap off the view is scrolled sideways: the pointer's
    // column on screen is that much further into the text.
    if (!v.wrap_enabled)
        x += v.hscroll;
    SelectionPoint p;
    if (tui_mouse_point_at(v.heights, v.scroll_offset, v.viewport_height, y, x, &p)) {
        if (follow) {
            if (sel->active) {
                sel->end = p;
                sel->moved = true;
            } else if (left && ev.action == MOUSE_ACTION_PRESS) {
                sel->active = true;
                sel->moved = false;
                sel->anchor = sel->end = p;
                // The drawn range is reset with the new selection, so the old one is not taken for
                // what is on screen.
                sel->drawn_low = -1;
                sel->drawn_high = 0;
            } else {
                return MOUSE_RESULT_NONE;
            }
            v.needs_redraw = true;
            return MOUSE_RESULT_REDRAW;
        }
        if (release) {
            sel->end = p;
            return finish_selection(tui, sel);
        }
        if (left && ev.action == MOUSE_ACTION_CLICK) {
            tui_mouse_cancel_selection(tui, sel);
            toggle_fold_at(tui, p);
            return MOUSE_RESULT_REDRAW;
        }
        return MOUSE_RESULT_NONE;
    }
    // Outside the content: the drag goes on (its end stays where it was).
    if (follow && sel->active) {
        // moved is set so that the release copies even if the end never changed.
        sel->moved = true;
        return MOUSE_RESULT_NONE;
    }
    if (release)
        return finish_selection(tui, sel);
    if (left && ev.action == MOUSE_ACTION_CLICK && sel->active) {
        tui_mouse_cancel_selection(tui, sel);
        return MOUSE_RESULT_REDRAW;
    }
    return MOUSE_RESULT_NONE;
}

// ---- clipboard ----

namespace {

// display_var decides which pass of tui_mouse_resolve_clipboards offers the tool.
struct ClipboardDef {
    const char *program;
    std::vector<std::string> argv;
    const char *display_var;
};

// The order within each pass is the order programs are tried: wl-copy, then xclip, then xsel.
const std::vector<ClipboardDef> &clipboard_defs() {
    static const std::vector<ClipboardDef> defs = {
        {"wl-copy", {"wl-copy"}, "WAYLAND_DISPLAY"},
        {"xclip", {"xclip", "-selection", "clipboard"}, "DISPLAY"},
        {"xsel", {"xsel", "--clipboard", "--input"}, "DISPLAY"},
    };
    return defs;
}

// Uses the steady clock, so deadlines do not jump when the wall clock is changed.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Blocks SIGPIPE on this thread for its scope, and takes away one raised
// meanwhile, so that a program that closes its input early costs a failed
// write, never the process, whatever the signal's disposition is.
class SigpipeGuard {
  public:
    // Whether SIGPIPE was already pending is recorded first, so the destructor takes away only a
    // signal raised inside the scope. If blocking fails, blocked_ stays false and the destructor
    // does nothing.
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_)
            return;
        sigset_t pending;
        sigpending(&pending);
        // A zero timeout makes sigtimedwait take the pending signal without waiting; it is retried
        // only when interrupted.
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        // The old mask comes back only after the pending signal is gone, so it is never delivered.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

  private:
    sigset_t pipe_{}, old_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

// Writes text to fd (non-blocking) until done, the reader is gone or the
// deadline passes; the bytes taken.
size_t write_all(int fd, std::string_view text, int64_t deadline) {
    // Partial writes move the offset forward. EAGAIN waits in poll for up to the time left, and
    // the deadline test runs again on the next EAGAIN. A zero write, EPIPE or a poll error stops
    // the loop. The caller compares the returned count with the text size.
    size_t written = 0;
    SigpipeGuard guard;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                break;
            struct pollfd pfd {fd, POLLOUT, 0};
            if (::poll(&pfd, 1, int(left)) < 0 && errno != EINTR)
                break;
            continue;
        }
        break;  // EPIPE: the program stopped reading
    }
    return written;
}

}  // namespace

// Two passes: first the tools whose display variable is set and not empty, then the rest, each
// only when found on PATH. Example: with only DISPLAY set and all three installed, the order is
// xclip, xsel, wl-copy. Null lookups fall back to getenv and tui_mouse_on_path.
std::vector<ClipboardTool> tui_mouse_resolve_clipboards(const std::function<const char *(const char *)> &get_env,
                                                        const std::function<bool(const char *)> &on_path) {
    auto env = [&](const char *name) -> const char * { return get_env ? get_env(name) : std::getenv(name); };
    auto found = [&](const char *name) { return on_path ? on_path(name) : tui_mouse_on_path(name); };
    std::vector<ClipboardTool> out;
    for (int pass = 0; pass < 2; ++pass) {
        for (const ClipboardDef &d : clipboard_defs()) {
            const char *value = env(d.display_var);
            bool display = value && *value;
            if (display != (pass == 0) || !found(d.program))
                continue;
            out.push_back(ClipboardTool{d.program, d.argv, d.display_var});
        }
    }
    return out;
}

// Each PATH component is tried in turn; an empty component means the current directory, and an
// unset or empty PATH uses a fixed list. Candidates longer than 1023 bytes are skipped, and X_OK
// asks for execute permission.
bool tui_mouse_on_path(const char *name) {
    if (!name || !*name)
        return false;
    const char *path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string full = std::string(dir.empty() ? "." : dir) + "/" + name;
        if (full.size() <= 1023 && ::access(full.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            return false;
        dirs.remove_prefix(colon + 1);
    }
}

// Starts the program with only its stdin piped, writes the text and closes the pipe, then polls
// for exit every 2 ms. One deadline, at least 1 ms away, covers both writing and waiting. A
// program still running at the deadline is killed, and *status stays -1. Success needs every byte
// written and exit status 0.
int tui_mouse_pipe_to(const std::vector<std::string> &argv, std::string_view text, int timeout_ms, size_t *written,
                      int *status) {
    if (written)
        *written = 0;
    if (status)
        *status = -1;
    ChildProcess child;
    ChildOptions opts;
    opts.in_pipe = true;
    opts.out = CHILD_STREAM_NULL;  // a program that stays to serve the selection must not hold a pipe of ours
    opts.err = CHILD_STREAM_NULL;
    // The child is waited for even when start or exec failed.
    if (child.start(argv, opts) != 0 || child.exec_error() != 0) {
        child.wait();
        return -1;
    }
    const int64_t deadline = now_ms() + std::max(1, timeout_ms);
    // The pipe is made non-blocking so that a reader that stalls cannot hold the write past the
    // deadline.
    int fd = child.in().get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t took = write_all(fd, text, deadline);
    child.in().reset();  // end of file: the program may finish now
    if (written)
        *written = took;
    while (child.poll_exit() == 0 && now_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!child.reaped()) {
        child.kill_now();
        child.wait();
        return -1;
    }
    if (status)
        *status = child.status();
    return took == text.size() && child.status() == 0 ? 0 : -1;
}

// Each tool gets 2000 ms. The first that succeeds gives the returned program name; an empty list
// or all failures give null. A failure with status -1 and nothing written is logged as "could not
// run", anything else with its status and byte count.
const char *tui_mouse_copy_with(const std::vector<ClipboardTool> &tools, std::string_view text) {
    for (const ClipboardTool &t : tools) {
        size_t wrote = 0;
        int rc = -1;
        std::string command;
        for (const std::string &a : t.argv)
            command += (command.empty() ? "" : " ") + a;
        if (tui_mouse_pipe_to(t.argv, text, 2000, &wrote, &rc) == 0)
            return t.program;
        if (rc < 0 && wrote == 0)
            LOG_WARN("[TUI] clipboard: could not run %s", command.c_str());
        else
            LOG_WARN("[TUI] clipboard: %s failed (rc=%d, wrote=%zu/%zu)", command.c_str(), rc, wrote, text.size());
    }
    return nullptr;
}

// The text comes from the conversation's drawn rows for each entry. The clipboard tools are found
// on the first copy and kept for the rest of the run. Example: "a\nb" reports 2 lines and 3 chars.
int tui_selection_copy_range(TuiState *tui, const SelectionRange &range) {
    if (!tui)
        return -1;
    std::string text = tui_mouse_range_text(tui->conv, range, [tui](size_t i) {
        return tui_conversation_entry_rows(tui, i);
    });
    if (text.empty()) {
        tui_update_status(tui, "Nothing to copy");
        return -1;
    }
    // Which programs exist does not change while we run; looking once keeps
    // a copy from walking PATH every time.
    static const std::vector<ClipboardTool> tools = tui_mouse_resolve_clipboards(nullptr, nullptr);
    if (!tui_mouse_copy_with(tools, text)) {
        tui_update_status(tui, "Copy failed: no usable clipboard tool (tried wl-copy/xclip/xsel)");
        return -1;
    }
    int lines = 1 + int(std::count(text.begin(), text.end(), '\n'));
    tui_update_status(tui, string_printf("Copied %d line%s (%zu chars) to clipboard", lines, lines == 1 ? "" : "s",
                                         text.size())
                               .c_str());
    return 0;
}

int tui_selection_copy_lines(TuiState *tui, int64_t a, int64_t b) {
    if (!tui || a < 0 || b < 0)
        return -1;
    const HeightIndex &h = tui->conv.heights;
    if (h.total() <= 0) {
        tui_update_status(tui, "Nothing to copy");
        return -1;
    }
    auto point = [&](int64_t line) {
        HeightIndex::Position p = h.find(std::min(line, h.total() - 1));
        return SelectionPoint{p.entry, p.row, 0};
    };
    SelectionRange r{point(std::min(a, b)), point(std::max(a, b)), true};
    return tui_selection_copy_range(tui, r);
}
