/*
 * Turns a tool's JSON result into a few indented console lines and prints colored assistant, tool
 * and status lines. format_human_readable_tool_output writes the header, then render_result picks
 * a renderer by the tool's name, and that renderer appends to the same output string. Tools it
 * does not know get a shortened pretty dump. The colored printers use a theme color when one is
 * given, else a fixed ANSI code, and log that fall-back once per slot through process-wide atomic
 * flags. Each printer except print_error writes its whole string to stdout and flushes.
 */
#include "ui/print_helpers.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/env_utils.hpp"
#include "util/file_utils.hpp"
#include "util/json_utils.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// Only exactly 1 drops the suffix, so 0 and negative counts read as plural: plural(0, "es") gives
// "0 matches".
std::string plural(long long n, const char *suffix) { return n == 1 ? std::string() : std::string(suffix); }

// ---- console rendering of results ----

void put_text(std::string &out, const std::string &text) {
    out += text;
    // Adds a newline only when the text lacks one, so an empty text still yields one blank line.
    if (text.empty() || text.back() != '\n')
        out += '\n';
}

// When json_str_ref gives no string for key, nothing at all is appended.
void put_member_text(std::string &out, const Json &r, const char *key) {
    if (const std::string *s = json_str_ref(r, key))
        put_text(out, *s);
}

int display_limit(const char *env_name, int fallback) {
    int n = get_env_int_retry(env_name, fallback);
    // A variable below 1 falls back, so VORNIX_GREP_DISPLAY_LIMIT=0 still shows 20 matches.
    return n < 1 ? fallback : n;
}

std::string pretty(const Json &j) { return json_dump(j, 2); }

// Non-string items use up a slot of the limit but print nothing. The trailer counts every item
// past the limit: 25 items with limit 20 give "... and 5 more".
void render_list(std::string &out, const Json &items, int limit) {
    int shown = 0;
    for (const Json &item : items) {
        if (shown >= limit)
            break;
        if (item.is_string())
            out += string_printf("  %s\n", item.get_ref<const std::string &>().c_str());
        shown++;
    }
    if ((int)items.size() > limit)
        out += string_printf("  ... and %d more\n", (int)items.size() - limit);
}

void render_grep(std::string &out, const Json &r) {
    long long count = 0, total = 0;
    bool has_count = json_num(r, "match_count", &count);
    bool has_total = json_num(r, "total_matches", &total);
    // With both counts, count below total means the list was cut: count 50, total 120 gives "Found
    // 50/120 matches (showing first 50)". Otherwise the total is reported.
    if (has_count && has_total) {
        if (count < total)
            out += string_printf("  Found %lld/%lld matches (showing first %lld)\n", count, total, count);
        else
            out += string_printf("  Found %lld match%s\n", total, plural(total, "es").c_str());
    } else if (has_count) {
        out += string_printf("  Found %lld match%s\n", count, plural(count, "es").c_str());
    }
    // Matches are listed even when neither count is present.
    if (const Json *matches = json_array(r, "matches"))
        render_list(out, *matches, display_limit("VORNIX_GREP_DISPLAY_LIMIT", 20));
}

void render_glob(std::string &out, const Json &r) {
    const Json *files = json_array(r, "files");
    // A missing files array counts as 0 files and stops after the count line.
    size_t n = files ? files->size() : 0;
    out += string_printf("  Found %zu file%s\n", n, n == 1 ? "" : "s");
    if (n == 0)
        return;
    render_list(out, *files, display_limit("VORNIX_GLOB_DISPLAY_LIMIT", 10));
}

void render_list_dir(std::string &out, const Json &r) {
    const Json *entries = json_array(r, "entries");
    long long count = 0;
    // total_count is preferred over the array's size, so the count can exceed the entries printed.
    if (!json_num(r, "total_count", &count))
        count = entries ? (long long)entries->size() : 0;
    out += string_printf("  %lld item%s", count, plural(count, "s").c_str());
    if (json_true(r, "has_more"))
        out += " (more available)";
    out += "\n";
    if (!entries)
        return;
    // The cap of 20 is fixed here. A non-object entry uses up a slot without printing, and the
    // trailer is based on the array's size.
    int shown = 0;
    for (const Json &e : *entries) {
        if (shown >= 20)
            break;
        shown++;
        if (!e.is_object())
            continue;
        const char *name = json_str(e, "name");
        const char *type = json_str(e, "type");
        out += string_printf("  %s (%s)\n", name ? name : "", type ? type : "");
    }
    if (entries->size() > 20)
        out += string_printf("  ... and %zu more\n", entries->size() - 20);
}

