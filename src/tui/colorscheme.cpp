/*
 * Loads a colour theme, from a compiled-in theme text or from a file, and serves its colours as
 * 256-colour terminal escapes. colorscheme_init_from_settings picks a name (environment, then
 * config, then the default), colorscheme_init loads it and prints the report, and colorscheme_load
 * reads the compiled-in text or the file, parses it onto a copy of the current theme and installs
 * the result. Parsing maps foreground, background and a few colorN keys onto the theme's roles,
 * collecting warnings rather than failing on bad values. The installed theme lives in g_theme
 * under g_mu, while g_loaded lets readers tell whether any theme is in effect.
 */
#include "tui/colorscheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/logger.hpp"
#include "util/output_utils.hpp"
#include "util/unique_fd.hpp"

namespace {

// name is matched against the file name given by the user after its folder and ".conf" are
// removed.
struct BuiltinTheme {
    const char *name;
    std::string_view text;
};

// Each text is a complete Kitty theme file. Those taken from the kitty-themes
// collection keep their name, author and licence lines.
const BuiltinTheme kBuiltinThemes[] = {
    {"dracula", R"THEME(# vim:ft=kitty
## name: Dracula
## author: Keegan Carruthers-Smith
## license: MIT
## blurb: From kitty-themes (themes/Dracula.conf).

background            #282a36
foreground            #f8f8f2
cursor                #f8f8f2
selection_background  #44475a
selection_foreground  #ffffff

color0                #21222c
color1                #ff5555
color2                #50fa7b
color3                #f1fa8c
color4                #bd93f9
color5                #ff79c6
color6                #8be9fd
color7                #f8f8f2
color8                #6272a4
color9                #ff6e6e
color10               #69ff94
color11               #ffffa5
color12               #d6acff
color13               #ff92df
color14               #a4ffff
color15               #ffffff

cursor_text_color     background
)THEME"},
    {"gruvbox-dark", R"THEME(# vim:ft=kitty
## name: Gruvbox Dark
## author: Pavel Pertsev
## license: MIT/X11
## blurb: From kitty-themes (themes/gruvbox-dark.conf).

background            #282828
foreground            #ebdbb2
cursor                #bdae93
selection_background  #d65d0e
selection_foreground  #ebdbb2

color0                #3c3836
color1                #cc241d
color2                #98971a
color3                #d79921
color4                #458588
color5                #b16286
color6                #689d6a
color7                #a89984
color8                #928374
color9                #fb4934
color10               #b8bb26
color11               #fabd2f
color12               #83a598
color13               #d3869b
color14               #8ec07c
color15               #fbf1c7

cursor_text_color     #665c54
)THEME"},
    {"kitty-default", R"THEME(# vim:ft=kitty
## name: Kitty Default
## blurb: The colours the kitty terminal uses when no theme is set.

background            #000000
foreground            #dddddd
cursor                #cccccc
selection_background  #fffacd
selection_foreground  #000000

color0                #000000
color1                #cc0403
color2                #19cb00
color3                #cecb00
color4                #0d73cc
color5                #cb1ed1
color6                #0dcdcd
color7                #dddddd
color8                #767676
color9                #f2201f
color10               #23fd00
color11               #fffd00
color12               #1a8fff
color13               #fd28ff
color14               #14ffff
color15               #ffffff
)THEME"},
    {"solarized-dark", R"THEME(# vim:ft=kitty
## name: Solarized Dark
## author: Ethan Schoonover
## license: MIT
## blurb: From kitty-themes (themes/Solarized_Dark.conf).

background            #002b36
foreground            #839496
cursor                #708183
selection_background  #073642
selection_foreground  #93a1a1

color0                #002731
color1                #d01b24
color2                #728905
color3                #a57705
color4                #2075c7
color5                #c61b6e
color6                #259185
color7                #e9e2cb
color8                #001e26
color9                #bd3612
color10               #465a61
color11               #52676f
color12               #708183
color13               #5856b9
color14               #81908f
color15               #fcf4dc
)THEME"},
    {"solarized-light", R"THEME(# vim:ft=kitty
## name: Solarized Light
## blurb: The light variant of the Solarized palette.

background            #fdf6e3
foreground            #657b83
cursor                #586e75
selection_background  #eee8d5
selection_foreground  #586e75

color0                #073642
color1                #dc322f
color2                #859900
color3                #b58900
color4                #268bd2
color5                #d33682
color6                #2aa198
color7                #eee8d5
color8                #002b36
color9                #cb4b16
color10               #586e75
color11               #657b83
color12               #839496
color13               #6c71c4
color14               #93a1a1
color15               #fdf6e3
)THEME"},
    {"black-metal", R"THEME(# vim:ft=kitty
## name: Black Metal
## blurb: Greys on black with muted red, green and yellow.

background            #000000
foreground            #c1c1c1
cursor                #c1c1c1
selection_background  #222222
selection_foreground  #c1c1c1

color0                #000000
color1                #5f8787
color2                #dd9999
color3                #a06666
color4                #888888
color5                #999999
color6                #aaaaaa
color7                #c1c1c1
color8                #333333
color9                #5f8787
color10               #dd9999
color11               #a06666
color12               #888888
color13               #999999
color14               #aaaaaa
color15               #c1c1c1
)THEME"},
    {"tender", R"THEME(# vim:ft=kitty
## name: Tender
## author: CompEng0001
## license: MIT
## blurb: From kitty-themes (themes/tender.conf); cursor and selection lines added.

background            #282828
foreground            #eeeeee
cursor                #eeeeee
selection_background  #4c4c4c
selection_foreground  #eeeeee

color0                #282828
color1                #f43753
color2                #c9d05c
color3                #ffc24b
color4                #b3deef
color5                #d3b987
color6                #73cef4
color7                #eeeeee
color8                #4c4c4c
color9                #f43753
color10               #c9d05c
color11               #ffc24b
color12               #b3deef
color13               #d3b987
color14               #73cef4
color15               #feffff
)THEME"},
    {"atom-one-light", R"THEME(# vim:ft=kitty
## name: Atom One Light
## blurb: Dark text on a near-white background.

background            #f9f9f9
foreground            #2a2c33
cursor                #bbbbbb
selection_background  #ededed
selection_foreground  #2a2c33

color0                #000000
color1                #de3e35
color2                #3f953a
color3                #d2b67c
color4                #2f5af3
color5                #950095
color6                #3f953a
color7                #bbbbbb
color8                #000000
color9                #de3e35
color10               #3f953a
color11               #d2b67c
color12               #2f5af3
color13               #a00095
color14               #3f953a
color15               #ffffff
)THEME"},
    {"ayu", R"THEME(# vim:ft=kitty
## name: Ayu
## blurb: The dark Ayu palette.

background            #0f1419
foreground            #e6e1cf
cursor                #f29718
selection_background  #253340
selection_foreground  #e6e1cf

color0                #000000
color1                #ff3333
color2                #b8cc52
color3                #e7c547
color4                #36a3d9
color5                #f07178
color6                #95e6cb
color7                #ffffff
color8                #323232
color9                #ff6565
color10               #eafe84
color11               #fff779
color12               #68d5ff
color13               #ffa3aa
color14               #c7fffd
color15               #ffffff
)THEME"},
    {"belafonte-night", R"THEME(# vim:ft=kitty
## name: Belafonte Night
## blurb: Warm browns on a dark plum background.

background            #20111a
foreground            #968c83
cursor                #968c83
selection_background  #45363b
selection_foreground  #968c83

color0                #20111a
color1                #bd100d
color2                #858062
color3                #e9a448
color4                #416978
color5                #96522b
color6                #98999c
color7                #958b83
color8                #5e5252
color9                #bd100d
color10               #858062
color11               #e9a448
color12               #416978
color13               #96522b
color14               #98999c
color15               #d4ccb9
)THEME"},
    {"molokai", R"THEME(# vim:ft=kitty
## name: Molokai
## blurb: Bright accents on a near-black background.

background            #121212
foreground            #bbbbbb
cursor                #bbbbbb
selection_background  #b5d5ff
selection_foreground  #121212

color0                #121212
color1                #fa2573
color2                #98e123
color3                #dfd460
color4                #1080d0
color5                #8700ff
color6                #43a8d0
color7                #bbbbbb
color8                #555555
color9                #f6669d
color10               #b1e05f
color11               #fff26d
color12               #00afff
color13               #af87ff
color14               #51ceff
color15               #ffffff
)THEME"},
    {"pencil-light", R"THEME(# vim:ft=kitty
## name: Pencil Light
## blurb: Dark grey text on a light grey background.

background            #f1f1f1
foreground            #424242
cursor                #20bbfc
selection_background  #b6d6fd
selection_foreground  #424242

color0                #212121
color1                #c30771
color2                #10a778
color3                #a89c14
color4                #008ec4
color5                #523c79
color6                #20a5ba
color7                #d9d9d9
color8                #424242
color9                #fb007a
color10               #5fd7af
color11               #f3e430
color12               #20bbfc
color13               #6855de
color14               #4fb8cc
color15               #f1f1f1
)THEME"},
    {"bl1nk", R"THEME(# vim:ft=kitty
## name: bl1nk
## author: dhay3
## license: CC0 1.0
## blurb: From kitty-themes (themes/bl1nk.conf); cursor and selection colours set.

background            #111111
foreground            #A0A0A0
cursor                #A0A0A0
selection_background  #505354
selection_foreground  #F8F8F2

color0                #1A1C1D
color1                #FF5894
color2                #B5E354
color3                #F5921D
color4                #4E81AA
color5                #8B54FE
color6                #465456
color7                #CBCBC5
color8                #505354
color9                #F92571
color10               #81B313
color11               #FEED6B
color12               #0B72C1
color13               #9D6EFE
color14               #889BA1
color15               #F8F8F2

active_tab_foreground #FFFFFF
active_tab_background #9C7BD7
inactive_tab_foreground #FFFFFF
inactive_tab_background #545B7D
)THEME"},
    {"tomorrow", R"THEME(# vim:ft=kitty
## name: Tomorrow
## blurb: The light Tomorrow palette.

background            #ffffff
foreground            #4d4d4c
cursor                #4d4d4c
selection_background  #d6d6d6
selection_foreground  #4d4d4c

color0                #000000
color1                #c82829
color2                #718c00
color3                #eab700
color4                #4271ae
color5                #8959a8
color6                #3e999f
color7                #ffffff
color8                #000000
color9                #c82829
color10               #718c00
color11               #eab700
color12               #4271ae
color13               #8959a8
color14               #3e999f
color15               #ffffff
)THEME"},
    {"yorumi-shade", R"THEME(# vim:ft=kitty
## name: Yorumi Shade
## blurb: Soft pastel accents on a blue-black background.

background            #14161b
foreground            #c9ccd3
cursor                #c9ccd3
selection_background  #2c313b
selection_foreground  #e3e6ec

color0                #1b1e24
color1                #d05a6e
color2                #7fb77e
color3                #d9b86c
color4                #6c95d1
color5                #b48ad6
color6                #5fb3b3
color7                #aeb3bd
color8                #4a505c
color9                #e27589
color10               #98cf97
color11               #e9ca84
color12               #86aee6
color13               #c9a3e8
color14               #7ccaca
color15               #e3e6ec
)THEME"},
};

constexpr int kBuiltinCount = static_cast<int>(sizeof kBuiltinThemes / sizeof kBuiltinThemes[0]);
// No '\n' here because text is split into lines first; '\r' is included so lines of a CRLF file
// parse the same way.
constexpr std::string_view kBlanks = " \t\r\v\f";
// Used only when neither the environment nor the config file names a theme.
constexpr const char *kDefaultTheme = "tender";
// A file full of bad values must not flood the terminal with notes.
constexpr size_t kBadValuesShown = 5;

// g_mu guards g_theme; g_loaded and g_fallback_logged are atomic so colorscheme_is_loaded and the
// early check in colorscheme_get_color need no lock.
std::mutex g_mu;
ColorTheme g_theme;  // guarded by g_mu
std::atomic<bool> g_loaded{false};
std::atomic<bool> g_fallback_logged{false};

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int clamp_channel(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Text from a file or the environment made fit for one line of a message: no
// control characters and no malformed UTF-8 (an escape sequence in a file
// name, or a lone 8-bit CSI byte, must not reach the terminal) and not too long.
std::string printable(std::string_view text, size_t limit) {
    // Invalid UTF-8 is replaced before shortening and control bytes are turned into '?'
    // afterwards; limit must be at least 3 because limit - 3 is unsigned (callers pass 40 and
    // 200).
    std::string out = utf8_shorten(utf8_replace_invalid(text, nullptr), limit, limit - 3);
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return out;
}

// Binary data is told from text the way the file tools tell it: a NUL byte,
// or more than a few control bytes making up over a tenth of the start.
bool looks_binary(std::string_view text) {
    // A NUL anywhere counts, but control bytes are counted only in the first 8192 bytes: 820 of
    // them in an 8192-byte head gives 8200 > 8192 and counts as binary, while 4 never do.
    if (text.find('\0') != std::string_view::npos)
        return true;
    std::string_view head = text.substr(0, 8192);
    size_t controls = 0;
    for (char c : head) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != '\v') || u == 0x7f)
            controls++;
    }
    return controls > 4 && controls * 10 > head.size();
}

