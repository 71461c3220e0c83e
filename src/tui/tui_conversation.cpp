/*
 * Keeps the conversation pane as a list of entries, lays each one out into styled screen rows only
 * when needed, and draws the slice that the scroll offset selects. Each entry gets a guessed
 * height when it is appended. entry_view then either lays the entry out through a cache or grows
 * the live rows of a streaming entry, and writes the real row count into the shared height index
 * in place of the guess. Scrolling and the viewport renderer measure only the entries they cross,
 * and re-anchor after measuring so that corrected guesses do not make the view jump. A stored
 * conversation is replayed into entries with redraws held off until the end, and its tool results
 * are cut down to short summaries.
 */
#include "tui/tui_conversation.hpp"

#include <algorithm>
#include <cstring>

#include "core/conversation_state.hpp"
#include "tools/tool_summary.hpp"
#include "tui/tui_core.hpp"
#include "tui/tui_render.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

using Json = nlohmann::ordered_json;

// ---- message types and colours ----

ConversationMessageType tui_conversation_get_message_type(const std::string &prefix) {
    // An empty prefix marks a spacer or continuation entry; it is NONE, which previous_type skips
    // and which never gets a spacer of its own.
    if (prefix.empty())
        return CONV_MSG_NONE;
    if (prefix == tui_icon_user())
        return CONV_MSG_USER;
    if (prefix == tui_icon_assistant())
        return CONV_MSG_ASSISTANT;
    // All these labels count as one SYSTEM type, so consecutive system lines get no spacer rows
    // between them.
    if (prefix == "[System]" || prefix == "[Error]" || prefix == tui_icon_error() || prefix == "[Transcription]" ||
        prefix == tui_icon_goal())
        return CONV_MSG_SYSTEM;
    if (prefix == tui_icon_reasoning_open() || prefix == tui_icon_reasoning_close())
        return CONV_MSG_REASONING;
    // Any prefix with a tool icon is a TOOL line; everything left is PLAIN, which gets no spacer
    // when no typed line comes before it.
    if (tui_prefix_has_tool_icon(prefix.c_str(), false))
        return CONV_MSG_TOOL;
    return CONV_MSG_PLAIN;
}

namespace {

// These predicates look only at the prefix, so a line keeps its kind when only its text changes.
bool is_tool_line(const ConversationEntry &e) {
    return !e.prefix.empty() && tui_prefix_has_tool_icon(e.prefix.c_str(), false);
}
bool is_reasoning_line(const ConversationEntry &e) {
    return e.prefix == tui_icon_reasoning_open() || e.prefix == tui_icon_reasoning_close();
}
bool is_error_line(const ConversationEntry &e) { return e.prefix == "[Error]" || e.prefix == tui_icon_error(); }

// The tool name of a tool line: after the icon and its blank, up to ":".
std::string tool_name_of(const std::string &prefix) {
    if (!tui_prefix_has_tool_icon(prefix.c_str(), false))
        return "";
    // The first three bytes are dropped, the rest is cut at the first ":" and trimmed of blanks
    // and tabs; a rest of only blanks gives "".
    std::string rest = prefix.substr(3);
    size_t colon = rest.find(':');
    if (colon != std::string::npos)
        rest.resize(colon);
    size_t b = rest.find_first_not_of(" \t");
    size_t e = rest.find_last_not_of(" \t");
    return b == std::string::npos ? "" : rest.substr(b, e - b + 1);
}

// ---- wrapping ----

// Appends text (already screen-safe) to rows, wrapping at width columns;
// *col is the column on the last row. Tabs advance to the next multiple of 8.
void wrap_append(ScreenRows &rows, int *col, std::string_view text, int width, int pair, int attrs) {
    // Callers may pass empty rows; a first row is made so that the text has a row to continue on.
    if (rows.empty())
        rows.emplace_back();
    // A width under 1 becomes 1, so every visible character still fits on a row of its own.
    width = std::max(1, width);
    // Characters with the same pair and attributes extend the row's last span instead of adding
    // one span per character.
    auto span_for = [&](RenderRow &row) -> RenderSpan & {
        if (row.spans.empty() || row.spans.back().pair != pair || row.spans.back().attrs != attrs)
            row.spans.push_back(RenderSpan{std::string(), pair, attrs});
        return row.spans.back();
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A newline starts a new row at column 0 and is not stored in any span.
        if (c == '\n') {
            rows.emplace_back();
            *col = 0;
            ++i;
            continue;
        }
        if (c == '\t') {
            // Tab stops fall every 8 columns: at column 5 a tab adds 3 spaces to reach 8, and at
            // column 8 it adds 8.
            int spaces = 8 - (*col % 8);
            for (int s = 0; s < spaces; ++s) {
                // A tab that reaches the right edge starts a new row at column 0 and drops the
                // spaces it had left.
                if (*col >= width) {
                    rows.emplace_back();
                    *col = 0;
                    break;
                }
                span_for(rows.back()).text += ' ';
                ++*col;
            }
            ++i;
            continue;
        }
        // At least one byte is taken, so a bad lead byte cannot stall the loop, and never more
        // than remain, so a cut-off sequence at the end is copied as it is.
        size_t n = std::max<size_t>(1, utf8_char_length(text, i));
        n = std::min(n, text.size() - i);
        std::string_view ch = text.substr(i, n);
        int w = int(utf8_display_width(ch));
        // A character that does not fit moves to a new row only when the current row is not empty,
        // so a character wider than width still lands alone on a row; zero-width characters never
        // wrap.
        if (w > 0 && *col + w > width && *col > 0) {
            rows.emplace_back();
            *col = 0;
        }
        span_for(rows.back()).text.append(ch);
        *col += w;
        i += n;
    }
}

void add_span(RenderRow &row, std::string text, int pair, int attrs) {
    row.spans.push_back(RenderSpan{std::move(text), pair, attrs});
}

// A body that starts on the current last row at *col.
void plain_body(ScreenRows &rows, int *col, const std::string &text, int width, int pair, int attrs) {
    // The raw text is first made printable by tui_render_visible_text, and wrapping continues from
    // *col on the current last row.
    wrap_append(rows, col, tui_render_visible_text(text), width, pair, attrs);
}

// A markdown document laid out at width, with a gutter before every row.
void append_markdown(ScreenRows &rows, const std::string &text, int width, int block_pair, const char *gutter = nullptr,
                     int gutter_pair = 0) {
    // The markdown rows are moved to the end of rows; an empty document still adds one blank row,
    // so the entry takes at least one row.
    MarkdownStyle style;
    style.width = std::max(1, width);
    style.base_pair = block_pair;
    if (gutter) {
        style.gutter = gutter;
        style.gutter_pair = gutter_pair;
    }
    ScreenRows doc = tui_render_markdown(text, style, nullptr);
    if (doc.empty())
        doc.emplace_back();
    for (RenderRow &r : doc)
        rows.push_back(std::move(r));
}

std::string plural(int n, const char *word, const char *suffix) {
    // plural(1, "line", "s") gives "1 line"; every other count, 0 included, gets the suffix.
    return string_printf("%d %s%s", n, word, n == 1 ? "" : suffix);
}

// The fold bar's label for a folded block with hidden rows, fitting width.
std::string fold_label(int hidden, int width) {
    // The label shrinks in steps until it fits: the full text, then the text without the click
    // hint, then only the count; each must be at least three columns narrower than width.
    std::string lines = plural(hidden, "line", "s");
    std::string full = "thinking \xC2\xB7 " + lines + " above \xC2\xB7 click to expand";
    if (int(utf8_display_width(full)) + 2 < width)
        return full;
    std::string shorter = "thinking \xC2\xB7 " + lines + " above";
    if (int(utf8_display_width(shorter)) + 2 < width)
        return shorter;
    return lines + " above";
}

}  // namespace

