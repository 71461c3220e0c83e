#pragma once

#include <cstdint>
// Text clean-up, printf-style formatting, dates and generated names, and
// human-readable sizes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Removes leading and trailing C-locale white space (space, \t, \n, \v, \f, \r) in place;
// returns text.
std::string &trim_whitespace(std::string &text);
// A copy of text without leading and trailing white space.
std::string strdup_trim(std::string_view text);
// A copy of text without terminal escape sequences: each ESC and everything up to and
// including the next letter is dropped (to the end when no letter follows).
std::string strip_ansi_escapes(std::string_view text);
// A copy of text that cannot drive a terminal: CSI, OSC, DCS, SOS, PM and APC
// sequences (7-bit ESC forms and their UTF-8 encoded C1 introducers) and other ESC
// sequences are dropped whole, as are C0 controls other than \n and \t, a \r that
// is not followed by \n, C1 controls U+0080..U+009F and stray bytes 0x80..0x9F.
// Every other byte, valid UTF-8 or not, is kept.
std::string strip_terminal_controls(std::string_view text);
// text with every bidirectional embedding, override and isolate control
// (U+202A..U+202E, U+2066..U+2069) written as visible text ("\u202e"): they
// would reorder what the terminal shows, so that text reads other than it is.
std::string escape_bidi_controls(std::string_view text);
// strip_terminal_controls, then escape_bidi_controls: text from tool output
// or a model, made fit to print on a terminal.
std::string terminal_safe_text(std::string_view text);
// Today's local date as "YYYY-MM-DD"; nullopt when the clock cannot be read.
std::optional<std::string> get_current_date();
// "<prefix>_YYYYMMDD_HHMMSS.<ext>" in local time; prefix nullptr means "file"; ext from
// the MIME type: png, jpg, gif, webp, "img" for other images, "bin" for anything else.
std::string generate_timestamped_filename(const char *prefix, const char *mime_type);
// 10 lower-case hex digits from 40 bits of the system's cryptographic random source;
// nullopt (logged) when that source fails.
std::optional<std::string> generate_session_id();
// "1023 B", "1.0 KB", "1.5 MB", "1.0 GB" (binary units); safe from any thread.
std::string format_file_size(size_t bytes);
// printf into a std::string of exactly the right length; empty for an empty
// result or a format the C library rejects.
std::string string_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The 64-bit FNV-1a hash of text, from the standard offset basis unless another
// start is given (a stored or compared hash must keep the start it was made with).
inline constexpr uint64_t FNV1A_64_OFFSET_BASIS = 14695981039346656037ULL;
uint64_t fnv1a_64(std::string_view text, uint64_t basis = FNV1A_64_OFFSET_BASIS);

// At most n bytes of s, never ending inside a UTF-8 character (half a
// character shows on a terminal as garbage).
std::string_view utf8_head(std::string_view s, size_t n);
// s when shorter than limit bytes, else its first keep bytes (by utf8_head) and "...".
std::string utf8_shorten(std::string_view s, size_t limit, size_t keep);

// The length of the character at text[i]: 1 for ASCII, 2..4 for a well-formed
// UTF-8 sequence, 0 when the byte there does not start one (overlong forms,
// surrogates and values above U+10FFFF count as malformed, as JSON parsers
// count them).
size_t utf8_char_length(std::string_view text, size_t i);
// text with every byte that does not start a well-formed character replaced
// by U+FFFD; *replaced (may be nullptr) receives how many were.
std::string utf8_replace_invalid(std::string_view text, size_t *replaced);

// Columns text takes on a terminal: two for East Asian wide and fullwidth
// characters and pictographic emoji, none for combining marks, zero-width
// characters and C0 controls, one for everything else (a byte that is not
// well-formed UTF-8 counts as one, as the replacement glyph a terminal draws).
size_t utf8_display_width(std::string_view text);
// The code point of the well-formed len-byte sequence at text[i] (len from
// utf8_char_length).
uint32_t utf8_decode_at(std::string_view text, size_t i, size_t len);
// Columns of the character at text[i], as utf8_display_width counts them;
// *len receives its length in bytes (1 for a byte that starts no character).
size_t utf8_columns_at(std::string_view text, size_t i, size_t *len);
// text with A-Z turned to a-z; every other byte (UTF-8 included) kept, so
// byte offsets found in the result hold in text.
std::string ascii_lower(std::string_view text);
// The longest head of text that takes at most columns columns, never ending
// inside a character; zero-width marks after the last character that fits
// stay with it.
std::string_view utf8_head_columns(std::string_view text, size_t columns);

// Whether output written to fd should carry colour escapes. VORNIX_COLOR
// "always" or "never" decides outright; "auto", empty or unset (any other
// value is logged and counts as auto) follow the terminal's conventions:
// CLICOLOR_FORCE non-empty and not "0" turns colour on; otherwise NO_COLOR
// non-empty, CLICOLOR "0", TERM "dumb" or fd not being a terminal turn it off.
bool output_wants_color(int fd);
