#pragma once

// Markdown for the conversation view. Layout and drawing are apart: the
// layout turns a reply into rows of styled spans without touching the
// screen, so the view can ask how tall an entry is (virtual scrolling) and
// tests can read what would be drawn; a thin drawer puts rows into a curses
// window. The renderer classifies each source line on its own (no syntax
// tree); only the open code fence, the collected table rows and the inline
// emphasis of a paragraph carry from one line to the next.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The curses window type, without pulling curses' macros (move, clear,
// erase, refresh...) into every file that includes this header.
struct _win_st;
typedef struct _win_st WINDOW;

// Attribute bits of a span; the drawer maps them to the terminal's.
enum RenderAttr : int {
    RENDER_BOLD = 1,
    RENDER_ITALIC = 2,
    RENDER_UNDERLINE = 4,
    RENDER_REVERSE = 8,
    RENDER_DIM = 16,
};

// Colour pairs the renderer itself chooses; the base and gutter pairs come
// from the caller.
inline constexpr int RENDER_PAIR_NORMAL = 1;
inline constexpr int RENDER_PAIR_SEARCH = 11;     // search matches, bold
inline constexpr int RENDER_PAIR_BLOCK_BG = 15;   // tinted assistant block
inline constexpr int RENDER_PAIR_DIM = 17;        // the "border" gutter
inline constexpr int RENDER_PAIR_ERROR_BG = 20;   // error block
inline constexpr int RENDER_PAIR_CODE_BLOCK = 21; // fenced code lines
inline constexpr int RENDER_PAIR_CODE_SPAN = 22;  // inline code
inline constexpr int RENDER_PAIR_HEADING = 23;    // H1, H2 and the H1 rule

struct RenderSpan {
    std::string text;  // UTF-8, free of control characters
    int pair = 0;      // colour pair, 0 = the terminal's default
    int attrs = 0;     // RenderAttr bits
    bool operator==(const RenderSpan &) const = default;
};

struct RenderRow {
    std::vector<RenderSpan> spans;
    // Non-zero: the rest of the row, up to the last column but one, is
    // painted with blanks in this pair, so a tinted block reads as a block.
    int fill_pair = 0;
    bool operator==(const RenderRow &) const = default;
};

struct MarkdownStyle {
    int width = 80;             // columns of the view; values below 1 count as 1
    int base_pair = RENDER_PAIR_NORMAL;  // 1 normal, 15 tinted block, 20 error block
    int gutter_pair = 0;        // pair of the gutter, 0 = none
    std::string gutter;         // drawn before every row ("│ " for the border style)
    std::string search;         // non-empty: matches highlighted, no inline markdown
    bool colors = true;         // false: headings use attributes only
};

// The kind of one source line, decided in this order (values are stored in caches).
enum MarkdownLineKind : int32_t {
    MD_LINE_PARAGRAPH = 0,
    MD_LINE_EMPTY = 1,
    MD_LINE_HEADER = 2,
    MD_LINE_FENCE_OPEN = 3,
    MD_LINE_FENCE_CLOSE = 4,
    MD_LINE_CODE = 5,
    MD_LINE_TABLE_ROW = 6,
    MD_LINE_TABLE_SEPARATOR = 7,
    MD_LINE_RULE = 8,
    MD_LINE_LIST_ITEM = 9,
    MD_LINE_QUOTE = 10,
};

struct MarkdownLine {
    int32_t kind = MD_LINE_PARAGRAPH;
    int32_t level = 0;           // header level 1..6
    char bullet = 0;             // '*', '+', '-', or '1' for a numbered item
    int32_t number = 0;          // the number of a numbered item
    uint32_t offset = 0;         // byte offset of the line in the cleaned text
    uint32_t length = 0;         // bytes, without the "\n"
    uint32_t content_offset = 0; // where the content starts after a marker
    bool newline = false;        // the line was followed by "\n"
};

// What a reply's text classifies to. An entry keeps one so that drawing the
// same text again skips the cleaning and the classification.
struct MarkdownCache {
    const char *source = nullptr;  // the text it was built from
    size_t source_size = 0;
    std::string text;              // the cleaned text the lines point into
    std::vector<MarkdownLine> lines;
};

// Emphasis carried across the pieces and lines of one paragraph.
struct MarkdownInlineState {
    char bold = 0;      // the marker character that opened it, 0 = closed
    char italic = 0;
    bool strike = false;
    bool code_open = false;
    int code_ticks = 0;
};

// text made safe to lay out: C0 controls, DEL and ESC as their visible
// U+2400 symbols, C1 controls and bidirectional overrides as "\u00xx"
// escapes, bytes that are not UTF-8 as U+FFFD, tabs as blanks to the next
// multiple of eight columns, a "\r" before "\n" dropped. Nothing that can
// drive a terminal survives.
std::string tui_render_visible_text(std::string_view text);

// Classifies one line (without its "\n"); *in_code is the open-fence flag
// and flips on a fence (nullptr: outside any fence). out (may be nullptr)
// receives level, bullet, number and content_offset.
MarkdownLineKind markdown_line_kind(std::string_view line, bool *in_code, MarkdownLine *out);

// The cleaned text and its line records; nullptr when the text is too large
// to cache (a line past 4 GB, more than 1,048,576 lines).
std::unique_ptr<MarkdownCache> markdown_cache_parse(std::string_view text);
// Frees a cache held in a slot; accepts an empty slot.
void markdown_cache_free(std::unique_ptr<MarkdownCache> *slot);

// Bytes of the longest head of text that fits columns (at least one whole
// character); 1 when columns <= 0 or text is empty.
size_t find_wrap_point(std::string_view text, int columns);
// As find_wrap_point, but moved back to the last blank before the cut so a
// word is not split (the blank begins the next piece); the plain cut when the
// cut falls on a blank or the end, or no blank lies after the first byte.
size_t find_wrap_point_word(std::string_view text, int columns);

// Spans of one piece of inline markdown (bold, italic, bold italic,
// strike-through drawn dim, code spans in pair 22), in base_pair with
// base_attrs added. With state, unclosed markers stay open in it for the next
// piece; without, a marker with no partner in the piece is drawn as typed.
std::vector<RenderSpan> markdown_render_inline(std::string_view text, int base_pair, int base_attrs,
                                               MarkdownInlineState *state);

// The rows a markdown text takes at style.width: every row at most that many
// columns wide, each beginning with the gutter. cache_slot (may be nullptr)
// is reused when it was built from this very text and refilled otherwise.
// An empty text gives no rows.
std::vector<RenderRow> tui_render_markdown(std::string_view text, const MarkdownStyle &style,
                                           std::unique_ptr<MarkdownCache> *cache_slot);

// Draws rows into win from row y, column 0, filling rows that ask for it up
// to column width - 2. Returns the rows drawn (fewer when the window ends),
// -1 when win is null or y is negative. Rows are taken to fit the width;
// rows laid out wider (word wrap off) are drawn with skip_columns >= 0:
// each shows its columns from skip_columns on, cut at width; a wide
// character cut by either edge shows as blanks.
int tui_render_draw_rows(WINDOW *win, int y, std::span<const RenderRow> rows, int width, int skip_columns = -1);

// tui_render_markdown then tui_render_draw_rows at win's width: the rows drawn, or -1.
int render_markdown_document(WINDOW *win, int y, std::string_view text, const MarkdownStyle &style,
                             std::unique_ptr<MarkdownCache> *cache_slot);

// The colour pair that draws a conversation line of a colour type (1..15);
// unknown types draw in pair 1.
int tui_render_color_pair(int color_type);
