#include "util/output_utils.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/random.h>

#include "diag/logger.hpp"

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