// ---- layout of one entry ----

ScreenRows tui_conversation_layout_entry(const ConversationEntry &e, const EntryLayoutContext &ctx) {
    // The layout is picked by prefix in this order: empty, user, error, finished assistant, any
    // streaming entry, other prefixed lines with text, and a bare prefix as one blank row. Long
    // finished reasoning blocks are then folded.
    ScreenRows rows;
    const int width = std::max(1, ctx.width);
    const int base = tui_render_color_pair(e.color_type);
    const bool tool = is_tool_line(e);
    const bool reasoning = is_reasoning_line(e);
    // Hidden tool calls lay out to no rows at all, which matches the height of 0 that append_entry
    // and tui_virtual_invalidate_heights give them.
    if (tool && !ctx.show_tool_calls)
        return rows;
    int col = 0;
    if (e.prefix.empty()) {
        rows.emplace_back();
        if (!e.text.empty())
            plain_body(rows, &col, e.text, width, base, 0);
    } else if (e.prefix == tui_icon_user()) {
        rows.emplace_back();  // a blank row above what the user typed
        rows.emplace_back();
        add_span(rows.back(), "\xE2\x9D\xAF ", 2, RENDER_BOLD);
        // The marker span is two columns wide, so the body starts at column 2 and wraps against
        // the full width from there.
        col = 2;
        plain_body(rows, &col, e.text, width, 1, 0);
    } else if (is_error_line(e)) {
        rows.emplace_back();
        add_span(rows.back(), tui_render_visible_text(e.prefix) + " ", 5, RENDER_BOLD);
        // The body starts after the label's display width; a wrapped error goes on from column 0
        // of the next row.
        col = int(utf8_display_width(rows.back().spans.back().text));
        plain_body(rows, &col, e.text, width, 20, 0);
        rows.emplace_back();
        std::string rule;
        // The rule under an error follows the width but is clamped to between 5 and 40 characters,
        // so a width of 120 gives 40.
        for (int i = 0; i < std::clamp(width, 5, 40); ++i)
            rule += "\xE2\x94\x80";
        add_span(rows.back(), rule, 17, RENDER_DIM);
    } else if (e.prefix == tui_icon_assistant() && !e.streaming) {
        // response_style picks how a finished answer looks. Every numbered case renders e.text as
        // markdown; the default case wraps it as plain text from column 0 of a new row.
        switch (ctx.response_style) {
        case 0:
            rows.emplace_back();
            add_span(rows.back(), "=^..^=", base, RENDER_BOLD);
            append_markdown(rows, e.text, width, 1);
            break;
        case 1:
            append_markdown(rows, e.text, width, 1, "\xE2\x94\x82 ", 17);
            break;
        case 2: {
            // ">>> " on the first row, the rest indented under it.
            ScreenRows doc;
            // Every row gets a four-blank gutter, so the rows after the first line up under the
            // first row's marker.
            append_markdown(doc, e.text, width, 1, "    ", 1);
            // The gutter's blanks may share a span with the text after them:
            // only the four blanks give way to the marker.
            if (!doc.empty() && !doc[0].spans.empty() && doc[0].spans[0].text.rfind("    ", 0) == 0) {
                doc[0].spans[0].text.erase(0, 4);
                if (doc[0].spans[0].text.empty())
                    doc[0].spans.erase(doc[0].spans.begin());
                doc[0].spans.insert(doc[0].spans.begin(), RenderSpan{">>> ", base, RENDER_BOLD});
            }
            for (RenderRow &r : doc)
                rows.push_back(std::move(r));
            break;
        }
        case 3:
            rows.emplace_back();
            add_span(rows.back(), "  \xE2\x94\xAC \xE2\x94\xAC", base, RENDER_BOLD);
            rows.emplace_back();
            add_span(rows.back(), "\xE2\x94\x8C[\xE2\x97\x89_\xE2\x97\x89]\xE2\x94\x90", base, RENDER_BOLD);
            append_markdown(rows, e.text, width, 1);
            break;
        case 4:
            append_markdown(rows, e.text, width, 15);
            break;
        default:
            rows.emplace_back();
            plain_body(rows, &col, e.text, width, 1, 0);
            break;
        }
        // Guards every case, so a finished answer never has height 0 in the height index.
        if (rows.empty())
            rows.emplace_back();
    } else if (e.streaming) {
        // A streaming entry is plain wrapped text without its prefix label; ending the stream
        // bumps its generation, so the full layout replaces it.
        rows.emplace_back();
        int pair = (tool || reasoning) ? 17 : 1;
        plain_body(rows, &col, e.text, width, pair, reasoning ? RENDER_ITALIC : 0);
    } else if (!e.text.empty()) {
        rows.emplace_back();
        // The context's display prefix overrides the entry's own, so a repeated call of the same
        // tool shows the grouped-call prefix instead of its icon and name.
        const std::string &shown = ctx.display_prefix.empty() ? e.prefix : ctx.display_prefix;
        // The label is bold italic for reasoning, italic for color_type 15 and bold otherwise; the
        // body below is italic for the same two cases.
        int attrs = reasoning ? (RENDER_BOLD | RENDER_ITALIC) : (e.color_type == 15 ? RENDER_ITALIC : RENDER_BOLD);
        std::string label = tui_render_visible_text(shown);
        // The grouped prefix already ends in a blank, so no second blank is added after it.
        bool grouped = shown == "\xE2\x94\x94\xE2\x94\x80 ";
        if (!grouped)
            label += ' ';
        col = int(utf8_display_width(label));
        add_span(rows.back(), label, base, attrs);
        // A label that fills the whole row pushes the body to a new row instead of starting it
        // past the edge.
        if (col >= width) {
            rows.emplace_back();
            col = 0;
        }
        int pair = (tool || reasoning) ? 17 : 1;
        int body_attrs = (reasoning || e.color_type == 15) ? RENDER_ITALIC : 0;
        plain_body(rows, &col, e.text, width, pair, body_attrs);
    } else {
        rows.emplace_back();
    }

    // Folding: a long reasoning block shows its last rows and a bar.
    const int preview = std::max(0, ctx.thinking_preview_lines);
    const int content = int(rows.size());
    // Only finished reasoning blocks longer than the preview fold. With 20 rows and a preview of
    // 5, a folded block shows rows 15 to 19 with a marker before the first, then a blank row and a
    // bar saying 15 lines are above.
    if (reasoning && !e.streaming && preview > 0 && content > preview) {
        if (e.folded) {
            int hidden = content - preview;
            ScreenRows shown(std::make_move_iterator(rows.begin() + hidden), std::make_move_iterator(rows.end()));
            // The marker goes in front of the first shown row only when the width leaves room for
            // it.
            if (width > 3)
                shown.front().spans.insert(shown.front().spans.begin(), RenderSpan{"\xE2\x80\xA6 ", 10, 0});
            rows = std::move(shown);
            // At widths of 7 or less the blank row and the bar are left out, so a folded block
            // shows only its preview rows.
            if (width > 7) {
                rows.emplace_back();
                rows.emplace_back();
                add_span(rows.back(), "\xE2\x96\xB8 ", 10, RENDER_BOLD);
                add_span(rows.back(), fold_label(hidden, width), 1, RENDER_BOLD);
            }
        } else if (width > 7) {
            rows.emplace_back();
            rows.emplace_back();
            add_span(rows.back(), "\xE2\x96\xBE ", 10, RENDER_BOLD);
            add_span(rows.back(), "thinking \xC2\xB7 click to fold", 1, RENDER_BOLD);
        }
    }
    return rows;
}

