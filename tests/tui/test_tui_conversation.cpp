/*
 * Tests the conversation view of the TUI without a terminal: entries go in through
 * tui_add_conversation_line, are laid out on demand by tui_conversation_entry_rows, and are read
 * back as plain text by joining span texts. Each test builds its own TuiState with make_view, so
 * width, viewport and answer style are fixed before any entry is added. The suite sets the
 * plain-icon variable once, before the first test, and nothing unsets it. The cases cover spacing
 * between entry types, hidden tool lines, reasoning folds, UTF-8 split across stream chunks,
 * wrapping by display width, cache generations, tool summaries, replay and output folding.
 */
#include "tui/tui_conversation.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/conversation_state.hpp"
#include "tui/tui_core.hpp"

namespace {

// Joins the span texts only and drops their colours and attributes, so a row compares by its
// characters alone.
std::string row_text(const RenderRow &row) {
    std::string out;
    for (const RenderSpan &s : row.spans)
        out += s.text;
    return out;
}

// Keeps the row order, so index 0 is the entry's first drawn row.
std::vector<std::string> rows_text(const ScreenRows &rows) {
    std::vector<std::string> out;
    for (const RenderRow &r : rows)
        out.push_back(row_text(r));
    return out;
}

// A view of the given width with no terminal behind it.
std::unique_ptr<TuiState> make_view(int width, int viewport = 20) {
    auto tui = std::make_unique<TuiState>();
    tui->conv.width = width;
    tui->conv.viewport_height = viewport;
    tui->conv.response_style = 2;  // caret: a plain gutter, easy to read back
    return tui;
}

// Dereferences the returned pointer at once, so it relies on the layout call giving a non-null
// result for index i.
std::vector<std::string> entry_text(TuiState *tui, size_t i) {
    return rows_text(*tui_conversation_entry_rows(tui, i));
}

}  // namespace

class TuiConversation : public ::testing::Test {
  protected:
    // Plain icons: the expectations below read as text.
    static void SetUpTestSuite() { setenv("VORNIX_NO_NERD_FONT", "1", 1); }
};

// Counts are traced step by step: the banner makes 1 entry, the user line adds a spacing entry and
// itself for 3, and each answer adds two more for 7.
TEST_F(TuiConversation, SpacingEntriesBetweenTypes) {
    auto tui = make_view(80);
    tui_add_conversation_line(tui.get(), nullptr, "banner", 4);
    ASSERT_EQ(tui->conv.entries.size(), 1u);  // no spacing before a line without prefix
    tui_add_conversation_line(tui.get(), tui_icon_user(), "hi", 3);
    ASSERT_EQ(tui->conv.entries.size(), 3u);  // a spacing entry before the first typed line
    EXPECT_TRUE(tui->conv.entries[1].prefix.empty());
    tui_add_conversation_line(tui.get(), tui_icon_assistant(), "one", 4);
    tui_add_conversation_line(tui.get(), tui_icon_assistant(), "two", 4);
    EXPECT_EQ(tui->conv.entries.size(), 7u);  // two answers in a row are still apart
    size_t before = tui->conv.entries.size();
    // Two lines with the same tool prefix: the first brings one spacing entry, the second joins it
    // directly, so the count rises by 3. The second is drawn with a continuation marker before its
    // text instead of the tool label.
    tui_add_conversation_line(tui.get(), "\xE2\x97\x8F Bash", "ls", 5);
    tui_add_conversation_line(tui.get(), "\xE2\x97\x8F Bash", "pwd", 5);
    EXPECT_EQ(tui->conv.entries.size(), before + 3);  // one spacing entry, none between the tools
    std::vector<std::string> second = entry_text(tui.get(), before + 2);
    EXPECT_EQ(second[0].rfind("\xE2\x94\x94\xE2\x94\x80 pwd", 0), 0u) << second[0];
    std::vector<std::string> first = entry_text(tui.get(), before + 1);
    EXPECT_EQ(first[0].rfind("\xE2\x97\x8F Bash ls", 0), 0u) << first[0];
}

