#pragma once
// The theme explorer behind /themes: a window over the whole screen with the
// compiled-in themes listed on the left and, on the right, a preview of the
// highlighted one. The preview reads its colours from that theme's own text,
// not from the loaded theme, so a theme can be seen before it is chosen.
//
// The key handling is separate from the terminal: it moves the selection
// and says whether to go on, select or cancel, so it runs without a screen.

#include <functional>
#include <string>
#include <string_view>

#include "tui/overlay_list.hpp"

// Colour pairs of the preview: the sample texts from this number up, the
// palette swatches (colours 0 to 15) from THEME_EXPLORER_PALETTE_PAIR up.
inline constexpr int THEME_EXPLORER_SAMPLE_PAIR = 100;
inline constexpr int THEME_EXPLORER_PALETTE_PAIR = 110;

struct ThemeExplorer {
    OverlayWindowPtr win;
    int selected = 0;     // index of the highlighted theme
    int scroll = 0;       // index of the first theme shown
    int rows = 0;         // the window's size
    int cols = 0;
    int list_width = 0;   // columns of the list on the left (cols / 3)
    std::string selected_name;  // set when a theme is chosen
    // Whether the preview may install its colour pairs (a terminal with 256
    // colours), and the background they use (-1: the terminal's own).
    bool colors = false;
    short background = -1;
    // Called once per loop turn while the explorer waits for a key (the CPU
    // watchdog's heartbeat); may be empty.
    std::function<void()> tick;
};

// The number of themes listed (the compiled-in ones).
int theme_explorer_get_theme_count();
// The name of theme index, or nullptr outside 0 .. count - 1.
const char *theme_explorer_get_theme_name(int index);

// The 256-colour palette index the theme text gives ANSI colour ansi (0..15)
// or, with -1, the foreground. A key the text does not set gives ansi itself
// (7 for the foreground); a value that is not a colour reads as black, as the
// theme loader reads it.
int theme_explorer_get_theme_color_256(std::string_view theme_text, int ansi);

// Sets the window size the list and the keys work with (list width, rows per
// page) and keeps the selection visible. Needs no terminal.
void theme_explorer_set_size(ThemeExplorer *ex, int rows, int cols);

// One key (a wgetch code): OVERLAY_KEY_SELECT with selected_name set,
// OVERLAY_KEY_CANCEL, or OVERLAY_KEY_HANDLED after moving the selection (or
// ignoring the key). Needs no terminal.
int theme_explorer_handle_key(ThemeExplorer *ex, int key);

// Opens the window over the whole screen; 0, or -1 when it cannot be
// created (logged).
int theme_explorer_init(ThemeExplorer *ex);
// Draws the list and the preview into the window (no screen update).
void theme_explorer_render(ThemeExplorer *ex);
// Shows the explorer and handles its keys: 1 when a theme was chosen, 0 when
// cancelled, -1 when the window is not open.
int theme_explorer_run(ThemeExplorer *ex);
// The chosen theme's name, or nullptr when none was chosen.
const char *theme_explorer_get_selected(const ThemeExplorer *ex);
// Removes the window; safe to call twice.
void theme_explorer_cleanup(ThemeExplorer *ex);
