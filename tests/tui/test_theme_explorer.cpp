// The /themes explorer: its keys move within the list, the preview reads
// colours from the highlighted theme's own text, the window shows what a
// user reads, and the command saves the chosen theme so the next run has it.

#include "tui/theme_explorer.hpp"

#include <curses.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cwchar>

#include "core/config.hpp"
#include "support/config_home.hpp"
#include "support/fd_capture.hpp"
#include "support/scoped_env.hpp"
#include "tui/colorscheme.hpp"
#include "tui/commands.hpp"
#include "util/unique_fd.hpp"

namespace {

// A curses screen of 30 x 90 that draws into /dev/null and reads its keys
// from a pseudo-terminal the test types into.
class CursesScreen {
  public:
    // The ScopedEnv members are built before this body runs, so newterm below sees LINES, COLUMNS
    // and TERM already set. The C.UTF-8 ctype lets the wide-character calls read characters such
    // as arrows and blocks.
    CursesScreen() : lines_("LINES", "30"), columns_("COLUMNS", "90"), term_("TERM", "xterm-256color") {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        int master = -1, slave = -1;
        // On any failure the constructor returns early with screen_ still null, so ok() is false
        // and each test stops at its ASSERT instead of drawing without a screen.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        master_.reset(master);
        slave_.reset(slave);
        // Keys arrive one by one, as the interface's raw mode has them.
        struct termios tio {};
        tcgetattr(slave, &tio);
        // cfmakeraw turns off line editing, echo and CR-to-NL mapping, so typed bytes such as
        // "jj\r" reach curses at once and unchanged, including the '\r' that the explorer takes as
        // Enter.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        out_ = std::fopen("/dev/null", "w");
        // The input stream reads a duplicate of the slave descriptor. fclose(in_) then closes only
        // the duplicate, and slave_ closes the original.
        in_ = fdopen(dup(slave), "r");
        if (!out_ || !in_)
            return;
        // A null terminal type makes newterm use TERM. Output goes to /dev/null, so nothing is
        // shown, but the window contents can still be read back through curses.
        screen_ = newterm(nullptr, out_, in_);
        if (!screen_)
            return;
        // set_term makes this screen the current one, so every later curses call, including those
        // inside the explorer, acts on it.
        set_term(screen_);
        start_color();
        // use_default_colors lets colour pairs take -1, the terminal's default colour.
        use_default_colors();
    }
    ~CursesScreen() {
        // endwin and delscreen run before the streams are closed, because the screen still refers
        // to out_ and in_.
        if (screen_) {
            endwin();
            delscreen(screen_);
        }
        if (out_)
            std::fclose(out_);
        if (in_)
            std::fclose(in_);
    }
    CursesScreen(const CursesScreen &) = delete;
    CursesScreen &operator=(const CursesScreen &) = delete;

    bool ok() const { return screen_ != nullptr; }
    // A failed ASSERT here leaves only type(), not the calling test. A short write therefore fails
    // the test, but the test goes on running.
    void type(const std::string &keys) const { ASSERT_EQ(write(master_.get(), keys.data(), keys.size()), ssize_t(keys.size())); }

  private:
    ScopedEnv lines_, columns_, term_;
    UniqueFd master_, slave_;
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
    SCREEN *screen_ = nullptr;
};

// The characters of n cells of w from (y, x), as UTF-8.
std::string read_cells(WINDOW *w, int y, int x, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        cchar_t cell;
        wchar_t wc[CCHARW_MAX + 1] = {};
        attr_t attrs = 0;
        short pair = 0;
        // If a cell cannot be read, for example past the window's edge, the loop stops, so the
        // result can be shorter than n cells.
        if (mvwin_wch(w, y, x + i, &cell) == ERR || getcchar(&cell, wc, &attrs, &pair, nullptr) == ERR)
            break;
        char buf[MB_LEN_MAX];
        std::mbstate_t st{};
        // Only wc[0], the spacing character, is converted, so any combining characters are
        // dropped. A one-cell read of "↑" gives three UTF-8 bytes, and an unconvertible character
        // adds nothing.
        size_t len = wcrtomb(buf, wc[0], &st);
        if (len != size_t(-1))
            s.append(buf, len);
    }
    return s;
}

// The colour pair of a cell (read whole: the narrow reading loses it for
// characters beyond Latin-1).
int cell_pair(WINDOW *w, int y, int x) {
    cchar_t cell;
    wchar_t wc[CCHARW_MAX + 1] = {};
    attr_t attrs = 0;
    short pair = 0;
    // On a failed read the function returns -1, which is never a pair number, so a comparison with
    // a real pair fails instead of matching pair 0.
    if (mvwin_wch(w, y, x, &cell) == ERR || getcchar(&cell, wc, &attrs, &pair, nullptr) == ERR)
        return -1;
    return pair;
}

