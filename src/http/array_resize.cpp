/*
 * Decides how far a growable array or byte buffer should grow and guards each size computation
 * against wrapping. calculate_capacity checks the request, returns current when it already
 * suffices, or else hands off to one of three strategy helpers; it then cuts the result down to
 * max_capacity and raises it to initial_capacity. array_resize_plan adds a check on the byte size,
 * and the header's array_ensure_capacity template builds on it and reports through the three log
 * functions. buffer_reserve works on its own, on a string's capacity.
 */
#include "http/array_resize.hpp"

#include <cstdint>
#include <string>

#include "util/logger.hpp"

namespace {

// Doubling any value at or above this one would wrap, so each doubling path checks against it
// first.
constexpr size_t HALF_RANGE = (size_t)1 << (sizeof(size_t) * 8 - 1);  // 2^63 on 64-bit
constexpr size_t DOUBLING_START = 8;
constexpr size_t ADDITIVE_STEP = 4096;
constexpr size_t HYBRID_START = 256;

// Starts from initial_capacity (or 8) when empty, else from twice current, and keeps doubling
// until needed fits; e.g. current 10, needed 50 gives 20, 40, 80.
int grow_doubling(size_t current, size_t needed, const GrowthConfig &cfg, size_t *out) {
    if (current >= HALF_RANGE) {
        LOG_ERROR("[array_resize] capacity doubling would overflow: %zu", current);
        return -1;
    }
    size_t cap = current == 0 ? (cfg.initial_capacity ? cfg.initial_capacity : DOUBLING_START) : current * 2;
    while (cap < needed) {
        if (cap >= HALF_RANGE) {
            LOG_ERROR("[array_resize] capacity growth would overflow");
            return -1;
        }
        cap *= 2;
    }
    *out = cap;
    return 0;
}

// Adds the step (increment, or 4096) until needed fits, checking each addition against SIZE_MAX;
// e.g. current 100, needed 9000 gives 4196, 8292, 12388.
int grow_additive(size_t current, size_t needed, const GrowthConfig &cfg, size_t *out) {
    size_t step = cfg.increment ? cfg.increment : ADDITIVE_STEP;
    size_t cap;
    if (current == 0) {
        cap = cfg.initial_capacity ? cfg.initial_capacity : step;
    } else {
        if (current > SIZE_MAX - step) {
            LOG_ERROR("[array_resize] additive growth would overflow");
            return -1;
        }
        cap = current + step;
    }
    while (cap < needed) {
        if (cap > SIZE_MAX - step) {
            LOG_ERROR("[array_resize] additive growth would overflow");
            return -1;
        }
        cap += step;
    }
    *out = cap;
    return 0;
}

// Takes twice current or needed, whichever is larger, so no loop is needed; a set increment is a
// minimum step. E.g. current 300 with needed 700 gives 700, with needed 500 gives 600.
int grow_hybrid(size_t current, size_t needed, const GrowthConfig &cfg, size_t *out) {
    if (current == 0) {
        size_t cap = cfg.initial_capacity ? cfg.initial_capacity : HYBRID_START;
        if (needed > cap)
            cap = needed;
        if (cfg.increment && cfg.increment > cap)
            cap = cfg.increment;
        *out = cap;
        return 0;
    }
    // Doubling would wrap here, so a single additive step is used instead.
    if (current >= HALF_RANGE) {
        size_t inc = cfg.increment ? cfg.increment : ADDITIVE_STEP;
        if (current > SIZE_MAX - inc) {
            LOG_ERROR("[array_resize] hybrid growth would overflow");
            return -1;
        }
        // Never hand back less than was asked for: a short capacity would let
        // the caller write past the end.
        size_t cap = current + inc;
        *out = cap < needed ? needed : cap;
        return 0;
    }
    // current is below HALF_RANGE here, so current * 2 cannot wrap.
    size_t cap = current * 2 > needed ? current * 2 : needed;
    if (cfg.increment) {
        if (current > SIZE_MAX - cfg.increment) {
            LOG_ERROR("[array_resize] hybrid growth would overflow");
            return -1;
        }
        if (current + cfg.increment > cap)
            cap = current + cfg.increment;
    }
    *out = cap;
    return 0;
}

}  // namespace

