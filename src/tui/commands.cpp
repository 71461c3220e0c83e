/*
 * Implements the slash commands of interactive mode: a table of built-in definitions is registered
 * into a fixed-size registry, and commands_execute splits a "/name args" line, looks the name up,
 * checks the argument rule and the busy state, then calls the handler with the text after the
 * name. Handlers change the conversation state and report through the CommandOutput callbacks, and
 * they hand requests back to the caller through CommandCall fields (cleared, open_help,
 * start_turn). Tab completion offers command names up to the first blank and hands anything later
 * to the command's own completer. The file also masks secrets in a command line, writes a redacted
 * Markdown dump of the conversation, and runs a program on the terminal while this process ignores
 * SIGINT and SIGQUIT.
 */
#include "tui/commands.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "agent/compaction.hpp"
#include "agent/system_prompt.hpp"
#include "core/config.hpp"
#include "core/conversation_state.hpp"
#include "goals/goal.hpp"
#include "tui/colorscheme.hpp"
#include "tui/theme_explorer.hpp"
#include "util/logger.hpp"
#include "util/redact_utils.hpp"
#include "util/unique_fd.hpp"

// Passed to posix_spawnp so the spawned program inherits this process's environment.
extern char **environ;

namespace {

// Only space and tab separate words, so a newline or carriage return stays part of a word.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    return s.substr(i);
}

// Leading removal covers only spaces and tabs, but trailing removal also drops '\n' and '\r'; for
// example " a \r\n" becomes "a".
std::string_view trim(std::string_view s) {
    s = skip_blanks(s);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The next blank-separated word of *rest, which moves past it.
std::string_view next_word(std::string_view *rest) {
    // Example: with *rest "  edit foo", this returns "edit" and leaves " foo"; the next call skips
    // that leading blank.
    std::string_view s = skip_blanks(*rest);
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end]))
        ++end;
    *rest = s.substr(end);
    return s.substr(0, end);
}

void set_status(const CommandOutput *out, const char *text) {
    // Does nothing when there is no output or no status callback.
    if (out && out->set_status)
        out->set_status(out->user, text);
}

// Without a busy callback, every command counts as idle and may run.
bool busy(const CommandCall *call) { return call->out && call->out->busy && call->out->busy(call->out->user) != 0; }

int refuse_busy(CommandCall *call, const char *name) {
    // Always returns COMMAND_FAILED, so callers can return its result directly.
    commands_error(call->out, std::string("/") + name +
                                  " changes the conversation; wait for the reply to finish or press Ctrl+C first");
    return COMMAND_FAILED;
}

int not_available(CommandCall *call, const char *name) {
    commands_error(call->out, std::string("/") + name + " is not available in this build yet");
    return COMMAND_FAILED;
}

bool need_state(CommandCall *call) {
    // Handlers that touch the conversation must call this first, since call->state may be null.
    if (call->state)
        return true;
    commands_error(call->out, "No conversation state available");
    return false;
}

// ---- handlers ----

int cmd_exit(CommandCall *, const char *) { return COMMAND_EXIT; }

int cmd_clear(CommandCall *call, const char *) {
    if (!need_state(call))
        return COMMAND_FAILED;
    clear_conversation(call->state);
    // Tells the caller the conversation was emptied; this handler does not redraw anything.
    call->cleared = true;
    commands_status(call->out, "Conversation cleared");
    return COMMAND_OK;
}

int cmd_add_dir(CommandCall *call, const char *args) {
    if (!need_state(call))
        return COMMAND_FAILED;
    std::string path(trim(args ? args : ""));
    // The path has blanks and a line end trimmed, but nothing else is done to it; add_directory's
    // non-zero result is reported as either not found or a duplicate.
    if (add_directory(call->state, path.c_str()) != 0) {
        commands_error(call->out, "Failed to add directory: " + path + " (not found or already added)");
        return COMMAND_FAILED;
    }
    commands_status(call->out, "Added directory to context");
    // The working directories are part of the system prompt, which the model
    // sees only as the conversation's first message.
    std::optional<std::string> prompt = build_system_prompt(call->state);
    // The directory is already added at this point, so a failed rebuild still counts as success;
    // only the system message keeps its old text.
    if (!prompt) {
        commands_error(call->out, "Failed to rebuild system prompt");
        return COMMAND_OK;
    }
    ConversationLock lock(call->state);
    // If the lock cannot be taken, the new prompt is dropped and the command still succeeds.
    if (!lock.locked())
        return COMMAND_OK;
    std::vector<InternalMessage> &messages = call->state->messages;
    // The prompt is replaced only when the first message is a system message whose first block is
    // text; any other shape is left untouched.
    if (!messages.empty() && messages[0].role == MESSAGE_ROLE_SYSTEM && !messages[0].contents.empty() &&
        messages[0].contents[0].type == CONTENT_TEXT)
        messages[0].contents[0].text = std::move(*prompt);
    return COMMAND_OK;
}

