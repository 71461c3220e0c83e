#include "tui/window_manager.hpp"

#include <algorithm>

#include "util/logger.hpp"

WindowLayout window_manager_layout(const WindowLayoutConfig &config, int rows, int input_height,
                                   int todo_height) {
    WindowLayout out;
    if (rows <= 0)
        return out;
    int input = std::max(1, input_height);
    // The input box leaves at least one row for the rest, unless the screen has only one row.
    if (input >= rows)
        input = rows == 1 ? 1 : rows - 1;
    int remaining = rows - input;
    if (remaining < 0)
        remaining = 0;
    int todo = std::clamp(todo_height, 0, config.max_todo_height);
    // The banner only takes rows the conversation can spare.
    if (remaining - todo - config.spare_rows < config.min_conversation_height)
        todo = 0;
    int viewport = std::max(0, remaining - todo - config.spare_rows);
    int status = config.status_height;
    // Without a status line, its row stays in the viewport.
    if (viewport - status < config.min_conversation_height) {
        LOG_DEBUG("[WM] No space for status window (screen_h=%d, input_h=%d, todo_h=%d)", rows, input, todo);
        status = 0;
    } else {
        viewport -= status;
    }
    out.viewport_height = viewport;
    out.status_height = status;
    out.input_height = input;
    out.todo_height = todo;
    out.input_y = std::max(0, rows - input - status);
    out.status_y = out.input_y + input;
    out.todo_y = std::max(0, out.input_y - todo);
    return out;
}

// For example, 9 rows give 2 and 40 rows give 8.
int window_manager_max_input_height(int rows) { return rows < 10 ? 2 : rows / 5; }

namespace {

// The pointer is reset, so a later delete or null check finds nothing.
void delete_window(WINDOW *&w) {
    if (w)
        delwin(w);
    w = nullptr;
}

int input_limit(const WindowManager *wm) {
    // The limit is never below min_input_height, which std::clamp needs as its lower bound.
    int limit = std::max(wm->config.min_input_height, wm->config.max_input_height);
    return std::max(limit, wm->input_height_limit);
}

void apply_layout(WindowManager *wm) {
    // Only the layout gets the clamped value; wanted_input_height keeps what was asked.
    int input = std::clamp(wm->wanted_input_height, wm->config.min_input_height, input_limit(wm));
    wm->layout = window_manager_layout(wm->config, wm->screen_rows, input, wm->wanted_todo_height);
    LOG_DEBUG("[WM] Layout: screen=%dx%d, conv_viewport=%d, status=%d, todo=%d, input=%d", wm->screen_cols,
              wm->screen_rows, wm->layout.viewport_height, wm->layout.status_height, wm->layout.todo_height,
              wm->layout.input_height);
}

// Recreates every window for the current layout. The conversation window is
// at least one row so that drawing code never meets a missing window, even on
// a screen with no room for it (it is then hidden under the input box).
int create_windows(WindowManager *wm) {
    delete_window(wm->conversation);
    delete_window(wm->status);
    delete_window(wm->input);
    delete_window(wm->todo);
    const WindowLayout &l = wm->layout;
    // The conversation window is narrower by right_padding, the same width
    // window_manager_view_width reports.
    int cols = std::max(1, wm->screen_cols - wm->config.right_padding);
    wm->conversation = newwin(std::max(1, l.viewport_height), cols, 0, 0);
    if (!wm->conversation) {
        LOG_ERROR("[WM] Failed to create conversation window");
        return -1;
    }
    wm->input = newwin(std::max(1, l.input_height), std::max(1, wm->screen_cols), l.input_y, 0);
    if (!wm->input) {
        LOG_ERROR("[WM] Failed to create input window");
        // Conversation and input windows exist together or not at all.
        delete_window(wm->conversation);
        return -1;
    }
    keypad(wm->input, TRUE);
    if (l.status_height > 0) {
        wm->status = newwin(l.status_height, std::max(1, wm->screen_cols), l.status_y, 0);
        if (!wm->status) {
            LOG_WARN("[WM] Failed to create status window, continuing without it");
            wm->layout.status_height = 0;
        }
    }
    if (l.todo_height > 0) {
        wm->todo = newwin(l.todo_height, std::max(1, wm->screen_cols), l.todo_y, 0);
        if (!wm->todo) {
            LOG_WARN("[WM] Failed to create TODO window");
            wm->layout.todo_height = 0;
        }
    }
    return 0;
}

}  // namespace

