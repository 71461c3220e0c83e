#include "tui/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "tui/tui_render.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// Holds a spinner's frames and their count. The position in k_variants is the variant number that
// select_context_spinner_variant returns.
struct SpinnerVariant {
    const char *const *frames;
    int count;
};

const char *const k_frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
const char *const k_dots[] = {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"};
const char *const k_line[] = {"-", "\\", "|", "/"};
const char *const k_box[] = {"◰", "◳", "◲", "◱"};
const char *const k_circle[] = {"◜", "◠", "◝", "◞", "◡", "◟"};
const char *const k_wave[] = {"⣀⣠⣤⣀", "⣠⣴⣶⣤", "⣤⣶⣿⣶", "⣶⣿⣷⣾", "⣿⣷⣶⣿", "⣷⣶⣴⣾",
                              "⣶⣴⣠⣶", "⣴⣠⣀⣴", "⣠⣀⣀⣠", "⣀⣀⣠⣀", "⣀⣠⣴⣠", "⣠⣴⣶⣴"};
const char *const k_ripple[] = {"⣿⣶⣤⣀", "⣷⣿⣶⣤", "⣤⣷⣿⣶", "⣀⣤⣷⣿", "⣀⣀⣤⣷", "⣀⣀⣀⣤",
                                "⣤⣀⣀⣀", "⣶⣤⣀⣀", "⣷⣶⣤⣀", "⣿⣷⣶⣤", "⣶⣿⣷⣶", "⣤⣶⣿⣷"};
const char *const k_bounce[] = {"⣿⣀⣿⣀", "⣶⣠⣶⣠", "⣤⣴⣤⣴", "⣠⣶⣠⣶", "⣀⣿⣀⣿", "⣠⣶⣠⣶", "⣤⣴⣤⣴", "⣶⣠⣶⣠"};
const char *const k_random[] = {"⣿⣤⣶⣠", "⣶⣿⣠⣴", "⣤⣶⣿⣤", "⣠⣤⣶⣿", "⣴⣠⣤⣶",
                                "⣶⣴⣠⣤", "⣤⣶⣴⣠", "⣠⣤⣶⣴", "⣿⣠⣴⣶", "⣴⣿⣶⣠"};
const char *const k_pulse[] = {"⣀⣀⣀⣀", "⣀⣠⣠⣀", "⣀⣴⣴⣀", "⣠⣶⣶⣠", "⣤⣿⣿⣤", "⣶⣿⣿⣶",
                               "⣿⣿⣿⣿", "⣶⣿⣿⣶", "⣤⣿⣿⣤", "⣠⣶⣶⣠", "⣀⣴⣴⣀", "⣀⣠⣠⣀"};

const SpinnerVariant k_variants[10] = {{k_frames, 10}, {k_dots, 8},    {k_line, 4},    {k_box, 4},
                                       {k_circle, 6},  {k_wave, 12},   {k_ripple, 12}, {k_bounce, 8},
                                       {k_random, 10}, {k_pulse, 12}};

const char k_noise[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-=+[]{}|;:',.<>?/~`";

// strcasestr folds case, so "Bash" also matches "bash" in a status.
bool contains_ci(const char *text, const char *word) { return strcasestr(text, word) != nullptr; }

// A linear congruential step over the status's own rng state. The result is bits 16 to 30, a value
// in 0..32767.
uint32_t lcg_next(uint32_t &state) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
}
// Returns a fraction in [0, 1] from the next LCG value.
float lcg_fraction(uint32_t &state) { return float(lcg_next(state)) / 32767.0f; }

// Every byte gets a progress threshold at which it settles for good: a ramp from 0.1 to 0.7 along
// the text, plus a random jitter of up to ±0.35, clamped to 0.05..0.95. Example: in a 10-byte
// text, byte 5 with r = 0.5 gets 0.4, so it settles 0.48 s into the 1.2 s reveal.
void start_reveal(TuiStatus &s, const std::string &text) {
    // The target is cut with utf8_head(text, 255), which bounds the per-byte arrays walked on
    // every frame.
    s.reveal_target = std::string(utf8_head(text, 255));
    size_t n = s.reveal_target.size();
    s.reveal_threshold.assign(n, 0.f);
    s.reveal_done.assign(n, 0);
    s.reveal_shown = s.reveal_target;
    for (size_t i = 0; i < n; ++i) {
        float r = lcg_fraction(s.rng);
        float t = (r - 0.5f) * 2.f * 0.35f + (float(i) / float(n)) * 0.6f + 0.1f;
        s.reveal_threshold[i] = std::clamp(t, 0.05f, 0.95f);
        unsigned char c = static_cast<unsigned char>(s.reveal_target[i]);
        // Blanks and the bytes of multi-byte characters show as they are:
        // noise in the middle of a character would be invalid UTF-8.
        if (c == ' ' || c >= 0x80)
            s.reveal_done[i] = 1;
        else
            s.reveal_shown[i] = k_noise[lcg_next(s.rng) % 91];
    }
    // reveal_state 1 means running and 2 means finished; tui_update_status sets 0 when the status
    // is cleared.
    s.reveal_state = 1;
    s.reveal_start_ns = tui_now_ns();
}

// The reveal advances only when render_status_window calls this. indicators_tick keeps reporting a
// change while the state is 1, which drives those redraws.
void reveal_step(TuiStatus &s, uint64_t now_ns) {
    if (s.reveal_state != 1)
        return;
    // Progress runs from 0 to 1 over 1.2 s. At 1 the target is shown whole and the state becomes
    // 2.
    double progress = double(now_ns - s.reveal_start_ns) / 1e9 / 1.2;
    if (progress >= 1.0) {
        s.reveal_shown = s.reveal_target;
        s.reveal_state = 2;
        return;
    }
    for (size_t i = 0; i < s.reveal_target.size(); ++i) {
        if (s.reveal_done[i])
            continue;
        if (progress >= s.reveal_threshold[i]) {
            s.reveal_done[i] = 1;
            s.reveal_shown[i] = s.reveal_target[i];
        } else if (lcg_fraction(s.rng) < 0.3f) {
            double ratio = progress / s.reveal_threshold[i];
            if (ratio > 0.7 && lcg_fraction(s.rng) < (ratio - 0.7) * 2)
                s.reveal_shown[i] = s.reveal_target[i];
            else
                s.reveal_shown[i] = k_noise[lcg_next(s.rng) % 91];
        }
    }
}

// Read once per process. A status line narrower than this shows only the spinner, with no text.
// Only a whole decimal in 0..1000 is accepted; anything else, including trailing characters, means
// 80.
int narrow_threshold() {
    static const int value = [] {
        const char *v = getenv("VORNIX_NARROW_SCREEN_THRESHOLD");
        if (!v || !*v)
            return 80;
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        return (end && *end == '\0' && n >= 0 && n <= 1000) ? int(n) : 80;
    }();
    return value;
}

// Cached at first use. Inside tmux the status line draws no spinner glyph.
bool in_tmux() {
    static const bool value = [] {
        const char *v = getenv("TMUX");
        return v && *v;
    }();
    return value;
}

// Writes on row 0 at column x with the given attributes and pair, then resets them so later text
// is not styled by accident.
void put(WINDOW *w, int x, const std::string &text, int pair, attr_t attrs) {
    wattr_set(w, attrs, short(pair), nullptr);
    mvwaddnstr(w, 0, x, text.c_str(), int(text.size()));
    wattr_set(w, A_NORMAL, 0, nullptr);
}

}  // namespace

