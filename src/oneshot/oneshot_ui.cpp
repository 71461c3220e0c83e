#include "oneshot/oneshot_ui.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

constexpr int kMinWidth = 40;
constexpr int kDefaultWidth = 80;
// COLUMNS beyond this is not a real terminal; believing it would only make
// every frame line absurdly long.
constexpr long kMaxColumns = 10000;

struct ThemeOverrides {
    std::string tool, success, error, assistant;
};

// Everything cached for the process lives here, behind one lock: one-shot
// output is printed from the agent loop's thread, but nothing stops a caller
// from asking for the settings elsewhere.
struct UiCache {
    std::mutex mu;
    std::optional<int> width;
    std::optional<bool> unicode;
    std::optional<OneshotUiSettings> settings;
    ThemeOverrides theme;
};

UiCache &cache() {
    static UiCache c;
    return c;
}

int read_terminal_width() {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col < kMinWidth ? kMinWidth : ws.ws_col;
    const char *columns = std::getenv("COLUMNS");
    if (columns && *columns) {
        errno = 0;
        char *end = nullptr;
        long n = std::strtol(columns, &end, 10);
        if (errno == 0 && end && *end == '\0' && n > 0 && n <= kMaxColumns)
            return n < kMinWidth ? kMinWidth : static_cast<int>(n);
        LOG_DEBUG("[ONESHOT_UI] Ignoring COLUMNS=%s", columns);
    }
    return kDefaultWidth;
}

bool names_utf8(const char *value) {
    return value && (std::strstr(value, "UTF-8") || std::strstr(value, "utf-8"));
}

bool read_unicode_support() {
    const char *lc_all = std::getenv("LC_ALL");
    bool utf8 = names_utf8(lc_all) || names_utf8(std::getenv("LANG"));
    if (!utf8)
        return false;
    const char *term = std::getenv("TERM");
    if (!term)
        return false;
    static const char *const kTerminals[] = {"xterm",     "screen",  "tmux", "kitty", "alacritty",
                                             "wezterm", "ghostty", "rio"};
    for (const char *t : kTerminals)
        if (std::strstr(term, t))
            return true;
    return false;
}

int cached_width(UiCache &c) {
    if (!c.width)
        c.width = read_terminal_width();
    return *c.width;
}

bool cached_unicode(UiCache &c) {
    if (!c.unicode)
        c.unicode = read_unicode_support();
    return *c.unicode;
}

// The colour number of a "\033[38;5;Nm" sequence, or -1 when it is not one.
int color_number(const std::string &seq) {
    static const char kPrefix[] = "\033[38;5;";
    const size_t prefix_len = sizeof kPrefix - 1;
    if (seq.size() < prefix_len + 2 || seq.compare(0, prefix_len, kPrefix) != 0 || seq.back() != 'm')
        return -1;
    int n = 0;
    size_t digits = 0;
    for (size_t i = prefix_len; i + 1 < seq.size(); i++, digits++) {
        if (seq[i] < '0' || seq[i] > '9' || digits >= 3)
            return -1;
        n = n * 10 + (seq[i] - '0');
    }
    return n <= 255 ? n : -1;
}

OneshotColors make_colors(const ThemeOverrides &t) {
    OneshotColors c;
    c.accent = t.tool.empty() ? "\033[36m" : t.tool;
    int n = color_number(c.accent);
    c.bold_accent = n >= 0 ? string_printf("\033[1;38;5;%dm", n) : c.accent;
    c.success = t.success.empty() ? "\033[32m" : t.success;
    c.error = t.error.empty() ? "\033[31m" : t.error;
    c.warning = t.tool.empty() ? "\033[33m" : t.tool;
    c.assistant = t.assistant.empty() ? "\033[34m" : t.assistant;
    c.dim = "\033[2m";
    c.reset = "\033[0m";
    return c;
}

