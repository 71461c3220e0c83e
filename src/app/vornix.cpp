#include "app/vornix.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/background_init.hpp"
#include "agent/compaction.hpp"
#include "agent/conversation_processor.hpp"
#include "app/cli_options.hpp"
#include "core/config.hpp"
#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue.hpp"
#include "goals/goal.hpp"
#include "http/http_client.hpp"
#include "interactive/interactive_loop.hpp"
#include "oneshot/oneshot_mode.hpp"
#include "providers/model_capabilities.hpp"
#include "providers/provider.hpp"
#include "providers/provider_config_loader.hpp"
#include "storage/history_file.hpp"
#include "storage/memory_db.hpp"
#include "storage/persistence.hpp"
#include "agent/session_resume.hpp"
#include "storage/session.hpp"
#include "storage/session_dump.hpp"
#include "tools/tool_definitions.hpp"
#include "util/child_process.hpp"
#include "util/env_utils.hpp"
#include "util/file_utils.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"
#include "util/redact_utils.hpp"

namespace {

constexpr const char *kVersionNumber = "0.36.177";
constexpr const char *kVersion = "0.36.177 (built 2026-10-10)";
constexpr const char *kOpenAiBase = "https://api.openai.com/v1";
constexpr const char *kDefaultModel = "o4-mini";

// Listing and dumping open the history database, which creates it (and its
// WAL files) when missing; with storage switched off nothing may be written,
// so they say why they cannot run instead.
bool history_refused_without_storage() {
    if (!data_dir_is_no_storage_mode())
        return false;
    fprintf(stderr, "Error: session history is off (VORNIX_NO_STORAGE is set); nothing is stored or read\n");
    return true;
}

// Every mode is reached through its own front end; one that is not part of
// this build says so plainly instead of falling through to another mode.
int mode_unavailable(const char *what) {
    fprintf(stderr, "Error: %s is not available in this build\n", what);
    return 1;
}

void print_help(const char *prog) {
    printf("Vornix - AI coding assistant for your terminal (OpenAI Compatible)\n");
    printf("Version: %s\n\n", kVersion);
    printf("Usage:\n");
    printf("  %s                               Start interactive mode\n", prog);
    printf("  %s \"PROMPT\"                       Execute single command and exit\n", prog);
    printf("  %s -d, --dump-conversation [ID]  Dump conversation to console and exit\n", prog);
    printf("                                      (defaults to most recent session if no ID given)\n");
    printf("                                      (supports partial ID matching, like git hashes)\n");
    printf("  %s -dj, --dump-json [ID]         Dump conversation as JSON\n", prog);
    printf("  %s -dm, --dump-md [ID]           Dump conversation as Markdown\n", prog);
    printf("  %s -r, --resume [ID]             Resume a previous conversation session\n", prog);
    printf("                                      (defaults to most recent session if no ID given)\n");
    printf("                                      (supports partial ID matching, like git hashes)\n");
    printf("  %s -l, --list-sessions [N]       List available sessions (N = max to show)\n", prog);
    printf("  %s --setup-providers             Print the provider catalogue and whether this\n", prog);
    printf("                                      machine still needs setting up, as JSON\n");
    printf("  %s --list-models                Print the models a provider serves, as JSON\n", prog);
    printf("                                      (--provider-type NAME [--api-base URL]; the key\n");
    printf("                                       comes from %s, else from the type's own\n", "VORNIX_SETUP_API_KEY");
    printf("                                       environment variable)\n");
    printf("  %s -p, --provider NAME           Use named provider configuration (from .vornix/config.json)\n", prog);
    printf("  %s -m, --model NAME              Use this model for this run (overrides config)\n", prog);
    printf("  %s --web-server [PORT]           Serve the web client UI + JSON API (default port 8080)\n", prog);
    printf("                                      Runs one child vornix daemon per working directory.\n");
    printf("  %s --web-bind ADDR               Bind address for --web-server (default 127.0.0.1)\n", prog);
    printf("                                      See VORNIX_WEB_TOKEN to require a bearer token.\n");
    printf("  %s -h, --help                     Show this help message\n", prog);
    printf("  %s --auto-compact               Enable automatic context compaction\n", prog);
    printf("  %s --perpetual                  Run in perpetual mode (stateless + persistent log)\n", prog);
    printf("  %s --doctor                     Print an environment report: terminal,\n", prog);
    printf("                                      trust store, DNS, endpoint, provider\n");
    printf("  %s --version                      Show version information\n\n", prog);
    printf("Environment Variables:\n");
    printf("  API Configuration:\n");
    printf("    OPENAI_API_KEY       Required: Your OpenAI API key (not needed for Bedrock)\n");
    printf("    OPENAI_API_BASE      Optional: API base URL (default: %s)\n", kOpenAiBase);
    printf("    OPENAI_MODEL         Optional: Model name (default: %s)\n", kDefaultModel);
    printf("    VORNIX_LLM_PROVIDER  Optional: Select named provider from config (e.g., \"anthropic-sonnet\")\n");
    printf("                            Takes precedence over active_provider in config\n");
    printf("  AWS Bedrock Configuration:\n");
    printf("    VORNIX_USE_BEDROCK  Set to 1 to use AWS Bedrock instead of OpenAI\n");
    printf("    ANTHROPIC_MODEL         Required for Bedrock: Claude model ID\n");
    printf("                            Examples: anthropic.claude-3-sonnet-20240229-v1:0\n");
    printf("                                      us.anthropic.claude-sonnet-4-5-20250929-v1:0\n");
    printf("    AWS credentials        Required: Configure via AWS CLI or environment\n\n");
    printf("  Logging and Persistence:\n");
    printf("    VORNIX_LOG_PATH    Optional: Full path to log file\n");
    printf("    VORNIX_LOG_DIR     Optional: Directory for logs (uses vornix.log filename)\n");
    printf("    VORNIX_LOG_LEVEL     Optional: Log level (FINE, DEBUG, INFO, WARN, ERROR)\n");
    printf("    VORNIX_DB_PATH     Optional: Path to SQLite database for API history\n");
    printf("                         Default: api_calls.db in the data folder (VORNIX_DATA_DIR,\n");
    printf("                         else ./.vornix)\n");
    printf("    VORNIX_MAX_RETRY_DURATION_MS  Optional: Maximum retry duration in milliseconds\n");
    printf("                                     Default: 600000 (10 minutes)\n");
    printf("    VORNIX_NO_STORAGE  Optional: Set to 1 to disable all storage (SQLite databases\n");
    printf("                         and history file). Disables API history, token tracking,\n");
    printf("                         and memory database. Diagnostic mode for TUI hangs\n\n");
    printf("  UI Customization:\n");
    printf("    VORNIX_THEME       Optional: Path to Kitty theme file\n");
    printf("    VORNIX_COLOR       Optional: always, never or auto (default: colour only on a\n");
    printf("                         terminal, off with NO_COLOR, on with CLICOLOR_FORCE)\n\n");
    printf("  Tools and Output:\n");
    printf("    VORNIX_ONESHOT_FORMAT  Optional: Output format for one-shot mode\n");
    printf("                            human (clean, default) or json/machine (HTML+JSON)\n");
    printf("    VORNIX_BASH_TIMEOUT    Optional: Timeout for bash commands in seconds\n");
    printf("                            (default: 30, 0=no timeout)\n");
    printf("    VORNIX_BASH_PASS_CREDENTIALS Optional: Set to 1 to let Bash commands see the API key\n");
    printf("                            variables Vornix itself uses (default: withheld)\n");
    printf("    VORNIX_GREP_MAX_RESULTS Optional: Max grep results (default: 100)\n");
    printf("    VORNIX_GREP_DISPLAY_LIMIT Optional: Max grep results to display (default: 20)\n");
    printf("    VORNIX_GLOB_DISPLAY_LIMIT Optional: Max glob results to display (default: 10)\n");
    printf("    VORNIX_AUTO_COMPACT       Optional: Enable automatic context compaction (1=true, 0=false)\n");
    printf("    VORNIX_COMPACT_THRESHOLD  Optional: Trigger compaction at this %% of max messages (default: 75)\n");
    printf("    VORNIX_COMPACT_KEEP_RECENT Optional: Number of recent messages to keep (default: 100)\n\n");
    printf("    VORNIX_PERPETUAL          Optional: Set to 1 to enable perpetual mode\n");
    printf("    VORNIX_PERPETUAL_FILE     Optional: Path to perpetual log (default: .vornix/perpetual.md)\n\n");
    printf("  SQLite Queue Mode:\n");
    printf("    VORNIX_SQLITE_DB_PATH  Optional: Path to SQLite database for message queue\n");
    printf("    VORNIX_SQLITE_SENDER   Optional: Sender name for messages (default: vornix)\n\n");
    printf("Interactive Tips:\n");
    printf("  Esc/Ctrl+[ to enter Normal mode (vim-style), 'i' to insert\n");
    printf("  Scroll with j/k (line), Ctrl+D/U (half page), gg/G (top/bottom)\n");
    printf("  Or use PageUp/PageDown or Arrow keys to scroll\n");
    printf("  Type /help for commands (e.g., /clear, /exit, /add-dir, /voice)\n");
    printf("  Press Ctrl+C to cancel a running API/tool action\n\n");
}

// Log level names are matched exactly; anything else keeps the default.
int log_level_from_env() {
    const char *v = getenv("VORNIX_LOG_LEVEL");
    if (!v)
        return -1;
    static const struct {
        const char *name;
        int level;
    } levels[] = {{"FINE", LOG_LEVEL_FINE}, {"DEBUG", LOG_LEVEL_DEBUG}, {"WARN", LOG_LEVEL_WARN},
                  {"ERROR", LOG_LEVEL_ERROR}};
    for (const auto &l : levels)
        if (strcmp(v, l.name) == 0)
            return l.level;
    return -1;
}

// ---- where the log goes ----

std::string errno_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

// Creates the directory and its parents, each private to the user; 0 or -1
// (message on stderr).
int make_log_dirs(const char *path) {
    if (!path || !*path)
        return -1;
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    auto make_one = [](const std::string &part) -> int {
        if (mkdir(part.c_str(), 0700) == 0)
            return 0;
        int err = errno;
        if (err == EEXIST) {
            struct stat st {};
            if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return 0;
            err = ENOTDIR;  // a file of that name: "exists" would be a false success
        }
        fprintf(stderr, "Failed to create directory '%s': %s\n", part.c_str(), errno_text(err).c_str());
        return -1;
    };
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/' && p[i - 1] != '/' && make_one(p.substr(0, i)) != 0)
            return -1;
    }
    return make_one(p);
}

