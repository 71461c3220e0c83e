#pragma once
// The settings file: a global one for the user and a local one per project,
// both JSON of the same shape. Loading merges them into one AppConfig; saving
// writes one of them back, changing only the keys the program owns and keeping
// everything else in the file.

#include <cstddef>
#include <string>
#include <vector>

constexpr int CONFIG_MAX_PROVIDERS = 100;
constexpr std::size_t CONFIG_FILE_MAX_BYTES = 1048576;

// Field sizes of the on-disk record, terminator included: a loaded text keeps
// at most size - 1 bytes.
constexpr std::size_t CONFIG_DISABLED_TOOLS_SIZE = 2048;
constexpr std::size_t CONFIG_THEME_SIZE = 256;
constexpr std::size_t CONFIG_ACTIVE_PROVIDER_SIZE = 64;
constexpr std::size_t CONFIG_PROVIDER_KEY_SIZE = 64;
constexpr std::size_t CONFIG_PROVIDER_NAME_SIZE = 32;
constexpr std::size_t CONFIG_MODEL_SIZE = 128;
constexpr std::size_t CONFIG_API_BASE_SIZE = 256;
constexpr std::size_t CONFIG_API_KEY_SIZE = 256;
constexpr std::size_t CONFIG_API_KEY_ENV_SIZE = 128;
constexpr std::size_t CONFIG_API_KEY_FILE_SIZE = 512;
constexpr std::size_t CONFIG_EXTRA_HEADERS_SIZE = 1024;

// Provider kinds; the provider modules share this numbering and its names.
enum ProviderKind : int {
    PROVIDER_KIND_AUTO = 0,
    PROVIDER_KIND_OPENAI = 1,
    PROVIDER_KIND_ANTHROPIC = 2,
    PROVIDER_KIND_BEDROCK = 3,
    PROVIDER_KIND_DEEPSEEK = 4,
    PROVIDER_KIND_MOONSHOT = 5,
    PROVIDER_KIND_KIMI_CODING_PLAN = 6,
    PROVIDER_KIND_OPENAI_SUB = 7,
    PROVIDER_KIND_ANTHROPIC_SUB = 8,
    PROVIDER_KIND_OPENAI_RESPONSES = 9,
    PROVIDER_KIND_ZAI_CODING = 10,
    PROVIDER_KIND_MINIMAX_CODING = 11,
    PROVIDER_KIND_CUSTOM = 12,
};

enum ConfigScope : int {
    CONFIG_SCOPE_DEFAULT = 0,
    CONFIG_SCOPE_LOCAL = 1,
    CONFIG_SCOPE_GLOBAL = 2,
};

// Which file an entry was last loaded from.
enum ConfigOrigin : int {
    CONFIG_ORIGIN_NONE = 0,  // made in memory
    CONFIG_ORIGIN_GLOBAL = 1,
    CONFIG_ORIGIN_LOCAL = 2,
};

// One named provider ("providers" member) or the legacy "llm_provider"
// section, whose key stays empty.
struct ProviderEntry {
    std::string key;
    int provider_type = PROVIDER_KIND_AUTO;
    std::string provider_name;
    std::string model;
    std::string api_base;
    std::string api_key;  // secret: never logged
    std::string api_key_env;
    std::string api_key_file;
    std::string extra_headers;  // may carry credentials: never logged
    int use_bedrock = 0;
    int timeout_ms = 0;  // 0 = default

    // Bookkeeping for local saves: an entry that came from the global file and
    // was not changed through config_set_provider is not copied into the
    // project's file (it would leak the user's keys into the project).
    int origin = CONFIG_ORIGIN_NONE;
    int dirty = 0;
    // Which file set api_base and api_key (CONFIG_ORIGIN_*). The merged load
    // never takes them from an untrusted project's file; an entry read from
    // that file alone (for editing) is recognised by these and never used.
    int api_base_origin = CONFIG_ORIGIN_NONE;
    int api_key_origin = CONFIG_ORIGIN_NONE;
};

