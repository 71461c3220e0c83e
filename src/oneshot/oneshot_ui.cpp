#include "oneshot/oneshot_ui.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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
    std::optional<bool> color;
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

bool cached_color(UiCache &c) {
    if (!c.color)
        c.color = output_wants_color(STDOUT_FILENO);
    return *c.color;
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

// The colour set; all empty when output carries no colour, so that every
// place that prints a colour prints nothing instead.
OneshotColors make_colors(const ThemeOverrides &t, bool enabled) {
    OneshotColors c;
    if (!enabled)
        return c;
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

// line with its tabs turned into the blanks up to the next tab stop (every 8
// columns), so that the frame can count the columns the line takes.
std::string expand_tabs(std::string_view line) {
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '\t') {
            size_t blanks = 8 - column % 8;
            out.append(blanks, ' ');
            column += blanks;
            i++;
            continue;
        }
        size_t next = i + 1;
        while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80)
            next++;
        column += utf8_display_width(line.substr(i, next - i));
        out.append(line.substr(i, next - i));
        i = next;
    }
    return out;
}

// One logical line of box content, wrapped at limit columns: each piece is
// prefixed, breaks fall on the last blank within the limit (hard at the limit
// when there is none) and the blanks at a break are dropped.
void append_wrapped_line(std::string &out, std::string_view line, const std::string &prefix, size_t limit) {
    if (line.empty()) {
        out += prefix;
        out += '\n';
        return;
    }
    while (!line.empty()) {
        size_t cut = utf8_head_columns(line, limit).size();
        if (cut == 0) // a character wider than the whole line still goes out
            cut = std::max<size_t>(1, utf8_char_length(line, 0));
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

// text as a single line for a header or footer, which must not break: each
// line break shown as "↵" ("\n" without Unicode), tabs as blanks, trailing
// blanks and line breaks dropped; made safe for the terminal first.
std::string one_line(std::string_view text, bool unicode) {
    std::string safe = terminal_safe_text(text);
    size_t end = safe.find_last_not_of(" \t\r\n");
    safe.resize(end == std::string::npos ? 0 : end + 1);
    if (safe.find_first_of("\t\r\n") == std::string::npos)
        return safe;
    std::string out;
    out.reserve(safe.size() + 8);
    for (size_t i = 0; i < safe.size(); i++) {
        char ch = safe[i];
        if (ch == '\r' && i + 1 < safe.size() && safe[i + 1] == '\n')
            continue; // a CR LF pair is one break
        if (ch == '\n' || ch == '\r')
            out += unicode ? "↵" : "\\n";
        else if (ch == '\t')
            out += ' ';
        else
            out += ch;
    }
    return out;
}

long columns_of(std::string_view text) { return static_cast<long>(utf8_display_width(text)); }

// text cut to at most columns columns, ending in "..." when it was cut.
std::string fit_columns(const std::string &text, long columns) {
    if (columns <= 0)
        return {};
    if (columns_of(text) <= columns)
        return text;
    if (columns <= 3)
        return std::string(utf8_head_columns(text, static_cast<size_t>(columns)));
    return std::string(utf8_head_columns(text, static_cast<size_t>(columns - 3))) + "...";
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
        s.color = cached_color(c);
        s.colors = make_colors(c.theme, s.color);
        LOG_DEBUG("[ONESHOT_UI] Initialized: style=%d, width=%d, unicode=%d, color=%d", s.style, s.width,
                  s.unicode ? 1 : 0, s.color ? 1 : 0);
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
        c.settings->colors = make_colors(c.theme, c.settings->color);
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
    std::string safe_name = one_line(name ? name : "", s.unicode);
    std::string safe_details = details ? one_line(details, s.unicode) : std::string();
    long width = s.width;
    std::string out;

    if (s.style != ONESHOT_STYLE_BOX) {
        // "→ name details " within width - 1 columns: the name first, the
        // details in what is left.
        const char *arrow = s.unicode ? "→" : "->";
        long room = width - 3 - columns_of(arrow);
        safe_name = fit_columns(safe_name, room);
        long left = room - columns_of(safe_name) - 1;
        safe_details = left > 0 ? fit_columns(safe_details, left) : std::string();
        out += col.accent + arrow + col.reset + " ";
        out += col.bold_accent + safe_name + col.reset;
        if (!safe_details.empty())
            out += " " + col.dim + safe_details + col.reset;
        out += " ";
        emit(out);
        return;
    }

    // The frame takes eight columns around the label (nine in ASCII), and the
    // line stays within width - 1.
    std::string label = safe_details.empty() ? safe_name : safe_name + " " + safe_details;
    long max_label = s.unicode ? width - 8 : width - 9;
    long len = columns_of(label);
    if (len > max_label) {
        label = std::string(utf8_head_columns(label, static_cast<size_t>(max_label - 3))) + "...";
        len = columns_of(label);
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
    std::string safe_summary = summary ? one_line(summary, s.unicode) : std::string();
    long width = s.width;
    // The widest the icon and summary may be: the box frame around them takes
    // six columns (eight in ASCII) and the line stays within width - 1.
    long room = s.style != ONESHOT_STYLE_BOX ? width - 1 : s.unicode ? width - 6 : width - 8;
    safe_summary = fit_columns(safe_summary, room - columns_of(icon) - 1);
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
    long len = columns_of(text);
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
    std::string text = terminal_safe_text(raw);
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
            if (line.find('\t') != std::string_view::npos)
                append_wrapped_line(out, expand_tabs(line), prefix, limit);
            else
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
    c.color.reset();
    c.settings.reset();
    c.theme = ThemeOverrides{};
}
