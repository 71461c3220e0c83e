/*
 * Tests for the markdown renderer: single-line classification, inline emphasis with and without
 * state carried between pieces, block drawing, gutters and fills, wrapping by display width,
 * tables, search highlighting, control-byte handling, bounded work on hostile input, the
 * wrap-point helpers, cache reuse and drawing into a real curses pad. The helpers below flatten
 * RenderRows into strings so whole outputs compare in one expectation. Each test builds its own
 * input and style, and render() passes no cache, so no test depends on another's parse.
 */
#include "tui/tui_render.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/output_utils.hpp"

// These three must come before curses.h: they keep ncurses from defining function-like macros and
// expose the wide-character API (cchar_t, mvwin_wch, getcchar) that the pad test reads cells with.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#define _XOPEN_SOURCE_EXTENDED 1
#include <curses.h>

namespace {

// A row as a compact string: text in the base pair without attributes as it
// is, any other span as <tags:text> where the tags name the pair (p22) and
// the attributes (b bold, i italic, d dim); a filled row ends in ~pair.
std::string describe(const RenderRow &row, int base = 1) {
    std::string out;
    for (const RenderSpan &s : row.spans) {
        // A span in the base pair with no attributes adds its text as is; any other span is
        // tagged, so {"y", 22, bold} comes out as "<p22b:y>".
        if (s.pair == base && s.attrs == 0) {
            out += s.text;
            continue;
        }
        // Tags always come in the order pair, b, i, d, so expectations spell one combination one
        // way only, e.g. "<p23b:...>" for pair 23 bold.
        out += "<";
        if (s.pair != base)
            out += "p" + std::to_string(s.pair);
        if (s.attrs & RENDER_BOLD)
            out += "b";
        if (s.attrs & RENDER_ITALIC)
            out += "i";
        if (s.attrs & RENDER_DIM)
            out += "d";
        out += ":" + s.text + ">";
    }
    // A fill_pair of 0 means the row is not filled, so nothing is appended.
    if (row.fill_pair)
        out += "~" + std::to_string(row.fill_pair);
    return out;
}

// The base is passed through so a test drawing on a tinted block can treat that block's pair as
// plain text.
std::vector<std::string> describe_all(const std::vector<RenderRow> &rows, int base = 1) {
    std::vector<std::string> out;
    for (const RenderRow &r : rows)
        out.push_back(describe(r, base));
    return out;
}

// Only the text, with styling dropped: what the terminal would show on that row.
std::string row_text(const RenderRow &row) {
    std::string out;
    for (const RenderSpan &s : row.spans)
        out += s.text;
    return out;
}

std::vector<std::string> texts(const std::vector<RenderRow> &rows) {
    std::vector<std::string> out;
    for (const RenderRow &r : rows)
        out.push_back(row_text(r));
    return out;
}

// The style is taken by value so the width can be set here without touching the caller's copy; the
// null cache makes every call parse afresh.
std::vector<RenderRow> render(std::string_view text, int width, MarkdownStyle style = {}) {
    style.width = width;
    return tui_render_markdown(text, style, nullptr);
}

// n copies of the one multibyte character the renderer draws rules with, matching a rule drawn
// across a view n columns wide.
std::string rule(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\xE2\x94\x80";
    return out;
}

// What a terminal must never receive from a reply: raw controls and bytes
// that are not UTF-8.
void expect_terminal_safe(const std::vector<RenderRow> &rows, int width, const std::string &what) {
    // Two checks per row: it fits in the view, counted in display columns, and every character is
    // printable valid UTF-8.
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string t = row_text(rows[i]);
        ASSERT_LE(utf8_display_width(t), static_cast<size_t>(width)) << what << " row " << i << ": " << t;
        for (size_t k = 0; k < t.size();) {
            unsigned char c = static_cast<unsigned char>(t[k]);
            // Only lead bytes are tested here, because k steps a whole character at a time;
            // continuation bytes are at least 0x80 and could never match.
            ASSERT_FALSE(c < 0x20 || c == 0x7F) << what << " row " << i << " byte " << k;
            // A length of 0 marks an invalid sequence; the ASSERT returns from the function at
            // once, which also keeps k from never advancing.
            size_t n = utf8_char_length(t, k);
            ASSERT_NE(n, 0u) << what << " row " << i << " byte " << k;
            k += n;
        }
    }
}