// ---- the view ----

namespace {

ConversationView &view(TuiState *tui) { return tui->conv; }

// A cheap guess at an entry's height before it has been laid out: what its
// text would take wrapped at the width. Entries far from the screen keep the
// guess until they are scrolled to.
int estimate_height(const ConversationEntry &e, int width) {
    // A spacer entry (no prefix and no text) is exactly one row; every other height is an
    // estimate.
    if (e.prefix.empty() && e.text.empty())
        return 1;
    int rows = 1;
    int col = 0;
    // Characters are counted by skipping UTF-8 continuation bytes and wrapped at width, ignoring
    // display width, tabs and markdown. With width 10, 25 ASCII characters give 3 rows.
    for (char c : e.text) {
        if (c == '\n') {
            ++rows;
            col = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++col > width) {
            ++rows;
            col = 1;
        }
    }
    // User, assistant and error entries get one more row, since their layouts can add a row beside
    // the text: a blank row, a header or a rule.
    if (e.prefix == tui_icon_user() || e.prefix == tui_icon_assistant() || is_error_line(e))
        ++rows;
    return rows;
}

// The prefix entry i is drawn with: "└─ " when the nearest earlier entry with
// both a prefix and a text is a call of the same tool.
std::string display_prefix(TuiState *tui, size_t i) {
    ConversationView &v = view(tui);
    const ConversationEntry &e = v.entries[i];
    if (!is_tool_line(e))
        return "";
    std::string name = tool_name_of(e.prefix);
    if (name.empty())
        return "";
    // Bounded: spacing entries and hidden lines between two calls are few.
    for (size_t k = i, steps = 0; k > 0 && steps < 256; ++steps) {
        --k;
        const ConversationEntry &p = v.entries[k];
        // Spacers and continuation lines are skipped; the first earlier entry with both a prefix
        // and a text decides, so any other kind of line in between ends the group.
        if (p.prefix.empty() || p.text.empty())
            continue;
        if (is_tool_line(p) && !v.show_tool_calls)
            continue;
        return tool_name_of(p.prefix) == name ? "\xE2\x94\x94\xE2\x94\x80 " : "";
    }
    return "";
}

// The context holds every layout setting, and cache_key packs all of them, so a change to any one
// of them lays the entry out again.
EntryLayoutContext layout_context(TuiState *tui, size_t i) {
    ConversationView &v = view(tui);
    EntryLayoutContext ctx;
    ctx.width = v.width;
    ctx.response_style = v.response_style;
    ctx.thinking_preview_lines = v.thinking_preview_lines;
    ctx.show_tool_calls = v.show_tool_calls;
    ctx.display_prefix = display_prefix(tui, i);
    return ctx;
}

// Rows of a streaming body, grown by wrap_append.
void stream_append(ConversationEntry &e, std::string_view chunk, int width) {
    StreamRows &s = *e.stream;
    // The bytes held back from the last chunk go first, so a character split across two chunks is
    // joined again.
    std::string joined = s.pending;
    joined.append(chunk);
    // Keep an incomplete UTF-8 sequence at the end for the next chunk.
    size_t keep = 0;
    size_t k = joined.size();
    // Steps back over at most three trailing continuation bytes to reach the lead byte of the last
    // character.
    while (k > 0 && keep < 3 && (static_cast<unsigned char>(joined[k - 1]) & 0xC0) == 0x80) {
        --k;
        ++keep;
    }
    if (k > 0) {
        unsigned char lead = static_cast<unsigned char>(joined[k - 1]);
        // With E2 82 at the end, one continuation byte is stepped over and the lead E2 needs 3
        // bytes but only 2 are there, so both wait in pending. With E2 82 AC all 3 are there and
        // nothing waits.
        size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        size_t have = joined.size() - (k - 1);
        if (need > 1 && have < need)
            keep = have;
        else
            keep = 0;
    }
    s.pending = joined.substr(joined.size() - keep);
    joined.resize(joined.size() - keep);
    // A "\r" at the end may be the first half of "\r\n": hold it back too.
    if (!joined.empty() && joined.back() == '\r') {
        s.pending.insert(0, "\r");
        joined.pop_back();
    }
    // The rest is made printable and wrapped onto the entry's rows from the column where the last
    // chunk stopped, so each chunk costs only its own length.
    wrap_append(s.rows, &s.col, tui_render_visible_text(joined), width, s.pair, s.attrs);
    (void)width;
}

void stream_start(ConversationEntry &e, int width) {
    // A fresh stream state rebuilds the rows from the whole text so far and records the width it
    // wrapped at, so a later resize can be detected.
    e.stream = std::make_unique<StreamRows>();
    StreamRows &s = *e.stream;
    s.width = width;
    bool tool = is_tool_line(e), reasoning = is_reasoning_line(e);
    // Tool and reasoning text use pair 17, a prefixless entry the pair of its own colour type, and
    // anything else pair 1. These are the same choices tui_conversation_layout_entry makes, so
    // streamed and laid-out rows look alike.
    s.pair = (tool || reasoning) ? 17 : (e.prefix.empty() ? tui_render_color_pair(e.color_type) : 1);
    s.attrs = reasoning ? RENDER_ITALIC : 0;
    s.rows.emplace_back();
    stream_append(e, e.text, width);
}

// Visible height of a streaming entry: all its rows, or the last preview rows
// of a folded reasoning block.
int stream_height(const TuiState *tui, const ConversationEntry &e) {
    // A folded block with 12 rows and a preview of 5 shows 5 rows; unfolded, or with a preview of
    // 0, it shows all 12.
    int rows = int(e.stream->rows.size());
    int preview = tui->conv.thinking_preview_lines;
    if (e.folded && preview > 0 && rows > preview)
        return preview;
    return rows;
}

std::string cache_key(const ConversationEntry &e, const EntryLayoutContext &ctx, uint64_t epoch) {
    // The generation changes with every text change and at the end of a stream, and the epoch with
    // every style invalidation, so old keys are never asked for again.
    return string_printf("%llu|%d|%d|%d|%d|%d|%s|%llu", (unsigned long long)e.generation, ctx.width,
                         ctx.response_style, ctx.thinking_preview_lines, ctx.show_tool_calls ? 1 : 0,
                         e.folded ? 1 : 0, ctx.display_prefix.c_str(), (unsigned long long)epoch);
}

// The rows entry i shows: its cached drawing, or the live rows of a stream
// (never copied: a long answer streaming in must not cost its length per chunk).
struct EntryView {
    // owned keeps a cached drawing alive while it is in use; for a stream it stays empty, and rows
    // points into the entry's own rows, which stay valid only until the entry changes.
    std::shared_ptr<const ScreenRows> owned;
    const ScreenRows *rows = nullptr;
    int first = 0;   // first shown row of *rows
    int height = 0;  // rows shown
};

// The rows of entry i as drawn now (from the cache when it has them), and its
// height brought up to date.
EntryView entry_view(TuiState *tui, size_t i) {
    ConversationView &v = view(tui);
    ConversationEntry &e = v.entries[i];
    EntryView out;
    // Streaming entries bypass the cache: their rows are rebuilt from scratch only when missing or
    // wrapped at another width, and are reused as they are otherwise.
    if (e.streaming) {
        if (!e.stream || e.stream->width != v.width) {
            e.stream.reset();
            stream_start(e, v.width);
        }
        const ScreenRows &all = e.stream->rows;
        out.rows = &all;
        out.height = stream_height(tui, e);
        // first skips the rows that a folded stream hides, so only its last rows are shown.
        out.first = int(all.size()) - out.height;
        // Each view writes the true height back into the index, so the next scroll computation
        // uses real rows instead of the estimate.
        v.heights.set(i, out.height);
        e.measured = true;
        return out;
    }
    EntryLayoutContext ctx = layout_context(tui, i);
    std::string key = cache_key(e, ctx, v.style_epoch);
    std::shared_ptr<const ScreenRows> rows = v.cache.get(key);
    // On a miss the entry is laid out and stored, and any later view with the same key gets the
    // shared rows without a new layout.
    if (!rows) {
        rows = std::make_shared<const ScreenRows>(tui_conversation_layout_entry(e, ctx));
        v.cache.put(key, rows);
    }
    v.heights.set(i, int(rows->size()));
    e.measured = true;
    out.owned = std::move(rows);
    out.rows = out.owned.get();
    out.height = int(out.rows->size());
    return out;
}

void measure(TuiState *tui, size_t i) {
    // Only entries still on their estimate are laid out; measured ones are left alone until
    // something clears measured.
    if (!view(tui).entries[i].measured)
        entry_view(tui, i);
}

// Makes the heights from entry `from` on exact until they cover `rows` rows.
void measure_forward(TuiState *tui, size_t from, int64_t rows) {
    ConversationView &v = view(tui);
    int64_t covered = 0;
    // Stops once the covered rows reach the count or the entries run out; the last entry measured
    // may reach past the count.
    for (size_t i = from; i < v.entries.size() && covered < rows; ++i) {
        measure(tui, i);
        covered += v.heights.height(i);
    }
}

// The same backwards from entry `from` (exclusive).
void measure_backward(TuiState *tui, size_t from, int64_t rows) {
    ConversationView &v = view(tui);
    int64_t covered = 0;
    // Walks down from entry from-1 towards entry 0 until enough rows are covered.
    for (size_t i = from; i > 0 && covered < rows;) {
        --i;
        measure(tui, i);
        covered += v.heights.height(i);
    }
}

int64_t max_scroll(TuiState *tui) {
    ConversationView &v = view(tui);
    // Total rows minus the viewport: 100 rows in a 30-row view give a maximum offset of 70, and
    // content shorter than the view gives 0.
    return std::max<int64_t>(0, v.heights.total() - std::max(1, v.viewport_height));
}

int append_entry(TuiState *tui, const char *prefix, const char *text, int color_type) {
    ConversationView &v = view(tui);
    // A new entry ends the stream of the one before it.
    if (!v.entries.empty()) {
        ConversationEntry &last = v.entries.back();
        if (last.streaming) {
            last.streaming = false;
            last.stream.reset();
            last.measured = false;
            // Drawn again, now with its prefix and markdown.
            last.generation = v.next_generation++;
        }
    }
    ConversationEntry e;
    e.prefix = prefix ? prefix : "";
    e.text = text ? text : "";
    e.color_type = color_type;
    e.generation = v.next_generation++;
    // Reasoning blocks start folded.
    if (is_reasoning_line(e)) {
        e.folded = true;
        LOG_DEBUG("[TUI] Entry %zu is a thinking block (preview=%d)", v.entries.size(), v.thinking_preview_lines);
    }
    // Hidden tool calls start at height 0 and take no rows before they are measured; every other
    // entry gets estimate_height.
    int estimate = (is_tool_line(e) && !v.show_tool_calls) ? 0 : estimate_height(e, v.width);
    v.entries.push_back(std::move(e));
    v.heights.push_back(estimate);
    return int(v.entries.size()) - 1;
}

ConversationMessageType previous_type(const ConversationView &v) {
    // Scans back at most 4096 entries for the nearest one whose prefix has a type, passing over
    // spacers and continuation lines; past that limit it answers NONE.
    for (size_t k = v.entries.size(), steps = 0; k > 0 && steps < 4096; ++steps) {
        --k;
        ConversationMessageType t = tui_conversation_get_message_type(v.entries[k].prefix);
        if (t != CONV_MSG_NONE)
            return t;
    }
    return CONV_MSG_NONE;
}

void after_change(TuiState *tui) {
    ConversationView &v = view(tui);
    v.needs_redraw = true;
    if (v.processing_messages || !tui->initialized)
        return;
    tui_virtual_render_viewport(tui);
    window_manager_refresh_all(&tui->wm);
}

}  // namespace

