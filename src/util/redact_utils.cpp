#include "util/redact_utils.hpp"

#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/logger.hpp"

namespace {

constexpr size_t kNone = std::string_view::npos;

// Chunking keeps every regular-expression scan, and the per-pass match limit,
// bounded on outputs of hundreds of megabytes.
constexpr size_t kChunkMax = 131072;
constexpr size_t kChunkWindow = kChunkMax - 1;
constexpr size_t kSpaceCutMin = 65536;

// Vendor token forms, as each vendor documents its keys. The prefixes are
// case-sensitive; the class and minimum length after them are deliberately
// looser than the documented lengths so that reformatted or older keys match.
const char *const kVendorTokens[] = {
    // OpenAI secret keys "sk-" (also "sk-proj-", "sk-svcacct-": "-" is in the class).
    "sk-[A-Za-z0-9_-]{10,}",
    // GitHub classic personal access tokens: "ghp_" + 36 base62 characters.
    "ghp_[A-Za-z0-9]{10,}",
    // GitHub fine-grained personal access tokens: "github_pat_" + id "_" secret.
    "github_pat_[A-Za-z0-9_]{10,}",
    // Slack: xoxb- (bot), xoxa- (app), xoxp- (user), xoxr- (refresh), xoxs- (session).
    "xox[baprs]-[A-Za-z0-9-]{10,}",
    // Google Cloud API keys: "AIza" + 35 characters of [A-Za-z0-9_-].
    "AIza[A-Za-z0-9_-]{30,}",
    // Perplexity API keys: "pplx-" + 48 alphanumerics.
    "pplx-[A-Za-z0-9]{10,}",
    // fal API keys. fal shows a key as "<key id>:<secret>"; tools that pass it
    // around in one word prefix it "fal_", which is the only fixed part.
    "fal_[A-Za-z0-9_-]{10,}",
    // Firecrawl API keys: "fc-" + 32 hexadecimal digits.
    "fc-[A-Za-z0-9]{10,}",
    // Browserbase live API keys: "bb_live_".
    "bb_live_[A-Za-z0-9_-]{10,}",
    // AWS long-term access key ids: "AKIA" + exactly 16 of [A-Z0-9].
    "AKIA[A-Z0-9]{16}",
    // Stripe secret keys, live and test mode, and restricted live keys.
    "sk_live_[A-Za-z0-9]{10,}",
    "sk_test_[A-Za-z0-9]{10,}",
    "rk_live_[A-Za-z0-9]{10,}",
    // SendGrid API keys: "SG." + 22-character key id + "." + 43-character secret.
    // The secret half after the second dot is taken too: stopping at the dot
    // would mask the harmless id and print the secret.
    "SG\\.[A-Za-z0-9_-]{10,}(\\.[A-Za-z0-9_-]{10,})?",
    // Hugging Face user access tokens: "hf_" + 34 letters.
    "hf_[A-Za-z0-9]{10,}",
    // Replicate API tokens: "r8_" + 37 characters.
    "r8_[A-Za-z0-9]{10,}",
    // npm granular and automation tokens: "npm_" + 36 base62 characters.
    "npm_[A-Za-z0-9]{10,}",
    // PyPI API tokens: "pypi-" + a base64url macaroon.
    "pypi-[A-Za-z0-9_-]{10,}",
    // DigitalOcean personal access tokens and OAuth access tokens: "dop_v1_", "doo_v1_" + 64 hex.
    "dop_v1_[A-Za-z0-9]{10,}",
    "doo_v1_[A-Za-z0-9]{10,}",
};
static_assert(sizeof(kVendorTokens) / sizeof(kVendorTokens[0]) == 20);

struct PassDef {
    const char *pattern;  // nullptr: pass 1, built from kVendorTokens
    bool icase;
    int spans;  // whole match plus groups up to the last one the replacement reads
};

// Index 0 is unused so that the array reads like the pass numbers.
const PassDef kPasses[REDACT_PASS_COUNT + 1] = {
    {nullptr, false, 0},
    {nullptr, false, 1},
    {"([A-Za-z_][A-Za-z0-9_]*(API_?KEY|TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIAL|AUTH)"
     "[A-Za-z0-9_]*)[ \t]*=[ \t]*(['\"]?)([^ \t\n'\"]{1,})",
     true, 5},
    {"(\"(api_?[Kk]ey|token|secret|password|access_token|refresh_token|auth_token|bearer)\")"
     "[ \t]*:[ \t]*\"([^\"]{1,})\"",
     true, 4},
    {"(Authorization:[ \t]*Bearer[ \t]+)([^ \t\n]{8,})", true, 3},
    {"(bot)?([0-9]{8,}):([A-Za-z0-9_-]{30,})", false, 3},
    {"((postgres(ql)?|mysql|mongodb(\\+srv)?|redis|amqp)://[^:/@]+:)([^@/ \t\n]{1,})(@)", true,
     2},
};

// The begin line of a private-key block. The block step itself works by literal
// search; the pattern is compiled with the others so that a broken build of the
// engine shows up as "not ready" rather than as half the passes running.
const char *const kKeyBeginPattern = "-----BEGIN[ A-Z0-9]*PRIVATE KEY-----";

std::string vendor_alternation() {
    std::string joined = "(";
    for (size_t i = 0; i < sizeof(kVendorTokens) / sizeof(kVendorTokens[0]); ++i) {
        if (i)
            joined += '|';
        joined += kVendorTokens[i];
    }
    joined += ')';
    return joined;
}

struct Patterns {
    std::unique_ptr<RE2> pass[REDACT_PASS_COUNT + 1];
    std::unique_ptr<RE2> key_begin;
    bool ready = false;
    std::string error;  // why not ready; logged by the first caller, outside the initialiser
};

std::unique_ptr<RE2> compile(const std::string &pattern, bool icase) {
    RE2::Options opt;
    // POSIX semantics: leftmost-longest, egrep syntax. Latin-1 makes every byte
    // one character, as in the C locale, so invalid UTF-8 in tool output still
    // matches the negated classes.
    opt.set_posix_syntax(true);
    opt.set_longest_match(true);
    opt.set_case_sensitive(!icase);
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opt);
    return re;
}