// The word lists are checked in priority order, so "Running tool after error..." gets 7 because
// the error words come first. With no keyword, one variant from 5 to 9 is picked at random once
// per process and reused.
int select_context_spinner_variant(const char *text) {
    if (!text)
        text = "";
    for (const char *w : {"retry", "error", "failed"})
        if (contains_ci(text, w))
            return 7;
    for (const char *w : {"Executing", "Running", "Reading", "Writing", "Searching", "Editing", "tool", "Bash",
                          "command"})
        if (contains_ci(text, w))
            return 6;
    for (const char *w : {"reasoning", "analyzing", "compacting", "Processing"})
        if (contains_ci(text, w))
            return 5;
    for (const char *w : {"Calling", "Thinking", "Generating", "Waiting"})
        if (contains_ci(text, w))
            return 9;
    static const int picked = [] {
        srandom(unsigned(time(nullptr)));
        static const int wave[5] = {5, 6, 7, 8, 9};
        return wave[random() % 5];
    }();
    return picked;
}

// Examples: 9999 gives " 9999 tok", 12345 gives " 12.3k tok" and 1500000 gives " 1.5M tok".
std::string indicators_format_tokens(int64_t count) {
    if (count < 10000)
        return string_printf(" %lld tok", (long long)count);
    if (count <= 999999)
        return string_printf(" %.1fk tok", double(count) / 1000.0);
    return string_printf(" %.1fM tok", double(count) / 1000000.0);
}