std::shared_ptr<const ScreenRows> tui_conversation_entry_rows(TuiState *tui, size_t index) {
    // An out-of-range index or a null state gives nullptr.
    if (!tui || index >= tui->conv.entries.size())
        return nullptr;
    EntryView ev = entry_view(tui, index);
    if (ev.owned)
        return ev.owned;
    // The visible rows of a streaming entry are copied from first on, because its live rows are
    // not shared.
    return std::make_shared<const ScreenRows>(ev.rows->begin() + ev.first, ev.rows->end());
}

size_t tui_conversation_measured_count(const TuiState *tui) {
    if (!tui)
        return 0;
    size_t n = 0;
    for (const ConversationEntry &e : tui->conv.entries)
        n += e.measured ? 1 : 0;
    return n;
}

void tui_add_conversation_line(TuiState *tui, const char *prefix, const char *text, int color_type) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    std::string p = prefix ? prefix : "";
    // The assistant line's first row is recorded as the rows already present, before any spacer is
    // added.
    if (p == tui_icon_assistant())
        v.last_assistant_line = v.heights.total();
    ConversationMessageType type = tui_conversation_get_message_type(p);
    ConversationMessageType prev = previous_type(v);
    // A spacer goes before a typed line whose type differs from the last typed one, and before
    // every assistant or reasoning line: user then assistant gets one, tool then tool does not,
    // and assistant then assistant does. With no typed line before it, only plain and untyped
    // lines go without one.
    bool spacing = prev != CONV_MSG_NONE
                       ? (type != CONV_MSG_NONE &&
                          (type != prev || type == CONV_MSG_ASSISTANT || type == CONV_MSG_REASONING))
                       : (type != CONV_MSG_PLAIN && type != CONV_MSG_NONE);
    if (spacing)
        append_entry(tui, nullptr, "", 2);
    append_entry(tui, prefix, text, color_type);
    after_change(tui);
}

