/*
 * Runs the terminal interface's main loop and turns keys into edits, mode changes and submissions.
 * Each frame of tui_event_loop handles a deferred resize, reads a bounded burst of keys through
 * tui_process_input_char, ends a timed paste, pumps a batch of worker messages, redraws only the
 * windows marked dirty, then sleeps in poll for the rest of the frame. tui_process_input_char
 * routes keys by mode; insert-mode keys go to insert_mode_key, which hands Esc to escape_sequence
 * to recognise Alt keys, bracketed-paste markers and mouse reports sent as plain bytes. The mouse
 * selection and the file search, history search and help overlays are file-level globals shared by
 * key dispatch, resize and the loop, which initialises them before its first frame and frees them
 * when it returns. The startup banner and conversation clearing add their lines through the same
 * conversation view.
 */
#include "tui/tui.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <ctime>
#include <cstring>

#include "agent/system_prompt.hpp"
#include "core/conversation_state.hpp"
#include "tui/indicators.hpp"
#include "tui/tui_input.hpp"
#include "tui/tui_modes.hpp"
#include "tui/tui_mouse.hpp"
#include "tui/file_search.hpp"
#include "tui/help_modal.hpp"
#include "tui/history_search.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// One frame is 16,667,000 ns, about 16.7 ms, so the loop paces itself at roughly 60 frames per
// second; a frame that finishes early sleeps in poll for the remainder.
constexpr uint64_t k_frame_ns = 16667000;

// The drag selection and the overlays of the one interface this process runs.
MouseSelection g_selection;
FileSearch g_files;
HistorySearch g_history_search;
HelpModal g_help;

// Draws the open overlay over everything else and updates the screen.
void draw_overlay(TuiState *tui) {
    // Help is checked before the mode because it can open over any mode, including an open file or
    // history search; with no overlay open nothing is drawn and doupdate is skipped.
    if (g_help.active)
        help_modal_render(&g_help);
    else if (tui->mode == TUI_MODE_FILES)
        file_search_render(&g_files);
    else if (tui->mode == TUI_MODE_HIST)
        history_search_render(&g_history_search);
    else
        return;
    doupdate();
}

// Leaves an overlay: back to the input line, the whole screen painted again.
void close_overlay(TuiState *tui, const char *prompt) {
    tui->mode = TUI_MODE_INSERT;
    // The overlay's window leaves cells the other windows do not know about, so the next refresh
    // clears and repaints the whole screen.
    clearok(curscr, TRUE);
    tui->conv.needs_redraw = true;
    input_redraw(tui, prompt);
}
// 100,000,000 ns is 100 ms: a size change arriving less than this after the previous one is
// deferred to a later frame.
constexpr uint64_t k_resize_quiet_ns = 100000000;
// Each pump call applies at most 10 worker messages; the loop calls it once per frame,
// tui_drain_message_queue repeats it until it reports nothing applied.
constexpr int k_max_messages_per_frame = 10;
// Keys taken in one frame: enough for a fast typist or an unbracketed paste
// to land in one redraw, bounded so that a flood of input cannot starve the
// worker's messages.
constexpr int k_max_keys_per_frame = 512;

// Encodes one curses wide character in the locale's multibyte form with a fresh shift state; a
// character wcrtomb cannot encode becomes the UTF-8 replacement character U+FFFD, so the input
// never receives a partial sequence.
std::string wide_to_utf8(wint_t wc) {
    char buf[MB_LEN_MAX];
    mbstate_t st{};
    size_t n = wcrtomb(buf, wchar_t(wc), &st);
    if (n == size_t(-1))
        return "\xEF\xBF\xBD";
    return std::string(buf, n);
}

// The next key, or ERR when none arrives within timeout_ms (0: none waiting).
int read_key(WINDOW *w, int timeout_ms, wint_t *wc, bool *is_key) {
    // The timeout applies to this read only and is set back to 0 afterwards, so every other read
    // on the window stays non-blocking. wget_wch reports KEY_CODE_YES when wc holds a KEY_
    // function code, which is what is_key records; on ERR is_key is left untouched.
    wtimeout(w, timeout_ms);
    int rc = wget_wch(w, wc);
    wtimeout(w, 0);
    if (rc == ERR)
        return ERR;
    *is_key = rc == KEY_CODE_YES;
    return OK;
}

void toggle_plan_mode(TuiState *tui) {
    ConversationState *s = tui->state;
    if (!s)
        return;
    // The flag is flipped before the prompt is rebuilt so that build_system_prompt already sees
    // the new mode.
    s->plan_mode.store(s->plan_mode.load() ? 0 : 1);
    // The system prompt says which tools plan mode allows: rebuilt outside
    // the lock (it runs git), swapped in under it.
    std::optional<std::string> prompt = build_system_prompt(s);
    if (!prompt) {
        LOG_WARN("[TUI] Failed to rebuild system prompt after plan mode toggle");
    } else {
        ConversationLock lock(s);
        // If the lock is not taken, or the first message is not a system message with at least one
        // part, the rebuilt prompt is discarded; the mode flag has changed either way.
        if (lock.locked() && !s->messages.empty() && s->messages[0].role == MESSAGE_ROLE_SYSTEM &&
            !s->messages[0].contents.empty()) {
            s->messages[0].contents[0].text = *prompt;
            LOG_INFO("[TUI] System prompt updated to reflect plan mode change");
        }
    }
    render_status_window(tui);
}

