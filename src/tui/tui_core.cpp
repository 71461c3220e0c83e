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
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "tui/indicators.hpp"
#include "tui/tui_input.hpp"
#include "util/child_process.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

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

void apply_terminal_modes() {
    set_escdelay(25);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(2);
    // Bracketed paste, so that a pasted Enter does not send the message.
    fputs("\033[?2004h", stdout);
    fflush(stdout);
}

}  // namespace

// ---- colours ----

void tui_reload_colors(TuiState *tui) {
    if (!tui || !has_colors()) {
        LOG_INFO("[TUI] Terminal does not support colors");
        return;
    }
    indicators_install_color_pairs();
    tui->colors = true;
    tui_virtual_invalidate_heights(tui);
}

// ---- life ----

int tui_init(TuiState *tui, ConversationState *state) {
    if (!tui)
        return -1;
    setlocale(LC_ALL, "");
    LOG_DEBUG("[TUI] charset=%s MB_CUR_MAX=%d curses=%s", nl_langinfo(CODESET), int(MB_CUR_MAX), curses_version());
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        fprintf(stderr, "vornix: the full-screen interface needs a terminal; give a prompt to run once "
                        "(vornix \"question\") or pipe one in\n");
        return -1;
    }
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0)
        g_termios_saved = 1;
    g_screen = newterm(nullptr, stdout, stdin);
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
    // A closed terminal or pipe must end a write with an error, not the process.
    signal(SIGPIPE, SIG_IGN);
    apply_terminal_modes();
    if (has_colors()) {
        start_color();
        if (use_default_colors() != OK)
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
    tui->conv.width = window_manager_view_width(&tui->wm);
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
    tui->initialized = true;
    LOG_INFO("[TUI] Initialized (screen=%dx%d, conv_h=%d, status_h=%d, input_h=%d)", COLS, LINES,
             tui->wm.layout.viewport_height, tui->wm.layout.status_height, tui->wm.layout.input_height);
    return 0;
}

void tui_cleanup(TuiState *tui) {
    if (!tui)
        return;
    if (tui->fugitive_thread.joinable())
        tui->fugitive_thread.join();
    tui_conversation_free_entries(tui);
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

// ---- banner ----

namespace {

const char *const k_tips[22] = {
    "Esc/Ctrl+[ to enter Scroll mode (vim-style); press 'i' to insert.",
    "In Scroll mode, Scroll: j/k (line), Ctrl+D/U (half page), gg/G (top/bottom).",
    "In Scroll mode, use ( and ) to jump between text blocks (paragraphs).",
    "Press Shift+Tab to toggle Plan mode (read-only tools only).",
    "Press Ctrl+C to cancel a running API/tool action.",
    "In Normal mode, :!cmd runs a shell command in the current dir (like Vim).",
    "In Normal mode, :re !cmd puts the command output into the input box.",
    "In Normal mode, :git opens vim-fugitive (requires vim-fugitive plugin).",
    "Press Ctrl+D to exit quickly.",
    "Set VORNIX_THEME to change colors. Try light themes: atom-one-light, pencil-light, solarized-light, tomorrow.",
    "Set VORNIX_LOG_LEVEL=DEBUG for verbose logs.",
    "API history stored in ./.vornix/api_calls.db (configurable via VORNIX_DB_PATH).",
    "Insert mode supports readline keys: Ctrl+A, Ctrl+E, Alt+B, Alt+F.",
    "Interrupt long tool runs any time with Ctrl+C.",
    "Press Ctrl+F to open file search popup (fuzzy find files, supports Alt+B/F/D/\xE2\x8C\xAB).",
    "Press Ctrl+R to open history search popup (fuzzy find previous commands).",
    "MCP is disabled by default; enable with VORNIX_MCP_ENABLED=1 and configure servers in ~/.vornix.",
    "Use /clear to clear conversation; /quit or /exit to leave.",
    "Use :help to see all available commands.",
    "Token usage stats shown in status bar when in Normal mode (Esc).",
    "Exit methods: Ctrl+D, /quit, or /exit.",
    "Tmux users: set -g allow-rename on; set -g automatic-rename off; set -g pane-border-status top in tmux.conf "
    "to see pane titles.",
};

}  // namespace

void tui_show_startup_banner(TuiState *tui, const char *version, const char *model, const char *working_dir,
                             const char *session_id) {
    if (!tui)
        return;
    if (!model || !working_dir) {
        LOG_WARN("[TUI] Cannot show startup banner: model or working_dir is NULL");
        return;
    }
    const char *name = tui_program_name();
    std::string lines[4] = {string_printf("%s v%s", name, version ? version : "?"), model, working_dir,
                            session_id && *session_id ? session_id : "(no session)"};
    tui_add_conversation_line(tui, nullptr, "", 2);
    if (tui->mascot_style == 1) {
        tui_add_conversation_line(tui, nullptr, string_printf("  /\\_/\\   %s", lines[0].c_str()).c_str(), 4);
        tui_add_conversation_line(tui, nullptr, string_printf(" ( o.o )  %s", lines[1].c_str()).c_str(), 4);
        tui_add_conversation_line(tui, nullptr, string_printf("  > ^ <   %s", lines[2].c_str()).c_str(), 4);
        tui_add_conversation_line(tui, nullptr, string_printf("          %s", lines[3].c_str()).c_str(), 4);
    } else if (tui->wm.screen_cols < 65) {
        static const char *const art[5] = {" ,------------.", " |  ` .` `. `. |", " | `. ` `,^----^.",
                                           "\\| .  `. | @ w @|", " `v-v----\"-v-v-\""};
        for (const char *row : art)
            tui_add_conversation_line(tui, nullptr, row, 4);
        for (const std::string &l : lines)
            tui_add_conversation_line(tui, nullptr, l.c_str(), 4);
    } else {
        static const char *const art[5] = {" ,------------.", "|  ` .` `. `. |", "| `. ` `,^----^.",
                                           "\\| .  `. | @ w @|", " `v-v----\"-v-v-\""};
        std::string text[5] = {"", lines[0], lines[1], lines[2], lines[3]};
        size_t longest = 0;
        for (const std::string &l : lines)
            longest = std::max(longest, utf8_display_width(l));
        size_t w = std::max<size_t>(30, longest + 16);
        for (int i = 0; i < 5; ++i) {
            std::string line = text[i];
            size_t col = utf8_display_width(line);
            if (!line.empty()) {
                line += ' ';
                ++col;
            }
            bool tilde = true;
            while (col < w) {
                line += tilde ? '~' : ' ';
                tilde = !tilde;
                ++col;
            }
            line += ' ';
            line += art[i];
            tui_add_conversation_line(tui, nullptr, line.c_str(), 4);
        }
    }
    tui_add_conversation_line(tui, nullptr, "", 2);
    unsigned idx = unsigned(getpid() ^ time(nullptr)) % 22u;
    tui_add_conversation_line(tui, nullptr, string_printf("Tip: %s", k_tips[idx]).c_str(), 7);
    tui_add_conversation_line(tui, nullptr, "", 2);
    const char *tmux = getenv("TMUX");
    if (tmux && *tmux) {
        tui_add_conversation_line(tui, nullptr,
                                  "TMUX detected: pane titles require 'set -g allow-rename on; set -g "
                                  "automatic-rename off; set -g pane-border-status top' in your tmux.conf. See "
                                  "docs/tmux-integration.md.",
                                  13);
        tui_add_conversation_line(tui, nullptr, "", 2);
    }
}

void tui_clear_conversation(TuiState *tui, const char *version, const char *model, const char *working_dir) {
    if (!tui)
        return;
    tui_conversation_free_entries(tui);
    const ConversationState *s = tui->state;
    tui_show_startup_banner(tui, version ? version : "?", model ? model : (s ? s->model.c_str() : nullptr),
                            working_dir ? working_dir : (s ? s->working_dir.c_str() : nullptr),
                            s ? s->session_id.c_str() : nullptr);
    tui_add_conversation_line(tui, "[System]", "Conversation history cleared", 7);
}

// ---- title ----

std::string tui_title_text(const char *name, const char *spinner_frame, const std::string &working_dir) {
    std::string dir = working_dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && dir.size() > 1)
        dir = dir.substr(slash + 1);
    // A directory name may hold any byte but "/" and NUL: an escape or BEL in
    // it would end the title sequence and drive the terminal.
    std::string safe;
    for (unsigned char c : dir) {
        if (c < 0x20 || c == 0x7f)
            continue;
        safe += char(c);
    }
    safe = strip_terminal_controls(safe);
    std::string title = spinner_frame && *spinner_frame ? std::string(spinner_frame) + " " + name : name;
    if (!safe.empty())
        title += " \xC2\xB7 " + safe;
    return title;
}

