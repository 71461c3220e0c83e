/*
 * Checks the arena allocator, which hands out a fixed block front to back and starts each request
 * at the next 8-byte-aligned address. The alignment padding is charged to used even when the
 * request is then refused. The tests cover arenas made by arena_create and arenas laid over a
 * caller's block, and the argument rules of arena_init. They also check that arena_destroy and the
 * destructor wipe the whole block, and that a move hands the block over while wiping the target's
 * old one.
 */
#include "util/arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// Gives the byte distance from the arena's buffer start, so placement can be checked wherever the
// block lies in memory.
size_t offset_of(const Arena &a, const void *p) {
    return static_cast<size_t>(static_cast<const std::byte *>(p) - a.buffer);
}

bool all_zero(const std::byte *p, size_t n) {
    return std::all_of(p, p + n, [](std::byte b) { return b == std::byte{0}; });
}

TEST(Arena, SixteenBytesServeTwoAlignedRequestsThenRefuse) {
    ArenaPtr a = arena_create(16);
    ASSERT_TRUE(a);
    void *first = arena_alloc(a.get(), 5);
    void *second = arena_alloc(a.get(), 5);
    ASSERT_TRUE(first && second);
    // The first 5 bytes take offsets 0 to 4, and the second request is padded up to the aligned
    // offset 8, ending at used 13.
    EXPECT_EQ(offset_of(*a, first), 0u);
    EXPECT_EQ(offset_of(*a, second), 8u);
    EXPECT_EQ(a->used, 13u);
    // The next aligned offset is 16, so 3 bytes of padding fill the arena and no room is left for
    // even one byte.
    EXPECT_EQ(arena_alloc(a.get(), 1), nullptr);
    EXPECT_EQ(a->used, 16u) << "padding is counted even when the request fails";
}

TEST(Arena, AlignsTheAddressOfACallersBlock) {
    alignas(8) std::byte block[64];
    Arena a;
    ASSERT_EQ(arena_init(&a, block + 1, 40), 0);
    void *p = arena_alloc(&a, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // block is 8-aligned, so a buffer at block + 1 is 1 past an aligned address: 7 bytes of
    // padding reach block + 8, giving offset 7 and used 7 + 3 = 10.
    EXPECT_EQ(offset_of(a, p), 7u);
    EXPECT_EQ(a.used, 10u);
    // The next aligned address is offset 15 (block + 16): 25 bytes are left there.
    EXPECT_EQ(arena_alloc(&a, 26), nullptr);
    // The refused 26-byte request has still moved used up to the aligned offset 15.
    EXPECT_EQ(a.used, 15u);
    void *q = arena_alloc(&a, 25);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(offset_of(a, q), 15u);
    // 25 bytes placed at offset 15 end exactly at capacity 40.
    EXPECT_EQ(a.used, 40u);
}

TEST(Arena, PaddingLargerThanTheRestNeverPassesCapacity) {
    alignas(8) std::byte block[16];
    Arena a;
    ASSERT_EQ(arena_init(&a, block + 1, 4), 0);  // 7 bytes of padding needed, 4 left
    EXPECT_EQ(arena_alloc(&a, 1), nullptr);
    // used stops at capacity 4 instead of taking all 7 padding bytes, and a second refusal leaves
    // it there.
    EXPECT_EQ(a.used, a.capacity);
    EXPECT_EQ(arena_alloc(&a, 1), nullptr);
    EXPECT_EQ(a.used, a.capacity);
}

TEST(Arena, InitWantsBlockAndCapacityTogether) {
    std::byte block[8];
    Arena a;
    EXPECT_EQ(arena_init(&a, block, 0), -1);
    EXPECT_EQ(arena_init(&a, nullptr, 8), -1);
    EXPECT_EQ(a.buffer, nullptr);
    EXPECT_EQ(arena_alloc(&a, 1), nullptr);
    // A null block with zero capacity is accepted as an empty arena that refuses every request.
    EXPECT_EQ(arena_init(&a, nullptr, 0), 0);
    EXPECT_EQ(arena_alloc(&a, 1), nullptr);
    EXPECT_EQ(arena_init(nullptr, block, 8), -1);
    EXPECT_EQ(arena_create(0), nullptr);
}

TEST(Arena, DestroyAndDestructorWipeTheBlock) {
    std::byte block[32];
    {
        Arena a;
        ASSERT_EQ(arena_init(&a, block, sizeof block), 0);
        auto *secret = static_cast<char *>(arena_alloc(&a, 12));
        ASSERT_NE(secret, nullptr);
        std::memcpy(secret, "sk-secret-01", 12);
        arena_destroy(&a);
        // All 32 bytes are zero, not only the 12 that were handed out.
        EXPECT_TRUE(all_zero(block, sizeof block));
        EXPECT_EQ(a.buffer, nullptr);
        EXPECT_EQ(a.capacity, 0u);
        EXPECT_EQ(arena_alloc(&a, 1), nullptr);
        arena_destroy(&a);  // twice is harmless
    }
    // Refills the block with a non-zero pattern, so the next check sees only the destructor's
    // wiping.
    std::memset(block, 0x5a, sizeof block);
    {
        Arena a;
        ASSERT_EQ(arena_init(&a, block, sizeof block), 0);
        std::memcpy(arena_alloc(&a, 12), "sk-secret-02", 12);
    }
    EXPECT_TRUE(all_zero(block, sizeof block)) << "the destructor must wipe too";
    arena_destroy(nullptr);
}

TEST(Arena, MoveHandsOverTheBlock) {
    ArenaPtr a = arena_create(32);
    ASSERT_TRUE(a);
    std::byte *block = a->buffer;
    ASSERT_NE(arena_alloc(a.get(), 8), nullptr);

    // Move construction carries buffer and used across and leaves the source's buffer null, so the
    // source refuses requests.
    Arena moved = std::move(*a);
    EXPECT_EQ(a->buffer, nullptr);
    EXPECT_EQ(arena_alloc(a.get(), 1), nullptr);
    EXPECT_EQ(moved.buffer, block);
    EXPECT_EQ(moved.used, 8u);
    void *p = arena_alloc(&moved, 8);
    // The new block follows at offset 8, which shows that used carried over.
    EXPECT_EQ(p, block + 8);

    std::byte other[16];
    std::memset(other, 0x5a, sizeof other);
    Arena target;
    ASSERT_EQ(arena_init(&target, other, sizeof other), 0);
    target = std::move(moved);  // the block it held is wiped before taking the new one
    EXPECT_TRUE(all_zero(other, sizeof other));
    EXPECT_EQ(target.buffer, block);
}

}  // namespace