// Function keys go back through ungetch and characters through unget_wch, so the next wget_wch
// returns each with the same is_key classification it had.
void push_back_key(wint_t k, bool is_key) {
    if (is_key)
        ungetch(int(k));
    else
        unget_wch(wchar_t(k));
}

// A mouse report the terminal sent as bytes because its terminal type does
// not announce the mouse: an SGR report ("ESC [ <" b;x;y then M or m) is
// handled like one curses decoded; an old-style one ("ESC [ M" and three
// bytes) or anything malformed is dropped with a note, so that none of it
// lands in the input line.
int raw_mouse_report(TuiState *tui, bool sgr, const char *prompt) {
    WINDOW *w = tui->wm.input;
    wint_t wc = 0;
    bool is_key = false;
    std::string bytes = sgr ? "\x1b[<" : "\x1b[M";
    // At most 24 further bytes are read for an SGR report and exactly 3 for the old form, each
    // waiting up to 50 ms.
    for (int i = 0; i < (sgr ? 24 : 3); ++i) {
        if (read_key(w, 50, &wc, &is_key) == ERR)
            break;
        // The next sequence, or a key, starts here: it is not the report's.
        if (is_key || (sgr && (wc == 27 || wc < 32 || wc > 126))) {
            push_back_key(wc, is_key);
            break;
        }
        // In SGR mode only printable ASCII reaches here, so the low byte is the whole character;
        // the bytes of an old-style report are cut to one byte each.
        bytes += char(wc & 0xFF);
        if (sgr && (wc == 'M' || wc == 'm'))
            break;
    }
    MouseEvent ev;
    size_t used = 0;
    // A press of button 0 at column 12, row 5 arrives after the '<' as "0;12;5M", giving the bytes
    // ESC [ < 0;12;5M that tui_mouse_parse_sgr reads.
    if (sgr && tui_mouse_parse_sgr(bytes, &ev, &used) == MOUSE_PARSE_EVENT) {
        int rc = tui_mouse_handle_event(tui, &g_selection, ev);
        if (rc & MOUSE_RESULT_REDRAW)
            tui->conv.needs_redraw = true;
        if (rc & MOUSE_RESULT_INPUT)
            input_redraw(tui, prompt);
        return TUI_KEY_CONTINUE;
    }
    // Old-style reports always end here with only a debug log; an SGR report that failed to parse
    // also leaves a note in the status line.
    LOG_DEBUG("[TUI] Dropped a mouse report the terminal sent as text (%zu bytes)", bytes.size());
    if (!sgr)
        return TUI_KEY_CONTINUE;
    tui_update_status(tui, "Ignored a malformed mouse report from the terminal");
    return TUI_KEY_CONTINUE;
}

// After an Esc: whether "[<" follows, the start of an SGR mouse report
// (consumed then); anything else is put back to be read as usual.
bool sgr_mouse_report_follows(TuiState *tui) {
    WINDOW *w = tui->wm.input;
    wint_t a = 0, b = 0;
    bool ka = false, kb = false;
    // Timeout 0: only keys already waiting are looked at, so a lone Esc costs no delay.
    if (read_key(w, 0, &a, &ka) == ERR)
        return false;
    if (ka || a != '[') {
        push_back_key(a, ka);
        return false;
    }
    if (read_key(w, 0, &b, &kb) == ERR) {
        push_back_key(a, ka);
        return false;
    }
    if (!kb && b == '<')
        return true;
    // Last in, first out: the later key goes back first.
    push_back_key(b, kb);
    push_back_key(a, ka);
    return false;
}

// After Esc in insert mode: the rest of a sequence the terminal sent, or a
// lone Esc (normal mode).
int escape_sequence(TuiState *tui, const char *prompt) {
    WINDOW *w = tui->wm.input;
    wint_t wc = 0;
    bool is_key = false;
    // Nothing waiting after the Esc means the user pressed Esc alone, which switches to normal
    // mode.
    if (read_key(w, 0, &wc, &is_key) == ERR) {
        tui->mode = TUI_MODE_NORMAL;
        render_status_window(tui);
        input_redraw(tui, prompt);
        return TUI_KEY_CONTINUE;
    }
    // Of the function keys after Esc only Backspace acts, as Alt+Backspace deleting a word back.
    if (is_key) {
        if (wc == KEY_BACKSPACE)
            tui_input_delete_word_back(&tui->input);
        return TUI_KEY_CONTINUE;
    }
    switch (wc) {
    case 'b': case 'B': tui_input_word_back(&tui->input); return TUI_KEY_CONTINUE;
    case 'f': case 'F': tui_input_word_forward(&tui->input); return TUI_KEY_CONTINUE;
    case 'd': case 'D': tui_input_delete_word_forward(&tui->input); return TUI_KEY_CONTINUE;
    // DEL and Ctrl+H are the two bytes terminals send for Backspace, so either after Esc deletes a
    // word back.
    case 127: case 8: tui_input_delete_word_back(&tui->input); return TUI_KEY_CONTINUE;
    case '[': break;
    default: return TUI_KEY_CONTINUE;
    }
    // After "ESC [" the next byte may take up to 100 ms; a '<' or 'M' starts a mouse report sent
    // as text.
    if (read_key(w, 100, &wc, &is_key) == ERR || is_key)
        return TUI_KEY_CONTINUE;
    if (wc == '<' || wc == 'M')
        return raw_mouse_report(tui, wc == '<', prompt);
    std::string seq(1, char(wc));
    // Up to three more characters are collected, stopping after '~'; a byte that does not arrive,
    // or a function key, is recorded as '?', so the comparisons below cannot match. ESC [ 2 0 0 ~
    // gives seq "200~".
    for (int i = 1; i < 4; ++i) {
        if (read_key(w, 100, &wc, &is_key) == ERR || is_key) {
            seq += '?';
            continue;
        }
        seq += char(wc);
        if (wc == '~')
            break;
    }
    // "200~" and "201~" are the terminal's bracketed-paste start and end markers.
    if (seq == "200~") {
        std::string note;
        tui_paste_begin(&tui->paste, &tui->input, &note);
        if (!note.empty())
            tui_add_conversation_line(tui, "[System]", note.c_str(), 7);
    } else if (seq == "201~") {
        tui_paste_finalize(&tui->paste, &tui->input);
    } else
        LOG_DEBUG("[TUI] Unknown escape sequence: ESC [ %s", seq.c_str());
    return TUI_KEY_CONTINUE;
}

