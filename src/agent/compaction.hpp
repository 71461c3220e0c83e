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

#include "agent/compaction_tokens.hpp"
#include "core/conversation_state.hpp"

// Added to the estimate after a compaction for the notice itself.
inline constexpr uint64_t COMPACTION_NOTICE_TOKENS = 900;

inline constexpr const char COMPACTION_FALLBACK_SUMMARY[] =
    "(Summary generation failed - use MemorySearch to retrieve context)";

// What one compaction did; the caller owns it.
struct CompactionOutcome {
    int32_t performed = 0;
    int32_t compacted_count = 0;
    uint64_t before_tokens = 0;
    uint64_t after_tokens = 0;
    uint64_t freed_tokens = 0;  // as the notice to the model gives it
    double before_percent = 0.0;
    double after_percent = 0.0;
    std::string summary;
};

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

// End of a turn that ended normally: compacts when the threshold is reached.
// 1 when a compaction was done (*outcome says what it did; the agent loop
// then tells its front end), else 0 (off, below the threshold, or failed).
int compaction_end_of_turn(ConversationState *state, CompactionOutcome *outcome);

// Tests and benchmarks: replaces the summary model call; it gets the text
// that would be summarised and returns the summary (nullopt = failure).
// nullptr restores the real call.
using CompactionSummaryCallFn = std::optional<std::string> (*)(const std::string &conversation_text);
void compaction_set_summary_call_for_testing(CompactionSummaryCallFn fn);