void help_line(const CommandOutput *out, const std::string &text) {
    if (out && out->add_line)
        out->add_line(out->user, "", text.c_str(), 7);
}

std::string pad(const char *text, size_t width) {
    // Text longer than width is not cut, and one separating space is always appended; for example
    // pad("/help", 8) gives "/help" followed by four spaces.
    std::string s = text;
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s + " ";
}

int cmd_help(CommandCall *call, const char *args) {
    const CommandOutput *out = call->out;
    std::string_view topic = trim(args ? args : "");
    // Only one leading '/' or ';' is removed, so "/help /dump" and "/help dump" both look up
    // "dump".
    if (!topic.empty() && (topic[0] == '/' || topic[0] == ';'))
        topic.remove_prefix(1);
    if (!topic.empty()) {
        // With no registry, every topic is reported as unknown.
        const CommandDefinition *def = call->registry ? commands_lookup(call->registry, topic) : nullptr;
        if (!def) {
            commands_error(out, "No help for unknown command: /" + std::string(topic));
            return COMMAND_FAILED;
        }
        help_line(out, pad(def->usage, 40) + def->description);
        return COMMAND_OK;
    }
    // When the interface has its own help view, this only sets open_help for the caller and writes
    // no lines.
    if (out && out->show_help) {
        call->open_help = true;
        return COMMAND_OK;
    }
    if (out && out->add_line)
        out->add_line(out->user, "[Help]", "Commands (\";\" works as \"/\"):", 7);
    if (call->registry)
        for (int i = 0; i < call->registry->count; ++i)
            help_line(out, "  " + pad(call->registry->defs[i]->usage, 44) + call->registry->defs[i]->description);
    if (out && out->add_line)
        out->add_line(out->user, "[Help]", "Vim-style commands:", 7);
    static const char *const vim_help[][2] = {
        {":q  :quit  :wq", "Exit interactive mode"},
        {":clear", "Clear conversation history"},
        {":help", "Show this help"},
        {":!COMMAND", "Run a shell command on the terminal"},
        {":re !COMMAND", "Load a shell command's output into the input line"},
        {":vim", "Open vim"},
        {":git", "Open vim-fugitive"},
    };
    for (const auto &row : vim_help)
        help_line(out, "  " + pad(row[0], 44) + row[1]);
    return COMMAND_OK;
}

int cmd_voice(CommandCall *call, const char *) { return not_available(call, "voice"); }
int resume_terminal(const CommandOutput *out) {
    // Returns 0 when there is no resume callback.
    return out && out->resume ? out->resume(out->user) : 0;
}

// Outside the full-screen interface there is no screen to explore on: say
// how to pick a theme instead.
int themes_without_terminal() {
    std::string text = "Theme explorer requires TUI mode. Run vornix without arguments to enter interactive mode.\n"
                       "\nAvailable themes:\n";
    // Lists the explorer's theme names, because this path is taken when there is no screen to show
    // them on.
    for (int i = 0; i < theme_explorer_get_theme_count(); ++i)
        text += std::string("  - ") + theme_explorer_get_theme_name(i) + "\n";
    text += "\nSet theme with: export VORNIX_THEME=\"<name>\"\n";
    fputs(text.c_str(), stderr);
    fflush(stderr);
    return COMMAND_FAILED;
}