int insert_mode_key(TuiState *tui, int key, bool is_key, const char *prompt) {
    TuiInput &in = tui->input;
    if (!is_key) {
        std::string note;
        // Each character key is reported with its arrival time, letting the paste code recognise a
        // fast run of characters as a paste; any note it returns is shown as a system line.
        tui_paste_note_key(&tui->paste, &in, tui_now_ns(), &note);
        if (!note.empty())
            tui_add_conversation_line(tui, "[System]", note.c_str(), 7);
    }
    // Inside a bracketed paste every key is text, Enter a new line; only the
    // end marker (after Esc) ends it.
    if (tui->paste.active) {
        // Inside the paste, function keys other than Enter are dropped, as are control characters
        // other than Tab, CR, LF and the Esc of the end marker.
        if (is_key) {
            if (key == KEY_ENTER)
                tui_paste_add(&tui->paste, "\n");
        } else if (key == 27) {
            return escape_sequence(tui, prompt);
        } else if (key == 13 || key == 10) {
            tui_paste_add(&tui->paste, "\n");
        } else if (key == 9 || key >= 32) {
            tui_paste_add(&tui->paste, wide_to_utf8(wint_t(key)));
        }
        return TUI_KEY_CONTINUE;
    }
    // The completion popup, while it shows matches, takes Tab, Esc, Enter
    // and the arrows.
    switch (tui_completion_popup_key(&tui->completion, &in, OverlayKey{key, is_key})) {
    case COMPLETION_KEY_SUBMIT: return TUI_KEY_SUBMIT;
    case COMPLETION_KEY_HANDLED: return TUI_KEY_CONTINUE;
    default: break;
    }
    if (is_key) {
        switch (key) {
        // Only the flag is set here; the loop runs tui_handle_resize at the start of its next
        // frame.
        case KEY_RESIZE: g_resize_flag = 1; break;
        case KEY_BTAB: toggle_plan_mode(tui); break;
        // The arrow keys scroll the conversation; history is walked with Ctrl+P and Ctrl+N.
        case KEY_DOWN: tui_scroll_conversation(tui, 1); break;
        case KEY_UP: tui_scroll_conversation(tui, -1); break;
        case KEY_NPAGE: tui_scroll_conversation(tui, 10); break;
        case KEY_PPAGE: tui_scroll_conversation(tui, -10); break;
        case KEY_LEFT: tui_input_left(&in); break;
        case KEY_RIGHT: tui_input_right(&in); break;
        case KEY_HOME: tui_input_home(&in); break;
        case KEY_END: tui_input_end(&in); break;
        case KEY_BACKSPACE: tui_input_backspace(&in); break;
        case KEY_DC: tui_input_delete(&in); break;
        case KEY_ENTER: return TUI_KEY_SUBMIT;
        default: break;
        }
        return TUI_KEY_CONTINUE;
    }
    // Plain characters: ASCII control codes give the readline-style bindings, for example 1 is
    // Ctrl+A, 5 Ctrl+E and 21 Ctrl+U.
    switch (key) {
    case 3: return TUI_KEY_INTERRUPT;  // Ctrl+C
    case 4: return TUI_KEY_QUIT;       // Ctrl+D
    case 1: tui_input_home(&in); break;
    case 5: tui_input_end(&in); break;
    case 127:
    case 8: tui_input_backspace(&in); break;
    case 11:  // Ctrl+K: kill to the end, or on an empty line the palette
        if (in.text.empty()) {
            tui_completion_palette_reset(&tui->palette);
            tui->mode = TUI_MODE_CMDPAL;
            render_status_window(tui);
        } else {
            tui_input_kill_to_end(&in);
        }
        break;
    case 21: tui_input_kill_to_start(&in); break;
    // Ctrl+L empties the input and any pending paste, forgets the last search, forces a
    // conversation repaint and resets the status line.
    case 12:  // Ctrl+L
        tui_input_clear(&in);
        tui_paste_clear(&tui->paste);
        tui->modes.last_search.clear();
        tui->conv.needs_redraw = true;
        tui_update_status(tui, nullptr);
        break;
    // CR (Enter) submits, while LF from Ctrl+J inserts a newline, which is how multi-line input is
    // typed.
    case 13: return TUI_KEY_SUBMIT;
    case 6:  // Ctrl+F: file search
        // The search is sized to the full screen; if it cannot start, the key beeps and the mode
        // stays insert.
        if (file_search_start(&g_files, LINES, COLS, nullptr) != 0) {
            LOG_WARN("[TUI] Failed to start file search");
            beep();
        } else {
            tui->mode = TUI_MODE_FILES;
            draw_overlay(tui);
        }
        break;
    case 18:  // Ctrl+R: history search
        if (history_search_start(&g_history_search, LINES, COLS, tui->history.entries) != 0) {
            LOG_WARN("[TUI] Failed to start history search");
            beep();
        } else {
            tui->mode = TUI_MODE_HIST;
            draw_overlay(tui);
        }
        break;
    case 16:  // Ctrl+P
        tui_history_navigate_prev(&tui->history, &in);
        break;
    case 14:  // Ctrl+N
        tui_history_navigate_next(&tui->history, &in);
        break;
    case 10: tui_input_insert(&in, "\n"); break;  // Ctrl+J
    case 9:  // Tab: completes a command line, else a tab
        // Completion applies only when the line starts with '/' or ':'; a nonzero result from it
        // beeps.
        if (!in.text.empty() && (in.text[0] == '/' || in.text[0] == ':')) {
            if (tui_handle_tab_completion(&in, tui->commands) != 0)
                beep();
        } else {
            tui_input_insert(&in, "\t");
        }
        break;
    case 27: return escape_sequence(tui, prompt);
    default:
        // Any character from space up, including non-ASCII ones, is inserted; other control codes
        // are ignored.
        if (key >= 32 && key != 127)
            tui_input_insert(&in, wide_to_utf8(wint_t(key)));
        break;
    }
    return TUI_KEY_CONTINUE;
}

