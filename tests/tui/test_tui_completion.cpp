// Command completion: Tab completion of "/" and ":" lines, the popup that
// follows ";" and ":" lines and its keys, and the command palette, down to
// what it draws into a real curses window.

#include "tui/tui_completion.hpp"

#include <curses.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>

#include "tui/commands.hpp"

namespace {

struct Registry {
    CommandRegistry r;
    Registry() { commands_init(&r); }
};

TuiInput input_at_end(std::string text) {
    TuiInput in;
    in.text = std::move(text);
    in.cursor = in.text.size();
    return in;
}

std::vector<std::string> all_names(const CommandRegistry &r) {
    std::vector<std::string> names;
    for (int i = 0; i < r.count; ++i)
        names.emplace_back(r.defs[i]->name);
    return names;
}

const OverlayKey kTab{'\t', false}, kEnter{13, false}, kEsc{27, false};
const OverlayKey kDown{KEY_DOWN, true}, kUp{KEY_UP, true};

// A temporary directory made the working directory for one test.
struct TempCwd {
    std::filesystem::path dir, old;
    TempCwd() {
        char tmpl[] = "/tmp/vornix_compl_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    ~TempCwd() {
        if (dir.empty())
            return;
        std::filesystem::current_path(old);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A curses screen on /dev/null for drawing into windows and reading them back.
struct Screen {
    FILE *out = nullptr, *in = nullptr;
    SCREEN *screen = nullptr;
    Screen() {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        setenv("TERM", "xterm-256color", 1);
        out = std::fopen("/dev/null", "w");
        in = std::fopen("/dev/null", "r");
        if (out && in)
            screen = newterm(nullptr, out, in);
    }
    ~Screen() {
        if (screen) {
            endwin();
            delscreen(screen);
        }
        if (out)
            std::fclose(out);
        if (in)
            std::fclose(in);
    }
};

struct WinFree {
    void operator()(WINDOW *w) const { delwin(w); }
};
using WinPtr = std::unique_ptr<WINDOW, WinFree>;

// Row y of win as UTF-8, trailing blanks removed.
std::string row_at(WINDOW *win, int y) {
    std::vector<wchar_t> buf(size_t(getmaxx(win)) + 1, 0);
    mvwinnwstr(win, y, 0, buf.data(), getmaxx(win));
    std::string out;
    for (size_t i = 0; buf[i]; ++i) {
        char mb[MB_LEN_MAX];
        mbstate_t st{};
        size_t n = wcrtomb(mb, buf[i], &st);
        if (n != size_t(-1))
            out.append(mb, n);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

}  // namespace

TEST(TuiCompletion, TabCompletesOnlyASingleCandidate) {
    Registry reg;
    TempCwd cwd;
    ASSERT_FALSE(cwd.dir.empty());
    std::filesystem::create_directory("alpha");
    std::FILE *f = std::fopen("alpine", "w");  // a file: the directory completer leaves it out
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case {
        const char *input;
        int rc;
        const char *want;
    };
    const Case cases[] = {
        {"/ad", 0, "/add-dir"},
        {"/a", -1, "/a"},  // add-dir and autocompact
        {"/zz", -1, "/zz"},
        {"/add-dir al", 0, "/add-dir alpha/"},  // the command's own completer, directories only
        {":!gi", 0, ":!git"},
        {":! ech", 0, ":! echo"},
        {":!ls -l tou", 0, ":!ls -l touch"},  // the word before the cursor, not the command word
        {":!g", -1, ":!g"},                // gzip, gunzip, git, gcc
        {":wr", -1, ":wr"},                // write and wrap
        {":nohl", 0, ":nohlsearch"},
        {":wrap x", -1, ":wrap x"},  // past the command word
        {"hello", -1, "hello"},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        TuiInput in = input_at_end(c.input);
        EXPECT_EQ(tui_handle_tab_completion(&in, &reg.r), c.rc) << c.input;
        EXPECT_EQ(in.text, c.want) << c.input;
        EXPECT_EQ(in.cursor, in.text.size()) << c.input;
    }
    // The cursor inside the line: only the word before it is replaced, and
    // the cursor ends after the completion.
    TuiInput mid = input_at_end(":!gi status");
    mid.cursor = 4;
    ASSERT_EQ(tui_handle_tab_completion(&mid, &reg.r), 0);
    EXPECT_EQ(mid.text, ":!git status");
    EXPECT_EQ(mid.cursor, 5u);

    TuiInput word = input_at_end("x:wr");
    apply_completion(&word, "write");
    EXPECT_EQ(word.text, "x:write");
}

TEST(TuiCompletion, PopupFollowsTheTypedLine) {
    Registry reg;
    const std::vector<std::string> every_command = all_names(reg.r);
    const std::vector<std::string> every_shell = tui_find_bash_command_matches("");
    ASSERT_EQ(every_shell.size(), 63u);
    EXPECT_EQ(every_shell.front(), "ls");
    EXPECT_EQ(every_shell.back(), "which");
    struct Case {
        const char *input;
        bool active;
        int kind;
        bool shell;
        std::vector<std::string> matches;
    };
    const Case cases[] = {
        {";", true, COMPLETION_KIND_SLASH, false, every_command},
        {"; ad", true, COMPLETION_KIND_SLASH, false, {"add-dir"}},
        {";a", true, COMPLETION_KIND_SLASH, false, {"add-dir", "autocompact"}},
        {";add-dir src", false, 0, false, {}},  // arguments typed: the popup would eat them
        {";zzz", false, 0, false, {}},
        {":", false, 0, false, {}},
        {":wr", true, COMPLETION_KIND_VIM, false, {"write", "wrap"}},
        {":no", true, COMPLETION_KIND_VIM, false, {"noh", "nohlsearch", "nowrap"}},
        {":!gi", true, COMPLETION_KIND_VIM, true, {"git"}},
        {":!", true, COMPLETION_KIND_VIM, true, every_shell},
        {":!git status", false, 0, false, {}},
        {"/ad", false, 0, false, {}},  // "/" lines complete with Tab only
        {"hello", false, 0, false, {}},
    };
    for (const Case &c : cases) {
        CompletionPopup p;
        update_cmd_autocomplete(&p, c.input, &reg.r);
        EXPECT_EQ(p.active, c.active) << c.input;
        EXPECT_EQ(p.matches, c.matches) << c.input;
        EXPECT_EQ(p.selected, 0) << c.input;
        if (c.active) {
            EXPECT_EQ(p.kind, c.kind) << c.input;
            EXPECT_EQ(p.shell, c.shell) << c.input;
        }
    }
    // The pattern keeps 63 bytes and never ends inside a character.
    CompletionPopup p;
    update_cmd_autocomplete(&p, ";" + std::string(100, 'a'), &reg.r);
    EXPECT_EQ(p.pattern.size(), 63u);
    update_cmd_autocomplete(&p, ";" + std::string(62, 'a') + "\xC3\xA9", &reg.r);
    EXPECT_EQ(p.pattern, std::string(62, 'a'));
    // A previous list is dropped, not added to.
    update_cmd_autocomplete(&p, ":wr", &reg.r);
    update_cmd_autocomplete(&p, ":wri", &reg.r);
    EXPECT_EQ(p.matches, std::vector<std::string>{"write"});
}

TEST(TuiCompletion, PopupKeysEditTheLine) {
    Registry reg;
    struct Case {
        const char *name;
        const char *input;
        std::vector<OverlayKey> keys;
        int last_rc;
        const char *text;
        bool active_after_redraw;
    };
    const Case cases[] = {
        {"tab adds a blank", ";ad", {kTab}, COMPLETION_KEY_HANDLED, ";add-dir ", false},
        // After Enter the line still names its match; the submit empties it.
        {"enter submits without blank", ";ad", {kEnter}, COMPLETION_KEY_SUBMIT, ";add-dir", true},
        {"down then tab", ":wr", {kDown, kTab}, COMPLETION_KEY_HANDLED, ":wrap ", false},
        {"down wraps to the first", ":wr", {kDown, kDown, kEnter}, COMPLETION_KEY_SUBMIT, ":write", true},
        {"up wraps to the last", ":no", {kUp, kEnter}, COMPLETION_KEY_SUBMIT, ":nowrap", true},
        {"shell keeps :!", ":! gi", {kTab}, COMPLETION_KEY_HANDLED, ":!git ", false},
        {"esc keeps the text, popup stays shut", ":wr", {kEsc}, COMPLETION_KEY_HANDLED, ":wr", false},
        {"other keys are the caller's", ":wr", {OverlayKey{'x', false}}, COMPLETION_KEY_NOT_HANDLED, ":wr", true},
        {"left is the caller's", ":wr", {OverlayKey{KEY_LEFT, true}}, COMPLETION_KEY_NOT_HANDLED, ":wr", true},
    };
    for (const Case &c : cases) {
        TuiInput in = input_at_end(c.input);
        CompletionPopup p;
        int rc = -1;
        for (OverlayKey k : c.keys) {
            // The interface redraws (and so recomputes the popup) before each key.
            update_cmd_autocomplete(&p, in.text, &reg.r);
            ASSERT_TRUE(p.active) << c.name;
            rc = tui_completion_popup_key(&p, &in, k);
        }
        EXPECT_EQ(rc, c.last_rc) << c.name;
        EXPECT_EQ(in.text, c.text) << c.name;
        EXPECT_EQ(in.cursor, in.text.size()) << c.name;
        update_cmd_autocomplete(&p, in.text, &reg.r);
        EXPECT_EQ(p.active, c.active_after_redraw) << c.name;
    }
    // A closed popup leaves every key to the caller.
    CompletionPopup closed;
    TuiInput in = input_at_end("hi");
    EXPECT_EQ(tui_completion_popup_key(&closed, &in, kTab), COMPLETION_KEY_NOT_HANDLED);
    // Esc shuts the popup only for the text it was open over.
    CompletionPopup p;
    TuiInput typed = input_at_end(":wr");
    update_cmd_autocomplete(&p, typed.text, &reg.r);
    tui_completion_popup_key(&p, &typed, kEsc);
    update_cmd_autocomplete(&p, typed.text, &reg.r);
    EXPECT_FALSE(p.active);
    tui_input_insert(&typed, "a");
    update_cmd_autocomplete(&p, typed.text, &reg.r);
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.matches, std::vector<std::string>{"wrap"});
}

TEST(TuiCompletion, PopupShowsTheSelectionWithinSixRows) {
    Registry reg;
    CompletionPopup p;
    update_cmd_autocomplete(&p, ";", &reg.r);
    ASSERT_EQ(p.matches.size(), 16u);
    EXPECT_EQ(tui_completion_popup_visible(&p, 40), 6);
    EXPECT_EQ(tui_completion_popup_height(&p, 40), 7);
    EXPECT_EQ(tui_completion_popup_height(&p, 3), 4);  // the screen rows left cap it
    TuiInput in = input_at_end(";");
    for (int i = 0; i < 8; ++i)
        tui_completion_popup_key(&p, &in, kDown);
    int first = -1;
    std::vector<std::string> lines = tui_completion_popup_lines(&p, 6, &first);
    EXPECT_EQ(first, 3);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), " /" + all_names(reg.r)[8]);
    CompletionPopup shut;
    EXPECT_EQ(tui_completion_popup_height(&shut, 40), 0);

