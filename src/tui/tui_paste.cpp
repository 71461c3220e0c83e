/*
 * Holds a paste either as plain text put in at the cursor or, from TUI_PASTE_PLACEHOLDER_MIN_CHARS
 * characters on, behind a "[N characters pasted]" placeholder, and splices it back when the line
 * is expanded or sent. A paste runs begin, add, finalize; it is started either by the terminal's
 * markers or by tui_paste_note_key spotting a run of rapid keys, and a detected one is ended by
 * tui_paste_tick after a quiet spell. All state lives in one TuiPaste, so begin first expands any
 * placeholder still standing: at most one is tracked at a time. Expanding and sending both find
 * the placeholder again with locate rather than trusting its stored offset.
 */
#include "tui/tui_paste.hpp"

#include <algorithm>

#include "tui/tui_input.hpp"
#include "util/output_utils.hpp"

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each ASCII or lead byte
// is one character: "é" (C3 A9) counts 1 and "ab" counts 2.
size_t char_count(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Where the placeholder stands now: the occurrence nearest to where it was
// put (an identical text typed elsewhere must not be taken for it), or npos.
size_t locate(const TuiPaste &paste, const std::string &line) {
    // With no placeholder there is nothing to find, which also keeps find("") from matching at
    // every offset.
    if (paste.placeholder.empty())
        return std::string::npos;
    size_t best = std::string::npos, best_distance = 0;
    // Searching again from at + 1 sees every occurrence, overlapping ones included.
    for (size_t at = line.find(paste.placeholder); at != std::string::npos;
         at = line.find(paste.placeholder, at + 1)) {
        // Absolute distance in bytes from paste.start: with start 10, an occurrence at 4 is 6 away
        // and one at 30 is 20 away, so 4 wins.
        size_t distance = at > paste.start ? at - paste.start : paste.start - at;
        // On a tie the earlier occurrence stays, because only a strictly smaller distance replaces
        // it.
        if (best == std::string::npos || distance < best_distance) {
            best = at;
            best_distance = distance;
        }
    }
    return best;
}

std::string dropped_note(const TuiPaste &paste) {
    return string_printf("The pasted text (%zu characters) was dropped: its placeholder was edited away",
                         char_count(paste.text));
}

}  // namespace

// last_key_ns and burst_start are left as they are, so the timing of the rapid-key detector runs
// on across a cleared paste.
void tui_paste_clear(TuiPaste *paste) {
    if (!paste)
        return;
    paste->active = false;
    paste->text.clear();
    paste->start = 0;
    paste->placeholder.clear();
    paste->heuristic = false;
    paste->rapid_count = 0;
}

void tui_paste_begin(TuiPaste *paste, TuiInput *input, std::string *note) {
    if (!paste || !input)
        return;
    // A pending placeholder is put back into the line first; otherwise its held text would be
    // replaced by the new paste and lost.
    if (!paste->placeholder.empty())
        tui_paste_expand(paste, input, note);
    paste->active = true;
    paste->text.clear();
    paste->start = input->cursor;
}

void tui_paste_add(TuiPaste *paste, std::string_view bytes) {
    // Bytes that arrive outside an active paste are ignored.
    if (paste && paste->active)
        paste->text.append(bytes);
}

void tui_paste_finalize(TuiPaste *paste, TuiInput *input) {
    if (!paste || !input || !paste->active)
        return;
    paste->active = false;
    paste->heuristic = false;
    paste->rapid_count = 0;
    // Bytes that are not UTF-8 (a pasted binary) never reach the model as
    // they are: each becomes U+FFFD.
    paste->text = utf8_replace_invalid(paste->text, nullptr);
    // Clamped because the line may have been shortened since the paste began.
    size_t at = std::min(paste->start, input->text.size());
    // Counted after the invalid bytes were replaced, so each replacement counts as one character.
    size_t chars = char_count(paste->text);
    // A short paste goes in as ordinary text with the cursor after it, and text is emptied so
    // nothing is left to expand; e.g. 150 characters land in the line as they are.
    if (chars < TUI_PASTE_PLACEHOLDER_MIN_CHARS) {
        input->text.insert(at, paste->text);
        input->cursor = at + paste->text.size();
        paste->text.clear();
        return;
    }
    // Otherwise, e.g. 5000 characters, the line gets "[5000 characters pasted]" while text keeps
    // the paste for expand or submit.
    paste->placeholder = string_printf("[%zu characters pasted]", chars);
    paste->start = at;
    input->text.insert(at, paste->placeholder);
    input->cursor = at + paste->placeholder.size();
}