// LINES and COLS hold the size curses last set up, so the kernel is asked through TIOCGWINSZ on
// stdout for the new size; if that fails or reports zero, the curses values are used.
void read_winsize(int *rows, int *cols) {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        *rows = ws.ws_row;
        *cols = ws.ws_col;
    } else {
        *rows = LINES;
        *cols = COLS;
    }
}

}  // namespace

void tui_scroll_conversation(TuiState *tui, int lines) {
    if (!tui)
        return;
    tui_virtual_scroll_by(tui, lines);
    // The status window is redrawn here only in normal and visual modes; in other modes it is left
    // as it is.
    if (tui->mode == TUI_MODE_NORMAL || tui->mode == TUI_MODE_VISUAL)
        render_status_window(tui);
}

int tui_process_input_char(TuiState *tui, int key, bool is_key, const char *prompt) {
    if (!tui)
        return TUI_KEY_CONTINUE;
    // Mouse events are handled first and in every mode, including while help is open.
    if (is_key && key == KEY_MOUSE) {
        MEVENT me{};
        if (getmouse(&me) == OK) {
            int rc = tui_mouse_handle_event(tui, &g_selection, tui_mouse_event_from_ncurses(me.bstate, me.x, me.y));
            if (rc & MOUSE_RESULT_REDRAW)
                tui->conv.needs_redraw = true;
            if (rc & MOUSE_RESULT_INPUT)
                input_redraw(tui, prompt);
        }
        return TUI_KEY_CONTINUE;
    }
    // Inside a bracketed paste an Esc must reach escape_sequence for the end marker, so the raw
    // mouse check is skipped there.
    if (!is_key && key == 27 && g_raw_sgr_mouse && !tui->paste.active && sgr_mouse_report_follows(tui))
        return raw_mouse_report(tui, true, prompt);
    // The help overlay takes every key while it is open.
    if (g_help.active) {
        // A true result from the help modal means it should close; the full repaint then removes
        // it from the screen.
        if (help_modal_handle_key(&g_help, key)) {
            help_modal_close(&g_help);
            clearok(curscr, TRUE);
            tui->conv.needs_redraw = true;
            input_redraw(tui, prompt);
        } else {
            draw_overlay(tui);
        }
        return TUI_KEY_CONTINUE;
    }
    // Any key ends a selection being made with the mouse.
    if (g_selection.active)
        tui_mouse_cancel_selection(tui, &g_selection);
    // Shift+Tab toggles plan mode here in insert and normal modes, before the key reaches the mode
    // handlers.
    if (is_key && key == KEY_BTAB && (tui->mode == TUI_MODE_INSERT || tui->mode == TUI_MODE_NORMAL)) {
        toggle_plan_mode(tui);
        return TUI_KEY_CONTINUE;
    }
    int rc = TUI_MODE_KEY_CONTINUE;
    switch (tui->mode) {
    case TUI_MODE_INSERT: return insert_mode_key(tui, key, is_key, prompt);
    case TUI_MODE_NORMAL: rc = tui_modes_handle_normal(tui, key, is_key); break;
    case TUI_MODE_CMD: rc = tui_modes_handle_command(tui, key, is_key); break;
    case TUI_MODE_SEARCH: rc = tui_modes_handle_search(tui, key, is_key); break;
    case TUI_MODE_VISUAL: rc = tui_modes_handle_visual(tui, key, is_key); break;
    case TUI_MODE_FILES: {
        int r = file_search_process_key(&g_files, OverlayKey{key, is_key}, overlay_next_key_reader(tui->wm.input));
        if (r == OVERLAY_KEY_SELECT) {
            // A chosen path is inserted at the cursor; both select and cancel stop the search and
            // return to insert mode with a full repaint.
            if (const std::string *path = file_search_get_selected(&g_files)) {
                LOG_DEBUG("[TUI] Inserted file path: %s", path->c_str());
                tui_input_insert(&tui->input, *path);
            }
        }
        if (r == OVERLAY_KEY_SELECT || r == OVERLAY_KEY_CANCEL) {
            file_search_stop(&g_files);
            close_overlay(tui, prompt);
        } else {
            draw_overlay(tui);
        }
        return TUI_KEY_CONTINUE;
    }
    case TUI_MODE_HIST: {
        int r = history_search_process_key(&g_history_search, OverlayKey{key, is_key});
        if (r == OVERLAY_KEY_SELECT) {
            if (const std::string *line = history_search_get_selected(&g_history_search))
                tui_input_insert(&tui->input, *line);
        }
        if (r == OVERLAY_KEY_SELECT || r == OVERLAY_KEY_CANCEL) {
            history_search_stop(&g_history_search);
            close_overlay(tui, prompt);
        } else {
            draw_overlay(tui);
        }
        return TUI_KEY_CONTINUE;
    }
    case TUI_MODE_CMDPAL: {
        std::string chosen;
        // Choosing an entry replaces the whole input: choosing "clear" leaves "/clear " on the
        // line, ready for arguments. The input is redrawn after every palette key.
        int r = tui_completion_palette_key(&tui->palette, tui->commands, OverlayKey{key, is_key}, &chosen);
        if (r == OVERLAY_KEY_SELECT) {
            tui_input_clear(&tui->input);
            tui_paste_clear(&tui->paste);
            tui_input_insert(&tui->input, "/" + chosen + " ");
        }
        if (r == OVERLAY_KEY_SELECT || r == OVERLAY_KEY_CANCEL) {
            tui->mode = TUI_MODE_INSERT;
            render_status_window(tui);
        }
        input_redraw(tui, prompt);
        return TUI_KEY_CONTINUE;
    }
    default:
        // Modes this build does not draw return to editing.
        tui->mode = TUI_MODE_INSERT;
        break;
    }
    // A mode handler may have switched back to insert mode, which needs the input line drawn
    // again.
    if (tui->mode == TUI_MODE_INSERT)
        input_redraw(tui, prompt);
    // The mode handlers' results are mapped onto the loop's results; anything else continues.
    if (rc == TUI_MODE_KEY_QUIT)
        return TUI_KEY_QUIT;
    if (rc == TUI_MODE_KEY_INTERRUPT)
        return TUI_KEY_INTERRUPT;
    return TUI_KEY_CONTINUE;
}

