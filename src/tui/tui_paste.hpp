#pragma once
// Pasting into the input line. A short paste lands as text; a long one (200
// characters or more) stands in the line as a placeholder such as
// "[5000 characters pasted]" and is put back in its place when the line is
// sent, so the line stays editable around it.
//
// The placeholder is found again in the line before it is expanded, never
// trusted to sit where it was put: an edit before it moves it, and an edit
// inside it removes it, in which case the paste is dropped with a note
// instead of being spliced into the wrong place.

#include <string>

#include "tui/tui_input.hpp"

// Pastes of this many characters or more are held behind a placeholder.
inline constexpr size_t TUI_PASTE_PLACEHOLDER_MIN_CHARS = 200;

struct TuiPaste {
    bool active = false;      // between the paste markers
    std::string text;         // what is being (or was) pasted
    size_t start = 0;         // where it goes in the line
    std::string placeholder;  // standing in the line, empty when none
};

// The paste markers: begin expands an earlier placeholder first (*note gets a
// line for the user when its paste had to be dropped).
void tui_paste_begin(TuiPaste *paste, TuiInput *input, std::string *note);
void tui_paste_add(TuiPaste *paste, std::string_view bytes);
// Ends the paste: the text, or a placeholder, goes in at the paste's start.
void tui_paste_finalize(TuiPaste *paste, TuiInput *input);
// Puts the held paste in place of its placeholder in the line itself.
void tui_paste_expand(TuiPaste *paste, TuiInput *input, std::string *note);
// The line as it will be sent: the placeholder replaced by the paste.
std::string tui_paste_submit_text(const TuiPaste *paste, const TuiInput *input, std::string *note);
void tui_paste_clear(TuiPaste *paste);