void tui_update_last_conversation_line(TuiState *tui, const char *text) {
    if (!tui || !text)
        return;
    ConversationView &v = view(tui);
    if (v.entries.empty()) {
        // With no entries yet, the text opens a new prefixless streaming entry with colour type 4,
        // which is laid out on its next view.
        int i = append_entry(tui, "", text, 4);
        v.entries[size_t(i)].streaming = true;
        v.entries[size_t(i)].measured = false;
        after_change(tui);
        return;
    }
    ConversationEntry &e = v.entries.back();
    // The chunk is also added to the full text, so a later relayout after a resize or the end of
    // the stream sees all of it.
    e.text.append(text);
    e.generation = v.next_generation++;
    // A finished entry that gets more text turns back into a stream and drops its rows, so they
    // are rebuilt from the full text.
    if (!e.streaming) {
        e.streaming = true;
        e.stream.reset();
    }
    // When the rows are at the current width, only the chunk is wrapped onto them and the height
    // is updated in place; otherwise the entry is marked unmeasured and entry_view rebuilds it.
    if (e.stream && e.stream->width == v.width) {
        stream_append(e, text, v.width);
        v.heights.set(v.entries.size() - 1, stream_height(tui, e));
    } else {
        e.measured = false;
    }
    after_change(tui);
}

void tui_update_conversation_entry(TuiState *tui, int index, const char *text) {
    if (!tui || !text)
        return;
    ConversationView &v = view(tui);
    if (index < 0 || size_t(index) >= v.entries.size()) {
        LOG_WARN("[TUI] Invalid entry index %d (count=%zu)", index, v.entries.size());
        return;
    }
    // The last entry goes through the streaming path; earlier entries are laid out again in full
    // right away.
    if (size_t(index) + 1 == v.entries.size()) {
        tui_update_last_conversation_line(tui, text);
        return;
    }
    ConversationEntry &e = v.entries[size_t(index)];
    e.text.append(text);
    e.generation = v.next_generation++;
    e.measured = false;
    // Measuring at once keeps the height index correct for entries above the view, while drawing
    // waits for the next redraw, since only needs_redraw is set here.
    measure(tui, size_t(index));
    LOG_DEBUG("[TUI] Updated entry %d with %zu bytes (deferred redraw)", index, strlen(text));
    v.needs_redraw = true;
}

void tui_conversation_end_streaming(TuiState *tui) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    // Only the entry recorded in stream_entry_index is finished; an index out of range is just
    // cleared.
    int i = v.stream_entry_index;
    if (i >= 0 && size_t(i) < v.entries.size()) {
        ConversationEntry &e = v.entries[size_t(i)];
        e.streaming = false;
        e.stream.reset();
        // The new generation makes the next view lay the entry out in full, with prefix and
        // markdown, in place of its stream rows.
        e.generation = v.next_generation++;
        e.measured = false;
    }
    v.stream_entry_index = -1;
    v.needs_redraw = true;
}

void tui_conversation_free_entries(TuiState *tui) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    v.entries.clear();
    v.entries.shrink_to_fit();
    v.heights.clear();
    // The cache goes with the entries: nothing drawn for them can be shown again.
    v.cache.clear();
    // Leaves an empty view that follows the bottom, with no stream and no recorded assistant line.
    v.scroll_offset = 0;
    v.last_assistant_line = -1;
    v.stream_entry_index = -1;
    v.follow_bottom = true;
    v.needs_redraw = true;
}

int tui_conversation_toggle_fold(TuiState *tui, int index) {
    if (!tui)
        return -1;
    ConversationView &v = view(tui);
    // Only reasoning entries fold; any other index returns -1 and changes nothing.
    if (index < 0 || size_t(index) >= v.entries.size() || !is_reasoning_line(v.entries[size_t(index)]))
        return -1;
    ConversationEntry &e = v.entries[size_t(index)];
    e.folded = !e.folded;
    // The folded flag is part of the cache key, so clearing measured and measuring again fetches
    // or builds the other drawing and fixes the height at once.
    e.measured = false;
    measure(tui, size_t(index));
    LOG_DEBUG("[TUI] Entry %d thinking block %s", index, e.folded ? "folded" : "expanded");
    after_change(tui);
    return e.folded ? 1 : 0;
}

void tui_virtual_invalidate_heights(TuiState *tui) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    // A new epoch means no existing cache key is asked for again, and clearing the cache frees the
    // rows drawn under the old style.
    ++v.style_epoch;
    v.cache.clear();
    for (size_t i = 0; i < v.entries.size(); ++i) {
        ConversationEntry &e = v.entries[i];
        e.measured = false;
        // Stream rows are dropped too, so a streaming entry is rewrapped from its full text on its
        // next view.
        e.stream.reset();
        // Every height goes back to an estimate at the current width, with hidden tool calls at 0,
        // just as on append.
        int h = (is_tool_line(e) && !v.show_tool_calls) ? 0 : estimate_height(e, v.width);
        v.heights.set(i, h);
    }
    v.needs_redraw = true;
}

int64_t tui_virtual_max_scroll(TuiState *tui) { return tui ? max_scroll(tui) : 0; }

