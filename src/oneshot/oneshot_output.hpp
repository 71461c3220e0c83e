#pragma once
// What one-shot mode prints for each tool call: a framed block with a short
// summary of the result (the human format) or an XML-like element carrying the
// result JSON (the machine format, for scripts). Chosen by VORNIX_ONESHOT_FORMAT.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

enum OneshotOutputFormat { ONESHOT_FORMAT_HUMAN = 0, ONESHOT_FORMAT_MACHINE = 1 };

// 1 when VORNIX_ONESHOT_FORMAT is exactly "json" or "machine", else 0; an
// unknown value is logged as a warning.
int oneshot_get_output_format();

// text without anything that could drive the user's terminal (escape and
// control sequences, C0 controls other than \n and \t, lone \r, C1 controls),
// and with bidirectional controls written as visible escapes ("\u202e").
// Tool output and model text go through it before they are printed.
std::string oneshot_strip_terminal_controls(std::string_view text);

// Prints the content of a tool's result in the current style and stores the
// one-line summary for the footer in *summary (cleared first; may be nullptr).
// A null result prints nothing and gives an empty summary.
void print_tool_output_formatted(const char *tool_name, const Json *result, std::string *summary);

// The footer status of a result: 1 (error) when it has a non-null "error" or a
// non-zero numeric "exit_code", else 0.
int oneshot_result_status(const Json *result);

// One tool call in the human format: header, content, footer. result may be
// nullptr; details may be nullptr or empty. Nothing is printed without a name.
void oneshot_print_human_format(const char *tool_name, const char *details, const Json *result);
// One tool call in the machine format:
//   <tool name="..." details="... (YYYY-MM-DD HH:MM:SS)">
//   {pretty-printed result}
//   </tool>
// Nothing is printed without a name (logged).
void oneshot_print_machine_format(const char *tool_name, const char *details, const Json *result);