// The legacy section as a fresh record holds it.
inline ProviderEntry config_legacy_provider_default() {
    ProviderEntry e;
    e.provider_name = "auto";
    return e;
}

struct AppConfig {
    int input_box_style = 0;
    int response_style = 0;
    int thinking_style = 0;
    int mascot_style = 0;
    int user_prompt_style = 6;
    int pad_font_percent = 110;
    int pad_mono_font_percent = 100;
    int tool_output = 0;
    int waiting_spinner = 0;
    int font_sans = 0;
    int font_mono = 0;
    int wrap_enabled = 1;
    int streaming_enabled = 0;
    int auto_compact_enabled = 0;
    int compaction_threshold_percent = 75;
    std::string disabled_tools;  // comma-separated tool names
    std::string theme;           // theme name or file path
    ProviderEntry llm_provider = config_legacy_provider_default();
    std::vector<ProviderEntry> providers;  // at most CONFIG_MAX_PROVIDERS, file order
    std::string active_provider;
    // Keys removed by config_remove_provider since the load, so that a save
    // also drops them from the file.
    std::vector<std::string> removed_provider_keys;
    // Absolute paths of projects whose own file may choose the providers (and
    // so where the conversation is sent). Read from the global file only.
    std::vector<std::string> trusted_projects;
    // What config_load left out of an untrusted project's own file: the names
    // of the provider settings it held ("llm_provider", "providers",
    // "active_provider"), empty when nothing was left out.
    std::vector<std::string> ignored_project_settings;
};

// ---- names of enumerated settings (exact, case-sensitive) ----
// from_string: an unknown name (or nullptr) gives the setting's default, except
// input_box_style, whose unknown names give 3 ("bland").
// to_string: a value out of range gives the name of that same fallback.
const char *config_input_style_to_string(int v);
int config_input_style_from_string(const char *name);
const char *config_response_style_to_string(int v);
int config_response_style_from_string(const char *name);
const char *config_thinking_style_to_string(int v);
int config_thinking_style_from_string(const char *name);
const char *config_mascot_style_to_string(int v);
int config_mascot_style_from_string(const char *name);
const char *config_user_prompt_style_to_string(int v);
int config_user_prompt_style_from_string(const char *name);
const char *config_tool_output_style_to_string(int v);
int config_tool_output_style_from_string(const char *name);
const char *config_waiting_spinner_to_string(int v);
int config_waiting_spinner_from_string(const char *name);
const char *config_sans_font_to_string(int v);
int config_sans_font_from_string(const char *name);
const char *config_mono_font_to_string(int v);
int config_mono_font_from_string(const char *name);
// True exactly for the names of the setting.
bool config_tool_output_style_valid(const char *name);
bool config_waiting_spinner_valid(const char *name);
bool config_sans_font_valid(const char *name);
bool config_mono_font_valid(const char *name);
bool config_user_prompt_style_valid(const char *name);
// True for 80 to 160.
bool config_pad_font_percent_valid(int percent);

// ---- provider kinds ----
// Kind name; any value outside the table gives "auto".
const char *config_provider_type_to_string(int kind);
// Kind for a name or one of its aliases ("kimi", "chatgpt", "claude_sub",
// "zai", "glm_coding", "minimax"); anything else (nullptr too) gives auto.
int config_provider_type_from_string(const char *name);
// Number of kinds (13).
int config_provider_type_count();

// ---- record ----
void config_init_defaults(AppConfig *cfg);
// Defaults, the global file, then the local file; 0 when at least one was read.
int config_load(AppConfig *cfg);
// As config_load; *problems gets one line per file that exists but cannot be
// used ("ignoring <path>: <reason>", lines joined by '\n'), empty when none.
int config_load_report(AppConfig *cfg, std::string *problems);
// Defaults, then that one file; 0 or -1.
int config_load_global(AppConfig *cfg);
int config_load_local(AppConfig *cfg);
// Merges one file into the record; 0, or -1 with the record unchanged.
// label is "global" or "local" (it also decides the entries' origin).
int config_load_from_file(AppConfig *cfg, const char *path, const char *label);

