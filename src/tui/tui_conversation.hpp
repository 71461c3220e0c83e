#pragma once
// The conversation view: every line the full screen shows above the input box
// (user input, answers, reasoning, tool calls and results, notices) as a list
// of entries, laid out into rows by a pure function and drawn only where they
// are visible (see tui_virtual_scroll.hpp for the bookkeeping).
//
// An entry whose text is still streaming in keeps its own growing rows: a
// chunk is wrapped onto the end of them, so a token costs the size of the
// token, never a new layout of the whole answer. When the stream ends the
// entry is laid out again once, with its markdown.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tui/tui_virtual_scroll.hpp"

struct TuiState;
struct ConversationState;

// The message types of an entry, from its prefix.
enum ConversationMessageType {
    CONV_MSG_PLAIN = 0,
    CONV_MSG_USER = 1,
    CONV_MSG_ASSISTANT = 2,
    CONV_MSG_TOOL = 3,
    CONV_MSG_SYSTEM = 4,
    CONV_MSG_REASONING = 5,
    CONV_MSG_NONE = 6,
};

// What the pure layout of one entry needs besides the entry.
struct EntryLayoutContext {
    int width = 80;
    int response_style = 0;
    int thinking_preview_lines = 9;
    bool show_tool_calls = true;
    std::string display_prefix;  // the prefix as shown ("└─ " for a repeated tool)
};

ConversationMessageType tui_conversation_get_message_type(const std::string &prefix);

// Rows for one entry at ctx.width, folding applied. Pure: no terminal needed.
ScreenRows tui_conversation_layout_entry(const ConversationEntry &entry, const EntryLayoutContext &ctx);

// ---- the view (interface thread only) ----

// Adds a line; spacing entries go in between as the message types ask.
void tui_add_conversation_line(TuiState *tui, const char *prefix, const char *text, int color_type);
// Appends a streamed chunk to the last entry (a new assistant entry when there is none).
void tui_update_last_conversation_line(TuiState *tui, const char *text);
// Appends to entry index (the streaming entry); other entries get a new layout.
void tui_update_conversation_entry(TuiState *tui, int index, const char *text);
void tui_conversation_end_streaming(TuiState *tui);
// Removes every entry and forgets every cached drawing.
void tui_conversation_free_entries(TuiState *tui);
// Flips the fold of a reasoning entry; the new folded flag, or -1.
int tui_conversation_toggle_fold(TuiState *tui, int index);
// Lines of a tool result shown in the conversation; the rest is summed up in
// one line (the whole result stays in the conversation for the model).
inline constexpr int TUI_TOOL_RESULT_MAX_LINES = 12;
// The first max_lines lines of text and a line saying how many more there
// are ("… 12 more lines").
std::string tui_conversation_fold_lines(const std::string &text, int max_lines);
// Replays a stored conversation into entries; 0 or -1.
int tui_populate_from_conversation(TuiState *tui, ConversationState *state);
// The one-paragraph summary of a tool result shown when a conversation is replayed.
std::string tui_conversation_tool_result_summary(const char *tool_name, const nlohmann::ordered_json *result,
                                                 bool is_error);

// The rows entry index is drawn with now (its height brought up to date), or
// nullptr for an index out of range.
std::shared_ptr<const ScreenRows> tui_conversation_entry_rows(TuiState *tui, size_t index);
// Entries whose height comes from a real layout (the rest carry a guess).
size_t tui_conversation_measured_count(const TuiState *tui);

// Every cached drawing and height is stale (width, style, theme changed).
void tui_virtual_invalidate_heights(TuiState *tui);
void tui_virtual_scroll_by(TuiState *tui, int64_t delta);
void tui_virtual_scroll_to(TuiState *tui, int64_t line);
void tui_virtual_scroll_to_bottom(TuiState *tui);
void tui_virtual_scroll_to_top(TuiState *tui);
int64_t tui_virtual_max_scroll(TuiState *tui);
// Draws the visible rows into the conversation window (not refreshed), with
// the matches of the last search and the VISUAL selection marked.
void tui_virtual_render_viewport(TuiState *tui);

// Columns entries are laid out at now (conversation_layout_width).
int tui_conversation_layout_width(const TuiState *tui);
// Turns word wrap on or off: every entry is laid out again and the
// sideways scroll starts over. False when it already was so.
bool tui_conversation_set_wrap(TuiState *tui, bool on);
// Scrolls so that the last assistant answer starts at the top (only while
// following the bottom).
void tui_scroll_to_last_assistant(TuiState *tui);
