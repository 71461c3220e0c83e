/*
 * Edits the input line by byte offsets while keeping the cursor on UTF-8 character boundaries.
 * Every move and single-character delete goes through prev_char and next_char, which step over
 * continuation bytes. The word moves add is_word on top of those, and the word deletions reuse the
 * word moves and erase the span the cursor crossed.
 */
#include "tui/tui_input.hpp"

#include <cctype>


namespace {

// Continuation bytes have the form 10xxxxxx: masking the top two bits and comparing with 0x80
// picks them out.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t prev_char(const std::string &t, size_t pos) {
    if (pos == 0)
        return 0;
    size_t p = pos - 1;
    // At most three continuation bytes belong to one character.
    for (int k = 0; k < 3 && p > 0 && is_continuation(t[p]); ++k)
        --p;
    return p;
}

size_t next_char(const std::string &t, size_t pos) {
    if (pos >= t.size())
        return t.size();
    size_t p = pos + 1;
    for (int k = 0; k < 3 && p < t.size() && is_continuation(t[p]); ++k)
        ++p;
    return p;
}

bool is_word(const std::string &t, size_t pos) {
    unsigned char c = static_cast<unsigned char>(t[pos]);
    // Every byte of a multi-byte character counts as a word byte, so non-ASCII letters join words,
    // as do ASCII letters, digits and underscore.
    return c >= 0x80 || std::isalnum(c) || c == '_';
}

}  // namespace

void tui_input_insert(TuiInput *in, std::string_view bytes) {
    if (!in)
        return;
    in->text.insert(in->cursor, bytes);
    in->cursor += bytes.size();
}

void tui_input_backspace(TuiInput *in) {
    if (!in || in->cursor == 0)
        return;
    size_t p = prev_char(in->text, in->cursor);
    in->text.erase(p, in->cursor - p);
    in->cursor = p;
}

void tui_input_delete(TuiInput *in) {
    if (!in || in->cursor >= in->text.size())
        return;
    in->text.erase(in->cursor, next_char(in->text, in->cursor) - in->cursor);
}

void tui_input_left(TuiInput *in) {
    if (in)
        in->cursor = prev_char(in->text, in->cursor);
}

void tui_input_right(TuiInput *in) {
    if (in)
        in->cursor = next_char(in->text, in->cursor);
}

void tui_input_home(TuiInput *in) {
    if (in)
        in->cursor = 0;
}

void tui_input_end(TuiInput *in) {
    if (in)
        in->cursor = in->text.size();
}

void tui_input_kill_to_start(TuiInput *in) {
    if (!in)
        return;
    in->text.erase(0, in->cursor);
    in->cursor = 0;
}

void tui_input_kill_to_end(TuiInput *in) {
    if (in)
        in->text.erase(in->cursor);
}

void tui_input_word_back(TuiInput *in) {
    if (!in)
        return;
    size_t p = in->cursor;
    // Skips the non-word characters just before the cursor, then the word before them, and lands
    // on that word's first byte. For example, with "foo bar " and the cursor at 8, it stops at 4,
    // on the b.
    while (p > 0 && !is_word(in->text, prev_char(in->text, p)))
        p = prev_char(in->text, p);
    while (p > 0 && is_word(in->text, prev_char(in->text, p)))
        p = prev_char(in->text, p);
    in->cursor = p;
}

void tui_input_word_forward(TuiInput *in) {
    if (!in)
        return;
    size_t p = in->cursor;
    // Skips non-word characters, then the word after them, and lands just past that word's last
    // byte.
    while (p < in->text.size() && !is_word(in->text, p))
        p = next_char(in->text, p);
    while (p < in->text.size() && is_word(in->text, p))
        p = next_char(in->text, p);
    in->cursor = p;
}

void tui_input_delete_word_back(TuiInput *in) {
    if (!in)
        return;
    // The cursor before the move marks the end of the erased span; word_back leaves the cursor at
    // the span's start, where it stays.
    size_t end = in->cursor;
    tui_input_word_back(in);
    in->text.erase(in->cursor, end - in->cursor);
}

void tui_input_delete_word_forward(TuiInput *in) {
    if (!in)
        return;
    size_t start = in->cursor;
    tui_input_word_forward(in);
    in->text.erase(start, in->cursor - start);
    // word_forward left the cursor past the erased span, so it goes back to where the span began.
    in->cursor = start;
}

void tui_input_clear(TuiInput *in) {
    if (!in)
        return;
    in->text.clear();
    in->cursor = 0;
}
