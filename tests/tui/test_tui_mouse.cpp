#include "tui/tui_mouse.hpp"

#include <gtest/gtest.h>

#include <curses.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "util/child_process.hpp"

namespace {

// ---- reports ----

struct SgrCase {
    const char *name;
    std::string bytes;
    int rc;
    size_t consumed;
    MouseEvent ev;  // checked when rc is MOUSE_PARSE_EVENT
};

MouseEvent ev_of(int button, int action, int x, int y) {
    MouseEvent e;
    e.button = button;
    e.action = action;
    e.x = x;
    e.y = y;
    return e;
}

TEST(TuiMouseSgr, ParsesReportsAndRejectsJunk) {
    MouseEvent shifted_ctrl = ev_of(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 0, 0);
    shifted_ctrl.shift = shifted_ctrl.ctrl = true;
    const SgrCase cases[] = {
        {"left press", "\x1b[<0;10;5M", 1, 10, ev_of(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 9, 4)},
        {"left release", "\x1b[<0;10;5m", 1, 10, ev_of(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 9, 4)},
        {"right press", "\x1b[<2;1;1M", 1, 9, ev_of(MOUSE_BUTTON_RIGHT, MOUSE_ACTION_PRESS, 0, 0)},
        {"drag", "\x1b[<32;300;200M", 1, 14, ev_of(MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 299, 199)},
        {"move, no button", "\x1b[<35;4;4M", 1, 10, ev_of(MOUSE_BUTTON_NONE, MOUSE_ACTION_MOVE, 3, 3)},
        {"wheel up", "\x1b[<64;2;3M", 1, 10, ev_of(MOUSE_WHEEL_UP, MOUSE_ACTION_PRESS, 1, 2)},
        {"wheel down", "\x1b[<65;2;3M", 1, 10, ev_of(MOUSE_WHEEL_DOWN, MOUSE_ACTION_PRESS, 1, 2)},
        {"sideways wheel ignored", "\x1b[<66;2;3M", 1, 10, ev_of(MOUSE_BUTTON_NONE, MOUSE_ACTION_NONE, 1, 2)},
        {"modifiers", "\x1b[<20;1;1M", 1, 10, shifted_ctrl},
        {"report then more bytes", "\x1b[<0;1;1Mabc", 1, 9, ev_of(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 0, 0)},
        // Not all there yet: wait, drop nothing.
        {"lone ESC", "\x1b", 0, 0, {}},
        {"intro only", "\x1b[<", 0, 0, {}},
        {"inside a number", "\x1b[<0;12", 0, 0, {}},
        {"before the final", "\x1b[<0;12;7", 0, 0, {}},
        // Junk: dropped, a following ESC kept for the next sequence.
        {"plain text", "abc", -1, 1, {}},
        {"other sequence", "\x1b[A", -1, 3, {}},
        {"letter in a number", "\x1b[<0;1x;1M", -1, 7, {}},
        {"missing number", "\x1b[<;1;1M", -1, 4, {}},
        {"wrong final", "\x1b[<0;1;1X", -1, 9, {}},
        {"number too long", "\x1b[<0;123456;1M", -1, 11, {}},
        {"zero column", "\x1b[<0;0;1M", -1, 9, {}},
        {"new ESC inside", "\x1b[<0;1\x1b[<0;1;1M", -1, 6, {}},
        {"endless digits", "\x1b[<0;1;" + std::string(40, '1'), -1, 13, {}},
    };
    for (const SgrCase &c : cases) {
        MouseEvent ev;
        size_t consumed = 99;
        EXPECT_EQ(tui_mouse_parse_sgr(c.bytes, &ev, &consumed), c.rc) << c.name;
        EXPECT_EQ(consumed, c.consumed) << c.name;
        if (c.rc == MOUSE_PARSE_EVENT) {
            EXPECT_EQ(ev, c.ev) << c.name;
        }
    }
}

// A reader that drops what the parser calls junk and waits on what it calls
// incomplete always gets through random bytes, and finds a real report after
// them: junk can neither hang it nor swallow the next event.
TEST(TuiMouseSgr, RandomJunkNeverStallsTheReader) {
    std::mt19937 rng(7);
    const std::string alphabet = "\x1b[<;Mm0123456789xA";
    for (int round = 0; round < 2000; ++round) {
        std::string buf;
        int n = int(rng() % 30);
        for (int i = 0; i < n; ++i)
            buf += alphabet[rng() % alphabet.size()];
        buf += "\x1b[<0;7;8M";
        std::vector<MouseEvent> events;
        size_t pos = 0;
        int steps = 0;
        while (pos < buf.size() && ++steps < 200) {
            MouseEvent ev;
            size_t used = 0;
            int rc = tui_mouse_parse_sgr(std::string_view(buf).substr(pos), &ev, &used);
            if (rc == MOUSE_PARSE_INCOMPLETE)
                break;
            ASSERT_GE(used, 1u);
            if (rc == MOUSE_PARSE_EVENT)
                events.push_back(ev);
            pos += used;
        }
        ASSERT_LT(steps, 200) << "stalled on round " << round;
        ASSERT_EQ(pos, buf.size()) << "round " << round << " left bytes waiting";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), ev_of(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 6, 7)) << "round " << round;
    }
}

