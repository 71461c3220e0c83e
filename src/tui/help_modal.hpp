#pragma once
// The help modal (/help): a scrollable table of the commands, the keys of
// every input mode and the environment variables, shown over the interface
// while it waits for its own keys.

#include <functional>
#include <span>

#include "tui/overlay_list.hpp"

// One row of the table: a section title, or a key and what it does.
struct HelpRow {
    const char *section;  // non-null: a title row
    const char *key;
    const char *description;
};

// The whole table, in display order.
std::span<const HelpRow> help_modal_content();

struct HelpModal {
    OverlayWindowPtr win;
    OverlayRect rect;
    int scroll = 0;
    bool active = false;
    int lines = 0;  // rows of the table
    bool colors = true;
    // Called once per loop turn while the modal waits for a key (the CPU
    // watchdog's heartbeat); may be empty.
    std::function<void()> tick;
};

void help_modal_init(HelpModal *hm);
// Where the modal goes on a screen of rows x cols.
OverlayRect help_modal_geometry(int rows, int cols);
// Table rows that fit (height - 4, at least 1).
int help_modal_visible_rows(const HelpModal *hm);

// Opens the window; 0, or -1 when it cannot be created (logged).
int help_modal_show(HelpModal *hm, int rows, int cols);
// What the modal shows now.
OverlayFrame help_modal_frame(const HelpModal *hm);
// Draws the modal and updates the screen.
void help_modal_render(HelpModal *hm);
// Scrolls or closes for one key (a wgetch code): 1 when the key closes the modal, else 0.
int help_modal_handle_key(HelpModal *hm, int key);
// Removes the window.
void help_modal_close(HelpModal *hm);
void help_modal_cleanup(HelpModal *hm);
// Shows the modal and handles its keys until it is closed: 0, or -1 when it
// cannot be shown.
int help_modal_run(HelpModal *hm, int rows, int cols);
