/*
 * Builds one list of model-service entries and answers questions about the entry chosen from it.
 * provider_config_load copies the configured entries, up to CONFIG_MAX_PROVIDERS. It then appends
 * a synthetic "env" entry built from environment variables and a synthetic "legacy" entry built
 * from cfg.llm_provider. determine_effective stores one index chosen by precedence:
 * VORNIX_LLM_PROVIDER, then active_provider, then env, then legacy. Every query goes through
 * provider_config_get_effective, which checks that index against the vector's bounds. Key
 * resolution first refuses entries from an untrusted project, then tries bedrock, the key file,
 * the entry's variable, the literal key and the kind's own variable, in that order.
 */
#include "providers/provider_config_loader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/env_utils.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// The longest key-file line kept. The read buffer adds two bytes so that a full-length line still
// fits with its newline and the terminator.
constexpr std::size_t k_key_file_line_max = 255;

// Deleter for FilePtr, so every return path in provider_config_read_key_file closes the file.
// unique_ptr never calls it with a null pointer, so fclose never sees null.
struct FileFree {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileFree>;


// An entry's key, in resolution order.
std::optional<ProviderKeyPick> pick_key(const ProviderEntry &e) {
    // Bedrock entries use AWS credentials rather than a key, so a fixed placeholder pick is
    // returned before any file or variable is consulted.
    if (provider_entry_is_bedrock(e))
        return ProviderKeyPick{"bedrock", "AWS credentials"};
    // A key file that cannot be read or holds an empty first line does not end the search;
    // resolution falls through to the variables.
    if (!e.api_key_file.empty())
        if (auto k = provider_config_read_key_file(e.api_key_file))
            return ProviderKeyPick{*k, e.api_key_file};
    // An empty api_key_env yields nullopt from provider_config_env_key, so this step is skipped
    // rather than failing.
    if (auto k = provider_config_env_key(e.api_key_env.c_str()))
        return k;
    if (auto k = provider_entry_literal_key(e))
        return k;
    // The kind's default variable comes last. A kind with no variable gives a null name, which
    // provider_config_env_key turns into nullopt.
    return provider_config_env_key(provider_kind_key_env(e.provider_type));
}

// ---------------------------------------------------------------- the unified list

// The "env" entry from the environment; false when the environment names no provider.
bool build_env_entry(ProviderEntry *out) {
    // Builds a candidate entry and copies it to *out only if the environment shows real intent.
    // *out is left untouched on false.
    ProviderEntry e;
    e.key = "env";
    // An explicit VORNIX_PROVIDER_TYPE takes priority over every inference below, including
    // VORNIX_USE_BEDROCK and the key scan.
    int type_kind = config_provider_type_from_string(std::getenv("VORNIX_PROVIDER_TYPE"));
    if (type_kind != PROVIDER_KIND_AUTO) {
        e.provider_type = type_kind;
        LOG_DEBUG("[ProviderConfig] Using provider type '%s' from VORNIX_PROVIDER_TYPE", config_provider_type_to_string(type_kind));
        if (type_kind == PROVIDER_KIND_ZAI_CODING)
            LOG_DEBUG("[ProviderConfig] Using ZAI_API_KEY_CODING_PLAN for API key");
        if (provider_kind_is_oauth(type_kind))
            LOG_DEBUG("[ProviderConfig] OAuth provider selected, no API key required");
    } else if (env_is_truthy(std::getenv("VORNIX_USE_BEDROCK"))) {
        e.provider_type = PROVIDER_KIND_BEDROCK;
        e.use_bedrock = 1;
    } else {
        // ANTHROPIC_API_URL is preferred over ANTHROPIC_BASE_URL. If OPENAI_API_BASE is also set,
        // the kind stays AUTO because both protocols are named.
        const char *anthropic_url = env_nonempty("ANTHROPIC_API_URL");
        if (!anthropic_url)
            anthropic_url = env_nonempty("ANTHROPIC_BASE_URL");
        if (anthropic_url) {
            e.provider_type = env_nonempty("OPENAI_API_BASE") ? PROVIDER_KIND_AUTO : PROVIDER_KIND_ANTHROPIC;
        } else if (!env_nonempty("OPENAI_API_BASE")) {
            std::string also;
            if (const ProviderTypeInfo *row = provider_config_scan_env_keys(&also)) {
                e.provider_type = row->kind;
                e.api_key_env = row->api_key_env;
                e.api_base = row->default_api_base;
                LOG_DEBUG("[ProviderConfig] %s is set; using the %s provider", row->api_key_env, row->name);
                if (!also.empty())
                    LOG_WARN("[ProviderConfig] %s is also set - using %s; set VORNIX_PROVIDER_TYPE to choose "
                             "deliberately",
                             also.c_str(), row->api_key_env);
            }
        }
    }
    // OPENAI_MODEL wins over ANTHROPIC_MODEL when both are set.
    if (const char *m = env_nonempty("OPENAI_MODEL"))
        e.model = m;
    else if (const char *m2 = env_nonempty("ANTHROPIC_MODEL"))
        e.model = m2;
    // Base URL variables fill api_base only when the scan left it empty, tried in this order and
    // stopping at the first non-empty one.
    if (e.api_base.empty())
        for (const char *name : {"OPENAI_API_BASE", "ANTHROPIC_API_URL", "ANTHROPIC_BASE_URL"})
            if (const char *v = env_nonempty(name)) {
                e.api_base = v;
                break;
            }
    // Each kind reads its own variable; only the OpenAI-speaking kinds default
    // to OPENAI_API_KEY, so no vendor ever receives the OpenAI key.
    if (e.api_key_env.empty() && !provider_kind_is_oauth(e.provider_type))
        if (const char *var = provider_kind_key_env(e.provider_type))
            e.api_key_env = var;
    // The display name is derived from the kind, so an AUTO entry gets AUTO's name.
    e.provider_name = config_provider_type_to_string(e.provider_type);
    LOG_DEBUG("[ProviderConfig] Created synthetic env provider: type=%s, model=%s, api_base=%s",
              config_provider_type_to_string(e.provider_type), provider_or_text(e.model, "(not set)"), provider_or_text(e.api_base, "(not set)"));
    // For example, VORNIX_PROVIDER_TYPE alone with no model, base or OPENAI_API_KEY gives no
    // entry. A vendor key variable alone does give one, because the scan set api_base to the row's
    // default endpoint.
    bool wanted = !e.model.empty() || !e.api_base.empty() || env_nonempty("OPENAI_API_KEY") || e.use_bedrock;
    if (!wanted)
        return false;
    *out = std::move(e);
    return true;
}

// Linear search for an exact key match, returning the first match if keys repeat. Returns -1 for a
// null list or a null or empty key, so "" never matches.
int index_of(const ProviderConfigList *list, const char *key) {
    if (!list || !key || !*key)
        return -1;
    for (std::size_t i = 0; i < list->providers.size(); i++)
        if (list->providers[i].key == key)
            return static_cast<int>(i);
    return -1;
}

// Resets effective and source first, so a stale index never survives a call. A name that is set
// but unknown only logs a warning and falls through to the next source.
void determine_effective(ProviderConfigList *list) {
    list->effective = -1;
    list->source = PROVIDER_SOURCE_NONE;
    if (const char *name = env_nonempty("VORNIX_LLM_PROVIDER")) {
        int i = index_of(list, name);
        if (i >= 0) {
            LOG_DEBUG("[ProviderConfig] Selected provider '%s' from VORNIX_LLM_PROVIDER", name);
            list->effective = i;
            list->source = PROVIDER_SOURCE_LLM_PROVIDER_ENV;
            return;
        }
        LOG_WARN("[ProviderConfig] VORNIX_LLM_PROVIDER='%s' not found in providers", name);
    }
    if (!list->active_provider.empty()) {
        int i = index_of(list, list->active_provider.c_str());
        if (i >= 0) {
            LOG_DEBUG("[ProviderConfig] Selected provider '%s' from active_provider config",
                      list->active_provider.c_str());
            list->effective = i;
            list->source = PROVIDER_SOURCE_ACTIVE;
            return;
        }
        LOG_WARN("[ProviderConfig] active_provider='%s' not found in providers", list->active_provider.c_str());
    }
    // The env entry outranks the legacy entry when both exist.
    if (list->env_index >= 0) {
        LOG_DEBUG("[ProviderConfig] Selected synthetic 'env' provider from environment variables");
        list->effective = list->env_index;
        list->source = PROVIDER_SOURCE_ENV;
        return;
    }
    if (list->legacy_index >= 0) {
        LOG_DEBUG("[ProviderConfig] Selected legacy provider from config");
        list->effective = list->legacy_index;
        list->source = PROVIDER_SOURCE_LEGACY;
    }
}

}  // namespace

