#pragma once
// How a tool call looks to the user: the one-line summary shown beside the
// tool's name in every front end, and the short console rendering of a tool's
// result used by the queue daemon's trace.

#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// The summary of a call (a file with its line range, a quoted pattern with its
// folder, a duration...), or the empty string when there is none: arguments
// that are not an object, a tool without a summary rule, nothing to show.
// Returns its own string, so any thread may call it at any time.
std::string get_tool_details(const char *tool_name, const Json &arguments);
// The same operation under its second name.
std::string get_tool_description(const char *tool_name, const Json &arguments);

// The lines print_human_readable_tool_output prints: "→ name: summary" unless
// suppressed, then a few indented lines about the result, then an empty line.
// Empty when tool_name is missing. result may be null (no result).
std::string format_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                              int header_suppressed);
// Prints that text on standard output and flushes.
void print_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                      int header_suppressed);