TEST(TuiMouseNcurses, MasksMapToEvents) {
    struct Case {
        const char *name;
        mmask_t bits;
        int button, action, wheel;
    } const cases[] = {
        {"press", BUTTON1_PRESSED, MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 0},
        {"release", BUTTON1_RELEASED, MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 0},
        {"click", BUTTON1_CLICKED, MOUSE_BUTTON_LEFT, MOUSE_ACTION_CLICK, 0},
        {"drag", BUTTON1_PRESSED | REPORT_MOUSE_POSITION, MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 0},
        {"motion", REPORT_MOUSE_POSITION, MOUSE_BUTTON_NONE, MOUSE_ACTION_MOVE, 0},
        {"wheel up", BUTTON4_PRESSED, MOUSE_WHEEL_UP, MOUSE_ACTION_PRESS, -3},
        {"wheel down", BUTTON5_PRESSED, MOUSE_WHEEL_DOWN, MOUSE_ACTION_PRESS, 3},
        // Motion that decodes as button 4 as well is a drag, not a scroll.
        {"motion with button 4 bit", BUTTON4_PRESSED | REPORT_MOUSE_POSITION, MOUSE_BUTTON_NONE,
         MOUSE_ACTION_MOVE, 0},
    };
    for (const Case &c : cases) {
        MouseEvent ev = tui_mouse_event_from_ncurses(c.bits, 4, 2);
        EXPECT_EQ(ev.button, c.button) << c.name;
        EXPECT_EQ(ev.action, c.action) << c.name;
        EXPECT_EQ(tui_mouse_wheel_lines(ev), c.wheel) << c.name;
        EXPECT_EQ(ev.x, 4) << c.name;
    }
}

// ---- selection text ----

// Entries laid out as the view lays them out, rows kept per entry.
struct ViewFixture {
    ConversationView view;
    std::vector<std::shared_ptr<const ScreenRows>> rows;
    explicit ViewFixture(int width, int style = 0) {
        view.width = width;
        view.response_style = style;
    }
    size_t add(const std::string &prefix, const std::string &text, bool folded = false) {
        ConversationEntry e;
        e.prefix = prefix;
        e.text = text;
        e.folded = folded;
        EntryLayoutContext ctx;
        ctx.width = view.width;
        ctx.response_style = view.response_style;
        ctx.thinking_preview_lines = 3;
        rows.push_back(std::make_shared<const ScreenRows>(tui_conversation_layout_entry(e, ctx)));
        view.entries.push_back(std::move(e));
        view.heights.push_back(int(rows.back()->size()));
        return view.entries.size() - 1;
    }
    // An entry with rows given as text, one span each.
    size_t add_rows(const std::string &prefix, const std::vector<std::string> &texts) {
        ConversationEntry e;
        e.prefix = prefix;
        ScreenRows drawn;
        for (const std::string &t : texts)
            drawn.push_back(RenderRow{{RenderSpan{t, 1, 0}}, 0});
        rows.push_back(std::make_shared<const ScreenRows>(std::move(drawn)));
        view.entries.push_back(std::move(e));
        view.heights.push_back(int(texts.size()));
        return view.entries.size() - 1;
    }
    SelectionRowsFn rows_of() const {
        return [this](size_t i) { return i < rows.size() ? rows[i] : nullptr; };
    }
    std::string text(SelectionPoint a, SelectionPoint b, bool whole_lines = false) const {
        SelectionRange r{std::min(a, b), std::max(a, b), whole_lines};
        return tui_mouse_range_text(view, r, rows_of());
    }
    // The whole of entry i.
    std::string whole(size_t i) const {
        return text({i, 0, 0}, {i, int(rows[i]->size()) - 1, 0}, true);
    }
};