// Keeps the chosen theme for later runs, then shows it now. The name is
// saved even when it cannot be loaded at once, so a restart still picks it up.
int apply_theme(CommandCall *call, const std::string &name) {
    const CommandOutput *out = call->out;
    LOG_INFO("[CMD_THEMES] User selected theme: %s", name.c_str());
    AppConfig cfg;
    // When the current settings cannot be read, defaults serve as the base for the saved theme.
    if (config_load_current(&cfg) != 0)
        config_init_defaults(&cfg);
    // The saved name is cut to 255 bytes.
    cfg.theme = name.substr(0, 255);
    if (config_save_current(cfg) == 0) {
        LOG_INFO("[CMD_THEMES] Theme saved to config file");
    } else {
        std::string why = config_last_error();
        commands_error(out, "Failed to save the theme to the configuration" + (why.empty() ? std::string() : ": " + why));
    }
    // A failed load still returns COMMAND_OK: the name is already saved and the status tells the
    // user to restart.
    if (colorscheme_load(name.c_str(), nullptr) != 0) {
        LOG_WARN("[CMD_THEMES] Failed to reload theme immediately, will apply on next restart");
        resume_terminal(out);
        std::string text = "Selected theme: " + name +
                           "\nTheme saved to config - restart vornix to apply, or set VORNIX_THEME env var.";
        // The status text is cut to 255 bytes before it is handed over.
        set_status(out, text.substr(0, 255).c_str());
        return COMMAND_OK;
    }
    LOG_INFO("[CMD_THEMES] Theme colorscheme loaded successfully");
    resume_terminal(out);
    // Called only after a successful load and after the terminal has been handed back to the
    // interface.
    if (out && out->theme_applied) {
        out->theme_applied(out->user);
        LOG_INFO("[CMD_THEMES] TUI colors reloaded");
    }
    set_status(out, "Theme applied successfully");
    return COMMAND_OK;
}

int cmd_themes(CommandCall *call, const char *) {
    const CommandOutput *out = call->out;
    // No suspend callback means there is no full-screen interface to step out of.
    if (!out || !out->suspend)
        return themes_without_terminal();
    // The interface must release the terminal before the explorer, which draws on it directly,
    // starts.
    if (out->suspend(out->user) != 0) {
        LOG_ERROR("[CMD_THEMES] Failed to suspend TUI");
        return COMMAND_FAILED;
    }
    ThemeExplorer explorer;
    if (theme_explorer_init(&explorer) != 0) {
        LOG_ERROR("[CMD_THEMES] Failed to initialize theme explorer");
        resume_terminal(out);
        return COMMAND_FAILED;
    }
    int chosen = theme_explorer_run(&explorer);
    const char *selected = theme_explorer_get_selected(&explorer);
    // Only a run result of 1 with a selection counts as a choice; anything else is treated as a
    // cancel. The name is copied before theme_explorer_cleanup because selected comes from the
    // explorer.
    std::string name = chosen == 1 && selected ? selected : "";
    theme_explorer_cleanup(&explorer);
    if (name.empty()) {
        resume_terminal(out);
        LOG_DEBUG("[CMD_THEMES] Theme selection cancelled");
        return COMMAND_OK;
    }
    return apply_theme(call, name);
}
int cmd_provider(CommandCall *call, const char *) { return not_available(call, "provider"); }
int cmd_settings(CommandCall *call, const char *) { return not_available(call, "settings"); }
int cmd_setup(CommandCall *call, const char *) { return not_available(call, "setup"); }

int cmd_goal(CommandCall *call, const char *args) {
    if (!need_state(call))
        return COMMAND_FAILED;
    std::string_view arg = trim(args ? args : "");
    // Reading the goal is harmless during a turn; every other form changes
    // what the running turn is judged against.
    if (!arg.empty() && arg != "status" && busy(call))
        return refuse_busy(call, "goal");
    int start = 0;
    // The raw args are passed untrimmed; start is set by goal_apply_command and decides whether a
    // turn begins.
    std::optional<std::string> reply = goal_apply_command(call->state, args ? args : "", &start);
    if (!reply) {
        commands_error(call->out, "Failed to set goal");
        return COMMAND_FAILED;
    }
    commands_status(call->out, *reply);
    if (!start)
        return COMMAND_OK;
    // Only leading blanks are removed, so the user message keeps any trailing text exactly as
    // typed.
    std::string text(skip_blanks(args ? args : ""));
    if (add_user_message(call->state, text.c_str()) != 0) {
        commands_error(call->out, "Failed to add the goal to the conversation");
        return COMMAND_FAILED;
    }
    // A non-empty start_turn asks the caller to run a model turn for the message just added.
    call->start_turn = text;
    return COMMAND_OK;
}

