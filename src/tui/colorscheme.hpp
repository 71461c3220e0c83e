#pragma once
// The colour theme of the whole program: one process-wide record filled from a
// terminal colour theme in the Kitty theme-file format, either one of the
// themes compiled in (chosen by name) or a `.conf` file (chosen by path).
// The interface turns the record into colour pairs; console and tool output use
// the 256-colour escape sequences of colorscheme_get_color.
//
// Nothing here touches the terminal: the pair set-up reads colorscheme_current
// and colorscheme_blend and installs the colours itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One colour, each channel 0..255.
struct ThemeRgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const ThemeRgb &) const = default;
};

// The named colours of the loaded theme and the Kitty key each comes from.
struct ColorTheme {
    ThemeRgb foreground;   // foreground: main text
    ThemeRgb background;   // background: input box and block backgrounds (blended)
    ThemeRgb assistant;    // foreground, or color6 when a foreground line came before it
    ThemeRgb user;         // color2
    ThemeRgb status;       // color3
    ThemeRgb error;        // color1
    ThemeRgb header;       // color6, else color4
    ThemeRgb tool;         // color12
    ThemeRgb diff_add;     // copy of user
    ThemeRgb diff_remove;  // copy of error
    ThemeRgb search;       // color5
    ThemeRgb todo_accent;  // color5
    bool operator==(const ColorTheme &) const = default;
};

// The background shades the interface derives from a theme, channel by channel
// in integers.
struct ThemeBlends {
    ThemeRgb input_box_bg;        // background 95% + user 5%
    ThemeRgb assistant_block_bg;  // background 97% + assistant 3%
    ThemeRgb error_block_bg;      // background 96% + error 4%
    ThemeRgb dim_text;            // half way between background and foreground
    ThemeRgb selection_bg;        // background 92% + foreground 8%
    ThemeRgb highlight_bg;        // background 94% + assistant 6%
    ThemeRgb shaded_bg;           // background at 92%
    bool operator==(const ThemeBlends &) const = default;
};

// The Kitty keys the theme reads, as bits of ThemeParseInfo::seen.
enum ThemeKeyBit : unsigned {
    THEME_KEY_FOREGROUND = 1u << 0,
    THEME_KEY_BACKGROUND = 1u << 1,
    THEME_KEY_COLOR1 = 1u << 2,
    THEME_KEY_COLOR2 = 1u << 3,
    THEME_KEY_COLOR3 = 1u << 4,
    THEME_KEY_COLOR4 = 1u << 5,
    THEME_KEY_COLOR5 = 1u << 6,
    THEME_KEY_COLOR6 = 1u << 7,
    THEME_KEY_COLOR12 = 1u << 8,
};

// What a parse found besides the colours.
struct ThemeParseInfo {
    int mappings = 0;   // recognised key lines
    unsigned seen = 0;  // ThemeKeyBit of every recognised key
    // One line per colour value that is not six hex digits (read as black):
    // the first five, then one line counting the rest.
    std::vector<std::string> bad_values;
};

// The outcome of a load, for the caller to show.
struct ColorschemeReport {
    // One line without a line end naming the theme and why it did not load;
    // empty after a successful load.
    std::string error;
    // Notes on the theme file (keys it leaves out, values read as black),
    // each a complete line for standard error (yellow, ending in a line end).
    std::vector<std::string> warnings;
    bool builtin = false;  // the name chose a compiled-in theme
};

// Kinds of colorscheme_get_color.
enum ColorschemeKind : int {
    COLORSCHEME_FOREGROUND = 0,
    COLORSCHEME_USER = 1,
    COLORSCHEME_ASSISTANT = 2,
    COLORSCHEME_STATUS = 3,
    COLORSCHEME_ERROR = 4,
    COLORSCHEME_STATUS_LINE = 5,  // the same colour as COLORSCHEME_STATUS
};

// The longest theme text read from a file; Kitty themes are a few KiB.
constexpr std::size_t COLORSCHEME_FILE_MAX_BYTES = 1048576;
// A longer line is not a theme setting and is skipped.
constexpr std::size_t COLORSCHEME_LINE_MAX = 1023;
// Room for the longest escape colorscheme_get_color writes, terminator included.
constexpr std::size_t COLORSCHEME_ESCAPE_SIZE = 32;

// ---- pure functions ----

// 0 with *out set when value is six hex digits with or without a leading "#";
// otherwise -1 with *out black.
int colorscheme_parse_hex(std::string_view value, ThemeRgb *out);

// Applies the theme lines of text to *theme (colours the text does not give
// keep their values) and fills *info. 0 when at least one colour line was
// found, else -1 with *theme unchanged and *err (when given) saying why in one
// line.
int colorscheme_parse_text(std::string_view text, ColorTheme *theme, ThemeParseInfo *info, std::string *err);

// The 256-colour palette index of a colour: a grey of 232..255 when every
// channel lies less than 10 from the integer mean, else the 6x6x6 cube.
int colorscheme_rgb_to_256_index(int red, int green, int blue);

// The derived background shades of a theme.
ThemeBlends colorscheme_blend(const ColorTheme &theme);

// ---- the compiled-in themes ----

int colorscheme_builtin_count();
// The name of theme i (0 .. count - 1), or nullptr outside that range.
const char *colorscheme_builtin_name(int i);
// The Kitty text of theme i, or empty outside the range.
std::string_view colorscheme_builtin_text(int i);
// The compiled-in text a name or path selects: the file name after the last
// "/", without a trailing ".conf", compared exactly (case matters) with the
// built-in names. nullopt when it names none.
std::optional<std::string_view> colorscheme_builtin_content(std::string_view name_or_path);

// Which theme start-up loads: env_theme (VORNIX_THEME) when non-empty, else
// config_theme (the "theme" setting) when non-empty, else "tender".
std::string colorscheme_choose(const char *env_theme, const char *config_theme);

// ---- the process-wide theme ----

// Loads a built-in theme by name or a theme file by path and installs it. 0 on
// success (report->warnings may hold notes); -1 when nothing could be loaded:
// the installed colours stay as they were, the theme counts as not loaded, and
// report->error says why in one line. report may be nullptr.
int colorscheme_load(const char *name_or_path, ColorschemeReport *report);

// colorscheme_load that also writes the notes and, on failure, the reason
// followed by the fall-back notice to standard error. 0 or -1.
int colorscheme_init(const char *name_or_path);

// Start-up: loads the theme colorscheme_choose picks from VORNIX_THEME and
// config_theme (may be nullptr), logging the choice; on failure the program
// runs with the interface's fall-back colours. 0 or -1.
int colorscheme_init_from_settings(const char *config_theme);

// True after a successful load, false before any and after a failed one.
bool colorscheme_is_loaded();

// A copy of the installed colours; 0 when a theme is loaded, -1 when not (the
// copy then holds the colours of the last good load, or black).
int colorscheme_current(ColorTheme *out);

// Writes "\033[38;5;Nm" for the colour of kind (any other kind gives the
// foreground) into buf; 0, or -1 when no theme is loaded or size is below
// COLORSCHEME_ESCAPE_SIZE. The caller then uses its own fall-back colour.
int colorscheme_get_color(int kind, char *buf, std::size_t size);

// Forgets the installed theme (black, not loaded), so a test starts afresh.
void colorscheme_reset_for_testing();
