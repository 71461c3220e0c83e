#include "oneshot/oneshot_output.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "util/logger.hpp"
#include "oneshot/oneshot_ui.hpp"
#include "util/env_utils.hpp"
#include "util/output_utils.hpp"
#include "util/json_utils.hpp"

namespace {

// A summary built from raw JSON or from an error message is cut to this many characters before
// "..." is appended.
constexpr size_t kSummaryJsonChars = 100;

std::string pretty(const Json &j) { return json_dump(j, 2); }
std::string compact(const Json &j) { return json_dump(j); }

// A null r, a non-object r and a missing key all give nullptr, so callers need only one check.
const Json *member(const Json *r, const char *key) {
    if (!r || !r->is_object())
        return nullptr;
    auto it = r->find(key);
    return it == r->end() ? nullptr : &*it;
}

const std::string *string_member(const Json *r, const char *key) {
    const Json *m = member(r, key);
    // get_ref is only reached after is_string, because it throws on any other type.
    return m && m->is_string() ? &m->get_ref<const std::string &>() : nullptr;
}

const Json *array_member(const Json *r, const char *key) {
    const Json *m = member(r, key);
    return m && m->is_array() ? m : nullptr;
}

// A numeric member as a whole number (fractions cut toward zero, clamped to
// the int range), or nullopt when it is missing or not a number.
std::optional<long long> number_member(const Json *r, const char *key) {
    const Json *m = member(r, key);
    if (!m || !m->is_number())
        return std::nullopt;
    double v = 0;
    if (m->is_number_integer())
        v = static_cast<double>(m->get<long long>());
    else if (m->is_number_unsigned())
        v = static_cast<double>(m->get<unsigned long long>());
    else
        v = m->get<double>();
    // NaN is treated like a missing number, and infinities are clamped by the bounds below: 1e300
    // becomes 2147483647, and -3.7 is cut to -3.
    if (std::isnan(v))
        return std::nullopt;
    if (v > 2147483647.0)
        v = 2147483647.0;
    if (v < -2147483648.0)
        v = -2147483648.0;
    return static_cast<long long>(v);
}

bool status_is_success(const Json *r) {
    const std::string *s = string_member(r, "status");
    return s && *s == "success";
}

// Only exactly one takes no suffix, so 0 and -1 both get it.
const char *plural(long long n, const char *suffix) { return n == 1 ? "" : suffix; }

// Lines in text: its line ends, plus one for a last line without one.
long long count_lines(std::string_view text) {
    if (text.empty())
        return 0;
    long long n = 0;
    for (char c : text)
        if (c == '\n')
            n++;
    // A last line with no line end still counts: "a\nb" gives 1 + 1 = 2, while "a\n" gives 1.
    if (text.back() != '\n')
        n++;
    return n;
}

// The first max_chars characters of text and "..." when it is longer; a cut
// never falls inside a UTF-8 sequence.
std::string cut_chars(const std::string &text, size_t max_chars) {
    if (oneshot_ui_display_length(text) <= max_chars)
        return text;
    size_t i = 0, seen = 0;
    for (; i < text.size(); i++) {
        // A byte starts a character unless it is a continuation byte (10xxxxxx). The loop stops at
        // the lead byte of character max_chars + 1. With max_chars 3 and "héllo", i lands on the
        // second l at byte 4, and the result is "hél...".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == max_chars)
                break;
            seen++;
        }
    }
    return text.substr(0, i) + "...";
}

int display_limit(const char *env_name, int fallback) {
    int n = get_env_int_retry(env_name, fallback);
    // Zero and negative values from the environment fall back to the default, so a list is never
    // hidden by a bad setting.
    return n < 1 ? fallback : n;
}

// "  item\n" for the first limit entries of a list, then how many were left out.
std::string list_text(const Json &items, int limit) {
    std::string out;
    long long shown = 0;
    // Non-string items count toward the limit but print nothing. The overflow line uses the full
    // array size, so with limit 10 and 25 files it reads "... and 15 more".
    for (const Json &item : items) {
        if (shown >= limit)
            break;
        if (item.is_string())
            out += "  " + item.get_ref<const std::string &>() + "\n";
        shown++;
    }
    long long total = static_cast<long long>(items.size());
    if (total > limit)
        out += string_printf("  ... and %lld more\n", total - limit);
    return out;
}

// The last three lines of a sub-agent's output, after a marker, when it has more.
std::string tail_of_output(const std::string &output) {
    long long lines = count_lines(output);
    if (lines <= 3)
        return output;
    // Skipping lines - 3 line ends leaves the last three lines, and a count above 3 means each
    // find succeeds. "a\nb\nc\nd" has 4 lines, so one line end is skipped and "b\nc\nd" follows
    // the marker.
    long long skip = lines - 3;
    size_t at = 0;
    for (long long i = 0; i < skip; i++)
        at = output.find('\n', at) + 1;
    return "  ...\n" + output.substr(at);
}

