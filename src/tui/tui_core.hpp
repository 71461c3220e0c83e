#pragma once
// The full-screen interface's state and its life: setting the terminal up
// (with a fall-back terminal type when the user's has no terminfo entry),
// colour pairs from the theme, icons, the start-up banner, handing the
// terminal to another program and back, and putting it back as it was on
// every way out, a fatal signal included.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <memory>

#include "tui/tui_completion.hpp"
#include "tui/tui_history.hpp"
#include "tui/tui_input.hpp"
#include "tui/tui_paste.hpp"
#include "tui/tui_virtual_scroll.hpp"
#include "tui/window_manager.hpp"

struct CommandRegistry;
struct ConversationState;

enum TuiMode {
    TUI_MODE_NORMAL = 0,
    TUI_MODE_INSERT = 1,
    TUI_MODE_CMD = 2,
    TUI_MODE_SEARCH = 3,
    TUI_MODE_VISUAL = 4,
    TUI_MODE_FILES = 5,
    TUI_MODE_HIST = 6,
    TUI_MODE_VOICE = 7,
    TUI_MODE_CMDPAL = 8,
};

struct TuiStatus {
    std::string text;
    bool visible = false;
    bool spinner_active = false;
    int spinner_variant = 0;
    int frame_index = 0;
    // The damped spring the spinner's frame follows.
    double spring_position = 0, spring_velocity = 0;
    bool spring_started = false;
    uint64_t last_frame_ns = 0;
    // The "diffusion" reveal of a new status text.
    int reveal_state = 0;  // 0 none, 1 animating, 2 done
    uint64_t reveal_start_ns = 0;
    std::string reveal_target, reveal_shown;
    std::vector<float> reveal_threshold;
    std::vector<uint8_t> reveal_done;
    uint32_t rng = 1;
    // Token count shown on the right; refreshed after each model call, never
    // read from a database while drawing.
    int64_t token_count = 0;
};

// The answer of the vim-fugitive probe: -1 unknown, 0 no, 1 yes.
struct FugitiveProbe {
    std::mutex mutex;
    int available = -1;
    bool started = false;
};

// The vim-style modes around the input line.
struct TuiModes {
    std::string command = ":";   // the CMD line, always starting with ":"
    std::string search;          // the SEARCH line being typed
    int search_direction = 1;    // 1 forward ("/"), -1 backward ("?")
    std::string last_search;     // the pattern n and N repeat; empty when none
    char pending = 0;            // a prefix key waiting for its second key: g, z, m or '
    int64_t marks[26];           // top line of each mark, -1 when unset
    // VISUAL mode: whole lines from the anchor to the cursor (either order).
    bool visual_active = false;
    int64_t visual_anchor = 0;
    int64_t visual_cursor = 0;
    bool visual_pending_g = false;
    TuiModes() {
        for (int64_t &m : marks)
            m = -1;
    }
};

struct TuiState {
    WindowManager wm;
    ConversationView conv;
    TuiInput input;
    TuiStatus status;
    TuiHistory history;
    TuiPaste paste;
    TuiModes modes;
    // The popup that follows a ";" or ":" line, and the Ctrl+K palette.
    CompletionPopup completion;
    CommandPalette palette;
    // The slash commands they offer (set by the owner of the registry).
    const CommandRegistry *commands = nullptr;
    int mode = TUI_MODE_INSERT;
    ConversationState *state = nullptr;
    int input_box_style = 0;
    int thinking_style = 0;
    int mascot_style = 0;
    // The vim-fugitive probe's answer, shared with the probe's thread, which
    // is never waited for (vim may take seconds to answer).
    std::shared_ptr<FugitiveProbe> fugitive;
    int64_t last_handled_rows = 0, last_handled_cols = 0;
    uint64_t last_resize_ns = 0;
    int64_t pending_rows = 0, pending_cols = 0;
    bool initialized = false;
    bool suspended = false;
    bool colors = false;
    bool default_colors = false;  // the terminal's own background is usable
    uint32_t random_seed = 0;
    std::string last_title;
};

// Set by the SIGWINCH handler, read and cleared by the event loop.
extern volatile sig_atomic_t g_resize_flag;
// Set when the terminal sends SGR mouse reports that the interface parses
// itself (curses does not turn them into KEY_MOUSE).
extern bool g_raw_sgr_mouse;

// Sets the terminal up and fills tui; 0 or -1 (a message on standard error
// says why the terminal could not be used).
int tui_init(TuiState *tui, ConversationState *state);
// Restores the terminal and frees everything; safe to call twice.
void tui_cleanup(TuiState *tui);
// Hands the terminal to another program and takes it back; 0 or -1.
int tui_suspend(TuiState *tui);
int tui_resume(TuiState *tui);
// Colour pairs from the current theme (the basic colours without one).
void tui_reload_colors(TuiState *tui);

// Icons: Nerd Font glyphs unless VORNIX_NO_NERD_FONT turns them off.
bool tui_is_nerd_font_enabled();
const char *tui_icon_assistant();
const char *tui_icon_user();
const char *tui_icon_reasoning_open();
const char *tui_icon_reasoning_close();
const char *tui_icon_command();
const char *tui_icon_tool();
const char *tui_icon_success();
const char *tui_icon_error();
const char *tui_icon_warning();
const char *tui_icon_active();
const char *tui_icon_pending();
const char *tui_icon_goal();
const char *tui_icon_folder();
// Whether text starts with one of the tool-status icons (and, with
// require_blank, a blank after it).
bool tui_prefix_has_tool_icon(const char *text, bool require_blank);
const char *tui_mode_label(int mode);

// The program's name on screen: "vornix", or "dravn" with DRAVN_MODE=1.
const char *tui_program_name();

// The background probe for vim-fugitive (bounded; never reads the terminal).
void tui_start_vim_fugitive_check(TuiState *tui);
int tui_get_vim_fugitive_available(TuiState *tui);

// Monotonic clock in nanoseconds.
uint64_t tui_now_ns();
