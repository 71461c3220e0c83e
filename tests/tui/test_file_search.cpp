// The file-search overlay: the fuzzy score and ranking, the listing with each
// lister on the machine (real trees, real child processes), its process group
// ending every way a listing can end, a hostile folder name, the keys, and
// the overlay opened on a real curses screen.

#include "tui/file_search.hpp"

#include <curses.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vornix-fsearch-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void touch(const fs::path &p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A tree of n files in folders of 100, plus a .git folder that must never be listed.
void make_tree(const fs::path &root, int n) {
    for (int i = 0; i < n; ++i)
        touch(root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"));
    touch(root / ".git" / "HEAD");
}

// Every lister this machine has, forced one at a time.
struct Lister {
    const char *name;
    FileSearchTools tools;
};
std::vector<Lister> listers() {
    FileSearchTools found = file_search_detect_tools(nullptr);
    std::vector<Lister> out;
    FileSearchTools t;
    t.detected = true;
    out.push_back({"find", t});
    if (found.rg) {
        FileSearchTools r = t;
        r.rg = true;
        out.push_back({"rg", r});
    }
    if (!found.fd.empty()) {
        FileSearchTools f = t;
        f.fd = found.fd;
        out.push_back({"fd", f});
    }
    return out;
}

std::vector<std::string> list_all(const FileSearchTools &tools, const std::string &dir, size_t cap) {
    FileSearchListing l;
    std::vector<std::string> paths;
    if (file_search_listing_start(&l, file_search_listing_argv(tools, dir), 5000, true) != 0)
        return paths;
    while (l.running)
        file_search_listing_read(&l, &paths, cap, 1000);
    return paths;
}

// Whether pid runs: it exists and is not a zombie (a killed grandchild is
// reaped by whoever inherited it, which may take a while, but runs nothing).
bool running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// True once pid no longer runs (waits up to two seconds for the signal to land).
bool ended(int pid) {
    for (int i = 0; i < 200; ++i) {
        if (!running(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether a running process is in the group.
bool group_has_live_process(int pgid) {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t paren = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (paren != std::string::npos && std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z')
            return true;
    }
    return false;
}

bool group_gone(int pgid) {
    for (int i = 0; i < 200; ++i) {
        if (!group_has_live_process(pgid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A curses screen writing to /dev/null, for the parts that make windows.
struct CursesScreen {
    FILE *out = nullptr, *in = nullptr;
    SCREEN *screen = nullptr;
    CursesScreen() {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        setenv("TERM", "xterm-256color", 1);
        out = std::fopen("/dev/null", "w");
        in = std::fopen("/dev/null", "r");
        if (out && in)
            screen = newterm(nullptr, out, in);
    }
    ~CursesScreen() {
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

}  // namespace

TEST(FileSearch, ScoresAndRanks) {
    struct Case {
        const char *query, *path;
        int score;
    };
    const std::string long_a = std::string(250, 'a') + "z", longer_a = std::string(1500, 'a') + "z";
    const Case cases[] = {
        {"mf", "src/main_file.c", 40},  // two word starts
        {"mf", "src/xmfoo.c", 25},      // two consecutive letters
        {"MF", "src/main_file.c", 38},  // case differs: -1 each
        {"s", "src/a", 20},             // first character of the path
        {"ab", "a-b", 40},              // after "-"
        {"fm", "src/main_file.c", 0},   // out of order
        {"mainx", "src/main_file.c", 0},
        {"", "anything", 1},
        {"z", long_a.c_str(), 8},  // 10 - 251 / 100
        {"z", longer_a.c_str(), 1},  // never below 1
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_search_score(c.query, c.path), c.score) << c.query << " in " << std::string(c.path).substr(0, 40);

    std::vector<std::string> paths = {"src/xmfoo.c", "src/main_file.c", "README", "B/mf", "a/mf", "zz"};
    std::vector<FileSearchResult> r = file_search_rank("mf", paths);
    std::vector<std::string> order;
    for (const auto &x : r)
        order.push_back(x.path);
    // Equal scores (a/mf, B/mf: 35) in path order ignoring case; non-matches dropped.
    EXPECT_EQ(order, (std::vector<std::string>{"src/main_file.c", "a/mf", "B/mf", "src/xmfoo.c"}));
    EXPECT_EQ(file_search_rank("", paths).size(), paths.size());
    EXPECT_EQ(file_search_rank("", paths, 2).size(), 2u);
}

// Each lister on the machine lists exactly the files (names with a line
// feed, a leading dash, a blank), never .git, without "./"; over a tree of
// 2,000 files it stops at the cap and ends its group.
TEST(FileSearch, EachListerListsTheTreeAndStopsAtTheCap) {
    TempDir small;
    const std::vector<std::string> names = {"a.txt", "sub/b c.txt", "-dash/x", "nl\nname", ".hidden"};
    for (const auto &n : names)
        touch(small.path / n);
    touch(small.path / ".git" / "config");
    TempDir big;
    make_tree(big.path, 2000);

    std::vector<Lister> all = listers();
    if (all.size() < 3)
        std::printf("note: %s not on PATH; only the listers present are tested\n",
                    all.size() == 1 ? "fd and rg are" : "fd is");
    for (const Lister &lister : all) {
        SCOPED_TRACE(lister.name);
        std::vector<std::string> got = list_all(lister.tools, small.path.string(), 1000);
        std::set<std::string> want;
        for (const auto &n : names)
            want.insert((small.path / n).string());
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
        EXPECT_EQ(got.size(), want.size());

        // Relative to "." the paths carry no "./".
        std::string cwd = fs::current_path();
        fs::current_path(small.path);
        std::vector<std::string> rel = list_all(lister.tools, "", 1000);
        fs::current_path(cwd);
        EXPECT_EQ(std::set<std::string>(rel.begin(), rel.end()), std::set<std::string>(names.begin(), names.end()));

        FileSearchListing l;
        std::vector<std::string> paths;
        ASSERT_EQ(file_search_listing_start(&l, file_search_listing_argv(lister.tools, big.path.string()), 5000, true), 0);
        int pgid = file_search_listing_pgid(&l);
        ASSERT_GT(pgid, 0);
        while (l.running)
            file_search_listing_read(&l, &paths, FILE_SEARCH_MAX_PATHS, 1000);
        EXPECT_EQ(paths.size(), FILE_SEARCH_MAX_PATHS);
        for (const auto &p : paths) {
            EXPECT_EQ(p.find("/.git/"), std::string::npos);
            EXPECT_TRUE(fs::exists(p)) << p;
        }
        EXPECT_TRUE(group_gone(pgid));
    }
}

// A folder whose name holds quotes and a command substitution is one argument
// to the lister: nothing runs, and its file is listed under its real name.
TEST(FileSearch, HostileFolderNameRunsNothing) {
    TempDir root;
    const std::string hostile = "it's \"q\" $(touch pwned) `touch pwned2`; touch pwned3";
    touch(root.path / hostile / "inner.txt");
    std::string cwd = fs::current_path();
    fs::current_path(root.path);
    for (const Lister &lister : listers()) {
        SCOPED_TRACE(lister.name);
        std::vector<std::string> got = list_all(lister.tools, hostile, 1000);
        EXPECT_EQ(got, std::vector<std::string>{hostile + "/inner.txt"});
    }
    fs::current_path(cwd);
    for (const char *p : {"pwned", "pwned2", "pwned3"})
        EXPECT_FALSE(fs::exists(root.path / p)) << p;
}

// A listing that would run on (its leader and a grandchild in the background,
// which prints its own pid as the first path) ends with the grandchild gone:
// when stopped, when another listing starts in its place, and at its deadline.
TEST(FileSearch, ListingGroupIsKilledEveryWayItEnds) {
    const std::vector<std::string> slow = {"sh", "-c", "sleep 30 & echo $!; sleep 30"};
    enum End { STOP, RESTART, DEADLINE };
    for (End end : {STOP, RESTART, DEADLINE}) {
        SCOPED_TRACE(end);
        FileSearchListing l;
        ASSERT_EQ(file_search_listing_start(&l, slow, end == DEADLINE ? 1000 : 10000), 0);
        int pgid = file_search_listing_pgid(&l);
        std::vector<std::string> paths;
        for (int i = 0; i < 100 && paths.empty(); ++i)
            file_search_listing_read(&l, &paths, 500, 50);
        ASSERT_EQ(paths.size(), 1u);
        int grandchild = std::atoi(paths[0].c_str());
        ASSERT_GT(grandchild, 0);
        ASSERT_TRUE(running(grandchild));
        if (end == STOP) {
            file_search_listing_stop(&l);
        } else if (end == RESTART) {
            ASSERT_EQ(file_search_listing_start(&l, {"true"}, 1000), 0);
        } else {
            auto t0 = std::chrono::steady_clock::now();
            while (l.running)
                file_search_listing_read(&l, &paths, 500, 1000);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        }
        EXPECT_TRUE(ended(grandchild));
        EXPECT_TRUE(group_gone(pgid));
    }
    // A lister that is not there fails the start, and nothing is left running.
    FileSearchListing missing;
    EXPECT_EQ(file_search_listing_start(&missing, {"/nonexistent/lister"}, 1000), -1);
    EXPECT_FALSE(missing.running);
}

TEST(FileSearch, KeysEditTheQueryAndMoveTheSelection) {
    struct Step {
        OverlayKey key;
        std::vector<OverlayKey> after_esc;  // what the Esc reader then has
        int result;
        const char *query;
        int selected;
    };
    const OverlayKey esc{27, false};
    auto ch = [](int c) { return OverlayKey{c, false}; };
    auto key = [](int c) { return OverlayKey{c, true}; };
    struct Case {
        const char *name;
        const char *start_query;
        std::vector<Step> steps;
    };
    // The cache holds "p0".."p29"; the window shows 10 results (height 14).
    const std::vector<Case> cases = {
        {"typing filters", "", {{ch('p'), {}, 0, "p", 0}, {ch('1'), {}, 0, "p1", 0}, {ch(0xE9), {}, 0, "p1", 0}}},
        {"backspace keys", "abc", {{ch(127), {}, 0, "ab", 0}, {ch(8), {}, 0, "a", 0}, {key(KEY_BACKSPACE), {}, 0, "", 0},
                                    {ch(127), {}, 0, "", 0}}},
        {"clear keys", "abc", {{ch(21), {}, 0, "", 0}, {ch('x'), {}, 0, "x", 0}, {ch(12), {}, 0, "", 0}}},
        {"moves", "", {{key(KEY_DOWN), {}, 0, "", 1}, {ch(14), {}, 0, "", 2}, {ch(16), {}, 0, "", 1},
                       {key(KEY_UP), {}, 0, "", 0}, {key(KEY_UP), {}, 0, "", 0}, {ch(4), {}, 0, "", 5},
                       {key(KEY_NPAGE), {}, 0, "", 10}, {key(KEY_PPAGE), {}, 0, "", 5}}},
        {"select keys", "", {{ch('\n'), {}, 1, "", 0}, {ch('\r'), {}, 1, "", 0}, {key(KEY_ENTER), {}, 1, "", 0}}},
        {"esc alone cancels", "ab", {{esc, {}, -1, "ab", 0}}},
        {"esc x cancels", "ab", {{esc, {ch('x')}, -1, "ab", 0}}},
        {"alt+b deletes a word", "foo bar  ", {{esc, {ch('b')}, 0, "foo ", 0}, {esc, {ch('B')}, 0, "", 0}}},
        {"alt+backspace deletes a word", "a b", {{esc, {ch(127)}, 0, "a ", 0}, {esc, {key(KEY_BACKSPACE)}, 0, "", 0}}},
        {"alt+ctrl+h deletes a word", "a b", {{esc, {ch(8)}, 0, "a ", 0}}},
        {"alt+d and alt+f do nothing", "a b", {{esc, {ch('d')}, 0, "a b", 0}, {esc, {ch('F')}, 0, "a b", 0}}},
        {"esc then a special key cancels", "a", {{esc, {key(KEY_DOWN)}, -1, "a", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileSearch s;
        for (int i = 0; i < 30; ++i)
            s.cache.push_back("p" + std::to_string(i));
        s.rect = {14, 40, 0, 0};
        file_search_update_pattern(&s, c.start_query);
        for (const Step &st : c.steps) {
            std::vector<OverlayKey> pending = st.after_esc;
            OverlayNextKey next = [&](OverlayKey *out) {
                if (pending.empty())
                    return false;
                *out = pending.front();
                pending.erase(pending.begin());
                return true;
            };
            EXPECT_EQ(file_search_process_key(&s, st.key, next), st.result);
            EXPECT_EQ(s.query, st.query);
            EXPECT_EQ(s.sel.selected, st.selected);
            EXPECT_GE(s.sel.selected, s.sel.scroll);
            EXPECT_LT(s.sel.selected, s.sel.scroll + file_search_visible_rows(&s));
        }
    }
}

TEST(FileSearch, GeometryAndFrame) {
    struct Geo {
        int rows, cols;
        OverlayRect want;
    };
    const Geo geos[] = {
        {24, 80, {14, 64, 5, 8}},   // 60 % x 80 %, centred
        {24, 40, {14, 36, 5, 2}},   // narrow: columns - 4 at column 2
        {24, 48, {14, 40, 5, 4}},   // 40 wide, centred
        {12, 80, {8, 64, 2, 8}},    // short: rows - 4 at row 2
    };
    for (const Geo &g : geos)
        EXPECT_EQ(file_search_geometry(g.rows, g.cols), g.want) << g.rows << "x" << g.cols;

    FileSearch s;
    s.rect = {8, 30, 0, 0};
    s.cache = {"short.c", "a/very/long/directory/name/that/will/not/fit/file.c"};
    file_search_update_pattern(&s, "c");
    OverlayFrame f = file_search_frame(&s);
    EXPECT_EQ(f.title, " Find File (Ctrl+F) ");
    EXPECT_EQ(f.title_col, 5);
    EXPECT_EQ(f.rule_row, 1);
    auto text = [](const RenderRow &r) {
        std::string t;
        for (const auto &sp : r.spans)
            t += sp.text;
        return t;
    };
    ASSERT_EQ(f.rows.size(), 4u);
    EXPECT_EQ(text(f.rows[0]), " > c" + std::string(19, ' ') + " 2/2 ");  // count at the right end
    // Equal scores, so the long path comes first: selected, reversed to the
    // edge, its tail in width - 4 columns.
    EXPECT_EQ(text(f.rows[2]), " ...hat/will/not/fit/file.c ");
    EXPECT_TRUE(f.rows[2].spans[0].attrs & RENDER_REVERSE);
    EXPECT_EQ(f.rows[2].spans[0].pair, OVERLAY_PAIR_SELECTED);
    EXPECT_EQ(text(f.rows[3]), " short.c");
    EXPECT_EQ(f.cursor_col, 5);
    s.colors = false;
    EXPECT_EQ(file_search_frame(&s).rows[3].spans[0].pair, 0);
}

// The overlay on a real screen over a tree of 2,000 files: at most 500
// cached, the first result selectable, the listing's group gone after it is
// closed, and the window removed.
TEST(FileSearch, OverlayOnACursesScreen) {
    CursesScreen screen;
    ASSERT_NE(screen.screen, nullptr);
    TempDir tree;
    make_tree(tree.path, 2000);

    FileSearch s;
    file_search_init(&s);
    ASSERT_EQ(file_search_start(&s, 24, 80, tree.path.c_str()), 0);
    EXPECT_TRUE(s.active);
    while (file_search_listing_fd(&s) >= 0)
        file_search_poll(&s, 1000);
    EXPECT_TRUE(s.cache_ready);
    EXPECT_EQ(s.cache.size(), FILE_SEARCH_MAX_PATHS);
    EXPECT_EQ(s.results.size(), FILE_SEARCH_MAX_PATHS);
    const std::string *sel = file_search_get_selected(&s);
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(*sel, s.results[0].path);
    file_search_render(&s);
    chtype c = mvwinch(s.win.get(), 0, s.rect.width - 1);
    EXPECT_EQ(c & A_CHARTEXT, ACS_URCORNER & A_CHARTEXT);

    // Started again and closed at once, while its listing may still run: the
    // listing's group goes with the overlay.
    ASSERT_EQ(file_search_start(&s, 24, 80, tree.path.c_str()), 0);
    int pgid = file_search_listing_pgid(&s.listing);
    file_search_stop(&s);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.win, nullptr);
    EXPECT_EQ(file_search_listing_fd(&s), -1);
    if (pgid > 0) {
        EXPECT_TRUE(group_gone(pgid));
    }
    // Results survive the stop until the next start.
    EXPECT_FALSE(s.results.empty());
    file_search_free(&s);

    // No screen room: the start fails and nothing is active.
    EXPECT_EQ(file_search_start(&s, 3, 3, tree.path.c_str()), -1);
    EXPECT_FALSE(s.active);
}

// Paths that arrive while the overlay is open are ranked in, and the
// selection stays on the path the user chose rather than on its old row.
TEST(FileSearch, LateListingKeepsTheSelectedPath) {
    CursesScreen screen;
    ASSERT_NE(screen.screen, nullptr);
    TempDir bin;
    std::string lister = (bin.path / "slow-lister").string();
    std::ofstream(lister) << "#!/bin/sh\nprintf 'b1\\0b2\\0b3\\0'\nsleep 0.5\nprintf 'a1\\0a2\\0'\n";
    fs::permissions(lister, fs::perms::owner_all);

    FileSearch s;
    s.tools.detected = true;
    s.tools.fd = lister;  // run in place of fd, with fd's arguments
    ASSERT_EQ(file_search_start(&s, 24, 80, nullptr), 0);
    // The start waits 100 ms; a loaded machine may need longer for the first batch.
    for (int i = 0; i < 20 && s.cache.size() < 3; ++i)
        file_search_poll(&s, 20);
    ASSERT_EQ(s.cache, (std::vector<std::string>{"b1", "b2", "b3"}));
    EXPECT_FALSE(s.cache_ready);
    EXPECT_EQ(file_search_process_key(&s, {KEY_DOWN, true}, nullptr), OVERLAY_KEY_HANDLED);
    ASSERT_EQ(*file_search_get_selected(&s), "b2");
    int changed = 0;
    for (int i = 0; i < 50 && file_search_listing_fd(&s) >= 0; ++i)
        changed |= file_search_poll(&s, 100);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(s.cache_ready);
    EXPECT_EQ(s.results.size(), 5u);
    EXPECT_EQ(s.results[0].path, "a1");
    EXPECT_EQ(*file_search_get_selected(&s), "b2");
    file_search_stop(&s);
}
