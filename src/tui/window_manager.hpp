#pragma once
// The four regions of the full screen and their ncurses windows: the
// conversation viewport at the top, one spare row, the optional todo banner,
// the input box and the one-row status line at the bottom. The layout is a
// pure computation (window_manager_layout) so that it can be checked for any
// terminal size without a terminal; the rest creates, recreates and refreshes
// the windows.
//
// The conversation viewport is an ordinary window exactly as tall as what is
// visible: the conversation view draws only the rows on screen into it, so the
// cost of a frame does not depend on how long the conversation is and no pad
// ever meets ncurses' 16-bit coordinate limit.

#include <curses.h>

struct WindowLayoutConfig {
    int min_conversation_height = 5;
    int min_input_height = 2;
    int max_input_height = 5;
    int status_height = 1;
    int spare_rows = 1;
    int right_padding = 0;
    int max_todo_height = 5;
};

// What calculate_layout decides for one screen.
struct WindowLayout {
    int viewport_height = 0;
    int status_height = 0;   // 0 when there is no room for the status line
    int input_height = 0;
    int todo_height = 0;
    int input_y = 0;
    int status_y = 0;
    int todo_y = 0;
};

struct WindowManager {
    int screen_cols = 0;
    int screen_rows = 0;
    WindowLayoutConfig config;
    WindowLayout layout;
    WINDOW *conversation = nullptr;
    WINDOW *status = nullptr;
    WINDOW *input = nullptr;
    WINDOW *todo = nullptr;
    int wanted_input_height = 2;  // before clamping to the screen
    // Rows the input window may take beyond the usual fifth of the screen
    // (the command palette, the completion popup); 0 = the usual limit.
    int input_height_limit = 0;
    int wanted_todo_height = 0;
    int initialized = 0;
};

// The layout for a screen of rows lines with the given input and todo heights
// (pure; any values, including 0 and negatives, give a usable answer).
WindowLayout window_manager_layout(const WindowLayoutConfig &config, int rows, int input_height,
                                   int todo_height);
// The largest input box for a screen: rows / 5, or 2 on screens below 10 rows.
int window_manager_max_input_height(int rows);

// Creates the windows for the current screen (LINES x COLS); 0 or -1.
int window_manager_init(WindowManager *wm, const WindowLayoutConfig *config);
void window_manager_destroy(WindowManager *wm);
// Takes the new screen size and recreates every window; 0 or -1.
int window_manager_resize_screen(WindowManager *wm, int rows, int cols);
// Asks for an input box of rows lines (clamped); 0, or -1 when a window could
// not be recreated. Unchanged heights do nothing.
int window_manager_resize_input(WindowManager *wm, int rows);
int window_manager_show_todo_window(WindowManager *wm, int rows);
void window_manager_hide_todo_window(WindowManager *wm);
// Width the conversation text wraps at.
int window_manager_view_width(const WindowManager *wm);
// Queues every window for the next doupdate, in a fixed order, and updates.
void window_manager_refresh_all(WindowManager *wm);
