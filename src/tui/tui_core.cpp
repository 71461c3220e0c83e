#include "tui/tui_core.hpp"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "tui/colorscheme.hpp"
#include "util/child_process.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

// Last: its macros (lines, columns...) would rewrite names in the headers above.
#include <term.h>

volatile sig_atomic_t g_resize_flag = 0;

uint64_t tui_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// ---- icons ----

bool tui_is_nerd_font_enabled() {
    static const bool enabled = [] {
        const char *v = getenv("VORNIX_NO_NERD_FONT");
        if (!v)
            return true;
        if (strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0)
            return false;
        return true;
    }();
    return enabled;
}

namespace {
const char *icon(const char *nerd, const char *plain) { return tui_is_nerd_font_enabled() ? nerd : plain; }
}  // namespace

const char *tui_icon_assistant() { return icon("\xEF\x81\xB5", "[Assistant]"); }
const char *tui_icon_user() { return icon("\xEF\x80\x87", "[User]"); }
const char *tui_icon_reasoning_open() { return icon("\xEF\x83\xAB", "<Reasoning >>>"); }
const char *tui_icon_reasoning_close() { return icon("\xEF\x80\x8C", "<<< Reasoning>"); }
const char *tui_icon_command() { return icon("\xEF\x92\x89", "[Command]"); }
const char *tui_icon_tool() { return icon("\xEF\x82\xAD", "\xE2\x97\x8F"); }
const char *tui_icon_success() { return icon("\xEF\x81\x98", "\xE2\x9C\x93"); }
const char *tui_icon_error() { return icon("\xEF\x81\x97", "\xE2\x9C\x97"); }
const char *tui_icon_warning() { return icon("\xEF\x81\xB1", "\xE2\x9A\xA0"); }
const char *tui_icon_active() { return icon("\xEF\x84\x90", "\xE2\x96\xB6"); }
const char *tui_icon_pending() { return icon("\xEF\x84\x97", "\xE2\x97\x8B"); }
const char *tui_icon_goal() { return icon("\xEF\x86\x92", "[Goal]"); }
const char *tui_icon_folder() { return icon("\xEF\x81\xBB", "\xF0\x9F\x93\x81"); }

bool tui_prefix_has_tool_icon(const char *text, bool require_blank) {
    if (!text)
        return false;
    static const char *const icons[] = {"\xE2\x97\x8F", "\xEF\x82\xAD", "\xE2\x9C\x93", "\xEF\x81\x98",
                                        "\xE2\x9C\x97", "\xEF\x81\x97", "\xE2\x9A\xA0", "\xEF\x81\xB1"};
    size_t len = strlen(text);
    if (len < (require_blank ? 4u : 3u))
        return false;
    for (const char *i : icons) {
        if (memcmp(text, i, 3) == 0)
            return !require_blank || text[3] == ' ';
    }
    return false;
}

const char *tui_mode_label(int mode) {
    static const char *const labels[] = {"NORMAL", "INSERT", "CMD", "SEARCH", "VISUAL",
                                         "FILES",  "HIST",   "VOICE", "CMDPAL"};
    if (mode < 0 || mode > 8)
        return "?";
    return labels[mode];
}

const char *tui_program_name() {
    static const char *const name = [] {
        const char *v = getenv("DRAVN_MODE");
        return (v && strcmp(v, "1") == 0) ? "dravn" : "vornix";
    }();
    return name;
}

// ---- restoring the terminal on every way out ----

namespace {

// The terminal modes before the interface touched them, for the signal path
// (which may not call into ncurses).
struct termios g_saved_termios;
volatile sig_atomic_t g_termios_saved = 0;
volatile sig_atomic_t g_screen_active = 0;

void restore_terminal_async_safe() {
    if (!g_screen_active)
        return;
    // Bracketed paste off, mouse reports off, leave the alternate screen, cursor on.
    static const char reset[] = "\033[?2004l\033[?1000l\033[?1002l\033[?1003l\033[?1006l\033[?1049l\033[?25h\r\n";
    ssize_t ignored = write(STDOUT_FILENO, reset, sizeof reset - 1);
    (void)ignored;
    if (g_termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_screen_active = 0;
}

void on_fatal_signal(int sig) {
    restore_terminal_async_safe();
    // Stops the tool process groups, restores the default action and raises
    // the signal again, so that the process ends by it.
    child_process_on_fatal_signal(sig);
}

void on_resize_signal(int) { g_resize_flag = 1; }

const int k_fatal_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig : k_fatal_signals)
        sigaction(sig, &sa, nullptr);
    struct sigaction winch {};
    winch.sa_handler = on_resize_signal;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, nullptr);
}