int cmd_vim(CommandCall *call, const char *) {
    // Checking first gives the user a clear message; a failed spawn would otherwise produce only a
    // log line.
    if (commands_find_program("vim").empty()) {
        commands_error(call->out, "vim is not installed (not found on PATH)");
        return COMMAND_FAILED;
    }
    int rc = commands_run_on_terminal({"vim"});
    // Any non-zero status counts as failure, including 128 plus a signal number when vim was
    // killed.
    if (rc != 0) {
        LOG_WARN("[Commands] vim ended with status %d", rc);
        return COMMAND_FAILED;
    }
    return COMMAND_OK;
}

int cmd_dump(CommandCall *call, const char *args) {
    if (!need_state(call))
        return COMMAND_FAILED;
    std::string path(trim(args ? args : ""));
    bool by_default = path.empty();
    if (by_default) {
        if (call->state->session_id.empty()) {
            commands_error(call->out, "No session ID available for default filename");
            return COMMAND_FAILED;
        }
        // The default name is relative, so the file lands in the current directory; for example
        // session "abc" gives "conversation-abc.md".
        path = "conversation-" + call->state->session_id + ".md";
    }
    if (commands_write_dump(call->state, path.c_str()) != 0) {
        commands_error(call->out, "Failed to open file for writing: " + path);
        return COMMAND_FAILED;
    }
    commands_status(call->out, (by_default ? "Conversation dumped to default file: " : "Conversation dumped to: ") +
                                   path);
    return COMMAND_OK;
}

int cmd_config(CommandCall *call, const char *args) {
    std::string_view rest = args ? args : "";
    // The first word is the setting and the trimmed rest is the value, which may contain blanks;
    // "/config scope global" gives "scope" and "global".
    std::string setting(next_word(&rest));
    std::string value(trim(rest));
    if (setting.empty() || value.empty()) {
        commands_error(call->out, "Usage: /config <setting> <value>");
        return COMMAND_FAILED;
    }
    // The usage check runs before the availability check, so a bad call reports usage even in a
    // build without config_apply.
    if (!call->out || !call->out->config_apply)
        return not_available(call, "config");
    if (!need_state(call))
        return COMMAND_FAILED;
    std::string status;
    // The callback may fill status on success or on failure; an empty status falls back to the
    // generic texts below.
    int rc = call->out->config_apply(call->state, setting.c_str(), value.c_str(), &status);
    if (rc != 0) {
        commands_error(call->out, status.empty() ? "Failed to apply setting: " + setting : status);
        return COMMAND_FAILED;
    }
    commands_status(call->out, status.empty() ? setting + " updated" : status);
    return COMMAND_OK;
}

CompactionConfig *ensure_compaction(CommandCall *call, int enabled) {
    ConversationState *state = call->state;
    // enabled applies only when a new config is created; an existing config keeps its own flag.
    if (!state->compaction_config)
        state->compaction_config = compaction_config_new(enabled, state->model.c_str());
    return state->compaction_config.get();
}

int cmd_compact(CommandCall *call, const char *) {
    if (!need_state(call))
        return COMMAND_FAILED;
    CompactionConfig *config = ensure_compaction(call, 1);
    if (!config) {
        commands_error(call->out, "Failed to allocate memory for compaction config");
        return COMMAND_FAILED;
    }
    compaction_update_token_count(call->state, config);
    CompactionOutcome outcome;
    // A non-zero return means failure, while outcome.performed separates a real compaction from
    // nothing to do.
    if (compaction_perform(call->state, config, call->state->session_id.c_str(), &outcome) != 0) {
        commands_error(call->out, "Compaction failed");
        return COMMAND_FAILED;
    }
    if (!outcome.performed) {
        commands_status(call->out, "Nothing to compact (not enough messages)");
        set_status(call->out, "Nothing to compact");
        return COMMAND_OK;
    }
    char text[160];
    // snprintf truncates to the 160-byte buffer rather than overflowing it.
    snprintf(text, sizeof text, "Compacted %d messages. Context: %.1f%% -> %.1f%%", outcome.compacted_count,
             outcome.before_percent, outcome.after_percent);
    commands_status(call->out, text);
    set_status(call->out, text);
    return COMMAND_OK;
}