std::string_view skip_blanks(std::string_view s) {
    size_t i = s.find_first_not_of(kBlanks);
    // All-blank input gives an empty view, which split_setting treats as a blank line.
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

// The key and value of a setting line; false for blank lines, comments and a
// key without a value. Anything after the value is ignored.
bool split_setting(std::string_view line, std::string_view *key, std::string_view *value) {
    line = skip_blanks(line);
    // Only a '#' at the start of the line marks a comment, so a '#' opening a colour value is
    // unaffected.
    if (line.empty() || line[0] == '#')
        return false;
    size_t end = line.find_first_of(kBlanks);
    // A key with nothing after it, such as a bare "foreground", is not a setting.
    if (end == std::string_view::npos)
        return false;
    *key = line.substr(0, end);
    std::string_view rest = skip_blanks(line.substr(end));
    if (rest.empty())
        return false;
    *value = rest.substr(0, rest.find_first_of(kBlanks));
    return true;
}

// Why a text gave no colour: what the user should be told instead of a
// theme that silently changes nothing.
std::string why_no_colours(std::string_view text) {
    // Newlines count as blanks here, so a JSON object starting on a later line is still
    // recognised.
    size_t first = text.find_first_not_of(" \t\r\v\f\n");
    if (first == std::string_view::npos)
        return "it is empty";
    if (text[first] == '{' || text[first] == '[')
        return "this looks like JSON, not a Kitty theme (expected lines such as 'foreground #c0c0c0')";
    size_t pos = 0;
    // Called only when nothing was mapped, so any non-comment line means the text had lines but
    // none the theme reads.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t len = nl == std::string_view::npos ? std::string_view::npos : nl - pos;
        std::string_view line = skip_blanks(text.substr(pos, len));
        if (!line.empty() && line[0] != '#')
            return "it sets none of foreground, background or color1-color6/color12 (expected lines such as "
                   "'foreground #c0c0c0')";
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return "it holds only comments, no colour settings";
}

// theme starts as the caller's theme; the two flags let apply_setting respect the order in which
// foreground, color4 and color6 appear.
struct ParseState {
    ColorTheme theme;
    ThemeParseInfo info;
    bool foreground_seen = false;
    bool color6_seen = false;
};

// Applies one recognised key; false for keys the theme does not read.
bool apply_setting(ParseState *st, std::string_view key, ThemeRgb c) {
    // A bad value is still applied, as the black colorscheme_parse_hex leaves behind. Every
    // recognised line counts in mappings, duplicates included, while seen records each key once as
    // a bit.
    ColorTheme &t = st->theme;
    unsigned bit = 0;
    if (key == "foreground") {
        t.foreground = t.assistant = c;
        st->foreground_seen = true;
        bit = THEME_KEY_FOREGROUND;
    } else if (key == "background") {
        t.background = c;
        bit = THEME_KEY_BACKGROUND;
    } else if (key == "color1") {
        t.error = c;
        bit = THEME_KEY_COLOR1;
    } else if (key == "color2") {
        t.user = c;
        bit = THEME_KEY_COLOR2;
    } else if (key == "color3") {
        t.status = c;
        bit = THEME_KEY_COLOR3;
    } else if (key == "color4") {
        // Blue stands in for the header colour only in themes without cyan.
        if (!st->color6_seen)
            t.header = c;
        bit = THEME_KEY_COLOR4;
    } else if (key == "color5") {
        t.search = t.todo_accent = c;
        bit = THEME_KEY_COLOR5;
    } else if (key == "color6") {
        t.header = c;
        // Cyan replaces the assistant colour only once the theme has named a
        // foreground; a foreground given later takes it back.
        if (st->foreground_seen)
            t.assistant = c;
        st->color6_seen = true;
        bit = THEME_KEY_COLOR6;
    } else if (key == "color12") {
        t.tool = c;
        bit = THEME_KEY_COLOR12;
    } else {
        return false;
    }
    st->info.seen |= bit;
    st->info.mappings++;
    return true;
}

// SGR 33 is yellow and SGR 0 resets, so the note cannot colour what follows it.
std::string yellow_line(const char *text) { return std::string("\033[33m") + text + "\033[0m\n"; }

// The notes for keys a theme file leaves out; a compiled-in theme is checked
// for its background only.
void missing_key_warnings(unsigned seen, bool builtin, std::vector<std::string> *out) {
    struct Note {
        unsigned bit;
        bool builtin_too;
        const char *text;
    };
    static const Note notes[] = {
        {THEME_KEY_FOREGROUND, false, "Warning: Theme missing 'foreground' color"},
        {THEME_KEY_BACKGROUND, true, "Warning: Theme missing 'background' color (used for input box background)"},
        {THEME_KEY_COLOR2, false, "Warning: Theme missing 'color2' (green, used for user text)"},
        {THEME_KEY_COLOR3, false, "Warning: Theme missing 'color3' (yellow, used for status)"},
        {THEME_KEY_COLOR1, false, "Warning: Theme missing 'color1' (red, used for errors)"},
        // Also when color4 gave the header colour: cyan is still missing.
        {THEME_KEY_COLOR6, false, "Warning: Theme missing 'color6' (cyan, used for headers)"},
        {THEME_KEY_COLOR12, false, "Note: Theme missing 'color12' (optional tool accent); tool tag uses status color"},
    };
    // color4 and color5 are never warned about; a compiled-in theme gets only the background note.
    for (const Note &n : notes)
        if (!(seen & n.bit) && (n.builtin_too || !builtin))
            out->push_back(yellow_line(n.text));
}

// Reads a whole theme file. Refuses what cannot be a theme before reading it:
// a directory, a device or pipe (opening a FIFO would wait for a writer, so
// the open does not block), an empty file or one far larger than any theme.
int read_theme_file(const char *path, std::string *text, std::string *reason) {
    // O_NONBLOCK keeps the open from waiting on a FIFO and O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal; UniqueFd closes the descriptor on every return below.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        int err = errno;
        LOG_ERROR("[THEME] ERROR: Failed to open file: %s", path);
        // A mistyped theme name reaches this point as a path, so the built-in names are listed to
        // help the user.
        if (err == ENOENT) {
            std::string names;
            for (int i = 0; i < kBuiltinCount; i++)
                names += std::string(i ? ", " : "") + kBuiltinThemes[i].name;
            *reason = "no such file, and no built-in theme of that name (built-in: " + names + ")";
        } else {
            *reason = std::string("cannot open it: ") + strerror(err);
        }
        return -1;
    }
    // fstat on the open descriptor checks the same file that will be read, not whatever the path
    // names by then.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *reason = std::string("cannot read it: ") + strerror(errno);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        *reason = "it is a directory, not a theme file";
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "it is not a regular file";
        return -1;
    }
    if (st.st_size == 0) {
        *reason = "the file is empty";
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > COLORSCHEME_FILE_MAX_BYTES) {
        *reason = "the file is " + std::to_string(static_cast<long long>(st.st_size)) +
                  " bytes; a theme file is at most " + std::to_string(COLORSCHEME_FILE_MAX_BYTES);
        return -1;
    }
    // Read to the end rather than to the size fstat gave: the file may have
    // grown since, and the limit must hold for what is actually read.
    text->clear();
    text->reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        // An interrupted read is retried; any other failure ends the load with its reason.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = std::string("cannot read it: ") + strerror(errno);
            return -1;
        }
        if (n == 0)
            return 0;
        text->append(buf, static_cast<size_t>(n));
        // Checked after each chunk, so at most one 8192-byte chunk beyond the limit is ever held.
        if (text->size() > COLORSCHEME_FILE_MAX_BYTES) {
            *reason = "the file is larger than " + std::to_string(COLORSCHEME_FILE_MAX_BYTES) + " bytes";
            return -1;
        }
    }
}

