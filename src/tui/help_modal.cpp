/*
 * Shows a scrollable, modal help pop-up built from a fixed table of section headings and
 * key/description rows. help_modal_show sizes and opens the window and resets scrolling.
 * help_modal_frame turns the current scroll offset into visible rows plus a footer that reports
 * the position, and help_modal_handle_key moves that offset within 0..max_scroll. help_modal_run
 * owns the loop of render, tick and key until a closing key or a dead terminal, then closes the
 * window.
 */
#include "tui/help_modal.hpp"

#include <curses.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// The key column is padded to this many display columns so every description starts at the same
// column.
constexpr int k_key_columns = 22;
constexpr int k_description_column = 26;
constexpr int k_title_pair = 3;
constexpr int k_key_pair = 2;

// A row with section set is a heading drawn bold; the others are a key and a description. The
// empty keys in the tips section are padded to blanks so their text lines up with the
// descriptions. lines is this table's length.
const HelpRow k_help_content[] = {
    {" COMMANDS", nullptr, nullptr},
    {nullptr, "/help", "Show this help dialog"},
    {nullptr, "/clear", "Clear the conversation history"},
    {nullptr, "/exit, /quit", "Exit the program"},
    {nullptr, "/add-dir <path>", "Add a working directory for the tools"},
    {nullptr, "/themes", "Browse and preview colour themes"},
    {nullptr, "/settings", "Open the settings menu"},
    {nullptr, "/provider", "List, switch or edit providers"},
    {nullptr, "/config", "Show the active configuration"},
    {nullptr, "/voice", "Dictate the input by voice"},
    {nullptr, "/vim", "Edit the input in vim"},
    {nullptr, "/dump [file-path]", "Dump conversation to file"},
    {" MODE SWITCHING", nullptr, nullptr},
    {nullptr, "Esc / Ctrl+[", "Normal mode (scroll the conversation)"},
    {nullptr, "i", "Insert mode (type a message)"},
    {nullptr, ":", "Command mode (vim-style commands)"},
    {nullptr, "/ or ?", "Search the conversation forward / backward"},
    {nullptr, "v or V", "Visual mode (select lines to copy)"},
    {nullptr, "Shift+Tab", "Toggle Plan mode (read-only tools)"},
    {" INSERT MODE", nullptr, nullptr},
    {nullptr, "Enter", "Send the message"},
    {nullptr, "Ctrl+C", "Cancel the running request or tool"},
    {nullptr, "Ctrl+D", "Quit"},
    {nullptr, "Ctrl+F", "Find a file and insert its path"},
    {nullptr, "Ctrl+R", "Search the input history"},
    {nullptr, "Tab", "Complete a /command or :command"},
    {" INSERT MODE (EDITING)", nullptr, nullptr},
    {nullptr, "Ctrl+A", "Move to the start of the line"},
    {nullptr, "Ctrl+E", "Move to the end of the line"},
    {nullptr, "Ctrl+U", "Delete to the start of the line"},
    {nullptr, "Ctrl+K", "Delete to the end (empty input: palette)"},
    {nullptr, "Ctrl+W", "Delete the word before the cursor"},
    {nullptr, "Alt+B", "Move back one word"},
    {nullptr, "Alt+F", "Move forward one word"},
    {nullptr, "Alt+D", "Delete the word after the cursor"},
    {nullptr, "Alt+Backspace", "Delete the word before the cursor"},
    {" NORMAL MODE", nullptr, nullptr},
    {nullptr, "j / Down", "Scroll down one line"},
    {nullptr, "k / Up", "Scroll up one line"},
    {nullptr, "Ctrl+D", "Scroll down half a page"},
    {nullptr, "Ctrl+U", "Scroll up half a page"},
    {nullptr, "gg", "Go to the top"},
    {nullptr, "G", "Go to the bottom"},
    {nullptr, "( / )", "Previous / next text block"},
    {nullptr, "n / N", "Next / previous search match"},
    {nullptr, "b", "Toggle the input box style"},
    {nullptr, "r", "Toggle response style (cat/border/caret/robot/bg)"},
    {nullptr, "t", "Toggle thinking style (wave/pacman)"},
    {nullptr, "T", "Toggle tool call visibility (show/hide)"},
    {" VISUAL MODE", nullptr, nullptr},
    {nullptr, "v / V", "Start selecting lines"},
    {nullptr, "j / k", "Extend the selection down / up"},
    {nullptr, "G / gg", "Extend the selection to the bottom / top"},
    {nullptr, "o", "Jump to the other end of the selection"},
    {nullptr, "y / Enter", "Copy the selection to the clipboard"},
    {nullptr, "esc", "Leave visual mode"},
    {" COMMAND MODE (:)", nullptr, nullptr},
    {nullptr, ":q, :quit", "Quit"},
    {nullptr, ":w", "Write (no-op, for vim muscle memory)"},
    {nullptr, ":wq", "Quit"},
    {nullptr, ":!<cmd>", "Run a shell command in the current directory"},
    {nullptr, ":re !<cmd>", "Insert command output into input"},
    {nullptr, ":git", "Open vim-fugitive (if installed)"},
    {" ENVIRONMENT VARIABLES", nullptr, nullptr},
    {nullptr, "VORNIX_THEME", "Color theme name or path to .conf"},
    {nullptr, "VORNIX_LOG_LEVEL", "FINE, DEBUG, INFO, WARN, ERROR"},
    {nullptr, "VORNIX_BASH_TIMEOUT", "Bash command timeout (default: 30s)"},
    {nullptr, "VORNIX_MCP_ENABLED", "Enable MCP tool servers (1/0)"},
    {nullptr, "OPENAI_MODEL", "Model name override"},
    {nullptr, "VORNIX_DB_PATH", "Database path for API history"},
    {" TIPS", nullptr, nullptr},
    {nullptr, "", "Token usage stats shown in status bar (Normal mode)"},
    {nullptr, "", "API history stored in ./.vornix/api_calls.db"},
    {nullptr, "", "Themes: tender, dracula, gruvbox-dark, solarized-dark, atom-one-light"},
    {nullptr, "", "Light themes: pencil-light, solarized-light, tomorrow"},
    {nullptr, "", "MCP servers configured in ~/.vornix/"},
};

