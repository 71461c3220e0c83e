/*
 * Lays out markdown-like text as rows of styled spans for a curses window and draws them. Text is
 * first made printable (controls shown as symbols, tabs expanded), then split into classified line
 * records kept in a MarkdownCache that is reused while the same buffer, by address and size, is
 * drawn again. DocumentRenderer walks those records: inline markers become spans through
 * InlineScanner, rows are cut to the view by Wrapper with the gutter in front, and table lines are
 * gathered until the table ends. tui_render_draw_rows then writes the rows, optionally clipped to
 * a sideways-scrolled window. Allocation failures are caught so the rows laid out so far are still
 * returned.
 */
#include "tui/tui_render.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "util/output_utils.hpp"

// The wide-character curses interface, as functions rather than macros:
// its macros (clear, erase, move...) would rewrite ordinary member calls.
#ifndef NCURSES_NOMACROS
#define NCURSES_NOMACROS 1
#endif
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>

namespace {

// The UTF-8 bytes of U+FFFD, drawn for bytes that are not UTF-8 and for a glyph too wide for its
// view.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kRule = "\xE2\x94\x80";  // "─"
// A document with more lines than this is still laid out, but parse_into reports it as
// uncacheable.
constexpr size_t kMaxCachedLines = 1048576;
// Table lines past this count are dropped, not drawn.
constexpr size_t kMaxTableRows = 64;
// Cells past this count in a table row are ignored.
constexpr size_t kMaxTableCells = 16;
// A cell wrapped over more rows than this shows only its first rows.
constexpr size_t kMaxCellLines = 32;
// A horizontal rule is drawn at most this many columns wide.
constexpr int kRuleWidth = 24;
// The rule under a level-1 heading is at most this many columns wide.
constexpr int kHeadingRuleMax = 40;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Letters and digits decide whether "_" and "*" can open or close; any byte
// of a non-ASCII character counts as a letter, so identifiers in other
// scripts behave like ASCII ones.
bool is_word(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

int text_width(std::string_view s) { return static_cast<int>(utf8_display_width(s)); }

std::string repeat(std::string_view unit, int count) {
    std::string out;
    out.reserve(unit.size() * static_cast<size_t>(std::max(count, 0)));
    for (int k = 0; k < count; ++k)
        out.append(unit);
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a]))
        ++a;
    while (b > a && is_blank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

size_t run_length(std::string_view s, size_t i, char c) {
    size_t j = i;
    while (j < s.size() && s[j] == c)
        ++j;
    return j - i;
}

// Any control byte other than a newline (tab and CR included) or any byte from 0x7F up sends the
// text through tui_render_visible_text; printable ASCII is used as is.
bool needs_cleaning(std::string_view text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n') || c >= 0x7F)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Spans

struct SpanSink {
    std::vector<RenderSpan> *out;
    // Empty pieces are dropped and a piece in the same colours as the last span is appended to it,
    // so "a" then "b" in one style give a single span "ab".
    void put(std::string_view text, int pair, int attrs) {
        if (text.empty())
            return;
        if (!out->empty() && out->back().pair == pair && out->back().attrs == attrs) {
            out->back().text.append(text);
            return;
        }
        out->push_back(RenderSpan{std::string(text), pair, attrs});
    }
};

int spans_width(const std::vector<RenderSpan> &spans) {
    int w = 0;
    for (const RenderSpan &s : spans)
        w += text_width(s.text);
    return w;
}

bool ascii_iequal(char a, char b) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(a) == low(b);
}

// text as typed, with every case-insensitive occurrence of pattern in bold
// search colours.
void put_highlighted(SpanSink &sink, std::string_view text, std::string_view pattern, int pair, int attrs) {
    // The comparison folds ASCII letters only; non-ASCII bytes must match exactly. For pattern
    // "err" in "Error x" the spans are "Err" in search colours and " x" in the given ones.
    if (pattern.empty()) {
        sink.put(text, pair, attrs);
        return;
    }
    size_t i = 0;
    while (i < text.size()) {
        auto hit = std::search(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), pattern.begin(),
                               pattern.end(), ascii_iequal);
        size_t at = static_cast<size_t>(hit - text.begin());
        sink.put(text.substr(i, at - i), pair, attrs);
        if (hit == text.end())
            return;
        sink.put(text.substr(at, pattern.size()), RENDER_PAIR_SEARCH, RENDER_BOLD);
        i = at + pattern.size();
    }
}

// ---------------------------------------------------------------------------
// Inline markdown

// Whether each marker run of a piece has a partner later in the piece: the
// stateless form draws a marker without one as typed. Worked out in one
// backward pass, so a piece full of lone markers stays linear.
class Partners {
  public:
    // First pass: each marker run with its position, character, length and whether it can close (a
    // non-blank before it and, for underscores or runs other than two long, no word character
    // after it). Second pass, from the end: the flags record which closing lengths appear to the
    // right, so each run learns in one step whether a partner follows.
    explicit Partners(std::string_view s) {
        struct Run {
            size_t pos;
            char c;
            size_t len;
            bool closes;
        };
        std::vector<Run> found;
        for (size_t i = 0; i < s.size();) {
            char c = s[i];
            if (c != '*' && c != '_' && c != '~' && c != '`') {
                ++i;
                continue;
            }
            size_t r = run_length(s, i, c);
            char next = i + r < s.size() ? s[i + r] : 0;
            char prev = i > 0 ? s[i - 1] : 0;
            // Same closing rule as InlineScanner::marker, so the partner test agrees with what the
            // scanner will actually close.
            bool closes = prev && !is_blank(prev) && !((c == '_' || r != 2) && next && is_word(next));
            found.push_back(Run{i, c, r, closes});
            i += r;
        }
        runs_.resize(found.size());
        bool star[4] = {}, under[4] = {}, tilde = false;
        std::vector<bool> ticks;
        for (size_t k = found.size(); k-- > 0;) {
            const Run &run = found[k];
            bool has = false;
            if (run.c == '`') {
                // A backtick run is partnered by any later run of exactly its length; closing
                // ability does not matter for code spans.
                has = run.len < ticks.size() && ticks[run.len];
                if (ticks.size() <= run.len)
                    ticks.resize(run.len + 1);
                ticks[run.len] = true;
            } else if (run.c == '~') {
                // Only "~~" is strikethrough, and its partner must be a later "~~" that can close.
                has = run.len == 2 && tilde;
                if (run.len == 2 && run.closes)
                    tilde = true;
            } else if (run.len <= 3) {
                bool *seen = run.c == '*' ? star : under;
                // A triple run needs a later triple, or both a single and a double; a single or
                // double needs its own length or a triple later. Runs of four or more get no
                // partner.
                if (run.len == 3)
                    has = seen[3] || (seen[1] && seen[2]);
                else
                    has = seen[run.len] || seen[3];
                if (run.closes)
                    seen[run.len] = true;
            }
            runs_[k] = {found[k].pos, has};
        }
    }