void install(const ColorTheme &theme) {
    // The theme is stored before g_loaded is set, so a reader that sees g_loaded true and then
    // takes g_mu finds the new theme.
    std::lock_guard<std::mutex> lock(g_mu);
    g_theme = theme;
    g_loaded.store(true);
}

}  // namespace

// out is zeroed first, so a value that fails to parse reads as black, which colorscheme_parse_text
// reports. The '#' is optional and exactly six hex digits are needed: "#ff8000" gives (255, 128,
// 0), while "#fff" is refused.
int colorscheme_parse_hex(std::string_view value, ThemeRgb *out) {
    *out = ThemeRgb{};
    if (!value.empty() && value[0] == '#')
        value.remove_prefix(1);
    if (value.size() != 6)
        return -1;
    int d[6];
    for (int i = 0; i < 6; i++) {
        d[i] = hex_digit(value[i]);
        if (d[i] < 0)
            return -1;
    }
    *out = ThemeRgb{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
    return 0;
}

// theme is both input and output: keys the text leaves out keep the caller's colours, and on
// failure theme is not written. info and err may be null.
int colorscheme_parse_text(std::string_view text, ColorTheme *theme, ThemeParseInfo *info, std::string *err) {
    ThemeParseInfo scratch;
    if (!info)
        info = &scratch;
    *info = ThemeParseInfo{};
    // Checked before the byte-order mark is stripped; a text refused here leaves info at its reset
    // state.
    if (looks_binary(text)) {
        if (err)
            *err = "it holds binary data, not a text theme";
        return -1;
    }
    // An editor may put a byte-order mark before the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    ParseState st;
    st.theme = *theme;
    size_t bad_values_left_out = 0;
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // After the last line without a newline pos passes text.size(), which ends the loop.
        pos = end + 1;
        lineno++;
        // Over-long lines are skipped with only a debug log, not reported to the user.
        if (line.size() > COLORSCHEME_LINE_MAX) {
            LOG_DEBUG("[THEME] Line %d: skipped, %zu bytes long", lineno, line.size());
            continue;
        }
        std::string_view key, value;
        if (!split_setting(line, &key, &value))
            continue;
        ThemeRgb c;
        bool good = colorscheme_parse_hex(value, &c) == 0;
        // Unknown keys are dropped here, before the value check, so bad values are reported only
        // for keys the theme reads.
        if (!apply_setting(&st, key, c))
            continue;
        LOG_DEBUG("[THEME] Line %d: %.*s = %s -> RGB(%d, %d, %d)", lineno, (int)key.size(), key.data(),
                  printable(value, 40).c_str(), c.r, c.g, c.b);
        // The first kBadValuesShown bad values get their own note and the rest are counted: 8 bad
        // values give 5 notes and "3 more values...".
        if (!good && st.info.bad_values.size() >= kBadValuesShown)
            bad_values_left_out++;
        else if (!good)
            st.info.bad_values.push_back("line " + std::to_string(lineno) + ": " + std::string(key) + " value '" +
                                         printable(value, 40) + "' is not a #rrggbb colour; read as black");
    }
    if (bad_values_left_out)
        st.info.bad_values.push_back(std::to_string(bad_values_left_out) +
                                     " more values are not #rrggbb colours and read as black");
    // info is still filled in so the caller can see what was parsed, but theme is left unchanged.
    if (st.info.mappings == 0) {
        if (err)
            *err = why_no_colours(text);
        *info = std::move(st.info);
        return -1;
    }
    // Derived after all lines, so the diff colours follow the last color2 and color1, or the
    // inherited user and error colours when the text sets neither.
    st.theme.diff_add = st.theme.user;
    st.theme.diff_remove = st.theme.error;
    LOG_DEBUG("[THEME] Parsed %d color mappings", st.info.mappings);
    *theme = st.theme;
    *info = std::move(st.info);
    return 0;
}

