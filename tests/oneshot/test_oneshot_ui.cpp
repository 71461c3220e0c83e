/*
 * Tests the one-shot terminal UI: how style, width, Unicode and colour are read from the
 * environment, the one-line tool header and footer frames in box, compact and minimal styles, and
 * how content is wrapped and cleaned. Each case sets up its own UiEnv (style, COLUMNS, TERM and
 * optionally LANG and LC_ALL) and then runs UI calls inside captured(), which returns what they
 * wrote. Most checks run the output through plain() so they compare visible text only. Settings
 * are cached until oneshot_ui_reset_for_testing, so a test changes the environment only through a
 * UiEnv or a reset, never by editing variables alone.
 */
#include "oneshot/oneshot_ui.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fd_capture.hpp"
#include "support/oneshot_ui_env.hpp"
#include "support/scoped_env.hpp"
#include "util/output_utils.hpp"

namespace {

// Removes ANSI escape sequences so expectations describe only what the terminal would show.
std::string plain(const std::string &text) { return strip_ansi_escapes(text); }

// Splits on '\n' and drops the separators. A trailing newline adds no empty last element, so
// "a\nb\n" gives {"a","b"} while "a\n\nb" gives {"a","","b"}; empty input gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Checks only the byte structure of UTF-8, so truncation tests can prove a cut never lands inside
// a multi-byte character.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte fixes the sequence length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four, anything else is invalid. For "é" (C3 A9), C3 >> 5 is 6, giving 2,
        // and A9 & 0xC0 is 0x80, so the continuation byte passes.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

// Unset values give box style and 80 columns. Style names match case-sensitively, so "Compact" and
// unknown or empty names fall back to box. COLUMNS below 40 is raised to 40, and non-numeric,
// zero, negative or oversized values fall back to 80.
TEST(OneshotUiSettings, StyleAndWidthFromEnvironment) {
    struct Case {
        const char *style;
        const char *columns;
        int want_style;
        int want_width;
    };
    const Case cases[] = {
        {nullptr, nullptr, ONESHOT_STYLE_BOX, 80},   {"compact", "120", ONESHOT_STYLE_COMPACT, 120},
        {"minimal", "20", ONESHOT_STYLE_MINIMAL, 40}, {"Compact", "40", ONESHOT_STYLE_BOX, 40},
        {"boxy", "abc", ONESHOT_STYLE_BOX, 80},       {"", "0", ONESHOT_STYLE_BOX, 80},
        {nullptr, "-5", ONESHOT_STYLE_BOX, 80},       {nullptr, "99999999999", ONESHOT_STYLE_BOX, 80},
    };
    for (const Case &c : cases) {
        UiEnv env(c.style, c.columns, "xterm");
        OneshotUiSettings s;
        int width = 0;
        captured([&] {
            s = oneshot_ui_settings();
            // get_terminal_width must report the same width as the settings, so both paths read
            // one source.
            width = get_terminal_width();
        });
        EXPECT_EQ(s.style, c.want_style) << (c.style ? c.style : "(unset)");
        EXPECT_EQ(s.width, c.want_width) << (c.columns ? c.columns : "(unset)");
        EXPECT_EQ(width, c.want_width);
    }
}

// The first read caches 60. The reset must happen while the wider COLUMNS is still in scope, or
// the reread would see 60 again.
TEST(OneshotUiSettings, SettingsAreCachedUntilReset) {
    UiEnv env(nullptr, "60", "xterm");
    int first = 0, second = 0;
    captured([&] { first = get_terminal_width(); });
    {
        ScopedEnv wider("COLUMNS", "100");
        captured([&] { second = get_terminal_width(); });
        EXPECT_EQ(second, 60);
        oneshot_ui_reset_for_testing();
        captured([&] { second = get_terminal_width(); });
    }
    EXPECT_EQ(first, 60);
    EXPECT_EQ(second, 100);
}

// In these cases a UTF-8 value in either LC_ALL or LANG is enough, matched in upper or lower case
// but only with the hyphen ("utf8" fails). TERM must also be set and not "dumb".
TEST(OneshotUiSettings, UnicodeNeedsUtf8LocaleAndKnownTerminal) {
    struct Case {
        const char *lc_all;
        const char *lang;
        const char *term;
        bool want;
    };
    const Case cases[] = {
        {nullptr, "en_US.UTF-8", "xterm-256color", true},
        {nullptr, "en_US.utf-8", "tmux-256color", true},
        {"de_DE.UTF-8", "C", "screen", true},
        {"C", "en_US.UTF-8", "alacritty", true},
        {nullptr, "en_US.UTF-8", nullptr, false},  // no TERM: ASCII even in a UTF-8 locale
        {"en_US.UTF-8", "en_US.UTF-8", nullptr, false},
        {nullptr, "en_US.UTF-8", "dumb", false},
        {nullptr, "en_US.utf8", "xterm", false},
        {nullptr, "C", "kitty", false},
        {nullptr, nullptr, "xterm", false},
        {nullptr, "C.UTF-8", "wezterm", true},
        {nullptr, "C.UTF-8", "xterm-ghostty", true},
    };
    for (const Case &c : cases) {
        UiEnv env(nullptr, "80", c.term, c.lang, c.lc_all);
        EXPECT_EQ(check_unicode_support(), c.want)
            << "LC_ALL=" << (c.lc_all ? c.lc_all : "-") << " LANG=" << (c.lang ? c.lang : "-")
            << " TERM=" << (c.term ? c.term : "-");
        // The cached settings flag must agree with the direct check for every case.
        EXPECT_EQ(oneshot_ui_settings().unicode, c.want);
    }
}

TEST(OneshotUiSettings, StatusIcons) {
    struct Case {
        int status;
        const char *unicode;
        const char *ascii;
    };
    // Statuses 0 to 3 each have their own icon pair. Any other value, including negative ones,
    // gets the bullet or "[?]".
    const Case cases[] = {{0, "✓", "[OK]"}, {1, "✗", "[ERR]"}, {2, "⚠", "[!]"}, {3, "○", "[*]"}, {7, "•", "[?]"},
                          {-1, "•", "[?]"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(oneshot_ui_status_icon(c.status, true), c.unicode);
        EXPECT_STREQ(oneshot_ui_status_icon(c.status, false), c.ascii);
    }
}

// Without a theme each colour is a basic SGR code, and bold_accent is the same as accent.
TEST(OneshotUiSettings, FallbackColorsAndThemeHook) {
    UiEnv env(nullptr, "80", "xterm");
    OneshotColors c = oneshot_ui_settings().colors;
    EXPECT_EQ(c.accent, "\033[36m");
    EXPECT_EQ(c.bold_accent, "\033[36m");
    EXPECT_EQ(c.success, "\033[32m");
    EXPECT_EQ(c.error, "\033[31m");
    EXPECT_EQ(c.warning, "\033[33m");
    EXPECT_EQ(c.assistant, "\033[34m");
    EXPECT_EQ(c.dim, "\033[2m");
    EXPECT_EQ(c.reset, "\033[0m");

    // The first value becomes accent and warning, the second success, the third would be error and
    // the fourth assistant. The third holds an OSC sequence and is rejected, and a null leaves its
    // colour unchanged.
    oneshot_ui_set_theme_colors("\033[38;5;99m", "\033[38;5;2m", "not a colour\033]0;x\007", nullptr);
    c = oneshot_ui_settings().colors;
    EXPECT_EQ(c.accent, "\033[38;5;99m");
    // The bold variant is built by inserting "1;" after the CSI opener of the accent.
    EXPECT_EQ(c.bold_accent, "\033[1;38;5;99m");
    EXPECT_EQ(c.warning, "\033[38;5;99m");
    EXPECT_EQ(c.success, "\033[38;5;2m");
    EXPECT_EQ(c.error, "\033[31m");  // a sequence that is not a plain colour is refused
    EXPECT_EQ(c.assistant, "\033[34m");
}

TEST(OneshotUiHeader, BoxStyleUnicodeExact) {
    UiEnv env(nullptr, "40", "xterm");
    std::string out = captured([] { oneshot_ui_print_tool_header("Read", "a.c"); });
    // "Read a.c" is 8 characters: 40 - 8 - 5 rule characters fill the line.
    std::string want = "\033[2m┌\033[0m \033[36mRead a.c\033[0m\033[2m " + repeat("─", 27) + "┐\033[0m\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(oneshot_ui_display_length(plain(out)), 40u);  // 39 columns and the line end
}

// With no TERM the frame uses ASCII: "+-- ", the 8-character label, " --", 23 dashes and "+" add
// up to 39 columns, the same width as the Unicode frame.
TEST(OneshotUiHeader, BoxStyleAsciiWithoutTerm) {
    UiEnv env(nullptr, "40", nullptr);
    std::string out = captured([] { oneshot_ui_print_tool_header("Read", "a.c"); });
    EXPECT_EQ(plain(out), "+-- Read a.c --" + repeat("-", 23) + "+\n");
    EXPECT_EQ(out.find("─"), std::string::npos);
}

// Cases cover a single-byte label, a two-byte label, a three-byte label in ASCII mode, and a label
// short enough to fit.
TEST(OneshotUiHeader, LongLabelIsCutOnCharacterBoundary) {
    struct Case {
        const char *term;
        std::string details;
    };
    const Case cases[] = {
        {"xterm", repeat("x", 60)},
        {"xterm", repeat("é", 60)},
        {nullptr, repeat("✓", 60)},
        {"xterm", repeat("y", 25)},  // label of 30 = width - 10: kept whole
    };
    for (const Case &c : cases) {
        UiEnv env(nullptr, "40", c.term);
        std::string out = captured([&] { oneshot_ui_print_tool_header("Bash", c.details.c_str()); });
        std::string line = plain(out);
        EXPECT_TRUE(valid_utf8(line)) << line;
        // The frame fits the terminal whatever the label; the Unicode one is
        // always width - 1 columns (plus the line end).
        size_t visible = oneshot_ui_display_length(line) - 1;
        EXPECT_LE(visible, 40u) << line;
        // Only the Unicode frame is pinned to exactly 39; the ASCII one is only bounded.
        if (c.term) {
            EXPECT_EQ(visible, 39u) << line;
        }
        std::string label = "Bash " + c.details;
        // This test requires "..." and a partial label from 33 columns upward, and the whole label
        // below that; lengths 31 and 32 are not exercised.
        if (oneshot_ui_display_length(label) >= 33) {
            EXPECT_NE(line.find("..."), std::string::npos) << line;
            EXPECT_EQ(line.find(label), std::string::npos);
        } else {
            EXPECT_NE(line.find(label), std::string::npos) << line;
        }
    }
}

// Compact and minimal headers are an arrow ("→" or "->" without Unicode), the name, any details
// and a trailing space, with no newline. Null or empty details leave only the name.
TEST(OneshotUiHeader, CompactAndMinimalStayOnOneLine) {
    struct Case {
        const char *style;
        const char *term;
        const char *details;
        const char *want;
    };
    const Case cases[] = {
        {"compact", "xterm", "ls -la", "→ Bash ls -la "},
        {"minimal", "xterm", nullptr, "→ Bash "},
        {"compact", nullptr, "ls", "-> Bash ls "},
        {"minimal", nullptr, "", "-> Bash "},
    };
    for (const Case &c : cases) {
        UiEnv env(c.style, "80", c.term);
        std::string out = captured([&] { oneshot_ui_print_tool_header("Bash", c.details); });
        EXPECT_EQ(plain(out), c.want) << c.style;
    }
}

// The box footer always spans width - 2 columns. For example "├ ✓ 3 lines " is 12 columns, plus 25
// dashes and "┘" makes 38. The ASCII form pads the icon and summary with two spaces on each side
// and still reaches 38. Compact and minimal print the icon, the summary and a newline; an empty
// summary leaves just the icon.
TEST(OneshotUiFooter, AllStyles) {
    struct Case {
        const char *style;
        const char *term;
        int status;
        const char *summary;
        std::string want;
    };
    const Case cases[] = {
        {nullptr, "xterm", 0, "3 lines", "├ ✓ 3 lines " + repeat("─", 40 - 9 - 6) + "┘\n"},
        {nullptr, "xterm", 1, nullptr, "├ ✗ " + repeat("─", 40 - 1 - 6) + "┘\n"},
        {nullptr, nullptr, 0, "3 lines", "|  [OK] 3 lines  " + repeat("-", 40 - 12 - 8) + "|\n"},
        {nullptr, nullptr, 1, "exit code 2", "|  [ERR] exit code 2  " + repeat("-", 40 - 17 - 8) + "|\n"},
        {"compact", "xterm", 0, "3 lines", "✓ 3 lines\n"},
        {"minimal", nullptr, 2, "", "[!]\n"},
        {"compact", nullptr, 1, "exit code 2", "[ERR] exit code 2\n"},
    };
    for (const Case &c : cases) {
        UiEnv env(c.style, "40", c.term);
        std::string out = captured([&] { oneshot_ui_print_tool_footer(c.status, c.summary); });
        EXPECT_EQ(plain(out), c.want);
    }
}

// The status colour is written right before the icon and covers the summary too, and it matches
// the fallback success, error and warning codes.
TEST(OneshotUiFooter, StatusColours) {
    UiEnv env(nullptr, "40", "xterm");
    EXPECT_NE(captured([] { oneshot_ui_print_tool_footer(0, "ok"); }).find("\033[32m✓ ok"), std::string::npos);
    EXPECT_NE(captured([] { oneshot_ui_print_tool_footer(1, "bad"); }).find("\033[31m✗ bad"), std::string::npos);
    EXPECT_NE(captured([] { oneshot_ui_print_tool_footer(2, "hm"); }).find("\033[33m⚠ hm"), std::string::npos);
}

// An over-long summary drops the rule completely: "├ ✓ " (4) + 29 z's + "..." (3) + " ┘" (2) = 38
// columns.
TEST(OneshotUiFooter, SummaryWiderThanFrameIsCut) {
    UiEnv env(nullptr, "40", "xterm");
    std::string summary = repeat("z", 80);
    std::string out = plain(captured([&] { oneshot_ui_print_tool_footer(0, summary.c_str()); }));
    EXPECT_EQ(out, "├ ✓ " + repeat("z", 29) + "... ┘\n");
}

// Every header and footer is one line within the terminal's width, whatever
// the command, summary or characters: line breaks and bidirectional controls
// are shown, not acted on, and wide characters count two columns.
TEST(OneshotUiFrames, HeadersAndFootersAreOneLineWithinTheWidth) {
    // Each sample gives the text to show and a fragment that must appear after cleaning, in
    // Unicode and in ASCII mode.
    struct Text {
        const char *name;
        std::string text;
        const char *shown_unicode;  // what must appear, with and without Unicode
        const char *shown_ascii;
    };
    const Text details[] = {
        {"multi-line command",
         "cd\tbuild &&\r\n  make -j2 all\nctest --output-on-failure " + repeat("-R x ", 30) + "\n",
         "Bash cd build &&↵  make", "Bash cd build &&\\n  make"},
        {"wide characters", "echo " + repeat("日本語", 30), "echo 日本", "echo 日本"},
        {"bidi controls", "echo \xE2\x80\xAEtxt \xE2\x81\xA6x", "echo \\u202etxt \\u2066x",
         "echo \\u202etxt \\u2066x"},
    };
    // A long footer with an embedded newline, so every combination has to both flatten it and cut
    // it.
    const std::string error = "MultiEdit failed (1 error(s)); no changes were written. Errors:\nedits[0]: "
                              "old_string not found in file; did you mean L2: " +
                              repeat("beta ", 20) + "?";
    // 3 styles × 3 widths × 2 TERM settings give 18 environments, each checked with every header
    // sample and the footer.
    for (const char *style : {(const char *)nullptr, "compact", "minimal"}) {
        for (const char *columns : {"40", "80", "132"}) {
            for (const char *term : {"xterm", (const char *)nullptr}) {
                UiEnv env(style, columns, term);
                const size_t width = std::stoul(columns);
                const bool box = style == nullptr;
                std::string where = std::string(style ? style : "box") + " " + columns + (term ? " unicode" : " ascii");
                for (const Text &d : details) {
                    std::string out = plain(captured([&] { oneshot_ui_print_tool_header("Bash", d.text.c_str()); }));
                    std::string line = out;
                    // Only the box header ends with a newline; compact and minimal headers do not,
                    // so the newline is removed only for box.
                    if (box) {
                        ASSERT_FALSE(line.empty());
                        EXPECT_EQ(line.back(), '\n') << where << " " << d.name;
                        line.pop_back();
                    }
                    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << where << " " << d.name << ": " << out;
                    EXPECT_LE(utf8_display_width(line), width - 1) << where << " " << d.name << ": " << line;
                    // The raw RLO bytes must never reach the output in any mode.
                    EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos) << where;
                    EXPECT_NE(line.find(term ? d.shown_unicode : d.shown_ascii), std::string::npos)
                        << where << " " << d.name << ": " << line;
                }
                std::string out = plain(captured([&] { oneshot_ui_print_tool_footer(1, error.c_str()); }));
                ASSERT_FALSE(out.empty());
                // The footer's only newline is its last byte, so the embedded line break was
                // turned into a visible marker.
                EXPECT_EQ(out.find('\n'), out.size() - 1) << where << ": " << out;
                std::string line = out.substr(0, out.size() - 1);
                // Box footers are one column narrower than headers, matching the width - 2 layout.
                EXPECT_LE(utf8_display_width(line), width - (box ? 2 : 1)) << where << ": " << line;
                EXPECT_NE(line.find("MultiEdit failed"), std::string::npos) << line;
                // Only at 132 columns is there room for the text around the line-break marker
                // before the cut.
                if (width >= 132) {
                    EXPECT_NE(line.find(term ? "Errors:↵edits[0]" : "Errors:\\nedits[0]"), std::string::npos)
                        << line;
                }
                EXPECT_NE(line.find("..."), std::string::npos) << where << ": " << line;
            }
        }
    }
}

TEST(OneshotUiContent, BoxWrapsAtBlanksAndHardWhenNone) {
    // Box content lines are "│ " plus at most width - 2 columns, so 38 here.
    UiEnv env(nullptr, "40", "xterm");  // lines hold 38 characters
    std::string words;
    for (int i = 0; i < 20; i++)
        words += "word" + std::to_string(i) + "   ";
    std::string out = plain(captured([&] { oneshot_ui_print_content(words + "\n\n" + repeat("ü", 90)); }));
    std::vector<std::string> lines = lines_of(out);
    ASSERT_GE(lines.size(), 6u);
    std::string rejoined;
    size_t i = 0;
    // The loop stops at the first bare prefix, which is the empty line produced by "\n\n" between
    // the two blocks.
    for (; i < lines.size() && lines[i] != "│ "; i++) {
        ASSERT_EQ(lines[i].rfind("│ ", 0), 0u) << lines[i];
        std::string body = lines[i].substr(std::string("│ ").size());
        EXPECT_LE(oneshot_ui_display_length(body), 38u) << body;
        // Runs of three spaces between words are absorbed at a wrap, so no continuation line
        // starts with a blank.
        EXPECT_NE(body.front(), ' ') << "continuation starts with a blank: " << body;
        rejoined += body + " ";
    }
    // Every word survives, in order, none split.
    std::string compact_words, compact_rejoined;
    // Comparing with every space removed proves no character was lost or reordered. The search
    // below, with its trailing space, proves each word sits whole on one line.
    for (char c : words)
        if (c != ' ')
            compact_words += c;
    for (char c : rejoined)
        if (c != ' ')
            compact_rejoined += c;
    EXPECT_EQ(compact_rejoined, compact_words);
    for (int k = 0; k < 20; k++)
        EXPECT_NE(rejoined.find("word" + std::to_string(k) + " "), std::string::npos) << k;

    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "│ ");  // the empty line keeps its prefix
    std::vector<std::string> hard(lines.begin() + static_cast<long>(i) + 1, lines.end());
    ASSERT_EQ(hard.size(), 3u);
    // 90 ü characters with no blanks are cut hard into 38 + 38 + 14.
    EXPECT_EQ(hard[0], "│ " + repeat("ü", 38));
    EXPECT_EQ(hard[1], "│ " + repeat("ü", 38));
    EXPECT_EQ(hard[2], "│ " + repeat("ü", 14));
}

