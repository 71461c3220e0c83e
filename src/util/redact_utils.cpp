#include "util/redact_utils.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/logger.hpp"

namespace {

constexpr size_t kNone = std::string_view::npos;

// Chunking keeps the per-pass match limit, and what a pass copies when it
// replaces something, bounded on outputs of hundreds of megabytes; the passes
// over a chunk look past its cut (see run_chunk), so where the cut falls never
// changes the result.
constexpr size_t kChunkMax = 131072;
constexpr size_t kChunkWindow = kChunkMax - 1;
constexpr size_t kSpaceCutMin = 65536;
// Each chunk's passes also see this much of the text after its cut (more when
// a match reaches that far), so that a secret across the cut is judged whole.
// Far more than the passes with a bounded reach (1, 2, 5) ever look ahead.
constexpr size_t kTailMin = 4096;
// Tries per chunk before a text whose cuts keep landing inside matches is
// chunked as it is.
constexpr int kChunkTries = 16;

// Whether a masked value keeps its first and last bytes (mask_token) or
// becomes "***" whole.
enum class Masking { KeepEnds, Whole };

// ---------------------------------------------------------------------------
// The credentials of this run, masked wherever they appear whatever their
// shape. Written a few times at start-up, read by every redaction: readers
// take the current list under the mutex and work on it without the lock.

constexpr size_t kKnownSecretMin = 8;
constexpr std::string_view kKnownMask = "[REDACTED]";

std::mutex g_known_mutex;
std::shared_ptr<const std::vector<std::string>> g_known;  // longest first
std::atomic<bool> g_known_any{false};

// Replaces every occurrence of each known secret in text; writes the result to
// out and returns true when there was one, else leaves out alone.
bool replace_known_secrets(std::string_view text, std::string &out) {
    if (!g_known_any.load(std::memory_order_acquire))
        return false;
    std::shared_ptr<const std::vector<std::string>> known;
    {
        std::lock_guard<std::mutex> lock(g_known_mutex);
        known = g_known;
    }
    if (!known)
        return false;
    std::string_view cur = text;
    bool wrote = false;
    for (const std::string &v : *known) {
        const void *hit = memmem(cur.data(), cur.size(), v.data(), v.size());
        if (!hit)
            continue;
        std::string next;
        next.reserve(cur.size());
        size_t from = 0;
        while (hit) {
            size_t at = (size_t)((const char *)hit - cur.data());
            next.append(cur.data() + from, at - from);
            next.append(kKnownMask);
            from = at + v.size();
            hit = memmem(cur.data() + from, cur.size() - from, v.data(), v.size());
        }
        next.append(cur.data() + from, cur.size() - from);
        out = std::move(next);
        cur = out;
        wrote = true;
    }
    return wrote;
}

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
// Each looks for a byte that every match holds (its trigger) at a fixed or
// bounded place; trigger positions from limit on are not looked at.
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
// bytes after its block. Positions from limit on need not be visited (the
// last block may still visit a few of them).
template <size_t Back, size_t Ahead, class LanesFn, class Visit>
size_t scan(std::string_view t, size_t i, size_t limit, LanesFn &&lanes, Visit &&visit) {
    const size_t n = t.size() < limit ? t.size() : limit;
    for (; i < n && i < Back; ++i)
        if (visit(i))
            return i;
#if defined(__SSE2__)
    for (; i + 16 + Ahead <= t.size() && i < n; i += 16) {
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
        t, from, t.size(),
        [&](const char *p) {
#if defined(__SSE2__)
            return both(eq(load16(p), needle[0]), eq(load16(p + K), needle[K]));
#else
            return p;
#endif
        },
        [&](size_t i) { return lit_at(t, i, needle); });
}

// First occurrence at or after from of needle (lower-case) in any letter
// case, as strncasecmp compares in the C locale; kNone when there is none. The
// vector step looks for needle[0], needle[1] and needle[K] together: a header
// name or "bearer " is rare in text, and its first letters alone are not.
template <size_t K, size_t N>
size_t find_ilit(std::string_view t, size_t from, const char (&needle)[N]) {
    static_assert(K > 1 && K < N - 1);
    return scan<0, K>(
        t, from, t.size(),
        [&](const char *p) {
#if defined(__SSE2__)
            // eq_icase also takes a few bytes that are not the needle's (a
            // control byte for "-" or ":"); the check below drops them.
            return both(both(eq_icase(load16(p), needle[0]), eq_icase(load16(p + 1), needle[1])),
                        eq_icase(load16(p + K), needle[K]));
#else
            return p;
#endif
        },
        [&](size_t i) { return ilit_at(t, i, needle); });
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

Candidate candidate_vendor(std::string_view t, size_t pos, size_t limit) {
    size_t best = kNone;
    auto try_start = [&](size_t i, size_t off) {
        if (off <= i && i - off >= pos && i - off < best && vendor_prefix_at(t, i - off))
            best = i - off;
    };
    scan<kMaxTriggerOffset, 0>(
        t, pos, limit,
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
Candidate candidate_assignment(std::string_view t, size_t pos, size_t limit) {
    const char *p = t.data();
    Candidate found;
    scan<0, 0>(
        t, pos, limit,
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
Candidate candidate_json(std::string_view t, size_t pos, size_t limit) {
    Candidate found;
    scan<0, 1>(
        t, pos, limit,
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
Candidate candidate_bearer(std::string_view t, size_t pos, size_t limit) {
    static const char kName[] = "authorization";
    const size_t n = sizeof(kName) - 1;
    Candidate found;
    scan<1, 0>(
        t, pos, limit,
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
Candidate candidate_bot(std::string_view t, size_t pos, size_t limit) {
    Candidate found;
    scan<8, 0>(
        t, pos, limit,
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
Candidate candidate_url(std::string_view t, size_t pos, size_t limit) {
    static const std::string_view schemes[] = {"postgresql", "postgres", "mysql", "mongodb+srv",
                                               "mongodb",    "redis",    "amqp"};
    Candidate found;
    scan<0, 2>(
        t, pos, limit,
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

using CandidateFn = Candidate (*)(std::string_view, size_t, size_t);
const CandidateFn kCandidates[REDACT_PASS_COUNT + 1] = {
    nullptr,         candidate_vendor, candidate_assignment, candidate_json,
    candidate_bearer, candidate_bot,    candidate_url,
};

std::string_view span_text(std::string_view text, const RedactSpan &s) {
    if (s.begin < 0 || s.end < s.begin)
        return {};
    return text.substr((size_t)s.begin, (size_t)(s.end - s.begin));
}

// How a masked value is written.
std::string mask(Masking masking, std::string_view value) {
    return masking == Masking::Whole ? std::string("***") : mask_token(value);
}

// The replacement of one match (see redact_append_replacement), each masked
// value through mask() of masking.
void append_replacement(int pass, std::string &out, std::string_view text, const RedactSpan *m,
                        Masking masking) {
    std::string_view whole = span_text(text, m[0]);
    switch (pass) {
    case 1: {
        size_t mb = (size_t)m[0].begin, me = (size_t)m[0].end;
        bool glued = (mb > 0 && is_token_char((unsigned char)text[mb - 1])) ||
                     (me < text.size() && is_token_char((unsigned char)text[me]));
        out.append(glued ? std::string(whole) : mask(masking, whole));
        break;
    }
    case 2:  // name "=" [quote] mask(value); blanks around "=" dropped
        out.append(span_text(text, m[1]));
        out += '=';
        out.append(span_text(text, m[3]));
        out.append(mask(masking, span_text(text, m[4])));
        break;
    case 3:
        out.append(span_text(text, m[1]));
        out.append(": \"");
        out.append(mask(masking, span_text(text, m[3])));
        out += '"';
        break;
    case 4:
        out.append(span_text(text, m[1]));
        out.append(mask(masking, span_text(text, m[2])));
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

// Where the candidate search of a pass may end when matches that begin at or
// after stop are left to the next chunk: just past the last place where the
// trigger of a match beginning before stop can lie. Passes 2 and 5 see a match
// by a byte after a name or a run of digits of any length, so their reach
// follows that run, for up to kTailMin bytes: a text that is one endless word
// must not be walked to its end for every chunk.
size_t trigger_limit(int pass, std::string_view t, size_t stop) {
    const size_t n = t.size();
    if (stop >= n)
        return n;
    const size_t far = n - stop > kTailMin ? stop + kTailMin : n;
    size_t i = stop;
    switch (pass) {
    case 1:
        return stop + kMaxTriggerOffset + 1;
    case 2:  // the rest of the name, the blanks, "="
        while (i < far && is_word((unsigned char)t[i]))
            ++i;
        while (i < far && is_blank((unsigned char)t[i]))
            ++i;
        return i + 1;
    case 3:  // the opening quote is the first byte of the match
        return stop;
    case 4:  // ":" after "authorization"
        return stop + 14;
    case 5:  // the rest of "bot", the digits, ":"
        while (i < far && i < stop + 3 && !is_digit((unsigned char)t[i]))
            ++i;
        while (i < far && is_digit((unsigned char)t[i]))
            ++i;
        return i + 1;
    default:  // "://" after the longest scheme
        return stop + 12;
    }
}

// Whether pass, having failed at `at`, might have matched had the text gone
// on: everything from `at` to the end could begin a match. Asked only of a
// text cut short at least kTailMin bytes after stop. Passes 1, 2 and 5 never
// need more: their candidates are checked up to a short fixed distance, or
// hold their whole match already.
bool could_continue(int pass, std::string_view t, size_t at) {
    const size_t n = t.size();
    size_t i;
    switch (pass) {
    case 3: {  // "key" blanks ":" blanks "value"
        i = t.find('"', at + 1);
        if (i == kNone)
            return true;
        for (++i; i < n && is_blank((unsigned char)t[i]); ++i) {
        }
        if (i == n)
            return true;
        if (t[i] != ':')
            return false;
        for (++i; i < n && is_blank((unsigned char)t[i]); ++i) {
        }
        if (i == n)
            return true;
        return t[i] == '"' && t.find('"', i + 1) == kNone;
    }
    case 4: {  // "Authorization:" blanks "Bearer" blanks, 8 token bytes
        static const char kWord[] = "bearer";
        i = t.find(':', at);
        if (i == kNone)
            return true;
        for (++i; i < n && is_blank((unsigned char)t[i]); ++i) {
        }
        for (size_t k = 0; k < 6; ++k, ++i) {
            if (i == n)
                return true;
            if ((t[i] | 0x20) != kWord[k])
                return false;
        }
        if (i == n)
            return true;
        if (!is_blank((unsigned char)t[i]))
            return false;
        for (; i < n && is_blank((unsigned char)t[i]); ++i) {
        }
        size_t run = 0;
        for (; i < n && run < 8 && t[i] != ' ' && t[i] != '\t' && t[i] != '\n'; ++i)
            ++run;
        return run < 8 && i == n;
    }
    case 6: {  // "scheme://" user ":" password "@"
        i = t.find("://", at);
        if (i == kNone)
            return true;
        for (i += 3; i < n && t[i] != ':' && t[i] != '/' && t[i] != '@'; ++i) {
        }
        if (i == n)
            return true;
        if (t[i] != ':')
            return false;
        for (++i; i < n && t[i] != '@' && t[i] != '/' && t[i] != '\n' && !is_blank((unsigned char)t[i]); ++i) {
        }
        return i == n;
    }
    default:
        return false;
    }
}

// The part of its text a pass works on. Matches are looked for from the start
// and only where they begin before stop (for pass 1 also at stop, when the
// byte before stop glues a token there); the text after stop is copied up to
// keep_end. cut_short: the text ends there while the real text goes on, at
// least kTailMin bytes after stop. movable: no pass ran before this one, so a
// match across stop moves stop to its end instead of ending the pass.
struct PassWindow {
    size_t stop;
    size_t keep_end;
    bool cut_short;
    bool movable = false;
};

// How a pass went over its window.
struct PassOutcome {
    bool wrote = false;       // out holds the rewritten text
    size_t out_stop = 0;      // where stop lies in what the pass produced
    size_t moved = 0;         // how far a movable stop moved
    bool cut_short = false;   // what the pass wrote ends before its text does
    size_t straddle_end = 0;  // non-zero: a match runs across stop and ends here
    bool needs_more = false;  // a result before stop hangs on text beyond the end
};

// One pass over a window of text. When anything was replaced, out holds the
// rewritten text up to keep_end; otherwise out is left alone, so that the
// common case of a clean chunk costs no copy. On a straddle or when more text
// is needed, out is of no use.
PassOutcome run_pass(const RE2 &re, int pass, std::string_view text, std::string &out, size_t limit,
                     bool prefilter, Masking masking, const PassWindow &w) {
    const int nspans = kPasses[pass].spans;
    const size_t n = text.size();
    re2::StringPiece sp[6];
    RedactSpan spans[6];
    const re2::StringPiece whole(text.data(), n);
    size_t stop = w.stop;
    size_t keep_end = w.keep_end;
    size_t trigger_end = trigger_limit(pass, text, stop);
    // A token that begins at stop glued to the byte before it is left alone
    // here; the next chunk, which begins at stop, would not see the glue.
    auto glued_at = [&](size_t at) {
        return pass == 1 && at > 0 && at < n && is_token_char((unsigned char)text[at - 1]);
    };
    bool glue_at_stop = glued_at(stop);
    PassOutcome res;
    size_t pos = 0;     // where the scan goes on
    size_t copied = 0;  // text before this offset is already in out
    size_t matches = 0;
    while (pos < n) {
        if (prefilter) {
            Candidate c = kCandidates[pass](text, pos, trigger_end);
            if (c.start == kNone || c.start > stop || (c.start == stop && !glue_at_stop))
                break;
            if (!re.Match(whole, c.start, n, RE2::ANCHOR_START, sp, nspans)) {
                if (w.cut_short && could_continue(pass, text, c.start)) {
                    res.needs_more = true;
                    return res;
                }
                pos = c.resume;
                continue;
            }
        } else if (!re.Match(whole, pos, n, RE2::UNANCHORED, sp, nspans)) {
            break;
        }
        for (int i = 0; i < nspans; ++i) {
            if (sp[i].data()) {
                spans[i].begin = (long)(sp[i].data() - text.data());
                spans[i].end = spans[i].begin + (long)sp[i].size();
            } else {
                spans[i].begin = spans[i].end = -1;
            }
        }
        size_t mb = (size_t)spans[0].begin, me = (size_t)spans[0].end;
        if (mb > stop || (mb == stop && !glue_at_stop))
            break;
        if (matches == limit) {
            LOG_WARN("[REDACT] Pass exceeded %zu regexec calls; remaining text copied unredacted",
                     limit + 1);
            break;
        }
        ++matches;
        if (me == mb) {  // cannot happen with these patterns; keeps the loop finite
            pos = mb + 1;
            continue;
        }
        if (w.cut_short && me == n) {  // the match may go on past the end
            res.needs_more = true;
            return res;
        }
        const bool glued = pass == 1 && ((mb > 0 && is_token_char((unsigned char)text[mb - 1])) ||
                                         (me < n && is_token_char((unsigned char)text[me])));
        if (me > stop) {
            // At stop itself (pass 1, glued on the left) the token stays as it
            // is in either chunk when it is glued on the right as well.
            if (mb == stop && me < n && is_token_char((unsigned char)text[me]))
                break;
            if (!w.movable) {
                res.straddle_end = me;
                return res;
            }
            res.moved += me - stop;
            keep_end = keep_end - stop > n - me ? n : me + (keep_end - stop);
            stop = me;
            trigger_end = trigger_limit(pass, text, stop);
            glue_at_stop = glued_at(stop);
        }
        pos = me;
        // A vendor match glued to more token characters is copied as it stands,
        // which the lazy copy below does by itself.
        if (glued)
            continue;
        if (!res.wrote) {
            out.clear();
            out.reserve(keep_end + keep_end / 4 + 256);
            res.wrote = true;
        }
        out.append(text.data() + copied, mb - copied);
        append_replacement(pass, out, text, spans, masking);
        copied = me;
    }
    if (!res.wrote) {
        res.out_stop = stop;
        return res;
    }
    out.append(text.data() + copied, stop - copied);
    res.out_stop = out.size();
    out.append(text.data() + stop, keep_end - stop);
    res.cut_short = keep_end < n;
    return res;
}

// How the six passes went over one chunk.
struct ChunkOutcome {
    std::string_view out;     // the chunk's redacted text, when neither below is set
    size_t cut = 0;           // where the chunk ended
    size_t new_cut = 0;       // non-zero: a match runs across the cut; cut here instead
    bool needs_more = false;  // keep more text after the cut and try again
};

// Passes 1 to 6 over text[start, cut), each over the output of the one
// before, every pass seeing tail bytes after the cut as well: a match that
// begins before the cut is judged, and replaced, as in the uncut text, and
// one that would run across the cut moves the cut to its end.
ChunkOutcome run_chunk(const Patterns &p, std::string_view text, size_t start, size_t cut, size_t tail,
                       Masking masking, std::string (&buf)[2]) {
    std::string_view cur = text.substr(start);
    PassWindow w{cut - start, 0, false, true};
    int next = 0;
    ChunkOutcome res;
    for (int pass = 1; pass <= REDACT_PASS_COUNT; ++pass) {
        w.keep_end = w.cut_short || cur.size() - w.stop <= tail ? cur.size() : w.stop + tail;
        PassOutcome r = run_pass(*p.pass[pass], pass, cur, buf[next], REDACT_MATCH_LIMIT, true, masking, w);
        if (r.needs_more) {
            res.needs_more = true;
            return res;
        }
        // Past stop every pass so far copied the text as it was.
        if (r.straddle_end) {
            res.new_cut = cut + (r.straddle_end - w.stop);
            return res;
        }
        cut += r.moved;
        if (r.wrote) {
            w.cut_short = w.cut_short || r.cut_short;
            cur = buf[next];
            next ^= 1;
        }
        w.stop = r.out_stop;
        w.movable = false;
    }
    res.out = cur.substr(0, w.stop);
    res.cut = cut;
    return res;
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
    append_replacement(pass, out, text, m, Masking::KeepEnds);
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
        const PassWindow all{chunk.size(), chunk.size(), false};
        if (!run_pass(*p.pass[pass], pass, chunk, out, match_limit, prefilter, Masking::KeepEnds, all).wrote)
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

namespace {

// The chunk text[start, cut) redacted, appended to joined; returns where the
// next chunk begins (cut, or later when a match ran across cut).
size_t redact_chunk(const Patterns &p, std::string_view text, size_t start, size_t cut, Masking masking,
                    std::string &joined, std::string (&buf)[2]) {
    size_t tail = kTailMin;
    for (int attempt = 0; attempt < kChunkTries; ++attempt) {
        ChunkOutcome r = run_chunk(p, text, start, cut, tail, masking, buf);
        if (r.needs_more) {
            tail *= 2;
            continue;
        }
        if (r.new_cut) {
            cut = r.new_cut;
            continue;
        }
        joined.append(r.out);
        return r.cut;
    }
    // Text made so that every cut lands inside another match: the chunk is
    // judged on its own, as if the text ended at the cut.
    ChunkOutcome r = run_chunk(p, text.substr(0, cut), start, cut, 0, masking, buf);
    joined.append(r.out);
    return cut;
}

std::optional<std::string> redact_text(std::string_view text, Masking masking) {
    if (text.empty())
        return std::nullopt;
    try {
        std::string known;
        if (replace_known_secrets(text, known))
            text = known;
        if (!redaction_enabled())
            return std::string(text);
        const Patterns &p = patterns();
        if (!p.ready)
            return std::string(text);
        std::string joined;
        joined.reserve(text.size() + text.size() / 4 + 256);
        std::string buf[2];
        for (size_t start = 0; start < text.size();)
            start = redact_chunk(p, text, start, redact_chunk_end(text, start), masking, joined, buf);
        if (find_lit<5>(joined, 0, "-----BEGIN") == kNone)
            return joined;
        return redact_private_key_blocks(joined);
    } catch (const std::exception &) {
        return std::nullopt;  // out of memory: the caller keeps its text
    }
}

}  // namespace

std::optional<std::string> redact_sensitive_text(std::string_view text) {
    return redact_text(text, Masking::KeepEnds);
}

std::optional<std::string> redact_sensitive_text_whole(std::string_view text) {
    return redact_text(text, Masking::Whole);
}

int redact_add_known_secret(std::string_view value) {
    if (value.size() < kKnownSecretMin)
        return -1;
    try {
        std::lock_guard<std::mutex> lock(g_known_mutex);
        auto next = std::make_shared<std::vector<std::string>>();
        if (g_known)
            *next = *g_known;
        auto add = [&](std::string v) {
            if (std::find(next->begin(), next->end(), v) == next->end())
                next->push_back(std::move(v));
        };
        add(std::string(value));
        // Inside a JSON text (a stored request, a tool result) a quote or a
        // backslash in the value is escaped.
        std::string escaped;
        for (char c : value) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        if (escaped.size() != value.size())
            add(std::move(escaped));
        // Longest first: a value that holds another one goes whole.
        std::stable_sort(next->begin(), next->end(),
                         [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        g_known = std::move(next);
        g_known_any.store(true, std::memory_order_release);
        return 0;
    } catch (const std::exception &) {
        return -1;
    }
}

std::optional<std::string> redact_known_secrets(std::string_view text) {
    try {
        std::string out;
        if (replace_known_secrets(text, out))
            return out;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

void redact_clear_known_secrets() {
    std::lock_guard<std::mutex> lock(g_known_mutex);
    g_known.reset();
    g_known_any.store(false, std::memory_order_release);
}

namespace {

constexpr std::string_view kCredentialMask = "[REDACTED]";

// Every occurrence of what (at least one byte) replaced by kCredentialMask,
// the search going on after each replaced one. Rebuilt in one pass, and only
// when there is something to replace.
void replace_all(std::string &text, std::string_view what) {
    const void *hit = memmem(text.data(), text.size(), what.data(), what.size());
    if (!hit)
        return;
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    while (hit) {
        size_t at = (size_t)((const char *)hit - text.data());
        out.append(text, copied, at - copied);
        out.append(kCredentialMask);
        copied = at + what.size();
        hit = memmem(text.data() + copied, text.size() - copied, what.data(), what.size());
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

// Masks what follows a header name (any case) up to the end of its line, or
// of the JSON string that carries it; an empty value gets the mask as well.
// The search goes on after each masked value.
template <size_t K, size_t N>
void mask_header_values(std::string &text, const char (&name)[N]) {
    size_t pos = find_ilit<K>(text, 0, name);
    if (pos == kNone)
        return;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    size_t copied = 0;
    for (; pos != kNone; pos = find_ilit<K>(text, pos, name)) {
        size_t start = pos + N - 1;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
            start++;
        size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '"' && text[end] != '\\')
            end++;
        out.append(text, copied, start - copied);
        out.append(kCredentialMask);
        copied = end;
        pos = end;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

bool is_bearer_token_char(char c) { return std::isalnum((unsigned char)c) || std::strchr("-._~+/=", c); }

// Masks the token after "bearer " (any case). Short words after "bearer" are
// prose ("missing bearer token"), not credentials. The search goes on ten
// bytes after the token's start, the length of the mask, whether it was
// masked or not.
void mask_bearer_tokens(std::string &text) {
    static const char kWord[] = "bearer ";
    constexpr size_t kWordLen = sizeof(kWord) - 1;
    std::string out;
    size_t copied = 0;
    bool wrote = false;
    for (size_t pos = find_ilit<5>(text, 0, kWord); pos != kNone; pos = find_ilit<5>(text, pos, kWord)) {
        size_t start = pos + kWordLen;
        size_t end = start;
        while (end < text.size() && is_bearer_token_char(text[end]))
            end++;
        if (end - start >= 8 && std::string_view(text).substr(start, end - start) != kCredentialMask) {
            if (!wrote) {
                out.reserve(text.size());
                wrote = true;
            }
            out.append(text, copied, start - copied);
            out.append(kCredentialMask);
            copied = end;
            pos = end;
            continue;
        }
        // A short word is passed over, not ten bytes past it: in
        // "bearer a bearer <token>" the token right after must still be seen.
        pos = end > start ? end : start;
    }
    if (!wrote)
        return;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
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
            replace_all(out, api_key);
        mask_header_values<13>(out, "authorization:");
        mask_header_values<9>(out, "x-api-key:");
        mask_bearer_tokens(out);
        if (std::optional<std::string> redacted = redact_sensitive_text(out))
            return *redacted;
        return out;
    } catch (const std::exception &) {
        return "(error text withheld)";
    }
}
