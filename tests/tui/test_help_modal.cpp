// The help modal: the table holds every binding in its section, the keys
// scroll within bounds, the footer tells where the view is, and the modal
// draws into a real curses window.

#include "tui/help_modal.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

// Joins the text of every span in a row, so a drawn row can be compared as one string.
std::string row_text(const RenderRow &r) {
    std::string t;
    for (const auto &sp : r.spans)
        t += sp.text;
    return t;
}

}  // namespace

TEST(HelpModal, TableHoldsEverySectionAndKey) {
    struct Section {
        const char *title;
        std::vector<std::string> keys;
    };
    // The expected table, section by section; the tip rows carry an empty key. Its 9 titles plus
    // 11 + 6 + 6 + 9 + 12 + 6 + 6 + 6 + 5 = 67 bindings give the 76 rows checked at the end.
    const std::vector<Section> want = {
        {" COMMANDS", {"/help", "/clear", "/exit, /quit", "/add-dir <path>", "/themes", "/settings", "/provider",
                       "/config", "/voice", "/vim", "/dump [file-path]"}},
        {" MODE SWITCHING", {"Esc / Ctrl+[", "i", ":", "/ or ?", "v or V", "Shift+Tab"}},
        {" INSERT MODE", {"Enter", "Ctrl+C", "Ctrl+D", "Ctrl+F", "Ctrl+R", "Tab"}},
        {" INSERT MODE (EDITING)",
         {"Ctrl+A", "Ctrl+E", "Ctrl+U", "Ctrl+K", "Ctrl+W", "Alt+B", "Alt+F", "Alt+D", "Alt+Backspace"}},
        {" NORMAL MODE", {"j / Down", "k / Up", "Ctrl+D", "Ctrl+U", "gg", "G", "( / )", "n / N", "b", "r", "t", "T"}},
        {" VISUAL MODE", {"v / V", "j / k", "G / gg", "o", "y / Enter", "esc"}},
        {" COMMAND MODE (:)", {":q, :quit", ":w", ":wq", ":!<cmd>", ":re !<cmd>", ":git"}},
        {" ENVIRONMENT VARIABLES", {"VORNIX_THEME", "VORNIX_LOG_LEVEL", "VORNIX_BASH_TIMEOUT", "VORNIX_MCP_ENABLED",
                                    "OPENAI_MODEL", "VORNIX_DB_PATH"}},
        {" TIPS", {"", "", "", "", ""}},
    };
    std::vector<Section> got;
    // A row with a section title opens a new group, and every other row is a binding of the group
    // opened last.
    for (const HelpRow &r : help_modal_content()) {
        if (r.section) {
            got.push_back({r.section, {}});
            continue;
        }
        // A binding that came before any title would have no group, so the table must start with a
        // section row.
        ASSERT_FALSE(got.empty());
        got.back().keys.push_back(r.key);
        // Every binding, tips included, needs a non-empty description.
        EXPECT_TRUE(r.description && *r.description) << r.key;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_STREQ(got[i].title, want[i].title);
        EXPECT_EQ(got[i].keys, want[i].keys) << want[i].title;
    }
    EXPECT_EQ(help_modal_content().size(), 76u);
}