// The largest scroll that still fills the view: 80 lines in 16 visible rows give 64, and a table
// that fits gives 0.
int max_scroll(const HelpModal *hm) { return std::max(0, hm->lines - help_modal_visible_rows(hm)); }

// Cuts text to at most columns display columns on a character boundary, and pads with spaces only
// when pad is set; a negative width gives an empty string.
std::string fit_columns(std::string_view text, int columns, bool pad) {
    std::string out(utf8_head_columns(text, (size_t)std::max(columns, 0)));
    if (pad) {
        size_t used = utf8_display_width(out);
        if (used < (size_t)columns)
            out.append((size_t)columns - used, ' ');
    }
    return out;
}

}  // namespace

std::span<const HelpRow> help_modal_content() { return k_help_content; }

void help_modal_init(HelpModal *hm) {
    hm->win.reset();
    hm->rect = {};
    hm->scroll = 0;
    hm->active = false;
    hm->lines = (int)help_modal_content().size();
}

// Width is 80% of the columns from 75 columns up, else 60, then capped at cols - 4 and at 90. 100
// columns give 80 at x 10, and 200 give 90. Height is 80% from 25 rows up (40 rows: 32 at y 4),
// else 20 while rows - 3 > 20 (24 rows: y 2), else rows - 4 at y 2.
OverlayRect help_modal_geometry(int rows, int cols) {
    OverlayRect r;
    r.width = cols * 80 > 5984 ? cols * 80 / 100 : 60;
    r.width = std::min({r.width, cols - 4, 90});
    r.x = (cols - r.width) / 2;
    if (rows * 80 > 1984) {
        r.height = rows * 80 / 100;
        if (r.height < rows - 3) {
            r.y = (rows - r.height) / 2;
        } else {
            r.height = rows - 4;
            r.y = 2;
        }
    } else if (rows - 3 > 20) {
        r.height = 20;
        r.y = (rows - 20) / 2;
    } else {
        r.height = rows - 4;
        r.y = 2;
    }
    return r;
}

int help_modal_visible_rows(const HelpModal *hm) { return std::max(hm->rect.height - 4, 1); }

// lines is refilled here too, so show works on a state that was never passed to help_modal_init. A
// failed window creation returns before any state changes.
int help_modal_show(HelpModal *hm, int rows, int cols) {
    if (hm->lines == 0)
        hm->lines = (int)help_modal_content().size();
    OverlayRect rect = help_modal_geometry(rows, cols);
    OverlayWindowPtr win = overlay_window_create(rect);
    if (!win) {
        LOG_ERROR("[HelpModal] Failed to create popup window");
        return -1;
    }
    hm->win = std::move(win);
    hm->rect = rect;
    hm->scroll = 0;
    hm->active = true;
    LOG_DEBUG("[HelpModal] Opened (popup=%dx%d at %d,%d)", rect.width, rect.height, rect.x, rect.y);
    return 0;
}