void restore_default_signal_handlers() {
    // The rest of the run (its goodbye, the clean-up of the stores) still
    // stops the tool processes when a signal arrives.
    child_process_install_signal_cleanup();
    for (int sig : {SIGQUIT, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        signal(sig, SIG_DFL);
    signal(SIGWINCH, SIG_DFL);
}

void read_terminal_size(int *rows, int *cols) {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        *rows = ws.ws_row;
        *cols = ws.ws_col;
    } else {
        *rows = LINES;
        *cols = COLS;
    }
}

SCREEN *g_screen = nullptr;

// Whether the terminal's mouse reports are SGR ones ("ESC [ <" ...). Curses
// then stops decoding them and the interface parses them itself: curses'
// own decoder swallows the keys typed after a broken report and hands the
// rest of it over as text, where ours drops exactly the report and says so.
bool take_sgr_mouse_reports() {
    const char *kmous = tigetstr(const_cast<char *>("kmous"));
    if (!kmous || kmous == reinterpret_cast<char *>(-1) || std::strcmp(kmous, "\033[<") != 0)
        return false;
    keyok(KEY_MOUSE, FALSE);
    return true;
}

void apply_terminal_modes() {
    set_escdelay(25);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // Every button and the pointer's moves while a button is down: the
    // wheel scrolls, a drag selects and copies.
    mousemask(ALL_MOUSE_EVENTS | REPORT_MOUSE_POSITION, nullptr);
    mouseinterval(0);
    g_raw_sgr_mouse = take_sgr_mouse_reports();
    curs_set(2);
    // Bracketed paste, so that a pasted Enter does not send the message.
    fputs("\033[?2004h", stdout);
    fflush(stdout);
}

}  // namespace

bool g_raw_sgr_mouse = false;

// ---- colours ----

namespace {

// The basic colours of each pair, for terminals without 256 colours or
// without a theme.
void install_basic_pairs(short default_bg) {
    static const short fg[25] = {0,            COLOR_WHITE,   COLOR_GREEN, COLOR_CYAN,  COLOR_YELLOW,
                                 COLOR_RED,    COLOR_GREEN,   COLOR_GREEN, COLOR_YELLOW, COLOR_MAGENTA,
                                 COLOR_YELLOW, COLOR_MAGENTA, COLOR_WHITE, COLOR_GREEN, COLOR_WHITE,
                                 COLOR_WHITE,  COLOR_CYAN,    COLOR_WHITE, COLOR_WHITE, COLOR_WHITE,
                                 COLOR_RED,    COLOR_WHITE,   COLOR_WHITE, COLOR_CYAN,  COLOR_WHITE};
    for (short pair = 1; pair <= 24; ++pair) {
        bool block = pair == 12 || pair == 14 || pair == 20 || pair == 21 || pair == 22;
        init_pair(pair, fg[pair], block ? COLOR_BLACK : default_bg);
    }
}

// Pair p: foreground and background as colour numbers.
struct PairSpec {
    short fg, bg;
};

}  // namespace