void tui_virtual_scroll_by(TuiState *tui, int64_t delta) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    if (v.entries.empty())
        return;
    // Make exact the heights the move crosses, anchored on the entry at the
    // top of the view, so that a guess corrected on the way does not make the
    // view jump.
    HeightIndex::Position anchor = v.heights.find(v.scroll_offset);
    // Scrolling up measures the entries above the anchor for -delta rows; scrolling down measures
    // the anchor entry and those after it for delta plus a screenful, so the new view is covered.
    if (delta < 0)
        measure_backward(tui, anchor.entry, -delta);
    else
        measure_forward(tui, anchor.entry, delta + v.viewport_height);
    // The top is recomputed from the anchor entry's measured start, with its row clamped to the
    // entry's new height: anchored at row 3 of an entry that is now 2 rows tall, the top becomes
    // its row 1.
    int64_t top = v.heights.start(anchor.entry) + std::min(anchor.row, std::max(0, v.heights.height(anchor.entry) - 1));
    int64_t target = std::clamp<int64_t>(top + delta, 0, max_scroll(tui));
    // Reaching the maximum offset turns bottom-following back on, and any smaller offset turns it
    // off.
    v.follow_bottom = target >= max_scroll(tui);
    if (target != v.scroll_offset) {
        v.scroll_offset = target;
        v.needs_redraw = true;
    }
}

void tui_virtual_scroll_to(TuiState *tui, int64_t line) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    // The line is clamped to 0..max_scroll using the heights as they stand, estimates included;
    // following resumes only at the maximum.
    int64_t target = std::clamp<int64_t>(line, 0, max_scroll(tui));
    v.follow_bottom = target >= max_scroll(tui);
    if (target != v.scroll_offset) {
        v.scroll_offset = target;
        v.needs_redraw = true;
    }
}

void tui_virtual_scroll_to_top(TuiState *tui) {
    if (!tui)
        return;
    // Offset 0 needs no measuring, since it is the start whatever the heights are.
    tui->conv.follow_bottom = false;
    tui->conv.scroll_offset = 0;
    tui->conv.needs_redraw = true;
}

void tui_virtual_scroll_to_bottom(TuiState *tui) {
    if (!tui)
        return;
    ConversationView &v = view(tui);
    v.follow_bottom = true;
    v.needs_redraw = true;
    if (v.entries.empty())
        return;
    // What fills the screen from the bottom up gets exact heights, so the
    // offset (and the position on the status line) is right at once.
    measure(tui, v.entries.size() - 1);
    measure_backward(tui, v.entries.size() - 1, v.viewport_height);
    // The offset is taken after measuring, so it reflects the real heights at the bottom.
    v.scroll_offset = max_scroll(tui);
}

void tui_scroll_to_last_assistant(TuiState *tui) {
    // Does nothing unless the view follows the bottom, so a view that was scrolled up is not
    // moved.
    if (!tui || !tui->conv.follow_bottom)
        return;
    ConversationView &v = view(tui);
    for (size_t i = v.entries.size(); i > 0;) {
        --i;
        // The search runs from the end, so the latest entry with the assistant prefix is the one
        // used.
        if (v.entries[i].prefix != tui_icon_assistant())
            continue;
        // Only what lies between the answer and the end is measured.
        for (size_t k = i; k < v.entries.size(); ++k)
            measure(tui, k);
        int64_t line = v.heights.start(i);
        LOG_DEBUG("[TUI] Scrolling to last assistant message at line %lld", (long long)line);
        // An answer taller than the view is shown from its first line; a
        // shorter one is already in view at the bottom.
        if (v.heights.total() - line > v.viewport_height) {
            v.follow_bottom = false;
            v.scroll_offset = std::clamp<int64_t>(line, 0, max_scroll(tui));
            v.needs_redraw = true;
        }
        return;
    }
    LOG_DEBUG("[TUI] No assistant message to scroll to");
}

namespace {

// Screen column of byte offset `at` in a row's text, after the sideways scroll.
int column_of(const std::string &text, size_t at, int skip) {
    // The width is taken over the bytes of text up to at and then shifted left by the sideways
    // scroll; the result is negative for text scrolled off the left edge.
    return int(utf8_display_width(std::string_view(text).substr(0, at))) - skip;
}

// Paints attributes over what the viewport shows (the characters stay):
// the lines of the VISUAL selection in reverse video, and every match of
// the last search pattern, ignoring case, in the search colour.
void mark_rows(TuiState *tui, int y, std::span<const RenderRow> rows, int64_t first_line, int columns) {
    const TuiModes &m = tui->modes;
    WINDOW *win = tui->wm.conversation;
    const bool visual = tui->mode == TUI_MODE_VISUAL && m.visual_active;
    // Anchor and cursor may come in either order; lo and hi make the selected line range include
    // both.
    const int64_t lo = std::min(m.visual_anchor, m.visual_cursor), hi = std::max(m.visual_anchor, m.visual_cursor);
    // Match columns are shifted by hscroll only when wrapping is off, which matches what
    // tui_virtual_render_viewport draws.
    const int skip = tui->conv.wrap_enabled ? 0 : std::max(0, tui->conv.hscroll);
    std::string needle;
    if (!m.last_search.empty())
        needle = ascii_lower(m.last_search.substr(0, 255));
    for (size_t r = 0; r < rows.size(); ++r) {
        int64_t line = first_line + int64_t(r);
        int sy = y + int(r);
        if (visual && line >= lo && line <= hi)
            mvwchgat(win, sy, 0, columns, A_REVERSE, 0, nullptr);
        if (needle.empty())
            continue;
        std::string text;
        for (const RenderSpan &span : rows[r].spans)
            text += span.text;
        std::string hay = ascii_lower(text);
        // Each search restarts after the end of the last match, so matches never overlap: "aa" in
        // "aaaa" marks two.
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) {
            // Matches are clipped to the screen: a match partly scrolled off marks only its
            // visible columns, and one wholly off is skipped.
            int x0 = std::max(0, column_of(text, at, skip));
            int x1 = std::min(columns, column_of(text, at + needle.size(), skip));
            if (x1 > x0)
                mvwchgat(win, sy, x0, x1 - x0, A_BOLD, short(RENDER_PAIR_SEARCH), nullptr);
        }
    }
}

}  // namespace