TEST(OneshotUiContent, BoxLinesAndLineEnds) {
    struct Case {
        const char *term;
        const char *in;
        const char *want;
    };
    // A missing final newline is added, "\n" yields one empty prefixed line, and empty input
    // prints nothing at all.
    const Case cases[] = {
        {"xterm", "a\nb\n", "│ a\n│ b\n"},
        {"xterm", "a\nb", "│ a\n│ b\n"},
        {"xterm", "\n", "│ \n"},
        {nullptr, "one\n\ntwo\n", "| one\n| \n| two\n"},
        {"xterm", "", ""},
    };
    for (const Case &c : cases) {
        UiEnv env(nullptr, "40", c.term);
        EXPECT_EQ(plain(captured([&] { oneshot_ui_print_content(c.in); })), c.want) << c.in;
    }
}

TEST(OneshotUiContent, WideTerminalWrapsAtItsWidth) {
    // Lines hold width - 2 characters beside the two-column prefix.
    UiEnv env(nullptr, "100", "xterm");
    // At 100 columns each line holds 98, so 250 characters become 98 + 98 + 54.
    std::string out = plain(captured([] { oneshot_ui_print_content(repeat("a", 250)); }));
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "│ " + repeat("a", 98));
    EXPECT_EQ(lines[2], "│ " + repeat("a", 54));
}

