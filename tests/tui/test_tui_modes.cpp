#include "tui/tui_modes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/run_program.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "tui/tui_history.hpp"

namespace {

// A view of 20 rows over 200 numbered lines, no terminal behind it.
std::unique_ptr<TuiState> numbered_view() {
    auto tui = std::make_unique<TuiState>();
    tui->conv.width = 60;
    tui->conv.viewport_height = 20;
    tui->mode = TUI_MODE_NORMAL;
    for (int i = 0; i < 200; ++i)
        tui_add_conversation_line(tui.get(), nullptr, ("line " + std::to_string(i)).c_str(), 1);
    // Turned off after the lines are added; otherwise the view stays pinned to the bottom. The
    // largest offset is 200 - 20 = 180.
    tui->conv.follow_bottom = false;
    tui->conv.scroll_offset = 0;
    return tui;
}

// Reads tui->mode again before each character, so a key that changes mode sends the next key to
// the new handler.
void keys(TuiState *tui, const std::string &typed) {
    for (char c : typed) {
        switch (tui->mode) {
        case TUI_MODE_CMD: tui_modes_handle_command(tui, c, false); break;
        case TUI_MODE_SEARCH: tui_modes_handle_search(tui, c, false); break;
        case TUI_MODE_VISUAL: tui_modes_handle_visual(tui, c, false); break;
        default: tui_modes_handle_normal(tui, c, false); break;
        }
    }
}

}  // namespace

TEST(TuiModes, NormalModeMovesTheView) {
    auto tui = numbered_view();
    // Offsets carry over between steps: half a page is 10 of 20 rows (2 to 12 and back), a full
    // page moves 18 (2 to 20 and back), and G goes to 200 - 20 = 180.
    struct Step {
        const char *keys;
        int64_t offset;
    } steps[] = {
        {"jjj", 3}, {"k", 2}, {"\x04", 12}, {"\x15", 2}, {"\x06", 20}, {"\x02", 2},
        {"G", 180}, {"gg", 0}, {"gx", 0},  // g then another key does nothing
    };
    for (const Step &s : steps) {
        keys(tui.get(), s.keys);
        EXPECT_EQ(tui->conv.scroll_offset, s.offset) << s.keys;
    }
    // q quits only with an empty input line.
    tui->input.text = "draft";
    EXPECT_EQ(tui_modes_handle_normal(tui.get(), 'q', false), TUI_MODE_KEY_CONTINUE);
    tui->input.text.clear();
    EXPECT_EQ(tui_modes_handle_normal(tui.get(), 'q', false), TUI_MODE_KEY_QUIT);
}

TEST(TuiModes, MarksRememberTheTopLine) {
    auto tui = numbered_view();
    // Five j put the top at 5 before ma records it; G then moves to 180 and 'a comes back to 5.
    keys(tui.get(), "jjjjjma");
    keys(tui.get(), "G");
    keys(tui.get(), "'a");
    EXPECT_EQ(tui->conv.scroll_offset, 5);
    EXPECT_EQ(tui->status.text, "Jump to mark: a");
    keys(tui.get(), "'b");
    EXPECT_EQ(tui->status.text, "Mark 'b' not set");
    keys(tui.get(), "m1");
    EXPECT_EQ(tui->status.text, "Invalid mark: 1 (use a-z)");
}

TEST(TuiModes, CommandLine) {
    auto tui = numbered_view();
    keys(tui.get(), ":");
    ASSERT_EQ(tui->mode, TUI_MODE_CMD);
    tui_modes_handle_command(tui.get(), 127, false);  // backspace on the lone colon
    EXPECT_EQ(tui->mode, TUI_MODE_NORMAL);

    keys(tui.get(), ":frobnicate");
    // 13 is Enter, which runs the typed command.
    tui_modes_handle_command(tui.get(), 13, false);
    EXPECT_EQ(tui->mode, TUI_MODE_NORMAL);
    // An unknown command is reported as a conversation entry as well as leaving command mode.
    EXPECT_EQ(tui->conv.entries.back().text, "Unknown command: frobnicate");

    keys(tui.get(), ":nohl");
    tui_modes_handle_command(tui.get(), 9, false);  // Tab: one match
    EXPECT_EQ(tui->modes.command, ":nohlsearch");
    // 27 is Escape, which leaves command mode so the next test line starts a new command.
    tui_modes_handle_command(tui.get(), 27, false);
    keys(tui.get(), ":no");
    tui_modes_handle_command(tui.get(), 9, false);  // noh, nohlsearch, nowrap: nothing common to add
    EXPECT_EQ(tui->modes.command, ":no");
    EXPECT_EQ(tui->status.text, "Available: noh, nohlsearch, nowrap");
    tui_modes_handle_command(tui.get(), 27, false);

    keys(tui.get(), ":wq");
    // Enter on ":wq" returns the quit code to the caller.
    EXPECT_EQ(tui_modes_handle_command(tui.get(), 13, false), TUI_MODE_KEY_QUIT);
}