OverlayFrame help_modal_frame(const HelpModal *hm) {
    OverlayFrame f;
    int w = hm->rect.width, h = hm->rect.height;
    f.height = h;
    f.width = w;
    f.colors = hm->colors;
    f.border_pair = 0;
    f.title = " Help ";
    f.title_col = w <= 7 ? 1 : (w - 6) / 2;
    f.footer_col = 2;
    int visible = help_modal_visible_rows(hm);
    int top = max_scroll(hm);
    // The last branch runs only when lines exceed visible, so top is at least 1 and the division
    // is defined: scroll 32 of top 64 shows 50%.
    if (hm->lines <= visible)
        f.footer = " Press q, ESC, or Enter to close ";
    else if (hm->scroll <= 0)
        f.footer = " j/\xE2\x86\x93:Down  k/\xE2\x86\x91:Up  q/ESC/Enter:Close  [Top] ";
    else if (hm->scroll >= top)
        f.footer = " j/\xE2\x86\x93:Down  k/\xE2\x86\x91:Up  q/ESC/Enter:Close  [Bottom] ";
    else
        f.footer = string_printf(" j/\xE2\x86\x93:Down  k/\xE2\x86\x91:Up  q/ESC/Enter:Close  [%d%%] ",
                                 hm->scroll * 100 / top);

    std::span<const HelpRow> content = help_modal_content();
    f.rows.push_back({});  // the table starts on window row 2
    // Rows are picked from the table by scroll; the leading empty row pushes the first one down a
    // row.
    for (int i = hm->scroll; i < (int)content.size() && i < hm->scroll + visible; ++i) {
        const HelpRow &r = content[(size_t)i];
        RenderRow row;
        row.spans.push_back({" ", 0, 0});
        if (r.section) {
            row.spans.push_back({r.section, overlay_pair(hm->colors, k_title_pair), RENDER_BOLD});
        } else {
            row.spans.push_back({fit_columns(r.key, k_key_columns, true), overlay_pair(hm->colors, k_key_pair), 0});
            row.spans.push_back({"  ", 0, 0});
            // Descriptions are cut to w - 28 columns so they end inside the pop-up after the
            // lead-in, the 22-column key and the gap.
            row.spans.push_back({fit_columns(r.description, w - 28, false), 0, 0});
        }
        f.rows.push_back(std::move(row));
    }
    return f;
}

// doupdate pushes the drawing to the screen at once, because help_modal_run blocks in its own key
// loop and no outer frame would flush it.
void help_modal_render(HelpModal *hm) {
    if (!hm->active || !hm->win)
        return;
    try {
        overlay_frame_draw(hm->win.get(), help_modal_frame(hm));
    } catch (const std::exception &) {
        LOG_WARN("[HelpModal] Out of memory drawing the help");
    }
    doupdate();
}

// Returns 1 for keys that close the help, else 0 after clamping scroll into 0..top. Half-page
// moves use half the visible rows, at least 1: 16 rows move 8. A single 'g' goes to the top.
int help_modal_handle_key(HelpModal *hm, int key) {
    int top = max_scroll(hm);
    int half = std::max(help_modal_visible_rows(hm) / 2, 1);
    switch (key) {
    case '\n': case '\r': case KEY_ENTER: case 27: case 'q': return 1;
    case 'j': case KEY_DOWN: hm->scroll = std::min(hm->scroll + 1, top); break;
    case 'k': case KEY_UP: hm->scroll = std::max(hm->scroll - 1, 0); break;
    case 4: case KEY_NPAGE: hm->scroll = std::min(hm->scroll + half, top); break;   // Ctrl+D
    case 21: case KEY_PPAGE: hm->scroll = std::max(hm->scroll - half, 0); break;    // Ctrl+U
    case 'g': hm->scroll = 0; break;
    case 'G': hm->scroll = top; break;
    default: break;
    }
    return 0;
}

void help_modal_close(HelpModal *hm) {
    if (!hm->active)
        return;
    hm->win.reset();
    hm->active = false;
    LOG_DEBUG("[HelpModal] Closed");
}

// Safe to call on a modal that is already closed: close returns early, and the window is still
// dropped.
void help_modal_cleanup(HelpModal *hm) {
    help_modal_close(hm);
    hm->win.reset();
}

int help_modal_run(HelpModal *hm, int rows, int cols) {
    if (help_modal_show(hm, rows, cols) != 0)
        return -1;
    // Wake up now and then even without keys, so that tick keeps beating.
    wtimeout(hm->win.get(), 100);
    // Counts consecutive ERR results from wgetch that came back in under 10 ms. A normal 100 ms
    // timeout is slower and resets it, so only 100 instant failures in a row end the loop.
    int quick_errors = 0;
    while (hm->active) {
        help_modal_render(hm);
        if (hm->tick)
            hm->tick();
        auto asked = std::chrono::steady_clock::now();
        int key = wgetch(hm->win.get());
        if (key == ERR) {
            // A terminal that is gone answers at once, every time: stop
            // instead of spinning.
            bool quick = std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(10);
            quick_errors = quick ? quick_errors + 1 : 0;
            if (quick_errors >= 100) {
                LOG_WARN("[HelpModal] No keys can be read; closing");
                break;
            }
            continue;
        }
        quick_errors = 0;
        if (help_modal_handle_key(hm, key))
            break;
    }
    // Runs after both a closing key and the forced stop, so the window is always removed. The
    // result is 0 in both cases; -1 means only that the window could not be opened.
    help_modal_close(hm);
    return 0;
}