// With show_tool_calls off the entry still sits in entries, but it lays out to no rows and its
// height is 0, so it adds nothing to the scroll range.
TEST_F(TuiConversation, HiddenToolLinesTakeNoRows) {
    auto tui = make_view(80);
    tui->conv.show_tool_calls = false;
    tui_add_conversation_line(tui.get(), "\xE2\x97\x8F Read", "a.txt", 5);
    EXPECT_TRUE(tui_conversation_entry_rows(tui.get(), tui->conv.entries.size() - 1)->empty());
    EXPECT_EQ(tui->conv.heights.height(tui->conv.entries.size() - 1), 0);
}

TEST_F(TuiConversation, FoldedReasoningShowsItsTailAndABar) {
    std::string text;
    // Twenty lines r1 to r20 with no trailing newline, so the last line is not followed by an
    // empty one.
    for (int i = 1; i <= 20; ++i)
        text += "r" + std::to_string(i) + (i < 20 ? "\n" : "");
    auto tui = make_view(80);
    tui_add_conversation_line(tui.get(), tui_icon_reasoning_open(), text.c_str(), 13);
    size_t idx = tui->conv.entries.size() - 1;
    std::vector<std::string> rows = entry_text(tui.get(), idx);
    // The default preview shows the last 9 of the 20 lines, r12 to r20, then a blank row and the
    // bar: 9 + 2 rows, with 20 - 9 = 11 lines counted above.
    ASSERT_EQ(rows.size(), 9u + 2u);
    EXPECT_EQ(rows[0], "\xE2\x80\xA6 r12");  // the first shown row is marked
    EXPECT_EQ(rows[8], "r20");
    EXPECT_EQ(rows[9], "");
    EXPECT_EQ(rows[10], "\xE2\x96\xB8 thinking \xC2\xB7 11 lines above \xC2\xB7 click to expand");
    // Expanded: the whole block and the fold bar.
    EXPECT_EQ(tui_conversation_toggle_fold(tui.get(), int(idx)), 0);
    rows = entry_text(tui.get(), idx);
    // Unfolded, all 20 lines show, still followed by a blank row and the bar.
    EXPECT_EQ(rows.size(), 20u + 2u);
    EXPECT_EQ(rows.back(), "\xE2\x96\xBE thinking \xC2\xB7 click to fold");

    // Narrow views use the shorter labels; 7 columns or fewer have no bar.
    struct Case {
        int width;
        const char *label;
    } cases[] = {{30, "\xE2\x96\xB8 thinking \xC2\xB7 1 line above"}, {16, "\xE2\x96\xB8 1 line above"}};
    for (const Case &c : cases) {
        auto narrow = make_view(c.width);
        // Ten lines against a preview of 9 leave exactly 1 line above, which picks the singular
        // label.
        tui_add_conversation_line(narrow.get(), tui_icon_reasoning_open(), "a\nb\nc\nd\ne\nf\ng\nh\ni\nj", 13);
        std::vector<std::string> r = entry_text(narrow.get(), narrow->conv.entries.size() - 1);
        EXPECT_EQ(r.back(), c.label) << c.width;
    }
    auto tiny = make_view(7);
    tui_add_conversation_line(tiny.get(), tui_icon_reasoning_open(), text.c_str(), 13);
    // At width 7 only the 9 preview rows remain: no blank row and no bar.
    EXPECT_EQ(entry_text(tiny.get(), tiny->conv.entries.size() - 1).size(), 9u);
    // A preview of 0 turns folding off.
    auto whole = make_view(80);
    whole->conv.thinking_preview_lines = 0;
    tui_add_conversation_line(whole.get(), tui_icon_reasoning_open(), text.c_str(), 13);
    // All 20 lines, with no blank row or bar after them.
    EXPECT_EQ(entry_text(whole.get(), whole->conv.entries.size() - 1).size(), 20u);
}

