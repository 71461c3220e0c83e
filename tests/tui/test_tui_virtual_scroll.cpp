#include "tui/tui_virtual_scroll.hpp"

#include <gtest/gtest.h>

#include <random>

// The Fenwick index must agree with plain prefix sums under any sequence of
// appends and changes, zero heights included.
TEST(HeightIndex, AgreesWithPrefixSums) {
    std::mt19937 rng(7);
    HeightIndex index;
    std::vector<int> plain;
    for (int step = 0; step < 3000; ++step) {
        if (plain.empty() || rng() % 3 != 0) {
            int h = int(rng() % 6);  // zeros are hidden lines
            index.push_back(h);
            plain.push_back(h);
        } else {
            size_t i = rng() % plain.size();
            int h = int(rng() % 40);
            index.set(i, h);
            plain[i] = h;
        }
    }
    int64_t sum = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(index.start(i), sum) << i;
        for (int r = 0; r < plain[i]; ++r) {
            HeightIndex::Position p = index.find(sum + r);
            ASSERT_EQ(p.entry, i) << "line " << sum + r;
            ASSERT_EQ(p.row, r);
        }
        sum += plain[i];
    }
    EXPECT_EQ(index.total(), sum);
}

TEST(HeightIndex, EdgesOfTheContent) {
    HeightIndex index;
    EXPECT_EQ(index.find(5).entry, 0u);
    index.push_back(3);
    index.push_back(2);
    index.push_back(0);
    EXPECT_EQ(index.find(-1).entry, 0u);
    HeightIndex::Position past = index.find(100);
    EXPECT_EQ(past.entry, 1u);  // the last entry with a row
    EXPECT_EQ(past.row, 1);
}

TEST(RowCache, DropsLeastRecentlyUsedBeyondItsRows) {
    RowCache cache(10);
    auto rows = [](size_t n) { return std::make_shared<const ScreenRows>(n); };
    cache.put("a", rows(4));
    cache.put("b", rows(4));
    ASSERT_NE(cache.get("a"), nullptr);  // "a" is now the most recent
    cache.put("c", rows(4));             // 12 rows: "b" goes
    EXPECT_EQ(cache.get("b"), nullptr);
    EXPECT_NE(cache.get("a"), nullptr);
    EXPECT_NE(cache.get("c"), nullptr);
    EXPECT_EQ(cache.rows_held(), 8u);
    cache.put("huge", rows(50));  // larger than the budget: kept alone
    EXPECT_NE(cache.get("huge"), nullptr);
    EXPECT_EQ(cache.rows_held(), 50u);
    cache.clear();
    EXPECT_EQ(cache.get("huge"), nullptr);
}