    Screen s;
    ASSERT_NE(s.screen, nullptr);
    WinPtr win(newwin(10, 30, 0, 0));
    ASSERT_NE(win, nullptr);
    // Inside a frame: from column 1, eight columns wide.
    EXPECT_EQ(tui_completion_popup_draw(win.get(), &p, 1, 1, 8, 6, false), 7);
    EXPECT_EQ(row_at(win.get(), 1), "  /add-di");
    EXPECT_EQ(row_at(win.get(), 6), "  /vim");
    EXPECT_TRUE(mvwinch(win.get(), 6, 3) & A_BOLD);
    EXPECT_FALSE(mvwinch(win.get(), 5, 3) & A_BOLD);
    std::string rule;
    for (int i = 0; i < 8; ++i)
        rule += "\xE2\x94\x80";
    EXPECT_EQ(row_at(win.get(), 7), " " + rule);  // the separator, as wide as the items
    EXPECT_EQ(tui_completion_popup_draw(nullptr, &p, 1, 1, 8, 6, false), -1);
}

TEST(TuiCompletion, PaletteFiltersAndPicks) {
    Registry reg;
    auto names = [&](const CommandPalette &pal) {
        std::vector<std::string> out;
        for (const CommandDefinition *d : tui_completion_palette_matches(&pal, &reg.r))
            out.emplace_back(d->name);
        return out;
    };
    struct Case {
        const char *filter;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", all_names(reg.r)},
        {"CONVERSATION", {"clear", "dump"}},  // descriptions only, any case
        {"Dir", {"add-dir", "vim"}},          // name, or "current directory"
        {"zzz", {}},
    };
    for (const Case &c : cases) {
        CommandPalette pal;
        pal.filter = c.filter;
        EXPECT_EQ(names(pal), c.want) << c.filter;
    }

    CommandPalette pal;
    std::string chosen;
    for (char ch : std::string("xdum"))
        EXPECT_EQ(tui_completion_palette_key(&pal, &reg.r, OverlayKey{ch, false}, &chosen), OVERLAY_KEY_HANDLED);
    EXPECT_EQ(names(pal), std::vector<std::string>{});
    tui_completion_palette_key(&pal, &reg.r, OverlayKey{KEY_HOME, true}, &chosen);  // ignored
    EXPECT_EQ(pal.filter, "xdum");
    pal.filter = "xdum";
    tui_completion_palette_key(&pal, &reg.r, OverlayKey{KEY_BACKSPACE, true}, &chosen);
    tui_completion_palette_key(&pal, &reg.r, OverlayKey{127, false}, &chosen);
    tui_completion_palette_key(&pal, &reg.r, OverlayKey{8, false}, &chosen);
    EXPECT_EQ(pal.filter, "x");
    pal.filter = "exit";
    ASSERT_EQ(names(pal), (std::vector<std::string>{"exit", "quit"}));  // "Exit interactive mode"
    tui_completion_palette_key(&pal, &reg.r, kUp, &chosen);  // wraps to the last
    EXPECT_EQ(pal.selected, 1);
    tui_completion_palette_key(&pal, &reg.r, kDown, &chosen);  // and back to the first
    EXPECT_EQ(pal.selected, 0);
    tui_completion_palette_key(&pal, &reg.r, kUp, &chosen);
    EXPECT_EQ(tui_completion_palette_key(&pal, &reg.r, kEnter, &chosen), OVERLAY_KEY_SELECT);
    EXPECT_EQ(chosen, "quit");
    EXPECT_EQ(pal.filter, "");  // closed: the next opening starts empty

    chosen.clear();
    pal.filter = "zzz";
    EXPECT_EQ(tui_completion_palette_key(&pal, &reg.r, kEnter, &chosen), OVERLAY_KEY_CANCEL);
    EXPECT_EQ(chosen, "");
    pal.filter = "cl";
    EXPECT_EQ(tui_completion_palette_key(&pal, &reg.r, OverlayKey{3, false}, &chosen), OVERLAY_KEY_CANCEL);
    EXPECT_EQ(pal.filter, "");
    EXPECT_EQ(tui_completion_palette_key(&pal, &reg.r, kEsc, &chosen), OVERLAY_KEY_CANCEL);
}

TEST(TuiCompletion, PaletteDrawsIntoACursesWindow) {
    Registry reg;
    Screen s;
    ASSERT_NE(s.screen, nullptr);
    WinPtr small(newwin(11, 80, 0, 0));
    CommandPalette pal;
    EXPECT_EQ(tui_completion_palette_draw(small.get(), &pal, &reg.r, false), -1);
    EXPECT_EQ(tui_completion_palette_draw(nullptr, &pal, &reg.r, false), -1);

    WinPtr win(newwin(12, 80, 0, 0));
    ASSERT_NE(win, nullptr);
    pal.filter = "zzz";
    ASSERT_EQ(tui_completion_palette_draw(win.get(), &pal, &reg.r, false), 0);
    EXPECT_EQ(row_at(win.get(), 0), " \xE2\x8C\x98 Commands");
    EXPECT_TRUE(mvwinch(win.get(), 0, 3) & A_BOLD);
    EXPECT_EQ(row_at(win.get(), 2), " > zzz");
    EXPECT_TRUE(mvwinch(win.get(), 2, 6) & A_REVERSE);  // the block after the filter
    EXPECT_EQ(getcury(win.get()), 2);
    EXPECT_EQ(getcurx(win.get()), 6);
    EXPECT_EQ(row_at(win.get(), 4), "  (no matching commands)");
    EXPECT_EQ(row_at(win.get(), 11), " 0 matches  ESC:cancel  \xE2\x86\x91\xE2\x86\x93:navigate  Enter:select");

    // All sixteen commands in twelve rows: seven fit, and the selection
    // (past them, and beyond the list) is clamped and kept in view.
    pal.filter.clear();
    pal.selected = 40;
    ASSERT_EQ(tui_completion_palette_draw(win.get(), &pal, &reg.r, false), 0);
    EXPECT_EQ(pal.selected, 15);
    // The longest row stops before the window's last column.
    const std::string dump = "  /dump" + std::string(15, ' ') +
                             "Dump conversation to file (default: conversation-<session_id>.md)";
    EXPECT_EQ(row_at(win.get(), 4), dump.substr(0, 79));
    EXPECT_EQ(row_at(win.get(), 10), "  /autocompact" + std::string(8, ' ') + "Toggle automatic context compaction on/off");
    EXPECT_TRUE(mvwinch(win.get(), 10, 4) & A_BOLD);
    EXPECT_FALSE(mvwinch(win.get(), 9, 4) & A_BOLD);
    EXPECT_EQ(row_at(win.get(), 11), " 16 matches (7 shown)  ESC:cancel  \xE2\x86\x91\xE2\x86\x93:nav  Enter:select");

    // A filter wider than the box shows its end.
    pal.filter = std::string(100, 'q');
    ASSERT_EQ(tui_completion_palette_draw(win.get(), &pal, &reg.r, false), 0);
    std::string filter_row = row_at(win.get(), 2);
    EXPECT_EQ(filter_row.substr(0, 6), " > ...");
    EXPECT_LE(getcurx(win.get()), 79);
}