// The per-user last resort: a folder only this user can own, never a fixed
// name in the shared /tmp that anyone could have prepared as a symbolic link.
int choose_private_log_path(std::string *out) {
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        std::string dir = std::string(xdg) + "/vornix";
        if (vornix_private_dir_ensure(dir.c_str()) == 0) {
            *out = dir + "/vornix.log";
            return 0;
        }
    }
    std::string dir = "/tmp/vornix-" + std::to_string((unsigned long)geteuid());
    if (vornix_private_dir_ensure(dir.c_str()) == 0) {
        *out = dir + "/vornix.log";
        return 0;
    }
    fprintf(stderr, "Warning: Failed to create log directory: %s\n", dir.c_str());
    return -1;
}

// VORNIX_LOG_PATH, else VORNIX_LOG_DIR, else the data directory's logs/,
// else ~/.local/share/vornix/logs, else the private last resort; the folder
// is made on the way. 0; 1 when no log is wanted (no-storage mode without a
// named location); -1 when no place is usable.
int choose_log_path(std::string *out) {
    const char *env_path = getenv("VORNIX_LOG_PATH");
    if (env_path && *env_path) {
        std::string path = env_path;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            std::string dir = path.substr(0, slash);
            if (make_log_dirs(dir.c_str()) != 0)
                fprintf(stderr, "Warning: Failed to create log directory: %s\n", dir.c_str());
        }
        *out = path;
        return 0;
    }
    const char *env_dir = getenv("VORNIX_LOG_DIR");
    if (env_dir && *env_dir) {
        if (make_log_dirs(env_dir) == 0) {
            *out = std::string(env_dir) + "/vornix.log";
            return 0;
        }
        fprintf(stderr, "Warning: Failed to create log directory: %s\n", env_dir);
    }
    // No-storage mode promises no files: only an explicitly given location is used.
    if (data_dir_is_no_storage_mode())
        return 1;
    std::string path;
    if (data_dir_ensure("logs") == 0 && data_dir_build_path(&path, "logs/vornix.log") == 0) {
        *out = path;
        return 0;
    }
    const char *home = getenv("HOME");
    if (home && *home) {
        std::string dir = std::string(home) + "/.local/share/vornix/logs";
        if (make_log_dirs(dir.c_str()) == 0) {
            *out = dir + "/vornix.log";
            return 0;
        }
    }
    return choose_private_log_path(out);
}

