#pragma once
// How a tool call looks to the user: the one-line summary shown beside the
// tool's name in every front end (a file with its line range, a quoted
// pattern with its folder, a duration). It lives with the tools because every
// agent loop and front end above them needs it.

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
