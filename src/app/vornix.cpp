#include "app/vornix.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>


#include "agent/background_init.hpp"
#include "agent/compaction.hpp"
#include "core/config.hpp"
#include "agent/conversation_processor.hpp"
#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue.hpp"
#include "util/logger.hpp"
#include "goals/goal.hpp"
#include "http/http_client.hpp"
#include "oneshot/oneshot_mode.hpp"
#include "providers/model_capabilities.hpp"
#include "providers/provider.hpp"
#include "providers/provider_config_loader.hpp"
#include "storage/memory_db.hpp"
#include "storage/persistence.hpp"
#include "agent/session_resume.hpp"
#include "storage/session.hpp"
#include "storage/session_dump.hpp"
#include "tools/tool_definitions.hpp"
#include "util/env_utils.hpp"
#include "util/file_utils.hpp"
#include "util/output_utils.hpp"


namespace {

constexpr const char *kVersion = "0.36.177 (built 2026-10-10)";
constexpr const char *kOpenAiBase = "https://api.openai.com/v1";
constexpr const char *kDefaultModel = "o4-mini";

using Args = std::vector<std::string_view>;

const char *env_nonempty(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? v : nullptr;
}

// Index of the first argument (after the program name) equal to one of names, or -1.
int find_option(const Args &args, std::initializer_list<std::string_view> names) {
    for (size_t i = 1; i < args.size(); i++)
        for (std::string_view n : names)
            if (args[i] == n)
                return (int)i;
    return -1;
}

// The value after option i when one exists and does not look like an option.
const char *optional_value(const Args &args, char **argv, int i) {
    if (i < 0 || (size_t)i + 1 >= args.size())
        return nullptr;
    if (args[i + 1].starts_with("-"))
        return nullptr;
    return argv[i + 1];
}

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

void print_usage_hint(const char *prog) { printf("Try '%s --help' for usage information.\n", prog); }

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
    printf("                         Default: ~/.local/share/vornix/api_calls.db\n");
    printf("    VORNIX_MAX_RETRY_DURATION_MS  Optional: Maximum retry duration in milliseconds\n");
    printf("                                     Default: 600000 (10 minutes)\n");
    printf("    VORNIX_NO_STORAGE  Optional: Set to 1 to disable all storage (SQLite databases\n");
    printf("                         and history file). Disables API history, token tracking,\n");
    printf("                         and memory database. Diagnostic mode for TUI hangs\n\n");
    printf("  UI Customization:\n");
    printf("    VORNIX_THEME       Optional: Path to Kitty theme file\n\n");
    printf("  Tools and Output:\n");
    printf("    VORNIX_ONESHOT_FORMAT  Optional: Output format for one-shot mode\n");
    printf("                            human (clean, default) or json/machine (HTML+JSON)\n");
    printf("    VORNIX_BASH_TIMEOUT    Optional: Timeout for bash commands in seconds\n");
    printf("                            (default: 30, 0=no timeout)\n");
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

// The web port argument counts only when it is a whole number from 1 to 65535.
int parse_port(const char *text) {
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 65535)
        return 0;
    return (int)v;
}

// "-l N": a negative number counts as 0, a non-numeric value parses as 0.
int parse_list_limit(const char *text) {
    if (!text)
        return 10;
    long v = strtol(text, nullptr, 10);
    if (v < 0)
        return 0;
    return v > 2147483647L ? 2147483647 : (int)v;
}

struct StartupOptions {
    bool resume = false;
    const char *resume_id = nullptr;
    bool list_sessions = false;
    int list_limit = 10;
    bool auto_compact_flag = false;
    bool auto_compact = false;
    bool perpetual_flag = false;
    bool perpetual = false;
    bool queue_flag = false;
    const char *queue_path = nullptr;
    const char *queue_sender = "vornix";
    bool web = false;
    int web_port = 0;
    const char *web_bind = nullptr;
    const char *web_ui_dir = nullptr;
    bool model_flag = false;
    bool provider_flag = false;
    const char *prompt = nullptr;
};