std::string summarize_bash(const Json *r) {
    // A non-zero exit code wins over the output size. A zero or missing code with empty output
    // gives an empty summary.
    std::optional<long long> code = number_member(r, "exit_code");
    if (code && *code != 0)
        return string_printf("exit code %lld", *code);
    const std::string *output = string_member(r, "output");
    if (output && !output->empty()) {
        long long n = count_lines(*output);
        return string_printf("%lld lines", n < 1 ? 1 : n);
    }
    return {};
}

std::string summarize_read(const Json *r) {
    std::optional<long long> start = number_member(r, "start_line");
    std::optional<long long> end = number_member(r, "end_line");
    // A range needs both bounds. Otherwise the content's line count is shown, which is 0 for empty
    // content.
    if (start && end)
        return string_printf("lines %lld-%lld", *start, *end);
    if (const std::string *content = string_member(r, "content"))
        return string_printf("%lld lines", count_lines(*content));
    return {};
}

std::string summarize_grep(const Json *r) {
    std::optional<long long> count = number_member(r, "match_count");
    if (!count)
        return {};
    std::optional<long long> total = number_member(r, "total_matches");
    // A total above the count means the matches were truncated: count 20 and total 57 give "20/57
    // matches (showing first 20)". Otherwise the smaller of the two numbers is reported.
    if (total && *total > *count)
        return string_printf("%lld/%lld matches (showing first %lld)", *count, *total, *count);
    long long n = total && *total < *count ? *total : *count;
    return string_printf("%lld match%s", n, plural(n, "es"));
}

// The footer text for a result carrying an error: the message itself, so a
// failed call says why instead of showing a count of nothing.
std::string error_summary(const Json &error) {
    // An error that is not a string, such as an object, is shown as compact JSON.
    return cut_chars(error.is_string() ? error.get_ref<const std::string &>() : compact(error), kSummaryJsonChars);
}

}  // namespace

int oneshot_get_output_format() {
    // The variable is read on every call and never cached. An unknown value is logged with its
    // terminal controls stripped, so the warning cannot carry escape sequences.
    const char *value = std::getenv("VORNIX_ONESHOT_FORMAT");
    if (!value) {
        LOG_DEBUG("Oneshot mode: using default human-readable output format");
        return ONESHOT_FORMAT_HUMAN;
    }
    if (std::strcmp(value, "json") == 0 || std::strcmp(value, "machine") == 0) {
        LOG_DEBUG("Oneshot mode: using machine-readable output format");
        return ONESHOT_FORMAT_MACHINE;
    }
    if (std::strcmp(value, "human") == 0 || std::strcmp(value, "clean") == 0) {
        LOG_DEBUG("Oneshot mode: using human-readable output format");
        return ONESHOT_FORMAT_HUMAN;
    }
    LOG_WARN("Unknown VORNIX_ONESHOT_FORMAT value: %s, using default (human-readable)",
             strip_terminal_controls(value).c_str());
    return ONESHOT_FORMAT_HUMAN;
}

std::string oneshot_strip_terminal_controls(std::string_view text) { return terminal_safe_text(text); }

int oneshot_result_status(const Json *result) {
    // An "error" that is present but null counts as no error. After that, only a numeric non-zero
    // exit_code marks a failure, so a string exit_code is ignored.
    const Json *error = member(result, "error");
    if (error && !error->is_null())
        return ONESHOT_STATUS_ERROR;
    std::optional<long long> code = number_member(result, "exit_code");
    return code && *code != 0 ? ONESHOT_STATUS_ERROR : ONESHOT_STATUS_SUCCESS;
}