// ---------------------------------------------------------------- shared with the factory

bool provider_entry_is_bedrock(const ProviderEntry &entry) {
    return entry.provider_type == PROVIDER_KIND_BEDROCK || entry.use_bedrock;
}

std::optional<std::string> provider_config_read_key_file(const std::string &path) {
    // The "e" flag asks for close-on-exec where the C library supports it.
    FilePtr f(std::fopen(path.c_str(), "re"));
    if (!f) {
        LOG_WARN("[ProviderConfig] Cannot read api_key_file %s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    char buf[k_key_file_line_max + 2] = {};
    // An empty file, or a read error before any byte, gives nullopt.
    if (!std::fgets(buf, sizeof buf, f.get()))
        return std::nullopt;
    std::string line = buf;
    // Strips trailing CR and LF, so files saved with CRLF line ends give the same key.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // For example, a 300-byte first line is read as 256 bytes with no newline to strip, then cut
    // to 255. The rest of the file is never read.
    if (line.size() > k_key_file_line_max)
        line.resize(k_key_file_line_max);
    if (line.empty())
        return std::nullopt;
    return line;
}

// The source label "config file" is fixed, whatever file the entry came from.
std::optional<ProviderKeyPick> provider_entry_literal_key(const ProviderEntry &e) {
    if (e.api_key.empty())
        return std::nullopt;
    return ProviderKeyPick{e.api_key, "config file"};
}

// The variable's name doubles as the pick's source, so logs can say which variable supplied the
// key.
std::optional<ProviderKeyPick> provider_config_env_key(const char *var) {
    if (!var || !*var)
        return std::nullopt;
    if (const char *v = env_nonempty(var))
        return ProviderKeyPick{v, var};
    return std::nullopt;
}

// The kind whose key variable is set, scanning the catalogue rows that need a
// key, have their own variable and a default endpoint; then OPENAI_API_KEY.
// *also names a second variable that is set too (for a warning).
const ProviderTypeInfo *provider_config_scan_env_keys(std::string *also) {
    // Rows are visited in catalogue order until config_provider_type_info_at returns null. The
    // first set variable wins, and only the second one is recorded in *also. also must be non-null
    // whenever two variables are set, because it is dereferenced.
    const ProviderTypeInfo *winner = nullptr;
    for (int i = 0; const ProviderTypeInfo *row = config_provider_type_info_at(i); i++) {
        if (!row->needs_api_key || !row->api_key_env || !row->default_api_base)
            continue;
        // OPENAI_API_KEY is skipped inside the loop, so it selects the OpenAI row only when no
        // vendor-specific variable is set.
        if (std::strcmp(row->api_key_env, "OPENAI_API_KEY") == 0)
            continue;
        if (!env_nonempty(row->api_key_env))
            continue;
        if (!winner) {
            winner = row;
        } else if (also->empty()) {
            *also = row->api_key_env;
        }
    }
    if (winner)
        return winner;
    if (env_nonempty("OPENAI_API_KEY"))
        return provider_type_info_for_kind(PROVIDER_KIND_OPENAI);
    return nullptr;
}

// ---------------------------------------------------------------- public: the list

int provider_config_load(ProviderConfigList *list) {
    // Returns -1 only for a null list. Every other path, including one with no effective entry,
    // returns 0.
    if (!list)
        return -1;
    *list = ProviderConfigList{};
    AppConfig cfg;
    // A failed config_load is not fatal; the environment and the legacy defaults still build the
    // list.
    if (config_load(&cfg) != 0)
        LOG_DEBUG("[ProviderConfig] No config files loaded, using defaults and env vars");
    list->active_provider = cfg.active_provider;
    // Trust is captured once here. provider_entry_from_untrusted_project later uses this stored
    // flag, not a fresh check.
    list->project_trusted = config_local_providers_allowed(&cfg) ? 1 : 0;
    list->project_notice = config_ignored_project_notice(cfg);
    if (!list->project_notice.empty()) {
        LOG_WARN("[ProviderConfig] %s", list->project_notice.c_str());
        // Start-up loads the list before any mode runs; a later reload (a
        // setup screen) must not repeat the line over the interface.
        static std::atomic<bool> told{false};
        // exchange makes the stderr line appear at most once per process, however many times the
        // list is reloaded.
        if (!told.exchange(true))
            std::fprintf(stderr, "vornix: %s\n", list->project_notice.c_str());
    }

    for (const ProviderEntry &e : cfg.providers) {
        // Configured entries are capped at CONFIG_MAX_PROVIDERS, leaving room for env and legacy
        // within PROVIDER_LIST_MAX.
        if (static_cast<int>(list->providers.size()) >= CONFIG_MAX_PROVIDERS) {
            LOG_WARN("[ProviderConfig] Maximum providers reached, skipping some");
            break;
        }
        list->providers.push_back(e);
    }
    ProviderEntry env;
    // env_index is the size before the push, so it points at the appended entry.
    if (build_env_entry(&env)) {
        list->env_index = static_cast<int>(list->providers.size());
        list->providers.push_back(std::move(env));
        LOG_DEBUG("[ProviderConfig] Added synthetic 'env' provider");
    }
    const ProviderEntry &legacy = cfg.llm_provider;
    // The legacy entry is added only when it carries a model, base or key.
    if (!legacy.model.empty() || !legacy.api_base.empty() || !legacy.api_key.empty()) {
        ProviderEntry e = legacy;
        e.key = "legacy";
        // Only origin is reset here. api_base_origin and api_key_origin are copied as they stand,
        // so the untrusted-project check still looks at them.
        e.origin = CONFIG_ORIGIN_NONE;
        list->legacy_index = static_cast<int>(list->providers.size());
        list->providers.push_back(std::move(e));
        LOG_DEBUG("[ProviderConfig] Added synthetic 'legacy' provider");
    }
    LOG_DEBUG("[ProviderConfig] Built unified provider array with %d providers",
              static_cast<int>(list->providers.size()));

    // Runs after both synthetic entries are appended, so env_index and legacy_index are final
    // positions.
    determine_effective(list);
    list->loaded = 1;
    LOG_INFO("[ProviderConfig] Configuration loaded successfully");
    if (const ProviderEntry *e = provider_config_get_effective(list))
        LOG_INFO("[ProviderConfig] Effective provider: %s (source: %s)", e->key.c_str(),
                 provider_config_get_effective_source(list));
    else
        LOG_WARN("[ProviderConfig] No effective provider configured");
    return 0;
}

const ProviderEntry *provider_config_get_effective(const ProviderConfigList *list) {
    // Guards against a negative or out-of-range index, so callers never index the vector directly.
    if (!list || list->effective < 0 || list->effective >= static_cast<int>(list->providers.size()))
        return nullptr;
    return &list->providers[static_cast<std::size_t>(list->effective)];
}

const char *provider_config_get_effective_name(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    // The pointer is into a string owned by the list. It stays valid only while that entry and the
    // vector are unchanged.
    return e ? e->key.c_str() : nullptr;
}

const char *provider_config_get_effective_source(const ProviderConfigList *list) {
    if (!list)
        return "unknown";
    switch (list->source) {
    case PROVIDER_SOURCE_LLM_PROVIDER_ENV:
        return "VORNIX_LLM_PROVIDER";
    case PROVIDER_SOURCE_ACTIVE:
        return "active_provider";
    case PROVIDER_SOURCE_ENV:
        return "environment variables";
    case PROVIDER_SOURCE_LEGACY:
        return "legacy config";
    default:
        return "none";
    }
}

const ProviderEntry *provider_config_find_provider(const ProviderConfigList *list, const char *key) {
    int i = index_of(list, key);
    // Returns a pointer into the vector; appending through provider_config_get_or_create_provider
    // can reallocate it and invalidate this pointer.
    return i < 0 ? nullptr : &list->providers[static_cast<std::size_t>(i)];
}

bool provider_config_provider_exists(const ProviderConfigList *list, const char *key) {
    return provider_config_find_provider(list, key) != nullptr;
}

int provider_config_get_provider_type(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    return e ? e->provider_type : PROVIDER_KIND_AUTO;
}

std::optional<std::string> provider_config_get_model(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e || e->model.empty())
        return std::nullopt;
    return e->model;
}

bool provider_config_is_bedrock(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    return e && provider_entry_is_bedrock(*e);
}

bool provider_config_is_oauth(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    return e && provider_kind_is_oauth(e->provider_type);
}

// For example, an Anthropic entry with no api_base and no catalogue endpoint gets
// PROVIDER_ANTHROPIC_MESSAGES_URL. Any other kind without one gets the OpenAI chat URL.
std::optional<std::string> provider_config_get_api_base(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e)
        return std::nullopt;
    if (!e->api_base.empty())
        return e->api_base;
    // The kind's own endpoint: reporting OpenAI's for a DeepSeek entry would
    // name a host the provider never talks to.
    const ProviderTypeInfo *row = provider_type_info_for_kind(e->provider_type);
    if (row && row->default_api_base)
        return std::string(row->default_api_base);
    if (e->provider_type == PROVIDER_KIND_ANTHROPIC)
        return std::string(PROVIDER_ANTHROPIC_MESSAGES_URL);
    return std::string(PROVIDER_OPENAI_CHAT_URL);
}