short pair_foreground(int pair) {
    // The -2 starting values remain if pair_content fails. That keeps them apart from -1, the
    // default colour, and from every palette index.
    short fg = -2, bg = -2;
    pair_content(short(pair), &fg, &bg);
    return fg;
}

}  // namespace

TEST(ThemeExplorer, ListsTheBuiltInThemes) {
    EXPECT_EQ(theme_explorer_get_theme_count(), 15);
    EXPECT_STREQ(theme_explorer_get_theme_name(0), "dracula");
    EXPECT_STREQ(theme_explorer_get_theme_name(6), "tender");
    EXPECT_STREQ(theme_explorer_get_theme_name(14), "yorumi-shade");
    // Indexes past either end of the list give nullptr, not an entry.
    EXPECT_EQ(theme_explorer_get_theme_name(15), nullptr);
    EXPECT_EQ(theme_explorer_get_theme_name(-1), nullptr);
}

TEST(ThemeExplorer, KeysMoveWithinTheList) {
    struct Step {
        int key;
        int selected;
        int scroll;
    };
    struct Case {
        const char *name;
        int rows;
        std::vector<Step> steps;
    };
    // Every key must report HANDLED, even 'x' and KEY_RESIZE, which leave the state alone. In the
    // short case the view holds 4 rows, and scroll follows the selection. Page Down from 0 goes to
    // 4 with scroll 1, which shows 1..4. It goes on to 8/5 and 12/9, then clamps at 14/11. Page Up
    // from 13 gives 9, which is above the view 11..14, so scroll drops to 9.
    const Case cases[] = {
        // 30 rows: a page is 24, more than the 15 themes, so Page Down stops at the last.
        {"tall",
         30,
         {{'k', 0, 0}, {KEY_UP, 0, 0}, {'j', 1, 0}, {KEY_DOWN, 2, 0}, {KEY_NPAGE, 14, 0}, {'j', 14, 0},
          {KEY_DOWN, 14, 0}, {KEY_PPAGE, 0, 0}, {KEY_END, 14, 0}, {KEY_HOME, 0, 0}, {'G', 14, 0}, {'g', 0, 0},
          {'x', 0, 0}, {KEY_RESIZE, 0, 0}}},
        // 10 rows: pages of 4 themes, and the list scrolls to keep the selection shown.
        {"short",
         10,
         {{KEY_NPAGE, 4, 1}, {KEY_NPAGE, 8, 5}, {KEY_NPAGE, 12, 9}, {KEY_NPAGE, 14, 11}, {'k', 13, 11},
          {KEY_PPAGE, 9, 9}, {KEY_PPAGE, 5, 5}, {'G', 14, 11}, {'g', 0, 0}, {KEY_END, 14, 11}, {KEY_HOME, 0, 0}}},
    };
    for (const Case &c : cases) {
        ThemeExplorer ex;
        theme_explorer_set_size(&ex, c.rows, 90);
        // At 90 columns the list is 30 wide in both cases, so the height has no effect on it.
        EXPECT_EQ(ex.list_width, 30);
        for (const Step &s : c.steps) {
            EXPECT_EQ(theme_explorer_handle_key(&ex, s.key), OVERLAY_KEY_HANDLED) << c.name << " key " << s.key;
            EXPECT_EQ(ex.selected, s.selected) << c.name << " key " << s.key;
            EXPECT_EQ(ex.scroll, s.scroll) << c.name << " key " << s.key;
        }
    }

    ThemeExplorer ex;
    theme_explorer_set_size(&ex, 30, 90);
    // Key 27 is Esc. After a cancel, get_selected reports nothing.
    for (int key : {27, (int)'q'}) {
        EXPECT_EQ(theme_explorer_handle_key(&ex, key), OVERLAY_KEY_CANCEL) << key;
        EXPECT_EQ(theme_explorer_get_selected(&ex), nullptr);
    }
    theme_explorer_handle_key(&ex, 'j');
    theme_explorer_handle_key(&ex, 'j');
    // Two 'j' presses move from dracula to index 2. Each form of Enter selects, and repeating
    // Enter keeps the same choice.
    for (int key : {(int)'\n', (int)'\r', KEY_ENTER}) {
        EXPECT_EQ(theme_explorer_handle_key(&ex, key), OVERLAY_KEY_SELECT) << key;
        EXPECT_STREQ(theme_explorer_get_selected(&ex), "kitty-default") << key;
    }
}