void render_view_image(std::string &out, const Json &r) {
    const std::string *url = json_str_ref(r, "image_url");
    static const std::string_view k_prefix = "data:image/";
    // For a data URL, the text between "data:image/" and the first ';' is shown:
    // "data:image/png;base64,..." gives "Image loaded (png)". Any other URL, or one with no ';',
    // gives the plain line.
    if (url && url->compare(0, k_prefix.size(), k_prefix) == 0) {
        size_t semi = url->find(';', k_prefix.size());
        if (semi != std::string::npos) {
            out += "  Image loaded (" + url->substr(k_prefix.size(), semi - k_prefix.size()) + ")\n";
            return;
        }
    }
    out += "  Image loaded\n";
}

void render_subagent(std::string &out, const Json &r) {
    long long n = 0;
    if (json_num(r, "exit_code", &n))
        out += string_printf("  Subagent completed with exit code: %lld\n", n);
    const std::string *output = json_str_ref(r, "output");
    if (!output || output->empty())
        return;
    // Only the last three lines: a sub-agent's log can be long.
    std::vector<size_t> line_ends;
    for (size_t i = 0; i < output->size(); i++)
        if ((*output)[i] == '\n')
            line_ends.push_back(i);
    // Keeps the text after the fourth-from-last newline: "a\nb\nc\nd\ne\n" has five newlines,
    // index 1 is the one after b, and "c\nd\ne\n" remains.
    if (line_ends.size() > 3) {
        out += "  ...\n";
        put_text(out, output->substr(line_ends[line_ends.size() - 4] + 1));
        return;
    }
    put_text(out, *output);
}

void render_check_subagent(std::string &out, const Json &r) {
    long long n = 0, m = 0;
    if (const char *s = json_str(r, "summary"))
        out += string_printf("  %s\n", s);
    auto running = r.find("is_running");
    // The running state is printed only when is_running is a real boolean.
    if (running != r.end() && running->is_boolean())
        out += string_printf("  Status: %s\n", running->get<bool>() ? "running" : "not running");
    if (json_num(r, "exit_code", &n))
        out += string_printf("  Exit code: %lld\n", n);
    if (const char *s = json_str(r, "log_file"))
        out += string_printf("  Log file: %s\n", s);
    // The line count is shown only when both numbers are present.
    if (json_num(r, "tail_lines_returned", &n) && json_num(r, "total_lines", &m))
        out += string_printf("  Lines: showing last %lld of %lld\n", n, m);
    if (const char *s = json_str(r, "truncation_warning"))
        out += string_printf("  Note: %s\n", s);
    const std::string *tail = json_str_ref(r, "tail_output");
    if (tail && !tail->empty()) {
        out += "\n  --- Subagent Output ---\n";
        put_text(out, *tail);
        out += "  --- End Subagent Output ---\n";
    }
}

void render_memory_store(std::string &out, const Json &r) {
    const char *status = json_str(r, "status");
    // A missing status or any status other than "success" gives the generic line. Errors were
    // already handled in render_result.
    if (!status || std::strcmp(status, "success") != 0) {
        out += "  Memory store completed\n";
        return;
    }
    const char *entity = json_str(r, "entity");
    const char *slot = json_str(r, "slot");
    const char *kind = json_str(r, "kind");
    if (entity && slot && kind)
        out += string_printf("  Stored %s memory: %s.%s\n", kind, entity, slot);
    else
        out += "  Memory stored successfully\n";
}

void render_memory_recall(std::string &out, const Json &r) {
    const char *status = json_str(r, "status");
    const char *entity = json_str(r, "entity");
    const char *slot = json_str(r, "slot");
    // Three outcomes: "found" prints the key and value, "not_found" prints the key, and any other
    // status is echoed.
    if (status && std::strcmp(status, "found") == 0) {
        if (!entity || !slot) {
            out += "  Memory found\n";
            return;
        }
        out += string_printf("  Found: %s.%s", entity, slot);
        if (const char *kind = json_str(r, "kind"))
            out += string_printf(" (%s)", kind);
        out += "\n";
        auto value = r.find("value");
        if (value == r.end())
            return;
        // Strings print raw, null prints as "(null)", and numbers, arrays and objects print as
        // indented JSON, which may span several lines.
        if (value->is_string())
            out += string_printf("  Value: %s\n", value->get_ref<const std::string &>().c_str());
        else if (value->is_null())
            out += "  Value: (null)\n";
        else
            out += string_printf("  Value: %s\n", pretty(*value).c_str());
        return;
    }
    if (status && std::strcmp(status, "not_found") == 0) {
        out += entity && slot ? string_printf("  Not found: %s.%s\n", entity, slot)
                              : std::string("  Memory not found\n");
        return;
    }
    // A missing status still prints "Status: " with nothing after it.
    out += string_printf("  Status: %s\n", status ? status : "");
}

