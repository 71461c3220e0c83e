#pragma once
// Text helpers for building command lines and cutting text without splitting
// a UTF-8 character.

#include <cstddef>
#include <string>
#include <string_view>

// text inside single quotes, each ' written as '\'' so that a POSIX shell
// reads it back byte for byte.
std::string shell_quote(std::string_view text);

// A copy of at most limit bytes. When cutting, the cut moves back over UTF-8
// continuation bytes so that no character is split; if that walks back to the
// start, the cut stays at limit.
std::string truncate_utf8(std::string_view text, size_t limit);