    // The cursor only moves forward, so positions must be asked in increasing order, as the
    // scanner does; a position that starts no run gives false.
    bool has_partner(size_t pos) {
        while (cursor_ < runs_.size() && runs_[cursor_].first < pos)
            ++cursor_;
        return cursor_ < runs_.size() && runs_[cursor_].first == pos && runs_[cursor_].second;
    }

  private:
    std::vector<std::pair<size_t, bool>> runs_;
    size_t cursor_ = 0;
};

class InlineScanner {
  public:
    InlineScanner(std::string_view s, int base_pair, int base_attrs, MarkdownInlineState *st, bool stateful,
                  SpanSink *sink)
        : s_(s), base_pair_(base_pair), base_attrs_(base_attrs), st_(st), stateful_(stateful), sink_(sink) {}

    // The stateless form (no caller state) only opens a marker that has a partner later in the
    // piece; the stateful form carries spans across lines, so it may open one whose partner is on
    // a later line.
    void run() {
        std::optional<Partners> partners;
        if (!stateful_)
            partners.emplace(s_);
        size_t n = s_.size();
        size_t i = 0;
        while (i < n) {
            // Inside a code span only backtick runs matter; the other markers stay part of the
            // code text.
            if (st_->code_open) {
                size_t j = s_.find('`', i);
                // With no closing run left, the rest of the piece is flushed in code colours by
                // the final flush and the span stays open in the state.
                if (j == std::string_view::npos)
                    break;
                size_t r = run_length(s_, j, '`');
                size_t ticks = static_cast<size_t>(st_->code_ticks);
                // Example: a span opened by "``" in a stateful line closes at "``" or "```"; in a
                // stateless piece only "``" closes it.
                if (code_exact_ ? r != ticks : r < ticks) {
                    i = j + r;
                    continue;
                }
                flush(j);
                st_->code_open = false;
                i = j + r;
                plain_ = i;
                continue;
            }
            char c = s_[i];
            if (c != '*' && c != '_' && c != '~' && c != '`') {
                ++i;
                continue;
            }
            size_t r = run_length(s_, i, c);
            bool allowed = stateful_ || partners->has_partner(i);
            // A marker that does not apply is drawn as typed: it stays in the plain run.
            (void)marker(i, c, r, allowed);
            i += r;
        }
        flush(n);
    }

  private:
    std::string_view s_;
    int base_pair_, base_attrs_;
    MarkdownInlineState *st_;
    bool stateful_;
    SpanSink *sink_;
    size_t plain_ = 0;
    bool code_exact_ = false;

    // Strikethrough has no attribute of its own here and is shown dim.
    int attrs() const {
        return base_attrs_ | (st_->bold ? RENDER_BOLD : 0) | (st_->italic ? RENDER_ITALIC : 0) |
               (st_->strike ? RENDER_DIM : 0);
    }
    int pair() const { return st_->code_open ? RENDER_PAIR_CODE_SPAN : base_pair_; }
    // plain_ is the start of text not yet handed to the sink; markers that are consumed are
    // skipped by moving it past them.
    void flush(size_t end) {
        if (end > plain_)
            sink_->put(s_.substr(plain_, end - plain_), pair(), attrs());
        plain_ = end;
    }
    // Ends the plain run before a marker that is consumed at [i, i + r).
    void consume(size_t i, size_t r) {
        flush(i);
        plain_ = i + r;
    }

    // Applies the marker run at i; false when it is drawn as typed.
    bool marker(size_t i, char c, size_t r, bool allowed) {
        if (c == '`') {
            if (!allowed)
                return false;
            consume(i, r);
            st_->code_open = true;
            st_->code_ticks = static_cast<int>(r);
            // A closed piece ends its span at the same run length; a span
            // carried between lines ends at any run at least as long.
            code_exact_ = !stateful_;
            return true;
        }
        // Opening needs a non-blank after the run, closing a non-blank before it; start and end of
        // the piece count as neither.
        char prev = i > 0 ? s_[i - 1] : 0;
        char next = i + r < s_.size() ? s_[i + r] : 0;
        bool can_open = next && !is_blank(next);
        bool can_close = prev && !is_blank(prev);
        if (c == '~') {
            if (r != 2)
                return false;
            if (st_->strike && can_close) {
                consume(i, r);
                st_->strike = false;
                return true;
            }
            if (!st_->strike && can_open && allowed) {
                consume(i, r);
                st_->strike = true;
                return true;
            }
            return false;
        }
        if (r > 3)
            return false;
        // An underscore inside a word (snake_case) and a single star after a
        // letter or digit (2*3) never open; a single marker or an underscore
        // pair followed by a letter never closes.
        if (c == '_' || r != 2)
            can_open = can_open && !(prev && is_word(prev));
        if (c == '_' || r != 2)
            can_close = can_close && !(next && is_word(next));
        if (r == 1)
            return toggle(&st_->italic, i, c, r, can_open && allowed, can_close);
        if (r == 2)
            return toggle(&st_->bold, i, c, r, can_open && allowed, can_close);
        // The state stores the marker character, so bold opened with "**" closes only at
        // "**"-style stars and never at "__".
        bool bold_here = st_->bold == c, italic_here = st_->italic == c;
        // "***" closes both at once only when both were opened with this character, as in
        // "***x***".
        if (bold_here && italic_here && can_close) {
            consume(i, r);
            st_->bold = st_->italic = 0;
            return true;
        }
        if (!st_->bold && !st_->italic && can_open && allowed) {
            consume(i, r);
            st_->bold = st_->italic = c;
            return true;
        }
        // Example: with bold open from "**", "***" closes bold with two stars and the third opens
        // italic when it may; with italic open, one star closes it and the other two may open
        // bold.
        if ((bold_here || italic_here) && can_close) {
            // One of the two closes here; the marker left over opens the
            // other when it may, else it is drawn as typed.
            size_t used = bold_here ? 2 : 1;
            consume(i, used);
            char *other = bold_here ? &st_->italic : &st_->bold;
            (bold_here ? st_->bold : st_->italic) = 0;
            if (!*other && can_open && allowed) {
                consume(i + used, r - used);
                *other = c;
            }
            return true;
        }
        return false;
    }