TEST(TuiModes, SearchWrapsAroundAndRepeats) {
    auto tui = numbered_view();
    tui->conv.scroll_offset = 100;
    // Only above the top: a forward search wraps to find it.
    keys(tui.get(), "/line 42\r");
    EXPECT_EQ(tui->mode, TUI_MODE_NORMAL);
    EXPECT_EQ(tui->conv.scroll_offset, 42);
    EXPECT_EQ(tui->status.text, "Search: line 42 (match at line 43)");
    keys(tui.get(), "/LINE 17\r");  // case does not matter; "line 170" comes first going down
    EXPECT_EQ(tui->conv.scroll_offset, 170);
    keys(tui.get(), "n");
    EXPECT_EQ(tui->conv.scroll_offset, 171);
    keys(tui.get(), "N");
    EXPECT_EQ(tui->conv.scroll_offset, 170);
    keys(tui.get(), "N");
    EXPECT_EQ(tui->conv.scroll_offset, 17);
    keys(tui.get(), "/nowhere\r");
    EXPECT_EQ(tui->status.text, "Search: nowhere (no match)");
    // A fresh state with no search made yet.
    auto empty = std::make_unique<TuiState>();
    keys(empty.get(), "n");
    EXPECT_EQ(empty->status.text, "No previous search pattern");
}

TEST(TuiModes, VisualModeSelectsWholeLines) {
    auto empty = std::make_unique<TuiState>();
    empty->mode = TUI_MODE_NORMAL;
    keys(empty.get(), "v");
    EXPECT_EQ(empty->mode, TUI_MODE_NORMAL);
    EXPECT_EQ(empty->status.text, "Nothing to select");

    auto tui = numbered_view();
    keys(tui.get(), "V");  // starts on the last visible line
    ASSERT_EQ(tui->mode, TUI_MODE_VISUAL);
    // The anchor starts on the last visible row: top 0 + 20 - 1 = 19.
    EXPECT_EQ(tui->modes.visual_anchor, 19);
    EXPECT_EQ(tui->status.text, "1 line selected \u2014 y yank \u00b7 j/k extend \u00b7 esc cancel");
    struct Step {
        const char *keys;
        int64_t anchor, cursor, top;
    } steps[] = {
        {"jj", 19, 21, 2},   // the view follows the cursor down
        {"k", 19, 20, 2},
        {"G", 19, 199, 180},
        {"o", 199, 19, 19},  // swapped: the cursor is the old anchor, shown
        {"gg", 199, 0, 0},
        {"\x04", 199, 10, 0},
    };
    for (const Step &s : steps) {
        keys(tui.get(), s.keys);
        EXPECT_EQ(tui->modes.visual_anchor, s.anchor) << s.keys;
        EXPECT_EQ(tui->modes.visual_cursor, s.cursor) << s.keys;
        EXPECT_EQ(tui->conv.scroll_offset, s.top) << s.keys;
    }
    // Anchor 199 and cursor 10 cover 199 - 10 + 1 = 190 lines.
    EXPECT_EQ(tui->status.text, "190 lines selected \u2014 y yank \u00b7 j/k extend \u00b7 esc cancel");
    keys(tui.get(), "\x1b");
    EXPECT_EQ(tui->mode, TUI_MODE_NORMAL);
    EXPECT_FALSE(tui->modes.visual_active);

    // y with no clipboard tool: back to NORMAL, and the status says why
    // nothing was copied.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // v enters visual mode on the last visible line and y yanks at once.
    keys(tui.get(), "vy");
    EXPECT_EQ(tui->mode, TUI_MODE_NORMAL);
    EXPECT_EQ(tui->status.text.rfind("Copy failed", 0), 0u) << tui->status.text;
}