// Writes the record into path, keeping keys it does not own. Refuses (-1) when
// the file exists but cannot be read or parsed, leaving it byte for byte.
int config_save_to_path(const char *path, const AppConfig &cfg, int local_save, int global_save);
// Writes the local (project) file; 0 or -1.
int config_save(const AppConfig &cfg);
// Writes the global file, creating its folder (one level, 0700); 0 or -1.
int config_save_global(const AppConfig &cfg);
// Why the last save on this thread failed (names the file); empty after a success.
const std::string &config_last_error();

// VORNIX_GLOBAL_CONFIG_PATH, else $HOME/.vornix/config.json; 0, or -1 when
// neither is usable or the path is over 1023 bytes.
int config_global_path(std::string *out);

// ---- scope ----
int config_scope_get();
void config_scope_set(int scope);
// LOCAL and GLOBAL stay; otherwise VORNIX_CONFIG_SCOPE decides (unset, empty
// or invalid: GLOBAL, the last with a warning).
int config_scope_resolve(int scope);
// "local"/"project" -> LOCAL, "global"/"user"/"account" -> GLOBAL (any case), else DEFAULT.
int config_scope_from_string(const char *text);
// "default", "local" or "global".
const char *config_scope_to_string(int scope);
// The file of the resolved scope; 0 or -1.
int config_scope_path(int scope, std::string *out);
// "<resolved scope> (<path>)", or the scope name alone when no path can be built.
std::string config_describe_target(int scope);
int config_load_scoped(AppConfig *cfg, int scope);
int config_save_scoped(const AppConfig &cfg, int scope);
int config_load_current(AppConfig *cfg);
int config_save_current(const AppConfig &cfg);

// ---- provider entries ----
// The entry with exactly that key, or nullptr.
const ProviderEntry *config_find_provider(const AppConfig *cfg, const char *key);
// As config_find_provider, for editing in place. Edits made through the pointer
// do not mark the entry changed; use config_set_provider for that.
ProviderEntry *config_get_provider_mutable(AppConfig *cfg, const char *key);
// The entry named by active_provider, or nullptr.
const ProviderEntry *config_get_active_provider(const AppConfig *cfg);
// Replaces the settings of the entry with that key (its key stays) or appends
// one; -1 for an empty key or when CONFIG_MAX_PROVIDERS entries exist.
int config_set_provider(AppConfig *cfg, const char *key, const ProviderEntry &settings);
// Removes the entry (clearing active_provider when it named it); -1 when absent.
int config_remove_provider(AppConfig *cfg, const char *key);
// active_provider = key; -1 when no entry has that key.
int config_set_active_provider(AppConfig *cfg, const char *key);
// 0 for 1 to 63 bytes with no control byte, blank or DEL; -1 otherwise.
int config_provider_key_valid(const char *key);

// ---- project trust ----
// A project's own file may come from a cloned repository, and whatever
// endpoint it names receives the whole conversation and answers with the
// commands that run here. So config_load (and config_load_report) take the
// provider settings of the local file only from a trusted project; the rest
// of that file (display, compaction, tools) always applies. A local file in a
// VORNIX_DATA_DIR outside the working directory is the user's own and read in
// full. The single-file loads read everything, for editing the file.

// True when VORNIX_TRUST_PROJECT_CONFIG is truthy, or when the working
// directory is (canonically) one of cfg->trusted_projects.
bool config_project_is_trusted(const AppConfig *cfg);
// True when the provider settings of the local file may be used: the file is
// the user's own, or the project is trusted (cfg as config_project_is_trusted).
bool config_local_providers_allowed(const AppConfig *cfg);
// The one line that tells the user which settings of the project's file were
// ignored and how to trust the project; empty when nothing was ignored.
std::string config_ignored_project_notice(const AppConfig &cfg);
// The canonical working directory, or empty when it cannot be resolved.
std::string config_current_project_path();
// Adds the working directory to "trusted_projects" in the global file; 0
// (also when it is already there) or -1.
int config_trust_current_project();