// A 20-row window shows 16 table rows: the footer reads [Top], then
// percentages, then [Bottom] at offset 60, and every key stays in bounds.
TEST(HelpModal, KeysScrollAndTheFooterFollows) {
    HelpModal hm;
    help_modal_init(&hm);
    // The first two rect values are height and width; 20 rows leave 16 for the table, so the
    // largest scroll is 76 - 16 = 60.
    hm.rect = {20, 60, 0, 0};
    ASSERT_EQ(help_modal_visible_rows(&hm), 16);
    // Keeps the footer from its last '[' on, which is the position tag and its trailing blank.
    auto footer_tag = [&] {
        std::string f = help_modal_frame(&hm).footer;
        return f.substr(f.rfind('['));
    };
    struct Step {
        int key;
        int scroll;
        const char *tag;
    };
    // The percentage is scroll x 100 / 60, rounded down: 2 gives 3 and 59 gives 98. Ctrl+D (4),
    // Ctrl+U (21) and both page keys move half of 16 rows, which is 8. A single 'g' goes to the
    // top, and an unknown key such as 'x' changes nothing.
    const Step steps[] = {
        {'k', 0, "[Top] "},     {KEY_UP, 0, "[Top] "},   {'j', 1, "[1%] "},     {KEY_DOWN, 2, "[3%] "},
        {4, 10, "[16%] "},      {KEY_NPAGE, 18, "[30%] "}, {21, 10, "[16%] "},   {KEY_PPAGE, 2, "[3%] "},
        {'G', 60, "[Bottom] "}, {'j', 60, "[Bottom] "}, {4, 60, "[Bottom] "}, {'k', 59, "[98%] "},
        {'g', 0, "[Top] "},     {'x', 0, "[Top] "},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(help_modal_handle_key(&hm, s.key), 0) << s.key;
        EXPECT_EQ(hm.scroll, s.scroll) << s.key;
        EXPECT_EQ(footer_tag(), s.tag) << s.key;
    }
    // Each of these keys returns 1, which marks a request to close.
    for (int key : {(int)'\n', (int)'\r', KEY_ENTER, 27, (int)'q'})
        EXPECT_EQ(help_modal_handle_key(&hm, key), 1) << key;

    // A window tall enough for the whole table only says how to close it.
    hm.rect = {80, 60, 0, 0};
    hm.scroll = 0;
    EXPECT_EQ(help_modal_frame(&hm).footer, " Press q, ESC, or Enter to close ");
    // With every row in view the largest scroll is 0, so 'G' cannot move.
    EXPECT_EQ(help_modal_handle_key(&hm, 'G'), 0);
    EXPECT_EQ(hm.scroll, 0);
}

TEST(HelpModal, GeometryAndDrawing) {
    struct Geo {
        int rows, cols;
        OverlayRect want;
    };
    // The want is height, width, row and column, centred in the space left over.
    const Geo geos[] = {
        {40, 100, {32, 80, 4, 10}},  // 80 % both ways
        {24, 80, {20, 64, 2, 8}},    // 20 rows, 80 % wide
        {200, 300, {160, 90, 20, 105}},  // never wider than 90
        {20, 50, {16, 46, 2, 2}},    // small: rows - 4 at row 2, columns - 4
    };
    for (const Geo &g : geos)
        EXPECT_EQ(help_modal_geometry(g.rows, g.cols), g.want) << g.rows << "x" << g.cols;

    // newterm writes to and reads from /dev/null, so curses runs without a terminal; the locale
    // and TERM give it a known character set and terminal description.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    setenv("TERM", "xterm-256color", 1);
    FILE *out = std::fopen("/dev/null", "w");
    FILE *in = std::fopen("/dev/null", "r");
    ASSERT_TRUE(out && in);
    SCREEN *screen = newterm(nullptr, out, in);
    ASSERT_NE(screen, nullptr);
    HelpModal hm;
    help_modal_init(&hm);
    hm.colors = false;
    // A 24x80 screen gives a 20x64 window, so the six-column title " Help " is centred at column
    // (64 - 6) / 2 = 29.
    ASSERT_EQ(help_modal_show(&hm, 24, 80), 0);
    help_modal_render(&hm);
    WINDOW *w = hm.win.get();
    auto read_at = [&](int y, int x, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back((char)(mvwinch(w, y, x + i) & A_CHARTEXT));
        return s;
    };
    EXPECT_EQ(read_at(0, 29, 6), " Help ");
    EXPECT_TRUE(mvwinch(w, 0, 30) & A_BOLD);
    EXPECT_EQ(read_at(2, 2, 9), " COMMANDS");
    EXPECT_TRUE(mvwinch(w, 2, 3) & A_BOLD);
    EXPECT_EQ(read_at(3, 2, 5), "/help");
    // Keys start at column 2 of the window and descriptions at column 26.
    EXPECT_EQ(read_at(3, 26, 21), "Show this help dialog");
    // The frame the drawing came from holds the same section title on its second row.
    EXPECT_EQ(row_text(help_modal_frame(&hm).rows[1]).substr(1, 9), " COMMANDS");
    help_modal_close(&hm);
    EXPECT_FALSE(hm.active);
    EXPECT_EQ(hm.win, nullptr);
    // No room on the screen: the modal cannot be shown.
    EXPECT_EQ(help_modal_run(&hm, 2, 2), -1);
    // Curses is ended and its screen freed before the streams it uses are closed.
    endwin();
    delscreen(screen);
    std::fclose(out);
    std::fclose(in);
}