// What the options and the environment chose for this run.
struct RunPlan {
    bool auto_compact = false;
    bool perpetual = false;
    const char *queue_path = nullptr;  // queue daemon mode when set
    const char *queue_sender = "vornix";
    const char *prompt = nullptr;  // one-shot mode when set
    InteractiveOptions interactive;  // the full screen's settings
    bool queue_mode() const { return queue_path != nullptr; }
    bool oneshot() const { return prompt != nullptr; }
};

// The model, its credential and endpoint, resolved before anything starts.
struct Credentials {
    std::string model;
    std::string api_key;
    std::string api_url;
    std::string key_source;
    int needs_setup = 0;
};

// Prints one of the command line's errors where it belongs; true when there was one.
bool report_cli_error(const CliError &e) {
    if (e.text.empty())
        return false;
    LOG_ERROR("[CLI] %.*s", (int)strcspn(e.text.c_str(), "\n"), e.text.c_str());
    fputs(e.text.c_str(), e.on_stdout ? stdout : stderr);
    return true;
}

// ---- the start-up steps, in order ----

// 1. Single-argument commands answer at once, before anything is loaded.
std::optional<int> run_single_argument_command(const CliOptions &cli) {
    switch (cli.command) {
    case CLI_COMMAND_VERSION:
        printf("Vornix version %s\n", kVersion);
        return 0;
    case CLI_COMMAND_DOCTOR:
        return mode_unavailable("the environment report (--doctor)");
    case CLI_COMMAND_HELP:
        print_help(cli.prog);
        return 0;
    case CLI_COMMAND_NONE:
        break;
    }
    return std::nullopt;
}

// 2. Model and provider become environment variables so that every later
// reader of the configuration sees them. 0, or 1 for a missing value.
int apply_options_to_environment(const CliOptions &cli) {
    if (report_cli_error(cli.option_error))
        return 1;
    if (cli.model) {
        if (setenv("OPENAI_MODEL", cli.model, 1) != 0)
            LOG_WARN("Failed to set OPENAI_MODEL from --model flag: %s", strerror(errno));
        else
            LOG_INFO("Using model from --model flag: %s", cli.model);
    }
    if (cli.provider) {
        if (setenv("VORNIX_LLM_PROVIDER", cli.provider, 1) != 0)
            LOG_WARN("Failed to set VORNIX_LLM_PROVIDER from --provider flag: %s", strerror(errno));
        else
            LOG_INFO("Using provider from --provider flag: %s", cli.provider);
    }
    return 0;
}

