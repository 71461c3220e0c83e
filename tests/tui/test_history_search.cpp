// The history-search overlay: the substring score and ranking, the keys, the
// frame, and a real history file holding invalid UTF-8 and a 10 MB line.

#include "tui/history_search.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storage/history_file.hpp"

namespace {

std::string row_text(const RenderRow &r) {
    std::string t;
    for (const auto &sp : r.spans)
        t += sp.text;
    return t;
}

std::vector<int> indexes(const std::vector<HistorySearchResult> &r) {
    std::vector<int> out;
    for (const auto &x : r)
        out.push_back(x.index);
    return out;
}

}  // namespace

TEST(HistorySearch, ScoresAndRanks) {
    struct Case {
        const char *query, *entry;
        int score;
    };
    const Case cases[] = {
        {"git", "git", 11330},            // equal: 11000 + 300 + 3 x 10
        {"git", "GIT", 11300},            // equal ignoring case, no case bonus
        {"git", "git status", 6329},      // starts with it; - 10 / 10
        {"git", "run git", 3330},         // after a blank
        {"git", "x/git", 3330},           // after "/"
        {"git", "x-Git", 3320},           // after "-", one case difference
        {"git", "digit", 1330},           // inside a word
        {"git", "gi", 0},                 // query longer than the entry
        {"git", "g-i-t", 0},              // not a substring
        {"", "anything", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(history_search_score(c.query, c.entry), c.score) << c.query << " in " << c.entry;

    // Only the first 4096 bytes of an entry and 256 of the query take part.
    std::string tail_match = std::string(5000, 'a') + "needle";
    EXPECT_EQ(history_search_score("needle", tail_match), 0);
    EXPECT_GT(history_search_score(std::string(300, 'a'), std::string(300, 'a')), 0);

    const std::vector<std::string> h = {"git status", "make", "git", "git status", "digit", "make"};
    std::vector<HistorySearchResult> r = history_search_rank("git", h);
    // Each text once with its newest index; best first.
    EXPECT_EQ(indexes(r), (std::vector<int>{2, 3, 4}));
    // Empty query: every text once, all score 1, newest first.
    EXPECT_EQ(indexes(history_search_rank("", h)), (std::vector<int>{5, 4, 3, 2}));

    // Only the newest 2000 entries are searched.
    std::vector<std::string> many(2500, "filler");
    many[0] = "old needle";
    many[600] = "newer needle";
    EXPECT_EQ(indexes(history_search_rank("needle", many)), std::vector<int>{600});
}

TEST(HistorySearch, KeysEditTheQueryAndMoveTheSelection) {
    // The interface runs in the user's locale; wide characters are printable only in a UTF-8 one.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    auto ch = [](int c) { return OverlayKey{c, false}; };
    auto key = [](int c) { return OverlayKey{c, true}; };
    struct Step {
        OverlayKey key;
        int result;
        const char *query;
        int selected;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // 30 entries "e0".."e29"; 9 visible rows (height 14).
    const std::vector<Case> cases = {
        {"typing", {{ch('e'), 0, "e", 0}, {ch(0xE9), 0, "e\xC3\xA9", 0}, {ch(127), 0, "e", 0}, {ch(8), 0, "", 0}}},
        {"backspace removes a whole character", {{ch(0x65E5), 0, "\xE6\x97\xA5", 0}, {key(KEY_BACKSPACE), 0, "", 0}}},
        {"clear and ignored keys", {{ch('e'), 0, "e", 0}, {ch(12), 0, "", 0}, {ch('e'), 0, "e", 0}, {ch(21), 0, "", 0},
                                    {ch(11), 0, "", 0}, {key(KEY_DC), 0, "", 0}, {ch(1), 0, "", 0}}},
        {"moves", {{key(KEY_DOWN), 0, "", 1}, {ch(14), 0, "", 2}, {ch(16), 0, "", 1}, {key(KEY_UP), 0, "", 0},
                   {key(KEY_UP), 0, "", 0}, {ch(4), 0, "", 4}, {key(KEY_NPAGE), 0, "", 8}, {key(KEY_PPAGE), 0, "", 4},
                   {key(KEY_END), 0, "", 29}, {key(KEY_DOWN), 0, "", 29}, {key(KEY_HOME), 0, "", 0}}},
        {"select and cancel", {{ch('\n'), 1, "", 0}, {ch('\r'), 1, "", 0}, {key(KEY_ENTER), 1, "", 0},
                               {ch(27), -1, "", 0}}},
    };
    std::vector<std::string> h;
    for (int i = 0; i < 30; ++i)
        h.push_back("e" + std::to_string(i));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HistorySearch s;
        s.history = h;
        s.rect = {14, 40, 0, 0};
        history_search_update_pattern(&s, "");
        for (const Step &st : c.steps) {
            EXPECT_EQ(history_search_process_key(&s, st.key), st.result);
            EXPECT_EQ(s.query, st.query);
            EXPECT_EQ(s.sel.selected, st.selected);
            EXPECT_GE(s.sel.selected, s.sel.scroll);
            EXPECT_LT(s.sel.selected, s.sel.scroll + history_search_visible_rows(&s));
        }
    }
}

TEST(HistorySearch, GeometryAndFrame) {
    struct Geo {
        int rows, cols;
        OverlayRect want;
    };
    const Geo geos[] = {
        {24, 80, {19, 72, 2, 4}},  // 80 % x 90 %, centred
        {12, 22, {10, 20, 1, 1}},  // 10 rows centred, 20 wide centred
        {8, 20, {6, 18, 1, 1}},    // tiny: rows - 2 at row 1, columns - 2 at column 1
    };
    for (const Geo &g : geos)
        EXPECT_EQ(history_search_geometry(g.rows, g.cols), g.want) << g.rows << "x" << g.cols;

    HistorySearch s;
    s.rect = {8, 20, 0, 0};
    std::vector<std::string> h = {"short", "a long entry that cannot fit"};
    s.history = h;
    history_search_update_pattern(&s, "");
    OverlayFrame f = history_search_frame(&s);
    EXPECT_EQ(f.title, " History Search (Ctrl+R) ");
    EXPECT_EQ(f.title_col, 1);
    ASSERT_EQ(f.rows.size(), 6u);  // prompt, rule, 3 results rows, the count
    EXPECT_EQ(row_text(f.rows[2]), " a long entry ..." + std::string(1, ' '));  // its first width - 7 and "..."
    EXPECT_TRUE(f.rows[2].spans[0].attrs & RENDER_REVERSE);
    EXPECT_EQ(row_text(f.rows[3]), " short");
    EXPECT_EQ(row_text(f.rows[5]), " 1/2 matches");
    history_search_update_pattern(&s, "zzz");
    EXPECT_EQ(row_text(history_search_frame(&s).rows[5]), " No matches");
    EXPECT_EQ(history_search_get_selected(&s), nullptr);
}

// A history file with a line of invalid UTF-8 and a 10 MB line: both load,
// both are found, the selection hands back every byte, and what is drawn is
// short and safe (invalid bytes as U+FFFD, the long line cut).
TEST(HistorySearch, InvalidUtf8AndA10MbLineFromTheHistoryFile) {
    std::string dir = std::filesystem::temp_directory_path() / ("vornix-hsearch-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = dir + "/input_history.txt";
    const std::string bad = "caf\xC3\xA9 \xFF\xFE broken \xE6\x97";
    const std::string huge = "deploy-needle " + std::string(10 * 1024 * 1024, 'x');
    {
        std::ofstream out(path, std::ios::binary);
        out << "ls -la\n" << bad << "\n" << huge << "\n" << "after\n";
    }
    std::unique_ptr<HistoryFile> file = history_file_open(path.c_str());
    ASSERT_NE(file, nullptr);
    std::vector<std::string> h = history_file_load_recent(file.get(), 100);
    history_file_close(std::move(file));
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[1], bad);
    EXPECT_EQ(h[2].size(), huge.size());
    EXPECT_EQ(h[3], "after");

    HistorySearch s;
    s.history = h;
    s.rect = {10, 40, 0, 0};
    history_search_update_pattern(&s, "broken");
    ASSERT_NE(history_search_get_selected(&s), nullptr);
    EXPECT_EQ(*history_search_get_selected(&s), bad);
    std::string shown = row_text(history_search_frame(&s).rows[2]);
    EXPECT_NE(shown.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(shown.find('\xFF'), std::string::npos);

    history_search_update_pattern(&s, "needle");
    ASSERT_NE(history_search_get_selected(&s), nullptr);
    EXPECT_EQ(*history_search_get_selected(&s), huge);
    shown = row_text(history_search_frame(&s).rows[2]);
    EXPECT_LE(shown.size(), 40u);
    EXPECT_EQ(shown.substr(0, 15), " deploy-needle ");

    // An empty query lists all four, the huge line once.
    history_search_update_pattern(&s, "");
    EXPECT_EQ(s.results.size(), 4u);
    std::filesystem::remove_all(dir);
}