// content_offset is where the text starts after indent and marker: "  ### Three" has two blanks,
// three hashes and one space, so 6. level_or_number is the heading level or the item's number; a 0
// skips the number check for bullet items.
TEST(TuiRender, ClassifiesEachLineOnItsOwn) {
    struct Case {
        const char *line;
        MarkdownLineKind kind;
        int content_offset;
        int level_or_number;
    };
    const Case cases[] = {
        {"", MD_LINE_EMPTY, 0, 0},
        {"plain words", MD_LINE_PARAGRAPH, 0, 0},
        {"# Title", MD_LINE_HEADER, 2, 1},
        {"  ### Three", MD_LINE_HEADER, 6, 3},
        {"###### Six", MD_LINE_HEADER, 7, 6},
        {"####### seven is text", MD_LINE_PARAGRAPH, 0, 0},
        {"#hashtag", MD_LINE_PARAGRAPH, 0, 0},
        {"#", MD_LINE_PARAGRAPH, 0, 0},
        {"---", MD_LINE_RULE, 0, 0},
        {" * * *", MD_LINE_RULE, 0, 0},
        {"___", MD_LINE_RULE, 0, 0},
        {"--", MD_LINE_PARAGRAPH, 0, 0},
        {"- dash", MD_LINE_LIST_ITEM, 2, 0},
        {"+  plus", MD_LINE_LIST_ITEM, 3, 0},
        {"    * nested star", MD_LINE_LIST_ITEM, 6, 0},
        {"-", MD_LINE_LIST_ITEM, 1, 0},
        {"-5 degrees", MD_LINE_PARAGRAPH, 0, 0},
        {"12. twelve", MD_LINE_LIST_ITEM, 4, 12},
        {"1.5 apples", MD_LINE_PARAGRAPH, 0, 0},
        {"> quoted", MD_LINE_QUOTE, 2, 0},
        {"  >tight", MD_LINE_QUOTE, 3, 0},
        {"| a | b |", MD_LINE_TABLE_ROW, 0, 0},
        {"  | a | b |  ", MD_LINE_TABLE_ROW, 0, 0},
        {"| only one |", MD_LINE_PARAGRAPH, 0, 0},
        {"|", MD_LINE_PARAGRAPH, 0, 0},
        {"|---|:-:|", MD_LINE_TABLE_SEPARATOR, 0, 0},
        {"| --- | --- |", MD_LINE_TABLE_SEPARATOR, 0, 0},
        {"| : | : |", MD_LINE_TABLE_ROW, 0, 0},
    };
    for (const Case &c : cases) {
        // Reset for each case so every line is classified outside any fence; the check below also
        // confirms no line in the table opens one.
        bool in_code = false;
        MarkdownLine rec;
        EXPECT_EQ(markdown_line_kind(c.line, &in_code, &rec), c.kind) << c.line;
        EXPECT_EQ(static_cast<int>(rec.content_offset), c.content_offset) << c.line;
        if (c.kind == MD_LINE_HEADER) {
            EXPECT_EQ(rec.level, c.level_or_number) << c.line;
        }
        if (c.kind == MD_LINE_LIST_ITEM && c.level_or_number) {
            EXPECT_EQ(rec.number, c.level_or_number) << c.line;
        }
        EXPECT_FALSE(in_code) << c.line;
    }

    // A fence flips the code flag; inside, only empty lines and fences are not code.
    bool in_code = false;
    // One in_code flag is shared by the whole sequence: after the opening fence a heading and a
    // pipe row classify as code, the empty line stays empty, and after the closing fence "#
    // Header" is a heading again.
    const std::pair<const char *, MarkdownLineKind> block[] = {
        {"  ```cpp", MD_LINE_FENCE_OPEN}, {"# not a header", MD_LINE_CODE}, {"", MD_LINE_EMPTY},
        {"| a | b |", MD_LINE_CODE},      {"```", MD_LINE_FENCE_CLOSE},     {"# Header", MD_LINE_HEADER},
    };
    // A null record is accepted: only the kind is wanted here.
    for (const auto &[line, kind] : block)
        EXPECT_EQ(markdown_line_kind(line, &in_code, nullptr), kind) << line;
}