// Returns 1 when the resize was handled or nothing changed, and 0 when it was deferred with
// g_resize_flag set again so a later frame retries.
int tui_handle_resize(TuiState *tui) {
    if (!tui || !tui->initialized)
        return 1;
    int rows = 0, cols = 0;
    read_winsize(&rows, &cols);
    // The size equals the one last handled, so nothing is rebuilt; the loop still treats the
    // return as handled and redraws.
    if (rows == tui->last_handled_rows && cols == tui->last_handled_cols) {
        LOG_DEBUG("[TUI] Resize requested but terminal size unchanged (%dx%d) - skipping redundant rebuild", cols,
                  rows);
        return 1;
    }
    // A storm of size changes (a window being dragged) is handled once it
    // has been quiet for 100 ms: each reflow of a long conversation costs.
    uint64_t now = tui_now_ns();
    // Trace: a first change at t=0 with last_resize_ns 0 is handled at once; a different size at
    // t=40 ms is a storm and is deferred; frames at t=57 ms and onward see the same pending size
    // less than 100 ms old and defer again, until at t>=140 ms it falls through and is handled.
    if (rows != tui->pending_rows || cols != tui->pending_cols) {
        bool storm = tui->last_resize_ns != 0 && now - tui->last_resize_ns < k_resize_quiet_ns;
        tui->pending_rows = rows;
        tui->pending_cols = cols;
        tui->last_resize_ns = now;
        if (storm) {
            g_resize_flag = 1;
            return 0;
        }
    } else if (now - tui->last_resize_ns < k_resize_quiet_ns) {
        g_resize_flag = 1;
        return 0;
    }
    ConversationView &v = tui->conv;
    // Keep the entry at the top of the view at the top after the reflow.
    size_t anchor = v.heights.find(v.scroll_offset).entry;
    bool follow = v.follow_bottom;
    // curses is resized before the window manager so that the new windows are created against the
    // new screen size.
    resize_term(rows, cols);
    if (window_manager_resize_screen(&tui->wm, rows, cols) != 0) {
        LOG_ERROR("[TUI] WindowManager screen resize failed");
        return 1;
    }
    int width = tui_conversation_layout_width(tui);
    v.viewport_height = tui->wm.layout.viewport_height;
    // Heights are invalidated only when the conversation's width changes; a change of height alone
    // keeps the wrapped heights.
    if (width != v.width) {
        v.width = width;
        tui_virtual_invalidate_heights(tui);
    }
    if (!follow && anchor < v.entries.size()) {
        v.scroll_offset = v.heights.start(anchor);
        v.follow_bottom = false;
    }
    v.needs_redraw = true;
    if (g_help.active) {
        // Sized to the screen it opened on: open it again on the new one.
        help_modal_close(&g_help);
        if (help_modal_show(&g_help, rows, cols) != 0)
            LOG_WARN("[TUI] Help overlay closed: it does not fit the resized screen");
    }
    // The handled size is recorded only after the window manager succeeded, so a failed rebuild is
    // not skipped as unchanged later.
    tui->last_handled_rows = rows;
    tui->last_handled_cols = cols;
    clearok(curscr, TRUE);
    LOG_DEBUG("[TUI] Resize handled via WM (screen=%dx%d, conv_h=%d)", cols, rows, v.viewport_height);
    return 1;
}