TEST(ThemeExplorer, PreviewColoursComeFromTheThemeText) {
    std::string_view dracula = *colorscheme_builtin_content("dracula");
    // A hand-made text: "foreground" also ends "selection_foreground",
    // "color1" begins "color12", and a comment mentions color3.
    const std::string text = "selection_foreground #000000\n"
                             "  foreground   #ff0000\n"
                             "color12 #0000ff\n"
                             "color1\t#00ff00\n"
                             "# color3 #ffffff\n"
                             "color4 abc\n";
    struct Case {
        const char *name;
        std::string_view text;
        int ansi;
        int want;
    };
    const Case cases[] = {
        {"dracula foreground f8f8f2 is a grey", dracula, -1, 254},
        {"dracula color1 ff5555", dracula, 1, 203},
        {"dracula color12 d6acff", dracula, 12, 183},
        {"foreground, not selection_foreground", text, -1, 196},
        {"color1, not color12", text, 1, 46},
        {"color12", text, 12, 21},
        {"commented out: the ANSI number", text, 3, 3},
        {"missing: the ANSI number", text, 9, 9},
        {"missing foreground: 7", "color1 #ffffff\n", -1, 7},
        {"not a colour: black, as loaded", text, 4, 232},
        {"empty text", "", 5, 5},
    };
    // A value of -1 for ansi asks for the foreground. Each key must match as a whole word at the
    // start of a line; leading blanks and a tab are allowed, and comment lines do not count.
    for (const Case &c : cases)
        EXPECT_EQ(theme_explorer_get_theme_color_256(c.text, c.ansi), c.want) << c.name;
}