// The first chunk ends in the lead byte of a two-byte UTF-8 sequence, the second completes it and
// ends two bytes into a three-byte one, and the third completes that; the drawn row must hold each
// character whole.
TEST_F(TuiConversation, StreamedCharacterSplitAcrossChunksArrivesWhole) {
    auto tui = make_view(80);
    tui_add_conversation_line(tui.get(), tui_icon_assistant(), "", 4);
    // Sets stream_entry_index and streaming by hand, as a running stream would leave them, so
    // updates go to this entry.
    tui->conv.stream_entry_index = int(tui->conv.entries.size()) - 1;
    tui->conv.entries.back().streaming = true;
    int idx = tui->conv.stream_entry_index;
    tui_update_conversation_entry(tui.get(), idx, "caf\xC3");
    (void)tui_conversation_entry_rows(tui.get(), size_t(idx));  // the stream rows exist from here on
    tui_update_conversation_entry(tui.get(), idx, "\xA9 \xE6\x97");
    tui_update_conversation_entry(tui.get(), idx, "\xA5!");
    std::vector<std::string> rows = entry_text(tui.get(), size_t(idx));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "caf\xC3\xA9 \xE6\x97\xA5!");
    tui_conversation_end_streaming(tui.get());
    EXPECT_FALSE(tui->conv.entries[size_t(idx)].streaming);
    // After the stream ended, an update lands on the last line.
    tui_update_last_conversation_line(tui.get(), " more");
    EXPECT_EQ(tui->conv.entries.back().text, "caf\xC3\xA9 \xE6\x97\xA5! more");
    // The index equals entries.size(), one past the last entry.
    tui_update_conversation_entry(tui.get(), int(tui->conv.entries.size()), "x");  // only a warning
}

