#pragma once
// How one-shot mode draws on standard output: the frame around each tool call
// (box, compact or minimal), its status footer and the text inside it. The
// settings are read from the environment and the terminal once per process.

#include <cstddef>
#include <string>
#include <string_view>

// VORNIX_ONESHOT_STYLE: exactly "compact" or "minimal"; anything else is the box.
enum OneshotStyle { ONESHOT_STYLE_BOX = 0, ONESHOT_STYLE_COMPACT = 1, ONESHOT_STYLE_MINIMAL = 2 };

// Footer statuses; any other number draws the neutral icon.
enum OneshotStatus {
    ONESHOT_STATUS_SUCCESS = 0,
    ONESHOT_STATUS_ERROR = 1,
    ONESHOT_STATUS_WARNING = 2,
    ONESHOT_STATUS_PENDING = 3,
};

struct OneshotColors {
    std::string accent;       // tool colour
    std::string bold_accent;  // tool names
    std::string success;
    std::string error;
    std::string warning;
    std::string assistant;
    std::string dim;
    std::string reset;
};

struct OneshotUiSettings {
    int style = ONESHOT_STYLE_BOX;
    int width = 80;
    bool unicode = false;
    bool color = false;   // output_wants_color for standard output
    OneshotColors colors; // all empty without colour
};

// Columns of standard output's terminal (at least 40); without a terminal a
// positive COLUMNS (raised to 40), else 80. Read once and cached.
int get_terminal_width();
// True when LC_ALL or LANG names UTF-8 and TERM names a terminal known to draw
// the box characters; no TERM means no. Read once and cached.
bool check_unicode_support();

// The output settings, computed on the first call (which logs them) and the
// same for the rest of the process; colour as output_wants_color (VORNIX_COLOR,
// CLICOLOR_FORCE, NO_COLOR, whether standard output is a terminal) decides.
// Safe from any thread.
OneshotUiSettings oneshot_ui_settings();

// Lets a loaded theme replace the fall-back colours. Each argument is a
// 256-colour foreground sequence ("\033[38;5;Nm") or nullptr/empty for the
// fall-back; anything else is ignored. Takes effect for settings computed
// afterwards, so call it before the first tool is printed.
void oneshot_ui_set_theme_colors(const char *tool, const char *success, const char *error, const char *assistant);

// The icon for a status: "✓" "✗" "⚠" "○" "•" with Unicode, "[OK]" "[ERR]" "[!]"
// "[*]" "[?]" without.
const char *oneshot_ui_status_icon(int status, bool unicode);

// Prints the opening line of a tool block: a framed label in the box style,
// "→ name details " (no line end) in the others. details may be nullptr or
// empty. Always one line within the terminal's width: line breaks in the
// details show as "↵" ("\n" without Unicode) and a long label is cut, "..."
// marking the cut.
void oneshot_ui_print_tool_header(const char *name, const char *details);
// Prints the closing line of a tool block with the status icon and the summary
// (nullptr or empty for the icon alone); one line within the width, like the
// header.
void oneshot_ui_print_tool_footer(int status, const char *summary);
// Prints tool output or model text in the current style, made safe by
// terminal_safe_text (no control sequences; bidirectional controls shown as
// "\u202e" and the like); in the box style long lines wrap inside the frame.
// Nothing happens for empty text. Flushes standard output.
void oneshot_ui_print_content(std::string_view text);

// The number of UTF-8 characters in text (a stray byte counts as one); the
// frames measure columns with utf8_display_width.
size_t oneshot_ui_display_length(std::string_view text);

// Forgets the cached settings, width, Unicode support and theme colours so a
// test can change the environment and see it read again.
void oneshot_ui_reset_for_testing();