// 2b. Every credential this run can know of is handed to the redaction, so
// that its exact value is masked wherever it turns up (an error body that
// echoes it, a tool that prints a key file, a log line), whatever its shape.
// The key the run ends up using is among them: it comes from one of these
// entries or variables.
void make_credentials_known(const ProviderConfigList &providers) {
    auto from_env = [](const char *var) {
        if (const char *v = var && *var ? getenv(var) : nullptr)
            redact_add_known_secret(v);
    };
    // The values of credential headers in a comma-separated list
    // ("Authorization: Bearer TOKEN" gives the whole value and TOKEN).
    auto from_headers = [](const char *list) {
        for (const std::string &line : provider_split_extra_headers(list)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char &c : name)
                c = (char)tolower((unsigned char)c);
            if (name.find("auth") == std::string::npos && name.find("key") == std::string::npos &&
                name.find("token") == std::string::npos && name.find("secret") == std::string::npos &&
                name.find("cookie") == std::string::npos)
                continue;
            std::string_view value = std::string_view(line).substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            redact_add_known_secret(value);
            if (size_t space = value.rfind(' '); space != std::string_view::npos)
                redact_add_known_secret(value.substr(space + 1));
        }
    };
    // Masking a value costs nothing when it never turns up, so the AWS
    // variables count here whatever kind is in use.
    for (const std::string &var : provider_credential_env_names(providers.providers, PROVIDER_KIND_BEDROCK))
        from_env(var.c_str());
    from_headers(getenv("OPENAI_AUTH_HEADER"));
    from_headers(getenv("OPENAI_EXTRA_HEADERS"));
    for (const ProviderEntry &e : providers.providers) {
        redact_add_known_secret(e.api_key);
        // A key file that cannot be read is reported when its entry is used.
        if (!e.api_key_file.empty() && access(e.api_key_file.c_str(), R_OK) == 0)
            if (std::optional<std::string> key = provider_config_read_key_file(e.api_key_file))
                redact_add_known_secret(*key);
        from_headers(e.extra_headers.c_str());
    }
}

// 3. Dumping a session, the provider catalogue and the model listing answer
// and end the run.
std::optional<int> run_history_or_catalogue_command(const CliOptions &cli) {
    if (cli.dump_format)
        return history_refused_without_storage() ? 1 : session_dump_conversation(cli.dump_id, cli.dump_format);
    if (cli.setup_providers)
        return mode_unavailable("the provider catalogue (--setup-providers)");
    if (cli.list_models)
        return mode_unavailable("model listing (--list-models)");
    return std::nullopt;
}

// 4. Mode options, with the environment filling in what the line left out.
std::optional<int> resolve_mode_options(const CliOptions &cli, RunPlan *plan) {
    if (cli.resume)
        LOG_INFO("Resume session mode enabled, session_id: %s", cli.resume_id ? cli.resume_id : "most recent");
    if (cli.list_sessions)
        LOG_INFO("List sessions mode enabled, limit: %d", cli.list_limit);
    if (cli.auto_compact_flag) {
        plan->auto_compact = true;
        LOG_INFO("Auto-compact mode enabled via command line flag");
    } else {
        plan->auto_compact = env_is_truthy(getenv("VORNIX_AUTO_COMPACT"));
    }
    if (cli.perpetual_flag) {
        plan->perpetual = true;
        LOG_INFO("Perpetual mode enabled via command line flag");
    } else {
        plan->perpetual = env_is_truthy(getenv("VORNIX_PERPETUAL"));
    }
    if (report_cli_error(cli.mode_error))
        return 1;
    if (cli.queue_path) {
        plan->queue_path = cli.queue_path;
        LOG_INFO("SQLite queue daemon mode enabled, database: %s", cli.queue_path);
    } else if (const char *p = getenv("VORNIX_SQLITE_DB_PATH")) {
        plan->queue_path = p;
    }
    if (const char *s = env_nonempty("VORNIX_SQLITE_SENDER"))
        plan->queue_sender = s;
    return std::nullopt;
}

// 5-8. The web server wins over every other mode; then session listing.
std::optional<int> run_server_or_listing(const CliOptions &cli) {
    if (cli.web) {
        LOG_INFO("Web server mode enabled (port: %d)", cli.web_port);
        int port = cli.web_port;
        if (port == 0)
            port = get_env_int_retry("VORNIX_WEB_PORT", 0);
        if (port < 1 || port > 65535)
            port = 8080;
        const char *bind = cli.web_bind ? cli.web_bind : env_nonempty("VORNIX_WEB_BIND");
        LOG_INFO("Web server would listen on %s:%d", bind ? bind : "127.0.0.1", port);
        return mode_unavailable("the web server (--web-server)");
    }
    if (cli.list_sessions)
        return history_refused_without_storage() ? 1 : session_list_command(cli.list_limit);
    return std::nullopt;
}

// 9. The prompt of a one-shot run: what is left once the options with their
// values are counted out. The queue daemon takes no prompt.
std::optional<int> choose_prompt(const CliOptions &cli, RunPlan *plan) {
    if (plan->queue_mode())
        return std::nullopt;
    if (report_cli_error(cli.usage_error))
        return 1;
    plan->prompt = cli.prompt;
    if (plan->prompt)
        LOG_INFO("Single command mode enabled with prompt: %s", plan->prompt);
    return std::nullopt;
}

