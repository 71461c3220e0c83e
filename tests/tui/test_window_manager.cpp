#include "tui/window_manager.hpp"

#include <gtest/gtest.h>

TEST(WindowManagerLayout, RegionsForScreenSizes) {
    struct Case {
        int rows, input, todo;
        int viewport, status, input_out, todo_out;
    } cases[] = {
        {20, 2, 0, 16, 1, 2, 0},   // 20 - input 2 - spare 1 - status 1
        {7, 2, 0, 4, 0, 2, 0},     // the status line is dropped before the view goes under 5 rows
        {30, 6, 0, 22, 1, 6, 0},
        {30, 2, 3, 23, 1, 2, 3},   // the todo banner sits above the input
        {9, 2, 3, 5, 1, 2, 0},     // no room for the banner on a short screen
        {5, 2, 0, 2, 0, 2, 0},     // 20x5: still a usable (small) view
        {1, 2, 0, 0, 0, 1, 0},
        {0, 2, 0, 0, 0, 0, 0},
        {200, 2, 0, 196, 1, 2, 0},
    };
    WindowLayoutConfig cfg;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows);
        WindowLayout l = window_manager_layout(cfg, c.rows, c.input, c.todo);
        EXPECT_EQ(l.viewport_height, c.viewport);
        EXPECT_EQ(l.status_height, c.status);
        EXPECT_EQ(l.input_height, c.input_out);
        EXPECT_EQ(l.todo_height, c.todo_out);
        if (c.rows > 1) {
            // Nothing overlaps and everything is on screen.
            EXPECT_LE(l.viewport_height, l.todo_height ? l.todo_y : l.input_y);
            EXPECT_EQ(l.status_y, l.input_y + l.input_height);
            EXPECT_LE(l.status_y + l.status_height, c.rows);
        }
    }
}

TEST(WindowManagerLayout, MaxInputHeight) {
    EXPECT_EQ(window_manager_max_input_height(9), 2);
    EXPECT_EQ(window_manager_max_input_height(50), 10);
    EXPECT_EQ(window_manager_max_input_height(30), 6);
}