TEST(TuiMouseSelectionText, AnswerStylesLoseTheirDecoration) {
    // cat, border, robot, bg: the same words come back from each drawing.
    for (int style : {0, 1, 3, 4}) {
        ViewFixture f(40, style);
        size_t i = f.add(tui_icon_assistant(), "alpha beta\n\ngamma\n    indented code");
        EXPECT_EQ(f.whole(i), "alpha beta\n\ngamma\n    indented code") << "style " << style;
    }
    // caret: ">>> " on the first row, its indent on the others; an indent of
    // the text's own stays.
    ViewFixture f(40, 2);
    size_t i = f.add_rows(tui_icon_assistant(), {">>> alpha beta", "    ", "    gamma", "        code"});
    EXPECT_EQ(f.whole(i), "alpha beta\n\ngamma\n    code");
}

TEST(TuiMouseSelectionText, EntryDecorationsStripped) {
    ViewFixture f(30);
    size_t user = f.add(tui_icon_user(), "please list the files in this folder");
    size_t error = f.add("[Error]", "connection refused");
    std::string long_thought;
    for (int i = 1; i <= 6; ++i)
        long_thought += "step " + std::to_string(i) + "\n";
    long_thought.pop_back();
    size_t folded = f.add(tui_icon_reasoning_open(), long_thought, true);
    size_t tool = f.add(std::string(tui_icon_tool()) + " Bash", "ls -la");

    // The "❯ " goes; the row the text wrapped onto is kept as drawn.
    EXPECT_EQ(f.whole(user), "please list the files in thi\ns folder");
    // The label and the rule go.
    EXPECT_EQ(f.whole(error), "connection refused");
    // The "… " before the shown rows and the fold bar under them go.
    EXPECT_EQ(f.whole(folded), "step 4\nstep 5\nstep 6");
    // Tool lines keep their label: it says which tool ran.
    EXPECT_NE(f.whole(tool).find("ls -la"), std::string::npos);
}