int cmd_autocompact(CommandCall *call, const char *) {
    if (!need_state(call))
        return COMMAND_FAILED;
    // The first /autocompact creates the config disabled and then flips it, so the first use turns
    // auto-compaction on.
    CompactionConfig *config = ensure_compaction(call, 0);
    if (!config) {
        commands_error(call->out, "Failed to allocate memory for compaction config");
        return COMMAND_FAILED;
    }
    config->enabled = config->enabled ? 0 : 1;
    char text[160];
    if (config->enabled)
        snprintf(text, sizeof text, "Auto-compaction enabled (threshold: %d%%, keep recent: %d)",
                 config->threshold_percent, config->keep_recent);
    else
        snprintf(text, sizeof text, "Auto-compaction disabled");
    LOG_INFO("[CMD_AUTOCOMPACT] %s", text);
    commands_status(call->out, text);
    set_status(call->out, text);
    return COMMAND_OK;
}

// The built-in commands, in the order of help lists and completion.
const CommandDefinition k_builtins[] = {
    {"exit", "/exit", "Exit interactive mode", cmd_exit, nullptr, 0, COMMAND_ARGS_NONE, 0},
    {"quit", "/quit", "Exit interactive mode", cmd_exit, nullptr, 0, COMMAND_ARGS_NONE, 0},
    {"clear", "/clear", "Clear conversation history", cmd_clear, nullptr, 0, COMMAND_ARGS_NONE, 1},
    {"add-dir", "/add-dir <path>", "Add directory to working directories", cmd_add_dir, commands_dir_completer, 0,
     COMMAND_ARGS_REQUIRED, 1},
    // Help is written into the conversation view, so the screen stays up.
    {"help", "/help", "Show this help", cmd_help, nullptr, 0, COMMAND_ARGS_OPTIONAL, 0},
    // The commands that are not built yet draw nothing, so they keep the screen.
    {"voice", "/voice", "Record voice input and transcribe to text", cmd_voice, nullptr, 0, COMMAND_ARGS_NONE, 0},
    {"goal", "/goal [text | pause | resume | clear | status]",
     "Set a standing goal that persists across turns (Quorl mode)", cmd_goal, nullptr, 0, COMMAND_ARGS_OPTIONAL, 0},
    // The explorer draws on the terminal itself.
    {"themes", "/themes", "Browse and preview available color themes", cmd_themes, nullptr, 1, COMMAND_ARGS_NONE,
     0},
    {"vim", "/vim", "Open vim editor in current directory", cmd_vim, nullptr, 1, COMMAND_ARGS_NONE, 0},
    {"dump", "/dump [file-path]", "Dump conversation to file (default: conversation-<session_id>.md)", cmd_dump,
     nullptr, 0, COMMAND_ARGS_OPTIONAL, 0},
    {"provider", "/provider [list|show|use|add|edit|delete]",
     "View, add, edit, delete or switch LLM providers in config.json", cmd_provider, nullptr, 0,
     COMMAND_ARGS_OPTIONAL, 1},
    {"config", "/config <setting> <value>", "Modify configuration settings (e.g., /config scope global)", cmd_config,
     nullptr, 0, COMMAND_ARGS_REQUIRED, 1},
    {"settings", "/settings", "Interactive settings menu (scope, providers, styles)", cmd_settings, nullptr, 0,
     COMMAND_ARGS_NONE, 0},
    {"setup", "/setup", "Guided provider setup: pick a service, paste a key, pick a model", cmd_setup, nullptr, 0,
     COMMAND_ARGS_NONE, 0},
    {"compact", "/compact", "Trigger context compaction (stores older messages to memory)", cmd_compact, nullptr, 0,
     COMMAND_ARGS_NONE, 1},
    {"autocompact", "/autocompact", "Toggle automatic context compaction on/off", cmd_autocompact, nullptr, 0,
     COMMAND_ARGS_NONE, 1},
};

// ---- the dump ----