TEST(ThemeExplorer, DrawsTheListAndAPreviewInItsColours) {
    CursesScreen screen;
    ASSERT_TRUE(screen.ok());
    ThemeExplorer ex;
    // init takes its size from the current curses screen, so the CursesScreen must exist first.
    // Here that size is 30 x 90, from LINES and COLUMNS.
    ASSERT_EQ(theme_explorer_init(&ex), 0);
    ASSERT_EQ(ex.rows, 30);
    ASSERT_EQ(ex.cols, 90);
    ASSERT_TRUE(ex.colors);
    theme_explorer_render(&ex);
    // w only borrows the window. ex.win still owns it.
    WINDOW *w = ex.win.get();

    EXPECT_EQ(read_cells(w, 0, 2, 16), " Theme Explorer ");
    EXPECT_TRUE(mvwinch(w, 0, 3) & A_BOLD);
    EXPECT_EQ(read_cells(w, 29, 2, 48), " j/↓:Next  k/↑:Prev  Enter:Select  q/ESC:Cancel ");
    EXPECT_EQ(read_cells(w, 1, 2, 21), "Available Themes (15)");
    // Row 0 holds the title, row 1 the header, and row 2 the up-arrow slot at column 14. So with
    // scroll 0, theme i is on row 3 + i, and the last one, index 14, is on row 17.
    EXPECT_EQ(read_cells(w, 3, 2, 9), "> dracula");
    EXPECT_TRUE((mvwinch(w, 3, 4) & (A_BOLD | A_REVERSE)) == (A_BOLD | A_REVERSE));
    EXPECT_EQ(read_cells(w, 4, 2, 14), "  gruvbox-dark");
    EXPECT_FALSE(mvwinch(w, 4, 4) & A_REVERSE);
    EXPECT_EQ(read_cells(w, 17, 2, 14), "  yorumi-shade");
    EXPECT_EQ(read_cells(w, 2, 14, 1), " ") << "no up arrow at the top of the list";

    // The preview, right of the list, in the highlighted theme's colours.
    EXPECT_EQ(read_cells(w, 1, 31, 16), "Preview: dracula");
    EXPECT_EQ(read_cells(w, 4, 31, 40), "Foreground   Main text color for content");
    EXPECT_EQ(read_cells(w, 6, 31, 13), "User         ");
    EXPECT_EQ(read_cells(w, 18, 31, 34), "Diff Remove  - Removed line in red");
    // Samples start at column 44: 31 plus the 13-cell label "Foreground   ". Each sample line has
    // its own pair, counted up from THEME_EXPLORER_SAMPLE_PAIR; Diff Remove uses the pair 7 above
    // it.
    EXPECT_EQ(cell_pair(w, 4, 44), THEME_EXPLORER_SAMPLE_PAIR);
    EXPECT_EQ(cell_pair(w, 18, 44), THEME_EXPLORER_SAMPLE_PAIR + 7);
    // These are the same 256-colour values that get_theme_color_256 gives for dracula in the
    // previous test: 254 for the foreground and 203 for color1.
    EXPECT_EQ(pair_foreground(THEME_EXPLORER_SAMPLE_PAIR), 254);
    EXPECT_EQ(pair_foreground(THEME_EXPLORER_SAMPLE_PAIR + 4), 203);  // Error: color1
    EXPECT_EQ(read_cells(w, 20, 31, 14), "Color Palette:");
    EXPECT_EQ(read_cells(w, 21, 31, 13), "Normal:  ███ ");
    EXPECT_EQ(read_cells(w, 22, 31, 9), "Bright:  ");
    // "Normal:  " is 9 cells, so the swatches start at column 40 and take 4 cells each. color12 is
    // the fifth bright swatch (bright 4), at 40 + 4 * 4, and it uses palette pair 12.
    EXPECT_EQ(cell_pair(w, 22, 40 + 4 * 4), THEME_EXPLORER_PALETTE_PAIR + 12);
    EXPECT_EQ(pair_foreground(THEME_EXPLORER_PALETTE_PAIR + 12), 183);

    // The next theme: the marker moves and the preview takes its colours.
    theme_explorer_handle_key(&ex, 'j');
    theme_explorer_render(&ex);
    EXPECT_EQ(read_cells(w, 3, 2, 9), "  dracula");
    EXPECT_EQ(read_cells(w, 4, 2, 14), "> gruvbox-dark");
    EXPECT_EQ(read_cells(w, 1, 31, 21), "Preview: gruvbox-dark");
    // The pair number stays the same, but rendering again sets it to gruvbox-dark's foreground.
    EXPECT_EQ(pair_foreground(THEME_EXPLORER_SAMPLE_PAIR), 187);

    // A short window scrolls the list, with arrows where names are hidden,
    // and shows the samples that fit without the palette.
    ex.win = overlay_window_create({12, 90, 0, 0});
    ASSERT_NE(ex.win, nullptr);
    w = ex.win.get();
    theme_explorer_set_size(&ex, 12, 90);
    theme_explorer_handle_key(&ex, KEY_NPAGE);  // a page of 6 from 1: selected 7, scroll 2
    theme_explorer_render(&ex);
    EXPECT_EQ(read_cells(w, 2, 14, 1), "↑");
    EXPECT_EQ(read_cells(w, 9, 14, 1), "↓");
    // With scroll 2, rows 3..8 show themes 2..7, and the selected theme 7 is on the bottom row.
    // The arrows on rows 2 and 9 mark names hidden above and below.
    EXPECT_EQ(read_cells(w, 3, 2, 15), "  kitty-default");
    EXPECT_EQ(read_cells(w, 8, 2, 16), "> atom-one-light");
    EXPECT_EQ(read_cells(w, 8, 31, 9), "Assistant");
    EXPECT_EQ(read_cells(w, 10, 31, 14), "              ") << "row 10 lies below rows - 3: neither samples nor palette";
    theme_explorer_handle_key(&ex, 'G');
    theme_explorer_render(&ex);
    // 'G' selects index 14, so the view ends at the last name.
    EXPECT_EQ(read_cells(w, 9, 14, 1), " ") << "no down arrow at the end of the list";
    // cleanup runs while the screen still exists, because screen was declared first and is
    // destroyed last.
    theme_explorer_cleanup(&ex);
    EXPECT_EQ(ex.win, nullptr);
}

