#include "tools/tool_bash.hpp"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "tools/process_utils.hpp"
#include "tools/tool_output_spill.hpp"
#include "util/env_utils.hpp"
#include "util/file_utils.hpp"
#include "util/output_utils.hpp"
#include "util/redact_utils.hpp"

namespace {

constexpr size_t kTailKeep = 12200;
constexpr const char *kTruncatedLine = "\n[... output truncated ...]\n";

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

bool ansi_filter_enabled() {
    const char *v = std::getenv("VORNIX_BASH_FILTER_ANSI");
    if (!v)
        return true;
    return !(std::strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0);
}

// The last kTailKeep bytes, starting at a character, behind a notice line.
std::string keep_tail(const std::string &text) {
    size_t start = text.size() - kTailKeep;
    while (start < text.size() && is_cont(static_cast<unsigned char>(text[start])))
        start++;
    std::string out = kTruncatedLine;
    out.append(text, start, std::string::npos);
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// For "cd <dir> && rest" or "cd <dir>; rest" whose <dir> is the current
// directory, the offset of rest in cmd; otherwise 0.
size_t skip_cd_to_cwd(std::string_view cmd) {
    if (cmd.size() < 3 || cmd.substr(0, 2) != "cd" || !is_blank(cmd[2]))
        return 0;
    size_t i = 2;
    while (i < cmd.size() && is_blank(cmd[i]))
        i++;
    std::string dir;
    if (i < cmd.size() && (cmd[i] == '\'' || cmd[i] == '"')) {
        char q = cmd[i++];
        size_t end = cmd.find(q, i);
        if (end == std::string_view::npos)
            return 0;
        dir = cmd.substr(i, end - i);
        i = end + 1;
    } else {
        size_t start = i;
        while (i < cmd.size() && !is_blank(cmd[i]) && cmd[i] != ';' && cmd[i] != '&')
            i++;
        dir = cmd.substr(start, i - start);
    }
    while (i < cmd.size() && is_blank(cmd[i]))
        i++;
    if (cmd.substr(i, 2) == "&&")
        i += 2;
    else if (cmd.substr(i, 1) == ";")
        i += 1;
    else
        return 0;
    while (i < cmd.size() && is_blank(cmd[i]))
        i++;
    if (dir.empty() || i >= cmd.size())
        return 0;

    char dir_real[PATH_MAX];
    char cwd_real[PATH_MAX];
    if (!::realpath(dir.c_str(), dir_real) || !::realpath(".", cwd_real))
        return 0;
    return std::strcmp(dir_real, cwd_real) == 0 ? i : 0;
}

}  // namespace

int bash_resolve_timeout(const Json &args) {
    if (args.is_object()) {
        auto it = args.find("timeout");
        if (it != args.end() && it->is_number()) {
            double t = it->get<double>();
            // The tool's description tells the model that 0 means no limit.
            if (t == 0)
                return 0;
            if (t >= 1)
                return t >= (double)INT_MAX ? INT_MAX : static_cast<int>(t);
        }
    }
    // 0 in the environment is the user's choice of no limit; bad values fall
    // back to the default (the helper reports them).
    return get_env_int_retry("VORNIX_BASH_TIMEOUT", BASH_DEFAULT_TIMEOUT);
}

Json tool_bash(const Json &args, ConversationState *state) {
    Json result = Json::object();
    if (state && state->interrupt_requested.load()) {
        result["error"] = "Operation interrupted by user";
        return result;
    }
    auto cmd_it = args.is_object() ? args.find("command") : args.end();
    if (!args.is_object() || cmd_it == args.end() || !cmd_it->is_string()) {
        result["error"] = "Missing 'command' parameter";
        return result;
    }
    try {
        std::string command = cmd_it->get<std::string>();
        while (!command.empty() && std::isspace(static_cast<unsigned char>(command.back())))
            command.pop_back();
        tool_output_spill_maintain();

        const int timeout = bash_resolve_timeout(args);
        if (timeout > 180)
            LOG_INFO("[Bash] Bash timeout set to %d seconds (over 3 minutes)", timeout);
        if (timeout > 999999)
            LOG_WARN("Timeout value %d seconds exceeds typical 'timeout' command limit (999999)",
                     timeout);

        std::atomic<int> private_flag{0};
        ProcessRunOptions opts;
        opts.timeout_seconds = timeout;
        // One pipe for both streams keeps their lines in the order printed.
        opts.stderr_mode = PROCESS_STDERR_MERGE;
        opts.interrupt_flag = state ? &state->interrupt_requested : &private_flag;
        if (state)
            opts.env_remove = state->tool_env_withheld;

        // The command goes to the shell as one argument: no quoting level to
        // get wrong and no length limit from an intermediate buffer.
        int timed_out = 0;
        std::string raw;
        int status = process_run_capture("/bin/sh", {"sh", "-c", command}, opts, &timed_out, &raw);

        // Escapes go first: the sanitiser would turn ESC into the text "\x1b"
        // and leave the rest of every colour sequence behind.
        if (ansi_filter_enabled() && raw.find('\x1b') != std::string::npos)
            raw = strip_ansi_escapes(raw);
        size_t escaped = 0;
        std::string text = sanitize_utf8_text(raw, &escaped);
        std::string().swap(raw);
        // Secrets are masked before anything is cut or written to a spill
        // file, so neither the file nor the preview ever holds one.
        if (!text.empty()) {
            if (auto redacted = redact_sensitive_text(text))
                text = std::move(*redacted);
        }
        const size_t full_len = text.size();
        if (full_len > BASH_INLINE_BUDGET) {
            if (auto shown = tool_output_spill(text, "bash", BASH_INLINE_BUDGET))
                text = std::move(*shown);
            else
                text = keep_tail(text);
        }
        if (escaped > 0) {
            char warn[160];
            std::snprintf(warn, sizeof warn,
                          "\n[warning: %zu non-UTF-8/control byte(s) in tool output; replaced "
                          "with \\xNN escapes]",
                          escaped);
            text += warn;
            LOG_WARN("Bash output contained %zu non-UTF-8/control byte(s); escaped as \\xNN",
                     escaped);
        }

        result["exit_code"] = timed_out ? -2 : status;
        result["output"] = std::move(text);
        if (timed_out) {
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          "Command timed out after %d seconds. Use VORNIX_BASH_TIMEOUT to adjust "
                          "timeout.",
                          timeout);
            result["timeout_error"] = msg;
        }
        if (full_len > BASH_INLINE_BUDGET) {
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          "Command output was truncated at %zu bytes (maximum: %d bytes).", full_len,
                          (int)BASH_INLINE_BUDGET);
            result["truncation_warning"] = msg;
        }
        return result;
    } catch (const std::exception &e) {
        LOG_ERROR("[Bash] Command failed: %s", e.what());
        Json err = Json::object();
        err["error"] = "Memory allocation failed for command copy";
        return err;
    }
}

int summarize_bash_command(const char *command, char *buffer, size_t size) {
    if (!buffer || size == 0)
        return -1;
    std::string_view cmd = command ? command : "";
    while (!cmd.empty() && is_blank(cmd.front()))
        cmd.remove_prefix(1);
    cmd.remove_prefix(skip_cd_to_cwd(cmd));

    if (cmd.size() < size) {
        std::memcpy(buffer, cmd.data(), cmd.size());
        buffer[cmd.size()] = '\0';
        return 0;
    }
    if (size >= 5) {
        std::memcpy(buffer, cmd.data(), size - 4);
        std::memcpy(buffer + size - 4, "...", 4);
        return 0;
    }
    std::memcpy(buffer, cmd.data(), size - 1);
    buffer[size - 1] = '\0';
    return 0;
}
