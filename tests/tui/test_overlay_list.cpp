// What the overlays share: the selection stays inside the list and visible
// whatever the move, and text is cut to its columns without breaking a
// character or letting a control byte through.

#include "tui/overlay_list.hpp"

#include <gtest/gtest.h>

TEST(OverlayList, SelectionMovesStayInBoundsAndVisible) {
    enum Move { NEXT, PREV, PAGE_DOWN, PAGE_UP, FIRST, LAST };
    struct Case {
        const char *name;
        int count, visible;
        OverlaySelection from;
        Move move;
        OverlaySelection want;
    };
    // Page moves go half the visible rows, at least one: 10 rows move 5, 4 rows move 2, and 1 row
    // moves 1. Scroll follows so the selection stays inside [scroll, scroll + visible), and last
    // puts the final item at the bottom, at scroll 20 - 5 = 15. A list that is empty, or that
    // shrank below the old selection, is pulled back into range.
    const Case cases[] = {
        {"next scrolls at the bottom", 20, 5, {4, 0}, NEXT, {5, 1}},
        {"next stops at the end", 20, 5, {19, 15}, NEXT, {19, 15}},
        {"prev scrolls at the top", 20, 5, {5, 5}, PREV, {4, 4}},
        {"prev stops at the start", 20, 5, {0, 0}, PREV, {0, 0}},
        {"page down by half", 20, 10, {0, 0}, PAGE_DOWN, {5, 0}},
        {"page down not past the end", 20, 10, {18, 10}, PAGE_DOWN, {19, 10}},
        {"page down scrolls", 20, 4, {3, 0}, PAGE_DOWN, {5, 2}},
        {"page up not before the start", 20, 10, {3, 0}, PAGE_UP, {0, 0}},
        {"page up scrolls", 20, 4, {6, 6}, PAGE_UP, {4, 4}},
        {"one visible row still moves", 3, 1, {0, 0}, PAGE_DOWN, {1, 1}},
        {"last", 20, 5, {0, 0}, LAST, {19, 15}},
        {"first", 20, 5, {19, 15}, FIRST, {0, 0}},
        {"empty list", 0, 5, {3, 2}, NEXT, {0, 0}},
        {"a list that shrank", 2, 5, {7, 6}, PREV, {1, 1}},
    };
    for (const Case &c : cases) {
        OverlaySelection s = c.from;
        switch (c.move) {
        case NEXT: overlay_selection_next(&s, c.count, c.visible); break;
        case PREV: overlay_selection_prev(&s, c.count, c.visible); break;
        case PAGE_DOWN: overlay_selection_page_down(&s, c.count, c.visible); break;
        case PAGE_UP: overlay_selection_page_up(&s, c.count, c.visible); break;
        // First needs no count, since it always lands on item 0 with scroll 0.
        case FIRST: overlay_selection_first(&s); break;
        case LAST: overlay_selection_last(&s, c.count, c.visible); break;
        }
        EXPECT_EQ(s.selected, c.want.selected) << c.name;
        EXPECT_EQ(s.scroll, c.want.scroll) << c.name;
    }
}

TEST(OverlayList, TextIsCutToItsColumns) {
    struct Case {
        const char *text;
        int columns;
        const char *tail, *head;
    };
    // Tail fit keeps the end after "...", and head fit keeps the start before it: 8 columns hold 5
    // letters and the dots. The four wide characters take 2 columns each, so 7 columns hold the
    // dots and two of them. Below 3 columns only dots remain.
    const Case cases[] = {
        {"short", 10, "short", "short"},
        {"abcdefghij", 8, "...fghij", "abcde..."},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87", 7, "...\xE8\xAA\x9E\xE6\x96\x87",
         "\xE6\x97\xA5\xE6\x9C\xAC..."},                       // wide characters are never split
        {"a\x1b[2Jb", 20, "a\xE2\x90\x9B[2Jb", "a\xE2\x90\x9B[2Jb"},  // Esc drawn as its symbol
        {"abcdef", 2, "..", ".."},
        {"abc", 0, "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(overlay_tail_fit(c.text, c.columns), c.tail) << c.text;
        EXPECT_EQ(overlay_head_fit(c.text, c.columns), c.head) << c.text;
    }

    // Each pop drops the whole last UTF-8 character, here three bytes and then two.
    std::string s = "a\xC3\xA9\xE6\x97\xA5";
    overlay_pop_utf8(&s);
    EXPECT_EQ(s, "a\xC3\xA9");
    overlay_pop_utf8(&s);
    EXPECT_EQ(s, "a");
    s = "a\x80\x80";  // stray continuation bytes go one at a time
    overlay_pop_utf8(&s);
    EXPECT_EQ(s, "a\x80");
    // A surrogate code point is refused and leaves the string as it was; an emoji is added as its
    // four bytes.
    EXPECT_FALSE(overlay_append_utf8(&s, 0xD800));
    EXPECT_TRUE(overlay_append_utf8(&s, 0x1F600));
    EXPECT_EQ(s, "a\x80\xF0\x9F\x98\x80");
}