// Channels are clamped to 0-255 first. A colour whose channels each lie within 10 of their mean
// goes on the grey ramp: mean 128 gives 232 + 2944/255 = 243, black gives 232, white 255.
// Otherwise each channel / 51 picks a 0-5 step of the 6x6x6 cube: (255, 85, 85) gives 16 + 180 + 6
// + 1 = 203.
int colorscheme_rgb_to_256_index(int red, int green, int blue) {
    red = clamp_channel(red);
    green = clamp_channel(green);
    blue = clamp_channel(blue);
    int mean = (red + green + blue) / 3;
    if (std::abs(red - mean) < 10 && std::abs(green - mean) < 10 && std::abs(blue - mean) < 10)
        return 232 + mean * 23 / 255;
    return 16 + 36 * (red / 51) + 6 * (green / 51) + blue / 51;
}

// Each blend is a whole-percent mix whose weights add up to 100, computed in integers: a black
// background with user red 200 gives an input box red of 200 * 5 / 100 = 10. dim_text is the
// halfway point of background and foreground, and shaded_bg is the background darkened to 92%.
ThemeBlends colorscheme_blend(const ColorTheme &t) {
    auto mix = [](ThemeRgb a, int wa, ThemeRgb b, int wb) {
        return ThemeRgb{(a.r * wa + b.r * wb) / 100, (a.g * wa + b.g * wb) / 100, (a.b * wa + b.b * wb) / 100};
    };
    const ThemeRgb &bg = t.background;
    ThemeBlends out;
    out.input_box_bg = mix(bg, 95, t.user, 5);
    out.assistant_block_bg = mix(bg, 97, t.assistant, 3);
    out.error_block_bg = mix(bg, 96, t.error, 4);
    out.dim_text = ThemeRgb{(bg.r + t.foreground.r) * 50 / 100, (bg.g + t.foreground.g) * 50 / 100,
                            (bg.b + t.foreground.b) * 50 / 100};
    out.selection_bg = mix(bg, 92, t.foreground, 8);
    out.highlight_bg = mix(bg, 94, t.assistant, 6);
    out.shaded_bg = ThemeRgb{bg.r * 92 / 100, bg.g * 92 / 100, bg.b * 92 / 100};
    return out;
}