void tui_reload_colors(TuiState *tui) {
    if (!tui || !has_colors()) {
        LOG_INFO("[TUI] Terminal does not support colors");
        return;
    }
    short default_bg = tui->default_colors ? -1 : COLOR_BLACK;
    ColorTheme theme;
    if (!colorscheme_is_loaded() || colorscheme_current(&theme) != 0) {
        LOG_INFO("[TUI] No theme loaded, using standard ncurses colors");
        install_basic_pairs(default_bg);
    } else {
        ThemeBlends b = colorscheme_blend(theme);
        // The theme's colours, in the order of the numbers they are installed as.
        const ThemeRgb colours[17] = {theme.foreground,     theme.user,       theme.assistant, theme.status,
                                      theme.error,          theme.tool,       theme.search,    b.input_box_bg,
                                      theme.user,           b.assistant_block_bg, b.dim_text,  theme.todo_accent,
                                      b.error_block_bg,     b.selection_bg,   b.highlight_bg,  theme.assistant,
                                      b.shaded_bg};
        short number[17];
        if (can_change_color() && COLORS >= 33) {
            for (int i = 0; i < 17; ++i) {
                number[i] = short(16 + i);
                init_color(number[i], short(colours[i].r * 1000 / 255), short(colours[i].g * 1000 / 255),
                           short(colours[i].b * 1000 / 255));
            }
        } else if (COLORS > 255) {
            for (int i = 0; i < 17; ++i)
                number[i] = short(colorscheme_rgb_to_256_index(colours[i].r, colours[i].g, colours[i].b));
        } else {
            LOG_INFO("[TUI] Terminal does not support color changes or 256 colors, using standard colors");
            install_basic_pairs(default_bg);
            tui->colors = true;
            tui->conv.needs_redraw = true;
            return;
        }
        enum { C_FG, C_USER, C_ASSIST, C_STATUS, C_ERR, C_TOOL, C_SEARCH, C_INPUT_BG, C_USER2, C_BLOCK_BG, C_DIM, C_TODO, C_ERR_BG, C_SEL_BG,
               C_HI_BG, C_ASSIST2, C_SHADE };
        const PairSpec pairs[25] = {
            {0, 0},
            {number[C_FG], default_bg},        {number[C_USER], default_bg},     {number[C_ASSIST], default_bg},
            {number[C_STATUS], default_bg},    {number[C_ERR], default_bg},      {number[C_USER2], default_bg},
            {number[C_USER2], default_bg},     {number[C_STATUS], default_bg},   {number[C_TODO], default_bg},
            {number[C_STATUS], default_bg},    {number[C_SEARCH], default_bg},   {number[C_FG], number[C_INPUT_BG]},
            {number[C_USER], default_bg},      {number[C_FG], number[C_INPUT_BG]}, {number[C_FG], number[C_BLOCK_BG]},
            {number[C_ASSIST2], default_bg},   {number[C_DIM], default_bg},      {number[C_DIM], default_bg},
            {number[C_FG], default_bg},        {number[C_ERR], number[C_ERR_BG]},  {number[C_FG], number[C_SEL_BG]},
            {number[C_FG], number[C_HI_BG]},     {number[C_ASSIST2], default_bg},  {number[C_FG], default_bg}};
        for (short p = 1; p <= 24; ++p)
            init_pair(p, pairs[p].fg, pairs[p].bg);
    }
    tui->colors = true;
    // Rows hold pair numbers, not colours: drawing them again is enough.
    tui->conv.needs_redraw = true;
}

// ---- life ----

int tui_init(TuiState *tui, ConversationState *state) {
    if (!tui)
        return -1;
    setlocale(LC_ALL, "");
    LOG_DEBUG("[TUI] charset=%s MB_CUR_MAX=%d curses=%s", nl_langinfo(CODESET), int(MB_CUR_MAX), curses_version());
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        fprintf(stderr, "vornix: the full-screen interface needs a terminal on standard input and output; "
                        "to ask once without it, give the prompt: vornix \"your question\"\n");
        return -1;
    }
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0)
        g_termios_saved = 1;
    // Whether the terminal type has an entry is asked of the terminfo
    // database first: a failed newterm leaves its half-made screen behind.
    int terminfo_status = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &terminfo_status) == OK) {
        del_curterm(cur_term);
        g_screen = newterm(nullptr, stdout, stdin);
    }
    if (!g_screen) {
        const char *term = getenv("TERM");
        fprintf(stderr,
                "vornix: no terminfo entry for TERM=%s, so this run uses %s.\n"
                "        Install the terminfo package for your terminal, or set\n"
                "        TERM to something your terminal is compatible with.\n",
                term && *term ? term : "(unset)", "xterm-256color");
        setenv("TERM", "xterm-256color", 1);
        g_screen = newterm(nullptr, stdout, stdin);
        if (!g_screen) {
            fprintf(stderr, "vornix: cannot initialize the terminal at all.\n");
            return -1;
        }
    }
    set_term(g_screen);
    g_screen_active = 1;
    install_signal_handlers();
    apply_terminal_modes();
    if (has_colors()) {
        start_color();
        tui->default_colors = use_default_colors() == OK;
        if (!tui->default_colors)
            LOG_INFO("[TUI] Terminal does not support default colors, using COLOR_BLACK for backgrounds");
        tui_reload_colors(tui);
    } else {
        LOG_INFO("[TUI] Terminal does not support colors");
    }

    int rows = 0, cols = 0;
    read_terminal_size(&rows, &cols);
    if (rows != LINES || cols != COLS)
        resize_term(rows, cols);
    WindowLayoutConfig layout;
    layout.max_input_height = window_manager_max_input_height(LINES);
    if (window_manager_init(&tui->wm, &layout) != 0) {
        tui_cleanup(tui);
        return -1;
    }
    tui->state = state;
    tui->mode = TUI_MODE_INSERT;
    tui->random_seed = uint32_t(time(nullptr)) ^ uint32_t(tui_now_ns());
    tui->status.rng = tui->random_seed | 1;
    tui->conv.width = conversation_layout_width(tui->conv, window_manager_view_width(&tui->wm));
    tui->conv.viewport_height = tui->wm.layout.viewport_height;
    tui->last_handled_rows = LINES;
    tui->last_handled_cols = COLS;
    if (const char *v = getenv("VORNIX_THINKING_PREVIEW_LINES"); v && *v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (end && *end == '\0' && n >= 0 && n <= 1000)
            tui->conv.thinking_preview_lines = int(n);
        else
            LOG_INFO("[TUI] Ignoring invalid VORNIX_THINKING_PREVIEW_LINES='%s'", v);
    }
    // Earlier lines, for Ctrl+P and the history search (not with storage off).
    tui_history_open(&tui->history, nullptr);
    tui->initialized = true;
    LOG_INFO("[TUI] Initialized (screen=%dx%d, conv_h=%d, status_h=%d, input_h=%d)", COLS, LINES,
             tui->wm.layout.viewport_height, tui->wm.layout.status_height, tui->wm.layout.input_height);
    return 0;
}

