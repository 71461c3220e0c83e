/*
 * Checks the status-line helpers: the terminal title built from the working directory, the token
 * and scroll figures, and the spinner picked from the status text. Any text coming from outside,
 * whether a folder name or a status, must come out as one line with no control bytes left in it.
 */
#include "tui/indicators.hpp"

#include <gtest/gtest.h>

#include "tui/tui_core.hpp"

TEST(Indicators, TitleNeverCarriesControlBytesFromTheDirectory) {
    struct Case {
        const char *dir;
        const char *frame;
        const char *title;
    } cases[] = {
        {"/home/me/project", nullptr, "vornix \xC2\xB7 project"},
        {"/home/me/project/", "\xE2\xA0\x8B", "\xE2\xA0\x8B vornix \xC2\xB7 project"},
        // A BEL or ESC in a folder name would end the title sequence and let
        // the rest of the name drive the terminal.
        {"/tmp/evil\x07\x1b]0;owned\x1b\\", nullptr, "vornix \xC2\xB7 evil]0;owned\\"},
        {"/", nullptr, "vornix \xC2\xB7 /"},
        {"", nullptr, "vornix"},
    };
    // A trailing slash is ignored, a spinner frame goes first, the root keeps "/", and an empty
    // directory leaves only the name. Control bytes are dropped, while the rest of the folder name
    // is kept as plain text.
    for (const Case &c : cases)
        EXPECT_EQ(tui_title_text("vornix", c.frame, c.dir), c.title) << c.dir;
}

TEST(Indicators, StatusLineFigures) {
    // Up to 9999 the count is exact; above that, one decimal of thousands or millions is shown.
    EXPECT_EQ(indicators_format_tokens(9999), " 9999 tok");
    EXPECT_EQ(indicators_format_tokens(12345), " 12.3k tok");
    EXPECT_EQ(indicators_format_tokens(2500000), " 2.5M tok");
    // With nothing to scroll the view counts as fully down, and a position past the end is capped
    // at 100.
    EXPECT_EQ(indicators_scroll_percent(0, 0), 100);
    EXPECT_EQ(indicators_scroll_percent(0, 50), 0);
    EXPECT_EQ(indicators_scroll_percent(25, 50), 50);
    EXPECT_EQ(indicators_scroll_percent(80, 50), 100);
}

TEST(Indicators, SpinnerFollowsTheStatusText) {
    struct Case {
        const char *text;
        int variant;
    } cases[] = {
        {"Retrying in 2s...", 7},      {"Running bash command...", 6}, {"Processing...", 5},
        {"Waiting for API response...", 9},
    };
    for (const Case &c : cases)
        EXPECT_EQ(select_context_spinner_variant(c.text), c.variant) << c.text;
    TuiState tui;
    tui_update_status(&tui, "Consulting the AI oracle...");
    EXPECT_TRUE(tui.status.spinner_active);
    // A status that is not ongoing work stops the spinner but stays visible; only a null status
    // hides the line.
    tui_update_status(&tui, "Interrupted");
    EXPECT_FALSE(tui.status.spinner_active);
    EXPECT_TRUE(tui.status.visible);
    tui_update_status(&tui, nullptr);
    EXPECT_FALSE(tui.status.visible);
    // A status from outside is one line and inert.
    tui_update_status(&tui, "two\nlines \x1b[2J");
    EXPECT_EQ(tui.status.text.find('\n'), std::string::npos);
    EXPECT_EQ(tui.status.text.find('\x1b'), std::string::npos);
}