// Rounds to the nearest percent: offset 1 of max 3 gives (100 + 1) / 3 = 33. Nothing to scroll
// reads 100, and offsets past max are capped at 100.
int indicators_scroll_percent(int64_t offset, int64_t max) {
    if (max <= 0)
        return 100;
    if (offset <= 0)
        return 0;
    return int(std::min<int64_t>(100, (offset * 100 + max / 2) / max));
}

void tui_update_status(TuiState *tui, const char *text) {
    if (!tui)
        return;
    TuiStatus &s = tui->status;
    // A null or empty text hides the status and stops the spinner, the spring and the reveal.
    if (!text || !*text) {
        s.spinner_active = false;
        s.spring_started = false;
        s.reveal_state = 0;
        s.text.clear();
        s.reveal_shown.clear();
        s.visible = false;
    } else {
        std::string safe = tui_render_visible_text(text);
        // One line: a newline in a status would push the rest off the row.
        std::replace(safe.begin(), safe.end(), '\n', ' ');
        // Only a changed text restarts anything; repeated updates with the same text keep the
        // running reveal and spinner.
        if (safe != s.text) {
            s.text = safe;
            // No new reveal starts when the text equals the last reveal target, as when the same
            // text returns after a clear.
            if (safe != s.reveal_target)
                start_reveal(s, safe);
            // While the spinner is already running, a new text re-picks the variant for the new
            // wording.
            if (s.spinner_active)
                s.spinner_variant = select_context_spinner_variant(safe.c_str());
        }
        // Any ellipsis, either three dots or the single character, turns the spinner on. The frame
        // and spring restart only when the spinner goes from off to on.
        bool spin = s.text.find("...") != std::string::npos || s.text.find("…") != std::string::npos;
        if (spin && !s.spinner_active) {
            s.frame_index = 0;
            s.spinner_variant = select_context_spinner_variant(s.text.c_str());
            s.spring_started = false;
        }
        s.spinner_active = spin;
        s.visible = true;
    }
    // Before initialization the state is only recorded; nothing is drawn.
    if (tui->initialized) {
        tui_update_terminal_title(tui);
        render_status_window(tui);
    }
}

const char *indicators_spinner_frame(TuiState *tui) {
    if (!tui || !tui->status.spinner_active)
        return "";
    // The variant is clamped into the table so a stray value cannot index past it.
    const SpinnerVariant &v = k_variants[std::clamp(tui->status.spinner_variant, 0, 9)];
    return v.frames[tui->status.frame_index % v.count];
}