const char *role_name(MessageRole role) {
    switch (role) {
    case MESSAGE_ROLE_USER: return "USER";
    case MESSAGE_ROLE_ASSISTANT: return "ASSISTANT";
    case MESSAGE_ROLE_SYSTEM: return "SYSTEM";
    case MESSAGE_ROLE_AUTO_COMPACTION: return "AUTO_COMPACTION";
    }
    // Reached for any role value outside the four cases.
    return "UNKNOWN";
}

void append_block(std::string &md, const InternalContent &b) {
    switch (b.type) {
    // Empty text is written as "(empty text)" so the block does not vanish from the dump.
    case CONTENT_TEXT: md += (b.text.empty() ? std::string("(empty text)") : b.text) + "\n\n"; return;
    case CONTENT_TOOL_CALL:
        md += "**[TOOL CALL: " + (b.tool_name.empty() ? std::string("unknown") : b.tool_name);
        if (!b.tool_id.empty())
            md += " (id: " + b.tool_id + ")";
        md += "]**\n\n";
        return;
    case CONTENT_TOOL_RESULT:
        md += "**[TOOL RESULT";
        if (!b.tool_name.empty())
            md += " for " + b.tool_name;
        md += "]**\n\n";
        // String results are written raw, null results add nothing, and any other JSON is dumped
        // compactly with invalid UTF-8 replaced instead of throwing.
        if (b.tool_result.is_string())
            md += b.tool_result.get<std::string>() + "\n\n";
        else if (!b.tool_result.is_null())
            md += b.tool_result.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
        return;
    case CONTENT_IMAGE:
        md += "**[IMAGE: " + (b.image_path.empty() ? std::string("unknown image") : b.image_path) + "]**\n\n";
        return;
    }
    // Reached only for content types the switch does not list.
    md += "**[UNKNOWN CONTENT TYPE: " + std::to_string(int(b.type)) + "]**\n\n";
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Short writes are continued from where they stopped.
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (n <= 0)
            return -1;
        data.remove_prefix(size_t(n));
    }
    return 0;
}

// Restores a signal's action at the end of a scope.
class SignalIgnore {
  public:
    explicit SignalIgnore(int sig) : sig_(sig) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        // ok_ records whether the previous action was saved; the destructor restores it only in
        // that case.
        ok_ = sigaction(sig, &ign, &old_) == 0;
    }
    ~SignalIgnore() {
        if (ok_)
            sigaction(sig_, &old_, nullptr);
    }
    SignalIgnore(const SignalIgnore &) = delete;
    SignalIgnore &operator=(const SignalIgnore &) = delete;

  private:
    int sig_;
    bool ok_ = false;
    struct sigaction old_ {};
};

}  // namespace

void commands_status(const CommandOutput *out, const std::string &text) {
    LOG_INFO("[Commands] %s", text.c_str());
    // Every status is logged, even when nothing is shown on screen.
    if (out && out->add_line)
        out->add_line(out->user, "[System]", text.c_str(), 7);
}

void commands_error(const CommandOutput *out, const std::string &text) {
    LOG_WARN("[Commands] %s", text.c_str());
    // Errors are logged as warnings and shown under "[Error]".
    if (out && out->add_line)
        out->add_line(out->user, "[Error]", text.c_str(), 6);
}

void commands_init(CommandRegistry *registry) {
    if (!registry)
        return;
    // Resets the count and then registers the static table in order, so help and completion follow
    // the table's order.
    registry->count = 0;
    for (const CommandDefinition &def : k_builtins)
        commands_register(registry, &def);
}

int commands_register(CommandRegistry *registry, const CommandDefinition *def) {
    if (!registry || !def || !def->name || !def->handler)
        return -1;
    // Definitions past COMMAND_REGISTRY_MAX are logged and dropped.
    if (registry->count >= COMMAND_REGISTRY_MAX) {
        LOG_WARN("Command registry full, cannot register '%s'", def->name);
        return -1;
    }
    // The registry stores pointers, so each definition must outlive it, as the static table does.
    registry->defs[registry->count++] = def;
    return 0;
}

const CommandDefinition *commands_lookup(const CommandRegistry *registry, std::string_view name) {
    if (!registry)
        return nullptr;
    // The comparison is exact and case-sensitive, and the first match wins, so a later duplicate
    // name is never found.
    for (int i = 0; i < registry->count; ++i)
        if (name == registry->defs[i]->name)
            return registry->defs[i];
    return nullptr;
}

