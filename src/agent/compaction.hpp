#pragma once
// Context compaction: keeps a long conversation inside the model's context
// window. The older messages are written one by one into the memory
// database, a separate tool-less model call summarises them, and they are
// replaced by one auto_compaction message holding the summary, a pointer to
// the MemorySearch tool and a few figures. The system message at index 0 and
// the newest messages stay, and a tool call is never separated from its
// results.
//
// Threading: these run on the thread that drives the agent loop, between model
// calls. compaction_perform takes the conversation lock itself, only while it
// reads or rewrites the message list; the summary call runs outside it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/conversation_state.hpp"

inline constexpr int COMPACTION_DEFAULT_THRESHOLD_PERCENT = 75;
inline constexpr int COMPACTION_FALLBACK_CONTEXT_WINDOW = 125000;
// Added to the estimate after a compaction for the notice itself.
inline constexpr uint64_t COMPACTION_NOTICE_TOKENS = 900;

inline constexpr const char COMPACTION_FALLBACK_SUMMARY[] =
    "(Summary generation failed - use MemorySearch to retrieve context)";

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

// What one compaction did; the caller owns it.
struct CompactionOutcome {
    int32_t performed = 0;
    int32_t compacted_count = 0;
    uint64_t before_tokens = 0;
    uint64_t after_tokens = 0;
    double before_percent = 0.0;
    double after_percent = 0.0;
    std::string summary;
};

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
// Compacts the older messages. 0 when done or when there was nothing to do
// (result->performed tells which), -1 on failure, which leaves the message
// list as it was. session_id and result may be nullptr.
int compaction_perform(ConversationState *state, CompactionConfig *config, const char *session_id,
                       CompactionOutcome *result);
// A summary of n messages (auto_compaction ones are passed over) from a
// tool-less side call made with the state's model and credentials, or nullopt
// when the call failed or gave no text.
std::optional<std::string> compaction_generate_summary(ConversationState *state, const InternalMessage *messages,
                                                       int n);
// Clears the record, summary included; accepts nullptr.
void compaction_result_free(CompactionOutcome *result);

// Makes sure the state has compaction settings: existing ones get enabled (and
// threshold_percent when it is 1-100), otherwise new ones are made for the
// state's model. 0, or -1 for no state or no memory.
int compaction_ensure_config(ConversationState *state, int enabled, int threshold_percent);

// Registers the end-of-turn compaction with the agent loop, the token counter
// with the API client and compaction_ensure_config with the configuration
// command. Called once at start-up.
// Tells a front end about a compaction done at the end of a turn (the queue
// daemon reports it to its client); nullptr removes it. Called on the thread
// that ran the turn, after the conversation was replaced.
using CompactionNoticeFn = void (*)(ConversationState *state, const CompactionOutcome &outcome);
void compaction_set_notice_hook(CompactionNoticeFn fn);
void compaction_register_hooks();

// Tests and benchmarks: replaces the summary model call; it gets the text
// that would be summarised and returns the summary (nullopt = failure).
// nullptr restores the real call.
using CompactionSummaryCallFn = std::optional<std::string> (*)(const std::string &conversation_text);
void compaction_set_summary_call_for_testing(CompactionSummaryCallFn fn);
