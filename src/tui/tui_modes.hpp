#pragma once
// The vim-style modes around the input line: NORMAL (scrolling, marks,
// folds, styles), CMD (a ":" line), SEARCH ("/" and "?" in the
// conversation) and VISUAL (lines picked for copying). Each handler takes
// one key and returns TUI_MODE_KEY_CONTINUE, or TUI_MODE_KEY_QUIT to end the
// session, TUI_MODE_KEY_INTERRUPT for Ctrl+C.

#include <cstdint>
#include <string>

struct TuiState;

enum { TUI_MODE_KEY_CONTINUE = 0, TUI_MODE_KEY_QUIT = -1, TUI_MODE_KEY_INTERRUPT = 2 };

int tui_modes_handle_normal(TuiState *tui, int key, bool is_key);
int tui_modes_handle_command(TuiState *tui, int key, bool is_key);
int tui_modes_handle_search(TuiState *tui, int key, bool is_key);
int tui_modes_handle_visual(TuiState *tui, int key, bool is_key);

// VISUAL mode: a selection of whole conversation lines between an anchor
// and a cursor. Start puts both on the last visible line ("Nothing to
// select" on an empty view); moving keeps the cursor on screen; stop
// returns to NORMAL without copying.
void tui_visual_start(TuiState *tui);
void tui_visual_stop(TuiState *tui);
void tui_visual_move(TuiState *tui, int64_t delta);
void tui_visual_move_to(TuiState *tui, int64_t line);

// Searches the conversation for pattern (case-insensitive) from the line
// after (direction 1) or before (-1) the top of the view, wrapping around;
// the first matching line becomes the top. Whether it was found.
bool tui_search_perform(TuiState *tui, const std::string &pattern, int direction);
// Runs a ":" command line (without the colon); TUI_MODE_KEY_QUIT for q, quit, wq.
int tui_modes_execute_command(TuiState *tui, const std::string &command);