// 10. Model, credential and API base.
std::optional<int> resolve_model_and_credentials(ProviderConfigList *providers, const RunPlan &plan,
                                                 Credentials *cred) {
    const bool oneshot = plan.oneshot();
    bool bedrock = provider_config_is_bedrock(providers);
    std::string &model = cred->model;
    if (auto m = provider_config_get_model(providers))
        model = *m;
    else if (const char *m1 = env_nonempty("OPENAI_MODEL"))
        model = m1;
    else if (const char *m2 = env_nonempty("ANTHROPIC_MODEL"))
        model = m2;
    if (model.empty()) {
        if (oneshot) {
            LOG_ERROR("No model selected");
            fprintf(stderr, "Error: no model selected\n");
            fprintf(stderr, "\nName one for this run:\n");
            fprintf(stderr, "  vornix --model <name> \"your prompt\"\n");
            fprintf(stderr, "\nFor the whole session:\n");
            fprintf(stderr, "  export OPENAI_MODEL=<name>\n");
            fprintf(stderr, "\nOr give the provider's entry in .vornix/config.json a \"model\".\n");
            return 1;
        }
        LOG_INFO("No model selected; the setup wizard will ask which one to use");
        if (bedrock) {
            LOG_ERROR("ANTHROPIC_MODEL environment variable required when using AWS Bedrock");
            fprintf(stderr, "Error: ANTHROPIC_MODEL environment variable not set\n");
            fprintf(stderr, "Example: export ANTHROPIC_MODEL=us.anthropic.claude-sonnet-4-5-20250929-v1:0\n");
            return 1;
        }
        cred->needs_setup = 1;
    }
    if (bedrock && !model.empty()) {
        cred->api_key = "bedrock";
        cred->api_url = "bedrock";
        LOG_INFO("Bedrock mode enabled, using model: %s", model.c_str());
        return std::nullopt;
    }
    const ProviderEntry *effective = provider_config_get_effective(providers);
    std::string refused;
    if (auto k = provider_config_resolve_api_key(providers, &cred->key_source, &refused)) {
        cred->api_key = *k;
    } else if (!refused.empty()) {
        // A project file named an endpoint that may not receive the
        // user's keys: say so rather than fall back to another key.
        LOG_ERROR("[Provider] %s", refused.c_str());
        if (oneshot || plan.queue_mode()) {
            fprintf(stderr, "Error: %s\n", refused.c_str());
            return 1;
        }
    } else if (const char *k2 = env_nonempty("OPENAI_API_KEY");
               k2 && (!effective || provider_kind_takes_openai_key(effective->provider_type))) {
        cred->api_key = k2;
        cred->key_source = "OPENAI_API_KEY";
    } else if (provider_config_is_oauth(providers)) {
        cred->api_key = "oauth";
        cred->key_source = "oauth";
    }
    if (cred->api_key.empty()) {
        if (oneshot) {
            std::string var_name = "OPENAI_API_KEY";
            if (effective && !effective->api_key_env.empty())
                var_name = effective->api_key_env;
            else if (effective && provider_kind_key_env(effective->provider_type))
                var_name = provider_kind_key_env(effective->provider_type);
            const char *var = var_name.c_str();
            LOG_ERROR("%s environment variable not set", var);
            fprintf(stderr, "Error: %s environment variable not set\n", var);
            fprintf(stderr, "\nRun `vornix /setup` in a terminal to configure a provider,\n");
            fprintf(stderr, "or set it directly:\n");
            fprintf(stderr, "  export %s=your-api-key\n", var);
            fprintf(stderr, "\nTo use AWS Bedrock instead, set:\n");
            fprintf(stderr, "  export VORNIX_USE_BEDROCK=true\n");
            fprintf(stderr, "  export ANTHROPIC_MODEL=us.anthropic.claude-sonnet-4-5-20250929-v1:0\n");
            fprintf(stderr, "  export AWS_REGION=us-west-2\n");
            fprintf(stderr, "  export AWS_PROFILE=your-profile\n");
            return 1;
        }
        LOG_INFO("No provider credential found; the setup wizard will run at startup");
        cred->needs_setup = 1;
    }
    if (auto b = provider_config_get_api_base(providers))
        cred->api_url = *b;
    else if (const char *base = env_nonempty("OPENAI_API_BASE"))
        cred->api_url = base;
    else
        cred->api_url = kOpenAiBase;
    if (model.empty())
        model = kDefaultModel;
    return std::nullopt;
}

// 11. Transport and log. Records issued so far were held by the logger and
// land in the file now, redacted like every other.
void open_log_and_transport(const Credentials &cred) {
    // A data directory the user named but that cannot hold our files is worth
    // one line: history, logs and settings would silently go elsewhere.
    if (!data_dir_is_no_storage_mode() && env_nonempty("VORNIX_DATA_DIR") && data_dir_ensure(nullptr) != 0)
        fprintf(stderr, "vornix: data directory '%s' is not usable (%s); nothing will be stored there\n",
                data_dir_get_base().c_str(), strerror(errno));
    http_client_init();
    // No log at all is what no-storage mode asked for, not a failure to report.
    if (vornix_log_open() < 0)
        fprintf(stderr, "Warning: Failed to initialize logging system\n");
    log_set_rotation(10, 5);
    int level = log_level_from_env();
    if (level >= 0)
        log_set_level(level);
    setenv("VORNIX_PID", std::to_string(getpid()).c_str(), 1);
    LOG_INFO("Application started");
    LOG_INFO("API URL: %s", cred.api_url.c_str());
    LOG_INFO("Model: %s", cred.model.c_str());
}