TEST(TuiModes, WordWrapToggleAndSidewaysScroll) {
    // HOME and the data directory point into a temporary directory, so the saved config lands
    // there.
    char home[] = "/tmp/vornix-modes-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    setenv("HOME", home, 1);
    setenv("VORNIX_DATA_DIR", (std::string(home) + "/data").c_str(), 1);
    auto tui = numbered_view();
    // Taken before wrapping is turned off, to compare once it is turned back on.
    const int wrapped = tui_conversation_layout_width(tui.get());

    keys(tui.get(), "l");  // wrapping: nothing to scroll
    EXPECT_EQ(tui->conv.hscroll, 0);
    keys(tui.get(), "w");
    EXPECT_FALSE(tui->conv.wrap_enabled);
    EXPECT_EQ(tui->conv.width, TUI_UNWRAPPED_WIDTH);
    EXPECT_EQ(tui->status.text, "Word wrap disabled (use h/l to scroll horizontally)");
    struct Step {
        const char *keys;
        int hscroll;
    } steps[] = {{"l", 8}, {"ll", 24}, {"h", 16}, {"hhhh", 0}, {"lll0", 0}};
    for (const Step &s : steps) {
        keys(tui.get(), s.keys);
        EXPECT_EQ(tui->conv.hscroll, s.hscroll) << s.keys;
    }
    // The setting is saved.
    std::ifstream f(std::string(home) + "/data/config.json");
    std::stringstream saved;
    saved << f.rdbuf();
    EXPECT_NE(saved.str().find("\"wrap_enabled\": false"), std::string::npos) << saved.str();

    keys(tui.get(), ":nowrap\r");
    EXPECT_EQ(tui->status.text, "Word wrap is already disabled");
    // l moves sideways first, so the check below shows :wrap resetting hscroll to 0.
    keys(tui.get(), "l:wrap\r");
    EXPECT_TRUE(tui->conv.wrap_enabled);
    EXPECT_EQ(tui->conv.hscroll, 0);
    EXPECT_EQ(tui->conv.width, wrapped);
    EXPECT_EQ(tui->conv.entries.back().text, "Word wrap enabled");
    keys(tui.get(), ":set wrap\r");
    EXPECT_EQ(tui->status.text, "Word wrap is already enabled");
    // Removes the temporary home with everything written into it.
    std::system((std::string("rm -rf ") + home).c_str());
}

TEST(TuiModes, FoldKeys) {
    auto tui = numbered_view();
    // No reasoning entry exists yet, so za has nothing to act on.
    keys(tui.get(), "za");
    EXPECT_EQ(tui->status.text, "No thinking block to fold");
    std::string long_reasoning;
    for (int i = 0; i < 30; ++i)
        long_reasoning += "thought " + std::to_string(i) + "\n";
    // Thirty lines, longer than the preview, so the entry starts folded and za expands it.
    tui_add_conversation_line(tui.get(), tui_icon_reasoning_open(), long_reasoning.c_str(), 13);
    keys(tui.get(), "za");
    EXPECT_EQ(tui->status.text, "Thinking: expanded");
    keys(tui.get(), "zc");
    EXPECT_EQ(tui->status.text, "Thinking: all folded");
    // Everything is already folded, so a second zc reports nothing to fold.
    keys(tui.get(), "zc");
    EXPECT_EQ(tui->status.text, "Thinking: nothing to fold");
    keys(tui.get(), "zx");
    EXPECT_EQ(tui->status.text, "Unknown fold command (za zo zc)");
}

TEST(TuiHistory, BrowsingKeepsTheDraftAndTheFileKeepsRepeats) {
    TempDir dir;
    std::string path = dir.file("history.txt");
    TuiHistory h;
    tui_history_open(&h, path.c_str());
    TuiInput in;
    EXPECT_FALSE(tui_history_navigate_prev(&h, &in));  // nothing yet
    tui_history_append(&h, "first");
    tui_history_append(&h, "second");
    // A repeated line is written to the file again but kept once in memory: 2 entries, 3 file
    // lines.
    tui_history_append(&h, "second");
    EXPECT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(read_text_file(path), "first\nsecond\nsecond\n");
    // The draft and its cursor are saved on the first step back and come back after stepping past
    // the newest entry.
    in.text = "typing";
    in.cursor = 6;
    ASSERT_TRUE(tui_history_navigate_prev(&h, &in));
    EXPECT_EQ(in.text, "second");
    ASSERT_TRUE(tui_history_navigate_prev(&h, &in));
    EXPECT_EQ(in.text, "first");
    // Already at the oldest entry, stepping back fails and leaves the text as it is.
    EXPECT_FALSE(tui_history_navigate_prev(&h, &in));
    ASSERT_TRUE(tui_history_navigate_next(&h, &in));
    ASSERT_TRUE(tui_history_navigate_next(&h, &in));
    EXPECT_EQ(in.text, "typing");
    EXPECT_EQ(in.cursor, 6u);

    // A second run sees the lines of the first, with a key masked.
    tui_history_append(&h, "/provider edit main key sk-abcdefghijklmnopqrstuvwxyz0123");
    TuiHistory again;
    tui_history_open(&again, path.c_str());
    // Reading the file back keeps every line, the repeated "second" included: first, second,
    // second and the masked command.
    ASSERT_EQ(again.entries.size(), 4u);
    EXPECT_EQ(again.entries[0], "first");
    EXPECT_EQ(again.entries.back().find("sk-abcdefghij"), std::string::npos) << again.entries.back();
}