bool indicators_tick(TuiState *tui, uint64_t now_ns) {
    if (!tui)
        return false;
    TuiStatus &s = tui->status;
    bool changed = false;
    if (s.spinner_active) {
        // The first tick after the spinner starts only anchors the spring at 0 and records the
        // timestamp, so no large elapsed time feeds the first step.
        if (!s.spring_started) {
            s.spring_started = true;
            s.spring_position = 0;
            s.spring_velocity = 0;
            s.last_frame_ns = now_ns;
        } else {
            // A damped spring chasing a target that runs at 32 frames a
            // second: the glyph eases instead of ticking.
            double dt = std::min(0.1, double(now_ns - s.last_frame_ns) / 1e9);
            // dt is capped at 0.1 s, so after a stall the target moves at most 3.2 frames in one
            // step.
            s.last_frame_ns = now_ns;
            // The target moves 32 frames per second of dt, and the spring follows it with fixed
            // coefficients on the position offset and the velocity.
            double target = s.spring_position + 32.0 * dt;
            double offset = s.spring_position - target;
            double pos = target + offset * 0.9701669393159181 + s.spring_velocity * 0.015504432441336374;
            s.spring_velocity = offset * -3.488497299300684 + s.spring_velocity * 0.8538836960058954;
            s.spring_position = pos;
            // The position wraps into 0..n and rounds to the nearest frame: pos 9.6 with 10 frames
            // gives int(10.1) % 10 = 0.
            int n = k_variants[std::clamp(s.spinner_variant, 0, 9)].count;
            double r = std::fmod(pos, double(n));
            if (r < 0)
                r += n;
            int frame = int(r + 0.5) % n;
            if (frame != s.frame_index) {
                s.frame_index = frame;
                changed = true;
            }
        }
    }
    // A running reveal needs a redraw on every tick, even when the spinner frame is unchanged.
    if (s.reveal_state == 1)
        changed = true;
    return changed;
}

void render_status_window(TuiState *tui) {
    if (!tui || !tui->wm.status)
        return;
    WINDOW *w = tui->wm.status;
    int width = getmaxx(w);
    wbkgdset(w, COLOR_PAIR(24));
    werase(w);
    // Right part: tokens, scroll position, plan flag.
    std::string tokens, scroll, plan;
    // Tokens appear only for a count of 1 or more, and not when thinking_style is 1.
    if (tui->thinking_style != 1 && tui->status.token_count >= 1)
        tokens = indicators_format_tokens(tui->status.token_count);
    if (tui->mode == TUI_MODE_NORMAL || tui->mode == TUI_MODE_VISUAL)
        scroll = string_printf(" %d%%", indicators_scroll_percent(tui->conv.scroll_offset,
                                                                   tui_virtual_max_scroll(tui)));
    if (tui->state && tui->state->plan_mode.load())
        plan = " \xE2\x97\x8F Plan";
    // right is the column where the right part starts. On a narrow window it can be negative;
    // drawing then starts at 0 and each piece is skipped unless it fits whole.
    int right = width - int(utf8_display_width(tokens) + utf8_display_width(scroll) + utf8_display_width(plan));
    int x = std::max(0, right);
    if (!tokens.empty() && x + int(utf8_display_width(tokens)) <= width) {
        put(w, x, tokens, 17, A_DIM);
        x += int(utf8_display_width(tokens));
    }
    if (!scroll.empty() && x + int(utf8_display_width(scroll)) <= width) {
        put(w, x, scroll, 4, A_NORMAL);
        x += int(utf8_display_width(scroll));
    }
    if (!plan.empty() && x + int(utf8_display_width(plan)) <= width)
        put(w, x, plan, 6, A_BOLD);

    int left = 0;
    if (tui->mode != TUI_MODE_INSERT) {
        std::string label = tui_mode_label(tui->mode);
        // The mode label needs its length in bytes plus one blank before right.
        if (int(label.size()) + 1 <= right) {
            put(w, 0, label, 17, A_DIM);
            left = int(label.size()) + 1;
        }
    }
    TuiStatus &s = tui->status;
    // On a narrow line the reveal is not stepped and only the spinner glyph is shown.
    bool narrow = width < narrow_threshold();
    if (s.visible && !s.text.empty()) {
        if (!narrow)
            reveal_step(s, tui_now_ns());
        std::string line;
        if (s.spinner_active && !in_tmux())
            line = indicators_spinner_frame(tui);
        if (!narrow) {
            const std::string &shown = s.reveal_state == 1 ? s.reveal_shown : s.text;
            line += line.empty() ? shown : " " + shown;
        }
        // The left text is cut to the columns between the label and the right part.
        std::string fitted(utf8_head_columns(line, size_t(std::max(0, right - left))));
        if (!fitted.empty())
            put(w, left, fitted, 4, A_BOLD);
    } else {
        const char *full = nullptr, *shortform = nullptr;
        switch (tui->mode) {
        case TUI_MODE_NORMAL:
            full = " j/k scroll · v select · i resume · r style · ? help · q quit";
            shortform = " v select · i resume · j/k scroll";
            break;
        case TUI_MODE_INSERT:
            full = " enter send · ctrl+j newline · ctrl+c cancel · ctrl+r history";
            shortform = " enter send · ctrl+j nl · ctrl+c cancel";
            break;
        case TUI_MODE_VISUAL:
            full = " j/k extend · y yank · esc cancel";
            shortform = " y yank · esc cancel";
            break;
        default:
            break;
        }
        int space = right - left;
        // The full hint is tried first and then the short one, each centred in the free space; if
        // neither fits, no hint is drawn.
        for (const char *hint : {full, shortform}) {
            if (!hint)
                continue;
            int hw = int(utf8_display_width(hint));
            if (hw <= space) {
                put(w, left + (space - hw) / 2, hint, 17, A_DIM);
                break;
            }
        }
    }
    wnoutrefresh(w);
}