int colorscheme_builtin_count() { return kBuiltinCount; }

// Out-of-range indexes give nullptr here and an empty view in colorscheme_builtin_text.
const char *colorscheme_builtin_name(int i) { return i >= 0 && i < kBuiltinCount ? kBuiltinThemes[i].name : nullptr; }

std::string_view colorscheme_builtin_text(int i) {
    return i >= 0 && i < kBuiltinCount ? kBuiltinThemes[i].text : std::string_view{};
}

// The folder and a ".conf" suffix are removed before matching, so "/any/dir/dracula.conf" uses the
// compiled-in dracula text and the file is never read. A bare ".conf" is kept whole, and matching
// is case-sensitive.
std::optional<std::string_view> colorscheme_builtin_content(std::string_view name_or_path) {
    std::string_view name = name_or_path;
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    constexpr std::string_view ext = ".conf";
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext)
        name.remove_suffix(ext.size());
    for (const BuiltinTheme &t : kBuiltinThemes)
        if (name == t.name)
            return t.text;
    return std::nullopt;
}

std::string colorscheme_choose(const char *env_theme, const char *config_theme) {
    // A non-empty environment value beats the config file; an empty string counts as unset.
    if (env_theme && *env_theme)
        return env_theme;
    if (config_theme && *config_theme)
        return config_theme;
    return kDefaultTheme;
}