// Returns 0 when help is open, including when it already was, and -1 with a beep when it cannot be
// shown.
int tui_open_help(TuiState *tui) {
    if (!tui || !tui->initialized)
        return -1;
    if (g_help.active)
        return 0;
    if (help_modal_show(&g_help, LINES, COLS) != 0) {
        beep();
        return -1;
    }
    draw_overlay(tui);
    return 0;
}

// Redraws the conversation, status and input windows unconditionally and pushes them to the screen
// in one refresh.
void tui_refresh(TuiState *tui, const char *prompt) {
    if (!tui || !tui->initialized)
        return;
    tui_virtual_render_viewport(tui);
    render_status_window(tui);
    input_redraw(tui, prompt);
    window_manager_refresh_all(&tui->wm);
}

void tui_drain_message_queue(TuiState *tui, const char *prompt, const TuiLoopCallbacks *callbacks) {
    if (!tui || !callbacks || !callbacks->pump)
        return;
    tui->conv.processing_messages = true;
    // Unlike the loop's single batch per frame, this pumps until a call applies nothing, then
    // redraws once unless the interface is suspended.
    while (callbacks->pump(tui, k_max_messages_per_frame, callbacks->user) > 0) {
    }
    tui->conv.processing_messages = false;
    if (tui->initialized && !tui->suspended)
        tui_refresh(tui, prompt);
}