    // A flag holds the character that opened it, so a run closes only a span of its own character.
    bool toggle(char *flag, size_t i, char c, size_t r, bool may_open, bool can_close) {
        if (*flag == c && can_close) {
            consume(i, r);
            *flag = 0;
            return true;
        }
        if (!*flag && may_open) {
            consume(i, r);
            *flag = c;
            return true;
        }
        return false;
    }
};

void render_inline_into(std::vector<RenderSpan> *out, std::string_view text, int base_pair, int base_attrs,
                        MarkdownInlineState *state) {
    SpanSink sink{out};
    MarkdownInlineState local;
    // Without caller state a fresh local one is used and the scanner runs stateless, checking
    // partners.
    InlineScanner scan(text, base_pair, base_attrs, state ? state : &local, state != nullptr, &sink);
    scan.run();
}

// ---------------------------------------------------------------------------
// Wrapping styled text by display width

enum class Wrap {
    prose,  // break after words, drop the blanks at a break
    code,   // break before the last blank, which begins the next row
    hard,   // break at the column, as a terminal wraps
};

struct Glyph {
    // Index of the span the character came from.
    uint32_t span;
    // Byte offset of the character within that span's text.
    uint32_t offset;
    uint32_t length;  // one character and the zero-width marks on it
    // Display columns, 0 for a zero-width character with no base before it.
    int width;
    // True only for a space; tabs were turned into spaces by cleaning before text reaches the
    // wrapper.
    bool blank;
};

// Splits styled text into rows of at most a number of columns. Characters
// are measured as they are reached and only the row being filled is held, so
// a 1 MB line costs no more memory than a short one.
class Wrapper {
  public:
    // Hands each row to emit as a span list; an empty input gives one empty row.
    template <typename Emit>
    void wrap(const std::vector<RenderSpan> &spans, int columns, Wrap mode, Emit emit) {
        // At least one column, so every row takes at least one glyph and the loop ends.
        columns = std::max(columns, 1);
        spans_ = &spans;
        span_ = 0;
        offset_ = 0;
        buf_.clear();
        if (!fetch(0)) {
            row_.clear();
            emit(row_);
            return;
        }
        bool first = true;
        for (;;) {
            // In prose the blanks that open every row after the first are dropped; the first row
            // keeps its indentation.
            if (!first && mode == Wrap::prose) {
                size_t k = 0;
                while (fetch(k) && buf_[k].blank)
                    ++k;
                drop(k);
            }
            if (!fetch(0))
                break;
            first = false;
            size_t i = 0;
            int col = 0;
            size_t last_blank = 0;
            // Takes glyphs while they fit; last_blank remembers the last blank after the row's
            // first glyph.
            while (fetch(i) && col + buf_[i].width <= columns) {
                if (buf_[i].blank && i > 0)
                    last_blank = i;
                col += buf_[i].width;
                ++i;
            }
            if (!fetch(i)) {
                emit_range(i, mode, emit);
                break;
            }
            // Only when the first glyph is wider than the whole view, e.g. a two-column character
            // with columns 1.
            if (i == 0) {
                // A wide character in a one-column view cannot be shown at
                // all; a replacement glyph keeps the row inside the view.
                row_.clear();
                const RenderSpan &src = spans[buf_[0].span];
                row_.push_back(RenderSpan{std::string(kReplacement), src.pair, src.attrs});
                emit(row_);
                drop(1);
                continue;
            }
            size_t end = i;
            // A row that ends inside a word breaks at its last blank unless in hard mode. Example
            // at 10 columns: "hello world again" stops at "hello worl", the next glyph "d" is no
            // blank, last_blank is 5, so the row is "hello" and " world again" follows, its blank
            // dropped in prose and kept in code.
            if (mode != Wrap::hard && !buf_[i].blank && last_blank > 0)
                end = last_blank;
            emit_range(end, mode, emit);
            drop(end);
        }
    }

  private:
    const std::vector<RenderSpan> *spans_ = nullptr;
    size_t span_ = 0, offset_ = 0;  // where the next character is read
    std::vector<Glyph> buf_;        // the characters of the row being filled
    std::vector<RenderSpan> row_;

    // Makes buf_[k] available; false at the end of the text. Zero-width marks
    // are read with the character they sit on.
    bool fetch(size_t k) {
        while (buf_.size() <= k) {
            // Skips spans that are used up or empty.
            while (span_ < spans_->size() && offset_ >= (*spans_)[span_].text.size()) {
                ++span_;
                offset_ = 0;
            }
            if (span_ >= spans_->size())
                return false;
            std::string_view t = (*spans_)[span_].text;
            size_t len = 0;
            int w = static_cast<int>(utf8_columns_at(t, offset_, &len));
            Glyph g{static_cast<uint32_t>(span_), static_cast<uint32_t>(offset_), static_cast<uint32_t>(len), w,
                    t[offset_] == ' '};
            offset_ += len;
            // Zero-width marks after a character join its glyph, so a break never separates a mark
            // from its base.
            while (offset_ < t.size()) {
                size_t more = 0;
                if (static_cast<int>(utf8_columns_at(t, offset_, &more)) != 0)
                    break;
                g.length += static_cast<uint32_t>(more);
                offset_ += more;
            }
            buf_.push_back(g);
        }
        return true;
    }

    void drop(size_t k) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k)); }

    template <typename Emit>
    void emit_range(size_t b, Wrap mode, Emit &emit) {
        // Prose rows lose their trailing blanks; code and hard rows keep them.
        if (mode == Wrap::prose)
            while (b > 0 && buf_[b - 1].blank)
                --b;
        row_.clear();
        SpanSink sink{&row_};
        size_t k = 0;
        // Consecutive glyphs from one span are copied as a single substring in that span's
        // colours.
        while (k < b) {
            uint32_t si = buf_[k].span;
            size_t from = buf_[k].offset, to = from;
            while (k < b && buf_[k].span == si) {
                to = buf_[k].offset + buf_[k].length;
                ++k;
            }
            const RenderSpan &src = (*spans_)[si];
            sink.put(std::string_view(src.text).substr(from, to - from), src.pair, src.attrs);
        }
        emit(row_);
    }
};

// ---------------------------------------------------------------------------
// Lines

void classify_text(std::string_view text, std::vector<MarkdownLine> *out) {
    // in_code runs from line to line so that fences pair up over the whole text.
    bool in_code = false;
    size_t pos = 0;
    // The loop ends when pos reaches the end, so a final "\n" adds no empty record; a last line
    // without one gets newline false.
    while (pos < text.size()) {
        const void *hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
        size_t end = hit ? static_cast<size_t>(static_cast<const char *>(hit) - text.data()) : text.size();
        MarkdownLine rec;
        rec.kind = markdown_line_kind(text.substr(pos, end - pos), &in_code, &rec);
        rec.offset = static_cast<uint32_t>(pos);
        rec.length = static_cast<uint32_t>(end - pos);
        rec.newline = hit != nullptr;
        out->push_back(rec);
        pos = hit ? end + 1 : end;
    }
}

