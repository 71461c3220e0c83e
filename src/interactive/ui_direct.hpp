#pragma once
// What the output layer needs of the interface when it draws without the
// message queue (synchronous mode, where the interface thread runs the turn
// itself). The interface module defines these; only the interface thread
// may call them.

struct TuiState;

// Adds a conversation line with its own prefix, body and colour type.
void tui_add_conversation_line(TuiState *tui, const char *prefix, const char *text, int color_type);
// Replaces the status line text (nullptr: empty).
void tui_update_status(TuiState *tui, const char *text);
// The error icon of the current icon set.
const char *tui_icon_error();
