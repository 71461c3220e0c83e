#pragma once
// A bump allocator for groups of short-lived allocations (one model reply, one
// request) that end together. Nothing is freed one by one; the whole block is
// wiped when the arena ends, because such groups hold keys and reply texts.

#include <cstddef>
#include <memory>

struct Arena {
    std::unique_ptr<std::byte[]> owned;  // the block when arena_create allocated it
    std::byte *buffer = nullptr;         // the block in use (owned or the caller's)
    size_t used = 0;                     // bytes handed out, alignment padding included
    size_t capacity = 0;                 // size of the block

    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    Arena(Arena &&other) noexcept;
    Arena &operator=(Arena &&other) noexcept;
    // Wipes the block, as arena_destroy does.
    ~Arena();
};

using ArenaPtr = std::unique_ptr<Arena>;

// Makes arena serve the caller's block (which must outlive the arena and is wiped
// when the arena ends). A block needs a non-zero capacity and vice versa; both absent
// gives an empty arena. 0, or -1 (arena left empty) for a block without capacity or
// a capacity without block.
int arena_init(Arena *arena, void *buffer, size_t capacity);
// A new arena owning a block of capacity bytes; nullptr for capacity 0 or when memory
// runs out.
ArenaPtr arena_create(size_t capacity);
// size bytes at the next 8-byte-aligned address; nullptr when they do not fit (the
// alignment padding stays counted in used even then) or the arena has no block.
void *arena_alloc(Arena *arena, size_t size);
// Wipes the whole block with zeros the compiler may not drop, frees it when owned and
// leaves the arena empty. Accepts nullptr. The record itself belongs to its owner.
void arena_destroy(Arena *arena);