void tui_cleanup(TuiState *tui) {
    if (!tui)
        return;
    tui->conv.entries.clear();
    tui->conv.heights.clear();
    tui->conv.cache.clear();
    window_manager_destroy(&tui->wm);
    if (g_screen) {
        fputs("\033[?2004l", stdout);
        fflush(stdout);
        endwin();
        delscreen(g_screen);
        g_screen = nullptr;
        // Some terminals keep the title; leave a neutral one.
        if (g_termios_saved)
            tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
        g_screen_active = 0;
        restore_default_signal_handlers();
    }
    tui->initialized = false;
}

int tui_suspend(TuiState *tui) {
    if (!tui || !tui->initialized)
        return -1;
    if (tui->suspended) {
        LOG_DEBUG("[TUI] Terminal already suspended");
        return 0;
    }
    def_prog_mode();
    fputs("\033[?2004l", stdout);
    fflush(stdout);
    endwin();
    tui->suspended = true;
    return 0;
}

int tui_resume(TuiState *tui) {
    if (!tui || !tui->initialized)
        return -1;
    if (!tui->suspended) {
        LOG_DEBUG("[TUI] Terminal not suspended");
        return 0;
    }
    reset_prog_mode();
    apply_terminal_modes();
    tui->suspended = false;
    g_resize_flag = 1;
    clearok(curscr, TRUE);
    refresh();
    return 0;
}

// ---- vim-fugitive probe ----

void tui_start_vim_fugitive_check(TuiState *tui) {
    if (!tui)
        return;
    if (!tui->fugitive)
        tui->fugitive = std::make_shared<FugitiveProbe>();
    std::shared_ptr<FugitiveProbe> probe = tui->fugitive;
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        if (probe->started) {
            LOG_DEBUG("[TUI] vim-fugitive availability already checked: %d", probe->available);
            return;
        }
        probe->started = true;
    }
    // Bounded (timeout kills vim after 5 s), and never given the terminal:
    // stdin from /dev/null and its output read through a pipe, so vim cannot
    // draw on our screen. The thread owns a share of the answer, so it may
    // outlive the interface; nothing waits for it at exit.
    std::thread([probe] {
        pthread_setname_np(pthread_self(), "vim-fugitive");
        std::vector<std::string> argv = {"timeout", "-k", "1", "5", "vim", "-es", "-c",
                                         "if exists(':Git') | q | else | cquit 1 | endif", "-c", "q"};
        ChildOptions opts;
        opts.out = CHILD_STREAM_PIPE;
        opts.err = CHILD_STREAM_NULL;
        int rc = child_process_run(argv, opts, [](std::string_view) {});
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->available = rc == 0 ? 1 : 0;
    }).detach();
}

int tui_get_vim_fugitive_available(TuiState *tui) {
    if (!tui || !tui->fugitive)
        return -1;
    std::lock_guard<std::mutex> lock(tui->fugitive->mutex);
    return tui->fugitive->available;
}
