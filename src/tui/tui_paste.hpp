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

#include <cstdint>
#include <string>

#include "tui/tui_input.hpp"

// Pastes of this many characters or more are held behind a placeholder.
inline constexpr size_t TUI_PASTE_PLACEHOLDER_MIN_CHARS = 200;

// A terminal without bracketed paste types a paste as keys: when this many
// keys in a row each came closer than TUI_PASTE_RAPID_NS to the one before,
// the run is taken for a paste (no typist is that fast), which then ends
// after TUI_PASTE_QUIET_NS without keys.
inline constexpr int TUI_PASTE_RAPID_KEYS = 60;
inline constexpr uint64_t TUI_PASTE_RAPID_NS = 12000000;
inline constexpr uint64_t TUI_PASTE_QUIET_NS = 400000000;

struct TuiPaste {
    bool active = false;      // between the paste markers (or in a rapid run)
    std::string text;         // what is being (or was) pasted
    size_t start = 0;         // where it goes in the line
    std::string placeholder;  // standing in the line, empty when none
    // The rapid-key detector.
    bool heuristic = false;   // this paste was detected, not marked
    uint64_t last_key_ns = 0;
    int rapid_count = 0;      // consecutive rapid keys so far
    size_t burst_start = 0;   // where in the line the run began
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

// Every typed key, before it is handled, with the time it was read: the
// key that completes a rapid run turns the run (already in the line) into
// a paste that the following keys join. *note as for tui_paste_begin.
void tui_paste_note_key(TuiPaste *paste, TuiInput *input, uint64_t now_ns, std::string *note);
// Once a frame: ends a detected paste that has been quiet long enough
// (true when it did, so the line is drawn again).
bool tui_paste_tick(TuiPaste *paste, TuiInput *input, uint64_t now_ns);
