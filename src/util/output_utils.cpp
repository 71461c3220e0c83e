#include "util/output_utils.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "util/logger.hpp"

namespace {

constexpr std::string_view kBlank = " \t\n\v\f\r";

// A sequence ends at its first byte in '@'..'Z' or 'a'..'z'.
bool is_sequence_end(unsigned char c) { return (c >= '@' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The extension for a saved attachment; unknown image kinds still say "img"
// so that the file is recognisable as a picture in a listing.
const char *extension_for_mime(const char *mime) {
    if (!mime)
        return "bin";
    if (std::strcmp(mime, "image/png") == 0)
        return "png";
    if (std::strcmp(mime, "image/jpeg") == 0 || std::strcmp(mime, "image/jpg") == 0)
        return "jpg";
    if (std::strcmp(mime, "image/gif") == 0)
        return "gif";
    if (std::strcmp(mime, "image/webp") == 0)
        return "webp";
    if (std::strncmp(mime, "image/", 6) == 0)
        return "img";
    return "bin";
}

bool local_now(struct tm *out) {
    time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1))
        return false;
    return localtime_r(&now, out) != nullptr;
}

// Fills buf completely from getrandom(2); it may be interrupted by a signal
// before the pool is ready, so retry rather than fall back to a weaker source.
bool random_bytes(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string &trim_whitespace(std::string &text) {
    size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) {
        text.clear();
        return text;
    }
    size_t last = text.find_last_not_of(kBlank);
    text.erase(last + 1);
    text.erase(0, first);
    return text;
}

std::string strdup_trim(std::string_view text) {
    size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(kBlank);
    return std::string(text.substr(first, last - first + 1));
}

std::string strip_ansi_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        // Skip the ESC and everything up to and including the final letter
        // ('@'..'Z', 'a'..'z'); a cut-off sequence runs to the end.
        i++;
        while (i < text.size() && !is_sequence_end(static_cast<unsigned char>(text[i])))
            i++;
    }
    return out;
}

namespace {

constexpr unsigned char kEsc = 0x1b;

// The length of the well-formed UTF-8 sequence at text[i] (2..4), or 0 when
// the bytes there are not one (a stray continuation byte, a cut-off or
// over-long form, a surrogate).
size_t utf8_sequence_length(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0)
            lo = 0xA0;
        if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; k++)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return len;
}

// The C1 control encoded at text[i] as two UTF-8 bytes (0x80..0x9F), or -1.
int c1_at(std::string_view text, size_t i) {
    if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xC2)
        return -1;
    unsigned char second = static_cast<unsigned char>(text[i + 1]);
    return second >= 0x80 && second <= 0x9F ? second : -1;
}

// Skips the parameters, intermediates and final byte of a control sequence
// starting at i; a byte that cannot belong to one ends it unconsumed, the way
// a terminal aborts a malformed sequence.
size_t skip_csi_body(std::string_view text, size_t i) {
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x40 && c <= 0x7E)
            return i + 1;
        if (c < 0x20 || c > 0x3F)
            return i;
        i++;
    }
    return i;
}

// Skips the payload of a string sequence (OSC, DCS, SOS, PM, APC) starting at
// i up to and including its terminator: BEL, ESC \ or the C1 string
// terminator. Another ESC ends it unconsumed, since a terminal starts a new
// sequence there; without a terminator the rest of the text is payload, as the
// terminal would have swallowed it too.
size_t skip_string_body(std::string_view text, size_t i) {
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x07)
            return i + 1;
        if (c == kEsc)
            return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
        if (c1_at(text, i) == 0x9C)
            return i + 2;
        i++;
    }
    return i;
}

// Skips the escape sequence whose ESC is at i - 1.
size_t skip_escape_body(std::string_view text, size_t i) {
    if (i >= text.size())
        return i;
    switch (text[i]) {
    case '[':
        return skip_csi_body(text, i + 1);
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
        return skip_string_body(text, i + 1);
    default:
        break;
    }
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x2F)
        j++;
    if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x30 && static_cast<unsigned char>(text[j]) <= 0x7E)
        return j + 1;
    // Not a sequence after all: only the ESC goes, a following line end stays.
    return j;
}

}  // namespace

std::string strip_terminal_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == kEsc) {
            i = skip_escape_body(text, i + 1);
            continue;
        }
        if (c < 0x20) {
            bool keep = c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
            if (keep)
                out += static_cast<char>(c);
            i++;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        int c1 = c1_at(text, i);
        if (c1 == 0x9B) {
            i = skip_csi_body(text, i + 2);
            continue;
        }
        if (c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) {
            i = skip_string_body(text, i + 2);
            continue;
        }
        if (c1 >= 0) {
            i += 2;
            continue;
        }
        size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            // A stray byte: 0x80..0x9F would be a C1 control to an 8-bit
            // terminal; anything else is harmless and kept as it came.
            if (c > 0x9F)
                out += static_cast<char>(c);
            i++;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::optional<std::string> get_current_date() {
    struct tm tm {};
    if (!local_now(&tm))
        return std::nullopt;
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0)
        return std::nullopt;
    return std::string(buf);
}

