#include "util/shell_utils.hpp"

std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string truncate_utf8(std::string_view text, size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    size_t cut = limit;
    // The byte at the cut is the first one dropped: while it continues a
    // character, that character started earlier and must go whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    if (cut == 0)
        cut = limit;
    return std::string(text.substr(0, cut));
}