namespace {

// Rows of the input text wrapped at width after a prompt of prompt_w columns,
// each row's byte range; the cursor's row and column.
struct InputLayout {
    // Each pair is a [begin, end) byte range of the shown text. A newline ends a row and belongs
    // to neither row.
    std::vector<std::pair<size_t, size_t>> rows;
    int cursor_row = 0, cursor_col = 0;
};

// Always returns at least one row, because the last row is added even for empty text.
InputLayout layout_input(const std::string &text, size_t cursor, int width, int prompt_w) {
    InputLayout out;
    width = std::max(1, width);
    size_t row_start = 0;
    int col = prompt_w;
    bool cursor_set = false;
    // i runs up to text.size() inclusive, so a cursor at the end of the text is recorded.
    for (size_t i = 0; i <= text.size();) {
        if (i == cursor && !cursor_set) {
            out.cursor_row = int(out.rows.size());
            out.cursor_col = col;
            cursor_set = true;
        }
        if (i == text.size())
            break;
        if (text[i] == '\n') {
            out.rows.emplace_back(row_start, i);
            row_start = i + 1;
            col = prompt_w;
            ++i;
            continue;
        }
        // A byte that utf8_char_length rejects counts as a one-byte character, and a character cut
        // short by the end of the text is clamped to the bytes left.
        size_t n = std::max<size_t>(1, utf8_char_length(text, i));
        n = std::min(n, text.size() - i);
        int cw = int(utf8_display_width(std::string_view(text).substr(i, n)));
        // A character wraps only when its row already holds something, so a character wider than
        // the whole width sits alone on a row instead of wrapping forever.
        if (col + cw > width && col > prompt_w) {
            out.rows.emplace_back(row_start, i);
            row_start = i;
            col = prompt_w;
            continue;  // the cursor check runs again for this character
        }
        col += cw;
        i += n;
    }
    out.rows.emplace_back(row_start, text.size());
    // A cursor that ends exactly at the width moves to the start of the next row. Ten 1-column
    // characters at width 10 put it on row 1 at column prompt_w, while rows still holds one row.
    if (out.cursor_col >= width) {
        ++out.cursor_row;
        out.cursor_col = prompt_w;
    }
    return out;
}

}  // namespace

