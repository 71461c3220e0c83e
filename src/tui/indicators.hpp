#pragma once
// What the full screen draws below the conversation: the status line (mode,
// status text with its spinner and reveal, hints, token count, scroll
// position, plan flag), the input box, and the todo banner.

#include <cstdint>
#include <string>
#include <vector>

struct TuiState;

// Sets (or, with nullptr or "", clears) the status text; a text with "..." or
// "…" runs the spinner.
void tui_update_status(TuiState *tui, const char *text);
// Advances the spinner and the reveal for this frame; true when the status
// line must be drawn again.
bool indicators_tick(TuiState *tui, uint64_t now_ns);
void render_status_window(TuiState *tui);
// Draws the input box with its prompt, the text and the cursor.
void input_redraw(TuiState *tui, const char *prompt);
// The current spinner glyph (for the title), or "" when it does not run.
const char *indicators_spinner_frame(TuiState *tui);
// The spinner variant for a status text (0..9).
int select_context_spinner_variant(const char *text);
// The token count on the status line, as " 1234 tok", " 12.3k tok", " 1.2M tok".
std::string indicators_format_tokens(int64_t count);
// The scroll position in percent for an offset out of max (100 with nothing to scroll).
int indicators_scroll_percent(int64_t offset, int64_t max);

// One line of the todo banner.
struct TodoBannerItem {
    int status = 0;  // 0 pending, 1 in progress, 2 completed
    std::string text;
};
// Shows the banner for items (hides it when there are none); whether it is shown.
bool tui_render_todo_banner(TuiState *tui, const std::vector<TodoBannerItem> &items);
void tui_window_hide_todo_banner(TuiState *tui);

// Terminal (and tmux pane) title from the program name, the spinner and the
// working directory's last component; control bytes never reach the title.
void tui_update_terminal_title(TuiState *tui);
// The title text for a directory and spinner frame (pure).
std::string tui_title_text(const char *name, const char *spinner_frame, const std::string &working_dir);