// Builds the cleaned text and its line records; false when the result is
// beyond what a cache may hold (the records are still right to draw from).
bool parse_into(std::string_view text, MarkdownCache *cache) {
    // The caller's own buffer address and size are kept, not the cleaned text's, so
    // tui_render_markdown can recognise the same text on the next frame.
    cache->source = text.data();
    cache->source_size = text.size();
    cache->text = needs_cleaning(text) ? tui_render_visible_text(text) : std::string(text);
    cache->lines.clear();
    // Offsets are stored as 32-bit values, so a larger text is rejected before it is classified.
    if (cache->text.size() > std::numeric_limits<uint32_t>::max())
        return false;
    classify_text(cache->text, &cache->lines);
    return cache->lines.size() <= kMaxCachedLines;
}

// ---------------------------------------------------------------------------
// The document

class DocumentRenderer {
  public:
    DocumentRenderer(const MarkdownStyle &style, std::vector<RenderRow> *rows) : style_(style), rows_(rows) {
        // The gutter is cleaned and cut to width - 1 columns, leaving at least one column for
        // text; e.g. an 80-column view with a 2-column gutter wraps text at 78.
        width_ = std::max(style.width, 1);
        gutter_ = style.gutter.empty() ? std::string() : tui_render_visible_text(style.gutter);
        int gw = text_width(gutter_);
        if (gw >= width_) {
            gutter_ = std::string(utf8_head_columns(gutter_, static_cast<size_t>(width_ - 1)));
            gw = text_width(gutter_);
        }
        gutter_width_ = gw;
        text_width_ = std::max(1, width_ - gw);
        searching_ = !style.search.empty();
    }

    void render(const MarkdownCache &doc) {
        std::string_view text = doc.text;
        for (const MarkdownLine &line : doc.lines) {
            std::string_view src = text.substr(line.offset, line.length);
            // Table lines are only gathered; the first line of another kind draws the gathered
            // table before itself.
            if (line.kind != MD_LINE_TABLE_ROW && line.kind != MD_LINE_TABLE_SEPARATOR)
                flush_table();
            // Open bold or italic carries from one paragraph line to the next, but any other kind
            // of line (blank, list, heading...) ends it.
            if (line.kind != MD_LINE_PARAGRAPH)
                inline_ = MarkdownInlineState{};
            draw_line(line, src);
        }
        flush_table();
    }

  private:
    const MarkdownStyle &style_;
    std::vector<RenderRow> *rows_;
    int width_ = 1, gutter_width_ = 0, text_width_ = 1;
    std::string gutter_;
    bool searching_ = false;
    MarkdownInlineState inline_;
    Wrapper wrapper_;
    std::vector<RenderSpan> content_;
    std::vector<std::string_view> table_;
    bool table_has_separator_ = false;

    int base() const { return style_.base_pair; }
    // Rows in block, error or code-block colours get their background carried to the view's edge
    // by the drawing code; other rows get 0 and end where their text does.
    static int fill_of(int pair) {
        return pair == RENDER_PAIR_BLOCK_BG || pair == RENDER_PAIR_ERROR_BG || pair == RENDER_PAIR_CODE_BLOCK ? pair
                                                                                                            : 0;
    }

    // The gutter as every row begins with it: its visible part in bold
    // gutter colours, its trailing blanks already in the row's own colours.
    void put_gutter(std::vector<RenderSpan> *spans, int pair) const {
        if (gutter_.empty())
            return;
        // The gutter's trailing spaces take the row's colours so a filled background begins right
        // after the visible gutter.
        size_t keep = gutter_.find_last_not_of(' ');
        std::string_view g = gutter_;
        std::string_view head = keep == std::string::npos ? std::string_view() : g.substr(0, keep + 1);
        std::string_view tail = g.substr(head.size());
        SpanSink sink{spans};
        if (style_.gutter_pair > 0)
            sink.put(head, style_.gutter_pair, RENDER_BOLD);
        else
            sink.put(head, 0, 0);
        sink.put(tail, pair, 0);
    }

    void push_row(const std::vector<RenderSpan> &content, int pair) {
        RenderRow row;
        put_gutter(&row.spans, pair);
        SpanSink sink{&row.spans};
        for (const RenderSpan &s : content)
            sink.put(s.text, s.pair, s.attrs);
        row.fill_pair = fill_of(pair);
        rows_->push_back(std::move(row));
    }

    // content_ wrapped at the text width, each row with the gutter. A last
    // line without "\n" that draws nothing at all takes no row.
    void emit_segment(int pair, Wrap mode, bool newline) {
        // A last line with no "\n" and nothing to show adds no row, unless a gutter would still be
        // drawn.
        if (!newline && content_.empty() && gutter_.empty())
            return;
        wrapper_.wrap(content_, text_width_, mode, [&](const std::vector<RenderSpan> &row) { push_row(row, pair); });
    }

    // A row built whole (table rows): wrapped at the view width as the
    // terminal would, without a gutter on the rows it spills into.
    void push_built_row(std::vector<RenderSpan> &spans) {
        // Table rows that fit are kept whole with no fill; wider ones are hard-wrapped at the full
        // view width.
        if (spans_width(spans) <= width_) {
            rows_->push_back(RenderRow{std::move(spans), 0});
            return;
        }
        wrapper_.wrap(spans, width_, Wrap::hard,
                      [&](const std::vector<RenderSpan> &row) { rows_->push_back(RenderRow{row, 0}); });
    }

    void inline_text(std::string_view text, int pair, int attrs, MarkdownInlineState *state) {
        // While searching, markers are not interpreted, so the highlighted matches line up with
        // the text as typed.
        if (searching_) {
            SpanSink sink{&content_};
            put_highlighted(sink, text, style_.search, pair, attrs);
            return;
        }
        render_inline_into(&content_, text, pair, attrs, state);
    }