// Each failure sets g_loaded false, so a previously installed theme stops being reported as
// loaded, although its colours stay in g_theme and are inherited by the next successful load.
int colorscheme_load(const char *name_or_path, ColorschemeReport *report) {
    ColorschemeReport scratch;
    if (!report)
        report = &scratch;
    *report = ColorschemeReport{};
    LOG_DEBUG("[THEME] Initializing colorscheme system");
    if (!name_or_path || !*name_or_path) {
        report->error = "No theme given: set VORNIX_THEME to a built-in theme name or a .conf file";
        g_loaded.store(false);
        return -1;
    }
    LOG_DEBUG("[THEME] Theme path provided: %s", name_or_path);
    // Only the sanitised name goes into messages meant for the terminal; the logs get the raw
    // name.
    const std::string shown = printable(name_or_path, 200);

    std::optional<std::string_view> builtin = colorscheme_builtin_content(name_or_path);
    // file_text owns the bytes read from a file; text views either it or the static compiled-in
    // text, so it must outlive the parse.
    std::string file_text;
    std::string_view text;
    if (builtin) {
        LOG_INFO("[THEME] Loading built-in Kitty theme");
        report->builtin = true;
        text = *builtin;
    } else {
        LOG_INFO("[THEME] Loading Kitty theme from: %s", name_or_path);
        std::string reason;
        if (read_theme_file(name_or_path, &file_text, &reason) != 0) {
            LOG_WARN("[THEME] Failed to load external theme from %s: %s", name_or_path, reason.c_str());
            report->error = "Cannot load theme '" + shown + "': " + reason;
            g_loaded.store(false);
            return -1;
        }
        text = file_text;
    }

    ColorTheme theme;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The lock is released before parsing, and colours missing from the text keep the current
        // theme's values.
        theme = g_theme;  // colours the text leaves out keep their values
    }
    ThemeParseInfo info;
    std::string reason;
    if (colorscheme_parse_text(text, &theme, &info, &reason) != 0) {
        LOG_WARN("[THEME] Failed to load %s theme for '%s': %s", builtin ? "built-in" : "external", name_or_path,
                 reason.c_str());
        report->error = "Cannot load theme '" + shown + "': " + reason;
        g_loaded.store(false);
        return -1;
    }
    // Warnings are gathered only after a successful install and never turn the load into a
    // failure.
    install(theme);
    missing_key_warnings(info.seen, report->builtin, &report->warnings);
    for (const std::string &bad : info.bad_values)
        report->warnings.push_back("\033[33mNote: " + bad + "\033[0m\n");
    LOG_DEBUG("[THEME] Successfully loaded %s theme", builtin ? "built-in" : "external");
    return 0;
}

