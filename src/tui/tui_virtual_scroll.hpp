#pragma once
// Virtual scrolling for the conversation view: every entry has a height in
// screen rows, and the view is a window onto the sum of them. The heights live
// in a Fenwick tree, so finding the entry at a row, the first row of an entry
// and changing one height all cost O(log n): a conversation of ten thousand
// entries scrolls, streams and redraws as cheaply as one of ten.
//
// Entries are laid out into rows of styled text (ScreenRow) by a pure
// function; the rows of recently drawn entries are kept in a small cache keyed
// by the entry's generation (a number given out once per text an entry ever
// holds) and by everything else the drawing depends on. A generation is never
// reused, so an entry freed and another created in its place can never be
// shown with the old drawing.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tui/tui_render.hpp"

// Rows of styled text, as the markdown renderer lays them out.
using ScreenRows = std::vector<RenderRow>;

// Heights of n entries with prefix sums.
class HeightIndex {
  public:
    void clear();
    // Appends an entry of the given height; returns its index.
    size_t push_back(int height);
    void set(size_t index, int height);
    int height(size_t index) const { return heights_[index]; }
    size_t size() const { return heights_.size(); }
    // First row of entry index (sum of the heights before it).
    int64_t start(size_t index) const;
    int64_t total() const { return total_; }
    // The entry holding row line (clamped into the content) and the row within
    // it. With no entries: {0, 0}. Entries of height 0 are never returned for
    // a row inside the content.
    struct Position {
        size_t entry = 0;
        int row = 0;
    };
    Position find(int64_t line) const;

  private:
    void add(size_t index, int64_t delta);
    std::vector<int> heights_;
    std::vector<int64_t> tree_;  // Fenwick tree, 1-based
    int64_t total_ = 0;
};

// Rows of recently laid-out entries, least recently used dropped first once
// more than max_rows rows are held.
class RowCache {
  public:
    explicit RowCache(size_t max_rows = 20000) : max_rows_(max_rows) {}
    // The rows stored under key, or nullptr.
    std::shared_ptr<const ScreenRows> get(const std::string &key);
    void put(const std::string &key, std::shared_ptr<const ScreenRows> rows);
    void clear();
    size_t rows_held() const { return rows_held_; }

  private:
    struct Item {
        std::string key;
        std::shared_ptr<const ScreenRows> rows;
    };
    std::list<Item> lru_;  // front: most recent
    std::unordered_map<std::string, std::list<Item>::iterator> index_;
    size_t rows_held_ = 0;
    size_t max_rows_;
};


// The rows of a body that is still arriving, extended chunk by chunk.
struct StreamRows {
    ScreenRows rows;
    int col = 0;            // display column after the last character
    std::string pending;    // an incomplete UTF-8 sequence at the end of what arrived
    int width = 0;          // wrap width the rows were made for
    int16_t pair = 1;
    uint8_t attrs = 0;
};

struct ConversationEntry {
    std::string prefix;
    std::string text;
    int color_type = 1;
    // Given out once per text this entry ever holds (new entry, appended chunk):
    // the key of its cached drawing.
    uint64_t generation = 0;
    int64_t drawn_start = -1;  // first row when last drawn (keeps the view anchored on resize)
    bool streaming = false;
    bool folded = false;       // a reasoning block shown folded
    bool measured = false;     // height comes from a real layout, not an estimate
    int content_rows = 0;      // rows of the drawing before folding
    std::unique_ptr<StreamRows> stream;
};

struct ConversationView {
    std::vector<ConversationEntry> entries;
    HeightIndex heights;
    RowCache cache;
    uint64_t next_generation = 1;
    int64_t scroll_offset = 0;
    int64_t last_assistant_line = -1;
    int stream_entry_index = -1;
    bool follow_bottom = true;
    bool show_tool_calls = true;
    bool wrap_enabled = true;
    int hscroll = 0;            // columns scrolled sideways while words do not wrap
    int response_style = 0;
    int thinking_preview_lines = 9;
    int width = 80;             // the width heights were measured at
    int viewport_height = 1;
    bool needs_redraw = true;   // the viewport must be drawn again
    bool processing_messages = false;
    uint64_t style_epoch = 0;   // bumped on a theme change: every cached drawing is stale
};

// Columns entries are laid out at: the view's own while words wrap, else
// TUI_UNWRAPPED_WIDTH (lines run on and the view scrolls sideways).
inline constexpr int TUI_UNWRAPPED_WIDTH = 4096;
inline int conversation_layout_width(const ConversationView &v, int view_columns) {
    return v.wrap_enabled ? view_columns : TUI_UNWRAPPED_WIDTH;
}