TEST_F(TuiConversation, StreamingWrapsByDisplayWidth) {
    auto tui = make_view(10);
    // On an empty view this update leaves its text in entry 0, which is read back below.
    tui_update_last_conversation_line(tui.get(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");  // 6 columns
    (void)tui_conversation_entry_rows(tui.get(), 0);
    tui_update_last_conversation_line(tui.get(), "\xE6\x97\xA5\xE6\x9C\xAC");  // 4 more: exactly 10
    // The escape byte is drawn as a printable glyph and the rest of the sequence stays as plain
    // text, so it cannot act on the terminal.
    tui_update_last_conversation_line(tui.get(), "ab\x1b[2J");
    std::vector<std::string> rows = entry_text(tui.get(), 0);
    // Six columns plus four fill the 10-column row exactly, so the next text starts a second row
    // rather than splitting a character.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], "ab\xE2\x90\x9B[2J");
}

// A drawing is cached by generation: clearing the view and adding a new entry
// never shows what an earlier entry drew, whatever its address.
TEST_F(TuiConversation, ClearedViewNeverShowsAStaleDrawing) {
    auto tui = make_view(40);
    tui_add_conversation_line(tui.get(), nullptr, "first text", 1);
    EXPECT_EQ(entry_text(tui.get(), 0)[0], "first text");
    // Kept to compare after clearing, since a new entry can occupy the same address as the freed
    // one; only the generation tells them apart.
    uint64_t old_generation = tui->conv.entries[0].generation;
    tui_conversation_free_entries(tui.get());
    tui_add_conversation_line(tui.get(), nullptr, "second", 1);
    EXPECT_NE(tui->conv.entries[0].generation, old_generation);
    EXPECT_EQ(entry_text(tui.get(), 0)[0], "second");
}

TEST_F(TuiConversation, ToolResultSummaries) {
    using Json = nlohmann::ordered_json;
    // Each case gives the tool, the parsed result, the error flag and the exact summary; Grep
    // shows "shown/total" counts and indents each match by two spaces, and an unknown tool falls
    // back to printing the compact JSON.
    struct Case {
        const char *tool;
        const char *result;
        bool error;
        const char *summary;
    } cases[] = {
        {"Bash", R"({"exit_code":2,"output":"boom\n"})", false, "Exit code: 2\nboom"},
        {"Bash", R"({"error":"denied"})", true, "Error: denied"},
        {"Edit", R"({"status":"success","replacements":1,"already_applied":1})", false,
         "Made 1 change (1 already applied)"},
        {"Write", R"({"status":"success"})", false, "Success"},
        {"Read", R"({"content":"a\nb","notice":"cut"})", false, "a\nb\ncut"},
        {"Grep", R"({"match_count":2,"total_matches":5,"matches":["x","y"]})", false,
         "Found 2/5 matches (showing first 2)\n  x\n  y"},
        {"Glob", R"({"files":["a","b"]})", false, "Found 2 files\na\nb"},
        {"Other", R"({"k":1})", false, "Result: {\"k\":1}"},
        {"Bash", R"("just text")", false, "just text"},
    };
    for (const Case &c : cases) {
        Json r = Json::parse(c.result);
        EXPECT_EQ(tui_conversation_tool_result_summary(c.tool, &r, c.error), c.summary) << c.tool << c.result;
    }
    // A null result gets its own summary whatever the tool.
    EXPECT_EQ(tui_conversation_tool_result_summary("Bash", nullptr, false), "(no output)");
}

// An assistant message holding only a tool call and no text: replay shows the user line, the tool
// line, then an assistant entry with empty text.
TEST_F(TuiConversation, ReplayShowsToolOnlyTurnsWithAnEmptyAnswer) {
    ConversationState state;
    conversation_state_init(&state);
    add_user_message(&state, "list files");
    InternalMessage call;
    call.role = MESSAGE_ROLE_ASSISTANT;
    InternalContent c;
    c.type = CONTENT_TOOL_CALL;
    c.tool_name = "Bash";
    c.tool_id = "t1";
    c.tool_input = nlohmann::ordered_json{{"command", "ls"}};
    call.contents.push_back(c);
    conversation_append(&state, call);
    auto tui = make_view(80);
    ASSERT_EQ(tui_populate_from_conversation(tui.get(), &state), 0);
    std::vector<std::string> prefixes;
    // Spacing entries have an empty prefix, so skipping them leaves one prefix per shown message.
    for (const ConversationEntry &e : tui->conv.entries)
        if (!e.prefix.empty())
            prefixes.push_back(e.prefix);
    ASSERT_EQ(prefixes.size(), 3u);
    EXPECT_EQ(prefixes[0], "[User]");
    EXPECT_EQ(prefixes[1], "\xE2\x97\x8F Bash");
    EXPECT_EQ(prefixes[2], "[Assistant]");
    EXPECT_TRUE(tui->conv.entries.back().text.empty());
    // The state was built with conversation_state_init, so it is freed and then destroyed, in that
    // order.
    conversation_free(&state);
    conversation_state_destroy(&state);
}

// max counts lines; a trailing newline does not start a counted line, so "a\nb\nc\n" with max 3
// stays whole. Five lines with max 2 keep 2 and report 3 more, in the plural.
TEST_F(TuiConversation, LongToolOutputIsFoldedToItsFirstLines) {
    struct Case {
        const char *text;
        int max;
        const char *shown;
    } cases[] = {
        {"a\nb\nc", 3, "a\nb\nc"},
        {"a\nb\nc\n", 3, "a\nb\nc\n"},
        {"a\nb\nc\nd", 3, "a\nb\nc\n\xE2\x80\xA6 1 more line"},
        {"a\nb\nc\nd\ne\n", 2, "a\nb\n\xE2\x80\xA6 3 more lines"},
        {"", 2, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tui_conversation_fold_lines(c.text, c.max), c.shown) << c.text;
}

// Each answer style draws the whole answer: its first line is never lost to
// the style's marker.
TEST_F(TuiConversation, EveryResponseStyleKeepsTheFirstLine) {
    // Styles 0 to 4 are tried in turn, each on its own fresh view.
    for (int style = 0; style <= 4; ++style) {
        auto tui = make_view(40);
        tui->conv.response_style = style;
        tui_add_conversation_line(tui.get(), tui_icon_assistant(), "first words\nsecond line", 4);
        std::string all;
        for (const std::string &r : entry_text(tui.get(), tui->conv.entries.size() - 1))
            all += r + "\n";
        EXPECT_NE(all.find("first words"), std::string::npos) << "style " << style << ":\n" << all;
        EXPECT_NE(all.find("second line"), std::string::npos) << "style " << style << ":\n" << all;
    }
}