namespace {

// The command palette fills the input window, grown to at least its minimum
// height (but never over the status line and one row of conversation).
void draw_command_palette(TuiState *tui) {
    // The palette height is the larger of COMPLETION_PALETTE_MIN_ROWS and the current input
    // height, capped at screen_rows - 2 (22 on a 24-row screen).
    int rows = std::min(std::max(COMPLETION_PALETTE_MIN_ROWS, tui->wm.layout.input_height),
                        std::max(1, tui->wm.screen_rows - 2));
    tui->wm.input_height_limit = rows;
    int before = tui->wm.layout.viewport_height;
    // When the resize changes the viewport, conv takes the new height and is flagged for redraw,
    // as after every other input resize here.
    if (window_manager_resize_input(&tui->wm, rows) == 0 && tui->wm.layout.viewport_height != before) {
        tui->conv.viewport_height = tui->wm.layout.viewport_height;
        tui->conv.needs_redraw = true;
    }
    if (!tui->wm.input)
        return;
    // When the palette cannot be drawn, a one-line notice takes its place.
    if (tui_completion_palette_draw(tui->wm.input, &tui->palette, tui->commands, tui->colors) == 0) {
        curs_set(2);
    } else {
        werase(tui->wm.input);
        mvwaddstr(tui->wm.input, 0, 0, "Command palette: the terminal is too small");
        wnoutrefresh(tui->wm.input);
    }
}

}  // namespace