int window_manager_init(WindowManager *wm, const WindowLayoutConfig *config) {
    if (!wm) {
        LOG_ERROR("[WM] NULL window manager passed to init");
        return -1;
    }
    if (config)
        wm->config = *config;
    // LINES and COLS are curses globals, only valid once curses has been started.
    wm->screen_rows = LINES;
    wm->screen_cols = COLS;
    wm->wanted_input_height = wm->config.min_input_height;
    wm->wanted_todo_height = 0;
    apply_layout(wm);
    LOG_INFO("[WM] Initializing window manager (screen=%dx%d)", wm->screen_cols, wm->screen_rows);
    if (create_windows(wm) != 0)
        return -1;
    wm->initialized = 1;
    LOG_INFO("[WM] Window manager initialized successfully");
    return 0;
}

void window_manager_destroy(WindowManager *wm) {
    if (!wm)
        return;
    delete_window(wm->conversation);
    delete_window(wm->status);
    delete_window(wm->input);
    delete_window(wm->todo);
    wm->initialized = 0;
}

int window_manager_resize_screen(WindowManager *wm, int rows, int cols) {
    if (!wm || !wm->initialized) {
        LOG_ERROR("[WM] Cannot resize uninitialized window manager");
        return -1;
    }
    LOG_INFO("[WM] Screen resized from %dx%d to %dx%d", wm->screen_cols, wm->screen_rows, cols, rows);
    wm->screen_rows = std::max(1, rows);
    wm->screen_cols = std::max(1, cols);
    // The allowed input height follows the new screen height, overriding the configured value.
    wm->config.max_input_height = window_manager_max_input_height(wm->screen_rows);
    apply_layout(wm);
    if (create_windows(wm) != 0)
        return -1;
    LOG_INFO("[WM] Screen resize complete");
    return 0;
}

int window_manager_resize_input(WindowManager *wm, int rows) {
    if (!wm || !wm->initialized) {
        LOG_ERROR("[WM] Cannot resize input on uninitialized window manager");
        return -1;
    }
    int wanted = std::clamp(rows, wm->config.min_input_height, input_limit(wm));
    if (wanted == wm->wanted_input_height)
        return 0;
    LOG_DEBUG("[WM] Resizing input window from %d to %d lines", wm->wanted_input_height, wanted);
    wm->wanted_input_height = wanted;
    apply_layout(wm);
    return create_windows(wm);
}

int window_manager_show_todo_window(WindowManager *wm, int rows) {
    if (!wm || !wm->initialized) {
        LOG_ERROR("[WM] Cannot show TODO window on uninitialized window manager");
        return -1;
    }
    int wanted = std::clamp(rows, 1, wm->config.max_todo_height);
    // Both the laid-out height and the window are checked. A banner that the layout dropped for
    // lack of room (height 0, no window) is laid out again.
    if (wm->todo && wm->layout.todo_height == wanted)
        return 0;
    wm->wanted_todo_height = wanted;
    apply_layout(wm);
    return create_windows(wm);
}

void window_manager_hide_todo_window(WindowManager *wm) {
    // If the banner is already hidden, nothing is rebuilt.
    if (!wm || !wm->initialized || wm->wanted_todo_height == 0)
        return;
    LOG_DEBUG("[WM] Hiding TODO window");
    wm->wanted_todo_height = 0;
    apply_layout(wm);
    create_windows(wm);
}

int window_manager_view_width(const WindowManager *wm) {
    if (!wm)
        return 80;
    return std::max(1, wm->screen_cols - wm->config.right_padding);
}

void window_manager_refresh_all(WindowManager *wm) {
    if (!wm || !wm->initialized)
        return;
    if (wm->conversation && wm->layout.viewport_height > 0)
        wnoutrefresh(wm->conversation);
    // The spare rows between the viewport and the windows below it.
    int first_spare = wm->layout.viewport_height;
    int last_spare = (wm->todo ? wm->layout.todo_y : wm->layout.input_y) - 1;
    for (int y = first_spare; y <= last_spare && y < wm->screen_rows; ++y) {
        move(y, 0);
        clrtoeol();
    }
    // Copying stdscr covers the conversation area of the virtual screen, so the conversation is
    // copied again afterwards. The banner, status and input are copied last, and doupdate writes
    // the combined screen once.
    wnoutrefresh(stdscr);
    if (wm->conversation && wm->layout.viewport_height > 0)
        wnoutrefresh(wm->conversation);
    if (wm->todo)
        wnoutrefresh(wm->todo);
    if (wm->status)
        wnoutrefresh(wm->status);
    if (wm->input)
        wnoutrefresh(wm->input);
    doupdate();
}