// When the project is trusted, origins are not checked. Otherwise a local origin on the entry, its
// endpoint or its key is enough to reject it.
bool provider_entry_from_untrusted_project(const ProviderEntry &entry, bool project_trusted) {
    if (project_trusted)
        return false;
    return entry.origin == CONFIG_ORIGIN_LOCAL || entry.api_base_origin == CONFIG_ORIGIN_LOCAL ||
           entry.api_key_origin == CONFIG_ORIGIN_LOCAL;
}

std::string provider_untrusted_entry_message(const char *entry_key) {
    std::string project = config_current_project_path();
    std::string global;
    // If the global path cannot be found, the message names the usual location instead.
    if (config_global_path(&global) != 0)
        global = "~/.vornix/config.json";
    return string_printf("Provider '%s' is set in this project's own configuration, and the project is not trusted, "
                         "so it is not used. To trust the project, add \"%s\" to \"trusted_projects\" in %s, or "
                         "set VORNIX_TRUST_PROJECT_CONFIG=1.",
                         entry_key && *entry_key ? entry_key : "(unnamed)",
                         project.empty() ? "<project path>" : project.c_str(), global.c_str());
}

// The trust check runs before pick_key, so no key file or variable is read for a refused entry.
// *source is written only on success.
std::optional<std::string> provider_config_resolve_api_key(const ProviderConfigList *list, std::string *source,
                                                           std::string *refused) {
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e)
        return std::nullopt;
    if (provider_entry_from_untrusted_project(*e, list->project_trusted != 0)) {
        if (refused)
            *refused = provider_untrusted_entry_message(e->key.c_str());
        return std::nullopt;
    }
    std::optional<ProviderKeyPick> pick = pick_key(*e);
    if (!pick)
        return std::nullopt;
    if (source)
        *source = pick->source;
    return pick->key;
}

