#include "tui/tui_paste.hpp"

#include <gtest/gtest.h>

#include "tui/tui_core.hpp"
#include "tui/tui_input.hpp"

namespace {

void paste_text(TuiPaste *p, TuiInput *in, const std::string &text, std::string *note = nullptr) {
    tui_paste_begin(p, in, note);
    tui_paste_add(p, text);
    tui_paste_finalize(p, in);
}

}  // namespace

TEST(TuiPaste, ShortPastesAreTextLongOnesAPlaceholder) {
    TuiInput in;
    TuiPaste p;
    tui_input_insert(&in, "say: ");
    paste_text(&p, &in, std::string(199, 'a'));
    EXPECT_EQ(in.text, "say: " + std::string(199, 'a'));
    EXPECT_TRUE(p.placeholder.empty());

    TuiInput in2;
    TuiPaste p2;
    std::string big(4000, 'x');
    big[2000] = '\n';  // an Enter inside the paste is part of it
    paste_text(&p2, &in2, big);
    EXPECT_EQ(in2.text, "[4000 characters pasted]");
    tui_input_insert(&in2, " thanks");
    EXPECT_EQ(tui_paste_submit_text(&p2, &in2, nullptr), big + " thanks");
}

// Edits before the placeholder move it; the paste still lands in its place.
TEST(TuiPaste, PlaceholderIsFoundAgainAfterEdits) {
    TuiInput in;
    TuiPaste p;
    tui_input_insert(&in, "ab");
    paste_text(&p, &in, std::string(300, 'z'));
    tui_input_home(&in);
    tui_input_insert(&in, "PREFIX ");
    std::string note;
    EXPECT_EQ(tui_paste_submit_text(&p, &in, &note), "PREFIX ab" + std::string(300, 'z'));
    EXPECT_TRUE(note.empty());
    // A second paste expands the first in the line.
    tui_input_end(&in);
    paste_text(&p, &in, std::string(250, 'y'), &note);
    EXPECT_EQ(in.text.find("[300 characters pasted]"), std::string::npos);
    EXPECT_EQ(tui_paste_submit_text(&p, &in, nullptr), "PREFIX ab" + std::string(300, 'z') + std::string(250, 'y'));
}

// An edit inside the placeholder removes it: the paste is dropped with a
// note, never spliced into the wrong place.
TEST(TuiPaste, EditedPlaceholderDropsThePasteWithANote) {
    TuiInput in;
    TuiPaste p;
    paste_text(&p, &in, std::string(500, 'q'));
    tui_input_left(&in);
    tui_input_backspace(&in);  // "[500 characters pasted" + "]" loses a letter
    std::string note;
    std::string sent = tui_paste_submit_text(&p, &in, &note);
    EXPECT_EQ(sent, in.text);
    EXPECT_EQ(sent.find("qqqq"), std::string::npos);
    EXPECT_NE(note.find("500 characters"), std::string::npos) << note;
}

TEST(TuiPaste, BinaryBytesBecomeReplacementCharacters) {
    TuiInput in;
    TuiPaste p;
    paste_text(&p, &in, std::string("ok\xff\xfe", 4));
    EXPECT_EQ(in.text, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

namespace {

// Keys as the interface hands them over: each noted with its time, then
// added to the paste while one is open, else typed into the line.
void type_keys(TuiPaste *p, TuiInput *in, const std::string &keys, uint64_t *now, uint64_t gap_ns) {
    for (char c : keys) {
        *now += gap_ns;
        tui_paste_note_key(p, in, *now, nullptr);
        if (p->active)
            tui_paste_add(p, std::string(1, c));
        else
            tui_input_insert(in, std::string(1, c));
    }
}

}  // namespace

TEST(TuiPaste, AFastRunOfKeysIsTakenForAPaste) {
    const uint64_t ms = 1000000;
    struct Case {
        const char *what;
        size_t keys;
        uint64_t gap_ns;
        bool detected;
    } cases[] = {
        {"a typist, however fast", 300, 15 * ms, false},
        {"59 quick keys", 59, 1 * ms, false},
        {"60 quick keys", 60, 1 * ms, true},
        {"a long burst", 500, 1 * ms, true},
    };
    for (const Case &c : cases) {
        TuiPaste p;
        TuiInput in;
        uint64_t now = 1000 * ms;
        type_keys(&p, &in, "typed ", &now, 200 * ms);
        std::string burst;
        for (size_t i = 0; i < c.keys; ++i)
            burst += (i % 40 == 39) ? '\n' : char('a' + i % 26);
        type_keys(&p, &in, burst, &now, c.gap_ns);
        EXPECT_EQ(p.active, c.detected) << c.what;
        // Quiet for less, then for the full time: the paste ends.
        EXPECT_FALSE(tui_paste_tick(&p, &in, now + TUI_PASTE_QUIET_NS - 1)) << c.what;
        EXPECT_EQ(tui_paste_tick(&p, &in, now + TUI_PASTE_QUIET_NS), c.detected) << c.what;
        EXPECT_FALSE(p.active) << c.what;
        // Nothing lost, nothing doubled: the line sends exactly what came in.
        EXPECT_EQ(tui_paste_submit_text(&p, &in, nullptr), "typed " + burst) << c.what;
        // The run began with the key before the quick ones: the blank.
        if (c.keys >= TUI_PASTE_PLACEHOLDER_MIN_CHARS && c.detected)
            EXPECT_EQ(in.text, "typed[" + std::to_string(c.keys + 1) + " characters pasted]") << c.what;
    }
}