    void draw_line(const MarkdownLine &line, std::string_view src) {
        content_.clear();
        // content_offset is clamped to the line, so a bad offset gives an empty body.
        std::string_view body = src.substr(std::min<size_t>(line.content_offset, src.size()));
        switch (line.kind) {
        case MD_LINE_EMPTY:
            // An empty line still takes one row, showing just the gutter.
            push_row(content_, base());
            return;
        case MD_LINE_FENCE_OPEN:
        case MD_LINE_FENCE_CLOSE:
            return;
        case MD_LINE_CODE: {
            SpanSink sink{&content_};
            // Code lines are drawn whole, indentation included, with search highlighting but no
            // markdown.
            put_highlighted(sink, src, searching_ ? std::string_view(style_.search) : std::string_view(),
                            RENDER_PAIR_CODE_BLOCK, 0);
            emit_segment(RENDER_PAIR_CODE_BLOCK, Wrap::code, line.newline);
            return;
        }
        case MD_LINE_TABLE_ROW:
        case MD_LINE_TABLE_SEPARATOR:
            // Table lines past kMaxTableRows are dropped; the separator flag decides later whether
            // they draw as a table.
            if (table_.size() < kMaxTableRows) {
                table_.push_back(src);
                table_has_separator_ = table_has_separator_ || line.kind == MD_LINE_TABLE_SEPARATOR;
            }
            return;
        case MD_LINE_RULE:
            content_.push_back(RenderSpan{repeat(kRule, std::min(kRuleWidth, text_width_)), base(), RENDER_DIM});
            emit_segment(base(), Wrap::hard, line.newline);
            return;
        case MD_LINE_HEADER:
            draw_header(line, body);
            return;
        case MD_LINE_LIST_ITEM:
        case MD_LINE_QUOTE: {
            // The marker is drawn as a bullet, the item's number or a quote
            // bar, indented as the source nests it: without it numbered
            // steps lose their numbers and nested lists their shape.
            size_t lead = 0;
            while (lead < src.size() && (src[lead] == ' ' || src[lead] == '\t'))
                ++lead;
            // Leading blanks become up to 16 spaces of indentation before the marker.
            std::string marker(std::min<size_t>(lead, 16), ' ');
            if (line.kind == MD_LINE_QUOTE)
                marker += "\xE2\x94\x82 ";
            else if (line.bullet == '1')
                marker += std::to_string(line.number) + ". ";
            else
                marker += "\xE2\x80\xA2 ";
            content_.push_back(RenderSpan{marker, base(), line.kind == MD_LINE_QUOTE ? RENDER_DIM : 0});
            // List and quote bodies use a fresh inline state, so their spans never leak into the
            // next line.
            inline_text(body, base(), 0, nullptr);
            emit_segment(base(), Wrap::prose, line.newline);
            return;
        }
        default:
            // Paragraph lines share inline_, which carries open spans from line to line.
            inline_text(src, base(), 0, &inline_);
            emit_segment(base(), Wrap::prose, line.newline);
            return;
        }
    }

    void draw_header(const MarkdownLine &line, std::string_view body) {
        int pair = base(), attrs = 0;
        // Levels 1 and 2 take heading colours when colours are on; levels 1 and 3 are bold, 4 and
        // deeper dim, and 2 keeps plain attributes.
        bool heading_pair = style_.colors && line.level <= 2;
        if (heading_pair)
            pair = RENDER_PAIR_HEADING;
        if (line.level == 1 || line.level == 3)
            attrs = RENDER_BOLD;
        else if (line.level >= 4)
            attrs = RENDER_DIM;
        inline_text(body, pair, attrs, nullptr);
        emit_segment(base(), Wrap::prose, line.newline);
        if (line.level != 1 || !line.newline)
            return;
        // Level-1 headings get a rule row below, as wide as the text area but 1 to 40 columns; a
        // heading without a final newline gets none.
        int count = std::clamp(width_ - gutter_width_, 1, kHeadingRuleMax);
        content_.clear();
        content_.push_back(RenderSpan{repeat(kRule, count), style_.colors ? RENDER_PAIR_HEADING : base(), 0});
        push_row(content_, base());
    }

    // Pipe rows without a separator row are no table: each is drawn as a
    // plain segment, all on one row that the terminal wraps.
    void flush_table() {
        if (table_.empty())
            return;
        if (table_has_separator_) {
            draw_table();
        } else {
            std::vector<RenderSpan> line;
            for (std::string_view row : table_) {
                put_gutter(&line, base());
                content_.clear();
                inline_text(row, base(), 0, nullptr);
                SpanSink sink{&line};
                for (const RenderSpan &s : content_)
                    sink.put(s.text, s.pair, s.attrs);
            }
            push_built_row(line);
        }
        table_.clear();
        table_has_separator_ = false;
    }

    static void split_cells(std::string_view row, std::vector<std::string_view> *cells) {
        cells->clear();
        row = trim_blanks(row);
        // A leading "|" is skipped. "| a | b |" gives cells "a" and "b"; "| a | b" gives the same,
        // its last cell taken from the text after the last bar.
        size_t pos = (!row.empty() && row[0] == '|') ? 1 : 0;
        // The text after the last "|" is no cell: a trimmed row ends in "|".
        while (pos < row.size() && cells->size() < kMaxTableCells) {
            size_t bar = row.find('|', pos);
            if (bar == std::string_view::npos) {
                std::string_view rest = trim_blanks(row.substr(pos));
                if (!rest.empty())
                    cells->push_back(rest);
                break;
            }
            cells->push_back(trim_blanks(row.substr(pos, bar - pos)));
            pos = bar + 1;
        }
    }

    // One table cell as spans: stateless markdown when it fits its column on
    // one row; a cell wrapped over several rows keeps its spans open across them.
    void cell_spans(std::string_view cell, int attrs, bool stateful, std::vector<RenderSpan> *out) {
        // A wrapped cell (stateful) lets a span continue over the cell's rows; an unwrapped one
        // needs partners within the cell.
        out->clear();
        if (searching_) {
            SpanSink sink{out};
            put_highlighted(sink, cell, style_.search, base(), attrs);
            return;
        }
        MarkdownInlineState state;
        render_inline_into(out, cell, base(), attrs, stateful ? &state : nullptr);
    }

