/*
 * Turns a tool call's name and JSON arguments into the short summary shown beside the tool's name.
 * get_tool_details rejects a null name or non-object arguments, then details_for picks a rule by
 * exact, case-sensitive name. Each rule reads only the keys it knows; a missing key gives an empty
 * string or a fixed fallback text. Whatever a rule returns is capped to k_details_max bytes at the
 * end, so the rules cap their own parts only to keep one field from crowding out the others.
 * get_tool_description is the same call under a second name.
 */
#include "tools/tool_summary.hpp"

#include <string_view>
#include <vector>

#include "tools/tool_bash.hpp"
#include "util/file_utils.hpp"
#include "util/json_utils.hpp"
#include "util/output_utils.hpp"

namespace {

// Summaries are one line beside a tool name; this bounds them.
constexpr size_t k_details_max = 8191;
// 8188 bytes plus the three dots appended in get_tool_details makes exactly k_details_max (8191),
// so a cut summary never exceeds the bound.
constexpr size_t k_details_cut = 8188;

// ---- one summary rule per tool ----

std::string details_bash(const Json &a) {
    const char *command = json_str(a, "command");
    if (!command)
        return std::string();
    // The extra byte leaves room for the terminating NUL that std::string(buf.data()) reads up to;
    // a nonzero return from summarize_bash_command gives no summary at all.
    std::vector<char> buf(k_details_max + 1);
    if (summarize_bash_command(command, buf.data(), buf.size()) != 0)
        return std::string();
    return std::string(buf.data());
}

// Options go in brackets before the prompt, e.g. provider "x" and timeout 30 give "[provider=x,
// timeout=30s]" followed by a newline and the prompt; an empty provider is left out, and with no
// options the prompt alone (or nothing) is returned.
std::string details_subagent(const Json &a) {
    std::string parts;
    auto add = [&parts](const std::string &p) {
        if (!parts.empty())
            parts += ", ";
        parts += p;
    };
    long long n = 0;
    const std::string *provider = json_str_ref(a, "provider");
    if (provider && !provider->empty())
        add("provider=" + *provider);
    if (json_num(a, "timeout", &n))
        add(string_printf("timeout=%llds", n));
    if (json_num(a, "tail_lines", &n))
        add(string_printf("tail_lines=%lld", n));
    // Only the option list is capped at 255 bytes; the prompt is added whole and is bounded later
    // by get_tool_details.
    parts = std::string(utf8_head(parts, 255));
    const std::string *prompt = json_str_ref(a, "prompt");
    if (parts.empty())
        return prompt ? *prompt : std::string();
    if (!prompt)
        return "[" + parts + "]";
    return "[" + parts + "]\n" + *prompt;
}

std::string details_read(const Json &a) {
    const char *path = json_str(a, "file_path");
    if (!path)
        return std::string();
    long long start = 0, end = 0;
    // An end line without a start line is ignored: start 10 and end 20 give "a.txt:10-20", start
    // 10 alone gives "a.txt:10", end alone gives just the path.
    bool has_start = json_num(a, "start_line", &start);
    bool has_end = json_num(a, "end_line", &end);
    if (has_start && has_end)
        return string_printf("%s:%lld-%lld", path, start, end);
    if (has_start)
        return string_printf("%s:%lld", path, start);
    return path;
}

std::string details_grep(const Json &a) {
    const char *pattern = json_str(a, "pattern");
    if (!pattern)
        return std::string();
    const char *path = json_str(a, "path");
    // An empty path or "." means the current folder, so only the quoted pattern is shown.
    if (path && *path && std::strcmp(path, ".") != 0)
        return string_printf("\"%s\" in %s", pattern, path);
    return string_printf("\"%s\"", pattern);
}

std::string details_read_mcp_resource(const Json &a) {
    const char *server = json_str(a, "server");
    const std::string *uri = json_str_ref(a, "uri");
    if (server && uri)
        return std::string(server) + ": " + utf8_shorten(*uri, 31, 27);
    if (server)
        return string_printf("server: %s", server);
    if (uri)
        return utf8_shorten(*uri, 31, 27);
    return std::string();
}

std::string details_memory_search(const Json &a) {
    const std::string *query = json_str_ref(a, "query");
    if (!query)
        return std::string();
    long long top_k = 0;
    // A top_k of 10 is not shown; when it is shown the query gets a shorter limit so the count
    // still fits.
    if (json_num(a, "top_k", &top_k) && top_k != 10)
        return "\"" + utf8_shorten(*query, 41, 37) + string_printf("\" (top %lld)", top_k);
    return "\"" + utf8_shorten(*query, 51, 47) + "\"";
}

std::string details_browser_control(const Json &a) {
    const char *command = json_str(a, "command");
    if (!command)
        return std::string();
    // The first parameter found wins, in this order: url, selector (with text if present), code,
    // maxLength; anything else falls back to the compact JSON of params.
    auto params = a.find("params");
    if (params == a.end() || !params->is_object())
        return command;
    const Json &p = *params;
    long long n = 0;
    if (const char *url = json_str(p, "url"))
        return string_printf("%s %s", command, url);
    if (const char *selector = json_str(p, "selector")) {
        if (const char *text = json_str(p, "text"))
            return string_printf("%s %s \"%s\"", command, selector, text);
        return string_printf("%s %s", command, selector);
    }
    if (const std::string *code = json_str_ref(p, "code"))
        return std::string(command) + " " + utf8_shorten(*code, 41, 37);
    if (json_num(p, "maxLength", &n))
        return string_printf("%s (maxLength=%lld)", command, n);
    std::string compact = json_dump(p);
    return std::string(command) + " " + utf8_shorten(compact, 41, 37);
}

std::string with_workdir(std::string text, const Json &a) {
    const char *workdir = json_str(a, "workdir");
    if (workdir && *workdir)
        text += string_printf(" (in %s)", workdir);
    return text;
}

// Non-string parts of the command array are skipped and the rest joined with spaces; the 8190-byte
// cap applies before the workdir is appended, and the total is bounded later by get_tool_details.
std::string details_shell(const Json &a) {
    const Json *command = json_array(a, "command");
    std::string joined;
    if (command) {
        for (const Json &part : *command) {
            if (!part.is_string())
                continue;
            if (!joined.empty())
                joined += ' ';
            joined += part.get_ref<const std::string &>();
        }
    }
    joined = std::string(utf8_head(joined, 8190));
    return with_workdir(std::move(joined), a);
}

std::string details_shell_command(const Json &a) {
    const char *command = json_str(a, "command");
    return with_workdir(command ? command : "", a);
}

std::string details_apply_patch(const Json &a) {
    const std::string *input = json_str_ref(a, "input");
    if (!input)
        return std::string();
    static const struct {
        const char *marker;
        const char *label;
    } k_ops[] = {{"*** Add File:", "Add: "}, {"*** Update File:", "Update: "}, {"*** Delete File:", "Delete: "}};
    // The table is searched in its own order, not by position in the patch, so a patch holding
    // both an Update and an Add marker is summarised as Add.
    for (const auto &op : k_ops) {
        size_t at = input->find(op.marker);
        if (at == std::string::npos)
            continue;
        size_t p = at + std::strlen(op.marker);
        // The file name runs from after the marker's trailing blanks to the end of that line,
        // capped at 40 bytes.
        while (p < input->size() && ((*input)[p] == ' ' || (*input)[p] == '\t'))
            p++;
        size_t e = p;
        while (e < input->size() && (*input)[e] != '\n' && (*input)[e] != '\r')
            e++;
        return std::string(op.label) + std::string(utf8_head(std::string_view(*input).substr(p, e - p), 40));
    }
    return utf8_shorten(*input, 51, 47);
}

std::string details_list_dir(const Json &a) {
    const char *dir = json_str(a, "dir_path");
    if (!dir)
        return std::string();
    long long depth = 0;
    // A depth of 1 is not shown.
    if (json_num(a, "depth", &depth) && depth != 1)
        return string_printf("%s (depth=%lld)", dir, depth);
    return dir;
}

std::string details_mcp(std::string_view name, const Json &a) {
    // Drops the "mcp_" prefix and everything up to the next underscore, e.g. "mcp_srv_click" gives
    // "click"; with no further underscore the whole rest is kept.
    std::string_view rest = name.substr(4);
    size_t us = rest.find('_');
    std::string op(us == std::string_view::npos ? rest : rest.substr(us + 1));
    if (const char *url = json_str(a, "url"))
        return op + ": " + url;
    const std::string *text = json_str_ref(a, "text");
    if (text && !text->empty())
        return op + ": " + std::string(utf8_head(*text, 30)) + (text->size() >= 31 ? "..." : "");
    if (const char *path = json_str(a, "path"))
        return op + ": " + path;
    if (const char *element = json_str(a, "element"))
        return op + ": " + element;
    return op;
}

// Names are compared exactly; the "mcp_" prefix is tested last, and any other name yields an empty
// summary.
std::string details_for(std::string_view name, const Json &a) {
    long long n = 0;
    if (name == "Bash")
        return details_bash(a);
    if (name == "Subagent")
        return details_subagent(a);
    if (name == "Read")
        return details_read(a);
    if (name == "Write" || name == "UploadImage") {
        const char *path = json_str(a, "file_path");
        return path ? path : "";
    }
    if (name == "Edit" || name == "MultiEdit") {
        const char *path = json_str(a, "file_path");
        return path ? string_printf("%s (string)", path) : std::string();
    }
    if (name == "Glob") {
        const char *pattern = json_str(a, "pattern");
        return pattern ? pattern : "";
    }
    if (name == "Grep")
        return details_grep(a);
    if (name == "TodoWrite") {
        const Json *todos = json_array(a, "todos");
        return todos ? string_printf("%zu task%s", todos->size(), todos->size() == 1 ? "" : "s") : std::string();
    }
    if (name == "Sleep") {
        if (!json_num(a, "duration", &n))
            return std::string();
        // The count comes from json_num as a whole number, and only exactly 1 takes the singular.
        return n == 1 ? std::string("for 1 second") : string_printf("for %lld seconds", n);
    }
    if (name == "CheckSubagentProgress") {
        if (json_num(a, "pid", &n))
            return string_printf("PID %lld", n);
        if (const char *log = json_str(a, "log_file"))
            return "log: " + std::string(path_base_name(log));
        return "checking subagent";
    }
    if (name == "InterruptSubagent")
        return json_num(a, "pid", &n) ? string_printf("PID %lld", n) : std::string("interrupt subagent");
    if (name == "ListMcpResources") {
        const char *server = json_str(a, "server");
        return server ? string_printf("server: %s", server) : std::string("all servers");
    }
    if (name == "ReadMcpResource")
        return details_read_mcp_resource(a);
    if (name == "MemoryStore" || name == "MemoryRecall") {
        const char *entity = json_str(a, "entity");
        const char *slot = json_str(a, "slot");
        if (!entity || !slot)
            return std::string();
        const char *kind = name == "MemoryStore" ? json_str(a, "kind") : nullptr;
        return kind ? string_printf("%s.%s (%s)", entity, slot, kind) : string_printf("%s.%s", entity, slot);
    }
    if (name == "MemorySearch")
        return details_memory_search(a);
    if (name == "BrowserControl")
        return details_browser_control(a);
    if (name == "shell")
        return details_shell(a);
    if (name == "shell_command")
        return details_shell_command(a);
    if (name == "apply_patch")
        return details_apply_patch(a);
    if (name == "list_dir")
        return details_list_dir(a);
    if (name == "view_image") {
        const char *path = json_str(a, "path");
        return path ? path : "";
    }
    if (name == "spawn_agent") {
        const char *task = json_str(a, "task_name");
        if (!task)
            return std::string();
        const char *model = json_str(a, "model");
        return model && *model ? string_printf("%s (model=%s)", task, model) : std::string(task);
    }
    if (name == "send_message") {
        const char *target = json_str(a, "target");
        return target ? string_printf("to: %s", target) : std::string();
    }
    if (name.substr(0, 4) == "mcp_")
        return details_mcp(name, a);
    return std::string();
}

}  // namespace

std::string get_tool_details(const char *tool_name, const Json &arguments) {
    // The rules look keys up in arguments, so anything other than a JSON object is refused here
    // rather than in each rule.
    if (!tool_name || !arguments.is_object())
        return std::string();
    std::string details = details_for(tool_name, arguments);
    if (details.size() > k_details_max)
        details = std::string(utf8_head(details, k_details_cut)) + "...";
    return details;
}

std::string get_tool_description(const char *tool_name, const Json &arguments) {
    return get_tool_details(tool_name, arguments);
}