void render_memory_search(std::string &out, const Json &r) {
    const char *status = json_str(r, "status");
    // Nothing is printed for a search unless its status is "success".
    if (!status || std::strcmp(status, "success") != 0)
        return;
    long long count = 0;
    if (!json_num(r, "count", &count)) {
        out += "  Search completed\n";
        return;
    }
    if (const char *query = json_str(r, "query"))
        out += string_printf("  Found %lld result%s for \"%s\"\n", count, plural(count, "s").c_str(), query);
    else
        out += string_printf("  Found %lld result%s\n", count, plural(count, "s").c_str());
    const Json *results = json_array(r, "results");
    if (!results)
        return;
    // At most 5 results, numbered from 1. shown is raised before the object check, so a non-object
    // result uses up its number without a line.
    int shown = 0;
    for (const Json &item : *results) {
        if (shown >= 5)
            break;
        shown++;
        if (!item.is_object())
            continue;
        const char *entity = json_str(item, "entity");
        const char *slot = json_str(item, "slot");
        out += string_printf("  %d. %s.%s", shown, entity ? entity : "", slot ? slot : "");
        if (const char *kind = json_str(item, "kind"))
            out += string_printf(" (%s)", kind);
        out += "\n";
        // Only a string value is shown, shortened by utf8_shorten.
        if (const std::string *value = json_str_ref(item, "value"))
            out += "     " + utf8_shorten(*value, 81, 77) + "\n";
    }
    if (results->size() > 5)
        out += string_printf("  ... and %zu more\n", results->size() - 5);
}

void render_result(std::string &out, std::string_view name, const Json &r) {
    long long n = 0;
    // An "error" member wins for every tool, before any tool-specific rendering.
    if (const char *error = json_str(r, "error")) {
        out += string_printf("  Error: %s\n", error);
        return;
    }
    if (name == "Bash") {
        // A zero exit code is not printed, only a failing one.
        if (json_num(r, "exit_code", &n) && n != 0)
            out += string_printf("  Exit code: %lld\n", n);
        put_member_text(out, r, "output");
    } else if (name == "shell" || name == "shell_command") {
        if (json_num(r, "exit_code", &n) && n != 0)
            out += string_printf("  Exit code: %lld\n", n);
        put_member_text(out, r, "stdout");
        put_member_text(out, r, "stderr");
    } else if (name == "apply_patch") {
        out += json_true(r, "success") ? "  Patch applied successfully\n" : "  Patch completed\n";
    } else if (name == "list_dir") {
        render_list_dir(out, r);
    } else if (name == "view_image") {
        render_view_image(out, r);
    } else if (name == "spawn_agent") {
        if (const char *task = json_str(r, "task_name"))
            out += string_printf("  Task: %s\n", task);
        if (json_num(r, "pid", &n))
            out += string_printf("  PID: %lld\n", n);
        if (const char *log = json_str(r, "log_file"))
            out += "  Log: " + std::string(path_base_name(log)) + "\n";
    } else if (name == "send_message") {
        // A failed or unmarked send prints nothing.
        if (json_true(r, "success")) {
            const char *target = json_str(r, "target");
            out += target ? string_printf("  Message sent to %s\n", target) : std::string("  Message sent\n");
        }
    } else if (name == "Read") {
        put_member_text(out, r, "content");
    } else if (name == "Grep") {
        render_grep(out, r);
    } else if (name == "Glob") {
        render_glob(out, r);
    } else if (name == "TodoWrite") {
        const char *status = json_str(r, "status");
        long long total = 0;
        // Needs status "success" and both numbers, otherwise the tool prints nothing.
        if (status && std::strcmp(status, "success") == 0 && json_num(r, "added", &n) && json_num(r, "total", &total))
            out += string_printf("  Updated todo list: %lld/%lld tasks\n", n, total);
    } else if (name == "Edit" || name == "MultiEdit") {
        const char *status = json_str(r, "status");
        if (status && std::strcmp(status, "success") == 0)
            out += json_num(r, "replacements", &n) ? string_printf("  Made %lld change%s\n", n, plural(n, "s").c_str())
                                                  : std::string("  Success\n");
    } else if (name == "Subagent") {
        render_subagent(out, r);
    } else if (name == "CheckSubagentProgress") {
        render_check_subagent(out, r);
    } else if (name == "MemoryStore") {
        render_memory_store(out, r);
    } else if (name == "MemoryRecall") {
        render_memory_recall(out, r);
    } else if (name == "MemorySearch") {
        render_memory_search(out, r);
    } else {
        // Any other tool: the pretty JSON, cut by utf8_head to 100 and ended with "..." once it
        // reaches 101 bytes.
        std::string text = pretty(r);
        if (text.size() >= 101)
            out += "  Result: " + std::string(utf8_head(text, 100)) + "...\n";
        else
            out += "  Result: " + text + "\n";
    }
}

} // namespace

