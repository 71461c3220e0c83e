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

// Theme colours for the console printers, each an escape sequence such as
// "\033[38;5;110m"; nullptr or empty keeps the printer's fixed ANSI colour
// (the first use of each logs a warning).
struct PrintColors {
    const char *assistant = nullptr;
    const char *foreground = nullptr;
    const char *status = nullptr;
};

// The console printers of the output layer. Text from a model or a tool is
// made terminal-safe before it is printed; each call writes whole lines to
// standard output and flushes. colors may be nullptr.
// "[Assistant] text" in the assistant and foreground colours.
void print_assistant(const char *text, const PrintColors *colors = nullptr);
// "● name text" (the text part only when non-empty).
void print_tool(const char *tool_name, const char *text, const PrintColors *colors = nullptr);
// "[Status] text".
void print_status(const char *text, const PrintColors *colors = nullptr);
// Errors of the screen-less front ends go to the log at ERROR only: the
// console belongs to the reply.
void print_error(const char *text);