int commands_execute(const CommandRegistry *registry, CommandCall *call, const char *line,
                     const CommandDefinition **matched) {
    if (matched)
        *matched = nullptr;
    // Only '/' is accepted here; a line starting with ';' fails.
    if (!registry || !call || !line || line[0] != '/')
        return COMMAND_FAILED;
    std::string_view rest(line + 1);
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end]))
        ++end;
    std::string_view name = rest.substr(0, end);
    const CommandDefinition *def = commands_lookup(registry, name);
    if (!def) {
        // The logged name is cut to COMMAND_NAME_MAX bytes.
        LOG_INFO("Unknown command: %.*s", int(std::min(name.size(), COMMAND_NAME_MAX)), name.data());
        return COMMAND_FAILED;
    }
    if (matched)
        *matched = def;
    // What follows the first blank; its leading blanks are the handler's.
    std::string args(end < rest.size() ? rest.substr(end + 1) : std::string_view());
    // Blanks alone count as no arguments.
    bool has_args = !trim(args).empty();
    if ((def->args == COMMAND_ARGS_NONE && has_args) || (def->args == COMMAND_ARGS_REQUIRED && !has_args)) {
        std::string usage = def->usage;
        if (def->args == COMMAND_ARGS_NONE)
            usage += " (takes no arguments)";
        commands_error(call->out, "Usage: " + usage);
        return COMMAND_FAILED;
    }
    // The busy check comes after the usage check, so a malformed command reports its usage even
    // during a reply.
    if (def->changes_conversation && busy(call))
        return refuse_busy(call, def->name);
    return def->handler(call, args.c_str());
}

std::vector<std::string> commands_tab_completer(const CommandRegistry *registry, const char *input, int cursor) {
    std::vector<std::string> out;
    // Completion needs a leading '/' and a cursor past it.
    if (!registry || !input || input[0] != '/' || cursor < 1)
        return out;
    std::string_view line(input);
    // A cursor beyond the end is clamped to the line length.
    size_t cur = std::min<size_t>(size_t(cursor), line.size());
    size_t word_end = 1;
    while (word_end < line.size() && !is_blank(line[word_end]))
        ++word_end;
    std::string_view word = line.substr(1, std::min(word_end - 1, COMMAND_NAME_MAX));
    // A cursor past the command word goes to that command's completer; for example "/add-dir sr"
    // with cursor 11 has word_end 8 and uses the add-dir completer.
    if (cur > word_end) {
        const CommandDefinition *def = commands_lookup(registry, word);
        if (def && def->completer)
            return def->completer(input, cursor);
        return out;
    }
    // The prefix runs from after '/' up to the cursor, so with the cursor mid-word only the part
    // before it is matched; "/he" with cursor 3 offers "/help".
    std::string_view prefix = line.substr(1, cur - 1);
    for (int i = 0; i < registry->count; ++i)
        if (std::string_view(registry->defs[i]->name).substr(0, prefix.size()) == prefix)
            out.push_back(std::string("/") + registry->defs[i]->name);
    return out;
}

std::vector<std::string> commands_dir_completer(const char *input, int) {
    std::vector<std::string> out;
    if (!input)
        return out;
    std::string_view line(input);
    size_t blank = line.find(' ');
    // The pattern is everything after the first space, capped at 4095 bytes, plus "*"; with no
    // space it becomes "*", which lists the current directory.
    std::string pattern(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1, 4095));
    pattern += "*";
    glob_t g{};
    // GLOB_MARK adds '/' to directory matches, which is how only directories are kept below.
    if (glob(pattern.c_str(), GLOB_MARK, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::string_view match(g.gl_pathv[i]);
            if (!match.empty() && match.back() == '/')
                out.emplace_back(match);
        }
    globfree(&g);
    std::sort(out.begin(), out.end());
    return out;
}