    void draw_table() {
        std::vector<std::vector<std::string_view>> data;
        std::vector<std::string_view> cells;
        for (std::string_view row : table_) {
            bool in_code = false;
            MarkdownLine rec;
            // Separator rows are recognised again and left out of the data; a fresh fence state is
            // used for each.
            if (markdown_line_kind(row, &in_code, &rec) == MD_LINE_TABLE_SEPARATOR)
                continue;
            split_cells(row, &cells);
            data.push_back(cells);
        }
        if (data.empty())
            return;
        size_t ncols = 0;
        for (const auto &r : data)
            ncols = std::max(ncols, r.size());
        if (ncols == 0)
            return;
        std::vector<int> natural(ncols, 0);
        for (const auto &r : data)
            for (size_t c = 0; c < r.size(); ++c)
                natural[c] = std::max(natural[c], text_width(r[c]));

        // Borders use the gutter's colours when it has them, else the base colours; with no gutter
        // a "|" leads each row.
        int border = style_.gutter_pair > 0 ? style_.gutter_pair : base();
        std::string lead = gutter_.empty() ? std::string("|") : gutter_;
        int lead_width = std::max(1, text_width(lead));
        int cols = static_cast<int>(ncols);
        // Each column needs its width plus three (a blank, the content, " |"), at least 6; with
        // the lead this is the natural table width.
        long needed = lead_width;
        for (int w : natural)
            needed += w < 3 ? 6 : w + 3;
        // Wrapping applies only to 2 to 6 columns in a view of at least 40 columns that the
        // natural table overflows, and only if each column can still get 8 columns after borders.
        // Example: widths 30, 40 and 50 with a 1-column lead need 130 > 80 columns, and 24 < 70,
        // so the table wraps.
        bool wrapped = cols >= 2 && cols <= 6 && width_ >= 40 && width_ < needed &&
                       8 * cols < width_ - lead_width - 3 * cols;
        std::vector<int> widths(ncols);
        if (!wrapped) {
            // Unwrapped columns keep their natural width (at least 3) and may overflow the view,
            // to be hard-wrapped by push_built_row.
            for (size_t c = 0; c < ncols; ++c)
                widths[c] = std::max(natural[c], 3);
        } else {
            // The room left after the lead, the three border columns per column, the 8 per column
            // and one spare column is shared out.
            share_widths(natural, width_ - lead_width - 3 * cols - 8 * cols - 1, &widths);
        }

        std::vector<std::vector<std::vector<RenderSpan>>> lines(ncols);
        std::vector<RenderSpan> spans;
        for (size_t r = 0; r < data.size(); ++r) {
            // The first data row is the header and drawn bold.
            int attrs = r == 0 ? RENDER_BOLD : 0;
            size_t height = 1;
            for (size_t c = 0; c < ncols; ++c) {
                lines[c].clear();
                std::string_view cell = c < data[r].size() ? data[r][c] : std::string_view();
                cell_spans(cell, attrs, wrapped, &spans);
                if (!wrapped) {
                    lines[c].push_back(spans);
                    continue;
                }
                wrapper_.wrap(spans, widths[c], Wrap::prose, [&](const std::vector<RenderSpan> &row) {
                    if (lines[c].size() < kMaxCellLines)
                        lines[c].push_back(row);
                });
                // A row is as tall as its tallest cell; shorter cells are padded with blanks
                // below.
                height = std::max(height, lines[c].size());
            }
            for (size_t h = 0; h < height; ++h) {
                std::vector<RenderSpan> row;
                SpanSink sink{&row};
                sink.put(lead, border, 0);
                for (size_t c = 0; c < ncols; ++c) {
                    sink.put(" ", border, 0);
                    int used = 0;
                    if (h < lines[c].size()) {
                        for (const RenderSpan &s : lines[c][h])
                            sink.put(s.text, s.pair, s.attrs);
                        used = spans_width(lines[c][h]);
                    }
                    // Pads each cell to its column width so the borders line up.
                    sink.put(std::string(static_cast<size_t>(std::max(widths[c] - used, 0)), ' '), border, 0);
                    sink.put(" |", border, 0);
                }
                push_built_row(row);
            }
            // The dashed line follows the header only when rows follow it; each column gets its
            // width plus two dashes and a "|".
            if (r == 0 && data.size() > 1) {
                std::vector<RenderSpan> row;
                std::string text = lead;
                for (size_t c = 0; c < ncols; ++c) {
                    text.append(static_cast<size_t>(widths[c] + 2), '-');
                    text.push_back('|');
                }
                row.push_back(RenderSpan{std::move(text), border, 0});
                push_built_row(row);
            }
        }
    }

    // Every column gets 8; the rest is shared by natural width (evenly when
    // all are empty), the last column taking what rounding leaves.
    static void share_widths(const std::vector<int> &natural, int rest, std::vector<int> *widths) {
        // Example, continuing the table above: rest 45, natural 30, 40 and 50 (total 120) give 11
        // and 15, the last column 45 - 26 = 19, so widths 19, 23 and 27 and a 79-column row. With
        // all natural widths 0 and rest 10 over 3 columns the shares are 4, 3, 3.
        size_t n = natural.size();
        long total = 0;
        for (int w : natural)
            total += w;
        rest = std::max(rest, 0);
        int given = 0;
        for (size_t c = 0; c < n; ++c) {
            int share;
            if (total == 0)
                share = rest / static_cast<int>(n) + (static_cast<int>(c) < rest % static_cast<int>(n) ? 1 : 0);
            else if (c + 1 == n)
                share = rest - given;
            else
                share = static_cast<int>(static_cast<long>(rest) * natural[c] / total);
            given += share;
            (*widths)[c] = 8 + share;
        }
    }
};

// UTF-8 to the terminal's wide characters; the text is already clean, but
// a stray byte still draws as the replacement character.
void to_wide(std::string_view s, std::wstring *out) {
    // A byte that starts no valid character becomes one U+FFFD and decoding resumes at the next
    // byte.
    out->clear();
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_char_length(s, i);
        if (n == 0) {
            out->push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        out->push_back(static_cast<wchar_t>(utf8_decode_at(s, i, n)));
        i += n;
    }
}

attr_t curses_attrs(int attrs) {
    attr_t a = A_NORMAL;
    if (attrs & RENDER_BOLD)
        a |= A_BOLD;
    if (attrs & RENDER_ITALIC)
        a |= A_ITALIC;
    if (attrs & RENDER_UNDERLINE)
        a |= A_UNDERLINE;
    if (attrs & RENDER_REVERSE)
        a |= A_REVERSE;
    if (attrs & RENDER_DIM)
        a |= A_DIM;
    return a;
}

}  // namespace