bool provider_config_has_api_key(const ProviderConfigList *list) {
    // The refusal message is discarded here, so a refused entry simply counts as having no key.
    return provider_config_resolve_api_key(list, nullptr).has_value();
}

// Checks run in a fixed order and the first failure is returned: missing list, not loaded, no
// effective entry, no model, refusal, missing key, then an unknown VORNIX_LLM_PROVIDER.
std::optional<std::string> provider_config_validate(const ProviderConfigList *list) {
    if (!list)
        return std::string("Configuration is NULL");
    if (!list->loaded)
        return std::string("No provider configuration found. Set OPENAI_API_KEY environment variable or configure "
                           "a provider in .vornix/config.json");
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e)
        return std::string("No effective provider configured");
    if (e->model.empty())
        return std::string(PROVIDER_NO_MODEL_MESSAGE);
    std::string refused;
    std::optional<std::string> key = provider_config_resolve_api_key(list, nullptr, &refused);
    // A refusal is reported before the missing-key message, because a refused entry also has no
    // key.
    if (!refused.empty())
        return refused;
    // Login kinds need no key, so a missing key is only an error for other kinds.
    if (!key && !provider_kind_is_oauth(e->provider_type))
        return std::string("No API key configured. Set OPENAI_API_KEY environment variable or configure "
                           "api_key/api_key_env in .vornix/config.json");
    // determine_effective only logged this case and fell back to another entry. Here it becomes a
    // user-facing message that lists every key in the list.
    if (const char *name = env_nonempty("VORNIX_LLM_PROVIDER"); name && index_of(list, name) < 0) {
        std::string text = string_printf("Provider '%s' specified in VORNIX_LLM_PROVIDER not found in configuration."
                                         "\nAvailable providers:",
                                         name);
        for (const ProviderEntry &p : list->providers)
            text += "\n  - " + p.key;
        text += "\n\nPlease check your configuration file or unset VORNIX_LLM_PROVIDER.";
        return text;
    }
    return std::nullopt;
}

