/*
 * Turns nearly-JSON tool-call arguments into text that parses. Each public rewrite scans the text
 * once, tracking whether it is inside a string, and writes into a RepairBuf, whose size cap and
 * allocation guard turn a runaway rewrite into nullopt instead of an exception. repair() parses
 * the input first, gives up on input that is too deep, and otherwise chains the rewrites so that
 * each one works on the previous one's output, stopping at the first text that parses.
 * tool_args_parse wraps this and returns the parsed Json, the repaired text and the reason for
 * failure.
 */
#include "providers/tool_arg_repair.hpp"

#include <cstdio>
#include <iterator>
#include <new>

#include "util/logger.hpp"
#include "util/json_utils.hpp"

namespace {

// Output of one rewrite. Rewrites can only grow text by small factors, but a
// hostile reply could still make one balloon; past the cap (or when memory
// runs out) the rewrite gives up instead of throwing.
struct RepairBuf {
    std::string text;
    bool overflow = false;

    // Reserves input_len + 1 bytes, capped at the limit. If the reserve itself throws, overflow is
    // set, so finish() returns nullopt even though nothing was written.
    explicit RepairBuf(size_t input_len) {
        try {
            text.reserve(input_len < TOOL_ARGS_REPAIR_MAX_BYTES ? input_len + 1
                                                                : TOOL_ARGS_REPAIR_MAX_BYTES);
        } catch (const std::exception &) {
            overflow = true;
        }
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    void put(std::string_view s) {
        if (overflow)
            return;
        // The cap is checked before appending, so text never grows past
        // TOOL_ARGS_REPAIR_MAX_BYTES. After overflow every later put is ignored and finish()
        // yields nothing, never a truncated result.
        if (text.size() + s.size() > TOOL_ARGS_REPAIR_MAX_BYTES) {
            overflow = true;
            return;
        }
        try {
            text.append(s);
        } catch (const std::exception &) {
            overflow = true;
        }
    }
    std::optional<std::string> finish() {
        if (overflow)
            return std::nullopt;
        // Moves the text out, so call this once per buffer.
        return std::move(text);
    }
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only trailing whitespace is dropped: for " ab \n" the result is 3, and the leading space is
// kept.
size_t trimmed_length(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1]))
        n--;
    return n;
}

// *error receives the parser's reason for failure, such as JSON_PARSE_TOO_DEEP. A discarded
// document counts as a failure.
std::optional<Json> parse_json(std::string_view text, JsonParseError *error = nullptr) {
    try {
        Json doc = json_parse(text, error, TOOL_ARGS_MAX_DEPTH);
        if (doc.is_discarded())
            return std::nullopt;
        return doc;
    } catch (...) {
        // Only allocation failure gets here: the parser itself was told not to throw.
        return std::nullopt;
    }
}

bool is_bare_literal(std::string_view v) {
    return v == "true" || v == "false" || v == "null";
}

// Loose on purpose: "1e" or "1-2" pass and then fail to parse, which only means
// this rewrite did not help.
bool looks_numeric(std::string_view v) {
    // Requiring a digit makes "" and a lone "-" or "e" return false, so those get quoted.
    bool digit = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            digit = true;
            continue;
        }
        if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return false;
    }
    return digit;
}

// Appends the closers still expected at the end of text, innermost first;
// nothing when more than 256 levels are open (too deep to be a real tool call).
void put_expected_closers(RepairBuf &out, std::string_view text) {
    // Each entry is the closer that will be needed, pushed when its opener is seen.
    constexpr size_t max_depth = 256;
    char stack[max_depth];
    size_t depth = 0;
    bool in_str = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_str) {
            // Skips the escaped character so that \" does not end the string. A backslash at the
            // very end pushes i past the end, which ends the loop.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_str = false;
            continue;
        }
        if (c == '"') {
            in_str = true;
        } else if (c == '{' || c == '[') {
            if (depth >= max_depth)
                return;
            stack[depth++] = c == '{' ? '}' : ']';
        } else if ((c == '}' || c == ']') && depth > 0) {
            depth--;
        }
    }
    // Example: for {"a":[1,{"b": the stack holds }, ], } and the output is "}]}".
    while (depth > 0)
        out.put(stack[--depth]);
}

}  // namespace

std::optional<std::string> repair_strip_code_fence(std::string_view text) {
    // Anything before the first fence is discarded.
    size_t fence = text.find("```");
    if (fence == std::string_view::npos)
        return std::nullopt;
    // The rest of the fence line is a language tag such as "json": drop it.
    size_t newline = text.find('\n', fence + 3);
    // A fence with no line break after it has no body, so the rewrite does not apply.
    if (newline == std::string_view::npos)
        return std::nullopt;
    size_t start = newline + 1;
    size_t end = text.find("```", start);
    // With no closing fence the body runs to the end of the text, which covers a reply that was
    // cut off.
    if (end == std::string_view::npos)
        end = text.size();
    std::string_view content = text.substr(start, end - start);
    // Trailing whitespace is trimmed; leading whitespace is kept.
    content = content.substr(0, trimmed_length(content));
    if (content.empty())
        return std::nullopt;
    RepairBuf out(text.size());
    out.put(content);
    return out.finish();
}