int colorscheme_init(const char *name_or_path) {
    ColorschemeReport report;
    int rc = colorscheme_load(name_or_path, &report);
    // On failure the report has no warnings, only the error printed below with the fallback hints.
    for (const std::string &w : report.warnings)
        fputs(w.c_str(), stderr);
    if (rc == 0)
        return 0;
    fprintf(stderr, "\033[33m%s\033[0m\n", report.error.c_str());
    fputs("\033[33mWarning: No Kitty theme loaded, using standard ANSI fallback colors\033[0m\n", stderr);
    fputs("  Set VORNIX_THEME environment variable to a .conf file or built-in theme name (e.g., 'dracula') to use "
          "custom colors\n",
          stderr);
    fputs("  Example: export VORNIX_THEME=\"dracula\" or /path/to/dracula.conf\n", stderr);
    return -1;
}

int colorscheme_init_from_settings(const char *config_theme) {
    const char *env_theme = getenv("VORNIX_THEME");
    // chosen is false only when both sources are unset or empty, in which case the default theme
    // is loaded and logged as such.
    bool chosen = (env_theme && *env_theme) || (config_theme && *config_theme);
    std::string name = colorscheme_choose(env_theme, config_theme);
    if (!(env_theme && *env_theme) && chosen)
        LOG_INFO("[Config] Using theme from config file: %s", name.c_str());
    int rc = colorscheme_init(name.c_str());
    if (!chosen) {
        if (rc == 0)
            LOG_INFO("Default colorscheme loaded: %s", kDefaultTheme);
        else
            LOG_WARN("No default colorscheme found, using ANSI fallback colors");
        return rc;
    }
    if (rc == 0)
        LOG_INFO("Colorscheme loaded successfully: %s", name.c_str());
    else
        LOG_WARN("Failed to load colorscheme '%s', will use ANSI fallback colors", name.c_str());
    return rc;
}

