#include "http/array_resize.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/logger.hpp"
#include "support/log_capture.hpp"

namespace {

constexpr size_t HALF = (size_t)1 << 63;

// Each failure must log its reason; the log goes to a temporary file.
class ArrayResizeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(log_.ok()); }
    // The log written since the last call.
    std::string new_log() {
        std::string all = log_.peek();
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }

    LogCapture log_{LOG_LEVEL_DEBUG};
    size_t seen_ = 0;
};

struct CapacityCase {
    const char *name;
    size_t current;
    size_t needed;
    std::optional<GrowthConfig> config;
    int rc;
    size_t expected;      // when rc == 0
    const char *message;  // logged when rc == -1
};

TEST_F(ArrayResizeTest, CalculateCapacity) {
    const GrowthConfig doubling_from_10{10, 0, GROWTH_DOUBLING, 0};
    const GrowthConfig doubling_max_100{0, 100, GROWTH_DOUBLING, 0};
    const GrowthConfig additive{0, 0, GROWTH_ADDITIVE, 0};
    const GrowthConfig additive_10{0, 0, GROWTH_ADDITIVE, 10};
    const GrowthConfig additive_from_5_by_10{5, 0, GROWTH_ADDITIVE, 10};
    const GrowthConfig hybrid{0, 0, GROWTH_HYBRID, 0};
    const GrowthConfig hybrid_1000{0, 0, GROWTH_HYBRID, 1000};
    const GrowthConfig hybrid_500{0, 0, GROWTH_HYBRID, 500};
    const GrowthConfig unknown{0, 0, 7, 0};
    const CapacityCase cases[] = {
        // Default: start at 8, doubling, unlimited.
        {"default first", 0, 1, std::nullopt, 0, 8, nullptr},
        {"default exact start", 0, 8, std::nullopt, 0, 8, nullptr},
        {"default past start", 0, 9, std::nullopt, 0, 16, nullptr},
        {"default doubles", 8, 9, std::nullopt, 0, 16, nullptr},
        {"default doubles until enough", 5, 100, std::nullopt, 0, 160, nullptr},
        {"enough already", 10, 5, std::nullopt, 0, 10, nullptr},
        {"enough exactly", 10, 10, std::nullopt, 0, 10, nullptr},
        {"needed 0", 4, 0, std::nullopt, -1, 0, "[array_resize] needed_capacity is 0"},
        {"doubling overflow", HALF, HALF + 1, std::nullopt, -1, 0,
         "[array_resize] capacity doubling would overflow: 9223372036854775808"},
        {"doubling reaches 2^63", HALF / 2, HALF, std::nullopt, 0, HALF, nullptr},
        {"doubling passes 2^63", HALF / 2, HALF + 1, std::nullopt, -1, 0,
         "[array_resize] capacity growth would overflow"},
        // Doubling with a start and a maximum.
        {"doubling from initial", 0, 25, doubling_from_10, 0, 40, nullptr},
        {"raised to initial", 3, 4, doubling_from_10, 0, 10, nullptr},
        {"cut to maximum", 60, 70, doubling_max_100, 0, 100, nullptr},
        {"over maximum", 0, 101, doubling_max_100, -1, 0,
         "[array_resize] needed_capacity 101 exceeds max_capacity 100"},
        // Additive.
        {"additive first step", 0, 1, additive, 0, 4096, nullptr},
        {"additive several steps", 0, 5000, additive, 0, 8192, nullptr},
        {"additive from current", 100, 101, additive, 0, 4196, nullptr},
        {"additive own step", 0, 25, additive_10, 0, 30, nullptr},
        {"additive from initial", 0, 26, additive_from_5_by_10, 0, 35, nullptr},
        {"additive overflow", SIZE_MAX - 5, SIZE_MAX, additive_10, -1, 0,
         "[array_resize] additive growth would overflow"},
        // Hybrid.
        {"hybrid start", 0, 1, hybrid, 0, 256, nullptr},
        {"hybrid start takes needed", 0, 300, hybrid, 0, 300, nullptr},
        {"hybrid start takes increment", 0, 300, hybrid_1000, 0, 1000, nullptr},
        {"hybrid doubles", 100, 150, hybrid, 0, 200, nullptr},
        {"hybrid takes needed", 100, 300, hybrid, 0, 300, nullptr},
        {"hybrid takes current + increment", 100, 150, hybrid_500, 0, 600, nullptr},
        {"hybrid above 2^63 adds", HALF, HALF + 1, hybrid, 0, HALF + 4096, nullptr},
        {"hybrid above 2^63 never short", HALF, HALF + 5000, hybrid, 0, HALF + 5000, nullptr},
        {"hybrid overflow", SIZE_MAX - 10, SIZE_MAX, hybrid, -1, 0, "[array_resize] hybrid growth would overflow"},
        {"unknown strategy", 1, 2, unknown, -1, 0, "[array_resize] unknown growth strategy: 7"},
    };
    for (const CapacityCase &c : cases) {
        size_t out = 12345;
        int rc = calculate_capacity(c.current, c.needed, c.config ? &*c.config : nullptr, &out);
        std::string log = new_log();
        EXPECT_EQ(rc, c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.expected) << c.name;
            EXPECT_GE(out, c.needed) << c.name;
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
        }
    }
    EXPECT_EQ(calculate_capacity(0, 1, nullptr, nullptr), -1);
    EXPECT_NE(new_log().find("[array_resize] new_capacity pointer is NULL"), std::string::npos);
}