Patterns build_patterns() {
    Patterns p;
    try {
        bool ok = true;
        for (int i = 1; i <= REDACT_PASS_COUNT; ++i) {
            p.pass[i] = compile(redact_pass_pattern(i), kPasses[i].icase);
            if (!p.pass[i]->ok() && ok) {
                ok = false;
                p.error = "pass " + std::to_string(i) + ": " + p.pass[i]->error();
            }
        }
        p.key_begin = compile(kKeyBeginPattern, false);
        if (!p.key_begin->ok() && ok) {
            ok = false;
            p.error = "private-key begin: " + p.key_begin->error();
        }
        p.ready = ok;
    } catch (const std::exception &e) {
        p.ready = false;
        p.error = e.what();
    }
    return p;
}

// Compiled once per process (the static's initialisation is thread-safe) and
// only read afterwards, so any number of threads may redact at once. Nothing is
// logged from inside the initialiser: the logger redacts its own lines, and a
// call back into an initialiser still running on this thread would deadlock.
const Patterns &patterns() {
    static const Patterns compiled = build_patterns();
    static std::atomic<bool> reported{false};
    if (!compiled.ready && !reported.exchange(true))
        LOG_ERROR("[REDACT] Secret patterns failed to compile (%s); text is passed unredacted",
                  compiled.error.c_str());
    return compiled;
}