void tui_paste_expand(TuiPaste *paste, TuiInput *input, std::string *note) {
    if (!paste || !input || paste->placeholder.empty())
        return;
    // The placeholder may have moved since finalize; if it is gone, the paste is dropped and only
    // the note tells of it.
    size_t at = locate(*paste, input->text);
    if (at == std::string::npos) {
        if (note)
            *note = dropped_note(*paste);
        paste->placeholder.clear();
        paste->text.clear();
        return;
    }
    size_t len = paste->placeholder.size();
    input->text.replace(at, len, paste->text);
    // A cursor at or past the placeholder's end shifts by the size difference: placeholder at 10
    // of 24 bytes, text of 5000 bytes, cursor 34 becomes 5010. A cursor inside it goes to the end
    // of the pasted text; one at or before its start stays.
    if (input->cursor >= at + len)
        input->cursor += paste->text.size() - len;
    else if (input->cursor > at)
        input->cursor = at + paste->text.size();
    paste->placeholder.clear();
    paste->text.clear();
}

// Builds the sent line on a copy: neither paste nor input changes, so the placeholder still stands
// if the send does not go ahead.
std::string tui_paste_submit_text(const TuiPaste *paste, const TuiInput *input, std::string *note) {
    if (!input)
        return "";
    if (!paste || paste->placeholder.empty())
        return input->text;
    size_t at = locate(*paste, input->text);
    if (at == std::string::npos) {
        if (note)
            *note = dropped_note(*paste);
        return input->text;
    }
    std::string out = input->text;
    out.replace(at, paste->placeholder.size(), paste->text);
    return out;
}

void tui_paste_note_key(TuiPaste *paste, TuiInput *input, uint64_t now_ns, std::string *note) {
    if (!paste || !input)
        return;
    // A key counts as rapid only when a key came before and the clock has not gone backwards; the
    // very first key and a backwards step both restart the count.
    bool rapid = paste->last_key_ns != 0 && now_ns >= paste->last_key_ns &&
                 now_ns - paste->last_key_ns < TUI_PASTE_RAPID_NS;
    paste->last_key_ns = now_ns;
    // During an active paste only the time is kept, so tui_paste_tick can measure the quiet after
    // the last key.
    if (paste->active)
        return;
    if (!rapid) {
        // Only an unbroken run counts: a typist's occasional quick pair
        // never adds up to a paste.
        paste->rapid_count = 0;
        // The run's start is taken before this key is handled, so the key that begins a run
        // belongs to it.
        paste->burst_start = input->cursor;
        return;
    }
    // The TUI_PASTE_RAPID_KEYS-th rapid key in a row (60 after the key that began the run) turns
    // the run into a paste; until then the keys stay ordinary typing.
    if (++paste->rapid_count < TUI_PASTE_RAPID_KEYS)
        return;
    // The run so far is in the line: it moves into the paste, and the paste
    // starts where the run began.
    size_t from = std::min(paste->burst_start, input->cursor);
    std::string burst = input->text.substr(from, input->cursor - from);
    input->text.erase(from, burst.size());
    input->cursor = from;
    // begin expands an older placeholder and sets the paste's start to the cursor, now the run's
    // start, after the run was cut out of the line.
    tui_paste_begin(paste, input, note);
    paste->text = std::move(burst);
    paste->heuristic = true;
}

bool tui_paste_tick(TuiPaste *paste, TuiInput *input, uint64_t now_ns) {
    if (!paste || !input || !paste->active || !paste->heuristic)
        return false;
    // Only a detected paste ends on silence, after TUI_PASTE_QUIET_NS without keys; a marked one
    // waits for its end marker.
    if (now_ns < paste->last_key_ns || now_ns - paste->last_key_ns < TUI_PASTE_QUIET_NS)
        return false;
    tui_paste_finalize(paste, input);
    return true;
}