std::string format_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                              int header_suppressed) {
    // A null name returns an empty string, so the printer below prints nothing.
    if (!tool_name)
        return std::string();
    std::string out;
    if (!header_suppressed) {
        out += "→ ";
        out += summary && *summary ? string_printf("%s: %s\n", tool_name, summary) : string_printf("%s\n", tool_name);
    }
    // A null result gives the header and one blank line. A non-object result such as an array
    // falls through to the same output.
    if (result.is_null()) {
        out += "\n";
        return out;
    }
    if (result.is_object())
        render_result(out, tool_name, result);
    out += "\n";
    return out;
}

void print_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                      int header_suppressed) {
    if (!tool_name)
        return;
    // Printing reuses the formatter, so the console text always matches the returned string.
    std::string text = format_human_readable_tool_output(tool_name, summary, result, header_suppressed);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

namespace {

// A theme colour when the caller has one, else the fixed ANSI code; the
// fall-back is logged once per slot, not on every line printed.
const char *console_color(const char *theme, const char *fallback, std::atomic<bool> &warned, const char *slot) {
    // A non-empty theme string is used as it is.
    if (theme && *theme)
        return theme;
    // exchange returns the old flag, so only the first call for a slot logs, even across threads.
    if (!warned.exchange(true))
        LOG_WARN("Using fallback ANSI color for %s", slot);
    return fallback;
}

// One flag per slot. The foreground flag is shared by print_assistant and print_tool, so a single
// warning covers both.
std::atomic<bool> g_warned_assistant{false};
std::atomic<bool> g_warned_foreground{false};
std::atomic<bool> g_warned_tool_tag{false};
std::atomic<bool> g_warned_status{false};

// Sent after each colored part so the color does not spill into later output.
const char *const ANSI_RESET = "\033[0m";

void console_write(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void print_assistant(const char *text, const PrintColors *colors) {
    const char *assistant = console_color(colors ? colors->assistant : nullptr, "\033[34m", g_warned_assistant,
                                          "ASSISTANT");
    const char *fg = console_color(colors ? colors->foreground : nullptr, "\033[37m", g_warned_foreground,
                                   "FOREGROUND");
    // A null text prints as an empty body. Model text is passed through terminal_safe_text before
    // it is embedded.
    std::string body = terminal_safe_text(text ? text : "");
    console_write(string_printf("%s[Assistant]%s %s%s%s\n", assistant, ANSI_RESET, fg, body.c_str(), ANSI_RESET));
}

void print_tool(const char *tool_name, const char *text, const PrintColors *colors) {
    const char *status = console_color(colors ? colors->status : nullptr, "\033[36m", g_warned_tool_tag,
                                       "STATUS (tool tag)");
    // A null name shows as "tool".
    std::string line =
        string_printf("%s\u25cf %s%s", status, terminal_safe_text(tool_name ? tool_name : "tool").c_str(), ANSI_RESET);
    // The foreground color is looked up only when there is text, so lines with only a name never
    // trigger its warning.
    if (text && *text) {
        const char *fg = console_color(colors ? colors->foreground : nullptr, "\033[37m", g_warned_foreground,
                                       "FOREGROUND");
        line += string_printf(" %s%s%s", fg, terminal_safe_text(text).c_str(), ANSI_RESET);
    }
    line += "\n";
    console_write(line);
}

void print_status(const char *text, const PrintColors *colors) {
    const char *status = console_color(colors ? colors->status : nullptr, "\033[36m", g_warned_status,
                                       "STATUS (print_status)");
    std::string body = terminal_safe_text(text ? text : "");
    // Only the "[Status]" tag is colored; the body uses the terminal's current color.
    console_write(string_printf("%s[Status]%s %s\n", status, ANSI_RESET, body.c_str()));
}

// Goes to the log only, never to stdout.
void print_error(const char *text) { LOG_ERROR("%s", text ? text : ""); }
