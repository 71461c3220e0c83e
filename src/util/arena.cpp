#include "util/arena.hpp"

#include <cstdint>
#include <new>
#include <string.h>
#include <utility>

Arena::Arena(Arena &&other) noexcept
    : owned(std::move(other.owned)), buffer(std::exchange(other.buffer, nullptr)),
      used(std::exchange(other.used, 0)), capacity(std::exchange(other.capacity, 0)) {}

Arena &Arena::operator=(Arena &&other) noexcept {
    if (this == &other)
        return *this;
    arena_destroy(this);
    owned = std::move(other.owned);
    buffer = std::exchange(other.buffer, nullptr);
    used = std::exchange(other.used, 0);
    capacity = std::exchange(other.capacity, 0);
    return *this;
}

Arena::~Arena() { arena_destroy(this); }

int arena_init(Arena *arena, void *buffer, size_t capacity) {
    if (!arena)
        return -1;
    arena_destroy(arena);
    if ((buffer == nullptr) != (capacity == 0))
        return -1;
    arena->buffer = static_cast<std::byte *>(buffer);
    arena->capacity = capacity;
    arena->used = 0;
    return 0;
}

ArenaPtr arena_create(size_t capacity) {
    if (capacity == 0)
        return nullptr;
    // Allocation failure is an ordinary "none" result here, not an exception
    // that would cross into callers written without them.
    try {
        ArenaPtr arena = std::make_unique<Arena>();
        // No value-initialisation: the block may be large, and nothing is read
        // before it is handed out and written.
        arena->owned = std::make_unique_for_overwrite<std::byte[]>(capacity);
        arena->buffer = arena->owned.get();
        arena->capacity = capacity;
        return arena;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *arena_alloc(Arena *arena, size_t size) {
    if (!arena || !arena->buffer)
        return nullptr;
    // Align the address, not the offset: a caller's block may start anywhere.
    uintptr_t addr = reinterpret_cast<uintptr_t>(arena->buffer) + arena->used;
    size_t pad = (8 - addr % 8) % 8;
    size_t left = arena->capacity - arena->used;
    if (pad > left) {
        // Never let used pass capacity: the free-space arithmetic below is unsigned.
        arena->used = arena->capacity;
        return nullptr;
    }
    arena->used += pad;
    if (size > arena->capacity - arena->used)
        return nullptr;
    void *p = arena->buffer + arena->used;
    arena->used += size;
    return p;
}

void arena_destroy(Arena *arena) {
    if (!arena)
        return;
    if (arena->buffer && arena->capacity > 0)
        explicit_bzero(arena->buffer, arena->capacity);
    arena->owned.reset();
    arena->buffer = nullptr;
    arena->used = 0;
    arena->capacity = 0;
}