// Closes what open_log_and_transport opened.
void close_transport_and_log() {
    http_client_cleanup();
    log_shutdown();
}

// 12. A provider configuration that will not work is said before anything runs.
std::optional<int> check_provider_configuration(ProviderConfigList *providers, const RunPlan &plan,
                                                const Credentials &cred) {
    if (auto warning = provider_config_validate(providers)) {
        if (plan.oneshot()) {
            fprintf(stderr, "%s\n", warning->c_str());
            close_transport_and_log();
            return 1;
        }
        if (cred.needs_setup) {
            LOG_INFO("Skipping the pre-TUI provider warning (setup wizard will run)");
        } else {
            fprintf(stderr, "%s\n", warning->c_str());
            // Only a person at a terminal can answer; a daemon has no stdin.
            if (!plan.queue_mode() && isatty(STDIN_FILENO)) {
                fprintf(stderr, "Press Enter to continue anyway or Ctrl+C to exit...\n");
                (void)getchar();
            }
        }
    }
    // Never a part of the key: its length and where it came from are enough to debug.
    LOG_INFO("Using API key from %s (%zu bytes)", cred.key_source.empty() ? "(unknown)" : cred.key_source.c_str(),
             cred.api_key.size());
    return std::nullopt;
}

// 15-17. The session identifier and the one conversation of this run;
// nullptr (said on stderr) when the conversation cannot be set up.
std::unique_ptr<ConversationState> set_up_state(ProviderConfigList *providers, const RunPlan &plan,
                                                const Credentials &cred) {
    std::string session_id;
    if (auto sid = generate_session_id()) {
        session_id = *sid;
        LOG_INFO("Session ID: %s", session_id.c_str());
        log_set_session_id(session_id.c_str());
    } else {
        LOG_WARN("Failed to generate session ID");
        LOG_INFO("Session ID: %s", "none");
    }

    auto state = std::make_unique<ConversationState>();
    if (auto notice = provider_config_env_notice(providers)) {
        LOG_WARN("%s", notice->c_str());
        if (plan.oneshot())
            fprintf(stderr, "Note: %s\n", notice->c_str());
        else
            state->startup_notice = *notice;
    }
    if (conversation_state_init(state.get()) != 0) {
        LOG_ERROR("Failed to initialize conversation state synchronization");
        fprintf(stderr, "Error: Unable to initialize conversation state\n");
        return nullptr;
    }
    state->api_key = cred.api_key;
    state->api_url = cred.api_url;
    state->model = cred.model;
    ModelLimits limits =
        get_model_capabilities(cred.model.c_str(), MODEL_DEFAULT_CONTEXT_WINDOW, MODEL_DEFAULT_MAX_OUTPUT);
    state->context_limit = limits.context_window;
    int model_max_output = limits.max_output;
    int user_max = get_env_int_retry("VORNIX_MAX_TOKENS", 0);
    if (user_max >= 1) {
        state->max_tokens = user_max;
        LOG_INFO("Using user-specified max_tokens: %d", user_max);
    } else {
        state->max_tokens = model_max_output;
        LOG_INFO("Using model-specific max_tokens: %d (model: %s, context_limit: %d)", state->max_tokens,
                 cred.model.c_str(), state->context_limit);
    }
    state->last_prompt_tokens = 0;
    if (char *cwd = getcwd(nullptr, 0)) {
        state->working_dir = cwd;
        free(cwd);
    }
    state->session_id = session_id;
    state->max_retry_duration_ms = get_env_int_retry("VORNIX_MAX_RETRY_DURATION_MS", 600000);
    state->needs_setup = cred.needs_setup;
    return state;
}

// 18. Configuration file; the environment overrides it. 0 when the file
// (or the built-in defaults) loaded into *cfg.
int load_configuration_file(ConversationState *state, RunPlan *plan, AppConfig *cfg) {
    std::string problems;
    int loaded = config_load_report(cfg, &problems);
    // A file the user wrote but we cannot use is named once, with why.
    size_t pos = 0;
    while (pos < problems.size()) {
        size_t nl = problems.find('\n', pos);
        if (nl == std::string::npos)
            nl = problems.size();
        if (nl > pos)
            fprintf(stderr, "vornix: %.*s\n", (int)(nl - pos), problems.c_str() + pos);
        pos = nl + 1;
    }
    if (loaded == 0) {
        if (cfg->auto_compact_enabled)
            plan->auto_compact = true;
        state->streaming_enabled = cfg->streaming_enabled;
        state->disabled_tools = cfg->disabled_tools;
    }
    if (const char *s = getenv("VORNIX_ENABLE_STREAMING"))
        state->streaming_enabled = env_is_truthy(s);
    if (const char *d = getenv("VORNIX_DISABLE_TOOLS"))
        state->disabled_tools = d;
    set_runtime_disabled_tools_from_config(loaded == 0 ? cfg->disabled_tools.c_str() : nullptr);
    return loaded;
}

// What the layers above the agent loop offer this conversation: the tool
// catalogue goes into every request it makes.
void attach_upper_layers(ConversationState *state) {
    tools_register(state);
}