// With no state object, markers that do not close on the same piece are drawn as typed, as the
// unclosed cases show.
TEST(TuiRender, InlineMarkdownWithoutCarriedState) {
    struct Case {
        const char *in;
        const char *want;
    };
    const Case cases[] = {
        {"**bold** and __also__", "<b:bold> and <b:also>"},
        {"*it* and _it_", "<i:it> and <i:it>"},
        {"***both***", "<bi:both>"},
        {"**a *b***", "<b:a ><bi:b>"},
        {"***a** b*", "<bi:a><i: b>"},
        {"`code` and ``a`b``", "<p22:code> and <p22:a`b>"},
        {"~~gone~~", "<d:gone>"},
        {"x **bold `code` bold** y", "x <b:bold ><p22b:code><b: bold> y"},
        // Drawn as typed.
        {"****", "****"},
        {"snake_case_name and __init__x", "snake_case_name and __init__x"},
        {"2*3*4", "2*3*4"},
        {"a * b * c", "a * b * c"},
        {"**unclosed bold", "**unclosed bold"},
        {"`unclosed code", "`unclosed code"},
        {"~single~ ~~~three~~~", "~single~ ~~~three~~~"},
        {"[docs](https://example.com/a_b_c)", "[docs](https://example.com/a_b_c)"},
    };
    for (const Case &c : cases) {
        // Pair 1 matches describe's default base, so text with no emphasis prints bare; the 0
        // fill_pair keeps a trailing ~ out of the result.
        RenderRow row{markdown_render_inline(c.in, 1, 0, nullptr), 0};
        EXPECT_EQ(describe(row), c.want) << c.in;
    }
}

// One state object spans four pieces: bold opened in the first closes in the second, and the code
// span opened in the third keeps the * in the fourth from being read as emphasis. All flags are
// clear at the end.
TEST(TuiRender, InlineStateCarriesAcrossPieces) {
    MarkdownInlineState st;
    RenderRow a{markdown_render_inline("start **bold", 1, 0, &st), 0};
    RenderRow b{markdown_render_inline("more bold** *it", 1, 0, &st), 0};
    RenderRow c{markdown_render_inline("still it* `open", 1, 0, &st), 0};
    RenderRow d{markdown_render_inline("co*de` done", 1, 0, &st), 0};
    EXPECT_EQ(describe(a), "start <b:bold>");
    EXPECT_EQ(describe(b), "<b:more bold> <i:it>");
    EXPECT_EQ(describe(c), "<i:still it> <p22:open>");
    EXPECT_EQ(describe(d), "<p22:co*de> done");
    EXPECT_FALSE(st.bold || st.italic || st.code_open);
}

// At width 40: H1 is pair 23 bold followed by a rule row, H2 pair 23, H3 bold, H4 and below dim.
// Code rows are pair 21 and filled, except a blank code line, which draws an empty unfilled row.
TEST(TuiRender, DrawsEachConstruct) {
    struct Case {
        const char *name;
        const char *in;
        std::vector<std::string> want;
    };
    // The rule under an H1 spans the full width passed to render below, 40.
    const std::string h1_rule = "<p23:" + rule(40) + ">";
    const Case cases[] = {
        {"heading levels", "# One\n## Two\n### Three\n#### Four\n###### Six",
         {"<p23b:One>", h1_rule, "<p23:Two>", "<b:Three>", "<d:Four>", "<d:Six>"}},
        {"h1 at the very end has no rule", "# Last", {"<p23b:Last>"}},
        {"heading with emphasis", "## A *b*", {"<p23:A ><p23i:b>"}},
        {"list and quote markers drawn, nesting kept", "- dash\n+ plus\n  * star\n7. seven\n> quote",
         {"\u2022 dash", "\u2022 plus", "  \u2022 star", "7. seven", "<d:\u2502 >quote"}},
        {"rule", "***\n", {"<d:" + rule(24) + ">"}},
        {"fenced code: fences and language not drawn", "```python\nx = 1\n\n  y\n```\nafter",
         {"<p21:x = 1>~21", "", "<p21:  y>~21", "after"}},
        {"empty lines", "a\n\nb\n", {"a", "", "b"}},
        {"bold carried over a paragraph line break", "a **bold\nstill** b", {"a <b:bold>", "<b:still> b"}},
        {"list item draws an unmatched marker", "- **open\nnext**", {"\u2022 **open", "next**"}},
        {"state reset by a non-paragraph line", "**open\n\nplain", {"<b:open>", "", "plain"}},
        {"table", "| a | b |\n|---|---|\n| 1 | 22 |",
         {"| <b:a>   | <b:b>   |", "|-----|-----|", "| 1   | 22  |"}},
        {"table of one data row has no separator", "| a | b |\n|:-|-:|", {"| <b:a>   | <b:b>   |"}},
        {"pipe rows without separator share a row", "| a | b |\n| c | d |", {"| a | b || c | d |"}},
        {"table cells take inline markdown", "| `x` | **y** |\n|---|---|\n| a | b |",
         {"| <p22b:x>   | <b:y>     |", "|-----|-------|", "| a   | b     |"}},
        {"table columns measured in display columns",
         "| \xE6\x97\xA5\xE6\x9C\xAC | b |\n|---|---|\n| x | y |",
         {"| <b:\xE6\x97\xA5\xE6\x9C\xAC> | <b:b>   |", "|------|-----|", "| x    | y   |"}},
        {"table ends at a non-table line", "| a | b |\n|---|---|\ntext", {"| <b:a>   | <b:b>   |", "text"}},
        {"links as typed", "see [docs](http://x.io)", {"see [docs](http://x.io)"}},
        {"a last line that draws nothing takes no row", "text\n", {"text"}},
        {"an empty item still shows its bullet", "text\n-", {"text", "\u2022"}},
    };
    // Every case renders at width 40, which is what the table padding and the h1 rule assume.
    for (const Case &c : cases)
        EXPECT_EQ(describe_all(render(c.in, 40)), c.want) << c.name;
}