TEST(OneshotUiContent, CompactIndentsAndMinimalPassesThrough) {
    struct Case {
        const char *style;
        const char *in;
        const char *want;
    };
    // Compact leaves the first line as it is and indents each later line by two spaces. It adds no
    // final newline and does not indent after a trailing one. Minimal passes text through
    // unchanged, spacing included.
    const Case cases[] = {
        {"compact", "a\nb\n", "a\n  b\n"},
        {"compact", "a\n\nb", "a\n  \n  b"},
        {"compact", "one line", "one line"},
        {"minimal", "a\nb\n", "a\nb\n"},
        {"minimal", "  keep  spacing\n", "  keep  spacing\n"},
    };
    for (const Case &c : cases) {
        UiEnv env(c.style, "40", "xterm");
        // Compared without stripping, so these styles add no escape codes around content here.
        EXPECT_EQ(captured([&] { oneshot_ui_print_content(c.in); }), c.want) << c.style << ": " << c.in;
    }
}

TEST(OneshotUiContent, TerminalControlsNeverReachTheTerminal) {
    // Combines an OSC clipboard write, CSI clear and home, an OSC title ended by ST, and a C1 CSI
    // byte pair followed by "2J".
    const std::string hostile = "before\033]52;c;ZWNobyBwd25lZA==\007"  // clipboard write
                                "\033[2J\033[H"                          // clear screen, home
                                "\033]0;owned\033\\"                     // window title
                                "\xC2\x9B"
                                "2Jafter\n";
    for (const char *style : {"minimal", "compact", (const char *)nullptr}) {
        UiEnv env(style, "80", "xterm");
        std::string out = captured([&] { oneshot_ui_print_content(hostile); });
        // The program's own colours (the dim prefix) are the only sequences left.
        std::string own_stripped = out;
        // Removes every copy of the program's own dim and reset codes so anything left over came
        // from the input.
        for (const char *own : {"\033[2m", "\033[0m"})
            for (size_t at; (at = own_stripped.find(own)) != std::string::npos;)
                own_stripped.erase(at, std::string(own).size());
        EXPECT_EQ(own_stripped.find('\033'), std::string::npos) << out;
        EXPECT_EQ(own_stripped.find('\007'), std::string::npos);
        EXPECT_EQ(own_stripped.find("\xC2\x9B"), std::string::npos);
        EXPECT_EQ(own_stripped.find("ZWNo"), std::string::npos);
        EXPECT_EQ(own_stripped.find("owned"), std::string::npos);
        // "before" and "after" must meet directly, which means each whole sequence, including its
        // payload and the "2J" after the C1 CSI, was removed rather than shown.
        EXPECT_NE(own_stripped.find("beforeafter"), std::string::npos) << own_stripped;
    }
}