TEST_F(ArrayResizeTest, EnsureCapacityGrowsVectorsKeepingContents) {
    std::vector<int> v = {1, 2, 3};
    v.shrink_to_fit();
    ASSERT_EQ(array_ensure_capacity(&v, 4), 0);
    EXPECT_EQ(v.capacity(), 8u);  // 3 doubled, raised to the default start of 8
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(new_log().find("[array_resize] resized array: capacity 3 -> 8 (32 bytes)"), std::string::npos);

    ASSERT_EQ(array_ensure_capacity(&v, 8), 0);  // already enough: nothing logged
    EXPECT_EQ(v.capacity(), 8u);
    EXPECT_EQ(new_log().find("resized"), std::string::npos);

    const GrowthConfig additive{0, 0, GROWTH_ADDITIVE, 5};
    ASSERT_EQ(array_ensure_capacity(&v, 9, &additive), 0);
    EXPECT_EQ(v.capacity(), 13u);

    const GrowthConfig capped{0, 20, GROWTH_DOUBLING, 0};
    ASSERT_EQ(array_ensure_capacity(&v, 21, &capped), -1);
    EXPECT_EQ(v.capacity(), 13u);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));

    std::vector<int> empty;
    ASSERT_EQ(array_ensure_capacity(&empty, 1), 0);
    EXPECT_EQ(empty.capacity(), 8u);

    EXPECT_EQ(array_ensure_capacity<int>(nullptr, 1), -1);
    EXPECT_NE(new_log().find("[array_resize] ptr is NULL"), std::string::npos);

    // A count whose byte size does not fit in size_t is refused before any allocation.
    std::vector<std::array<char, 1 << 20>> big;
    EXPECT_EQ(array_ensure_capacity(&big, (SIZE_MAX >> 20) + 1), -1);
    EXPECT_EQ(big.capacity(), 0u);
    EXPECT_NE(new_log().find("[array_resize] size calculation overflow: "), std::string::npos);
}

TEST_F(ArrayResizeTest, BufferReserve) {
    std::string buf = "hello world";
    ASSERT_EQ(buffer_reserve(&buf, 100), 0);
    EXPECT_GE(buf.capacity(), 100u);
    EXPECT_EQ(buf, "hello world");
    EXPECT_NE(new_log().find("[array_resize] resized buffer: "), std::string::npos);

    size_t cap = buf.capacity();
    ASSERT_EQ(buffer_reserve(&buf, cap), 0);  // equal: nothing happens
    EXPECT_EQ(new_log().find("resized"), std::string::npos);

    ASSERT_EQ(buffer_reserve(&buf, 5), 0);  // shrinking cuts the contents
    EXPECT_EQ(buf, "hello");
    EXPECT_LT(buf.capacity(), cap);

    EXPECT_EQ(buffer_reserve(&buf, 0), -1);
    EXPECT_EQ(buf, "hello");
    EXPECT_NE(new_log().find("[array_resize] new_capacity is 0"), std::string::npos);
    EXPECT_EQ(buffer_reserve(nullptr, 10), -1);
    EXPECT_NE(new_log().find("[array_resize] ptr is NULL"), std::string::npos);
}

}  // namespace