std::string commands_mask_secrets(std::string_view line) {
    std::string masked(line);
    // Only command lines are masked field by field; every line still goes through the whole-text
    // redaction at the end.
    if (!line.empty() && (line[0] == '/' || line[0] == ';')) {
        std::string_view rest = line.substr(1);
        std::string_view cmd = next_word(&rest);
        auto mask_rest = [&](std::string_view value) {
            std::string_view v = trim(value);
            // "-" clears a field: nothing secret in it.
            if (v.empty() || v == "-")
                return;
            // v points into line, so its offset gives where the value starts; everything from
            // there to the end becomes "***".
            size_t at = size_t(v.data() - line.data());
            masked = std::string(line.substr(0, at)) + "***";
        };
        // Matches case-insensitively as a substring, so "api_key" and "AuthHeader" both count as
        // secret.
        auto secret_name = [](std::string_view name) {
            std::string lower(name);
            for (char &c : lower)
                c = char(tolower(static_cast<unsigned char>(c)));
            for (const char *w : {"key", "token", "secret", "password", "passwd", "header", "credential", "auth"})
                if (lower.find(w) != std::string::npos)
                    return true;
            return false;
        };
        if (cmd == "provider") {
            std::string_view sub = next_word(&rest);
            if (sub == "edit") {
                next_word(&rest);  // the entry's name
                std::string_view field = next_word(&rest);
                // key_env and key_file name where the key is, not the key.
                if (field == "key" || field == "api_key" || field == "headers" || field == "extra_headers")
                    mask_rest(rest);
            }
        } else if (cmd == "config") {
            std::string_view setting = next_word(&rest);
            if (secret_name(setting))
                mask_rest(rest);
        }
    }
    std::optional<std::string> redacted = redact_sensitive_text_whole(masked);
    // When redaction returns nothing, the masked text is used as it is.
    return redacted ? *redacted : masked;
}

int commands_write_dump(ConversationState *state, const char *path) {
    if (!state || !path || !*path)
        return -1;
    // The dump is built from the copy returned by conversation_snapshot, not from state->messages
    // directly.
    std::vector<InternalMessage> messages = conversation_snapshot(state);
    std::string md = "# Conversation Dump\n\n";
    md += "**Session ID:** " + (state->session_id.empty() ? std::string("unknown") : state->session_id) + "\n";
    // The stamp stays empty if the local time cannot be computed.
    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm tm_now {};
    if (localtime_r(&now, &tm_now))
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
    md += std::string("**Timestamp:** ") + stamp + "\n\n";
    if (messages.empty())
        md += "*No messages in conversation.*\n\n";
    for (size_t i = 0; i < messages.size(); ++i) {
        md += "## Message " + std::to_string(i + 1) + " - " + role_name(messages[i].role) + "\n\n";
        if (messages[i].contents.empty())
            md += "*No content in this message.*\n\n";
        for (const InternalContent &b : messages[i].contents)
            append_block(md, b);
        md += "---\n\n";
    }
    // The file leaves this program: what the user pasted or a tool printed
    // may hold credentials.
    std::optional<std::string> redacted = redact_sensitive_text(md);
    if (redacted)
        md = std::move(*redacted);
    // The file is truncated and, when new, created readable and writable by the owner only;
    // UniqueFd closes it on every return.
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        LOG_WARN("[Commands] Cannot open %s for the dump: %s", path, strerror(errno));
        return -1;
    }
    // An error part way through leaves a partly written file.
    return write_all(fd.get(), md);
}

std::string commands_find_program(const char *name) {
    if (!name || !*name)
        return {};
    // A name containing '/' is checked as given, with no PATH search.
    if (strchr(name, '/'))
        return access(name, X_OK) == 0 ? std::string(name) : std::string();
    const char *path = getenv("PATH");
    // With PATH unset, the search falls back to "/usr/bin:/bin".
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH entry, from "::" or a leading or trailing ':', means the current
        // directory.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        // The candidate must be a regular file that is executable, so directories with the same
        // name are skipped.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

int commands_run_on_terminal(const std::vector<std::string> &argv) {
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The program shares our process group, so Ctrl+C on the terminal
    // reaches it; this process must outlive that key, so it ignores the
    // signals while it waits, and the program gets their default actions.
    SignalIgnore ignore_int(SIGINT), ignore_quit(SIGQUIT);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    // Ignored signals stay ignored across exec, so the child needs SETSIGDEF to get SIGINT and
    // SIGQUIT back at their defaults.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        LOG_WARN("[Commands] Cannot start %s: %s", args[0], strerror(rc));
        return -1;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    // -1 when the child neither exited nor was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