// Text that needs no cleaning is returned unchanged.
std::string tui_render_visible_text(std::string_view text) {
    if (!needs_cleaning(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Tab stops fall every 8 columns: a tab at column 3 becomes 5 spaces.
    size_t column = 0;  // for tab stops, counted from the start of the line
    bool wide_seen = false;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out.push_back('\n');
            column = 0;
            ++i;
            continue;
        }
        if (c == '\t') {
            size_t spaces = 8 - column % 8;
            out.append(spaces, ' ');
            column += spaces;
            ++i;
            continue;
        }
        // CR LF becomes LF; a lone CR falls through and is drawn as its control picture.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            // U+2400 + c: the control pictures; DEL has its own at U+2421.
            unsigned code = c == 0x7F ? 0x2421 : 0x2400 + c;
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            ++column;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++column;
            ++i;
            continue;
        }
        // Bytes that start no valid character become U+FFFD, one byte at a time.
        size_t n = utf8_char_length(text, i);
        if (n == 0) {
            out.append(kReplacement);
            ++column;
            ++i;
            continue;
        }
        uint32_t cp = utf8_decode_at(text, i, n);
        if (cp < 0xA0) {
            // C1 controls: an 8-bit terminal reads U+009B as the start of
            // a control sequence.
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 0xF]);
            column += 6;
            i += n;
            continue;
        }
        wide_seen = true;
        out.append(text.substr(i, n));
        column += utf8_display_width(text.substr(i, n));
        i += n;
    }
    // Bidirectional controls can only come from non-ASCII characters, so the escape pass runs only
    // when one was seen.
    return wide_seen ? escape_bidi_controls(out) : out;
}

// Fields of out are reset first; in_code and out may be null. Only a zero-length line is
// MD_LINE_EMPTY: a line of blanks falls through to a paragraph.
MarkdownLineKind markdown_line_kind(std::string_view line, bool *in_code, MarkdownLine *out) {
    MarkdownLine scratch;
    MarkdownLine *rec = out ? out : &scratch;
    bool no_fence = false;
    if (!in_code)
        in_code = &no_fence;
    rec->level = 0;
    rec->bullet = 0;
    rec->number = 0;
    rec->content_offset = 0;
    if (line.empty())
        return MD_LINE_EMPTY;
    size_t lead = 0;
    while (lead < line.size() && is_blank(line[lead]))
        ++lead;
    // A "```" after leading blanks toggles the fence; inside a fence every other line is code,
    // even one that looks like a table or heading.
    if (line.substr(lead, 3) == "```") {
        *in_code = !*in_code;
        return *in_code ? MD_LINE_FENCE_OPEN : MD_LINE_FENCE_CLOSE;
    }
    if (*in_code)
        return MD_LINE_CODE;

    std::string_view t = trim_blanks(line);
    // A separator is trimmed, starts and ends with "|", holds only blanks, colons, dashes and
    // bars, and at least one dash, e.g. "|---|:-:|".
    if (t.size() > 2 && t.front() == '|' && t.back() == '|' &&
        t.find_first_not_of(" :-|") == std::string_view::npos && t.find('-') != std::string_view::npos)
        return MD_LINE_TABLE_SEPARATOR;
    // A table row must start and end with "|" and hold another "|" inside, so "|a|" is no row but
    // "|a|b|" is.
    if (t.size() > 2 && t.front() == '|' && t.back() == '|' && t.substr(1, t.size() - 2).find('|') != std::string_view::npos)
        return MD_LINE_TABLE_ROW;

    size_t hashes = run_length(line, lead, '#');
    // One to six "#" followed by a blank; further "#" and blanks after them are skipped, so the
    // content starts at the first other character.
    if (hashes >= 1 && hashes <= 6 && lead + hashes < line.size() && is_blank(line[lead + hashes])) {
        size_t k = lead + hashes;
        while (k < line.size() && (line[k] == '#' || is_blank(line[k])))
            ++k;
        rec->level = static_cast<int32_t>(hashes);
        rec->content_offset = static_cast<uint32_t>(k);
        return MD_LINE_HEADER;
    }

    char first = lead < line.size() ? line[lead] : 0;
    // Three or more of one marker with only blanks between, e.g. "- - -", is a rule; this is
    // tested before list items, so it is never a bullet.
    if (first == '*' || first == '-' || first == '_') {
        size_t count = 0;
        bool only = true;
        for (size_t k = lead; k < line.size() && only; ++k) {
            if (line[k] == first)
                ++count;
            else if (!is_blank(line[k]))
                only = false;
        }
        if (only && count >= 3)
            return MD_LINE_RULE;
    }

    // A bullet must be followed by a blank or end the line: "-x" stays a paragraph.
    if ((first == '*' || first == '+' || first == '-') &&
        (lead + 1 == line.size() || is_blank(line[lead + 1]))) {
        size_t k = lead + 1;
        while (k < line.size() && is_blank(line[k]))
            ++k;
        rec->bullet = first;
        rec->content_offset = static_cast<uint32_t>(k);
        return MD_LINE_LIST_ITEM;
    }
    size_t digits = 0;
    while (lead + digits < line.size() && line[lead + digits] >= '0' && line[lead + digits] <= '9')
        ++digits;
    // "1.5 apples" is a number in a sentence, not an item: the dot must end
    // the line or be followed by a blank, or the text after it would be lost.
    size_t dot = lead + digits;
    if (digits > 0 && dot < line.size() && line[dot] == '.' && (dot + 1 == line.size() || is_blank(line[dot + 1]))) {
        int64_t number = 0;
        for (size_t k = lead; k < dot; ++k)
            number = std::min<int64_t>(number * 10 + (line[k] - '0'), std::numeric_limits<int32_t>::max());
        size_t k = dot + 1;
        while (k < line.size() && is_blank(line[k]))
            ++k;
        rec->bullet = '1';
        rec->number = static_cast<int32_t>(number);
        rec->content_offset = static_cast<uint32_t>(k);
        return MD_LINE_LIST_ITEM;
    }
    if (first == '>') {
        size_t k = lead + 1;
        while (k < line.size() && is_blank(line[k]))
            ++k;
        rec->content_offset = static_cast<uint32_t>(k);
        return MD_LINE_QUOTE;
    }
    return MD_LINE_PARAGRAPH;
}

// nullptr when the text is too large to cache or memory runs out.
std::unique_ptr<MarkdownCache> markdown_cache_parse(std::string_view text) {
    try {
        auto cache = std::make_unique<MarkdownCache>();
        if (!parse_into(text, cache.get()))
            return nullptr;
        return cache;
    } catch (...) {
        return nullptr;  // out of memory: the text is drawn uncached
    }
}

void markdown_cache_free(std::unique_ptr<MarkdownCache> *slot) {
    if (slot)
        slot->reset();
}

// Byte length of the longest prefix that fits in columns, e.g. 3 for "abcdef" at 3 columns; always
// at least one character of non-empty text, so a caller that cuts repeatedly keeps moving.
size_t find_wrap_point(std::string_view text, int columns) {
    if (text.empty())
        return 0;
    size_t first = 0;
    utf8_columns_at(text, 0, &first);
    if (columns <= 0)
        return first;
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        int w = static_cast<int>(utf8_columns_at(text, i, &len));
        if (used + w > columns)
            break;
        used += w;
        i += len;
    }
    return i == 0 ? first : i;
}

