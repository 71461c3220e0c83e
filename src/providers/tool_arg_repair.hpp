#pragma once
// Repair of tool-call arguments that are almost JSON: models wrap them in code
// fences, leave raw line breaks inside strings, use single quotes, write bare
// words as values or leave trailing commas. A fixed series of text rewrites is
// tried and the first result that parses wins. None of the rewrites parses
// JSON; each only tracks whether it is inside a double-quoted string.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_utils.hpp"

// Inputs (and rewrite outputs) above this size are never repaired.
constexpr size_t TOOL_ARGS_REPAIR_MAX_BYTES = 4194304;

// The deepest nesting tool arguments may have. The arguments travel on inside
// the program's own records (queue rows, session files) a few levels down, so
// they get half the limit of a whole document: those records stay readable.
constexpr int TOOL_ARGS_MAX_DEPTH = JSON_MAX_DEPTH / 2;

// A text that parses as JSON: the input unchanged when it already parses, else
// the first rewrite that does; nullopt for empty or oversized input, input
// nested deeper than TOOL_ARGS_MAX_DEPTH (no rewrite makes it shallower), or
// when no rewrite helps.
std::optional<std::string> tool_args_repair(std::string_view text);

// The parsed arguments; when the text only parsed after repair and repaired_out
// is given, the repaired text is stored there (else it is left empty). nullopt
// for empty text or text that neither parses nor can be repaired; *error (may
// be nullptr) is then JSON_PARSE_TOO_DEEP when the text nests deeper than
// TOOL_ARGS_MAX_DEPTH, so the caller can tell the model why.
std::optional<Json> tool_args_parse(std::string_view text, std::string *repaired_out = nullptr,
                                    JsonParseError *error = nullptr);
// The text the model gets for arguments refused for their depth.
std::string tool_args_depth_error();

// The rewrites, applied in this order by tool_args_repair. Each returns the new
// text, or nullopt when it does not apply or its output would exceed
// TOOL_ARGS_REPAIR_MAX_BYTES.

// The content of the first ``` fence, without the fence line (language tag).
std::optional<std::string> repair_strip_code_fence(std::string_view text);
// Raw control characters inside double-quoted strings written as escapes.
std::optional<std::string> repair_escape_control_chars(std::string_view text);
// Single-quoted strings rewritten as double-quoted ones.
std::optional<std::string> repair_single_quotes(std::string_view text);
// Bare words after a colon quoted; an object cut off inside such a value closed.
std::optional<std::string> repair_quote_bare_values(std::string_view text);
// Commas directly before a closing bracket or brace dropped.
std::optional<std::string> repair_drop_trailing_commas(std::string_view text);