bool colorscheme_is_loaded() { return g_loaded.load(); }

// g_theme is copied even when no theme is loaded; the -1 tells the caller those are not theme
// colours.
int colorscheme_current(ColorTheme *out) {
    std::lock_guard<std::mutex> lock(g_mu);
    *out = g_theme;
    return g_loaded.load() ? 0 : -1;
}

int colorscheme_get_color(int kind, char *buf, std::size_t size) {
    // On any -1 return buf is left untouched, and the caller falls back to its own colours.
    if (!buf || size < COLORSCHEME_ESCAPE_SIZE)
        return -1;
    if (!g_loaded.load()) {
        // exchange makes the debug note appear once per process, or once after each reset for
        // tests.
        if (!g_fallback_logged.exchange(true))
            LOG_DEBUG("[THEME] get_colorscheme_color() called but no theme loaded - using fallbacks");
        return -1;
    }
    ThemeRgb c;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        switch (kind) {
        case COLORSCHEME_USER: c = g_theme.user; break;
        case COLORSCHEME_ASSISTANT: c = g_theme.assistant; break;
        case COLORSCHEME_STATUS:
        case COLORSCHEME_STATUS_LINE: c = g_theme.status; break;
        case COLORSCHEME_ERROR: c = g_theme.error; break;
        // Kinds without a case of their own, the unknown ones included, use the foreground colour.
        default: c = g_theme.foreground; break;
        }
    }
    // SGR 38;5;N sets the foreground to entry N of the 256-colour palette.
    snprintf(buf, size, "\033[38;5;%dm", colorscheme_rgb_to_256_index(c.r, c.g, c.b));
    return 0;
}

// Also clears g_fallback_logged so a test can see the fallback note again.
void colorscheme_reset_for_testing() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_theme = ColorTheme{};
    g_loaded.store(false);
    g_fallback_logged.store(false);
}