TEST(OneshotUiContent, BidiControlsShowAndWideCharactersWrapByColumns) {
    for (const char *style : {"minimal", "compact", (const char *)nullptr}) {
        UiEnv env(style, "40", "xterm");
        std::string out = captured([] { oneshot_ui_print_content("if (admin) {\xE2\x80\xAE } \xE2\x81\xA6 // ok\n"); });
        EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos) << out;
        EXPECT_EQ(out.find("\xE2\x81\xA6"), std::string::npos) << out;
        // Unlike escape sequences, bidi controls stay visible as text in every style.
        EXPECT_NE(out.find("{\\u202e } \\u2066 // ok"), std::string::npos) << out;
    }
    // 50 two-column characters wrap as 19 + 19 + 12.
    UiEnv env(nullptr, "40", "xterm");  // 38 columns beside the prefix: 19 wide characters
    std::vector<std::string> lines = lines_of(plain(captured([] { oneshot_ui_print_content(repeat("日", 50) + "\n"); })));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "│ " + repeat("日", 19));
    EXPECT_EQ(lines[2], "│ " + repeat("日", 12));
    // Tabs count to their stops: 16 columns before the c's, so the line wraps.
    lines = lines_of(plain(captured([] { oneshot_ui_print_content("a\tb\t" + repeat("c", 30)); })));
    ASSERT_EQ(lines.size(), 2u);
    // Tab stops are every 8 columns: "a" plus 7 spaces reaches column 8, and "b" plus its tab
    // reaches 16. 16 + 30 is more than 38, so the c's move to the next line.
    EXPECT_EQ(lines[0].rfind("│ a       b", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "│ " + repeat("c", 30));
}