// Silent when there is no effective entry, when the kind is AUTO, or when VORNIX_PROVIDER_TYPE
// explicitly names a kind.
std::optional<std::string> provider_config_env_notice(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e || e->provider_type == PROVIDER_KIND_AUTO)
        return std::nullopt;
    if (config_provider_type_from_string(std::getenv("VORNIX_PROVIDER_TYPE")) != PROVIDER_KIND_AUTO)
        return std::nullopt;
    const ProviderTypeInfo *own_row = provider_type_info_for_kind(e->provider_type);
    // The entry's own variable is its api_key_env, or else the catalogue row's variable. That
    // variable is excluded from the notice.
    std::string own = e->api_key_env;
    if (own.empty() && own_row && own_row->api_key_env)
        own = own_row->api_key_env;
    std::vector<std::string> found;
    for (int i = 0; const ProviderTypeInfo *row = config_provider_type_info_at(i); i++) {
        if (!row->api_key_env || own == row->api_key_env || !env_nonempty(row->api_key_env))
            continue;
        // Rows may share a variable, so each name is listed once.
        if (std::find(found.begin(), found.end(), row->api_key_env) == found.end())
            found.emplace_back(row->api_key_env);
    }
    if (found.empty())
        return std::nullopt;
    std::string vars;
    for (const std::string &v : found)
        vars += (vars.empty() ? "" : ", ") + v;
    const std::string shown = e->provider_name.empty() ? config_provider_type_to_string(e->provider_type) : e->provider_name;
    std::string label;
    // The catalogue display name is appended in parentheses only when it differs from the name
    // already shown.
    if (own_row && shown != own_row->display_name)
        label = string_printf(" (%s)", own_row->display_name);
    // For example, two found variables give "A, B are set ... or unset them"; one gives "is" and
    // "it".
    const bool several = found.size() > 1;
    return string_printf("%s %s set, but this session uses the configured provider '%s'%s. Run /provider to switch, "
                         "or unset %s.",
                         vars.c_str(), several ? "are" : "is", shown.c_str(), label.c_str(), several ? "them" : "it");
}

// A null or unknown key, including "", returns -1 with no change. On success active_provider is
// replaced, but VORNIX_LLM_PROVIDER naming an existing entry still outranks it.
int provider_config_set_active(ProviderConfigList *list, const char *key) {
    if (!list || !key)
        return -1;
    if (index_of(list, key) < 0) {
        LOG_WARN("[ProviderConfig] Provider '%s' not found", key);
        return -1;
    }
    list->active_provider = key;
    determine_effective(list);
    return 0;
}

// A missing key appends an empty entry without changing the effective one. The append can
// reallocate the vector and invalidate pointers previously returned from this list.
ProviderEntry *provider_config_get_or_create_provider(ProviderConfigList *list, const char *key) {
    if (!list || !key || !*key)
        return nullptr;
    int i = index_of(list, key);
    if (i >= 0)
        return &list->providers[static_cast<std::size_t>(i)];
    if (static_cast<int>(list->providers.size()) >= PROVIDER_LIST_MAX) {
        LOG_WARN("[ProviderConfig] Maximum providers reached");
        return nullptr;
    }
    list->providers.emplace_back();
    list->providers.back().key = key;
    return &list->providers.back();
}
