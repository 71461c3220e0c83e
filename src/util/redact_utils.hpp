#pragma once
// Masks recognisable secrets (vendor tokens, assignments, JSON members, bearer
// headers, chat-bot tokens, connection-URL passwords, private-key blocks).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A redacted copy of text; nullopt for an empty text and when memory runs out
// (the caller keeps its text). Known secrets (below) are always replaced by
// "[REDACTED]"; with VORNIX_REDACT_SECRETS off, or when the patterns could not
// be compiled, nothing else is changed. Where the text is cut into chunks
// never changes the result. Safe from any thread.
std::optional<std::string> redact_sensitive_text(std::string_view text);
// As redact_sensitive_text, but every masked value becomes "***" whole, none
// of its bytes kept: for what the user typed (the input history).
std::optional<std::string> redact_sensitive_text_whole(std::string_view text);

// Makes every later redaction replace value wherever it appears, whatever its
// shape: for the credentials this run knows (keys from the environment, the
// configuration and key files). A value shorter than 8 bytes is ignored
// (placeholders such as "oauth" would garble ordinary words); a value already
// known is kept once. 0 when value is known now, -1 when it was ignored or
// memory ran out. Safe from any thread.
int redact_add_known_secret(std::string_view value);
// Forgets every known secret (for tests).
void redact_clear_known_secrets();
// text with every known secret replaced by "[REDACTED]", or nullopt when it
// holds none or memory ran out (the caller keeps its text): the cheap check
// for text that went through the patterns before, such as stored requests.
std::optional<std::string> redact_known_secrets(std::string_view text);
// A copy of text without api_key (when it is at least 8 bytes: shorter values
// are placeholders such as "oauth"), without Authorization / x-api-key header
// values and bearer tokens, then through redact_sensitive_text; for error
// texts, requests and headers that go to the log, the user or the history.
// "(error text withheld)" when memory runs out.
std::string redact_credentials(std::string_view text, std::string_view api_key);

// "***" for a value shorter than 18 bytes, else its first 6 bytes, "..." and its last 4.
std::string mask_token(std::string_view value);

// The pieces below are what redact_sensitive_text is made of. They are public so
// that tests can reach a single step and the benchmark can drive the very same
// patterns and replacements through another regular-expression engine.

inline constexpr int REDACT_PASS_COUNT = 6;
// Every pass stops after this many matches in one chunk and copies the rest.
inline constexpr size_t REDACT_MATCH_LIMIT = 200000;

// Byte offsets of a match or one of its groups; -1 when the group took no part.
struct RedactSpan {
    long begin = -1;
    long end = -1;
};

// The POSIX extended pattern of pass 1..6; empty for any other number.
std::string redact_pass_pattern(int pass);
// Whether pass 1..6 ignores letter case.
bool redact_pass_icase(int pass);
// How many entries of a match array the replacement of pass 1..6 reads
// (the whole match plus its groups up to the last one used).
int redact_pass_spans(int pass);
// Appends the replacement of one match of pass 1..6 to out. m[0] is the whole
// match, m[i] group i, as offsets into text (the text the pass scans); a pass-1
// match glued to further token characters is appended as it stands. Appends
// nothing when m[0] does not lie within text.
void redact_append_replacement(int pass, std::string &out, std::string_view text,
                               const RedactSpan *m);
// End offset of the chunk that begins at start: at most 128 KiB, cut after a
// line feed, else before a space, else hard. The redaction moves a cut that
// falls inside a match to the match's end.
size_t redact_chunk_end(std::string_view text, size_t start);
// One pass over one chunk with at most match_limit matches; the rest after
// the limit is copied unchanged (and logged). An unchanged copy when the
// patterns are not ready or pass is out of range. prefilter false scans with
// the pattern alone, without the literal search that skips hopeless text
// (same result, slower; for tests).
std::string redact_run_pass(int pass, std::string_view chunk,
                            size_t match_limit = REDACT_MATCH_LIMIT, bool prefilter = true);
// text with every private-key block replaced by "[REDACTED PRIVATE KEY]"; a block
// whose end boundary is missing is masked to the end of the text.
std::string redact_private_key_blocks(std::string_view text);