TEST(OneshotUiSettings, NoColourWhenOutputIsNotATerminal) {
    // Standard output is a file while captured; nothing forces colour.
    UiEnv env(nullptr, "40", "xterm", "en_US.UTF-8", nullptr, nullptr);
    OneshotUiSettings s;
    std::string out = captured([&] {
        s = oneshot_ui_settings();
        oneshot_ui_print_tool_header("Read", "a.c");
        oneshot_ui_print_content("text\n");
        oneshot_ui_print_tool_footer(1, "bad");
    });
    EXPECT_FALSE(s.color);
    EXPECT_EQ(s.colors.accent, "");
    EXPECT_EQ(s.colors.reset, "");
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    // Without colour the frames have exactly the same layout: "├ ✗ bad " (8) + 29 dashes + "┘" is
    // again 38 columns.
    EXPECT_EQ(out, "┌ Read a.c " + repeat("─", 27) + "┐\n│ text\n├ ✗ bad " + repeat("─", 40 - 5 - 6) + "┘\n");
    // A theme loaded afterwards brings no colour either.
    oneshot_ui_set_theme_colors("\033[38;5;99m", nullptr, nullptr, nullptr);
    EXPECT_EQ(oneshot_ui_settings().colors.accent, "");
}

// In header details, escape sequences are removed together with their payloads instead of being
// escaped, so "echo " and "hi" join up.
TEST(OneshotUiHeader, ControlsInNameAndDetailsAreStripped) {
    UiEnv env("compact", "80", "xterm");
    std::string out = captured([] { oneshot_ui_print_tool_header("Bash", "echo \033]0;pwn\007hi\033[31m"); });
    EXPECT_EQ(plain(out), "→ Bash echo hi ");
    EXPECT_EQ(out.find("pwn"), std::string::npos);
    EXPECT_EQ(out.find("\033[31m"), std::string::npos);
}

}  // namespace