// 21. Resume: the stored session replaces the empty conversation; the
// session's own id goes on, so the new calls join it.
int resume_session(ConversationState *state, const StartupOptions &opt) {
    PersistenceDB *db = await_database_ready(state);
    if (db)
        state->persistence_db = db;
    return session_resume_command(state, db, opt.resume_id);
}

// Processes whose groups must not outlive us when we are killed by a signal.
// A signal handler may only touch lock-free state, so the groups live in an
// array of atomics rather than behind the sub-agent manager's mutex.
constexpr int kMaxTrackedGroups = 256;
std::atomic<pid_t> g_tracked_groups[kMaxTrackedGroups];
std::atomic<int> g_termination_signal{0};

std::mutex g_cleanup_mutex;
SubagentManager *g_registered_manager = nullptr;
bool g_cleanup_registered = false;
void (*g_subagent_terminate_all)(SubagentManager *, int grace_ms) = nullptr;

}  // namespace

int vornix_track_process_group(pid_t pgid) {
    if (pgid <= 0)
        return -1;
    for (auto &slot : g_tracked_groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pgid))
            return 0;
    }
    return -1;
}

void vornix_untrack_process_group(pid_t pgid) {
    if (pgid <= 0)
        return;
    for (auto &slot : g_tracked_groups) {
        pid_t expected = pgid;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

int vornix_termination_signal() { return g_termination_signal.load(); }

void vornix_set_subagent_terminator(void (*terminate_all)(SubagentManager *, int grace_ms)) {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_subagent_terminate_all = terminate_all;
}

// Runs at process exit on a normal thread: here logging and waiting are allowed.
void emergency_cleanup_subagents() {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    if (!g_registered_manager)
        return;
    LOG_INFO("Emergency cleanup: Terminating all running subagents");
    if (g_subagent_terminate_all)
        g_subagent_terminate_all(g_registered_manager, 1000);
    g_registered_manager = nullptr;
}

// Only async-signal-safe calls: record the signal, stop the recorded process
// groups, restore the default action and raise the signal again so that the
// process ends by it. Logging and waiting for children happen elsewhere.
void signal_handler_cleanup(int sig) {
    g_termination_signal.store(sig);
    for (auto &slot : g_tracked_groups) {
        pid_t pgid = slot.load();
        if (pgid > 0)
            kill(-pgid, SIGTERM);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);
}

void register_subagent_manager_for_cleanup(SubagentManager *manager) {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_registered_manager = manager;
    if (!manager)
        return;
    if (!g_cleanup_registered) {
        g_cleanup_registered = true;
        atexit(emergency_cleanup_subagents);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler_cleanup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int vornix_main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "vornix";
    Args args(argv, argv + argc);

    // 1. Single-argument commands answer at once, before anything is loaded.
    if (argc == 2) {
        if (args[1] == "--version") {
            printf("Vornix version %s\n", kVersion);
            return 0;
        }
        if (args[1] == "--doctor")
            return mode_unavailable("the environment report (--doctor)");
        if (args[1] == "-h" || args[1] == "--help") {
            print_help(prog);
            return 0;
        }
    }

    StartupOptions opt;
    ProviderConfigList providers;
    provider_register_hooks();

    // 2. Model and provider become environment variables so that every later
    // reader of the configuration sees them.
    if (argc >= 2) {
        int i = find_option(args, {"-m", "--model"});
        if (i > 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "Error: --model requires a model name\n");
                fprintf(stderr, "Example: vornix --model gpt-5.4 \"your prompt\"\n");
                return 1;
            }
            opt.model_flag = true;
            if (setenv("OPENAI_MODEL", argv[i + 1], 1) != 0)
                LOG_WARN("Failed to set OPENAI_MODEL from --model flag: %s", strerror(errno));
            else
                LOG_INFO("Using model from --model flag: %s", argv[i + 1]);
        }
        i = find_option(args, {"-p", "--provider"});
        if (i > 0) {
            if (i + 1 >= argc) {
                LOG_ERROR("--provider/-p flag requires a provider name argument");
                fprintf(stderr, "Error: --provider/-p flag requires a provider name\n");
                return 1;
            }
            opt.provider_flag = true;
            if (setenv("VORNIX_LLM_PROVIDER", argv[i + 1], 1) != 0)
                LOG_WARN("Failed to set VORNIX_LLM_PROVIDER from --provider flag: %s", strerror(errno));
            else
                LOG_INFO("Using provider from --provider flag: %s", argv[i + 1]);
        }
        provider_config_load(&providers);
        for (size_t a = 1; a < args.size(); a++) {
            const char *format = nullptr;
            if (args[a] == "-d" || args[a] == "--dump-conversation")
                format = "default";
            else if (args[a] == "-dj" || args[a] == "--dump-json")
                format = "json";
            else if (args[a] == "-dm" || args[a] == "--dump-md")
                format = "markdown";
            if (format)
                return history_refused_without_storage()
                           ? 1
                           : session_dump_conversation(optional_value(args, argv, (int)a), format);
        }
    }

    if (argc < 2)
        provider_config_load(&providers);

    // 3. Provider catalogue and model listing.
    {
        bool setup_providers = false, list_models = false;
        for (size_t a = 1; a < args.size(); a++) {
            if (args[a] == "--setup-providers")
                setup_providers = true;
            else if (args[a] == "--list-models")
                list_models = true;
            else if ((args[a] == "--provider-type" || args[a] == "--api-base") && a + 1 < args.size())
                a++;  // the value is consumed, even when it looks like an option
        }
        if (setup_providers)
            return mode_unavailable("the provider catalogue (--setup-providers)");
        if (list_models)
            return mode_unavailable("model listing (--list-models)");
    }

    // 4. Mode options, each found by its own pass.
    int i = find_option(args, {"-r", "--resume"});
    if (i > 0) {
        opt.resume = true;
        opt.resume_id = optional_value(args, argv, i);
        LOG_INFO("Resume session mode enabled, session_id: %s", opt.resume_id ? opt.resume_id : "most recent");
    }
    i = find_option(args, {"-l", "--list-sessions"});
    if (i > 0) {
        opt.list_sessions = true;
        opt.list_limit = parse_list_limit(optional_value(args, argv, i));
        LOG_INFO("List sessions mode enabled, limit: %d", opt.list_limit);
    }
    if (find_option(args, {"--auto-compact"}) > 0) {
        opt.auto_compact_flag = opt.auto_compact = true;
        LOG_INFO("Auto-compact mode enabled via command line flag");
    } else {
        opt.auto_compact = env_is_truthy(getenv("VORNIX_AUTO_COMPACT"));
    }
    if (find_option(args, {"--perpetual"}) > 0) {
        opt.perpetual_flag = opt.perpetual = true;
        LOG_INFO("Perpetual mode enabled via command line flag");
    } else {
        opt.perpetual = env_is_truthy(getenv("VORNIX_PERPETUAL"));
    }
    i = find_option(args, {"--sqlite-queue"});
    if (i > 0) {
        if (i + 1 >= argc) {
            LOG_ERROR("--sqlite-queue flag requires a database path argument");
            fprintf(stderr, "Error: --sqlite-queue flag requires a database path\n");
            return 1;
        }
        opt.queue_flag = true;
        opt.queue_path = argv[i + 1];
        LOG_INFO("SQLite queue daemon mode enabled, database: %s", opt.queue_path);
    } else if (const char *p = getenv("VORNIX_SQLITE_DB_PATH")) {
        opt.queue_path = p;
    }
    if (const char *s = env_nonempty("VORNIX_SQLITE_SENDER"))
        opt.queue_sender = s;
    for (size_t a = 1; a < args.size(); a++) {
        if (args[a] == "--web-server" && !opt.web) {
            opt.web = true;
            const char *v = optional_value(args, argv, (int)a);
            opt.web_port = parse_port(v);
            LOG_INFO("Web server mode enabled (port: %s)", v ? v : "default");
        } else if (args[a] == "--web-bind" && !opt.web_bind) {
            if (a + 1 < args.size())
                opt.web_bind = argv[a + 1];
        } else if (args[a] == "--web-ui-dir" && !opt.web_ui_dir) {
            if (a + 1 >= args.size() || args[a + 1].empty()) {
                fprintf(stderr, "Error: --web-ui-dir requires a directory path\n");
                return 1;
            }
            opt.web_ui_dir = argv[a + 1];
        }
    }

    // 5-6. The web server wins over every other mode.
    if (opt.web) {
        if (opt.web_port == 0)
            opt.web_port = get_env_int_retry("VORNIX_WEB_PORT", 0);
        if (opt.web_port < 1 || opt.web_port > 65535)
            opt.web_port = 8080;
        if (!opt.web_bind)
            opt.web_bind = env_nonempty("VORNIX_WEB_BIND");
        return mode_unavailable("the web server (--web-server)");
    }

    // 8. Session listing.
    if (opt.list_sessions)
        return history_refused_without_storage() ? 1 : session_list_command(opt.list_limit);

    // 9. The prompt: what is left once the options with their values are counted out.
    bool queue_mode = opt.queue_path != nullptr;
    if (opt.resume && !queue_mode) {
        // `-r [ID] "PROMPT"` continues the stored session with one more turn.
        for (int a = 1; a < argc; a++) {
            std::string_view s = args[a];
            if (s == "-p" || s == "--provider" || s == "--model" || s == "-m" || s == "--sqlite-queue") {
                a++;
                continue;
            }
            if ((s == "-r" || s == "--resume") && opt.resume_id && a + 1 < argc && argv[a + 1] == opt.resume_id) {
                a++;
                continue;
            }
            if (s.starts_with("-"))
                continue;
            opt.prompt = argv[a];
            LOG_INFO("Single command mode enabled with prompt: %s", opt.prompt);
            break;
        }
    }
    if (!opt.resume && !queue_mode) {
        int remaining = argc;
        if (opt.provider_flag)
            remaining -= 2;
        if (opt.model_flag)
            remaining -= 2;
        if (opt.queue_flag)
            remaining -= 2;
        if (opt.perpetual_flag)
            remaining -= 1;
        if (opt.auto_compact_flag)
            remaining -= 1;
        if (remaining == 2) {
            for (int a = 1; a < argc; a++) {
                std::string_view s = args[a];
                if (s == "-p" || s == "--provider" || s == "--model" || s == "-m" || s == "--sqlite-queue") {
                    a++;
                    continue;
                }
                if (s == "--perpetual" || s == "--auto-compact")
                    continue;
                opt.prompt = argv[a];
                break;
            }
            if (opt.prompt && strncmp(opt.prompt, "--", 2) == 0) {
                LOG_ERROR("Unknown option: %s", opt.prompt);
                printf("Unknown option: %s\n", opt.prompt);
                print_usage_hint(prog);
                return 1;
            }
            if (opt.prompt)
                LOG_INFO("Single command mode enabled with prompt: %s", opt.prompt);
        } else if (remaining > 2) {
            LOG_ERROR("Unexpected arguments provided");
            // Name what was wrong: the first option no pass knows, else the
            // first word that is neither an option nor an option's value.
            static const char *const with_value[] = {"-p", "--provider", "-m", "--model", "--sqlite-queue",
                                                     "--web-bind", "--web-ui-dir", "--provider-type",
                                                     "--api-base"};
            static const char *const alone[] = {"--perpetual", "--auto-compact", "-h", "--help", "--version",
                                                "--doctor"};
            const char *unknown = nullptr, *stray = nullptr;
            for (int a = 1; a < argc; a++) {
                std::string_view s = args[a];
                if (std::any_of(std::begin(with_value), std::end(with_value), [&](const char *o) { return s == o; })) {
                    a++;
                    continue;
                }
                if (std::any_of(std::begin(alone), std::end(alone), [&](const char *o) { return s == o; }))
                    continue;
                if (s.starts_with("-")) {
                    unknown = argv[a];
                    break;
                }
                if (!stray)
                    stray = argv[a];
            }
            if (unknown)
                printf("Unknown option: %s\n", unknown);
            else if (stray)
                printf("Unexpected argument: %s\n", stray);
            print_usage_hint(prog);
            return 1;
        }
    }
    bool oneshot = opt.prompt != nullptr;

    // 10. Model, credential and API base.
    int needs_setup = 0;
    bool bedrock = provider_config_is_bedrock(&providers);
    std::string model, api_key, api_url, key_source;
    if (auto m = provider_config_get_model(&providers))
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
            fprintf(stderr, "\nOr put a model in .vornix/config.json, or run `vornix /setup`\n");
            fprintf(stderr, "in a terminal and pick from the provider's own list.\n");
            return 1;
        }
        LOG_INFO("No model selected; the setup wizard will ask which one to use");
        if (bedrock) {
            LOG_ERROR("ANTHROPIC_MODEL environment variable required when using AWS Bedrock");
            fprintf(stderr, "Error: ANTHROPIC_MODEL environment variable not set\n");
            fprintf(stderr, "Example: export ANTHROPIC_MODEL=us.anthropic.claude-sonnet-4-5-20250929-v1:0\n");
            return 1;
        }
        needs_setup = 1;
    }
    if (bedrock && !model.empty()) {
        api_key = "bedrock";
        api_url = "bedrock";
        LOG_INFO("Bedrock mode enabled, using model: %s", model.c_str());
    } else {
        const ProviderEntry *effective = provider_config_get_effective(&providers);
        std::string refused;
        if (auto k = provider_config_resolve_api_key(&providers, &key_source, &refused)) {
            api_key = *k;
        } else if (!refused.empty()) {
            // A project file named an endpoint that may not receive the
            // user's keys: say so rather than fall back to another key.
            LOG_ERROR("[Provider] %s", refused.c_str());
            if (oneshot || queue_mode) {
                fprintf(stderr, "Error: %s\n", refused.c_str());
                return 1;
            }
        } else if (const char *k2 = env_nonempty("OPENAI_API_KEY");
                   k2 && (!effective || provider_kind_takes_openai_key(effective->provider_type))) {
            api_key = k2;
            key_source = "OPENAI_API_KEY";
        } else if (provider_config_is_oauth(&providers)) {
            api_key = "oauth";
            key_source = "oauth";
        }
        if (api_key.empty()) {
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
            needs_setup = 1;
        }
        if (auto b = provider_config_get_api_base(&providers))
            api_url = *b;
        else if (const char *base = env_nonempty("OPENAI_API_BASE"))
            api_url = base;
        else
            api_url = kOpenAiBase;
        if (model.empty())
            model = kDefaultModel;
    }

    // A data directory the user named but that cannot hold our files is worth
    // one line: history, logs and settings would silently go elsewhere.
    if (!data_dir_is_no_storage_mode() && env_nonempty("VORNIX_DATA_DIR") && data_dir_ensure(nullptr) != 0)
        fprintf(stderr, "vornix: data directory '%s' is not usable (%s); nothing will be stored there\n",
                data_dir_get_base().c_str(), strerror(errno));

    // 11. Transport and log.
    http_client_init();
    if (log_init() != 0)
        fprintf(stderr, "Warning: Failed to initialize logging system\n");
    log_set_rotation(10, 5);
    int level = log_level_from_env();
    if (level >= 0)
        log_set_level(level);
    setenv("VORNIX_PID", std::to_string(getpid()).c_str(), 1);
    LOG_INFO("Application started");
    LOG_INFO("API URL: %s", api_url.c_str());
    LOG_INFO("Model: %s", model.c_str());

    // 12. A provider configuration that will not work is said before anything runs.
    if (auto warning = provider_config_validate(&providers)) {
        if (oneshot) {
            fprintf(stderr, "%s\n", warning->c_str());
            http_client_cleanup();
            log_shutdown();
            return 1;
        }
        if (needs_setup) {
            LOG_INFO("Skipping the pre-TUI provider warning (setup wizard will run)");
        } else {
            fprintf(stderr, "%s\n", warning->c_str());
            // Only a person at a terminal can answer; a daemon has no stdin.
            if (!queue_mode && isatty(STDIN_FILENO)) {
                fprintf(stderr, "Press Enter to continue anyway or Ctrl+C to exit...\n");
                (void)getchar();
            }
        }
    }
    // Never a part of the key: its length and where it came from are enough to debug.
    LOG_INFO("Using API key from %s (%zu bytes)", key_source.empty() ? "(unknown)" : key_source.c_str(),
             api_key.size());

    // 15. Session identifier.
    std::string session_id;
    if (auto sid = generate_session_id()) {
        session_id = *sid;
        LOG_INFO("Session ID: %s", session_id.c_str());
        log_set_session_id(session_id.c_str());
    } else {
        LOG_WARN("Failed to generate session ID");
        LOG_INFO("Session ID: %s", "none");
    }

    // 16-17. The one conversation of this run.
    auto state = std::make_unique<ConversationState>();
    if (auto notice = provider_config_env_notice(&providers)) {
        LOG_WARN("%s", notice->c_str());
        if (oneshot)
            fprintf(stderr, "Note: %s\n", notice->c_str());
        else
            state->startup_notice = *notice;
    }
    int status = 1;
    bool mode_ran = false;
    if (conversation_state_init(state.get()) != 0) {
        LOG_ERROR("Failed to initialize conversation state synchronization");
        fprintf(stderr, "Error: Unable to initialize conversation state\n");
        http_client_cleanup();
        log_shutdown();
        return 1;
    }
    state->api_key = api_key;
    state->api_url = api_url;
    state->model = model;
    ModelLimits limits = get_model_capabilities(model.c_str(), MODEL_DEFAULT_CONTEXT_WINDOW, MODEL_DEFAULT_MAX_OUTPUT);
    state->context_limit = limits.context_window;
    int model_max_output = limits.max_output;
    int user_max = get_env_int_retry("VORNIX_MAX_TOKENS", 0);
    if (user_max >= 1) {
        state->max_tokens = user_max;
        LOG_INFO("Using user-specified max_tokens: %d", user_max);
    } else {
        state->max_tokens = model_max_output;
        LOG_INFO("Using model-specific max_tokens: %d (model: %s, context_limit: %d)", state->max_tokens,
                 model.c_str(), state->context_limit);
    }
    state->last_prompt_tokens = 0;
    if (char *cwd = getcwd(nullptr, 0)) {
        state->working_dir = cwd;
        free(cwd);
    }
    state->session_id = session_id;
    state->max_retry_duration_ms = get_env_int_retry("VORNIX_MAX_RETRY_DURATION_MS", 600000);
    state->needs_setup = needs_setup;

    // 18. Configuration file; the environment overrides it.
    AppConfig cfg;
    int loaded = -1;
    {
        std::string problems;
        loaded = config_load_report(&cfg, &problems);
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
            if (cfg.auto_compact_enabled)
                opt.auto_compact = true;
            state->streaming_enabled = cfg.streaming_enabled;
            state->disabled_tools = cfg.disabled_tools;
        }
        if (const char *s = getenv("VORNIX_ENABLE_STREAMING"))
            state->streaming_enabled = env_is_truthy(s);
        if (const char *d = getenv("VORNIX_DISABLE_TOOLS"))
            state->disabled_tools = d;
        set_runtime_disabled_tools_from_config(loaded == 0 ? cfg.disabled_tools.c_str() : nullptr);
    }
    tools_register();
    compaction_register_hooks();

    // 19. Compaction settings when automatic compaction is on.
    if (opt.auto_compact) {
        state->compaction_config = compaction_config_new(1, state->model.c_str());
        if (!state->compaction_config) {
            LOG_ERROR("Failed to allocate memory for compaction config");
        } else {
            if (loaded == 0 && cfg.compaction_threshold_percent >= 1 && cfg.compaction_threshold_percent <= 100)
                state->compaction_config->threshold_percent = cfg.compaction_threshold_percent;
            LOG_INFO("Compaction configuration initialized (model: %s, limit: %d tokens)", state->model.c_str(),
                     state->compaction_config->context_window);
        }
    }

    // 20. System prompt, history and memory load while the first request is prepared.
    if (start_background_loaders(state.get()) != 0)
        LOG_WARN("Failed to start background loaders, resources will be loaded synchronously");

    // 23. Sanity check of what every mode needs.
    bool sane = true;
    if ((state->api_key.empty() && !needs_setup) || state->api_url.empty() || state->model.empty()) {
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

    // 21, 24, 25. Exactly one mode.
    if (opt.resume) {
        status = resume_session(state.get(), opt);
        mode_ran = status == 0;
        // A resumed session goes on in the mode the other options choose; the
        // interface is not part of this build, so a prompt continues it here.
        if (status == 0 && opt.prompt) {
            status = oneshot_execute(state.get(), opt.prompt);
            mode_ran = true;
        } else if (status == 0) {
            status = mode_unavailable("the interactive interface");
        }
    } else if (!sane && !queue_mode) {
        status = 1;
    } else if (queue_mode) {
        LOG_INFO("Starting SQLite queue daemon mode on %s", opt.queue_path);
        char lock_msg[512];
        if (sqlite_queue_lock_daemon(opt.queue_path, lock_msg, sizeof lock_msg) != 0) {
            LOG_ERROR("Refusing to serve %s: %s", opt.queue_path, lock_msg);
            fprintf(stderr, "Error: %s\n", lock_msg);
            status = 1;
        } else if (SqliteQueueContext *qctx = sqlite_queue_init(opt.queue_path, opt.queue_sender); !qctx) {
            LOG_ERROR("Failed to initialize SQLite queue");
            fprintf(stderr, "Error: Failed to initialize SQLite queue on %s\n", opt.queue_path);
            status = 1;
        } else {
            qctx->daemon_mode = 1;
            const char *pname = provider_config_get_effective_name(&providers);
            const char *psource = provider_config_get_effective_source(&providers);
            sqlite_queue_set_provider_identity(qctx, pname ? pname : "", psource ? psource : "",
                                               state->model.c_str());
            compaction_set_notice_hook(sqlite_queue_compaction_notice_hook);
            state->sqlite_queue = qctx;
            status = sqlite_queue_daemon_mode(qctx, state.get());
            state->sqlite_queue = nullptr;
            compaction_set_notice_hook(nullptr);
            sqlite_queue_cleanup(qctx);
            mode_ran = true;
        }
    } else if (opt.perpetual && oneshot) {
        status = mode_unavailable("perpetual mode (--perpetual)");
    } else if (opt.perpetual) {
        state->perpetual_mode = 1;
        status = mode_unavailable("the interactive interface in perpetual mode");
    } else if (oneshot) {
        status = oneshot_execute(state.get(), opt.prompt);
        mode_ran = true;
    } else {
        status = mode_unavailable("the interactive interface");
    }

    // Shut-down, in the reverse order of what was set up. Tool threads that
    // outlived an interrupt still hold the state: they go before it does.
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
    return status;
}
