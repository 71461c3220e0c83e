#pragma once
// Capacity growth for the interface's growable arrays and input buffers: one
// policy decides how far to grow, so callers neither grow by one element per
// append nor overflow a size computation.

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

enum GrowthStrategy : int {
    GROWTH_DOUBLING = 0,
    GROWTH_ADDITIVE = 1,
    GROWTH_HYBRID = 2,
};

struct GrowthConfig {
    size_t initial_capacity = 0;  // 0: the strategy's default start
    size_t max_capacity = 0;      // 0: unlimited
    int growth_strategy = GROWTH_DOUBLING;
    size_t increment = 0;         // 0: the strategy's default step
};

// Without a configuration: start at 8, unlimited, doubling.
constexpr GrowthConfig GROWTH_CONFIG_DEFAULT = {8, 0, GROWTH_DOUBLING, 0};

// 0 with *new_capacity >= needed (current itself when it already suffices), or -1
// (logged) for needed 0, a needed count over the maximum, overflow or an unknown strategy.
int calculate_capacity(size_t current, size_t needed, const GrowthConfig *config, size_t *new_capacity);

// Plans growing an array of element_size-byte elements: 0 with *new_count set
// (== current when nothing is to be done), or -1 (logged) on a bad argument,
// a refused capacity or a byte size that overflows.
int array_resize_plan(size_t current, size_t needed, size_t element_size, const GrowthConfig *config,
                      size_t *new_count);
// Log lines for the outcome of a reallocation.
void array_resize_log_grown(size_t old_count, size_t new_count, size_t bytes);
void array_resize_log_failed(size_t bytes);
void array_resize_log_null();

// Makes room for `needed` elements without changing the contents: 0 or -1.
// On failure the vector is unchanged.
template <typename T>
int array_ensure_capacity(std::vector<T> *array, size_t needed, const GrowthConfig *config = nullptr) {
    if (!array) {
        array_resize_log_null();
        return -1;
    }
    size_t old_count = array->capacity();
    if (old_count >= needed)
        return 0;
    size_t new_count = 0;
    if (array_resize_plan(old_count, needed, sizeof(T), config, &new_count) != 0)
        return -1;
    if (new_count == old_count)
        return 0;
    try {
        array->reserve(new_count);
    } catch (const std::bad_alloc &) {
        array_resize_log_failed(new_count * sizeof(T));
        return -1;
    } catch (const std::length_error &) {
        array_resize_log_failed(new_count * sizeof(T));
        return -1;
    }
    array_resize_log_grown(old_count, new_count, new_count * sizeof(T));
    return 0;
}

// Resizes a byte buffer's storage: grows the capacity to at least new_capacity
// keeping the contents, or shrinks it cutting the contents to fit; nothing
// happens when the capacity is already new_capacity. 0 or -1 (new_capacity 0,
// no buffer, or no memory; the buffer is then unchanged).
int buffer_reserve(std::string *buffer, size_t new_capacity);