std::optional<std::string> repair_escape_control_chars(std::string_view text) {
    RepairBuf out(text.size());
    bool in_str = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // Text outside strings is copied unchanged, so a raw line break between tokens stays as it
        // is.
        if (!in_str) {
            out.put(c);
            if (c == '"')
                in_str = true;
            continue;
        }
        if (c == '\\') {
            out.put(c);
            // The escape pair is copied as a unit so an escaped quote cannot end the string. A
            // lone backslash at the end is copied by itself.
            if (i + 1 < text.size())
                out.put(text[++i]);
            continue;
        }
        if (c == '"') {
            out.put(c);
            in_str = false;
            continue;
        }
        unsigned char u = (unsigned char)c;
        if (c == '\n') {
            out.put("\\n");
        } else if (c == '\r') {
            out.put("\\r");
        } else if (c == '\t') {
            out.put("\\t");
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out.put(esc);
        } else {
            out.put(c);
        }
    }
    return out.finish();
}

std::optional<std::string> repair_single_quotes(std::string_view text) {
    enum { OUTSIDE, IN_DOUBLE, IN_SINGLE } state = OUTSIDE;
    RepairBuf out(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        switch (state) {
        case OUTSIDE:
            if (c == '"') {
                state = IN_DOUBLE;
                out.put(c);
            } else if (c == '\'') {
                state = IN_SINGLE;
                // An opening single quote is written as a double quote.
                out.put('"');
            } else {
                out.put(c);
            }
            break;
        case IN_DOUBLE:
            out.put(c);
            if (c == '\\' && i + 1 < n)
                out.put(text[++i]);
            else if (c == '"')
                state = OUTSIDE;
            break;
        case IN_SINGLE:
            if (c == '\\' && i + 1 < n) {
                char next = text[++i];
                // \' needs no escape inside a double-quoted string; every other
                // escape is already valid (or as broken) in JSON as it stands.
                if (next == '\'') {
                    out.put('\'');
                } else {
                    out.put('\\');
                    out.put(next);
                }
            } else if (c == '"') {
                // A double quote inside a single-quoted string must be escaped: 'say "hi"' becomes
                // "say \"hi\"".
                out.put("\\\"");
            } else if (c == '\'') {
                state = OUTSIDE;
                out.put('"');
            } else {
                out.put(c);
            }
            break;
        }
    }
    return out.finish();
}