void tui_update_terminal_title(TuiState *tui) {
    if (!tui || !tui->initialized)
        return;
    const char *frame = tui->status.spinner_active ? indicators_spinner_frame(tui) : nullptr;
    std::string title =
        tui_title_text(tui_program_name(), frame, tui->state ? tui->state->working_dir : std::string());
    if (title == tui->last_title)
        return;
    tui->last_title = title;
    std::string seq = "\033]0;" + title + "\a";
    const char *tmux = getenv("TMUX");
    if (tmux && *tmux)
        seq += "\033]2;" + title + "\a";
    ssize_t ignored = write(STDOUT_FILENO, seq.data(), seq.size());
    (void)ignored;
}

// ---- vim-fugitive probe ----

void tui_start_vim_fugitive_check(TuiState *tui) {
    if (!tui)
        return;
    {
        std::lock_guard<std::mutex> lock(tui->fugitive_mutex);
        if (tui->vim_fugitive_available != -1 || tui->fugitive_thread.joinable())
            return;
    }
    tui->fugitive_thread = std::thread([tui] {
        pthread_setname_np(pthread_self(), "vim-fugitive");
        // Bounded, and never given the terminal: stdin from /dev/null, and
        // its output read through a pipe, so vim cannot draw on our screen.
        std::vector<std::string> argv = {"timeout", "-k", "1", "5", "vim", "-es", "-c",
                                         "if exists(':Git') | q | else | cquit 1 | endif", "-c", "q"};
        ChildOptions opts;
        opts.out = CHILD_STREAM_PIPE;
        opts.err = CHILD_STREAM_NULL;
        int rc = child_process_run(argv, opts, [](std::string_view) {});
        std::lock_guard<std::mutex> lock(tui->fugitive_mutex);
        tui->vim_fugitive_available = rc == 0 ? 1 : 0;
    });
}

int tui_get_vim_fugitive_available(TuiState *tui) {
    if (!tui)
        return -1;
    std::lock_guard<std::mutex> lock(tui->fugitive_mutex);
    return tui->vim_fugitive_available;
}
