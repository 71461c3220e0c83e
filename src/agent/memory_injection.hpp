#pragma once
// Remembered context in the request: before every model call the "Background
// Knowledge" section at the end of the system prompt is refreshed from the
// memory database, and right after a compaction the memories that match the
// summary are put in front of the next user message.
//
// The facts come from the process-wide memory database (storage/memory_db).

#include <optional>
#include <string>
#include <vector>

#include "storage/memory_db.hpp"

struct ConversationState;

// Start and end of the refreshed section in the system prompt.
inline constexpr const char MEMORY_CONTEXT_START_MARKER[] = "\n\n## Background Knowledge (from memory)\n\n";
inline constexpr const char MEMORY_CONTEXT_END_MARKER[] = "\n<!-- END_MEMORY_CONTEXT -->\n";
// Longest context text built (the recalled-memory message has the same bound).
inline constexpr size_t MEMORY_CONTEXT_MAX_BYTES = 4095;

// The reads this module makes, the memory database's by default. Every
// function may be called from any thread.
struct MemoryContextSource {
    // True once the process-wide memory database is open.
    bool (*available)();
    // Every valid fact of the entity, newest first (empty on failure).
    std::vector<MemoryFact> (*entity_memories)(const char *entity);
    // Full-text search, best first; nullopt when the search failed.
    std::optional<std::vector<MemoryFact>> (*search)(const char *query, int limit);
};
// Tests: reads from source (static storage, not copied) instead of the memory
// database; nullptr restores the database.
void memory_injection_set_source_for_testing(const MemoryContextSource *source);

// The Background Knowledge text for a working directory (user preferences,
// active tasks, project knowledge; at most MEMORY_CONTEXT_MAX_BYTES), or
// nullopt when there is no memory database or nothing relevant in it.
std::optional<std::string> build_memory_context(const char *working_dir);
// Refreshes the remembered context of the state's conversation; 0, or -1 when
// memory runs out.
int inject_memory_context(ConversationState *state);
