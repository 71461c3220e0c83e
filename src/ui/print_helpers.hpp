#pragma once
// The short console rendering of a tool's result used by the queue daemon's
// trace. The one-line summary beside a tool's name lives with the tools
// (tools/tool_summary) and is included here for the front ends.

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_summary.hpp"

using Json = nlohmann::ordered_json;

// The lines print_human_readable_tool_output prints: "→ name: summary" unless
// suppressed, then a few indented lines about the result, then an empty line.
// Empty when tool_name is missing. result may be null (no result).
std::string format_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                              int header_suppressed);
// Prints that text on standard output and flushes.
void print_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                      int header_suppressed);