// 18b. The shell tool's commands do not see this program's own credentials
// unless the user asks for it: a command the model writes could otherwise
// print a key straight back into the conversation. Perpetual mode keeps them,
// because its orchestrator runs Vornix itself through the shell.
void withhold_credentials_from_tools(ConversationState *state, const ProviderConfigList *providers,
                                     const RunPlan &plan) {
    if (plan.perpetual || env_is_truthy(std::getenv("VORNIX_BASH_PASS_CREDENTIALS")))
        return;
    state->tool_env_withheld =
        provider_credential_env_names(providers->providers, provider_config_get_provider_type(providers));
}

// 19. Compaction settings when automatic compaction is on.
void set_up_compaction(ConversationState *state, const RunPlan &plan, const AppConfig &cfg, int loaded) {
    if (!plan.auto_compact)
        return;
    state->compaction_config = compaction_config_new(1, state->model.c_str());
    if (!state->compaction_config) {
        LOG_ERROR("Failed to allocate memory for compaction config");
        return;
    }
    if (loaded == 0 && cfg.compaction_threshold_percent >= 1 && cfg.compaction_threshold_percent <= 100)
        state->compaction_config->threshold_percent = cfg.compaction_threshold_percent;
    LOG_INFO("Compaction configuration initialized (model: %s, limit: %d tokens)", state->model.c_str(),
             state->compaction_config->context_window);
}

// 20. System prompt, history and memory load while the first request is prepared.
void start_loaders(ConversationState *state) {
    if (start_background_loaders(state) != 0)
        LOG_WARN("Failed to start background loaders, resources will be loaded synchronously");
}

// 23. Sanity check of what every mode needs.
bool state_is_sane(const ConversationState *state, const Credentials &cred) {
    bool sane = true;
    if ((state->api_key.empty() && !cred.needs_setup) || state->api_url.empty() || state->model.empty()) {
        LOG_ERROR("Failed to allocate memory for conversation state (api_key=%s api_url=%s model=%s)",
                  state->api_key.empty() ? "null" : "set", state->api_url.empty() ? "null" : "set",
                  state->model.empty() ? "null" : "set");
        fprintf(stderr, "Error: Memory allocation failed\n");
        sane = false;
    }
    if (state->working_dir.empty()) {
        LOG_ERROR("Failed to get current working directory");
        sane = false;
    }
    return sane;
}

// The full-screen interface. The system prompt and the history database are
// still being prepared in the background: the first model call waits for
// them, the first screen does not.
int run_interactive(ConversationState *state, const RunPlan &plan, bool *mode_ran) {
    InteractiveOptions options = plan.interactive;
    options.version = kVersionNumber;
    int rc = interactive_mode(state, options);
    // A terminal that could not be used ran nothing: no session to name.
    *mode_ran = rc == 0;
    return rc;
}

// 21. Resume: the stored session replaces the empty conversation; the
// session's own id goes on, so the new calls join it. A resumed session goes
// on in the mode the other options choose; the interface is not part of this
// build, so a prompt continues it here.
int run_resume(ConversationState *state, const CliOptions &cli, const RunPlan &plan, bool *mode_ran) {
    PersistenceDB *db = await_database_ready(state);
    if (db)
        state->persistence_db = db;
    int status = session_resume_command(state, db, cli.resume_id);
    *mode_ran = status == 0;
    if (status != 0)
        return status;
    if (plan.prompt) {
        *mode_ran = true;
        return oneshot_execute(state, plan.prompt);
    }
    return run_interactive(state, plan, mode_ran);
}

// The queue daemon, once its database is locked for this process.
int run_queue_daemon(ConversationState *state, ProviderConfigList *providers, const RunPlan &plan, bool *mode_ran) {
    LOG_INFO("Starting SQLite queue daemon mode on %s", plan.queue_path);
    char lock_msg[512];
    if (sqlite_queue_lock_daemon(plan.queue_path, lock_msg, sizeof lock_msg) != 0) {
        LOG_ERROR("Refusing to serve %s: %s", plan.queue_path, lock_msg);
        fprintf(stderr, "Error: %s\n", lock_msg);
        return 1;
    }
    SqliteQueueContext *qctx = sqlite_queue_init(plan.queue_path, plan.queue_sender);
    if (!qctx) {
        LOG_ERROR("Failed to initialize SQLite queue");
        fprintf(stderr, "Error: Failed to initialize SQLite queue on %s\n", plan.queue_path);
        return 1;
    }
    qctx->daemon_mode = 1;
    const char *pname = provider_config_get_effective_name(providers);
    const char *psource = provider_config_get_effective_source(providers);
    sqlite_queue_set_provider_identity(qctx, pname ? pname : "", psource ? psource : "", state->model.c_str());
    state->sqlite_queue = qctx;
    int status = sqlite_queue_daemon_mode(qctx, state);
    state->sqlite_queue = nullptr;
    sqlite_queue_cleanup(qctx);
    *mode_ran = true;
    return status;
}