namespace {

// Each callback is recorded in the order it arrives, so a test can compare whole sequences.
struct Recorder {
    std::vector<std::string> statuses, lines, calls;
};
// Each callback casts user back to a Recorder, so out.user must point to one.
void rec_status(void *u, const char *text) { static_cast<Recorder *>(u)->statuses.push_back(text); }
void rec_line(void *u, const char *, const char *text, int) { static_cast<Recorder *>(u)->lines.push_back(text); }
int rec_suspend(void *u) {
    static_cast<Recorder *>(u)->calls.push_back("suspend");
    return 0;
}
int rec_resume(void *u) {
    static_cast<Recorder *>(u)->calls.push_back("resume");
    return 0;
}
void rec_theme_applied(void *u) { static_cast<Recorder *>(u)->calls.push_back("theme_applied"); }

class ThemesCommand : public ConfigHomeTest {
  protected:
    void SetUp() override {
        ConfigHomeTest::SetUp();
        set("VORNIX_THEME", nullptr);
        commands_init(&registry_);
        // The colour scheme is reset before and after each test so that a loaded theme does not
        // carry over. CancellingChangesNothing needs colorscheme_is_loaded to start false.
        colorscheme_reset_for_testing();
    }
    void TearDown() override {
        colorscheme_reset_for_testing();
        ConfigHomeTest::TearDown();
    }
    // Every hook is filled in, including suspend. Per the next test, suspend is what marks the
    // full-screen interface as present.
    CommandOutput recorder_output() {
        CommandOutput out;
        out.user = &rec_;
        out.set_status = rec_status;
        out.add_line = rec_line;
        out.suspend = rec_suspend;
        out.resume = rec_resume;
        out.theme_applied = rec_theme_applied;
        return out;
    }
    int run(const CommandOutput &out) {
        CommandCall call;
        call.out = &out;
        call.registry = &registry_;
        return commands_execute(&registry_, &call, "/themes", nullptr);
    }

    CommandRegistry registry_;
    Recorder rec_;
};

}  // namespace

// Without suspend, the command fails and writes its text to stderr, which FdCapture(2) collects.
TEST_F(ThemesCommand, WithoutTheInterfaceItListsTheThemes) {
    CommandOutput out;  // no suspend: no full-screen interface
    out.user = &rec_;
    out.add_line = rec_line;
    FdCapture err(2);
    EXPECT_EQ(run(out), COMMAND_FAILED);
    std::string text = err.text();
    std::string want = "Theme explorer requires TUI mode. Run vornix without arguments to enter interactive mode.\n"
                       "\nAvailable themes:\n";
    // The expected text is built from the same count and name functions, so it follows the theme
    // list.
    for (int i = 0; i < theme_explorer_get_theme_count(); ++i)
        want += std::string("  - ") + theme_explorer_get_theme_name(i) + "\n";
    want += "\nSet theme with: export VORNIX_THEME=\"<name>\"\n";
    EXPECT_EQ(text, want);
    const CommandDefinition *def = commands_lookup(&registry_, "themes");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->needs_terminal, 1) << "the explorer draws on the terminal, so it must not be silenced";
}

TEST_F(ThemesCommand, AChosenThemeIsSavedLoadedAndApplied) {
    // The existing file has a known setting and an extra "note" key, so the test can check that
    // saving keeps the file's other contents.
    write_global("{\"thinking_style\": \"pacman\", \"note\": \"kept\"}\n");
    CursesScreen screen;
    ASSERT_TRUE(screen.ok());
    // The keys are typed before run, so they wait in the pseudo-terminal until the explorer reads
    // them: two moves, then Enter.
    screen.type("jj\r");
    CommandOutput out = recorder_output();
    EXPECT_EQ(run(out), COMMAND_OK);
    // suspend and resume come before and after the explorer, and theme_applied comes last, only
    // after a choice.
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"suspend", "resume", "theme_applied"}));
    EXPECT_EQ(rec_.statuses, std::vector<std::string>{"Theme applied successfully"});

    // The choice survives: a fresh read of the user's file has it, and the
    // rest of the file is still there.
    AppConfig cfg;
    ASSERT_EQ(config_load_global(&cfg), 0);
    EXPECT_EQ(cfg.theme, "kitty-default");
    EXPECT_EQ(cfg.thinking_style, 1);
    EXPECT_NE(read_text_file(global_).find("\"note\""), std::string::npos) << read_text_file(global_);
    // And the process now runs with it.
    ColorTheme loaded, want;
    ASSERT_EQ(colorscheme_current(&loaded), 0);
    ThemeParseInfo info;
    // Only the foreground is compared with a fresh parse of the built-in kitty-default text.
    ASSERT_EQ(colorscheme_parse_text(*colorscheme_builtin_content("kitty-default"), &want, &info, nullptr), 0);
    EXPECT_EQ(loaded.foreground, want.foreground);
}

TEST_F(ThemesCommand, CancellingChangesNothing) {
    CursesScreen screen;
    ASSERT_TRUE(screen.ok());
    // 'j' moves the selection and 'q' cancels, so moving alone must save nothing.
    screen.type("jq");
    CommandOutput out = recorder_output();
    EXPECT_EQ(run(out), COMMAND_OK);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_TRUE(rec_.statuses.empty());
    // No global file was written in this test, so after the cancel none must exist.
    EXPECT_NE(access(global_.c_str(), F_OK), 0) << "nothing saved";
    EXPECT_FALSE(colorscheme_is_loaded());
}