int read_style() {
    const char *style = std::getenv("VORNIX_ONESHOT_STYLE");
    if (style && std::strcmp(style, "compact") == 0)
        return ONESHOT_STYLE_COMPACT;
    if (style && std::strcmp(style, "minimal") == 0)
        return ONESHOT_STYLE_MINIMAL;
    return ONESHOT_STYLE_BOX;
}

// The byte offset just past the first n characters of text (never inside a
// UTF-8 sequence), or text.size() when it is shorter.
size_t offset_of_char(std::string_view text, size_t n) {
    size_t i = 0;
    size_t seen = 0;
    while (i < text.size()) {
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (lead) {
            if (seen == n)
                return i;
            seen++;
        }
        i++;
    }
    return i;
}

std::string repeat(const char *piece, long count) {
    std::string out;
    for (long i = 0; i < count; i++)
        out += piece;
    return out;
}

void emit(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool is_blank(char c) { return c == ' '; }

// One logical line of box content, wrapped at limit characters: each piece is
// prefixed, breaks fall on the last blank within the limit (hard at the limit
// when there is none) and the blanks at a break are dropped.
void append_wrapped_line(std::string &out, std::string_view line, const std::string &prefix, size_t limit) {
    if (line.empty()) {
        out += prefix;
        out += '\n';
        return;
    }
    while (!line.empty()) {
        size_t cut = offset_of_char(line, limit);
        if (cut >= line.size()) {
            out += prefix;
            out.append(line);
            out += '\n';
            return;
        }
        size_t brk = cut;
        if (!is_blank(line[cut])) {
            size_t blank = line.substr(0, cut).find_last_of(' ');
            if (blank != std::string_view::npos && blank > 0)
                brk = blank;
        }
        out += prefix;
        out.append(line.substr(0, brk));
        out += '\n';
        line.remove_prefix(brk);
        while (!line.empty() && is_blank(line.front()))
            line.remove_prefix(1);
    }
}

}  // namespace

int get_terminal_width() {
    UiCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return cached_width(c);
}

bool check_unicode_support() {
    UiCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return cached_unicode(c);
}

OneshotUiSettings oneshot_ui_settings() {
    UiCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.settings) {
        OneshotUiSettings s;
        s.style = read_style();
        s.width = cached_width(c);
        s.unicode = cached_unicode(c);
        s.colors = make_colors(c.theme);
        LOG_DEBUG("[ONESHOT_UI] Initialized: style=%d, width=%d, unicode=%d", s.style, s.width, s.unicode ? 1 : 0);
        c.settings = std::move(s);
    }
    return *c.settings;
}

void oneshot_ui_set_theme_colors(const char *tool, const char *success, const char *error, const char *assistant) {
    auto pick = [](const char *seq) -> std::string {
        if (!seq || !*seq)
            return {};
        std::string s(seq);
        // Only a plain colour sequence is accepted: this text goes straight
        // to the terminal.
        return color_number(s) >= 0 ? s : std::string();
    };
    UiCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.theme = ThemeOverrides{pick(tool), pick(success), pick(error), pick(assistant)};
    if (c.settings)
        c.settings->colors = make_colors(c.theme);
}

const char *oneshot_ui_status_icon(int status, bool unicode) {
    switch (status) {
    case ONESHOT_STATUS_SUCCESS:
        return unicode ? "✓" : "[OK]";
    case ONESHOT_STATUS_ERROR:
        return unicode ? "✗" : "[ERR]";
    case ONESHOT_STATUS_WARNING:
        return unicode ? "⚠" : "[!]";
    case ONESHOT_STATUS_PENDING:
        return unicode ? "○" : "[*]";
    default:
        return unicode ? "•" : "[?]";
    }
}

size_t oneshot_ui_display_length(std::string_view text) {
    size_t n = 0;
    for (char ch : text)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
            n++;
    return n;
}

