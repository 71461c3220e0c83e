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