// Returns -1 without an initialised interface or a submit callback, otherwise 0 when the loop
// ends. Each call resets the selection and reinitialises the overlays.
int tui_event_loop(TuiState *tui, const char *prompt, const TuiLoopCallbacks *cb) {
    if (!tui || !tui->initialized || !cb || !cb->submit)
        return -1;
    tui_input_clear(&tui->input);
    g_selection = MouseSelection{};
    file_search_init(&g_files);
    history_search_init(&g_history_search);
    help_modal_init(&g_help);
    tui->conv.needs_redraw = true;
    tui_refresh(tui, prompt);
    bool running = true;
    uint64_t frames = 0, window_start = tui_now_ns();
    while (running) {
        uint64_t frame_start = tui_now_ns();
        bool dirty = false, input_dirty = false, status_dirty = false;
        if (g_resize_flag) {
            g_resize_flag = 0;
            if (tui_handle_resize(tui) == 1) {
                if (!tui->wm.conversation || !tui->wm.input) {
                    LOG_ERROR("[TUI] Windows invalid after resize, exiting event loop");
                    break;
                }
                dirty = input_dirty = status_dirty = true;
            }
        }

        // Keys.
        wint_t wc = 0;
        bool is_key = false;
        // A paste is taken whole in one frame (up to 10,000 keys).
        for (int n = 0; n < (tui->paste.active ? 10000 : k_max_keys_per_frame) && running; ++n) {
            if (read_key(tui->wm.input, 0, &wc, &is_key) == ERR)
                break;
            int rc = tui_process_input_char(tui, int(wc), is_key, prompt);
            input_dirty = true;
            if (rc == TUI_KEY_QUIT) {
                LOG_INFO("[TUI] Input processing returned EOF/quit");
                running = false;
                break;
            }
            if (rc == TUI_KEY_SUBMIT) {
                std::string note;
                // The submitted text comes from the paste code, which may add a note. Empty text
                // is not sent; a result of -1 keeps the input for editing, 1 ends the loop, and
                // the key burst stops so the submission is drawn before more keys are read.
                std::string text = tui_paste_submit_text(&tui->paste, &tui->input, &note);
                if (!note.empty())
                    tui_add_conversation_line(tui, "[System]", note.c_str(), 7);
                int result = 0;
                if (!text.empty()) {
                    tui_history_append(&tui->history, text);
                    tui->conv.follow_bottom = true;
                    result = cb->submit(text.c_str(), cb->user);
                }
                if (result != -1) {
                    tui_input_clear(&tui->input);
                    tui_paste_clear(&tui->paste);
                }
                dirty = true;
                if (result == 1)
                    running = false;
                break;
            }
            if (rc == TUI_KEY_INTERRUPT) {
                // A nonzero result from the interrupt callback ends the loop; without a callback
                // the interrupt only stops reading keys for this frame.
                if (cb->interrupt && cb->interrupt(cb->user) != 0)
                    running = false;
                break;
            }
        }
        if (!running)
            break;
        // A paste detected by its speed ends when the keys stop.
        if (tui_paste_tick(&tui->paste, &tui->input, tui_now_ns()))
            input_dirty = true;

        // The worker's messages: a bounded batch, then one redraw.
        if (cb->pump) {
            tui->conv.processing_messages = true;
            int applied = cb->pump(tui, k_max_messages_per_frame, cb->user);
            tui->conv.processing_messages = false;
            if (applied > 0)
                status_dirty = input_dirty = true;
        }
        if (cb->on_frame)
            cb->on_frame(tui, frame_start, cb->user);
        if (tui->conv.needs_redraw)
            dirty = true;
        if (indicators_tick(tui, tui_now_ns())) {
            status_dirty = true;
            tui_update_terminal_title(tui);
        }
        // While suspended nothing is drawn, whatever was marked dirty.
        if (tui->suspended)
            continue;
        if (dirty) {
            tui_virtual_render_viewport(tui);
            // The selection highlight goes on after the viewport render, which repaints the
            // conversation window over it.
            tui_mouse_apply_overlay(tui, &g_selection);
        }
        if (dirty || status_dirty)
            render_status_window(tui);
        if (dirty || input_dirty)
            input_redraw(tui, prompt);
        if (dirty || status_dirty || input_dirty)
            window_manager_refresh_all(&tui->wm);
        // The file listing arrives while the overlay is open.
        bool listing = tui->mode == TUI_MODE_FILES && !g_help.active && file_search_poll(&g_files, 0) == 1;
        if (listing || dirty || status_dirty || input_dirty)
            draw_overlay(tui);

        // Pacing: sleep in poll() on the terminal for the rest of the frame,
        // so that a key is taken as soon as it arrives.
        uint64_t elapsed = tui_now_ns() - frame_start;
        ++frames;
        // Every 5 s the frame count is logged and restarted; a loop paced at full rate logs about
        // 300 frames.
        if (frame_start - window_start >= 5000000000ull) {
            LOG_DEBUG("[TUI-WATCHDOG] %llu frames in 5s, mode=%d, spinner=%d", (unsigned long long)frames,
                      tui->mode, tui->status.spinner_active ? 1 : 0);
            frames = 0;
            window_start = frame_start;
        }
        if (elapsed < k_frame_ns) {
            struct pollfd pfd {STDIN_FILENO, POLLIN, 0};
            // The rest of the frame is rounded up to whole milliseconds: 2.5 ms elapsed leaves
            // 14,167,000 ns, and (14,167,000 + 999,999) / 1,000,000 gives 15 ms. poll returns
            // early as soon as stdin has input.
            int wait_ms = int((k_frame_ns - elapsed + 999999) / 1000000);
            int rc = poll(&pfd, 1, wait_ms);
            // An interrupted poll just ends the wait; any other poll error falls back to sleeping
            // the remaining time in microseconds.
            if (rc < 0 && errno != EINTR)
                usleep(useconds_t((k_frame_ns - elapsed) / 1000));
        }
    }
    // The overlays are freed on every exit from the loop, including a quit, an ended submit and
    // broken windows after a resize.
    file_search_free(&g_files);
    history_search_free(&g_history_search);
    help_modal_cleanup(&g_help);
    return 0;
}

// ---- banner ----

namespace {

// The array size and the modulo in tui_show_startup_banner must both stay equal to the number of
// tips, 22.
const char *const k_tips[22] = {
    "Esc/Ctrl+[ to enter Scroll mode (vim-style); press 'i' to insert.",
    "In Scroll mode, Scroll: j/k (line), Ctrl+D/U (half page), gg/G (top/bottom).",
    "In Scroll mode, use ( and ) to jump between text blocks (paragraphs).",
    "Press Shift+Tab to toggle Plan mode (read-only tools only).",
    "Press Ctrl+C to cancel a running API/tool action.",
    "In Normal mode, :!cmd runs a shell command in the current dir (like Vim).",
    "In Normal mode, :re !cmd puts the command output into the input box.",
    "In Normal mode, :git opens vim-fugitive (requires vim-fugitive plugin).",
    "Press Ctrl+D to exit quickly.",
    "Set VORNIX_THEME to change colors. Try light themes: atom-one-light, pencil-light, solarized-light, tomorrow.",
    "Set VORNIX_LOG_LEVEL=DEBUG for verbose logs.",
    "API history stored in ./.vornix/api_calls.db (configurable via VORNIX_DB_PATH).",
    "Insert mode supports readline keys: Ctrl+A, Ctrl+E, Alt+B, Alt+F.",
    "Interrupt long tool runs any time with Ctrl+C.",
    "Press Ctrl+F to open file search popup (fuzzy find files, supports Alt+B/F/D/\xE2\x8C\xAB).",
    "Press Ctrl+R to open history search popup (fuzzy find previous commands).",
    "MCP is disabled by default; enable with VORNIX_MCP_ENABLED=1 and configure servers in ~/.vornix.",
    "Use /clear to clear conversation; /quit or /exit to leave.",
    "Use :help to see all available commands.",
    "Token usage stats shown in status bar when in Normal mode (Esc).",
    "Exit methods: Ctrl+D, /quit, or /exit.",
    "Tmux users: set -g allow-rename on; set -g automatic-rename off; set -g pane-border-status top in tmux.conf "
    "to see pane titles.",
};

}  // namespace

