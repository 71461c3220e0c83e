/*
 * Measures how large a conversation's prompt is and decides when to compact it.
 * compaction_init_config fills the settings from environment variables and the model's context
 * limit. compaction_update_token_count and compaction_should_trigger both prefer the history
 * database's last recorded prompt size. When that figure is missing they fall back to a rough
 * estimate, summed from compaction_estimate_message_tokens under the conversation lock.
 * compaction_should_trigger reuses a nonzero current_tokens, so refreshing the count first spares
 * it a second measurement.
 */
#include "agent/compaction_tokens.hpp"

#include <cinttypes>
#include <cstdlib>
#include <new>

#include "providers/model_capabilities.hpp"
#include "storage/persistence.hpp"
#include "util/logger.hpp"
#include "util/json_utils.hpp"

namespace {

// Rounds up a quarter of the length: 10 characters gives (10+3)/4 = 3 tokens, and 0 gives 0.
uint64_t quarter_up(size_t len) { return (len + 3) / 4; }

std::string compact_json(const Json &j) { return json_dump(j); }

uint64_t conversation_estimate(const std::vector<InternalMessage> &messages) {
    // A fixed base of 100 is counted even for an empty message list.
    uint64_t total = 100;
    for (const InternalMessage &m : messages)
        total += compaction_estimate_message_tokens(&m);
    return total;
}

// The history database's last prompt size for the state's session; 0 when
// there is none.
uint64_t recorded_prompt_tokens(ConversationState *state) {
    if (!state->persistence_db || state->session_id.empty())
        return 0;
    int64_t prompt = 0;
    // A failed lookup, a zero figure or a negative stored figure all give 0, which callers read as
    // unknown and answer with the estimate.
    if (persistence_get_last_prompt_tokens(state->persistence_db, state->session_id.c_str(), &prompt) != 0)
        return 0;
    return prompt > 0 ? (uint64_t)prompt : 0;
}

uint64_t estimate_locked(ConversationState *state) {
    ConversationLock lock(state);
    // If the lock cannot be taken, the result is 0, the same as an unknown size.
    if (!lock.locked())
        return 0;
    return conversation_estimate(state->messages);
}

int env_decimal(const char *name, bool *set) {
    const char *v = std::getenv(name);
    *set = v && *v;
    return *set ? (int)std::strtol(v, nullptr, 10) : 0;
}

}  // namespace

void compaction_init_config(CompactionConfig *config, int enabled, const char *model) {
    if (!config)
        return;
    bool set = false;
    config->enabled = enabled;
    int threshold = env_decimal("VORNIX_COMPACT_THRESHOLD", &set);
    config->threshold_percent = threshold > 0 ? threshold : COMPACTION_DEFAULT_THRESHOLD_PERCENT;
    int keep = env_decimal("VORNIX_COMPACT_KEEP_RECENT", &set);
    // Only a positive value is kept; any other value leaves no messages protected from compaction.
    config->keep_recent = set && keep > 0 ? keep : 0;
    int limit = env_decimal("VORNIX_CONTEXT_LIMIT", &set);
    // An unset, zero or negative limit falls through to the model's own limit.
    if (limit > 0) {
        config->context_window = limit;
        LOG_DEBUG("Using token limit from VORNIX_CONTEXT_LIMIT: %d", limit);
    } else {
        config->context_window = get_model_context_limit(model, COMPACTION_FALLBACK_CONTEXT_WINDOW);
        LOG_DEBUG("Using token limit for model '%s': %d (fallback %d)", model && *model ? model : "(unknown)",
                  config->context_window, COMPACTION_FALLBACK_CONTEXT_WINDOW);
    }
    config->last_compacted_index = -1;
    config->current_tokens = 0;
}

void compaction_config_free(CompactionConfig *config) { delete config; }

OwnedHandle<CompactionConfig> compaction_config_new(int enabled, const char *model) {
    try {
        // A failed allocation returns an empty handle instead of throwing.
        OwnedHandle<CompactionConfig> config(new CompactionConfig(), compaction_config_free);
        compaction_init_config(config.get(), enabled, model);
        return config;
    } catch (const std::bad_alloc &) {
        return OwnedHandle<CompactionConfig>(nullptr, compaction_config_free);
    }
}

uint64_t compaction_estimate_message_tokens(const InternalMessage *message) {
    if (!message || message->contents.empty())
        return 0;
    // Example: a message with one 40-character text block costs 3 + 10 + 10 = 23 tokens.
    uint64_t tokens = 3;
    for (const InternalContent &b : message->contents) {
        switch (b.type) {
        case CONTENT_TEXT:
            tokens += quarter_up(b.text.size());
            break;
        case CONTENT_TOOL_CALL:
            tokens += 5 + quarter_up(b.tool_name.size());
            // A null input adds nothing beyond the 5 tokens plus the name.
            if (!b.tool_input.is_null())
                tokens += quarter_up(compact_json(b.tool_input).size());
            break;
        case CONTENT_TOOL_RESULT:
            tokens += 5 + quarter_up(b.tool_id.size());
            if (!b.tool_result.is_null())
                tokens += quarter_up(compact_json(b.tool_result).size());
            break;
        case CONTENT_IMAGE:
            // An image costs a flat 500 tokens, whatever its size.
            tokens += 500;
            break;
        }
    }
    return tokens + 10;
}

uint64_t compaction_update_token_count(ConversationState *state, CompactionConfig *config) {
    if (!state || !config)
        return 0;
    try {
        // The recorded figure from the API wins over the estimate.
        uint64_t tokens = recorded_prompt_tokens(state);
        if (tokens > 0) {
            LOG_DEBUG("Updated token count from API call tracking: %" PRIu64 " tokens", tokens);
        } else {
            tokens = estimate_locked(state);
            LOG_DEBUG("Estimated token count from messages: %" PRIu64 " tokens", tokens);
        }
        // Stored so that compaction_should_trigger can use it without measuring again.
        config->current_tokens = tokens;
        return tokens;
    } catch (const std::exception &e) {
        LOG_ERROR("Compaction: token count failed: %s", e.what());
        return 0;
    }
}

bool compaction_should_trigger(ConversationState *state, CompactionConfig *config) {
    if (!state || !config || !config->enabled)
        return false;
    try {
        uint64_t tokens = config->current_tokens;
        // Zero means no count is known yet, so the prompt is measured here without updating
        // current_tokens.
        if (tokens == 0) {
            tokens = recorded_prompt_tokens(state);
            if (tokens > 0) {
                LOG_DEBUG("Using actual token count from API call: %" PRIu64 " tokens", tokens);
            } else {
                tokens = estimate_locked(state);
                LOG_DEBUG("Estimated token count from messages: %" PRIu64 " tokens", tokens);
            }
        }
        // Widened: a configured window near INT_MAX would overflow the product.
        const uint64_t threshold =
            (uint64_t)(((int64_t)config->context_window * config->threshold_percent) / 100);
        LOG_DEBUG("Compaction check: %" PRIu64 " tokens / %d limit (threshold: %" PRIu64 " at %d%%)", tokens,
                  config->context_window, threshold, config->threshold_percent);
        // With the defaults of a 125000 window and 75%, the threshold is 93750, and exactly 93750
        // tokens already triggers compaction.
        return tokens >= threshold;
    } catch (const std::exception &e) {
        LOG_ERROR("Compaction: trigger check failed: %s", e.what());
        return false;
    }
}
