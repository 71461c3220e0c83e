/*
 * Keeps each entry's row height twice: in a plain vector, and in a 1-based Fenwick tree whose slot
 * 0 is an unused zero. With the tree, prefix sums, single-height changes and the search from a row
 * to its entry each walk O(log n) nodes, and every writer keeps total_ equal to the sum of the
 * heights. RowCache pairs a list ordered by use with a hash map from key to list node: get moves a
 * hit to the front, and put evicts from the back.
 */
#include "tui/tui_virtual_scroll.hpp"

#include <algorithm>

void HeightIndex::clear() {
    heights_.clear();
    tree_.clear();
    total_ = 0;
}

void HeightIndex::add(size_t index, int64_t delta) {
    // i & (~i + 1) is the lowest set bit of i. Climbing by it from node index + 1 visits every
    // node whose range holds this entry.
    for (size_t i = index + 1; i < tree_.size(); i += i & (~i + 1))
        tree_[i] += delta;
    total_ += delta;
}

size_t HeightIndex::push_back(int height) {
    // Negative heights count as 0, so prefix sums never fall; find's descent relies on that.
    height = std::max(0, height);
    heights_.push_back(height);
    // A Fenwick node i covers (i - lowbit(i), i]: the new node is built from
    // the nodes it covers, so appending costs O(log n).
    size_t i = heights_.size();
    if (tree_.empty())
        tree_.push_back(0);
    int64_t sum = height;
    size_t low = i - (i & (~i + 1));
    // For i = 4: low is 0, so node 4 adds the new height to nodes 3 and 2, which cover 1-based
    // entries 3 and 1..2.
    for (size_t j = i - 1; j > low; j -= j & (~j + 1))
        sum += tree_[j];
    tree_.push_back(sum);
    total_ += height;
    return heights_.size() - 1;
}

void HeightIndex::set(size_t index, int height) {
    if (index >= heights_.size())
        return;
    height = std::max(0, height);
    int64_t delta = int64_t(height) - heights_[index];
    if (delta == 0)
        return;
    heights_[index] = height;
    add(index, delta);
}

int64_t HeightIndex::start(size_t index) const {
    int64_t sum = 0;
    // This sums the heights of entries 0..index-1. An index past the end gives total().
    for (size_t i = std::min(index, heights_.size()); i > 0; i -= i & (~i + 1))
        sum += tree_[i];
    return sum;
}

HeightIndex::Position HeightIndex::find(int64_t line) const {
    Position pos;
    if (heights_.empty() || line < 0)
        return pos;
    if (line >= total_) {
        // Past the end: the last row of the last entry that has one.
        size_t last = heights_.size() - 1;
        // If every height is 0, this ends at entry 0, row 0.
        while (last > 0 && heights_[last] == 0)
            --last;
        pos.entry = last;
        pos.row = std::max(0, heights_[last] - 1);
        return pos;
    }
    // Descend the tree for the first entry whose end passes line.
    size_t idx = 0;
    int64_t remaining = line;
    size_t step = 1;
    // step becomes the largest power of two below tree_.size().
    while (step * 2 < tree_.size())
        step *= 2;
    for (; step > 0; step /= 2) {
        size_t next = idx + step;
        if (next < tree_.size() && tree_[next] <= remaining) {
            idx = next;
            remaining -= tree_[next];
        }
    }
    pos.entry = std::min(idx, heights_.size() - 1);
    pos.row = int(remaining);
    return pos;
}

std::shared_ptr<const ScreenRows> RowCache::get(const std::string &key) {
    auto found = index_.find(key);
    if (found == index_.end())
        return nullptr;
    // splice moves the node without invalidating iterators, so index_ stays correct.
    lru_.splice(lru_.begin(), lru_, found->second);
    return lru_.front().rows;
}

void RowCache::put(const std::string &key, std::shared_ptr<const ScreenRows> rows) {
    if (!rows)
        return;
    auto found = index_.find(key);
    if (found != index_.end()) {
        rows_held_ -= found->second->rows->size();
        lru_.erase(found->second);
        index_.erase(found);
    }
    rows_held_ += rows->size();
    lru_.push_front(Item{key, std::move(rows)});
    index_[key] = lru_.begin();
    // Keep at least the newest item, however large.
    while (rows_held_ > max_rows_ && lru_.size() > 1) {
        rows_held_ -= lru_.back().rows->size();
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
}

void RowCache::clear() {
    lru_.clear();
    index_.clear();
    rows_held_ = 0;
}