void oneshot_ui_print_tool_header(const char *name, const char *details) {
    OneshotUiSettings s = oneshot_ui_settings();
    const OneshotColors &col = s.colors;
    std::string safe_name = strip_terminal_controls(name ? name : "");
    std::string safe_details = details ? strip_terminal_controls(details) : std::string();
    std::string out;

    if (s.style != ONESHOT_STYLE_BOX) {
        out += col.accent + (s.unicode ? "→" : "->") + col.reset + " ";
        out += col.bold_accent + safe_name + col.reset;
        if (!safe_details.empty())
            out += " " + col.dim + safe_details + col.reset;
        out += " ";
        emit(out);
        return;
    }

    std::string label = safe_details.empty() ? safe_name : safe_name + " " + safe_details;
    long width = s.width;
    long len = static_cast<long>(oneshot_ui_display_length(label));
    if (len >= width - 7) {
        label.resize(offset_of_char(label, static_cast<size_t>(width - 11)));
        label += "...";
        len = static_cast<long>(oneshot_ui_display_length(label));
    }
    if (s.unicode) {
        out += col.dim + "┌" + col.reset + " " + col.bold_accent + label + col.reset + col.dim + " ";
        out += repeat("─", width - len - 5);
        out += "┐" + col.reset + "\n";
    } else {
        out += "+-- " + col.bold_accent + label + col.reset + " --";
        out += repeat("-", width - len - 9);
        out += "+\n";
    }
    emit(out);
}

void oneshot_ui_print_tool_footer(int status, const char *summary) {
    OneshotUiSettings s = oneshot_ui_settings();
    const OneshotColors &col = s.colors;
    const std::string &status_color =
        status == ONESHOT_STATUS_ERROR ? col.error : status == ONESHOT_STATUS_WARNING ? col.warning : col.success;
    const char *icon = oneshot_ui_status_icon(status, s.unicode);
    std::string safe_summary = summary ? strip_terminal_controls(summary) : std::string();
    std::string out;

    if (s.style != ONESHOT_STYLE_BOX) {
        out += status_color + icon + col.reset;
        if (!safe_summary.empty())
            out += " " + col.dim + safe_summary + col.reset;
        out += "\n";
        emit(out);
        return;
    }

    std::string text = safe_summary.empty() ? std::string(icon) : std::string(icon) + " " + safe_summary;
    long width = s.width;
    long len = static_cast<long>(oneshot_ui_display_length(text));
    if (s.unicode) {
        out += col.dim + "├" + col.reset + " " + status_color + text + col.reset + col.dim + " ";
        out += repeat("─", width - len - 6);
        out += "┘" + col.reset + "\n";
    } else {
        out += "|  " + status_color + text + col.reset + col.dim + "  ";
        out += repeat("-", width - len - 8);
        out += "|\n" + col.reset;
    }
    emit(out);
}

void oneshot_ui_print_content(std::string_view raw) {
    if (raw.empty())
        return;
    OneshotUiSettings s = oneshot_ui_settings();
    std::string text = strip_terminal_controls(raw);
    std::string out;

    if (s.style == ONESHOT_STYLE_MINIMAL) {
        out = text;
    } else if (s.style == ONESHOT_STYLE_COMPACT) {
        for (size_t i = 0; i < text.size(); i++) {
            out += text[i];
            if (text[i] == '\n' && i + 1 < text.size())
                out += "  ";
        }
    } else {
        std::string prefix = s.colors.dim + (s.unicode ? "│" : "|") + s.colors.reset + " ";
        size_t limit = static_cast<size_t>(s.width - 2 > 20 ? s.width - 2 : 20);
        std::string_view rest = text;
        // A final line end closes the last line; it does not open an empty one.
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            append_wrapped_line(out, line, prefix, limit);
            if (nl == std::string_view::npos)
                break;
            rest.remove_prefix(nl + 1);
        }
    }
    emit(out);
}

void oneshot_ui_reset_for_testing() {
    UiCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.width.reset();
    c.unicode.reset();
    c.settings.reset();
    c.theme = ThemeOverrides{};
}