void input_redraw(TuiState *tui, const char *prompt) {
    (void)prompt;  // the box draws its own prompt
    if (!tui || !tui->wm.input)
        return;
    // Normal and visual modes show no input: the window is blanked and the cursor hidden.
    if (tui->mode == TUI_MODE_NORMAL || tui->mode == TUI_MODE_VISUAL) {
        werase(tui->wm.input);
        curs_set(0);
        wnoutrefresh(tui->wm.input);
        return;
    }
    if (tui->mode == TUI_MODE_CMDPAL) {
        draw_command_palette(tui);
        return;
    }
    // Style 0 draws a left bar, 1 a rounded box, 2 rules above and below, and 3 nothing.
    // text_width gives the text at least 10 columns in every style.
    const int style = std::clamp(tui->input_box_style, 0, 3);
    const int width = std::max(1, tui->wm.screen_cols);
    // Where the text goes in each style, and the rows its decoration takes.
    const int text_col = 2;
    const int text_width = std::max(10, style == 0 ? width - 3 : style == 1 ? width - 4 : style == 2 ? width - 3
                                                                                                      : width - 2);
    // Styles 0 to 2 reserve a top and a bottom row, so their text starts on row 1; style 3
    // reserves none.
    const int deco_rows = style == 3 ? 0 : 2;
    int first_row = style == 3 ? 0 : 1;
    // The text on screen, control bytes shown as symbols; its byte offsets
    // differ from the buffer's, so the cursor is mapped through a prefix.
    // In CMD and SEARCH modes the box shows the ":" or "/" line being typed.
    std::string line;
    size_t cursor = 0;
    if (tui->mode == TUI_MODE_CMD) {
        line = tui->modes.command;
        cursor = line.size();
    } else if (tui->mode == TUI_MODE_SEARCH) {
        line = (tui->modes.search_direction > 0 ? "/" : "?") + tui->modes.search;
        cursor = line.size();
    } else {
        line = tui->input.text;
        cursor = tui->input.cursor;
    }
    std::string shown = tui_render_visible_text(line);
    // Mapping the cursor by rendering the prefix assumes that rendering a prefix yields a prefix
    // of the rendered whole.
    size_t shown_cursor = tui_render_visible_text(line.substr(0, cursor)).size();
    InputLayout l = layout_input(shown, shown_cursor, text_width, 0);
    // The box needs every text row, one more row if the cursor sits past the last one, plus the
    // decoration rows.
    int needed = std::max(int(l.rows.size()), l.cursor_row + 1) + deco_rows;
    // The completion popup sits above the text, inside the box; the box may
    // grow past its usual limit by the popup's rows.
    int popup_rows = 0, popup_items = 0;
    // The completion list is refreshed from the input on every redraw. room keeps the text rows
    // and four more screen rows free of it.
    if (tui->mode == TUI_MODE_INSERT) {
        update_cmd_autocomplete(&tui->completion, tui->input.text, tui->commands);
        int room = std::max(0, tui->wm.screen_rows - needed - 4);
        popup_rows = tui_completion_popup_height(&tui->completion, room);
        popup_items = tui_completion_popup_visible(&tui->completion, room);
    }
    // The limit is 0 without a popup; with one, it is the usual maximum plus the popup's rows.
    tui->wm.input_height_limit = popup_rows ? window_manager_max_input_height(tui->wm.screen_rows) + popup_rows : 0;
    needed += popup_rows;
    // The box grows with the text up to its limit (then it scrolls).
    if (needed != tui->wm.layout.input_height) {
        // The input is resized only when the needed height changes. The height it actually gets is
        // read back from the window as h below.
        int before = tui->wm.layout.viewport_height;
        if (window_manager_resize_input(&tui->wm, needed) == 0 && tui->wm.layout.viewport_height != before) {
            tui->conv.viewport_height = tui->wm.layout.viewport_height;
            tui->conv.needs_redraw = true;
        }
    }
    WINDOW *w = tui->wm.input;
    if (!w)
        return;
    const int h = getmaxy(w);
    const int text_rows = std::max(1, h - deco_rows - popup_rows);
    const int bg = style == 0 ? 12 : 1;
    wbkgdset(w, COLOR_PAIR(bg));
    werase(w);
    wattr_set(w, A_NORMAL, 13, nullptr);
    if (style == 0) {
        for (int r = 0; r < h; ++r)
            mvwaddstr(w, r, 0, "\xE2\x96\x8E");  // ▎
    } else if (style == 1 && h >= 2) {
        std::string top = "\xE2\x95\xAD", bottom = "\xE2\x95\xB0";  // ╭ ╰
        for (int x = 1; x < width - 1; ++x) {
            top += "\xE2\x94\x80";
            bottom += "\xE2\x94\x80";
        }
        top += "\xE2\x95\xAE";     // ╮
        bottom += "\xE2\x95\xAF";  // ╯
        mvwaddstr(w, 0, 0, top.c_str());
        mvwaddstr(w, h - 1, 0, bottom.c_str());
        for (int r = 1; r < h - 1; ++r) {
            mvwaddstr(w, r, 0, "\xE2\x94\x82");
            mvwaddstr(w, r, width - 1, "\xE2\x94\x82");
        }
    } else if (style == 2 && h >= 2) {
        std::string rule;
        for (int x = 0; x < width; ++x)
            rule += "\xE2\x94\x80";
        mvwaddstr(w, 0, 0, rule.c_str());
        mvwaddstr(w, h - 1, 0, rule.c_str());
    }
    if (popup_rows > 0) {
        // Inside the rounded box the popup starts one column in and is two columns narrower. The
        // text then starts below the rows the popup drew.
        int drawn = tui_completion_popup_draw(w, &tui->completion, first_row, style == 1 ? 1 : 0,
                                              width - (style == 1 ? 2 : 0), popup_items, tui->colors);
        first_row += std::max(0, drawn);
    }
    // Scrolls so the cursor row is the last text row shown: with 3 text rows and the cursor on row
    // 5, rows 3 to 5 are drawn.
    int first = std::max(0, l.cursor_row - text_rows + 1);
    wattr_set(w, A_BOLD, 6, nullptr);
    // The prompt glyph marks only the first visible text row; text starts at column 2 on every
    // row.
    mvwaddstr(w, first_row, 0, "\xE2\x9D\xAF ");  // ❯
    wattr_set(w, A_NORMAL, short(bg), nullptr);
    for (int r = first; r < int(l.rows.size()) && r - first < text_rows; ++r) {
        auto [b, e] = l.rows[size_t(r)];
        wmove(w, first_row + r - first, text_col);
        waddnstr(w, shown.c_str() + b, int(e - b));
    }
    wattr_set(w, A_NORMAL, 0, nullptr);
    // The cursor is clamped inside the window, so a layout taller than the window never moves it
    // off the box.
    wmove(w, std::min(h - 1, first_row + l.cursor_row - first), std::min(width - 1, text_col + l.cursor_col));
    curs_set(2);
    wnoutrefresh(w);
}