bool redaction_enabled() {
    const char *v = getenv("VORNIX_REDACT_SECRETS");
    if (!v)
        return true;
    return !(strcasecmp(v, "0") == 0 || strcasecmp(v, "false") == 0 || strcasecmp(v, "no") == 0 ||
             strcasecmp(v, "off") == 0);
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_word(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
inline bool is_token_char(unsigned char c) { return is_word(c) || c == '-'; }
inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// ASCII case-insensitive comparison of text at p with a lower-case literal;
// the caller guarantees that n bytes are readable.
bool iequals(const char *p, const char *lower, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        unsigned char l = (unsigned char)lower[i];
        if (c == l)
            continue;
        if (!(l >= 'a' && l <= 'z') || c != (unsigned char)(l - 32))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Prefilters. Each returns the smallest position at or after pos where a match
// of its pass could begin, and where the scan resumes when the anchored match
// there fails. They only ever skip text in which the pass cannot match, so the
// result is the same as an unanchored scan from pos; tests hold them to that.
//
// The bytes they look for (":", "=", "\"", "_") are common in code and logs,
// so the search goes sixteen bytes at a time where SSE2 is there and, in the
// same step, tests a neighbouring byte that every match has as well; only the
// few positions left are looked at one by one.

struct Candidate {
    size_t start = kNone;
    size_t resume = kNone;
};

#if defined(__SSE2__)
using Lanes = __m128i;
inline Lanes load16(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline Lanes eq(Lanes v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline Lanes any(Lanes a, Lanes b) { return _mm_or_si128(a, b); }
inline Lanes both(Lanes a, Lanes b) { return _mm_and_si128(a, b); }
// Lanes holding '0'..'9'.
inline Lanes digits(Lanes v) {
    Lanes d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(9)), _mm_setzero_si128());
}
// Lanes holding c in either case (c a lower-case letter).
inline Lanes eq_icase(Lanes v, char c) { return eq(_mm_or_si128(v, _mm_set1_epi8(0x20)), c); }
#endif

// Calls visit(i) for i = from, from + 1, ... until it returns true, and returns
// that i (kNone at the end). Blocks of sixteen positions whose mask, from
// lanes(p) with p at the block, is empty are skipped; the mask must hold
// wherever visit could return true. lanes() reads Back bytes before and Ahead
// bytes after its block.
template <size_t Back, size_t Ahead, class LanesFn, class Visit>
size_t scan(std::string_view t, size_t i, LanesFn &&lanes, Visit &&visit) {
    const size_t n = t.size();
    for (; i < n && i < Back; ++i)
        if (visit(i))
            return i;
#if defined(__SSE2__)
    for (; i + 16 + Ahead <= n; i += 16) {
        for (unsigned mask = (unsigned)_mm_movemask_epi8(lanes(t.data() + i)); mask;
             mask &= mask - 1) {
            size_t at = i + (size_t)__builtin_ctz(mask);
            if (visit(at))
                return at;
        }
    }
#else
    (void)lanes;
#endif
    for (; i < n; ++i)
        if (visit(i))
            return i;
    return kNone;
}

template <size_t N>
bool lit_at(std::string_view t, size_t at, const char (&lit)[N]) {
    return at + N - 1 <= t.size() && memcmp(t.data() + at, lit, N - 1) == 0;
}

// Lower-case literal, any case in the text.
template <size_t N>
bool ilit_at(std::string_view t, size_t at, const char (&lit)[N]) {
    return at + N - 1 <= t.size() && iequals(t.data() + at, lit, N - 1);
}

// First occurrence of needle at or after from, or kNone. The vector step looks
// for needle[0] together with needle[k], a pair chosen to be rare in text.
template <size_t K, size_t N>
size_t find_lit(std::string_view t, size_t from, const char (&needle)[N]) {
    static_assert(K > 0 && K < N - 1);
    return scan<0, K>(
        t, from,
        [&](const char *p) {
#if defined(__SSE2__)
            return both(eq(load16(p), needle[0]), eq(load16(p + K), needle[K]));
#else
            return p;
#endif
        },
        [&](size_t i) { return lit_at(t, i, needle); });
}

// Pass 1: every token begins with one of the literal prefixes, and each prefix
// holds one of the bytes - _ . A (its trigger) at a small fixed offset, with a
// known byte where the prefix begins.
bool vendor_prefix_at(std::string_view t, size_t s) {
    switch (t[s]) {
    case 's': return lit_at(t, s, "sk-") || lit_at(t, s, "sk_live_") || lit_at(t, s, "sk_test_");
    case 'g': return lit_at(t, s, "ghp_") || lit_at(t, s, "github_pat_");
    case 'x':
        return lit_at(t, s, "xox") && s + 4 < t.size() && t[s + 4] == '-' &&
               (t[s + 3] == 'b' || t[s + 3] == 'a' || t[s + 3] == 'p' || t[s + 3] == 'r' ||
                t[s + 3] == 's');
    case 'A': return lit_at(t, s, "AIza") || lit_at(t, s, "AKIA");
    case 'p': return lit_at(t, s, "pplx-") || lit_at(t, s, "pypi-");
    case 'f': return lit_at(t, s, "fal_") || lit_at(t, s, "fc-");
    case 'b': return lit_at(t, s, "bb_live_");
    case 'r': return lit_at(t, s, "rk_live_") || lit_at(t, s, "r8_");
    case 'S': return lit_at(t, s, "SG.");
    case 'h': return lit_at(t, s, "hf_");
    case 'n': return lit_at(t, s, "npm_");
    case 'd': return lit_at(t, s, "dop_v1_") || lit_at(t, s, "doo_v1_");
    default: return false;
    }
}

// The longest distance from a prefix's start to its trigger ("github_").
constexpr size_t kMaxTriggerOffset = 6;

#if defined(__SSE2__)
Lanes vendor_lanes(const char *p) {
    Lanes v = load16(p), v2 = load16(p - 2), v3 = load16(p - 3), v4 = load16(p - 4);
    Lanes v6 = load16(p - 6);
    // "_": bb_ sk_ rk_ hf_ r8_ (2), ghp_ fal_ npm_ do?_ (3), github_ (6)
    Lanes under = both(eq(v, '_'), any(any(any(eq(v2, 'b'), eq(v2, 's')), any(eq(v2, 'r'), eq(v2, 'h'))),
                                       any(any(any(eq(v3, 'g'), eq(v3, 'f')), any(eq(v3, 'n'), eq(v3, 'd'))),
                                           eq(v6, 'g'))));
    // "-": sk- fc- (2), xox?- pplx- pypi- (4)
    Lanes dash = both(eq(v, '-'), any(any(eq(v2, 's'), eq(v2, 'f')), any(eq(v4, 'x'), eq(v4, 'p'))));
    // ".": SG. (2); "A": AIza AKIA (0)
    Lanes dot = both(eq(v, '.'), eq(v2, 'S'));
    return any(any(under, dash), any(dot, eq(v, 'A')));
}
#endif

Candidate candidate_vendor(std::string_view t, size_t pos) {
    size_t best = kNone;
    auto try_start = [&](size_t i, size_t off) {
        if (off <= i && i - off >= pos && i - off < best && vendor_prefix_at(t, i - off))
            best = i - off;
    };
    scan<kMaxTriggerOffset, 0>(
        t, pos,
        [](const char *p) {
#if defined(__SSE2__)
            return vendor_lanes(p);
#else
            return p;
#endif
        },
        [&](size_t i) {
            // Once the triggers lie that far past the best start, none can beat it.
            if (best != kNone && i > best + kMaxTriggerOffset)
                return true;
            switch (t[i]) {
            case '-':  // xox?- pplx- pypi- | sk- fc-
                try_start(i, 4);
                try_start(i, 2);
                break;
            case '_':  // github_ | ghp_ fal_ npm_ dop_ doo_ | bb_ sk_ rk_ hf_ r8_
                try_start(i, 6);
                try_start(i, 3);
                try_start(i, 2);
                break;
            case '.':  // SG.
                try_start(i, 2);
                break;
            case 'A':  // AIza AKIA
                try_start(i, 0);
                break;
            default:
                break;
            }
            return false;
        });
    return {best, best == kNone ? kNone : best + 1};
}

// Pass 2 keywords inside the name, any case.
bool assignment_keyword_at(std::string_view t, size_t k) {
    switch (t[k] | 0x20) {
    case 'a': return ilit_at(t, k, "api_key") || ilit_at(t, k, "apikey") || ilit_at(t, k, "auth");
    case 't': return ilit_at(t, k, "token");
    case 's': return ilit_at(t, k, "secret");
    case 'p': return ilit_at(t, k, "password") || ilit_at(t, k, "passwd");
    case 'c': return ilit_at(t, k, "credential");
    default: return false;
    }
}

// Pass 2: a match is a name, blanks, "=" and a value; it begins at the first
// letter or "_" of the word before the "=" and holds a keyword after that byte.
Candidate candidate_assignment(std::string_view t, size_t pos) {
    const char *p = t.data();
    Candidate found;
    scan<0, 0>(
        t, pos,
        [](const char *q) {
#if defined(__SSE2__)
            return eq(load16(q), '=');
#else
            return q;
#endif
        },
        [&](size_t eq_at) {
            if (p[eq_at] != '=')
                return false;
            size_t j = eq_at;
            while (j > pos && is_blank((unsigned char)p[j - 1]))
                --j;
            size_t s = j;
            while (s > pos && is_word((unsigned char)p[s - 1]))
                --s;
            while (s < j && is_digit((unsigned char)p[s]))
                ++s;
            if (s + 1 >= j)
                return false;
            // The value needs one byte that is not a blank, line feed or quote.
            size_t v = eq_at + 1;
            while (v < t.size() && is_blank((unsigned char)p[v]))
                ++v;
            if (v < t.size() && (p[v] == '\'' || p[v] == '"'))
                ++v;
            if (v >= t.size() || p[v] == ' ' || p[v] == '\t' || p[v] == '\n' || p[v] == '\'' ||
                p[v] == '"')
                return false;
            // The keyword must lie inside the name, which ends at j.
            std::string_view name = t.substr(0, j);
            for (size_t k = s + 1; k < j; ++k)
                if (assignment_keyword_at(name, k)) {
                    found = {s, eq_at + 1};
                    return true;
                }
            return false;
        });
    return found;
}

// Pass 3: a match begins with a quoted key from a short list, any case.
Candidate candidate_json(std::string_view t, size_t pos) {
    Candidate found;
    scan<0, 1>(
        t, pos,
        [](const char *q) {
#if defined(__SSE2__)
            Lanes k = load16(q + 1);
            return both(eq(load16(q), '"'),
                        any(any(any(eq_icase(k, 'a'), eq_icase(k, 't')),
                                any(eq_icase(k, 's'), eq_icase(k, 'p'))),
                            any(eq_icase(k, 'r'), eq_icase(k, 'b'))));
#else
            return q;
#endif
        },
        [&](size_t q) {
            size_t k = q + 1;
            if (t[q] != '"' || k >= t.size())
                return false;
            bool key;
            switch (t[k] | 0x20) {
            case 'a':
                key = ilit_at(t, k, "api_key\"") || ilit_at(t, k, "apikey\"") ||
                      ilit_at(t, k, "access_token\"") || ilit_at(t, k, "auth_token\"");
                break;
            case 't': key = ilit_at(t, k, "token\""); break;
            case 's': key = ilit_at(t, k, "secret\""); break;
            case 'p': key = ilit_at(t, k, "password\""); break;
            case 'r': key = ilit_at(t, k, "refresh_token\""); break;
            case 'b': key = ilit_at(t, k, "bearer\""); break;
            default: key = false; break;
            }
            if (key)
                found = {q, q + 1};
            return key;
        });
    return found;
}

// Pass 4: a match begins with "Authorization:" in any case.
Candidate candidate_bearer(std::string_view t, size_t pos) {
    static const char kName[] = "authorization";
    const size_t n = sizeof(kName) - 1;
    Candidate found;
    scan<1, 0>(
        t, pos,
        [](const char *q) {
#if defined(__SSE2__)
            return both(eq(load16(q), ':'), eq_icase(load16(q - 1), 'n'));
#else
            return q;
#endif
        },
        [&](size_t c) {
            if (t[c] != ':' || c < pos + n || !iequals(t.data() + c - n, kName, n))
                return false;
            found = {c - n, c + 1};
            return true;
        });
    return found;
}

// Pass 5: eight or more digits directly before a colon, with "bot" in front
// of them when it is there (the leftmost start wins).
Candidate candidate_bot(std::string_view t, size_t pos) {
    Candidate found;
    scan<8, 0>(
        t, pos,
        [](const char *q) {
#if defined(__SSE2__)
            return both(eq(load16(q), ':'), both(digits(load16(q - 1)), digits(load16(q - 8))));
#else
            return q;
#endif
        },
        [&](size_t c) {
            if (t[c] != ':' || c < pos + 8 || c + 1 >= t.size() ||
                !is_token_char((unsigned char)t[c + 1]))
                return false;
            size_t d = c;
            while (d > pos && is_digit((unsigned char)t[d - 1]))
                --d;
            if (c - d < 8)
                return false;
            if (d >= pos + 3 && lit_at(t, d - 3, "bot"))
                d -= 3;
            found = {d, c + 1};
            return true;
        });
    return found;
}

// Pass 6: a scheme from the list directly before "://".
Candidate candidate_url(std::string_view t, size_t pos) {
    static const std::string_view schemes[] = {"postgresql", "postgres", "mysql", "mongodb+srv",
                                               "mongodb",    "redis",    "amqp"};
    Candidate found;
    scan<0, 2>(
        t, pos,
        [](const char *q) {
#if defined(__SSE2__)
            return both(eq(load16(q), ':'), both(eq(load16(q + 1), '/'), eq(load16(q + 2), '/')));
#else
            return q;
#endif
        },
        [&](size_t c) {
            if (!lit_at(t, c, "://"))
                return false;
            size_t best = kNone;
            for (std::string_view s : schemes)
                if (c >= pos + s.size() && c - s.size() < best &&
                    iequals(t.data() + c - s.size(), s.data(), s.size()))
                    best = c - s.size();
            if (best == kNone)
                return false;
            found = {best, c + 1};
            return true;
        });
    return found;
}

using CandidateFn = Candidate (*)(std::string_view, size_t);
const CandidateFn kCandidates[REDACT_PASS_COUNT + 1] = {
    nullptr,         candidate_vendor, candidate_assignment, candidate_json,
    candidate_bearer, candidate_bot,    candidate_url,
};

// One pass over text. Writes the rewritten text to out and returns true when
// anything was replaced; leaves out alone and returns false otherwise, so that
// the common case of a clean chunk costs no copy.
bool run_pass(const RE2 &re, int pass, std::string_view text, std::string &out, size_t limit,
              bool prefilter) {
    const int nspans = kPasses[pass].spans;
    re2::StringPiece sp[6];
    RedactSpan spans[6];
    const re2::StringPiece whole(text.data(), text.size());
    size_t pos = 0;      // where the scan goes on
    size_t copied = 0;   // text before this offset is already in out
    size_t matches = 0;
    bool wrote = false;
    while (pos < text.size()) {
        bool found;
        if (prefilter) {
            Candidate c = kCandidates[pass](text, pos);
            if (c.start == kNone)
                break;
            found = re.Match(whole, c.start, text.size(), RE2::ANCHOR_START, sp, nspans);
            if (!found) {
                pos = c.resume;
                continue;
            }
        } else {
            found = re.Match(whole, pos, text.size(), RE2::UNANCHORED, sp, nspans);
            if (!found)
                break;
        }
        if (matches == limit) {
            LOG_WARN("[REDACT] Pass exceeded %zu regexec calls; remaining text copied unredacted",
                     limit + 1);
            break;
        }
        ++matches;
        for (int i = 0; i < nspans; ++i) {
            if (sp[i].data()) {
                spans[i].begin = (long)(sp[i].data() - text.data());
                spans[i].end = spans[i].begin + (long)sp[i].size();
            } else {
                spans[i].begin = spans[i].end = -1;
            }
        }
        size_t mb = (size_t)spans[0].begin, me = (size_t)spans[0].end;
        if (me == mb) {  // cannot happen with these patterns; keeps the loop finite
            pos = mb + 1;
            continue;
        }
        pos = me;
        // A vendor match glued to more token characters is copied as it stands,
        // which the lazy copy below does by itself.
        if (pass == 1 && ((mb > 0 && is_token_char((unsigned char)text[mb - 1])) ||
                          (me < text.size() && is_token_char((unsigned char)text[me]))))
            continue;
        if (!wrote) {
            out.clear();
            out.reserve(text.size() + text.size() / 4 + 256);
            wrote = true;
        }
        out.append(text.data() + copied, mb - copied);
        redact_append_replacement(pass, out, text, spans);
        copied = me;
    }
    if (wrote)
        out.append(text.data() + copied, text.size() - copied);
    return wrote;
}

std::string_view span_text(std::string_view text, const RedactSpan &s) {
    if (s.begin < 0 || s.end < s.begin)
        return {};
    return text.substr((size_t)s.begin, (size_t)(s.end - s.begin));
}

}  // namespace

std::string mask_token(std::string_view value) {
    if (value.size() < 18)
        return "***";
    std::string out;
    out.reserve(13);
    out.append(value.substr(0, 6));
    out.append("...");
    out.append(value.substr(value.size() - 4));
    return out;
}

std::string redact_pass_pattern(int pass) {
    if (pass < 1 || pass > REDACT_PASS_COUNT)
        return {};
    if (pass == 1)
        return vendor_alternation();
    return kPasses[pass].pattern;
}

bool redact_pass_icase(int pass) {
    return pass >= 1 && pass <= REDACT_PASS_COUNT && kPasses[pass].icase;
}

int redact_pass_spans(int pass) {
    return pass >= 1 && pass <= REDACT_PASS_COUNT ? kPasses[pass].spans : 0;
}

void redact_append_replacement(int pass, std::string &out, std::string_view text,
                               const RedactSpan *m) {
    std::string_view whole = span_text(text, m[0]);
    switch (pass) {
    case 1: {
        size_t mb = (size_t)m[0].begin, me = (size_t)m[0].end;
        bool glued = (mb > 0 && is_token_char((unsigned char)text[mb - 1])) ||
                     (me < text.size() && is_token_char((unsigned char)text[me]));
        out.append(glued ? std::string(whole) : mask_token(whole));
        break;
    }
    case 2:  // name "=" [quote] mask(value); blanks around "=" dropped
        out.append(span_text(text, m[1]));
        out += '=';
        out.append(span_text(text, m[3]));
        out.append(mask_token(span_text(text, m[4])));
        break;
    case 3:
        out.append(span_text(text, m[1]));
        out.append(": \"");
        out.append(mask_token(span_text(text, m[3])));
        out += '"';
        break;
    case 4:
        out.append(span_text(text, m[1]));
        out.append(mask_token(span_text(text, m[2])));
        break;
    case 5:  // "bot" and the digits as written; the secret part goes whole
        out.append(text.substr((size_t)m[0].begin, (size_t)(m[2].end - m[0].begin)));
        out.append(":***");
        break;
    case 6:
        out.append(span_text(text, m[1]));
        out.append("***@");
        break;
    default:
        out.append(whole);
        break;
    }
}

size_t redact_chunk_end(std::string_view text, size_t start) {
    if (start >= text.size() || text.size() - start <= kChunkMax)
        return text.size();
    const char *w = text.data() + start;
    if (const void *lf = memrchr(w, '\n', kChunkWindow))
        return (size_t)((const char *)lf - text.data()) + 1;
    if (const void *sp = memrchr(w, ' ', kChunkWindow)) {
        size_t at = (size_t)((const char *)sp - w);
        if (at > kSpaceCutMin)
            return start + at;
    }
    return start + kChunkMax;
}

std::string redact_run_pass(int pass, std::string_view chunk, size_t match_limit,
                            bool prefilter) {
    try {
        const Patterns &p = patterns();
        if (!p.ready || pass < 1 || pass > REDACT_PASS_COUNT)
            return std::string(chunk);
        std::string out;
        if (!run_pass(*p.pass[pass], pass, chunk, out, match_limit, prefilter))
            return std::string(chunk);
        return out;
    } catch (const std::exception &) {
        return std::string(chunk);
    }
}

std::string redact_private_key_blocks(std::string_view text) {
    static const char kBegin[] = "-----BEGIN";
    static const char kLabel[] = "PRIVATE KEY-----";
    static const char kEnd[] = "-----END";
    static const char kDashes[] = "-----";
    static constexpr std::string_view kMask = "[REDACTED PRIVATE KEY]";
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t begin = find_lit<5>(text, pos, kBegin);
        if (begin == kNone)
            break;
        size_t label = find_lit<10>(text, begin + sizeof(kBegin) - 1, kLabel);
        if (label == kNone)
            break;  // no key label after this begin line, nor after any later one
        out.append(text.substr(pos, begin - pos));
        out.append(kMask);
        size_t end = find_lit<5>(text, label + sizeof(kLabel) - 1, kEnd);
        if (end == kNone) {
            // The end line was cut off (a Read range or a head of the output):
            // everything from the begin line on is key material, so none of it
            // is copied.
            pos = text.size();
            break;
        }
        size_t after = end + sizeof(kEnd) - 1;
        // The dashes that close the end line; none on that line: stop after END.
        size_t eol = text.find('\n', after);
        std::string_view line = text.substr(after, (eol == kNone ? text.size() : eol) - after);
        size_t close = line.find(kDashes);
        pos = close == kNone ? after : after + close + sizeof(kDashes) - 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<std::string> redact_sensitive_text(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    try {
        if (!redaction_enabled())
            return std::string(text);
        const Patterns &p = patterns();
        if (!p.ready)
            return std::string(text);
        std::string joined;
        joined.reserve(text.size() + text.size() / 4 + 256);
        std::string buf[2];
        for (size_t start = 0; start < text.size();) {
            size_t end = redact_chunk_end(text, start);
            std::string_view cur = text.substr(start, end - start);
            int next = 0;
            for (int pass = 1; pass <= REDACT_PASS_COUNT; ++pass) {
                if (run_pass(*p.pass[pass], pass, cur, buf[next], REDACT_MATCH_LIMIT, true)) {
                    cur = buf[next];
                    next ^= 1;
                }
            }
            joined.append(cur);
            start = end;
        }
        if (find_lit<5>(joined, 0, "-----BEGIN") == kNone)
            return joined;
        return redact_private_key_blocks(joined);
    } catch (const std::exception &) {
        return std::nullopt;  // out of memory: the caller keeps its text
    }
}

namespace {

size_t find_nocase(const std::string &text, std::string_view needle, size_t from) {
    if (needle.empty() || text.size() < needle.size())
        return std::string::npos;
    for (size_t i = from; i + needle.size() <= text.size(); i++)
        if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0)
            return i;
    return std::string::npos;
}

void replace_all(std::string &text, std::string_view what, std::string_view with) {
    if (what.empty())
        return;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

// Masks what follows a header name up to the end of its line (or of the JSON
// string that carries it).
void mask_header_values(std::string &text, std::string_view name) {
    static constexpr std::string_view kMask = "[REDACTED]";
    size_t pos = 0;
    while ((pos = find_nocase(text, name, pos)) != std::string::npos) {
        size_t start = pos + name.size();
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
            start++;
        size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '"' && text[end] != '\\')
            end++;
        text.replace(start, end - start, kMask);
        pos = start + kMask.size();
    }
}

void mask_bearer_tokens(std::string &text) {
    static constexpr std::string_view kMask = "[REDACTED]";
    size_t pos = 0;
    while ((pos = find_nocase(text, "bearer ", pos)) != std::string::npos) {
        size_t start = pos + 7;
        size_t end = start;
        while (end < text.size() && (std::isalnum((unsigned char)text[end]) || std::strchr("-._~+/=", text[end])))
            end++;
        // Short words after "bearer" are prose ("missing bearer token"), not credentials.
        if (end - start >= 8 && text.compare(start, end - start, kMask) != 0)
            text.replace(start, end - start, kMask);
        pos = start + kMask.size();
    }
}

}  // namespace

std::string redact_credentials(std::string_view text, std::string_view api_key) {
    if (text.empty())
        return std::string();
    try {
        std::string out(text);
        // Short values are placeholders ("oauth", "bedrock"), not keys, and
        // masking them would garble ordinary words.
        if (api_key.size() >= 8)
            replace_all(out, api_key, "[REDACTED]");
        mask_header_values(out, "authorization:");
        mask_header_values(out, "x-api-key:");
        mask_bearer_tokens(out);
        if (std::optional<std::string> redacted = redact_sensitive_text(out))
            return *redacted;
        return out;
    } catch (const std::exception &) {
        return "(error text withheld)";
    }
}