void tui_virtual_render_viewport(TuiState *tui) {
    if (!tui || !tui->wm.conversation)
        return;
    ConversationView &v = view(tui);
    WINDOW *win = tui->wm.conversation;
    const int V = std::max(1, v.viewport_height);
    werase(win);
    // An empty conversation leaves the window erased and clears the redraw flag.
    if (v.entries.empty()) {
        v.needs_redraw = false;
        return;
    }
    size_t first = 0;
    int row = 0;
    if (v.follow_bottom) {
        // Exact heights for what fills the screen from the bottom up.
        measure(tui, v.entries.size() - 1);
        measure_backward(tui, v.entries.size() - 1, V);
        v.scroll_offset = max_scroll(tui);
    }
    // The offset is clamped again because measuring may have shrunk the total.
    v.scroll_offset = std::clamp<int64_t>(v.scroll_offset, 0, max_scroll(tui));
    HeightIndex::Position pos = v.heights.find(v.scroll_offset);
    // Enough entries are measured from the anchor entry to fill the screen past the anchor's row.
    measure_forward(tui, pos.entry, V + pos.row);
    // Measuring may have changed the heights at and after the anchor: keep
    // the anchor's row, or the bottom when following it.
    if (v.follow_bottom)
        v.scroll_offset = max_scroll(tui);
    else
        v.scroll_offset = std::clamp<int64_t>(v.heights.start(pos.entry) + pos.row, 0, max_scroll(tui));
    // The position is looked up again after the correction, so the first entry and its starting
    // row match the final offset.
    pos = v.heights.find(v.scroll_offset);
    first = pos.entry;
    row = pos.row;
    const int visible = std::max(1, window_manager_view_width(&tui->wm));
    // With wrapping on, rows are drawn at the layout width with -1; with it off, they are drawn at
    // the window's width from the sideways offset.
    const int skip = v.wrap_enabled ? -1 : std::max(0, v.hscroll);
    int y = 0;
    for (size_t i = first; i < v.entries.size() && y < V; ++i) {
        EntryView ev = entry_view(tui, i);
        int h = ev.height;
        // Only the first entry may start partway, with its row clamped in case its height shrank;
        // count stops at the bottom of the view.
        int start_row = (i == first) ? std::min(row, std::max(0, h - 1)) : 0;
        int count = std::min(h - start_row, V - y);
        if (count > 0) {
            std::span<const RenderRow> shown(ev.rows->data() + ev.first + start_row, size_t(count));
            tui_render_draw_rows(win, y, shown, v.wrap_enabled ? v.width : visible, skip);
            mark_rows(tui, y, shown, v.heights.start(i) + start_row, visible);
            // drawn_start records where the entry begins in the scrolled content, and it is set
            // only for entries that were actually drawn.
            v.entries[i].drawn_start = v.heights.start(i);
            y += count;
        }
    }
    v.needs_redraw = false;
}

int tui_conversation_layout_width(const TuiState *tui) {
    // Without a state the layout width falls back to 80 columns.
    if (!tui)
        return 80;
    return conversation_layout_width(tui->conv, window_manager_view_width(&tui->wm));
}

bool tui_conversation_set_wrap(TuiState *tui, bool on) {
    // Returns false, changing nothing, when there is no state or the setting is already as asked.
    if (!tui || tui->conv.wrap_enabled == on)
        return false;
    ConversationView &v = view(tui);
    v.wrap_enabled = on;
    // Switching resets the sideways scroll and the layout width, and every height goes back to an
    // estimate to be measured again at the new width.
    v.hscroll = 0;
    v.width = tui_conversation_layout_width(tui);
    tui_virtual_invalidate_heights(tui);
    return true;
}

// ---- replaying a stored conversation ----

namespace {

void add_line_piece(std::string &out, const std::string &line) {
    // A newline goes in only after text that does not already end in one, so the first piece needs
    // none and existing newlines are not doubled.
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += line;
}

const std::string *string_member(const Json &obj, const char *key) {
    auto it = obj.find(key);
    // A missing key and a value of another type both give nullptr, so callers treat a wrong type
    // as absent.
    if (it == obj.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string *>();
}

bool int_member(const Json &obj, const char *key, long long *out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return false;
    *out = it->is_number_float() ? (long long)it->get<double>() : it->get<long long>();
    return true;
}

std::string generic_summary(const Json &result) {
    // The value is serialized compactly with invalid UTF-8 replaced, then cut to 100 bytes with
    // "..." added when it is longer.
    std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 100)
        text = std::string(utf8_head(text, 100)) + "...";
    return "Result: " + text;
}

bool status_is(const Json &r, const char *want) {
    const std::string *s = string_member(r, "status");
    return s && *s == want;
}

std::string by_tool(const std::string &name, const Json &r) {
    std::string out;
    long long n = 0, m = 0;
    // Bash: a nonzero exit code first, then the output, timeout and truncation messages, each on
    // its own line; an exit code of zero is not shown.
    if (name == "Bash") {
        if (int_member(r, "exit_code", &n) && n != 0)
            out = string_printf("Exit code: %lld", n);
        if (const std::string *s = string_member(r, "output"))
            add_line_piece(out, *s);
        if (const std::string *s = string_member(r, "timeout_error"))
            add_line_piece(out, *s);
        if (const std::string *s = string_member(r, "truncation_warning"))
            add_line_piece(out, *s);
        return out;
    }
    if (name == "Edit" || name == "MultiEdit") {
        // Edit: an unsuccessful result falls back to the generic summary; otherwise the message is
        // used, or a change count, so 3 replacements with 1 already applied give "Made 3 changes
        // (1 already applied)".
        if (!status_is(r, "success"))
            return generic_summary(r);
        const std::string *msg = string_member(r, "message");
        if (msg && !msg->empty())
            out = *msg;
        else if (int_member(r, "replacements", &n) || int_member(r, "total_replacements", &n)) {
            out = string_printf("Made %lld change%s", n, n == 1 ? "" : "s");
            if (int_member(r, "already_applied", &m) && m > 0)
                out += string_printf(" (%lld already applied)", m);
        } else
            out = "Success";
        if (const std::string *w = string_member(r, "warning"); w && !w->empty())
            add_line_piece(out, "Warning: " + *w);
        return out;
    }
    if (name == "Write")
        return status_is(r, "success") ? "Success" : generic_summary(r);
    if (name == "Read") {
        if (const std::string *s = string_member(r, "content"); s && !s->empty())
            out = *s;
        if (const std::string *s = string_member(r, "notice"); s && !s->empty())
            add_line_piece(out, *s);
        return out;
    }
    if (name == "Grep") {
        if (!int_member(r, "match_count", &n))
            return generic_summary(r);
        // With match_count 3 and total_matches 50 this gives "Found 3/50 matches (showing first
        // 3)"; without a larger total it reports the total, or the count alone.
        if (int_member(r, "total_matches", &m) && m > n)
            out = string_printf("Found %lld/%lld matches (showing first %lld)", n, m, n);
        else {
            long long total = int_member(r, "total_matches", &m) ? m : n;
            out = string_printf("Found %lld match%s", total, total == 1 ? "" : "es");
        }
        auto it = r.find("matches");
        if (it != r.end() && it->is_array()) {
            // At most min(match_count, 10) elements are listed; non-string elements use up a place
            // but print nothing, and elements past the limit are counted on a last line.
            size_t limit = size_t(std::clamp<long long>(n, 0, 10));
            size_t shown = 0;
            for (const Json &x : *it) {
                if (shown >= limit)
                    break;
                if (x.is_string())
                    out += "\n  " + x.get<std::string>();
                ++shown;
            }
            if (it->size() > limit)
                out += string_printf("\n  ... and %zu more", it->size() - limit);
        }
        return out;
    }
    if (name == "Glob") {
        auto it = r.find("files");
        if (it == r.end() || !it->is_array())
            return generic_summary(r);
        size_t count = it->size();
        // Twelve files give "Found 12 files (showing first 10)" followed by the first ten names;
        // non-string entries are counted but not printed.
        out = count > 10 ? string_printf("Found %zu files (showing first %d)", count, 10)
                         : string_printf("Found %zu file%s", count, count == 1 ? "" : "s");
        size_t shown = 0;
        for (const Json &f : *it) {
            if (shown++ >= 10)
                break;
            if (f.is_string())
                out += "\n" + f.get<std::string>();
        }
        return out;
    }
    if (name == "TodoWrite") {
        if (!status_is(r, "success"))
            return out;
        if (int_member(r, "added", &n) && int_member(r, "total", &m))
            return string_printf("Updated todo list: %lld/%lld tasks", n, m);
        return "Todo list updated";
    }
    if (name == "MemoryStore") {
        if (!status_is(r, "success"))
            return out;
        const std::string *k = string_member(r, "kind"), *e = string_member(r, "entity"), *s = string_member(r, "slot");
        if (k && e && s)
            return string_printf("Stored %s memory: %s.%s", k->c_str(), e->c_str(), s->c_str());
        return "Memory stored successfully";
    }
    // Tools not handled above get the generic summary.
    return generic_summary(r);
}

}  // namespace