std::optional<std::string> repair_quote_bare_values(std::string_view text) {
    RepairBuf out(text.size());
    const size_t n = text.size();
    bool in_str = false;
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (in_str) {
            out.put(c);
            if (c == '\\' && i + 1 < n) {
                out.put(text[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"')
                in_str = false;
            i++;
            continue;
        }
        out.put(c);
        i++;
        if (c == '"')
            in_str = true;
        // Only a colon outside a string starts a value check, because colons inside strings are
        // consumed by the branch above.
        if (c != ':')
            continue;

        // Whitespace after the colon is copied unchanged.
        while (i < n && is_space(text[i]))
            out.put(text[i++]);
        if (i >= n)
            break;
        char first = text[i];
        // Strings, arrays, objects and empty values are left alone. The next loop pass copies that
        // character.
        if (first == '"' || first == '[' || first == '{' || first == '}' || first == ',')
            continue;

        size_t start = i;
        // The value runs to the next comma or closing brace, or to the end of the text. Example:
        // {"a": hello world} becomes {"a": "hello world"}.
        size_t end = text.find_first_of(",}", start);
        if (end == std::string_view::npos)
            end = n;
        std::string_view raw = text.substr(start, end - start);
        std::string_view value = raw.substr(0, trimmed_length(raw));
        // Whitespace before the comma or brace is put back after the closing quote.
        std::string_view trailing = raw.substr(value.size());
        // Some models copy placeholders from tool descriptions: <path> means path.
        if (value.size() > 2 && value.front() == '<' && value.back() == '>')
            value = value.substr(1, value.size() - 2);

        bool quoted = false;
        if (is_bare_literal(value) || looks_numeric(value)) {
            out.put(value);
        } else {
            out.put('"');
            for (char v : value) {
                if (v == '"' || v == '\\')
                    out.put('\\');
                out.put(v);
            }
            out.put('"');
            quoted = true;
        }
        out.put(trailing);
        // The comma or brace at end is copied by the next loop pass.
        i = end;
        // A reply cut off inside its last value: close what is still open so
        // the call can run with what arrived.
        if (quoted && end == n)
            put_expected_closers(out, text.substr(0, start));
    }
    return out.finish();
}

std::optional<std::string> repair_drop_trailing_commas(std::string_view text) {
    RepairBuf out(text.size());
    const size_t n = text.size();
    bool in_str = false;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (in_str) {
            out.put(c);
            if (c == '\\' && i + 1 < n)
                out.put(text[++i]);
            else if (c == '"')
                in_str = false;
            continue;
        }
        if (c == '"') {
            in_str = true;
            out.put(c);
            continue;
        }
        if (c == ',') {
            // The whitespace after a dropped comma is still copied, so [1, 2, ] becomes [1, 2 ].
            size_t j = i + 1;
            while (j < n && is_space(text[j]))
                j++;
            if (j < n && (text[j] == '}' || text[j] == ']'))
                continue;
        }
        out.put(c);
    }
    return out.finish();
}

namespace {

// tool_args_repair, telling through *why (never null) whether the last text
// tried was refused for its depth.
std::optional<std::string> repair(std::string_view text, JsonParseError *why) {
    *why = JSON_PARSE_SYNTAX;
    // Empty input returns with *why still set to JSON_PARSE_SYNTAX.
    if (text.empty())
        return std::nullopt;
    if (text.size() > TOOL_ARGS_REPAIR_MAX_BYTES) {
        LOG_DEBUG("Tool arg repair: input too large (%zu bytes), skipping", text.size());
        return std::nullopt;
    }
    using Rewrite = std::optional<std::string> (*)(std::string_view);
    // The order matters: the fence is stripped first, so the later rewrites see only the JSON
    // body.
    static const Rewrite rewrites[] = {
        repair_strip_code_fence,     repair_escape_control_chars, repair_single_quotes,
        repair_quote_bare_values,    repair_drop_trailing_commas,
    };
    try {
        // Input that already parses is returned byte for byte, not re-serialized.
        if (parse_json(text, why))
            return std::string(text);
        // No rewrite removes a level of nesting: trying them would only parse
        // the same deep text five more times.
        if (*why == JSON_PARSE_TOO_DEEP) {
            LOG_DEBUG("Tool arg repair: arguments nest deeper than %d levels, not repairing", TOOL_ARGS_MAX_DEPTH);
            return std::nullopt;
        }
        // Each rewrite works on the output of the one before, so a reply with
        // several faults at once is mended step by step.
        std::string current(text);
        for (size_t r = 0; r < std::size(rewrites); r++) {
            std::optional<std::string> next = rewrites[r](current);
            // A rewrite that does not apply leaves current unchanged, and the next rewrite still
            // runs on it.
            if (!next)
                continue;
            current = std::move(*next);
            if (parse_json(current, why)) {
                LOG_DEBUG("Tool arg repair: recovered arguments with rewrite %zu", r);
                return current;
            }
            if (*why == JSON_PARSE_TOO_DEEP) {
                LOG_DEBUG("Tool arg repair: rewrite %zu gives arguments nested deeper than %d levels", r,
                          TOOL_ARGS_MAX_DEPTH);
                return std::nullopt;
            }
        }
    } catch (const std::bad_alloc &) {
        LOG_DEBUG("Tool arg repair: out of memory on %zu bytes", text.size());
    }
    *why = JSON_PARSE_SYNTAX;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> tool_args_repair(std::string_view text) {
    // The reason is not needed here and is discarded.
    JsonParseError why = JSON_PARSE_OK;
    return repair(text, &why);
}

std::optional<Json> tool_args_parse(std::string_view text, std::string *repaired_out, JsonParseError *error) {
    // Cleared first, so it is empty on every path except a successful repair.
    if (repaired_out)
        repaired_out->clear();
    JsonParseError why = JSON_PARSE_OK;
    if (error)
        *error = JSON_PARSE_OK;
    if (text.empty())
        return std::nullopt;
    // On failure, repair() parses the original once more before it starts rewriting.
    if (std::optional<Json> doc = parse_json(text, &why))
        return doc;
    // Too-deep input is refused without repair, and the caller learns why through *error.
    if (why == JSON_PARSE_TOO_DEEP) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    std::optional<std::string> repaired = repair(text, &why);
    if (!repaired) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    // repair() returns only text, so the winning text is parsed again to build the Json. This
    // parse also sets *error.
    std::optional<Json> doc = parse_json(*repaired, error);
    if (doc && repaired_out)
        *repaired_out = std::move(*repaired);
    return doc;
}

std::string tool_args_depth_error() {
    return "Tool arguments refused: " + json_depth_message(TOOL_ARGS_MAX_DEPTH) +
           ". Send the call again with the arguments as a flat JSON object.";
}
