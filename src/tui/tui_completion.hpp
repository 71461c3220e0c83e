#pragma once
// Command completion in the input line: the popup that follows what is typed
// (";" lists slash commands, ":" vim commands, ":!" shell commands), Tab
// completion of a "/" or ":" line, and the command palette (Ctrl+K on an
// empty line). The matching and the key handling are pure functions of the
// text, so each key's effect can be checked without a terminal; the drawers
// put the result into a curses window the caller owns.

#include <string>
#include <string_view>
#include <vector>

#include "tui/overlay_list.hpp"
#include "tui/tui_input.hpp"

struct CommandRegistry;
struct CommandDefinition;

inline constexpr size_t COMPLETION_MAX_MATCHES = 32;
inline constexpr size_t COMPLETION_MAX_SHELL_MATCHES = 64;
// The typed pattern is kept to this many bytes (no name is longer).
inline constexpr size_t COMPLETION_PATTERN_MAX = 63;
// Items the popup shows at once; the selection scrolls through the rest.
inline constexpr int COMPLETION_MAX_VISIBLE = 6;
// The palette needs this many rows of the input window.
inline constexpr int COMPLETION_PALETTE_MIN_ROWS = 12;

// Colour pairs of the popup and the palette (the theme fills them).
inline constexpr int COMPLETION_PAIR_BACKGROUND = 1;
inline constexpr int COMPLETION_PAIR_TITLE = 4;
inline constexpr int COMPLETION_PAIR_CURSOR = 6;
inline constexpr int COMPLETION_PAIR_SELECTED = 11;
inline constexpr int COMPLETION_PAIR_ITEM = 17;

enum CompletionKind : int {
    COMPLETION_KIND_SLASH = 0,  // ";" line: slash command names
    COMPLETION_KIND_VIM = 1,    // ":" line: vim commands, or shell commands after ":!"
};

struct CompletionPopup {
    bool active = false;
    std::vector<std::string> matches;  // names without their leading character
    int selected = 0;
    int kind = COMPLETION_KIND_SLASH;
    bool shell = false;  // the matches are shell commands (":!" line)
    std::string pattern;
    // Esc closed the popup over this text: it stays closed until the text
    // changes, though the popup is recomputed at every redraw.
    bool dismissed = false;
    std::string dismissed_input;
};

// The registered slash command names that begin with pattern (all of them
// for an empty pattern), in registry order, at most COMPLETION_MAX_MATCHES.
// Empty without a registry.
std::vector<std::string> tui_find_slash_command_matches(const CommandRegistry *registry, std::string_view pattern);
// The vim commands (q, quit, w, write, wq, noh, nohlsearch, wrap, nowrap,
// clear, help, vim, git) that begin with pattern, in that order.
std::vector<std::string> tui_find_command_matches(std::string_view pattern);
// The shell commands of the fixed list that begin with pattern, in list
// order, at most COMPLETION_MAX_SHELL_MATCHES.
std::vector<std::string> tui_find_bash_command_matches(std::string_view pattern);

// Recomputes the popup for the input line (run at every redraw of the input
// in INSERT mode). The popup opens with at least one match; the selection
// stays where it was while the same list is shown, else it goes to the first
// match. Any other line closes it.
void update_cmd_autocomplete(CompletionPopup *popup, std::string_view input, const CommandRegistry *registry);
// Closes the popup and keeps it closed until the input line changes.
void tui_completion_dismiss(CompletionPopup *popup, std::string_view input);

// What a key did to an open popup.
enum CompletionKeyResult : int {
    COMPLETION_KEY_NOT_HANDLED = 0,  // not a popup key, or no popup: the caller handles it
    COMPLETION_KEY_HANDLED = 1,      // redraw the input
    COMPLETION_KEY_SUBMIT = 2,       // the line is complete: submit it
};

// Handles a key while the popup is open with matches. Tab puts the selected
// match and a blank after the leading ";" or ":" (":!" for shell commands),
// replacing the rest of the line, and keeps the popup; Enter does the same
// without the blank, closes the popup and asks to submit; Esc closes it; Down
// and Up move the selection, wrapping at either end.
int tui_completion_popup_key(CompletionPopup *popup, TuiInput *in, OverlayKey key);

// Tab in INSERT mode on a "/" or ":" line with no popup open: a single
// candidate for the word before the cursor replaces it. 0 when one was
// applied, -1 when there was none or several (the caller beeps).
int tui_handle_tab_completion(TuiInput *in, const CommandRegistry *registry);
// Replaces the word before the cursor (back to a blank, tab, "!" or ":") with
// match and puts the cursor after it.
void apply_completion(TuiInput *in, std::string_view match);

// Item rows the popup shows: its matches, at most COMPLETION_MAX_VISIBLE and
// at most max_rows (the screen rows left); 0 when it is closed.
int tui_completion_popup_visible(const CompletionPopup *popup, int max_rows);
// Rows the popup adds to the input box: its items and a separator row, or 0.
int tui_completion_popup_height(const CompletionPopup *popup, int max_rows);
// The popup's item rows as drawn (" /name", " :name" or " !name"), the
// selected one kept in view, at most visible of them; first_index receives
// the index of the first (may be nullptr).
std::vector<std::string> tui_completion_popup_lines(const CompletionPopup *popup, int visible, int *first_index);
// Draws visible items from window row top, in width columns from column
// left (a framed box passes the column inside its frame), then the separator
// row; the selected item bold in COMPLETION_PAIR_SELECTED, the rest and the
// separator in COMPLETION_PAIR_ITEM (colors false: the terminal's own). The
// rows drawn (0 with nothing to show), or -1 when win is null.
int tui_completion_popup_draw(WINDOW *win, const CompletionPopup *popup, int top, int left, int width,
                              int visible, bool colors = true);

// The command palette: a filter typed over the registered commands.
struct CommandPalette {
    std::string filter;
    int selected = 0;
};

// Empties the filter and selects the first command.
void tui_completion_palette_reset(CommandPalette *palette);
// The commands whose name or description contains the filter, ignoring case,
// in registry order, at most COMPLETION_MAX_MATCHES.
std::vector<const CommandDefinition *> tui_completion_palette_matches(const CommandPalette *palette,
                                                                      const CommandRegistry *registry);
// Handles a key in CMDPAL mode: OVERLAY_KEY_SELECT with *chosen set to the
// selected command's name (Enter on a match), OVERLAY_KEY_CANCEL (Esc,
// Ctrl+C, or Enter with nothing to select; the palette is reset), or
// OVERLAY_KEY_HANDLED (filter edits and Up/Down, which wrap).
int tui_completion_palette_key(CommandPalette *palette, const CommandRegistry *registry, OverlayKey key,
                               std::string *chosen);
// Draws the palette over the whole of win (at least COMPLETION_PALETTE_MIN_ROWS
// rows), clamping the selection to the last match, leaves the cursor after
// the filter and queues win for the next screen update. 0, or -1 when win is
// null or too small.
int tui_completion_palette_draw(WINDOW *win, CommandPalette *palette, const CommandRegistry *registry,
                                bool colors = true);