// With a two-column gutter the H1 rule shrinks to 10 - 2 = 8. On the code row the gutter's blank
// takes the code pair, so the code fill starts right after the bar.
TEST(TuiRender, GutterAndBlockFill) {
    MarkdownStyle border;
    border.gutter = "\xE2\x94\x82 ";  // "│ "
    border.gutter_pair = RENDER_PAIR_DIM;
    const std::string g = "<p17b:\xE2\x94\x82> ";
    EXPECT_EQ(describe_all(render("# T\ntext\n\n```\ncode\n```", 10, border)),
              (std::vector<std::string>{g + "<p23b:T>", g + "<p23:" + rule(8) + ">", g + "text", g,
                                        "<p17b:\xE2\x94\x82><p21: code>~21"}));

    // A view no wider than the gutter keeps one column of it and a rule of one.
    EXPECT_EQ(describe_all(render("# T\n", 2, border)),
              (std::vector<std::string>{"<p17b:\xE2\x94\x82><p23b:T>", "<p17b:\xE2\x94\x82><p23:" + rule(1) + ">"}));

    // The tinted and error blocks fill every row of the block, blank ones too.
    MarkdownStyle tinted;
    // describe is given base 15, the pair the expected rows show for this block, so the rows read
    // as plain text; each one, the blank one too, ends in a fill of 15.
    tinted.base_pair = RENDER_PAIR_BLOCK_BG;
    EXPECT_EQ(describe_all(render("a\n\n- b", 20, tinted), 15),
              (std::vector<std::string>{"a~15", "~15", "\u2022 b~15"}));

    // A gutter wider than the view is cut so the row still fits.
    MarkdownStyle wide_gutter;
    // Five columns of gutter against views of 1 to 6 columns: only safety and fit are checked,
    // since the gutter must be cut.
    wide_gutter.gutter = ">>>> ";
    for (int width : {1, 2, 3, 6})
        expect_terminal_safe(render("# Title\n| a | b |\n|-|-|\ntext\n```\ncode\n```", width, wide_gutter), width,
                             "gutter at width " + std::to_string(width));

    // Without colours, headings keep their weight and lose their colour.
    MarkdownStyle plain;
    // At width 5 the H1 keeps bold and its rule, H2 becomes plain, and no heading keeps pair 23.
    plain.colors = false;
    EXPECT_EQ(describe_all(render("# One\n## Two\n", 5, plain)),
              (std::vector<std::string>{"<b:One>", rule(5), "Two"}));
}