std::string generate_timestamped_filename(const char *prefix, const char *mime_type) {
    struct tm tm {};
    if (!local_now(&tm)) {
        time_t zero = 0;
        gmtime_r(&zero, &tm);
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string name = prefix ? prefix : "file";
    name += stamp;
    name += extension_for_mime(mime_type);
    return name;
}

std::optional<std::string> generate_session_id() {
    unsigned char high = 0;
    uint32_t low = 0;
    if (!random_bytes(&high, sizeof high) || !random_bytes(&low, sizeof low)) {
        LOG_ERROR("[Session] Cannot read random bytes for a session id: %s", std::strerror(errno));
        return std::nullopt;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x%08x", static_cast<unsigned>(high), static_cast<unsigned>(low));
    return std::string(buf);
}

std::string format_file_size(size_t bytes) {
    char buf[32];
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%zu B", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
    else if (bytes > 1073741823)
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

std::string string_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

uint64_t fnv1a_64(std::string_view text, uint64_t basis) {
    uint64_t h = basis;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

std::string_view utf8_head(std::string_view s, size_t n) {
    if (s.size() <= n)
        return s;
    size_t cut = n;
    while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80)
        cut--;
    return s.substr(0, cut);
}

std::string utf8_shorten(std::string_view s, size_t limit, size_t keep) {
    if (s.size() < limit)
        return std::string(s);
    return std::string(utf8_head(s, keep)) + "...";
}

size_t utf8_char_length(std::string_view text, size_t i) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    unsigned char second = (unsigned char)text[i + 1];
    if (second < lo || second > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if (((unsigned char)text[i + k] & 0xC0) != 0x80)
            return 0;
    return n;
}

std::string utf8_replace_invalid(std::string_view text, size_t *replaced) {
    size_t none = 0;
    if (!replaced)
        replaced = &none;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_char_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++*replaced;
            i++;
            continue;
        }
        out.append(text.data() + i, n);
        i += n;
    }
    return out;
}

std::string escape_bidi_controls(std::string_view text) {
    // All of them are three bytes starting E2; most text has no E2 at all.
    if (text.find('\xE2') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xE2 && i + 2 < text.size()) {
            unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
            unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
            bool embedding = b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE; // U+202A..U+202E
            bool isolate = b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;   // U+2066..U+2069
            if (embedding || isolate) {
                out += string_printf("\\u%04x", ((b1 & 0x3Fu) << 6 | (b2 & 0x3Fu)) | 0x2000u);
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string terminal_safe_text(std::string_view text) {
    return escape_bidi_controls(strip_terminal_controls(text));
}

namespace {

struct CodeRange {
    uint32_t lo, hi;
};

// Combining marks, zero-width spaces and joiners, format controls, variation
// selectors: drawn on the character before them, or not at all.
constexpr CodeRange kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F},
    {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},
    {0x0711, 0x0711},   {0x0730, 0x074A},   {0x07A6, 0x07B0}, {0x0900, 0x0902}, {0x093A, 0x093A},
    {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD},
    {0x1160, 0x11FF},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF}, {0x1D167, 0x1D169}, {0x1D173, 0x1D182},
    {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters and the emoji terminals draw as
// pictures, two columns each.
constexpr CodeRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <size_t N> bool in_ranges(uint32_t cp, const CodeRange (&ranges)[N]) {
    size_t lo = 0, hi = N;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (cp < ranges[mid].lo)
            hi = mid;
        else if (cp > ranges[mid].hi)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
}

bool env_is(const char *name, const char *value) {
    const char *v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

}  // namespace

// The code point of the well-formed len-byte sequence at text[i].
uint32_t utf8_decode_at(std::string_view text, size_t i, size_t len) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (len) {
    case 1:
        return b(0);
    case 2:
        return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
        return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
        return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// Columns of the character at text[i]; *len receives its length in bytes.
size_t utf8_columns_at(std::string_view text, size_t i, size_t *len) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *len = 1;
        return c >= 0x20 && c != 0x7F ? 1 : 0;
    }
    size_t n = utf8_char_length(text, i);
    if (n == 0) {
        *len = 1;
        return 1;
    }
    *len = n;
    uint32_t cp = utf8_decode_at(text, i, n);
    if (cp < 0xA0)
        return 0;
    if (cp < 0x300)
        return 1;
    if (in_ranges(cp, kZeroWidth))
        return 0;
    return cp >= 0x1100 && in_ranges(cp, kWide) ? 2 : 1;
}

size_t utf8_display_width(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0, len = 0; i < text.size(); i += len)
        width += utf8_columns_at(text, i, &len);
    return width;
}

std::string_view utf8_head_columns(std::string_view text, size_t columns) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        size_t w = utf8_columns_at(text, i, &len);
        if (used + w > columns)
            break;
        used += w;
        i += len;
    }
    return text.substr(0, i);
}

bool output_wants_color(int fd) {
    if (const char *choice = std::getenv("VORNIX_COLOR"); choice && *choice) {
        if (strcasecmp(choice, "always") == 0)
            return true;
        if (strcasecmp(choice, "never") == 0)
            return false;
        if (strcasecmp(choice, "auto") != 0)
            LOG_WARN("[Output] Unknown VORNIX_COLOR value %s (always, never or auto); using auto",
                     strip_terminal_controls(choice).c_str());
    }
    const char *force = std::getenv("CLICOLOR_FORCE");
    if (force && *force && std::strcmp(force, "0") != 0)
        return true;
    if (env_set("NO_COLOR") || env_is("CLICOLOR", "0") || env_is("TERM", "dumb"))
        return false;
    return isatty(fd) == 1;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}