TEST(TuiMouseSelectionText, PartialRowsWideCharactersAndOrder) {
    ViewFixture f(12, 4);  // bg style: no decoration, rows read as typed
    size_t a = f.add(tui_icon_assistant(), "abcdef ghij\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E tail");
    ASSERT_EQ(f.rows[a]->size(), 2u);
    struct Case {
        const char *name;
        SelectionPoint from, to;
        std::string want;
    } const cases[] = {
        {"inside one row", {a, 0, 2}, {a, 0, 4}, "cde"},
        {"to a column past the text", {a, 0, 7}, {a, 0, 30}, "ghij"},
        {"across rows", {a, 0, 7}, {a, 1, 3}, "ghij\n\xE6\x97\xA5\xE6\x9C\xAC"},
        {"dragged upwards", {a, 1, 3}, {a, 0, 7}, "ghij\n\xE6\x97\xA5\xE6\x9C\xAC"},
        // Either half of a wide character selects all of it.
        {"second half of a wide char", {a, 1, 1}, {a, 1, 2}, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"blank cells only", {a, 0, 6}, {a, 0, 6}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f.text(c.from, c.to), c.want) << c.name;
}

TEST(TuiMouseSelectionText, SpansEntriesInDocumentOrder) {
    ViewFixture f(40, 3);  // robot: two art rows to drop in the middle of a range
    size_t user = f.add(tui_icon_user(), "hi");
    f.add("", "");  // the spacing row between messages
    size_t answer = f.add(tui_icon_assistant(), "hello there");
    SelectionPoint from{user, 0, 0}, to{answer, int(f.rows[answer]->size()) - 1, 0};
    EXPECT_EQ(f.text(to, from, true), "hi\n\nhello there");
    // A range starting inside the art keeps none of it.
    EXPECT_EQ(f.text({answer, 0, 0}, {answer, 2, 4}), "hello");
}

// ---- overlay ----

TEST(TuiMouseOverlay, SpansClipToTheViewport) {
    HeightIndex h;
    h.push_back(3);  // lines 0..2
    h.push_back(4);  // lines 3..6
    h.push_back(2);  // lines 7..8
    struct Case {
        const char *name;
        int64_t scroll;
        SelectionRange range;
        std::vector<OverlaySpan> want;
        int skip = 0;  // columns scrolled sideways
    } const cases[] = {
        {"one row, columns", 0, {{0, 1, 2}, {0, 1, 5}, false}, {{1, 2, 5}}},
        {"scrolled sideways", 0, {{0, 1, 12}, {0, 2, 15}, false}, {{1, 2, 9}, {2, 0, 5}}, 10},
        {"scrolled past the selection", 0, {{0, 1, 2}, {0, 1, 5}, false}, {}, 8},
        {"rows between are full width",
         0,
         {{0, 2, 7}, {1, 1, 3}, false},
         {{2, 7, 9}, {3, 0, 9}, {4, 0, 3}}},
        {"whole lines ignore columns", 0, {{0, 2, 7}, {1, 0, 3}, true}, {{2, 0, 9}, {3, 0, 9}}},
        {"starts above the view", 4, {{0, 0, 5}, {1, 2, 1}, false}, {{0, 0, 9}, {1, 0, 1}}},
        {"ends below the view", 0, {{1, 1, 4}, {2, 1, 0}, false}, {{4, 4, 9}}},
        {"wholly above", 7, {{0, 0, 0}, {0, 2, 9}, false}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tui_mouse_overlay_spans(h, c.scroll, 5, 10, c.range, c.skip), c.want) << c.name;
}

// Curses on /dev/null: the overlay turns on reverse video and leaves each
// cell's colour and characters as they were.
TEST(TuiMouseOverlay, ReverseVideoKeepsColours) {
    ScopedEnv term("TERM", "xterm-256color");
    std::string old_locale = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    FILE *out = std::fopen("/dev/null", "w");
    FILE *in = std::fopen("/dev/null", "r");
    ASSERT_TRUE(out && in);
    SCREEN *screen = newterm(nullptr, out, in);
    ASSERT_NE(screen, nullptr);
    start_color();
    init_pair(3, COLOR_RED, COLOR_BLACK);
    init_pair(5, COLOR_GREEN, COLOR_BLACK);
    WINDOW *win = newwin(4, 10, 0, 0);
    ASSERT_NE(win, nullptr);
    wattr_set(win, A_BOLD, 3, nullptr);
    mvwaddstr(win, 0, 0, "ab");
    wattr_set(win, A_NORMAL, 5, nullptr);
    mvwaddstr(win, 0, 2, "\xE6\x97\xA5" "cd");
    HeightIndex h;
    h.push_back(2);
    SelectionRange r{{0, 0, 1}, {0, 0, 4}, false};
    EXPECT_EQ(tui_mouse_draw_overlay(win, h, 0, 4, r), 1);
    auto cell = [&](int x, attr_t *attrs, short *pair) {
        cchar_t c;
        wchar_t w[CCHARW_MAX + 1] = {};
        mvwin_wch(win, 0, x, &c);
        getcchar(&c, w, attrs, pair, nullptr);
        return w[0];
    };
    struct Want {
        int x;
        wchar_t ch;
        short pair;
        bool bold, reverse;
    } const wants[] = {
        {0, L'a', 3, true, false}, {1, L'b', 3, true, true}, {2, L'\x65E5', 5, false, true},
        {4, L'c', 5, false, true}, {5, L'd', 5, false, false},
    };
    for (const Want &w : wants) {
        attr_t attrs = 0;
        short pair = 0;
        EXPECT_EQ(cell(w.x, &attrs, &pair), w.ch) << "x=" << w.x;
        EXPECT_EQ(pair, w.pair) << "x=" << w.x;
        EXPECT_EQ((attrs & A_BOLD) != 0, w.bold) << "x=" << w.x;
        EXPECT_EQ((attrs & A_REVERSE) != 0, w.reverse) << "x=" << w.x;
    }
    EXPECT_EQ(tui_mouse_draw_overlay(nullptr, h, 0, 4, r), -1);
    delwin(win);
    endwin();
    delscreen(screen);
    std::fclose(out);
    std::fclose(in);
    std::setlocale(LC_CTYPE, old_locale.c_str());
}

// ---- clipboard ----

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/vornix_mouse_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // An executable shell script.
    void script(const std::string &name, const std::string &body) const {
        std::ofstream(file(name)) << "#!/bin/sh\n" << body;
        chmod(file(name).c_str(), 0755);
    }

  private:
    std::string path_;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(TuiMouseClipboard, ProgramOrderFollowsTheDisplays) {
    struct Case {
        const char *name;
        const char *wayland, *x11;
        std::vector<std::string> installed;
        std::vector<std::string> want;
    } const cases[] = {
        {"x11 only: xclip before wl-copy", nullptr, ":0", {"wl-copy", "xclip", "xsel"}, {"xclip", "xsel", "wl-copy"}},
        {"wayland first", "wayland-0", ":0", {"wl-copy", "xclip", "xsel"}, {"wl-copy", "xclip", "xsel"}},
        {"empty variable counts as unset", "", ":0", {"wl-copy", "xsel"}, {"xsel", "wl-copy"}},
        {"no display: still tried", nullptr, nullptr, {"xsel"}, {"xsel"}},
        {"nothing installed", "wayland-0", ":0", {}, {}},
    };
    for (const Case &c : cases) {
        auto env = [&](const char *name) -> const char * {
            return std::string(name) == "WAYLAND_DISPLAY" ? c.wayland : std::string(name) == "DISPLAY" ? c.x11 : nullptr;
        };
        auto found = [&](const char *name) {
            return std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
        };
        std::vector<std::string> got;
        for (const ClipboardTool &t : tui_mouse_resolve_clipboards(env, found))
            got.push_back(t.program);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(TuiMouseClipboard, OnPathNeedsAnExecutable) {
    TempDir dir;
    dir.script("runme", "exit 0\n");
    std::ofstream(dir.file("plain")) << "x";
    ScopedEnv path("PATH", "/nonexistent:" + dir.path());
    EXPECT_TRUE(tui_mouse_on_path("runme"));
    EXPECT_FALSE(tui_mouse_on_path("plain"));
    EXPECT_FALSE(tui_mouse_on_path("missing"));
    ScopedEnv empty("PATH", "");
    EXPECT_TRUE(tui_mouse_on_path("sh"));  // the default directories
    EXPECT_FALSE(tui_mouse_on_path("runme"));
}

// The helper gets an argument vector (no shell re-splitting) and every byte,
// more than a pipe holds at once, with end-of-file after them.
TEST(TuiMouseClipboard, HelperGetsArgvAndAllOfStdin) {
    TempDir dir;
    dir.script("record", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv\"\ncat > \"$0.in\"\n");
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + " $(touch /tmp/x) `id`\n";
    size_t written = 0;
    int status = -1;
    EXPECT_EQ(tui_mouse_pipe_to({dir.file("record"), "-selection", "two words", "$HOME"}, text, 5000, &written,
                                &status),
              0);
    EXPECT_EQ(written, text.size());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(dir.file("record.argv")), "-selection\ntwo words\n$HOME\n");
    EXPECT_EQ(slurp(dir.file("record.in")), text);
}

// A helper that exits without reading: the write fails with EPIPE instead
// of SIGPIPE ending us, even with the signal at its default action.
TEST(TuiMouseClipboard, HelperThatExitsAtOnceDoesNotKillUs) {
    TempDir dir;
    dir.script("quits", "exit 0\n");
    dir.script("fails", "cat > /dev/null; exit 3\n");
    struct sigaction old {}, dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    std::string big(1 << 20, 'x');
    size_t written = 0;
    int status = -1;
    EXPECT_EQ(tui_mouse_pipe_to({dir.file("quits")}, big, 5000, &written, &status), -1);
    EXPECT_LT(written, big.size());
    // A helper that reads everything but fails is a failure too.
    EXPECT_EQ(tui_mouse_pipe_to({dir.file("fails")}, "abc", 5000, &written, &status), -1);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(written, 3u);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(TuiMouseClipboard, HelperThatHangsIsStopped) {
    TempDir dir;
    dir.script("hangs", "exec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tui_mouse_pipe_to({dir.file("hangs")}, std::string(1 << 20, 'x'), 300, nullptr, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(tui_mouse_pipe_to({dir.file("missing")}, "x", 300, nullptr, nullptr), -1);
}

TEST(TuiMouseClipboard, FallsBackToTheNextProgram) {
    TempDir dir;
    dir.script("broken", "exit 1\n");
    dir.script("works", "cat > \"$0.in\"\n");
    std::vector<ClipboardTool> tools = {
        {"gone", {dir.file("gone")}, "DISPLAY"},
        {"broken", {dir.file("broken")}, "DISPLAY"},
        {"works", {dir.file("works")}, "DISPLAY"},
    };
    const char *used = tui_mouse_copy_with(tools, "copied text");
    ASSERT_NE(used, nullptr);
    EXPECT_STREQ(used, "works");
    EXPECT_EQ(slurp(dir.file("works.in")), "copied text");
    EXPECT_EQ(tui_mouse_copy_with({tools[0], tools[1]}, "x"), nullptr);
}

// A real xclip against a virtual X server, when both are installed.
TEST(TuiMouseClipboard, RealXclipUnderXvfb) {
    if (!tui_mouse_on_path("xclip") || !tui_mouse_on_path("Xvfb"))
        GTEST_SKIP() << "xclip and Xvfb are not both installed";
    std::string display = ":" + std::to_string(90 + getpid() % 200);
    ChildProcess server;
    ChildOptions opts;
    opts.out = CHILD_STREAM_NULL;
    ASSERT_EQ(server.start({"Xvfb", display, "-nolisten", "tcp"}, opts), 0);
    ScopedEnv x11("DISPLAY", display);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    std::vector<ClipboardTool> tools;
    for (const ClipboardTool &t : tui_mouse_resolve_clipboards(nullptr, nullptr))
        if (std::string(t.program) == "xclip")
            tools.push_back(t);
    ASSERT_EQ(tools.size(), 1u);
    const char *used = nullptr;
    for (int i = 0; i < 50 && !used; ++i) {  // the server takes a moment to listen
        used = tui_mouse_copy_with(tools, "from vornix \xE2\x9C\x93");
        if (!used)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(used, nullptr);
    std::string pasted;
    child_process_run({"xclip", "-selection", "clipboard", "-o"}, ChildOptions{},
                      [&](std::string_view chunk) { pasted.append(chunk); });
    EXPECT_EQ(pasted, "from vornix \xE2\x9C\x93");
    // The xclip left serving the selection ends with its server.
    server.stop();
}

// ---- events on the interface state ----

// A view with no terminal behind it, and a fake xclip on PATH that keeps
// what it was given. The clipboard programs are looked up once per process,
// so every test going through a copy uses this same directory.
class TuiMouseEvents : public ::testing::Test {
  protected:
    static TempDir *bin;
    static void SetUpTestSuite() {
        bin = new TempDir();
        bin->script("xclip", "cat > \"$(dirname \"$0\")/clip.txt\"\n");
        setenv("PATH", (bin->path() + ":/usr/bin:/bin").c_str(), 1);
        setenv("DISPLAY", ":99", 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    static void TearDownTestSuite() { delete bin; }
    void SetUp() override {
        std::remove(bin->file("clip.txt").c_str());
        tui.conv.width = 40;
        tui.conv.viewport_height = 10;
        tui.conv.response_style = 4;
        tui.conv.follow_bottom = false;
        tui.mode = TUI_MODE_NORMAL;
    }
    void TearDown() override { tui_conversation_free_entries(&tui); }
    int send(int button, int action, int x, int y) { return tui_mouse_handle_event(&tui, &sel, ev_of(button, action, x, y)); }
    // The first screen row of entry i (nothing scrolled).
    int row_of(size_t i) { return int(tui.conv.heights.start(i)); }
    TuiState tui;
    MouseSelection sel;
};
TempDir *TuiMouseEvents::bin = nullptr;

TEST_F(TuiMouseEvents, DragCopiesTheTextInDocumentOrder) {
    tui_add_conversation_line(&tui, tui_icon_user(), "first question", 1);
    tui_add_conversation_line(&tui, tui_icon_assistant(), "the answer", 1);
    for (size_t i = 0; i < tui.conv.entries.size(); ++i)
        tui_conversation_entry_rows(&tui, i);
    int answer_row = row_of(tui.conv.entries.size() - 1);
    // From the end of the answer up to the user's text: copied top down.
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 20, answer_row);
    EXPECT_TRUE(sel.active);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 5, answer_row - 1);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 0, 1);
    EXPECT_EQ(send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 0, 1), MOUSE_RESULT_REDRAW);
    EXPECT_FALSE(sel.active);
    EXPECT_EQ(slurp(bin->file("clip.txt")), "first question\n\nthe answer");
    EXPECT_EQ(tui.status.text, "Copied 3 lines (26 chars) to clipboard");
    // VISUAL mode's yank: whole virtual lines, either order, clamped.
    std::remove(bin->file("clip.txt").c_str());
    EXPECT_EQ(tui_selection_copy_lines(&tui, 900, 2), 0);
    EXPECT_EQ(slurp(bin->file("clip.txt")), "first question\n\nthe answer");
    EXPECT_EQ(tui_selection_copy_lines(&tui, -1, 2), -1);
    EXPECT_EQ(tui_selection_copy_lines(&tui, 0, 0), -1);  // a spacing row: nothing to copy
    EXPECT_EQ(tui.status.text, "Nothing to copy");
}

TEST_F(TuiMouseEvents, ClickOnAReasoningBlockTogglesItsFold) {
    std::string thought;
    for (int i = 0; i < 15; ++i)
        thought += "thought " + std::to_string(i) + "\n";
    tui_add_conversation_line(&tui, tui_icon_reasoning_open(), thought.c_str(), 15);
    size_t r = tui.conv.entries.size() - 1;
    tui_conversation_entry_rows(&tui, r);
    ASSERT_TRUE(tui.conv.entries[r].folded);
    int y = row_of(r) + 1;
    // Press and release on one cell: a click, not a copy.
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 3, y);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 3, y);
    EXPECT_FALSE(tui.conv.entries[r].folded);
    EXPECT_EQ(tui.status.text, "Thinking: expanded");
    // ncurses' one-report click does the same.
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_CLICK, 3, y);
    EXPECT_TRUE(tui.conv.entries[r].folded);
    EXPECT_FALSE(std::ifstream(bin->file("clip.txt")).good());
    // A click on anything else folds nothing and copies nothing.
    tui_add_conversation_line(&tui, tui_icon_user(), "next", 1);
    size_t u = tui.conv.entries.size() - 1;
    tui_conversation_entry_rows(&tui, u);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 3, row_of(u) + 1);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 3, row_of(u) + 1);
    EXPECT_TRUE(tui.conv.entries[r].folded);
    EXPECT_FALSE(std::ifstream(bin->file("clip.txt")).good());
}