size_t find_wrap_point_word(std::string_view text, int columns) {
    // Keeps a cut that ends the text or falls on a blank or newline. Otherwise it moves back to
    // the last blank after the first byte, which then begins the rest; with no blank it keeps the
    // column cut.
    size_t cut = find_wrap_point(text, columns);
    if (cut >= text.size() || is_blank(text[cut]) || text[cut] == '\n')
        return cut;
    for (size_t j = cut; j-- > 1;)
        if (is_blank(text[j]))
            return j;
    return cut;
}

std::vector<RenderSpan> markdown_render_inline(std::string_view text, int base_pair, int base_attrs,
                                               MarkdownInlineState *state) {
    std::vector<RenderSpan> out;
    try {
        // On an exception the result is empty rather than partly built.
        render_inline_into(&out, text, base_pair, base_attrs, state);
    } catch (...) {
        out.clear();
    }
    return out;
}

std::vector<RenderRow> tui_render_markdown(std::string_view text, const MarkdownStyle &style,
                                           std::unique_ptr<MarkdownCache> *cache_slot) {
    std::vector<RenderRow> rows;
    if (text.empty())
        return rows;
    try {
        const MarkdownCache *doc = nullptr;
        MarkdownCache local;
        // A cached parse is reused only for the same buffer address and size; anything else is
        // parsed again.
        if (cache_slot && *cache_slot && (*cache_slot)->source == text.data() &&
            (*cache_slot)->source_size == text.size()) {
            doc = cache_slot->get();
        } else {
            // A stale cache is freed before parsing, so memory for the old and the new parse is
            // not held at once.
            if (cache_slot)
                cache_slot->reset();
            bool cacheable = parse_into(text, &local);
            doc = &local;
            // Only a parse within the cache's limits moves into the slot; otherwise the local
            // parse is drawn and then dropped.
            if (cacheable && cache_slot) {
                *cache_slot = std::make_unique<MarkdownCache>(std::move(local));
                doc = cache_slot->get();
            }
        }
        DocumentRenderer renderer(style, &rows);
        renderer.render(*doc);
    } catch (...) {
        // Out of memory part-way: what was laid out so far is still right.
    }
    return rows;
}

namespace {

// One row seen through a window of columns [skip, skip + columns): the
// characters wholly inside are drawn, a wide one cut by an edge becomes
// blanks so that later text keeps its columns.
void draw_row_clipped(WINDOW *win, int y, const RenderRow &row, int skip, int columns) {
    // col counts display columns from the row's start; only the cells in [skip, skip + columns)
    // reach the window.
    int col = 0;
    const int end = skip + columns;
    std::wstring wide;
    for (const RenderSpan &span : row.spans) {
        if (col >= end)
            break;
        wattr_set(win, curses_attrs(span.attrs), static_cast<short>(span.pair), nullptr);
        wide.clear();
        const std::string &t = span.text;
        for (size_t i = 0; i < t.size() && col < end;) {
            size_t len = 1;
            int w = static_cast<int>(utf8_columns_at(t, i, &len));
            if (col >= skip && col + w <= end) {
                size_t n = utf8_char_length(t, i);
                wide.push_back(n ? static_cast<wchar_t>(utf8_decode_at(t, i, n)) : static_cast<wchar_t>(0xFFFD));
            } else {
                // A character cut by either edge draws a blank in each of its visible cells: with
                // skip 1, a two-column character at columns 0 and 1 leaves one blank.
                for (int c = col; c < col + w; ++c)
                    if (c >= skip && c < end)
                        wide.push_back(L' ');
            }
            col += w;
            i += len;
        }
        if (!wide.empty())
            waddnwstr(win, wide.c_str(), static_cast<int>(wide.size()));
    }
    // The background fill runs only while the cursor is still on this row, i.e. curses did not
    // wrap the text onto the next one.
    if (row.fill_pair > 0 && getcury(win) == y) {
        wattr_set(win, A_NORMAL, static_cast<short>(row.fill_pair), nullptr);
        for (int x = getcurx(win); x < columns - 1; ++x)
            waddch(win, ' ');
    }
}

}  // namespace

int tui_render_draw_rows(WINDOW *win, int y, std::span<const RenderRow> rows, int width, int skip_columns) {
    if (!win || y < 0)
        return -1;
    int max_rows = getmaxy(win);
    // Drawing never goes past the window's width even when the given width is larger.
    int columns = std::min(std::max(width, 1), getmaxx(win));
    // Rows laid out for the window are drawn span by span; only rows wider
    // than the view need the clipping walk.
    bool clip = skip_columns >= 0;
    std::wstring wide;
    int drawn = 0;
    for (const RenderRow &row : rows) {
        // Stops at the window's last row; the count returned is the rows actually drawn.
        if (y + drawn >= max_rows)
            break;
        wmove(win, y + drawn, 0);
        if (clip) {
            draw_row_clipped(win, y + drawn, row, skip_columns, columns);
        } else {
            for (const RenderSpan &span : row.spans) {
                to_wide(span.text, &wide);
                wattr_set(win, curses_attrs(span.attrs), static_cast<short>(span.pair), nullptr);
                waddnwstr(win, wide.c_str(), static_cast<int>(wide.size()));
            }
            if (row.fill_pair > 0 && getcury(win) == y + drawn) {
                wattr_set(win, A_NORMAL, static_cast<short>(row.fill_pair), nullptr);
                for (int x = getcurx(win); x < columns - 1; ++x)
                    waddch(win, ' ');
            }
        }
        // Attributes are reset after every row so later writes to the window do not inherit the
        // last span's colours.
        wattr_set(win, A_NORMAL, 0, nullptr);
        ++drawn;
    }
    return drawn;
}

int render_markdown_document(WINDOW *win, int y, std::string_view text, const MarkdownStyle &style,
                             std::unique_ptr<MarkdownCache> *cache_slot) {
    if (!win || y < 0)
        return -1;
    // Lays the text out at the window's own width, whatever width style carried.
    MarkdownStyle at_width = style;
    at_width.width = getmaxx(win);
    std::vector<RenderRow> rows = tui_render_markdown(text, at_width, cache_slot);
    return tui_render_draw_rows(win, y, rows, at_width.width);
}

int tui_render_color_pair(int color_type) {
    // Colour types 0 to 15 are looked up in a fixed table of pairs; any other value gives pair 1.
    static const int pairs[] = {1, 1, 1, 2, 3, 10, 5, 4, 6, 7, 8, 9, 11, 17, 18, 19};
    if (color_type < 0 || color_type > 15)
        return 1;
    return pairs[color_type];
}