int calculate_capacity(size_t current, size_t needed, const GrowthConfig *config, size_t *new_capacity) {
    if (needed == 0) {
        LOG_ERROR("[array_resize] needed_capacity is 0");
        return -1;
    }
    // This check runs before the current >= needed shortcut, so a request over the maximum fails
    // even when current already covers it.
    if (config && config->max_capacity && needed > config->max_capacity) {
        LOG_ERROR("[array_resize] needed_capacity %zu exceeds max_capacity %zu", needed, config->max_capacity);
        return -1;
    }
    if (!new_capacity) {
        LOG_ERROR("[array_resize] new_capacity pointer is NULL");
        return -1;
    }
    if (current >= needed) {
        *new_capacity = current;
        return 0;
    }
    // A null config means the defaults: start at 8, doubling, no maximum.
    const GrowthConfig &cfg = config ? *config : GROWTH_CONFIG_DEFAULT;
    size_t cap = 0;
    int rc;
    switch (cfg.growth_strategy) {
    case GROWTH_DOUBLING:
        rc = grow_doubling(current, needed, cfg, &cap);
        break;
    case GROWTH_ADDITIVE:
        rc = grow_additive(current, needed, cfg, &cap);
        break;
    case GROWTH_HYBRID:
        rc = grow_hybrid(current, needed, cfg, &cap);
        break;
    default:
        LOG_ERROR("[array_resize] unknown growth strategy: %d", cfg.growth_strategy);
        return -1;
    }
    if (rc != 0)
        return -1;
    // A result over the maximum is cut down to it, which still covers needed.
    if (cfg.max_capacity && cap > cfg.max_capacity) {
        if (cfg.max_capacity < needed) {
            LOG_ERROR("[array_resize] needed_capacity exceeds max_capacity");
            return -1;
        }
        cap = cfg.max_capacity;
    }
    // A configured initial_capacity is also a floor for every grown result.
    if (cfg.initial_capacity && cap < cfg.initial_capacity)
        cap = cfg.initial_capacity;
    *new_capacity = cap;
    return 0;
}

int array_resize_plan(size_t current, size_t needed, size_t element_size, const GrowthConfig *config,
                      size_t *new_count) {
    if (!new_count) {
        LOG_ERROR("[array_resize] current_capacity pointer is NULL");
        return -1;
    }
    if (element_size == 0) {
        LOG_ERROR("[array_resize] element_size is 0");
        return -1;
    }
    // This shortcut comes before calculate_capacity, so a covered request succeeds here even with
    // needed 0 or over max_capacity.
    if (current >= needed) {
        *new_count = current;
        return 0;
    }
    size_t count = 0;
    if (calculate_capacity(current, needed, config, &count) != 0)
        return -1;
    // The count must also fit as a byte size, so new_count * sizeof(T) in the caller cannot wrap.
    if (count > SIZE_MAX / element_size) {
        LOG_ERROR("[array_resize] size calculation overflow: %zu * %zu", count, element_size);
        return -1;
    }
    *new_count = count;
    return 0;
}

void array_resize_log_grown(size_t old_count, size_t new_count, size_t bytes) {
    LOG_DEBUG("[array_resize] resized array: capacity %zu -> %zu (%zu bytes)", old_count, new_count, bytes);
}

void array_resize_log_failed(size_t bytes) {
    LOG_ERROR("[array_resize] realloc failed for %zu bytes", bytes);
}

void array_resize_log_null() {
    LOG_ERROR("[array_resize] ptr is NULL");
}

int buffer_reserve(std::string *buffer, size_t new_capacity) {
    if (!buffer) {
        LOG_ERROR("[array_resize] ptr is NULL");
        return -1;
    }
    if (new_capacity == 0) {
        LOG_ERROR("[array_resize] new_capacity is 0");
        return -1;
    }
    size_t old_capacity = buffer->capacity();
    // Capacity, not size, is compared: a buffer holding fewer bytes still counts as sized.
    if (old_capacity == new_capacity)
        return 0;
    try {
        if (new_capacity > old_capacity) {
            // reserve may allocate more than asked, so the debug line logs the capacity actually
            // obtained.
            buffer->reserve(new_capacity);
        } else {
            // std::string never shrinks in place: build the smaller buffer and swap,
            // so the old one stays whole if the allocation fails.
            std::string smaller;
            smaller.reserve(new_capacity);
            // Contents longer than new_capacity keep only their first new_capacity bytes.
            smaller.assign(*buffer, 0, buffer->size() < new_capacity ? buffer->size() : new_capacity);
            buffer->swap(smaller);
        }
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[array_resize] realloc failed for %zu bytes", new_capacity);
        return -1;
    } catch (const std::length_error &) {
        LOG_ERROR("[array_resize] realloc failed for %zu bytes", new_capacity);
        return -1;
    }
    LOG_DEBUG("[array_resize] resized buffer: %zu -> %zu bytes", old_capacity, buffer->capacity());
    return 0;
}
