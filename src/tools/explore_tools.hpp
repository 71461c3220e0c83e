#pragma once
// The search tools: Glob finds files by name pattern, Grep finds lines by
// content through rg, ag or grep. Both search the working directory and then
// every additional directory of the conversation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

struct ConversationState;

// Tool handler (input "pattern"): {"files", "count", "total_matches",
// "truncated", "warning" when truncated}; {"error"} without a pattern.
Json tool_glob(const Json &args, ConversationState *state);

// Tool handler (input "pattern", optional "path", "max_results"): {"matches",
// "warning" when truncated, "match_count", "total_matches"}; {"error"} without
// a pattern, when the search cannot be started, or when interrupted.
Json tool_grep(const Json &args, ConversationState *state);

// Whole-name wildcard match: '*' any run (also none), '?' one character,
// anything else itself; case-sensitive, no classes.
bool match_simple_glob(std::string_view name, std::string_view pattern);

// Walks base/rel (depth 0 at the top) and appends base/rel/name for every
// regular file whose name matches name_pattern while fewer than limit are
// listed; *found counts every match. Symbolic links, excluded folder names
// and unreadable folders are skipped; no descent below depth 30.
void glob_recursive(const std::string &base, const std::string &rel, int depth,
                    const std::string &name_pattern, size_t limit, std::vector<std::string> *files,
                    size_t *found);

enum GrepProgram { GREP_PROGRAM_NONE = 0, GREP_PROGRAM_RG, GREP_PROGRAM_AG, GREP_PROGRAM_GREP };

// The search program on PATH: rg, else ag, else grep; NONE when none is there.
GrepProgram grep_find_program();

// The argument vector (argv[0] first) searching pattern under path with the
// program's exclusions. The pattern is always taken as the pattern and the
// path as a path, whatever they begin with. Empty for GREP_PROGRAM_NONE.
std::vector<std::string> build_grep_command(GrepProgram program, std::string_view pattern,
                                            std::string_view path);

// Appends one output line (without its newline) to matches: unchanged when it
// fits line_cap bytes, else cut at a character boundary within line_cap with
// " ... [line truncated]" appended. line may hold one byte past line_cap to
// show where the cut falls.
void collect_grep_line(std::string_view line, Json *matches, size_t line_cap);

// VORNIX_GREP_LINE_MAX when 1 or more (at most 1048576), else 500.
size_t grep_line_cap();
