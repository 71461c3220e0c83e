#pragma once
// How big the prompt of a conversation is, and whether it is time to compact:
// the settings automatic compaction keeps in the state, the token estimate of
// a message, and the count the API client refreshes after every recorded
// call. Kept apart from the compaction itself, which makes model calls, so
// the API client can keep the count current without depending on it.

#include <cstdint>

#include "core/conversation_state.hpp"

inline constexpr int COMPACTION_DEFAULT_THRESHOLD_PERCENT = 75;
inline constexpr int COMPACTION_FALLBACK_CONTEXT_WINDOW = 125000;
// The settings the state holds as compaction_config; their presence means
// automatic compaction is on.
struct CompactionConfig {
    int32_t enabled = 0;
    int32_t threshold_percent = COMPACTION_DEFAULT_THRESHOLD_PERCENT;
    int32_t keep_recent = 0;            // newest messages never compacted
    int32_t last_compacted_index = -1;  // -1 until the first compaction
    int32_t context_window = COMPACTION_FALLBACK_CONTEXT_WINDOW;
    uint64_t current_tokens = 0;  // last measured or estimated prompt size; 0 = unknown
};
using CompactionSettings = CompactionConfig;

// Fills every field from the environment (VORNIX_COMPACT_THRESHOLD,
// VORNIX_COMPACT_KEEP_RECENT, VORNIX_CONTEXT_LIMIT) and the model's context
// size; does nothing for nullptr.
void compaction_init_config(CompactionConfig *config, int enabled, const char *model);
// A new config filled by compaction_init_config, for ConversationState::compaction_config.
OwnedHandle<CompactionConfig> compaction_config_new(int enabled, const char *model);
void compaction_config_free(CompactionConfig *config);

// Estimated tokens of one message; 0 for nullptr or a message without blocks.
uint64_t compaction_estimate_message_tokens(const InternalMessage *message);
// The state's prompt size now (the history database's last figure, else the
// estimate), also stored in current_tokens; 0 when either is missing.
uint64_t compaction_update_token_count(ConversationState *state, CompactionConfig *config);
// True when compaction is enabled and the prompt has reached the threshold.
bool compaction_should_trigger(ConversationState *state, CompactionConfig *config);
