#pragma once
// Editing the input line: pure operations on a TuiInput (text and cursor), so
// that every key's effect can be checked without a terminal. The cursor moves
// by whole UTF-8 characters: a multi-byte character is never split.

#include <string>
#include <string_view>

// The line being typed. The text is UTF-8; the cursor is a byte offset that
// always sits on a character boundary.
struct TuiInput {
    std::string text;
    size_t cursor = 0;
};

void tui_input_insert(TuiInput *in, std::string_view bytes);
void tui_input_backspace(TuiInput *in);
void tui_input_delete(TuiInput *in);
void tui_input_left(TuiInput *in);
void tui_input_right(TuiInput *in);
void tui_input_home(TuiInput *in);
void tui_input_end(TuiInput *in);
// Ctrl+U: from the start to the cursor.
void tui_input_kill_to_start(TuiInput *in);
// Ctrl+K: from the cursor to the end.
void tui_input_kill_to_end(TuiInput *in);
void tui_input_word_back(TuiInput *in);
void tui_input_word_forward(TuiInput *in);
void tui_input_delete_word_back(TuiInput *in);
void tui_input_delete_word_forward(TuiInput *in);
void tui_input_clear(TuiInput *in);
