#pragma once
// Which model service a run talks to: the unified provider list built from the
// configuration files and the environment, the effective entry and where it
// came from, key resolution, and the start-up checks and notices. Creating the
// provider itself is the provider factory's (providers/provider_factory.hpp),
// which resolves keys with the pieces at the end of this header.
//
// A project's own configuration file may come from a cloned repository, and
// the provider it would choose receives the whole conversation and answers
// with commands that run here. So unless the user trusts the project
// ("trusted_projects" in the global file, VORNIX_TRUST_PROJECT_CONFIG=1, or
// saving a provider from within the program in project scope), the list is
// built without that file's provider settings (its providers, endpoints,
// headers, keys and active_provider): the user's own configuration and
// environment decide. provider_config_load says once on stderr, and in the
// log, what was ignored and how to trust the project.

#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "providers/provider.hpp"

// Where the effective provider came from.
enum ProviderConfigSource : int {
    PROVIDER_SOURCE_NONE = 0,
    PROVIDER_SOURCE_LLM_PROVIDER_ENV = 1,  // VORNIX_LLM_PROVIDER
    PROVIDER_SOURCE_ACTIVE = 2,            // active_provider
    PROVIDER_SOURCE_ENV = 3,               // the synthetic "env" entry
    PROVIDER_SOURCE_LEGACY = 4,            // the synthetic "legacy" entry
};

// Configured entries, then "env", then "legacy".
constexpr int PROVIDER_LIST_MAX = CONFIG_MAX_PROVIDERS + 2;

struct ProviderConfigList {
    std::vector<ProviderEntry> providers;  // at most PROVIDER_LIST_MAX
    int effective = -1;                    // index into providers, -1 none
    int source = PROVIDER_SOURCE_NONE;
    int loaded = 0;                        // provider_config_load ran
    std::string active_provider;           // from the configuration files
    int project_trusted = 0;               // config_local_providers_allowed at load time
    std::string project_notice;            // what was ignored in an untrusted project's file, or empty
    int env_index = -1;                    // the synthetic "env" entry, -1 none
    int legacy_index = -1;                 // the synthetic "legacy" entry, -1 none
};

// Clears and rebuilds the list from the files and the environment; 0, or -1
// for a missing list.
int provider_config_load(ProviderConfigList *list);

// The effective entry, or nullptr.
const ProviderEntry *provider_config_get_effective(const ProviderConfigList *list);
// Its key, or nullptr.
const char *provider_config_get_effective_name(const ProviderConfigList *list);
// "VORNIX_LLM_PROVIDER", "active_provider", "environment variables",
// "legacy config", "none"; "unknown" for a missing list.
const char *provider_config_get_effective_source(const ProviderConfigList *list);
// The entry with exactly that key, or nullptr.
const ProviderEntry *provider_config_find_provider(const ProviderConfigList *list, const char *key);
bool provider_config_provider_exists(const ProviderConfigList *list, const char *key);
// Kind of the effective entry (auto when there is none).
int provider_config_get_provider_type(const ProviderConfigList *list);
// The effective entry's model, or nullopt.
std::optional<std::string> provider_config_get_model(const ProviderConfigList *list);
// Kind bedrock or use_bedrock set on the effective entry.
bool provider_config_is_bedrock(const ProviderConfigList *list);
// The effective entry is of a login kind.
bool provider_config_is_oauth(const ProviderConfigList *list);
// The effective entry's api_base; without one the kind's catalogue endpoint
// (the Anthropic one for anthropic, else the OpenAI one); nullopt without an
// effective entry.
std::optional<std::string> provider_config_get_api_base(const ProviderConfigList *list);

// The effective entry's key and its source (*source may be nullptr): "bedrock"
// for Bedrock ("AWS credentials"), then the first line of api_key_file, the
// api_key_env variable, api_key ("config file"), then the kind's own variable
// (OPENAI_API_KEY only for the OpenAI, custom and auto kinds). An entry set by
// an untrusted project's own file (one added to the list by hand; the load
// leaves them out) gets no key: nullopt, and *refused (may be nullptr) says why.
std::optional<std::string> provider_config_resolve_api_key(const ProviderConfigList *list, std::string *source,
                                                           std::string *refused = nullptr);
// A key is available for the effective entry (Bedrock counts).
bool provider_config_has_api_key(const ProviderConfigList *list);
// A start-up warning for the user, or nullopt when everything is in place.
std::optional<std::string> provider_config_validate(const ProviderConfigList *list);
// A note that other vendors' key variables are set while a configured
// provider is used, or nullopt.
std::optional<std::string> provider_config_env_notice(const ProviderConfigList *list);
// Makes an existing entry active and redetermines the effective one; 0 or -1.
int provider_config_set_active(ProviderConfigList *list, const char *key);
// The entry with the key, or a new empty one appended; nullptr when full.
ProviderEntry *provider_config_get_or_create_provider(ProviderConfigList *list, const char *key);

// True when the entry, or its endpoint or key, was read from the project's own
// file and the project is not trusted: such an entry is never used.
bool provider_entry_from_untrusted_project(const ProviderEntry &entry, bool project_trusted);
// Why such an entry is not used, and how to trust the project.
std::string provider_untrusted_entry_message(const char *entry_key);

// ---- pieces the provider factory shares ----

// The catalogue endpoints for an entry that names none.
inline constexpr const char PROVIDER_ANTHROPIC_MESSAGES_URL[] = "https://api.anthropic.com/v1/messages";
inline constexpr const char PROVIDER_OPENAI_CHAT_URL[] = "https://api.openai.com/v1/chat/completions";
// What the user is told when no model is named anywhere.
inline constexpr const char PROVIDER_NO_MODEL_MESSAGE[] =
    "No model selected. Name one with -m/--model <name>, the OPENAI_MODEL environment variable, or a \"model\" "
    "in the provider's entry in .vornix/config.json";

// One candidate key with where it came from.
struct ProviderKeyPick {
    std::string key;
    std::string source;
};

// The entry's own api_key ("config file"), or nullopt when it has none.
std::optional<ProviderKeyPick> provider_entry_literal_key(const ProviderEntry &entry);
// The variable's value (the source is its name), or nullopt when var is
// missing or the variable is unset or empty.
std::optional<ProviderKeyPick> provider_config_env_key(const char *var);
// The first line of a key file (without its line end, at most 255 bytes), or
// nullopt when it cannot be read or is empty.
std::optional<std::string> provider_config_read_key_file(const std::string &path);
// The kind whose key variable is set, scanning the catalogue rows that need a
// key, have their own variable and a default endpoint; then the OpenAI row when
// OPENAI_API_KEY is set; nullptr when none is. *also names a second variable
// that is set too (for a warning).
const ProviderTypeInfo *provider_config_scan_env_keys(std::string *also);
// Kind bedrock or use_bedrock set.
bool provider_entry_is_bedrock(const ProviderEntry &entry);

// s, or fallback when s is empty: for log lines about optional settings.
inline const char *provider_or_text(const std::string &s, const char *fallback) {
    return s.empty() ? fallback : s.c_str();
}