void print_tool_output_formatted(const char *tool_name, const Json *result, std::string *summary) {
    std::string local;
    // sum refers to the caller's string when one is given and to a local one otherwise, so the
    // code below fills the summary the same way in both cases.
    std::string &sum = summary ? *summary : local;
    sum.clear();
    // The summary is cleared before the null checks, so a caller never sees a stale summary from
    // an earlier call.
    if (!result || !tool_name)
        return;
    const Json *r = result;
    std::string_view name = tool_name;
    // Only the box style shows pretty JSON for unknown tools and the tail of a sub-agent's output.
    // The other styles leave such results to the footer alone.
    bool box = oneshot_ui_settings().style == ONESHOT_STYLE_BOX;
    std::string content;

    if (name == "Bash") {
        sum = summarize_bash(r);
        if (const std::string *output = string_member(r, "output"))
            content = *output;
    } else if (name == "Read") {
        sum = summarize_read(r);
        if (const std::string *text = string_member(r, "content"))
            content = *text;
    } else if (name == "Glob") {
        if (const Json *files = array_member(r, "files")) {
            long long n = static_cast<long long>(files->size());
            sum = string_printf("%lld file%s", n, plural(n, "s"));
            // The display limit is read from the environment each time a Glob result is printed,
            // as it is for Grep below.
            content = list_text(*files, display_limit("VORNIX_GLOB_DISPLAY_LIMIT", 10));
        }
    } else if (name == "Grep") {
        sum = summarize_grep(r);
        if (const Json *matches = array_member(r, "matches"))
            content = list_text(*matches, display_limit("VORNIX_GREP_DISPLAY_LIMIT", 20));
    } else if (name == "TodoWrite") {
        std::optional<long long> total = number_member(r, "total");
        if (status_is_success(r) && total)
            sum = string_printf("%lld task%s", *total, plural(*total, "s"));
    } else if (name == "Edit" || name == "MultiEdit") {
        if (status_is_success(r)) {
            std::optional<long long> n = number_member(r, "replacements");
            sum = n ? string_printf("%lld change%s", *n, plural(*n, "s")) : std::string("success");
        }
    } else if (name == "Subagent") {
        if (std::optional<long long> code = number_member(r, "exit_code"))
            sum = string_printf("exit code %lld", *code);
        const std::string *output = string_member(r, "output");
        if (box && output && !output->empty())
            content = tail_of_output(*output);
    } else {
        // Any other tool is summarised by its compact JSON, cut to kSummaryJsonChars characters.
        sum = cut_chars(compact(*r), kSummaryJsonChars);
        if (box)
            content = pretty(*r);
    }

    const Json *error = member(r, "error");
    // This runs last, so an error message replaces any summary built above, including those of
    // known tools.
    if (error && !error->is_null())
        sum = error_summary(*error);
    // It is called even with empty content, because oneshot_ui_print_content returns at once on
    // empty text.
    oneshot_ui_print_content(content);
}

void oneshot_print_human_format(const char *tool_name, const char *details, const Json *result) {
    if (!tool_name) {
        LOG_ERROR("oneshot_print_human_format: tool_name is NULL");
        return;
    }
    oneshot_ui_settings();
    oneshot_ui_print_tool_header(tool_name, details);
    std::string summary;
    print_tool_output_formatted(tool_name, result, &summary);
    // The icon comes from the result itself, as judged by oneshot_result_status, not from any
    // error flag the caller has.
    oneshot_ui_print_tool_footer(oneshot_result_status(result), summary.c_str());
}

namespace {

// Replaces the four characters that could end or break the double-quoted attribute. Its input has
// already been through terminal_safe_text.
std::string escape_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string local_time_text() {
    time_t now = std::time(nullptr);
    struct tm tm {};
    char buf[32] = "";
    // If time or localtime_r fails, buf stays empty and the attribute shows "()".
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm))
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// JSON text with every C1 control (U+0080..U+009F) and bidirectional control
// (U+202A..U+202E, U+2066..U+2069), which the serializer leaves raw inside
// strings, written as a \u escape: the same JSON value, but nothing a
// terminal would act on or reorder.
std::string escape_c1(const std::string &json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); i++) {
        unsigned char c = static_cast<unsigned char>(json[i]);
        // next is 0 at the end of the text, which never matches, so a trailing 0xC2 is copied
        // unchanged.
        unsigned char next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += string_printf("\\u%04x", next);
            i++;
            continue;
        }
        out += static_cast<char>(c);
    }
    // Outside strings JSON text is ASCII, so these can only stand inside one,
    // where "\u202e" is the same character.
    return escape_bidi_controls(out);
}

}  // namespace

void oneshot_print_machine_format(const char *tool_name, const char *details, const Json *result) {
    if (!tool_name) {
        LOG_ERROR("oneshot_print_machine_format: tool_name is NULL");
        return;
    }
    std::string stamp = local_time_text();
    // Details are cleaned on their own: an unterminated sequence in them must
    // not swallow the time stamp that follows.
    std::string safe_details = details ? terminal_safe_text(details) : std::string();
    // Null or empty details give just the stamp in parentheses. Otherwise the cleaned details come
    // first, followed by a blank and the parenthesised stamp.
    std::string attr = details && *details ? safe_details + " (" + stamp + ")" : "(" + stamp + ")";
    // The name is made terminal-safe before the entities are added, so stripping can never split
    // an entity.
    std::string out = "<tool name=\"" + escape_attribute(terminal_safe_text(tool_name)) + "\"";
    out += " details=\"" + escape_attribute(attr) + "\"";
    out += ">\n";
    // A null result gives an element with an empty body.
    if (result)
        out += escape_c1(pretty(*result)) + "\n";
    out += "</tool>\n";
    // The element is built as one string, written with a single call and flushed, so it appears
    // before anything printed afterwards.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
