#pragma once
// The Bash tool: runs one shell command for the model and returns its exit
// code and combined output, cleaned of terminal escapes, made valid UTF-8,
// scrubbed of secrets and cut to an inline budget (the rest spilled to a file).

#include <cstddef>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

struct ConversationState;

// Most output bytes returned inline; more is spilled to a file.
inline constexpr size_t BASH_INLINE_BUDGET = 12228;
// Time-out when neither the call nor VORNIX_BASH_TIMEOUT gives one.
inline constexpr int BASH_DEFAULT_TIMEOUT = 30;

// Tool handler (input "command", optional "timeout"): {"exit_code", "output"}
// plus "timeout_error" after a time-out and "truncation_warning" when the
// output was cut; {"error": ...} for a missing command or an interrupted turn.
// state may be nullptr.
Json tool_bash(const Json &args, ConversationState *state);

// Seconds the command may run, 0 for no limit: a positive "timeout" of the
// call, else VORNIX_BASH_TIMEOUT (0 there means no limit), else 30.
int bash_resolve_timeout(const Json &args);

// Writes a display form of command into buffer: leading blanks dropped and a
// leading "cd <dir> && " or "cd <dir>; " dropped when <dir> is the current
// directory; cut with "..." when it does not fit. 0, or -1 for a missing
// buffer or size 0.
int summarize_bash_command(const char *command, char *buffer, size_t size);