// 21, 24, 25. Exactly one mode.
int run_chosen_mode(ConversationState *state, ProviderConfigList *providers, const CliOptions &cli,
                    const RunPlan &plan, bool sane, bool *mode_ran) {
    if (cli.resume)
        return run_resume(state, cli, plan, mode_ran);
    if (!sane && !plan.queue_mode())
        return 1;
    if (plan.queue_mode())
        return run_queue_daemon(state, providers, plan, mode_ran);
    if (plan.perpetual && plan.oneshot())
        return mode_unavailable("perpetual mode (--perpetual)");
    if (plan.perpetual) {
        state->perpetual_mode = 1;
        return mode_unavailable("the interactive interface in perpetual mode");
    }
    if (plan.oneshot()) {
        *mode_ran = true;
        return oneshot_execute(state, plan.prompt);
    }
    return run_interactive(state, plan, mode_ran);
}

// Shut-down, in the reverse order of what was set up. Tool threads that
// outlived an interrupt still hold the state: they go before it does.
void shut_down(std::unique_ptr<ConversationState> state, bool mode_ran) {
    // The history handle the loader opened belongs to us even when no mode
    // asked for it; collecting it here lets it be closed below.
    if (!state->persistence_db)
        state->persistence_db = await_database_ready(state.get());
    cleanup_background_loaders(state.get());
    conversation_processor_join_stragglers();
    goal_shutdown(state.get());
    conversation_free(state.get());
    // A resumed session carries on under its own id, which is the one to print.
    if (mode_ran && !state->session_id.empty())
        fprintf(stderr, "\nSession ID: %s\n", state->session_id.c_str());
    PersistenceDB *history = state->persistence_db;
    state->persistence_db = nullptr;
    conversation_state_destroy(state.get());
    state.reset();
    if (history) {
        persistence_close(history);
        LOG_INFO("Persistence layer closed");
    }
    memory_db_cleanup_global();
    LOG_INFO("Memory database cleaned up");
    http_client_cleanup();
    LOG_INFO("Application terminated");
    log_shutdown();
}

}  // namespace

std::optional<std::string> vornix_log_redact(std::string_view message) {
    try {
        return history_file_mask_secrets(message);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

int vornix_private_dir_ensure(const char *dir) {
    if (!dir || !*dir)
        return -1;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return -1;
    // lstat: a symbolic link planted at that name is refused, not followed.
    struct stat st {};
    if (lstat(dir, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return -1;
    return 0;
}

int vornix_log_open() {
    try {
        std::string path;
        if (int chosen = choose_log_path(&path); chosen != 0)
            return chosen;
        LogOptions opts;
        opts.path = path.c_str();
        opts.redact = vornix_log_redact;
        const char *flush = getenv("VORNIX_LOG_FLUSH");
        opts.always_flush = flush && strcmp(flush, "always") == 0;
        return log_open(opts);
    } catch (...) {
        return -1;
    }
}

int vornix_main(int argc, char **argv) {
    // The log holds what start-up says until it knows where the file goes; the
    // level decides from the first record which of them are kept.
    int level = log_level_from_env();
    if (level >= 0)
        log_set_level(level);
    CliOptions cli = cli_options_parse(argc, argv);
    // A reader that goes away (a closed pipe, a dropped connection) ends a
    // write with EPIPE, never the process; children get the default back.
    signal(SIGPIPE, SIG_IGN);
    // Ended by a signal, the program takes the shell tool's process groups
    // with it. The web server keeps its own handling: its child daemons are
    // meant to outlive it.
    if (!cli.web && child_process_install_signal_cleanup() != 0)
        LOG_WARN("Could not install the signal handler that stops tool processes at exit");
    if (auto status = run_single_argument_command(cli))
        return *status;
    if (apply_options_to_environment(cli) != 0)
        return 1;
    ProviderConfigList providers;
    provider_config_load(&providers);
    make_credentials_known(providers);
    if (auto status = run_history_or_catalogue_command(cli))
        return *status;
    RunPlan plan;
    if (auto status = resolve_mode_options(cli, &plan))
        return *status;
    if (auto status = run_server_or_listing(cli))
        return *status;
    if (auto status = choose_prompt(cli, &plan))
        return *status;
    Credentials cred;
    if (auto status = resolve_model_and_credentials(&providers, plan, &cred))
        return *status;
    open_log_and_transport(cred);
    if (auto status = check_provider_configuration(&providers, plan, cred))
        return *status;
    std::unique_ptr<ConversationState> state = set_up_state(&providers, plan, cred);
    if (!state) {
        close_transport_and_log();
        return 1;
    }
    AppConfig cfg;
    int loaded = load_configuration_file(state.get(), &plan, &cfg);
    if (loaded == 0) {
        plan.interactive.theme = cfg.theme;
        plan.interactive.input_box_style = cfg.input_box_style;
        plan.interactive.response_style = cfg.response_style;
        plan.interactive.thinking_style = cfg.thinking_style;
        plan.interactive.mascot_style = cfg.mascot_style;
        plan.interactive.wrap_enabled = cfg.wrap_enabled;
    }
    attach_upper_layers(state.get());
    withhold_credentials_from_tools(state.get(), &providers, plan);
    set_up_compaction(state.get(), plan, cfg, loaded);
    start_loaders(state.get());
    bool sane = state_is_sane(state.get(), cred);
    bool mode_ran = false;
    int status = run_chosen_mode(state.get(), &providers, cli, plan, sane, &mode_ran);
    shut_down(std::move(state), mode_ran);
    return status;
}