bool tui_render_todo_banner(TuiState *tui, const std::vector<TodoBannerItem> &items) {
    if (!tui)
        return false;
    // With no items the banner is hidden and the result is false.
    if (items.empty()) {
        tui_window_hide_todo_banner(tui);
        return false;
    }
    // The banner gets one row per item up to the configured maximum; items beyond the window
    // height are not drawn.
    int rows = std::min<int>(int(items.size()), tui->wm.config.max_todo_height);
    if (window_manager_show_todo_window(&tui->wm, rows) != 0 || !tui->wm.todo)
        return false;
    // Showing the banner can change the viewport, so conv takes the window manager's height.
    tui->conv.viewport_height = tui->wm.layout.viewport_height;
    WINDOW *w = tui->wm.todo;
    werase(w);
    int width = getmaxx(w);
    for (int i = 0; i < getmaxy(w) && i < int(items.size()); ++i) {
        const TodoBannerItem &it = items[size_t(i)];
        // Statuses 2 and 1 each get their own glyph and pair; any other value draws as the third
        // kind.
        const char *glyph = it.status == 2 ? "◎" : it.status == 1 ? "▶" : "○";
        int pair = it.status == 2 ? 7 : it.status == 1 ? 8 : 9;
        // Item text is made visible, kept on one line and then cut to the banner width.
        std::string line = std::string(" ") + glyph + " " + tui_render_visible_text(it.text);
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::string fitted(utf8_head_columns(line, size_t(std::max(0, width))));
        wattr_set(w, it.status == 1 ? A_BOLD : A_NORMAL, short(pair), nullptr);
        mvwaddnstr(w, i, 0, fitted.c_str(), int(fitted.size()));
    }
    wattr_set(w, A_NORMAL, 0, nullptr);
    wnoutrefresh(w);
    return true;
}

void tui_window_hide_todo_banner(TuiState *tui) {
    if (!tui || !tui->wm.todo)
        return;
    window_manager_hide_todo_window(&tui->wm);
    // Hiding gives rows back to the conversation, so conv takes the new viewport height and is
    // flagged for redraw.
    tui->conv.viewport_height = tui->wm.layout.viewport_height;
    tui->conv.needs_redraw = true;
}

// ---- title ----

std::string tui_title_text(const char *name, const char *spinner_frame, const std::string &working_dir) {
    // Trailing slashes are dropped first, so "/home/u/proj/" yields "proj", while the root "/"
    // stays "/".
    std::string dir = working_dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && dir.size() > 1)
        dir = dir.substr(slash + 1);
    // A directory name may hold any byte but "/" and NUL: an escape or BEL in
    // it would end the title sequence and drive the terminal.
    std::string safe;
    for (unsigned char c : dir) {
        if (c < 0x20 || c == 0x7f)
            continue;
        safe += char(c);
    }
    safe = strip_terminal_controls(safe);
    // Example: frame "x", name "app" and directory "proj" give "x app · proj". Without a frame,
    // the glyph and its blank are left out.
    std::string title = spinner_frame && *spinner_frame ? std::string(spinner_frame) + " " + name : name;
    if (!safe.empty())
        title += " \xC2\xB7 " + safe;
    return title;
}

void tui_update_terminal_title(TuiState *tui) {
    if (!tui || !tui->initialized)
        return;
    const char *frame = tui->status.spinner_active ? indicators_spinner_frame(tui) : nullptr;
    std::string title =
        tui_title_text(tui_program_name(), frame, tui->state ? tui->state->working_dir : std::string());
    // The title is written only when it differs from the last one sent, so an unchanged title
    // costs no output.
    if (title == tui->last_title)
        return;
    tui->last_title = title;
    // The sequences go straight to stdout, outside curses, and a short or failed write is ignored.
    std::string seq = "\033]0;" + title + "\a";
    const char *tmux = getenv("TMUX");
    if (tmux && *tmux) {
        // The pane title and the window name.
        seq += "\033]2;" + title + "\a";
        seq += "\033k" + title + "\033\\";
    }
    ssize_t ignored = write(STDOUT_FILENO, seq.data(), seq.size());
    (void)ignored;
}
