#pragma once
// The built-in tool handlers. Every tool module defines its handlers under
// these names; the dispatcher (tools/tool_executor) and the catalogue
// (tools/tool_definitions) reach them only through this header, so a tool's
// signature is written down once.
//
// Convention for every handler: args is the call's argument object (borrowed;
// it may be any JSON value when a model sends something odd, so check types),
// state may be nullptr. The handler returns a new JSON object, always; the
// result is an error exactly when it has a string member "error". Long-running
// handlers poll state->interrupt_requested and stop with the error
// "Operation interrupted by user": tool threads are never cancelled.

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"

using ToolHandler = Json (*)(const Json &args, ConversationState *state);

// File tools (tools/tool_filesystem.cpp).
Json tool_read(const Json &args, ConversationState *state);
Json tool_write(const Json &args, ConversationState *state);
Json tool_edit(const Json &args, ConversationState *state);
Json tool_multiedit(const Json &args, ConversationState *state);

// Search tools (tools/explore_tools.cpp).
Json tool_glob(const Json &args, ConversationState *state);
Json tool_grep(const Json &args, ConversationState *state);

// Shell tool (tools/tool_bash.cpp).
Json tool_bash(const Json &args, ConversationState *state);

// Sleep (tools/tool_sleep.cpp): waits whole seconds, polling the interrupt flag.
Json tool_sleep(const Json &args, ConversationState *state);

// Memory tools (tools/tool_memory.cpp).
Json tool_memory_store(const Json &args, ConversationState *state);
Json tool_memory_recall(const Json &args, ConversationState *state);
Json tool_memory_search(const Json &args, ConversationState *state);

// Ends a run of consecutive Read calls (tools/tool_filesystem.cpp): the
// dispatcher calls it after every tool other than Read. Accepts nullptr.
void read_guard_reset(ConversationState *state);
