#pragma once
// The file tools Read, Write, Edit and MultiEdit (their handlers, tool_read,
// tool_write, tool_edit and tool_multiedit, and read_guard_reset are declared
// in tools/tool_handlers.hpp), the read guard they keep in the conversation
// state, and the text matching behind their "did you mean?" and ambiguity
// messages.
//
// Edits of one file are applied one after another, also when a parallel batch
// of tool calls runs them on several threads (a process-wide lock per file), so
// neither edit is lost. Edit and MultiEdit refuse a file that was not read (or
// written) earlier in the same conversation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_handlers.hpp"

// The most bytes of file text one Read result carries. More lines are read
// with start_line; a single line longer than this is cut on a character
// boundary, and the result says how to read the rest of it.
inline constexpr size_t READ_RESULT_MAX_BYTES = 256 * 1024;

// One line offered after a failed match.
struct EditSuggestion {
    int line = 0;                 // 1-based line number in the file
    int score = 0;                // 0..100
    bool whitespace_only = false; // differs from the needle only in blanks at an end
    std::string text;             // the line, cut to 96 bytes, without a trailing CR
};

// The 64-bit FNV-1a hash of text, started from 1469598103934665603, that tells
// two Read results apart.
uint64_t read_guard_hash(std::string_view text);

// Notes that the conversation has seen the file at path as it is now (its
// canonical path and modification time), so Edit and MultiEdit accept it. For
// tools that write files by other means; does nothing without a state or for a
// file that cannot be found.
void read_guard_remember(ConversationState *state, const std::string &path);

// Occurrences of needle in text, counted one byte past each match start, so
// overlapping matches count ("aa" occurs twice in "aaa"); 0 for an empty needle.
size_t count_occurrences(std::string_view text, std::string_view needle);

// Up to three lines of text most like needle, best first (ties keep file order);
// a line must score 90 for needles under 3 bytes, else 55. Only the first 20000
// lines are looked at.
std::vector<EditSuggestion> collect_suggestions(std::string_view text, std::string_view needle);

// "old_string not found in file. Did you mean one of these?" with the lines
// most like the first line of old_string, and a visible rendering of blanks
// when the best one differs only in white space; nullopt when old_string
// starts with a line break or no line comes close.
std::optional<std::string> build_not_found_message(std::string_view text,
                                                   std::string_view old_string);

// "old_string is not unique: found <count> occurrences ..." with the line and a
// snippet of the first five matches.
std::string build_ambiguity_message(std::string_view text, std::string_view needle, size_t count);