TEST_F(TuiMouseEvents, WheelDuringADragCancelsIt) {
    for (int i = 0; i < 30; ++i)
        tui_add_conversation_line(&tui, "", ("line " + std::to_string(i)).c_str(), 1);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 0, 2);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 0, 4);
    ASSERT_TRUE(sel.active);
    int64_t before = tui.conv.scroll_offset;
    EXPECT_EQ(send(MOUSE_WHEEL_DOWN, MOUSE_ACTION_PRESS, 0, 4), MOUSE_RESULT_REDRAW | MOUSE_RESULT_INPUT);
    EXPECT_FALSE(sel.active);
    EXPECT_EQ(tui.conv.scroll_offset, before + 3);
    // The release that follows finds no drag: nothing is copied.
    EXPECT_EQ(send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 0, 6), MOUSE_RESULT_NONE);
    EXPECT_FALSE(std::ifstream(bin->file("clip.txt")).good());
}

TEST_F(TuiMouseEvents, StrayEventsChangeNothing) {
    tui_add_conversation_line(&tui, "", "only line", 1);
    tui_conversation_entry_rows(&tui, 0);
    // Motion, releases and other buttons with no drag on; rows below the
    // content and outside the viewport.
    EXPECT_EQ(send(MOUSE_BUTTON_NONE, MOUSE_ACTION_MOVE, 1, 0), MOUSE_RESULT_NONE);
    EXPECT_EQ(send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 1, 0), MOUSE_RESULT_NONE);
    EXPECT_EQ(send(MOUSE_BUTTON_RIGHT, MOUSE_ACTION_PRESS, 1, 0), MOUSE_RESULT_NONE);
    EXPECT_EQ(send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 1, 8), MOUSE_RESULT_NONE);
    EXPECT_EQ(send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 1, 500), MOUSE_RESULT_NONE);
    EXPECT_FALSE(sel.active);
    // A drag that leaves the content ends where it last was.
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_PRESS, 0, 0);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 3, 0);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_DRAG, 3, 9);
    send(MOUSE_BUTTON_LEFT, MOUSE_ACTION_RELEASE, 3, 9);
    EXPECT_FALSE(sel.active);
    EXPECT_EQ(slurp(bin->file("clip.txt")), "only");
}

}  // namespace
