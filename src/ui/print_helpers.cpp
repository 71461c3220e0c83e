#include "ui/print_helpers.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/tool_bash.hpp"
#include "util/env_utils.hpp"
#include "util/output_utils.hpp"

namespace {

// Summaries are one line beside a tool name; this bounds them.
constexpr size_t k_details_max = 8191;
constexpr size_t k_details_cut = 8188;

// ---- typed access: a member counts only when it has the right JSON type ----

const char *str_arg(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return nullptr;
    return it->get_ref<const std::string &>().c_str();
}

const std::string *str_ref(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string &>();
}

bool num_arg(const Json &obj, const char *key, long long *out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return false;
    if (it->is_number_float()) {
        double d = it->get<double>();
        *out = d > 9e18 ? (long long)9e18 : d < -9e18 ? (long long)-9e18 : (long long)d;
    } else if (it->is_number_unsigned()) {
        unsigned long long u = it->get<unsigned long long>();
        *out = u > 9000000000000000000ULL ? 9000000000000000000LL : (long long)u;
    } else {
        *out = it->get<long long>();
    }
    return true;
}

bool bool_true(const Json &obj, const char *key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const Json *array_arg(const Json &obj, const char *key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// At most n bytes of s, never ending inside a UTF-8 character: the summary is
// drawn on a terminal, where half a character shows as garbage.
std::string_view head_bytes(std::string_view s, size_t n) {
    if (s.size() <= n)
        return s;
    size_t cut = n;
    while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80)
        cut--;
    return s.substr(0, cut);
}

// s when shorter than limit bytes, else its first keep bytes and "...".
std::string shorten(std::string_view s, size_t limit, size_t keep) {
    if (s.size() < limit)
        return std::string(s);
    return std::string(head_bytes(s, keep)) + "...";
}

std::string_view base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string plural(long long n, const char *suffix) { return n == 1 ? std::string() : std::string(suffix); }

// ---- one summary rule per tool ----

std::string details_bash(const Json &a) {
    const char *command = str_arg(a, "command");
    if (!command)
        return std::string();
    std::vector<char> buf(k_details_max + 1);
    if (summarize_bash_command(command, buf.data(), buf.size()) != 0)
        return std::string();
    return std::string(buf.data());
}

std::string details_subagent(const Json &a) {
    std::string parts;
    auto add = [&parts](const std::string &p) {
        if (!parts.empty())
            parts += ", ";
        parts += p;
    };
    long long n = 0;
    const std::string *provider = str_ref(a, "provider");
    if (provider && !provider->empty())
        add("provider=" + *provider);
    if (num_arg(a, "timeout", &n))
        add(string_printf("timeout=%llds", n));
    if (num_arg(a, "tail_lines", &n))
        add(string_printf("tail_lines=%lld", n));
    parts = std::string(head_bytes(parts, 255));
    const std::string *prompt = str_ref(a, "prompt");
    if (parts.empty())
        return prompt ? *prompt : std::string();
    if (!prompt)
        return "[" + parts + "]";
    return "[" + parts + "]\n" + *prompt;
}

std::string details_read(const Json &a) {
    const char *path = str_arg(a, "file_path");
    if (!path)
        return std::string();
    long long start = 0, end = 0;
    bool has_start = num_arg(a, "start_line", &start);
    bool has_end = num_arg(a, "end_line", &end);
    if (has_start && has_end)
        return string_printf("%s:%lld-%lld", path, start, end);
    if (has_start)
        return string_printf("%s:%lld", path, start);
    return path;
}

std::string details_grep(const Json &a) {
    const char *pattern = str_arg(a, "pattern");
    if (!pattern)
        return std::string();
    const char *path = str_arg(a, "path");
    if (path && *path && std::strcmp(path, ".") != 0)
        return string_printf("\"%s\" in %s", pattern, path);
    return string_printf("\"%s\"", pattern);
}

std::string details_read_mcp_resource(const Json &a) {
    const char *server = str_arg(a, "server");
    const std::string *uri = str_ref(a, "uri");
    if (server && uri)
        return std::string(server) + ": " + shorten(*uri, 31, 27);
    if (server)
        return string_printf("server: %s", server);
    if (uri)
        return shorten(*uri, 31, 27);
    return std::string();
}

std::string details_memory_search(const Json &a) {
    const std::string *query = str_ref(a, "query");
    if (!query)
        return std::string();
    long long top_k = 0;
    if (num_arg(a, "top_k", &top_k) && top_k != 10)
        return "\"" + shorten(*query, 41, 37) + string_printf("\" (top %lld)", top_k);
    return "\"" + shorten(*query, 51, 47) + "\"";
}

std::string details_browser_control(const Json &a) {
    const char *command = str_arg(a, "command");
    if (!command)
        return std::string();
    auto params = a.find("params");
    if (params == a.end() || !params->is_object())
        return command;
    const Json &p = *params;
    long long n = 0;
    if (const char *url = str_arg(p, "url"))
        return string_printf("%s %s", command, url);
    if (const char *selector = str_arg(p, "selector")) {
        if (const char *text = str_arg(p, "text"))
            return string_printf("%s %s \"%s\"", command, selector, text);
        return string_printf("%s %s", command, selector);
    }
    if (const std::string *code = str_ref(p, "code"))
        return std::string(command) + " " + shorten(*code, 41, 37);
    if (num_arg(p, "maxLength", &n))
        return string_printf("%s (maxLength=%lld)", command, n);
    std::string compact = p.dump(-1, ' ', false, Json::error_handler_t::replace);
    return std::string(command) + " " + shorten(compact, 41, 37);
}

std::string with_workdir(std::string text, const Json &a) {
    const char *workdir = str_arg(a, "workdir");
    if (workdir && *workdir)
        text += string_printf(" (in %s)", workdir);
    return text;
}

std::string details_shell(const Json &a) {
    const Json *command = array_arg(a, "command");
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
    joined = std::string(head_bytes(joined, 8190));
    return with_workdir(std::move(joined), a);
}

std::string details_shell_command(const Json &a) {
    const char *command = str_arg(a, "command");
    return with_workdir(command ? command : "", a);
}

std::string details_apply_patch(const Json &a) {
    const std::string *input = str_ref(a, "input");
    if (!input)
        return std::string();
    static const struct {
        const char *marker;
        const char *label;
    } k_ops[] = {{"*** Add File:", "Add: "}, {"*** Update File:", "Update: "}, {"*** Delete File:", "Delete: "}};
    for (const auto &op : k_ops) {
        size_t at = input->find(op.marker);
        if (at == std::string::npos)
            continue;
        size_t p = at + std::strlen(op.marker);
        while (p < input->size() && ((*input)[p] == ' ' || (*input)[p] == '\t'))
            p++;
        size_t e = p;
        while (e < input->size() && (*input)[e] != '\n' && (*input)[e] != '\r')
            e++;
        return std::string(op.label) + std::string(head_bytes(std::string_view(*input).substr(p, e - p), 40));
    }
    return shorten(*input, 51, 47);
}

std::string details_list_dir(const Json &a) {
    const char *dir = str_arg(a, "dir_path");
    if (!dir)
        return std::string();
    long long depth = 0;
    if (num_arg(a, "depth", &depth) && depth != 1)
        return string_printf("%s (depth=%lld)", dir, depth);
    return dir;
}

std::string details_mcp(std::string_view name, const Json &a) {
    std::string_view rest = name.substr(4);
    size_t us = rest.find('_');
    std::string op(us == std::string_view::npos ? rest : rest.substr(us + 1));
    if (const char *url = str_arg(a, "url"))
        return op + ": " + url;
    const std::string *text = str_ref(a, "text");
    if (text && !text->empty())
        return op + ": " + std::string(head_bytes(*text, 30)) + (text->size() >= 31 ? "..." : "");
    if (const char *path = str_arg(a, "path"))
        return op + ": " + path;
    if (const char *element = str_arg(a, "element"))
        return op + ": " + element;
    return op;
}

std::string details_for(std::string_view name, const Json &a) {
    long long n = 0;
    if (name == "Bash")
        return details_bash(a);
    if (name == "Subagent")
        return details_subagent(a);
    if (name == "Read")
        return details_read(a);
    if (name == "Write" || name == "UploadImage") {
        const char *path = str_arg(a, "file_path");
        return path ? path : "";
    }
    if (name == "Edit" || name == "MultiEdit") {
        const char *path = str_arg(a, "file_path");
        return path ? string_printf("%s (string)", path) : std::string();
    }
    if (name == "Glob") {
        const char *pattern = str_arg(a, "pattern");
        return pattern ? pattern : "";
    }
    if (name == "Grep")
        return details_grep(a);
    if (name == "TodoWrite") {
        const Json *todos = array_arg(a, "todos");
        return todos ? string_printf("%zu task%s", todos->size(), todos->size() == 1 ? "" : "s") : std::string();
    }
    if (name == "Sleep") {
        if (!num_arg(a, "duration", &n))
            return std::string();
        return n == 1 ? std::string("for 1 second") : string_printf("for %lld seconds", n);
    }
    if (name == "CheckSubagentProgress") {
        if (num_arg(a, "pid", &n))
            return string_printf("PID %lld", n);
        if (const char *log = str_arg(a, "log_file"))
            return "log: " + std::string(base_name(log));
        return "checking subagent";
    }
    if (name == "InterruptSubagent")
        return num_arg(a, "pid", &n) ? string_printf("PID %lld", n) : std::string("interrupt subagent");
    if (name == "ListMcpResources") {
        const char *server = str_arg(a, "server");
        return server ? string_printf("server: %s", server) : std::string("all servers");
    }
    if (name == "ReadMcpResource")
        return details_read_mcp_resource(a);
    if (name == "MemoryStore" || name == "MemoryRecall") {
        const char *entity = str_arg(a, "entity");
        const char *slot = str_arg(a, "slot");
        if (!entity || !slot)
            return std::string();
        const char *kind = name == "MemoryStore" ? str_arg(a, "kind") : nullptr;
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
        const char *path = str_arg(a, "path");
        return path ? path : "";
    }
    if (name == "spawn_agent") {
        const char *task = str_arg(a, "task_name");
        if (!task)
            return std::string();
        const char *model = str_arg(a, "model");
        return model && *model ? string_printf("%s (model=%s)", task, model) : std::string(task);
    }
    if (name == "send_message") {
        const char *target = str_arg(a, "target");
        return target ? string_printf("to: %s", target) : std::string();
    }
    if (name.substr(0, 4) == "mcp_")
        return details_mcp(name, a);
    return std::string();
}

// ---- console rendering of results ----

void put_text(std::string &out, const std::string &text) {
    out += text;
    if (text.empty() || text.back() != '\n')
        out += '\n';
}

void put_member_text(std::string &out, const Json &r, const char *key) {
    if (const std::string *s = str_ref(r, key))
        put_text(out, *s);
}

int display_limit(const char *env_name, int fallback) {
    int n = get_env_int_retry(env_name, fallback);
    return n < 1 ? fallback : n;
}

std::string pretty(const Json &j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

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
    bool has_count = num_arg(r, "match_count", &count);
    bool has_total = num_arg(r, "total_matches", &total);
    if (has_count && has_total) {
        if (count < total)
            out += string_printf("  Found %lld/%lld matches (showing first %lld)\n", count, total, count);
        else
            out += string_printf("  Found %lld match%s\n", total, plural(total, "es").c_str());
    } else if (has_count) {
        out += string_printf("  Found %lld match%s\n", count, plural(count, "es").c_str());
    }
    if (const Json *matches = array_arg(r, "matches"))
        render_list(out, *matches, display_limit("VORNIX_GREP_DISPLAY_LIMIT", 20));
}

void render_glob(std::string &out, const Json &r) {
    const Json *files = array_arg(r, "files");
    size_t n = files ? files->size() : 0;
    out += string_printf("  Found %zu file%s\n", n, n == 1 ? "" : "s");
    if (n == 0)
        return;
    render_list(out, *files, display_limit("VORNIX_GLOB_DISPLAY_LIMIT", 10));
}

void render_list_dir(std::string &out, const Json &r) {
    const Json *entries = array_arg(r, "entries");
    long long count = 0;
    if (!num_arg(r, "total_count", &count))
        count = entries ? (long long)entries->size() : 0;
    out += string_printf("  %lld item%s", count, plural(count, "s").c_str());
    if (bool_true(r, "has_more"))
        out += " (more available)";
    out += "\n";
    if (!entries)
        return;
    int shown = 0;
    for (const Json &e : *entries) {
        if (shown >= 20)
            break;
        shown++;
        if (!e.is_object())
            continue;
        const char *name = str_arg(e, "name");
        const char *type = str_arg(e, "type");
        out += string_printf("  %s (%s)\n", name ? name : "", type ? type : "");
    }
    if (entries->size() > 20)
        out += string_printf("  ... and %zu more\n", entries->size() - 20);
}

void render_view_image(std::string &out, const Json &r) {
    const std::string *url = str_ref(r, "image_url");
    static const std::string_view k_prefix = "data:image/";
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
    if (num_arg(r, "exit_code", &n))
        out += string_printf("  Subagent completed with exit code: %lld\n", n);
    const std::string *output = str_ref(r, "output");
    if (!output || output->empty())
        return;
    // Only the last three lines: a sub-agent's log can be long.
    std::vector<size_t> line_ends;
    for (size_t i = 0; i < output->size(); i++)
        if ((*output)[i] == '\n')
            line_ends.push_back(i);
    if (line_ends.size() > 3) {
        out += "  ...\n";
        put_text(out, output->substr(line_ends[line_ends.size() - 4] + 1));
        return;
    }
    put_text(out, *output);
}

void render_check_subagent(std::string &out, const Json &r) {
    long long n = 0, m = 0;
    if (const char *s = str_arg(r, "summary"))
        out += string_printf("  %s\n", s);
    auto running = r.find("is_running");
    if (running != r.end() && running->is_boolean())
        out += string_printf("  Status: %s\n", running->get<bool>() ? "running" : "not running");
    if (num_arg(r, "exit_code", &n))
        out += string_printf("  Exit code: %lld\n", n);
    if (const char *s = str_arg(r, "log_file"))
        out += string_printf("  Log file: %s\n", s);
    if (num_arg(r, "tail_lines_returned", &n) && num_arg(r, "total_lines", &m))
        out += string_printf("  Lines: showing last %lld of %lld\n", n, m);
    if (const char *s = str_arg(r, "truncation_warning"))
        out += string_printf("  Note: %s\n", s);
    const std::string *tail = str_ref(r, "tail_output");
    if (tail && !tail->empty()) {
        out += "\n  --- Subagent Output ---\n";
        put_text(out, *tail);
        out += "  --- End Subagent Output ---\n";
    }
}

void render_memory_store(std::string &out, const Json &r) {
    const char *status = str_arg(r, "status");
    if (!status || std::strcmp(status, "success") != 0) {
        out += "  Memory store completed\n";
        return;
    }
    const char *entity = str_arg(r, "entity");
    const char *slot = str_arg(r, "slot");
    const char *kind = str_arg(r, "kind");
    if (entity && slot && kind)
        out += string_printf("  Stored %s memory: %s.%s\n", kind, entity, slot);
    else
        out += "  Memory stored successfully\n";
}

void render_memory_recall(std::string &out, const Json &r) {
    const char *status = str_arg(r, "status");
    const char *entity = str_arg(r, "entity");
    const char *slot = str_arg(r, "slot");
    if (status && std::strcmp(status, "found") == 0) {
        if (!entity || !slot) {
            out += "  Memory found\n";
            return;
        }
        out += string_printf("  Found: %s.%s", entity, slot);
        if (const char *kind = str_arg(r, "kind"))
            out += string_printf(" (%s)", kind);
        out += "\n";
        auto value = r.find("value");
        if (value == r.end())
            return;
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
    out += string_printf("  Status: %s\n", status ? status : "");
}

void render_memory_search(std::string &out, const Json &r) {
    const char *status = str_arg(r, "status");
    if (!status || std::strcmp(status, "success") != 0)
        return;
    long long count = 0;
    if (!num_arg(r, "count", &count)) {
        out += "  Search completed\n";
        return;
    }
    if (const char *query = str_arg(r, "query"))
        out += string_printf("  Found %lld result%s for \"%s\"\n", count, plural(count, "s").c_str(), query);
    else
        out += string_printf("  Found %lld result%s\n", count, plural(count, "s").c_str());
    const Json *results = array_arg(r, "results");
    if (!results)
        return;
    int shown = 0;
    for (const Json &item : *results) {
        if (shown >= 5)
            break;
        shown++;
        if (!item.is_object())
            continue;
        const char *entity = str_arg(item, "entity");
        const char *slot = str_arg(item, "slot");
        out += string_printf("  %d. %s.%s", shown, entity ? entity : "", slot ? slot : "");
        if (const char *kind = str_arg(item, "kind"))
            out += string_printf(" (%s)", kind);
        out += "\n";
        if (const std::string *value = str_ref(item, "value"))
            out += "     " + shorten(*value, 81, 77) + "\n";
    }
    if (results->size() > 5)
        out += string_printf("  ... and %zu more\n", results->size() - 5);
}

void render_result(std::string &out, std::string_view name, const Json &r) {
    long long n = 0;
    if (const char *error = str_arg(r, "error")) {
        out += string_printf("  Error: %s\n", error);
        return;
    }
    if (name == "Bash") {
        if (num_arg(r, "exit_code", &n) && n != 0)
            out += string_printf("  Exit code: %lld\n", n);
        put_member_text(out, r, "output");
    } else if (name == "shell" || name == "shell_command") {
        if (num_arg(r, "exit_code", &n) && n != 0)
            out += string_printf("  Exit code: %lld\n", n);
        put_member_text(out, r, "stdout");
        put_member_text(out, r, "stderr");
    } else if (name == "apply_patch") {
        out += bool_true(r, "success") ? "  Patch applied successfully\n" : "  Patch completed\n";
    } else if (name == "list_dir") {
        render_list_dir(out, r);
    } else if (name == "view_image") {
        render_view_image(out, r);
    } else if (name == "spawn_agent") {
        if (const char *task = str_arg(r, "task_name"))
            out += string_printf("  Task: %s\n", task);
        if (num_arg(r, "pid", &n))
            out += string_printf("  PID: %lld\n", n);
        if (const char *log = str_arg(r, "log_file"))
            out += "  Log: " + std::string(base_name(log)) + "\n";
    } else if (name == "send_message") {
        if (bool_true(r, "success")) {
            const char *target = str_arg(r, "target");
            out += target ? string_printf("  Message sent to %s\n", target) : std::string("  Message sent\n");
        }
    } else if (name == "Read") {
        put_member_text(out, r, "content");
    } else if (name == "Grep") {
        render_grep(out, r);
    } else if (name == "Glob") {
        render_glob(out, r);
    } else if (name == "TodoWrite") {
        const char *status = str_arg(r, "status");
        long long total = 0;
        if (status && std::strcmp(status, "success") == 0 && num_arg(r, "added", &n) && num_arg(r, "total", &total))
            out += string_printf("  Updated todo list: %lld/%lld tasks\n", n, total);
    } else if (name == "Edit" || name == "MultiEdit") {
        const char *status = str_arg(r, "status");
        if (status && std::strcmp(status, "success") == 0)
            out += num_arg(r, "replacements", &n) ? string_printf("  Made %lld change%s\n", n, plural(n, "s").c_str())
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
        std::string text = pretty(r);
        if (text.size() >= 101)
            out += "  Result: " + std::string(head_bytes(text, 100)) + "...\n";
        else
            out += "  Result: " + text + "\n";
    }
}

} // namespace

std::string get_tool_details(const char *tool_name, const Json &arguments) {
    if (!tool_name || !arguments.is_object())
        return std::string();
    std::string details = details_for(tool_name, arguments);
    if (details.size() > k_details_max)
        details = std::string(head_bytes(details, k_details_cut)) + "...";
    return details;
}

std::string get_tool_description(const char *tool_name, const Json &arguments) {
    return get_tool_details(tool_name, arguments);
}

std::string format_human_readable_tool_output(const char *tool_name, const char *summary, const Json &result,
                                              int header_suppressed) {
    if (!tool_name)
        return std::string();
    std::string out;
    if (!header_suppressed) {
        out += "→ ";
        out += summary && *summary ? string_printf("%s: %s\n", tool_name, summary) : string_printf("%s\n", tool_name);
    }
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
    std::string text = format_human_readable_tool_output(tool_name, summary, result, header_suppressed);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
