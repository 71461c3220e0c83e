#pragma once
// The memory tools: MemoryStore, MemoryRecall and MemorySearch let the model
// write and read memory cards in the memory database (storage/memory_db), the
// process-wide one or, for one call, the file named by "memory_file".

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

struct ConversationState;

// MemoryStore ("entity", "slot", "value", "kind"; optional "relation", default
// "sets", and "memory_file"): {"status": "success", "card_id", "entity",
// "slot", "kind", "relation"}, or {"error": ...}. state is not used.
Json tool_memory_store(const Json &args, ConversationState *state);
// MemoryRecall ("entity", "slot"; optional "memory_file"): {"status": "found",
// ..., "value"} with a value that is JSON text parsed, {"status":
// "not_found", ..., "value": null}, or {"error": ...} (a failed read too).
Json tool_memory_recall(const Json &args, ConversationState *state);
// MemorySearch ("query"; optional "top_k" 1..100, else 10, and
// "memory_file"): {"status": "success", "query", "count", "results": [...]},
// or {"error": ...} when the search failed.
Json tool_memory_search(const Json &args, ConversationState *state);