std::string tui_conversation_tool_result_summary(const char *tool_name, const Json *result, bool is_error) {
    // Order of precedence: a null or missing result, a plain string as it is, then an object's
    // non-null error, its stdout, result and stderr keys, and only then the per-tool summary.
    if (!result || result->is_null())
        return "(no output)";
    if (result->is_string())
        return result->get<std::string>();
    std::string out;
    if (result->is_object()) {
        auto err = result->find("error");
        if (err != result->end() && !err->is_null()) {
            // An error result gets "Error: " before its message, or "(error)" when the message is
            // empty or not a string; a non-error result with an error key shows only the message.
            if (is_error)
                return err->is_string() && !err->get<std::string>().empty() ? "Error: " + err->get<std::string>()
                                                                            : "(error)";
            return err->is_string() ? err->get<std::string>() : "";
        }
        if (const std::string *s = string_member(*result, "stdout"); s && !s->empty())
            out = *s;
        else if (const std::string *r = string_member(*result, "result"))
            out = *r;
        else if (const std::string *e = string_member(*result, "stderr"); e && !e->empty())
            out = "Error: " + *e;
        else
            out = by_tool(tool_name ? tool_name : "", *result);
    } else {
        out = generic_summary(*result);
    }
    // Trailing newlines are trimmed, so the entry does not end in blank rows.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string tui_conversation_fold_lines(const std::string &text, int max_lines) {
    size_t pos = 0;
    // Steps past max_lines newlines; text with fewer lines is returned unchanged.
    for (int i = 0; i < max_lines; ++i) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return text;
        pos = nl + 1;
    }
    // Text of exactly max_lines lines that ends in a newline also stays whole.
    if (pos >= text.size())
        return text;
    // The rest is counted as 1 plus each newline after pos, less a final newline: "a\nb\nc\nd"
    // keeping 2 lines reports 2 more lines, and "a\nb\nc\n" reports 1.
    size_t more = 1;
    for (size_t i = pos; i < text.size(); ++i)
        more += text[i] == '\n';
    if (text.back() == '\n')
        --more;
    return text.substr(0, pos) + string_printf("\xE2\x80\xA6 %zu more line%s", more, more == 1 ? "" : "s");
}

int tui_populate_from_conversation(TuiState *tui, ConversationState *state) {
    if (!tui || !state) {
        LOG_ERROR("[TUI] Invalid parameters to tui_populate_from_conversation");
        return -1;
    }
    int users = 0, assistants = 0, calls = 0, results = 0;
    // One redraw at the end, not one per line.
    bool was_processing = tui->conv.processing_messages;
    tui->conv.processing_messages = true;
    // Restore puts the flag back on every return, the failed lock included, so a replay never
    // leaves redraws held off.
    struct Restore {
        TuiState *t;
        bool v;
        ~Restore() { t->conv.processing_messages = v; }
    } restore{tui, was_processing};
    ConversationLock lock(state);
    // Returns -1 without adding any lines when the conversation lock cannot be taken.
    if (!lock.locked())
        return -1;
    LOG_INFO("[TUI] Populating conversation from state with %zu messages", state->messages.size());
    for (const InternalMessage &m : state->messages) {
        if (m.role == MESSAGE_ROLE_ASSISTANT) {
            // An assistant message made only of tool calls still gets an empty assistant line
            // after its calls; a message with no contents gets none.
            bool all_calls = !m.contents.empty();
            for (const InternalContent &c : m.contents) {
                if (c.type == CONTENT_TEXT) {
                    all_calls = false;
                    // Reasoning is added before the text of the same content block and starts out
                    // folded.
                    if (!c.reasoning_content.empty())
                        tui_add_conversation_line(tui, tui_icon_reasoning_open(), c.reasoning_content.c_str(), 13);
                    if (!c.text.empty()) {
                        tui_add_conversation_line(tui, tui_icon_assistant(), c.text.c_str(), 4);
                        ++assistants;
                    }
                } else if (c.type == CONTENT_TOOL_CALL) {
                    if (c.tool_name.empty())
                        continue;
                    std::string prefix = std::string(tui_icon_tool()) + " " + c.tool_name;
                    std::string details = get_tool_details(c.tool_name.c_str(), c.tool_input);
                    // The prefix is cut to 127 bytes with utf8_head before it is added.
                    tui_add_conversation_line(tui, std::string(utf8_head(prefix, 127)).c_str(), details.c_str(), 5);
                    ++calls;
                } else {
                    all_calls = false;
                }
            }
            if (all_calls)
                tui_add_conversation_line(tui, tui_icon_assistant(), "", 4);
        } else if (m.role == MESSAGE_ROLE_USER) {
            // A user message that carries any tool result shows only its results and none of its
            // text; a message without results shows only its non-empty texts.
            bool has_results = false;
            for (const InternalContent &c : m.contents)
                has_results = has_results || c.type == CONTENT_TOOL_RESULT;
            for (const InternalContent &c : m.contents) {
                if (!has_results && c.type == CONTENT_TEXT && !c.text.empty()) {
                    tui_add_conversation_line(tui, tui_icon_user(), c.text.c_str(), 3);
                    ++users;
                } else if (has_results && c.type == CONTENT_TOOL_RESULT) {
                    const char *name = c.tool_name.empty() ? "tool" : c.tool_name.c_str();
                    std::string prefix =
                        std::string(c.is_error ? tui_icon_error() : tui_icon_success()) + " " + name;
                    // Each summary is limited to TUI_TOOL_RESULT_MAX_LINES lines before it is
                    // added, with the rest counted on a last line.
                    std::string summary = tui_conversation_fold_lines(
                        tui_conversation_tool_result_summary(name, &c.tool_result, c.is_error), TUI_TOOL_RESULT_MAX_LINES);
                    tui_add_conversation_line(tui, prefix.c_str(), summary.c_str(), c.is_error ? 6 : 5);
                    ++results;
                }
            }
        }
    }
    LOG_INFO("[TUI] Conversation population complete: %d user, %d assistant, %d tool calls, %d tool responses",
             users, assistants, calls, results);
    return 0;
}