// Worked case: "abcdefghij xy" at width 4 cuts the long word into "abcd", "efgh", "ij", and "xy"
// moves down because "ij xy" needs 5 columns.
TEST(TuiRender, WrapsByDisplayWidth) {
    struct Case {
        const char *name;
        std::string in;
        int width;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"words", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
        {"blanks at a break dropped", "aaa    bbb", 5, {"aaa", "bbb"}},
        {"word longer than the row cut", "abcdefghij xy", 4, {"abcd", "efgh", "ij", "xy"}},
        {"wide characters count two", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", 5,
         {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE8\xAA\x9E\xE3\x81\xA7", "\xE3\x81\x99"}},
        {"emoji count two", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4,
         {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        {"combining marks stay on their letter", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 3,
         {"e\xCC\x81" "e\xCC\x81" "e\xCC\x81", "e\xCC\x81"}},
        {"invalid bytes become U+FFFD", "ab\xFF\xC3(cd", 4, {"ab\xEF\xBF\xBD\xEF\xBF\xBD", "(cd"}},
        {"cut-off sequence at the end", "abc\xE6\x97", 10, {"abc\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"wide character in a one-column view", "\xE6\x97\xA5" "a", 1, {"\xEF\xBF\xBD", "a"}},
        {"markers take no width", "**abcd** efgh", 9, {"abcd efgh"}},
        {"list item continues unmarked", "- one two three", 9, {"\u2022 one two", "three"}},
        {"code keeps the blank that begins a row", "```\nint x = 1; y\n```", 6,
         {"int x", " = 1;", " y"}},
    };
    // Only texts are compared here, so these cases check where rows break, not how they are
    // styled.
    for (const Case &c : cases)
        EXPECT_EQ(texts(render(c.in, c.width)), c.want) << c.name;

    // A wrapped heading keeps its style on every row; an H1's rule follows the last.
    EXPECT_EQ(describe_all(render("# aaa bbb\nx", 4)),
              (std::vector<std::string>{"<p23b:aaa>", "<p23b:bbb>", "<p23:" + rule(4) + ">", "x"}));

    // A code line wider than the view: every piece is a filled code row.
    for (const RenderRow &r : render("```\n" + std::string(30, 'x') + "\n```", 10)) {
        // Every piece of the 30-column code line is exactly 10 columns and filled: 10, 10, 10.
        EXPECT_EQ(r.fill_pair, RENDER_PAIR_CODE_BLOCK);
        EXPECT_EQ(utf8_display_width(row_text(r)), 10u);
    }
}

TEST(TuiRender, WideTableWrapsItsCells) {
    std::string md = "| Name | Description |\n|------|-------------|\n"
                     "| alpha | the first letter of the greek alphabet, used widely |\n"
                     "| **beta** | second |\n";
    // Row width: "| " + 10 + " | " + 22 + " |" = 2 + 10 + 3 + 22 + 2 = 39 columns, one less than
    // the view.
    std::vector<RenderRow> rows = render(md, 40);
    // Each column gets 8 and a share of the 16 columns left, by natural
    // width (8 and 52): 10 and 22.
    EXPECT_EQ(texts(rows), (std::vector<std::string>{
                               "| Name       | Description            |",
                               "|------------|------------------------|",
                               "| alpha      | the first letter of    |",
                               "|            | the greek alphabet,    |",
                               "|            | used widely            |",
                               "| beta       | second                 |",
                           }));
    // Header cells are bold, and in a body cell "**beta**" loses its markers and draws bold with
    // the same padding.
    EXPECT_EQ(describe(rows[0]), "| <b:Name>       | <b:Description>            |");
    EXPECT_EQ(describe(rows[5]), "| <b:beta>       | second                 |");
    for (const RenderRow &r : rows)
        EXPECT_EQ(utf8_display_width(row_text(r)), 39u);

    // Too many columns to wrap: the terminal wraps the row instead.
    rows = render("| a | b | c | d | e | f | g |\n|-|-|-|-|-|-|-|\n", 20);
    // Seven columns padded to at least three characters each need more than 20 columns, so the row
    // is cut into 20-column pieces: "| a   | b   | c   | " is exactly 20.
    EXPECT_EQ(texts(rows), (std::vector<std::string>{"| a   | b   | c   | ", "d   | e   | f   | g ", "  |"}));
}

// "MAT" matches without regard to case in text, heading and code, drawn as pair 11 bold; on lines
// with a match the emphasis markers are drawn as typed. The H1's rule row has no match and is
// drawn as usual.
TEST(TuiRender, SearchHighlightsAndDrawsMarkersAsTyped) {
    MarkdownStyle style;
    style.search = "MAT";
    EXPECT_EQ(describe_all(render("**bold** mat Match\n# h *mat*\n```\nformat\n```", 40, style)),
              (std::vector<std::string>{"**bold** <p11b:mat> <p11b:Mat>ch", "<p23b:h *><p11b:mat><p23b:*>",
                                        "<p23:" + rule(40) + ">", "<p21:for><p11b:mat>~21"}));
}

TEST(TuiRender, ControlBytesNeverReachTheTerminal) {
    struct Case {
        const char *name;
        std::string in;
        std::string want;  // the row text at width 200
    };
    const Case cases[] = {
        {"colour sequence", "\x1b[31mred\x1b[0m", "\xE2\x90\x9B[31mred\xE2\x90\x9B[0m"},
        {"title-setting OSC", "\x1b]0;pwned\x07x", "\xE2\x90\x9B]0;pwned\xE2\x90\x87x"},
        {"NUL, backspace and DEL", std::string("a\0b\bc\x7f", 6), "a\xE2\x90\x80" "b\xE2\x90\x88" "c\xE2\x90\xA1"},
        {"C1 CSI as UTF-8", "a\xC2\x9B" "31m", "a\\u009b31m"},
        {"raw C1 byte", "a\x9B" "31m", "a\xEF\xBF\xBD" "31m"},
        {"lone carriage return", "over\rwrite", "over\xE2\x90\x8Dwrite"},
        {"CRLF line ends", "a\r\nb", "a"},
        {"bidi override", "abc\xE2\x80\xAE" "def", "abc\\u202edef"},
        {"tab to the next stop", "ab\tc", "ab      c"},
        {"tab in code", "```\n\tx\n```", "        x"},
    };
    for (const Case &c : cases) {
        std::vector<RenderRow> rows = render(c.in, 200);
        // Row 0 is indexed just below, so an empty result must stop the case.
        ASSERT_FALSE(rows.empty()) << c.name;
        EXPECT_EQ(row_text(rows[0]), c.want) << c.name;
        expect_terminal_safe(rows, 200, c.name);
    }
}

// Each width runs the whole mixed document, from one column, narrower than any marker, up to 500.
TEST(TuiRender, HostileInputStaysBoundedAndSafe) {
    std::string mixed;
    for (int i = 0; i < 40; ++i) {
        mixed += "# Heading \xE6\x97\xA5\xE6\x9C\xAC " + std::to_string(i) + "\n";
        mixed += "Some **bold** and *it* with `code` and e\xCC\x81 \xF0\x9F\x98\x80 and a longword_with_under_scores\n";
        mixed += "- item \x1b[2J\xC2\x9B\xFF\n> quote ~~gone~~\n";
        mixed += "| a | **b** | \xE6\x97\xA5 |\n|---|---|---|\n| 1 | 2 | 3 |\n";
        mixed += "```\n\tcode\x07 line that is long enough to wrap somewhere\n```\n---\n\n";
    }
    for (int width : {1, 2, 3, 4, 5, 13, 80, 500})
        expect_terminal_safe(render(mixed, width), width, "mixed at width " + std::to_string(width));

    // One 1 MB line, and lines full of markers that never pair: each must
    // stay linear (a quadratic scan would not finish).
    std::string big(1 << 20, 'x');
    // A blank every eighth byte gives seven-letter words. At width 100 a row holds 12 of them (95
    // columns; 13 would take 103), so 131072 words give 10922 full rows and one of 8 words, the +
    // 1.
    for (size_t i = 7; i < big.size(); i += 8)
        big[i] = ' ';
    std::vector<RenderRow> rows = render(big, 100);
    EXPECT_EQ(rows.size(), big.size() / 8 / 12 + 1);
    expect_terminal_safe(rows, 100, "1 MB line");

    // Repeated until at least 1 MiB: every kind of marker, none of them paired, for the scan to
    // handle.
    std::string markers;
    while (markers.size() < (1 << 20))
        markers += "*a `b ``c _d ~~e **f ";
    for (const std::string &line : {markers, "- " + markers}) {
        rows = render(line, 100);
        expect_terminal_safe(rows, 100, "markers: " + line.substr(0, 8));
        // A floor on the row count: the marker text must come out as rows, not vanish into
        // unclosed spans.
        EXPECT_GT(rows.size(), line.size() / 150);  // nothing swallowed
    }
    // In a table the cell wraps in its column and stops at 32 lines.
    rows = render("| x | " + markers + " |\n|-|-|\n| a | b |", 100);
    expect_terminal_safe(rows, 100, "markers in a table cell");
    EXPECT_EQ(rows.size(), 32u + 2u);

    // Deep nesting: one quote bar, and list indents capped, the rest as
    // typed, in linear time.
    std::string quotes(200000, '>');
    rows = render(quotes + " deep", 80);
    expect_terminal_safe(rows, 80, "nested quotes");
    ASSERT_GE(rows.size(), 2u);
    // The bar is three bytes in UTF-8, hence substr(0, 3).
    EXPECT_EQ(row_text(rows[0]).substr(0, 3), "\u2502");  // the bar; the long word wraps below it
    EXPECT_EQ(row_text(rows[1]).substr(0, 3), ">>>");
    std::string nested;
    // Item d is indented 2d blanks; item 1999 expects 16 blanks, so indents are capped at 16
    // columns, and each item still takes exactly one row.
    for (int depth = 0; depth < 2000; ++depth)
        nested += std::string(static_cast<size_t>(depth) * 2, ' ') + "- level " + std::to_string(depth) + "\n";
    rows = render(nested, 40);
    ASSERT_EQ(rows.size(), 2000u);
    EXPECT_EQ(row_text(rows[1999]), std::string(16, ' ') + "\u2022 level 1999");
}

// Both helpers return a byte offset. The plain one cuts at the column count ("hello world" at 7
// gives 7); the word one backs up to the last blank (5). At 0 columns one character is still
// taken, so wrapping always progresses; a wide character or a letter with its combining mark is
// never split.
TEST(TuiRender, WrapPointHelpers) {
    struct Case {
        std::string text;
        int columns;
        size_t plain, word;
    };
    const Case cases[] = {
        {"hello world", 7, 7, 5},
        {"hello world", 5, 5, 5},
        {"hello world", 20, 11, 11},
        {"helloworld", 4, 4, 4},
        {" leading", 3, 3, 3},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 3, 3, 3},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 1, 3, 3},
        {"e\xCC\x81x", 1, 3, 3},
        {"ab", 0, 1, 1},
        {"", 5, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(find_wrap_point(c.text, c.columns), c.plain) << c.text << " @" << c.columns;
        EXPECT_EQ(find_wrap_point_word(c.text, c.columns), c.word) << c.text << " @" << c.columns;
    }
}

// The text a has five lines; the fourth lies inside the fence, so it is code despite its pipes.
// Rendering a again gives the same rows from the same cache object, and a null slot gives the same
// rows with no cache.
TEST(TuiRender, CacheIsReusedForTheSameTextAndReplacedForAnother) {
    std::string a = "# A\n\ttext\x1b\n```\n| not | table |\n```\n";
    std::string b = "other";
    std::unique_ptr<MarkdownCache> slot;
    MarkdownStyle style;
    std::vector<RenderRow> first = tui_render_markdown(a, style, &slot);
    ASSERT_NE(slot, nullptr);
    const MarkdownCache *kept = slot.get();
    EXPECT_EQ(slot->lines.size(), 5u);
    EXPECT_EQ(slot->lines[3].kind, MD_LINE_CODE);
    EXPECT_EQ(tui_render_markdown(a, style, &slot), first);
    EXPECT_EQ(slot.get(), kept);
    EXPECT_EQ(tui_render_markdown(a, style, nullptr), first);

    // Another text replaces the cache in the slot, which then records b as its source.
    EXPECT_EQ(texts(tui_render_markdown(b, style, &slot)), std::vector<std::string>{"other"});
    EXPECT_EQ(slot->source, b.data());
    markdown_cache_free(&slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(tui_render_markdown("", style, &slot).empty());
}

// The drawer against a real curses pad: characters, attributes, colour
// pairs and the fill all land where the rows say.
TEST(TuiRender, DrawsRowsIntoACursesPad) {
    // A UTF-8 locale is needed for curses to take wide characters, and TERM must name a known
    // terminal for newterm; /dev/null serves as both ends so no real terminal is touched.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    setenv("TERM", "xterm-256color", 1);
    FILE *out = std::fopen("/dev/null", "w");
    FILE *in = std::fopen("/dev/null", "r");
    ASSERT_TRUE(out && in);
    SCREEN *screen = newterm(nullptr, out, in);
    ASSERT_NE(screen, nullptr);
    // Without start_color the colour pairs read back from cells would not be the ones drawn.
    start_color();
    WINDOW *pad = newpad(10, 12);
    ASSERT_NE(pad, nullptr);

    MarkdownStyle style;
    style.base_pair = RENDER_PAIR_BLOCK_BG;
    std::unique_ptr<MarkdownCache> slot;
    // The document is drawn from pad row 1, as the cell checks show: the text on row 1, the code
    // line on row 2; fence lines draw nothing, so 2 rows.
    int drawn = render_markdown_document(pad, 1, "**b** \xE6\x97\xA5x\n```\nz\n```", style, &slot);
    EXPECT_EQ(drawn, 2);

    // Reads one cell: mvwin_wch takes the complex character, and getcchar splits it into wide
    // characters, attributes and pair.
    auto cell = [&](int y, int x, std::wstring *text, attr_t *attrs, short *pair) {
        cchar_t c;
        ASSERT_NE(mvwin_wch(pad, y, x, &c), ERR);
        wchar_t wch[CCHARW_MAX + 1] = {};
        getcchar(&c, wch, attrs, pair, nullptr);
        *text = wch;
    };
    std::wstring t;
    attr_t a;
    short p;
    cell(1, 0, &t, &a, &p);
    EXPECT_EQ(t, L"b");
    EXPECT_TRUE(a & A_BOLD);
    EXPECT_EQ(p, RENDER_PAIR_BLOCK_BG);
    cell(1, 2, &t, &a, &p);
    EXPECT_EQ(t, L"\x65E5");  // the wide character takes columns 2 and 3
    EXPECT_FALSE(a & A_BOLD);
    cell(1, 4, &t, &a, &p);
    EXPECT_EQ(t, L"x");
    // The 12-column pad is filled through column 10 in the base pair; column 11 is checked below
    // to have pair 0.
    cell(1, 10, &t, &a, &p);  // filled up to the last column but one
    EXPECT_EQ(t, L" ");
    EXPECT_EQ(p, RENDER_PAIR_BLOCK_BG);
    cell(2, 0, &t, &a, &p);
    EXPECT_EQ(t, L"z");
    EXPECT_EQ(p, RENDER_PAIR_CODE_BLOCK);
    cell(2, 10, &t, &a, &p);
    EXPECT_EQ(p, RENDER_PAIR_CODE_BLOCK);
    cell(2, 11, &t, &a, &p);
    EXPECT_EQ(p, 0);

    // Rows past the end of the pad are not drawn.
    std::vector<RenderRow> many(20, RenderRow{{RenderSpan{"r", 1, 0}}, 0});
    // Starting at row 5 of a 10-row pad only rows 5 to 9 fit, so 5 of the 20 are drawn; a null
    // window gives -1.
    EXPECT_EQ(tui_render_draw_rows(pad, 5, many, 12), 5);
    EXPECT_EQ(tui_render_draw_rows(nullptr, 0, many, 12), -1);

    // A row wider than the view (word wrap off), scrolled 3 columns: the
    // wide character cut by the left edge leaves a blank, and nothing is
    // drawn past the view's 6 columns.
    std::vector<RenderRow> wide{RenderRow{{RenderSpan{"ab\xE6\x97\xA5", 1, 0}, RenderSpan{"cdefghijkl", 1, RENDER_BOLD}}, 0}};
    // View of 6 columns scrolled by 3: "ab" fills columns 0 and 1 and the wide character columns 2
    // and 3, so the left edge cuts it and leaves a blank, then "cdefg" fills columns 1 to 5 and
    // column 6 stays blank.
    EXPECT_EQ(tui_render_draw_rows(pad, 9, wide, 6, 3), 1);
    const wchar_t *want[] = {L" ", L"c", L"d", L"e", L"f", L"g", L" "};
    for (int x = 0; x < 7; ++x) {
        cell(9, x, &t, &a, &p);
        EXPECT_EQ(t, want[x]) << "column " << x;
    }
    // The bold attribute of the second span holds on the scrolled cells too.
    cell(9, 1, &t, &a, &p);
    EXPECT_TRUE(a & A_BOLD);

    // Teardown runs in reverse of setup: the pad, then the screen, then the two files curses was
    // writing to and reading from.
    delwin(pad);
    endwin();
    delscreen(screen);
    std::fclose(out);
    std::fclose(in);
}

}  // namespace