// Nothing is shown, with a warning, when model or working_dir is null; a null version prints "?"
// and a missing or empty session "(no session)".
void tui_show_startup_banner(TuiState *tui, const char *version, const char *model, const char *working_dir,
                             const char *session_id) {
    if (!tui)
        return;
    if (!model || !working_dir) {
        LOG_WARN("[TUI] Cannot show startup banner: model or working_dir is NULL");
        return;
    }
    const char *name = tui_program_name();
    std::string lines[4] = {string_printf("%s v%s", name, version ? version : "?"), model, working_dir,
                            session_id && *session_id ? session_id : "(no session)"};
    tui_add_conversation_line(tui, nullptr, "", 2);
    // Three layouts: mascot style 1 puts the four text lines beside a small face, a screen under
    // 65 columns stacks the five art rows above the text, and otherwise each art row is placed to
    // the right of a text line.
    if (tui->mascot_style == 1) {
        tui_add_conversation_line(tui, nullptr, string_printf("  /\\_/\\   %s", lines[0].c_str()).c_str(), 4);
        tui_add_conversation_line(tui, nullptr, string_printf(" ( o.o )  %s", lines[1].c_str()).c_str(), 4);
        tui_add_conversation_line(tui, nullptr, string_printf("  > ^ <   %s", lines[2].c_str()).c_str(), 4);
        tui_add_conversation_line(tui, nullptr, string_printf("          %s", lines[3].c_str()).c_str(), 4);
    } else if (tui->wm.screen_cols < 65) {
        static const char *const art[5] = {" ,------------.", " |  ` .` `. `. |", " | `. ` `,^----^.",
                                           "\\| .  `. | @ w @|", " `v-v----\"-v-v-\""};
        for (const char *row : art)
            tui_add_conversation_line(tui, nullptr, row, 4);
        for (const std::string &l : lines)
            tui_add_conversation_line(tui, nullptr, l.c_str(), 4);
    } else {
        static const char *const art[5] = {" ,------------.", "|  ` .` `. `. |", "| `. ` `,^----^.",
                                           "\\| .  `. | @ w @|", " `v-v----\"-v-v-\""};
        std::string text[5] = {"", lines[0], lines[1], lines[2], lines[3]};
        size_t longest = 0;
        for (const std::string &l : lines)
            longest = std::max(longest, utf8_display_width(l));
        // Text and art are joined by alternating '~' and space up to column w. With the longest
        // text 20 columns wide, w = max(30, 36) = 36: a 10-column line gets a space, then fill
        // from column 11 to 36, then a space and its art row; the first row has no text and is
        // filled from column 0.
        size_t w = std::max<size_t>(30, longest + 16);
        for (int i = 0; i < 5; ++i) {
            std::string line = text[i];
            size_t col = utf8_display_width(line);
            if (!line.empty()) {
                line += ' ';
                ++col;
            }
            bool tilde = true;
            while (col < w) {
                line += tilde ? '~' : ' ';
                tilde = !tilde;
                ++col;
            }
            line += ' ';
            line += art[i];
            tui_add_conversation_line(tui, nullptr, line.c_str(), 4);
        }
    }
    tui_add_conversation_line(tui, nullptr, "", 2);
    // The tip is picked from the process id XOR the current time, modulo 22, so it varies between
    // runs.
    unsigned idx = unsigned(getpid() ^ time(nullptr)) % 22u;
    tui_add_conversation_line(tui, nullptr, string_printf("Tip: %s", k_tips[idx]).c_str(), 7);
    tui_add_conversation_line(tui, nullptr, "", 2);
    // Only when TMUX is set and non-empty is the extra note about pane titles added.
    const char *tmux = getenv("TMUX");
    if (tmux && *tmux) {
        tui_add_conversation_line(tui, nullptr,
                                  "TMUX detected: pane titles require 'set -g allow-rename on; set -g "
                                  "automatic-rename off; set -g pane-border-status top' in your tmux.conf. See "
                                  "docs/tmux-integration.md.",
                                  13);
        tui_add_conversation_line(tui, nullptr, "", 2);
    }
}

// Missing arguments fall back to the conversation state's model and working directory; with
// neither, the banner logs a warning and is skipped, but the "cleared" line is still added.
void tui_clear_conversation(TuiState *tui, const char *version, const char *model, const char *working_dir) {
    if (!tui)
        return;
    tui_conversation_free_entries(tui);
    const ConversationState *s = tui->state;
    tui_show_startup_banner(tui, version ? version : "?", model ? model : (s ? s->model.c_str() : nullptr),
                            working_dir ? working_dir : (s ? s->working_dir.c_str() : nullptr),
                            s ? s->session_id.c_str() : nullptr);
    tui_add_conversation_line(tui, "[System]", "Conversation history cleared", 7);
}
