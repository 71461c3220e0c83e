#include "providers/provider_config_loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/logger.hpp"
#include "providers/openai_provider.hpp"
#include "util/env_utils.hpp"
#include "util/file_utils.hpp"
#include "util/output_utils.hpp"

namespace {

constexpr const char *k_anthropic_messages_url = "https://api.anthropic.com/v1/messages";
constexpr const char *k_openai_chat_url = "https://api.openai.com/v1/chat/completions";
// The registered domain of the Anthropic endpoint, for recognising it in a URL.
constexpr const char *k_anthropic_domain = "anthropic.com";
constexpr std::size_t k_key_file_line_max = 255;

const char *k_no_model_message =
    "No model selected. Name one with --model <name>, the OPENAI_MODEL environment variable, or a model in "
    ".vornix/config.json (or run `vornix /setup` and pick from the provider's list)";

struct FileFree {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileFree>;

const char *env_nonempty(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

const char *or_text(const std::string &s, const char *fallback) { return s.empty() ? fallback : s.c_str(); }

const char *kind_name(int kind) { return config_provider_type_to_string(kind); }

bool entry_is_bedrock(const ProviderEntry &e) { return e.provider_type == PROVIDER_KIND_BEDROCK || e.use_bedrock; }

// The first line of a key file (without its line end, at most 255 bytes), or
// nullopt when it cannot be read or is empty.
std::optional<std::string> read_key_file(const std::string &path) {
    FilePtr f(std::fopen(path.c_str(), "re"));
    if (!f) {
        LOG_WARN("[ProviderConfig] Cannot read api_key_file %s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    char buf[k_key_file_line_max + 2] = {};
    if (!std::fgets(buf, sizeof buf, f.get()))
        return std::nullopt;
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.size() > k_key_file_line_max)
        line.resize(k_key_file_line_max);
    if (line.empty())
        return std::nullopt;
    return line;
}

// One candidate key with where it came from. literal_local: written in the
// project's own file, the only key an untrusted project's endpoint may get.
struct KeyPick {
    std::string key;
    std::string source;
    bool literal_local = false;
};

std::optional<KeyPick> literal_key(const ProviderEntry &e) {
    if (e.api_key.empty())
        return std::nullopt;
    return KeyPick{e.api_key, "config file", e.api_key_origin == CONFIG_ORIGIN_LOCAL};
}

std::optional<KeyPick> env_key(const char *var) {
    if (!var || !*var)
        return std::nullopt;
    if (const char *v = env_nonempty(var))
        return KeyPick{v, var, false};
    return std::nullopt;
}

// The resolution order without regard to trust.
std::optional<KeyPick> pick_key(const ProviderEntry &e) {
    if (entry_is_bedrock(e))
        return KeyPick{"bedrock", "AWS credentials", false};
    if (!e.api_key_file.empty())
        if (auto k = read_key_file(e.api_key_file))
            return KeyPick{*k, e.api_key_file, false};
    if (auto k = env_key(e.api_key_env.c_str()))
        return k;
    if (auto k = literal_key(e))
        return k;
    return env_key(provider_kind_key_env(e.provider_type));
}

bool is_catalogue_endpoint(const std::string &url) {
    for (int i = 0; const ProviderTypeInfo *row = config_provider_type_info_at(i); i++)
        if (row->default_api_base && url == row->default_api_base)
            return true;
    return url == k_anthropic_messages_url || url == k_openai_chat_url;
}

bool mentions_anthropic(const std::string &url) {
    return url.find(k_anthropic_domain) != std::string::npos || url.find("/anthropic") != std::string::npos;
}

// ---------------------------------------------------------------- the unified list

// The kind whose key variable is set, scanning the catalogue rows that need a
// key, have their own variable and a default endpoint; then OPENAI_API_KEY.
// *also names a second variable that is set too (for a warning).
const ProviderTypeInfo *scan_env_keys(std::string *also) {
    const ProviderTypeInfo *winner = nullptr;
    for (int i = 0; const ProviderTypeInfo *row = config_provider_type_info_at(i); i++) {
        if (!row->needs_api_key || !row->api_key_env || !row->default_api_base)
            continue;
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

// The "env" entry from the environment; false when the environment names no provider.
bool build_env_entry(ProviderEntry *out) {
    ProviderEntry e;
    e.key = "env";
    int type_kind = config_provider_type_from_string(std::getenv("VORNIX_PROVIDER_TYPE"));
    if (type_kind != PROVIDER_KIND_AUTO) {
        e.provider_type = type_kind;
        LOG_DEBUG("[ProviderConfig] Using provider type '%s' from VORNIX_PROVIDER_TYPE", kind_name(type_kind));
        if (type_kind == PROVIDER_KIND_ZAI_CODING)
            LOG_DEBUG("[ProviderConfig] Using ZAI_API_KEY_CODING_PLAN for API key");
        if (provider_kind_is_oauth(type_kind))
            LOG_DEBUG("[ProviderConfig] OAuth provider selected, no API key required");
    } else if (env_is_truthy(std::getenv("VORNIX_USE_BEDROCK"))) {
        e.provider_type = PROVIDER_KIND_BEDROCK;
        e.use_bedrock = 1;
    } else {
        const char *anthropic_url = env_nonempty("ANTHROPIC_API_URL");
        if (!anthropic_url)
            anthropic_url = env_nonempty("ANTHROPIC_BASE_URL");
        if (anthropic_url) {
            e.provider_type = env_nonempty("OPENAI_API_BASE") ? PROVIDER_KIND_AUTO : PROVIDER_KIND_ANTHROPIC;
        } else if (!env_nonempty("OPENAI_API_BASE")) {
            std::string also;
            if (const ProviderTypeInfo *row = scan_env_keys(&also)) {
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
    if (const char *m = env_nonempty("OPENAI_MODEL"))
        e.model = m;
    else if (const char *m2 = env_nonempty("ANTHROPIC_MODEL"))
        e.model = m2;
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
    e.provider_name = kind_name(e.provider_type);
    LOG_DEBUG("[ProviderConfig] Created synthetic env provider: type=%s, model=%s, api_base=%s",
              kind_name(e.provider_type), or_text(e.model, "(not set)"), or_text(e.api_base, "(not set)"));
    bool wanted = !e.model.empty() || !e.api_base.empty() || env_nonempty("OPENAI_API_KEY") || e.use_bedrock;
    if (!wanted)
        return false;
    *out = std::move(e);
    return true;
}

int index_of(const ProviderConfigList *list, const char *key) {
    if (!list || !key || !*key)
        return -1;
    for (std::size_t i = 0; i < list->providers.size(); i++)
        if (list->providers[i].key == key)
            return static_cast<int>(i);
    return -1;
}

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

// Why the entry cannot be used as configured because of project trust, or
// empty. A login kind sends its token to the endpoint it is given, so an
// untrusted endpoint is refused there too.
bool sends_login_to_endpoint(int kind) {
    return kind == PROVIDER_KIND_OPENAI_SUB || kind == PROVIDER_KIND_ANTHROPIC_SUB;
}

std::string trust_problem(const char *key, const ProviderEntry &e, bool trusted, const std::string &refused) {
    if (!refused.empty())
        return refused;
    if (provider_entry_endpoint_untrusted(e, trusted) && sends_login_to_endpoint(e.provider_type))
        return provider_trust_message(key, e.api_base);
    return {};
}

// ---------------------------------------------------------------- creating providers

// What a constructor gets.
struct BuildArgs {
    const char *key = nullptr;       // nullptr for login kinds
    const char *endpoint = nullptr;  // nullptr: the constructor's default
    const char *extra_headers = nullptr;  // an entry's own list, replacing OPENAI_EXTRA_HEADERS
    const char *model = nullptr;
    // The endpoint came from an untrusted project file: headers from the
    // environment (OPENAI_EXTRA_HEADERS often carries a credential) are not
    // sent there, only the entry's own.
    bool entry_headers_only = false;
};

using ProviderFactory = std::unique_ptr<Provider> (*)(const BuildArgs &args, std::string *error);

std::unique_ptr<Provider> build_openai_like(const BuildArgs &a, int reasoning_mode, const char *name,
                                            std::string *error) {
    std::unique_ptr<Provider> p = openai_provider_create_with_reasoning_mode(a.key, a.endpoint, reasoning_mode, error);
    if (!p)
        return nullptr;
    if (name)
        p->name = name;
    if ((a.extra_headers && *a.extra_headers) || a.entry_headers_only) {
        if (a.extra_headers && *a.extra_headers)
            LOG_DEBUG("[Provider] Loading extra_headers from config: %s",
                      provider_extra_header_names(a.extra_headers).c_str());
        std::vector<std::string> lines = provider_split_extra_headers(a.extra_headers);
        for (const std::string &line : lines)
            LOG_DEBUG("[Provider] Added extra header: %s", provider_extra_header_names(line.c_str()).c_str());
        openai_provider_set_extra_headers(p.get(), lines);
    }
    return p;
}

std::unique_ptr<Provider> build_openai(const BuildArgs &a, std::string *error) {
    return build_openai_like(a, 0, nullptr, error);
}
std::unique_ptr<Provider> build_deepseek(const BuildArgs &a, std::string *error) {
    BuildArgs plain = a;
    plain.extra_headers = nullptr;  // DeepSeek keeps the environment's headers
    return build_openai_like(plain, 1, "DeepSeek", error);
}
std::unique_ptr<Provider> build_moonshot(const BuildArgs &a, std::string *error) {
    return build_openai_like(a, 1, "Moonshot", error);
}
std::unique_ptr<Provider> build_zai(const BuildArgs &a, std::string *error) {
    return build_openai_like(a, 1, "Z.AI GLM Coding", error);
}

// How one implementation is announced, built and reported. A null factory
// means the implementation is not part of this build.
struct ProviderBuilder {
    int kind;                // -1: the OpenAI-compatible fallback
    const char *display;     // as in "The %s provider is not available in this build"
    const char *announce;    // provider_init's debug line
    const char *from_config; // provider_init_from_config's debug line
    ProviderFactory factory;
    const char *success;     // %s: the endpoint
    const char *missing;
    const char *failed;
};

const ProviderBuilder k_openai_builder = {
    -1,
    "OpenAI-compatible",
    "Using custom provider (defaulting to OpenAI-compatible)",
    "Creating OpenAI-compatible provider from config...",
    build_openai,
    "Provider initialization successful: OpenAI (base URL: %s)",
    "OpenAI provider initialized but base URL is missing",
    "Failed to initialize OpenAI provider (check logs for details)",
};
const ProviderBuilder k_anthropic_builder = {
    PROVIDER_KIND_ANTHROPIC,
    "Anthropic API",
    "Using Anthropic provider (explicitly configured)",
    "Creating Anthropic provider from config...",
    nullptr,
    "Provider initialization successful: Anthropic (endpoint: %s)",
    "Anthropic provider initialized but base URL is missing",
    "Failed to initialize Anthropic provider (check logs for details)",
};

const ProviderBuilder k_builders[] = {
    {PROVIDER_KIND_OPENAI, "OpenAI API", "Using OpenAI provider (explicitly configured)",
     "Creating OpenAI-compatible provider from config...", build_openai,
     "Provider initialization successful: OpenAI (base URL: %s)",
     "OpenAI provider initialized but base URL is missing",
     "Failed to initialize OpenAI provider (check logs for details)"},
    k_anthropic_builder,
    {PROVIDER_KIND_DEEPSEEK, "DeepSeek", "Using DeepSeek provider (explicitly configured)",
     "Creating DeepSeek provider from config...", build_deepseek,
     "Provider initialization successful: DeepSeek (base URL: %s)",
     "DeepSeek provider initialized but base URL is missing",
     "Failed to initialize DeepSeek provider (check logs for details)"},
    {PROVIDER_KIND_MOONSHOT, "Moonshot / Kimi", "Using Moonshot provider (explicitly configured)",
     "Creating Moonshot provider from config...", build_moonshot,
     "Provider initialization successful: Moonshot (base URL: %s)",
     "Moonshot provider initialized but base URL is missing",
     "Failed to initialize Moonshot provider (check logs for details)"},
    {PROVIDER_KIND_KIMI_CODING_PLAN, "Kimi Coding Plan", "Using Kimi Coding Plan provider (explicitly configured)",
     "Creating Kimi Coding Plan provider from config...", nullptr,
     "Provider initialization successful: Kimi Coding Plan (API base: %s)",
     "Kimi Coding Plan provider initialized but API base is missing",
     "Failed to initialize Kimi Coding Plan provider (check logs for details)"},
    {PROVIDER_KIND_OPENAI_SUB, "ChatGPT subscription", "Using OpenAI Subscription provider (explicitly configured)",
     "Creating OpenAI Subscription provider from config...", nullptr,
     "Provider initialization successful: OpenAI Subscription (API base: %s)",
     "OpenAI Subscription provider initialized but API base is missing",
     "Failed to initialize OpenAI Subscription provider (check logs for details)"},
    {PROVIDER_KIND_ANTHROPIC_SUB, "Claude subscription",
     "Using Anthropic Subscription provider (explicitly configured)",
     "Creating Anthropic Subscription provider from config...", nullptr,
     "Provider initialization successful: Anthropic Subscription (API base: %s)",
     "Anthropic Subscription provider initialized but API base is missing",
     "Failed to initialize Anthropic Subscription provider (ensure ~/.claude/.credentials.json exists — run "
     "'claude auth login')"},
    {PROVIDER_KIND_OPENAI_RESPONSES, "OpenAI Responses API",
     "Using OpenAI Responses API provider (explicitly configured)",
     "Creating OpenAI Responses API provider from config...", nullptr,
     "Provider initialization successful: OpenAI Responses API (url: %s)",
     "OpenAI Responses provider initialized but API base is missing",
     "Failed to initialize OpenAI Responses provider (ensure OPENAI_API_KEY is set or api_key is in the provider "
     "config)"},
    {PROVIDER_KIND_ZAI_CODING, "Z.AI GLM Coding Plan", "[Provider] Initializing Z.AI GLM Coding Plan provider...",
     "Creating Z.AI GLM Coding Plan provider from config...", build_zai,
     "[Provider] Z.AI provider initialized successfully",
     "Z.AI Coding Plan provider initialized but base URL is missing",
     "Failed to initialize Z.AI Coding Plan provider (check logs for details)"},
    {PROVIDER_KIND_MINIMAX_CODING, "MiniMax Coding Plan", "Using MiniMax Coding Plan provider (explicitly configured)",
     "Creating MiniMax Coding Plan provider from config...", nullptr,
     "Provider initialization successful: MiniMax Coding Plan (base URL: %s)",
     "MiniMax Coding Plan provider initialized but base URL is missing",
     "Failed to initialize MiniMax Coding Plan provider (check logs for details)"},
};

const ProviderBuilder &builder_for_kind(int kind) {
    for (const ProviderBuilder &b : k_builders)
        if (b.kind == kind)
            return b;
    return k_openai_builder;
}

// Runs one builder and fills the result; 0 or -1 with *error.
int run_builder(const ProviderBuilder &b, const BuildArgs &args, bool from_config, ProviderInitResult *result,
                std::string *error) {
    LOG_DEBUG("%s", from_config ? b.from_config : b.announce);
    if (!b.factory) {
        *error = string_printf("The %s provider is not available in this build", b.display);
        return -1;
    }
    std::string why;
    std::unique_ptr<Provider> p = b.factory(args, &why);
    if (!p) {
        if (!why.empty())
            LOG_ERROR("[Provider] %s", why.c_str());
        *error = b.failed;
        return -1;
    }
    std::string endpoint = p->endpoint();
    if (endpoint.empty()) {
        *error = b.missing;
        return -1;  // p is released here
    }
    if (from_config && b.kind == PROVIDER_KIND_ZAI_CODING)
        LOG_INFO("Provider initialization successful: Z.AI GLM Coding (base URL: %s)", endpoint.c_str());
    else
        LOG_INFO(b.success, endpoint.c_str());
    result->provider = std::move(p);
    result->api_url = std::move(endpoint);
    return 0;
}

// Kind auto: Anthropic or OpenAI-compatible from the environment and the endpoint.
bool auto_wants_anthropic(const std::string &configured_endpoint) {
    if (env_nonempty("ANTHROPIC_API_URL")) {
        if (env_nonempty("OPENAI_API_BASE")) {
            LOG_DEBUG("OPENAI_API_BASE is set, using OpenAI-compatible provider");
            return false;
        }
        LOG_DEBUG("Anthropic-specific URL set, using Anthropic provider");
        return true;
    }
    if (env_nonempty("OPENAI_API_BASE")) {
        LOG_DEBUG("OPENAI_API_BASE is set, using OpenAI-compatible provider");
        return false;
    }
    if (env_nonempty("ANTHROPIC_BASE_URL")) {
        LOG_DEBUG("Anthropic-specific URL set, using Anthropic provider");
        return true;
    }
    if (!configured_endpoint.empty() && mentions_anthropic(configured_endpoint)) {
        LOG_DEBUG("Anthropic URL detected, using Anthropic provider");
        return true;
    }
    LOG_DEBUG("No specific provider indicators, defaulting to OpenAI-compatible provider");
    return false;
}

bool bedrock_env_exact() {
    const char *v = std::getenv("VORNIX_USE_BEDROCK");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "TRUE") == 0);
}

void log_bedrock_env() {
    auto val = [](const char *name) {
        const char *v = std::getenv(name);
        return v ? v : "(not set)";
    };
    auto yes = [](const char *name) { return env_nonempty(name) ? "yes" : "no"; };
    LOG_DEBUG("Bedrock mode is enabled, creating Bedrock provider...");
    LOG_DEBUG("Bedrock env summary: VORNIX_USE_BEDROCK=%s", val("VORNIX_USE_BEDROCK"));
    LOG_DEBUG("Bedrock env summary: AWS_PROFILE=%s, AWS_REGION=%s", val("AWS_PROFILE"), val("AWS_REGION"));
    LOG_DEBUG("Bedrock env summary: AWS_CONFIG_FILE=%s, AWS_SHARED_CREDENTIALS_FILE=%s", val("AWS_CONFIG_FILE"),
              val("AWS_SHARED_CREDENTIALS_FILE"));
    LOG_DEBUG("Bedrock env summary: Credentials present? access_key=%s secret_key=%s session_token=%s",
              yes("AWS_ACCESS_KEY_ID"), yes("AWS_SECRET_ACCESS_KEY"), yes("AWS_SESSION_TOKEN"));
}

bool global_trust() {
    AppConfig g;
    config_load_global(&g);
    return config_project_is_trusted(&g);
}

// What provider_init decided before building.
struct InitPlan {
    char mode = 'd';                 // 'a' VORNIX_PROVIDER_TYPE, 'c' named entry, 'd' legacy
    ProviderEntry entry;             // the entry of mode a or c, or the legacy section
    std::string entry_key;           // for messages
    std::string model;               // step-2 model
    std::string endpoint;            // step-2 endpoint
    bool endpoint_untrusted = false; // the step-2 endpoint came from an untrusted project file
    std::vector<KeyPick> keys;       // step-2 keys in order (the OpenAI fallback is added later)
    bool openai_key_first = false;   // mode d tries OPENAI_API_KEY before the legacy keys
    bool bedrock = false;
};

int fail(ProviderInitResult *result, const char *prefix, const std::string &message) {
    LOG_ERROR("%s: %s", prefix, message.c_str());
    result->provider.reset();
    result->api_url.clear();
    result->error_message = message;
    return -1;
}

void plan_entry_keys(const ProviderEntry &e, InitPlan *plan) {
    if (!e.api_key_env.empty()) {
        if (auto k = env_key(e.api_key_env.c_str())) {
            LOG_DEBUG("[Provider] Using API key from environment variable: %s", e.api_key_env.c_str());
            plan->keys.push_back(*k);
        } else {
            LOG_WARN("[Provider] api_key_env specified (%s) but environment variable is not set or empty",
                     e.api_key_env.c_str());
        }
    }
    if (auto k = literal_key(e)) {
        LOG_WARN("[Provider] Using API key from config file - consider using environment variable for better "
                 "security");
        plan->keys.push_back(*k);
    }
}

int provider_init_run(const char *model_hint, const char *key_hint, ProviderInitResult *result) {
    const char *P = "Provider init failed";
    InitPlan plan;
    AppConfig cfg;
    const bool cfg_loaded = config_load(&cfg) == 0;
    const bool trusted = config_project_is_trusted(&cfg);

    // 2. Where the settings come from.
    const int type_kind = config_provider_type_from_string(std::getenv("VORNIX_PROVIDER_TYPE"));
    if (type_kind != PROVIDER_KIND_AUTO) {
        plan.mode = 'a';
        const char *type_text = std::getenv("VORNIX_PROVIDER_TYPE");
        plan.entry.provider_type = type_kind;
        plan.entry.provider_name = type_text;
        if (plan.entry.provider_name.size() > CONFIG_PROVIDER_NAME_SIZE - 1)
            plan.entry.provider_name.resize(CONFIG_PROVIDER_NAME_SIZE - 1);
        if (const char *var = provider_kind_key_env(type_kind))
            plan.entry.api_key_env = var;
        plan.entry_key = type_text;
        LOG_DEBUG("[Provider] Using provider type '%s' from VORNIX_PROVIDER_TYPE", type_text);
        if (const char *m = env_nonempty("OPENAI_MODEL"))
            plan.model = m;
        if (const char *b = env_nonempty("OPENAI_API_BASE"))
            plan.endpoint = b;
        plan_entry_keys(plan.entry, &plan);
    } else {
        const ProviderEntry *named = nullptr;
        if (const char *name = env_nonempty("VORNIX_LLM_PROVIDER")) {
            LOG_DEBUG("[Provider] VORNIX_LLM_PROVIDER is set to '%s'", name);
            named = config_find_provider(&cfg, name);
            if (named)
                LOG_DEBUG("[Provider] Selected provider from VORNIX_LLM_PROVIDER: '%s'", name);
            else
                LOG_WARN("[Provider] Provider '%s' from VORNIX_LLM_PROVIDER not found in configuration, falling "
                         "back",
                         name);
        }
        if (!named) {
            named = config_get_active_provider(&cfg);
            if (named)
                LOG_DEBUG("[Provider] Selected active provider from config: '%s'", named->key.c_str());
        }
        if (!named) {
            LOG_DEBUG("[Provider] No active provider found, checking legacy configuration");
            if (cfg_loaded)
                LOG_DEBUG("[Provider] Using legacy llm_provider configuration");
            else
                LOG_WARN("[Provider] No provider configuration found at all!");
        }
        if (named) {
            plan.mode = 'c';
            plan.entry = *named;
            plan.entry_key = named->key;
            LOG_DEBUG("[Provider] Named provider selected, using provider config as primary (env vars as "
                      "fallback)");
            if (!named->model.empty())
                plan.model = named->model;
            else if (const char *m = env_nonempty("OPENAI_MODEL"))
                plan.model = m;
            if (!named->api_base.empty()) {
                plan.endpoint = named->api_base;
                plan.endpoint_untrusted = provider_entry_endpoint_untrusted(*named, trusted);
            } else if (const char *b = env_nonempty("OPENAI_API_BASE")) {
                plan.endpoint = b;
            }
            plan_entry_keys(plan.entry, &plan);
        } else {
            plan.mode = 'd';
            plan.entry = cfg.llm_provider;
            plan.entry_key = "legacy";
            LOG_DEBUG("[Provider] No named provider, using legacy mode (env vars take precedence)");
            if (const char *m = env_nonempty("OPENAI_MODEL"))
                plan.model = m;
            else
                plan.model = plan.entry.model;
            if (const char *b = env_nonempty("OPENAI_API_BASE")) {
                plan.endpoint = b;
            } else if (!plan.entry.api_base.empty()) {
                plan.endpoint = plan.entry.api_base;
                plan.endpoint_untrusted = provider_entry_endpoint_untrusted(plan.entry, trusted);
            }
            plan.openai_key_first = true;
            if (auto k = env_key(plan.entry.api_key_env.c_str()))
                plan.keys.push_back(*k);
            if (auto k = literal_key(plan.entry)) {
                LOG_WARN("[Provider] Using API key from config file - consider using OPENAI_API_KEY environment "
                         "variable for better security");
                plan.keys.push_back(*k);
            }
        }
    }
    plan.bedrock = plan.entry.use_bedrock || bedrock_env_exact();

    // 3.
    LOG_DEBUG("[Provider Init] Loaded config: active_provider='%s', provider_count=%d, legacy model='%s'",
              or_text(cfg.active_provider, "(not set)"), static_cast<int>(cfg.providers.size()),
              or_text(cfg.llm_provider.model, "(not set)"));

    // 4. Kind.
    int kind = plan.entry.provider_type;
    if (plan.mode == 'a')
        LOG_DEBUG("[Provider Init] Using provider_type=%d from VORNIX_PROVIDER_TYPE or env config", kind);
    else
        LOG_DEBUG("[Provider Init] Selected provider_config=%s, provider_type=%d",
                  plan.mode == 'c' ? plan.entry_key.c_str() : "(NULL)", kind);
    if (kind == PROVIDER_KIND_AUTO) {
        std::string also;
        const ProviderTypeInfo *row = scan_env_keys(&also);
        if (row && row->kind != PROVIDER_KIND_OPENAI) {
            kind = row->kind;
            LOG_DEBUG("[Provider Init] %s is set, so this is the %s provider", row->api_key_env, row->name);
            if (!also.empty())
                LOG_WARN("[Provider Init] %s is also set; using %s. Set VORNIX_PROVIDER_TYPE to choose "
                         "deliberately.",
                         also.c_str(), row->api_key_env);
        }
    }

    // 5. Model.
    std::string model;
    if (plan.mode == 'c' && !plan.entry.model.empty()) {
        model = plan.entry.model;
        LOG_DEBUG("[Provider] Using model from named provider '%s': %s", plan.entry_key.c_str(), model.c_str());
    } else if (!plan.model.empty()) {
        model = plan.model;
        LOG_DEBUG("[Provider] Using model from get_provider_config: %s", model.c_str());
    } else if (model_hint && *model_hint) {
        model = model_hint;
        LOG_DEBUG("[Provider] Using model from passed parameter (legacy mode): %s", model.c_str());
    } else if (const char *m = env_nonempty("OPENAI_MODEL")) {
        model = m;
        LOG_DEBUG("[Provider] Using model from environment variable: %s", model.c_str());
    }
    if (model.empty())
        return fail(result, P, k_no_model_message);

    // 8 (decided before the log of step 6, which reports it). Candidates in
    // order; OPENAI_API_KEY only for the kinds that speak to OpenAI or to an
    // endpoint the user names.
    const bool oauth = provider_kind_is_oauth(kind);
    std::vector<KeyPick> candidates;
    auto openai_fallback = [&] {
        if (provider_kind_takes_openai_key(kind))
            if (auto k = env_key("OPENAI_API_KEY"))
                candidates.push_back(*k);
    };
    if (key_hint && *key_hint) {
        bool from_entry = false;
        for (const KeyPick &k : plan.keys)
            from_entry = from_entry || k.key == key_hint;
        const char *openai_env = env_nonempty("OPENAI_API_KEY");
        // The caller's key is the start-up fallback when it is the OpenAI key
        // and nothing of this provider's own holds it: a vendor never gets it.
        if (!from_entry && openai_env && std::strcmp(openai_env, key_hint) == 0 &&
            !provider_kind_takes_openai_key(kind)) {
            LOG_DEBUG("[Provider] Not sending OPENAI_API_KEY to the %s provider", kind_name(kind));
        } else {
            KeyPick hint{key_hint, "parameter", false};
            // The hint is the literal key when it is that same text.
            if (plan.entry.api_key_origin == CONFIG_ORIGIN_LOCAL && plan.entry.api_key == key_hint)
                hint.literal_local = true;
            candidates.push_back(hint);
        }
    }
    if (plan.openai_key_first)
        openai_fallback();
    candidates.insert(candidates.end(), plan.keys.begin(), plan.keys.end());
    if (!plan.openai_key_first)
        openai_fallback();
    if (const char *var = provider_kind_key_env(kind))
        if (auto k = env_key(var))
            candidates.push_back(*k);

    std::optional<KeyPick> key;
    bool withheld = false;
    for (const KeyPick &k : candidates) {
        if (plan.endpoint_untrusted && !k.literal_local) {
            withheld = true;
            continue;
        }
        key = k;
        break;
    }
    const std::string endpoint_for_log = plan.endpoint;

    // 6.
    provider_log_config("Startup", plan.mode == 'c' ? plan.entry_key.c_str() : plan.entry.provider_name.c_str(),
                        kind_name(kind), model.c_str(), endpoint_for_log.c_str(), key ? key->key.c_str() : nullptr,
                        key ? key->source.c_str() : nullptr, plan.bedrock ? 1 : 0);
    result->model = model;
    LOG_DEBUG("Initializing provider (model: %s, provider_type: %s)...", model.c_str(), kind_name(kind));

    // 7. Bedrock.
    if (kind == PROVIDER_KIND_BEDROCK || plan.bedrock) {
        log_bedrock_env();
        return fail(result, P, "The AWS Bedrock provider is not available in this build");
    }

    // Trust: an endpoint from an untrusted project file gets only a key from
    // that file, and never a login token.
    if (plan.endpoint_untrusted && ((withheld && !key) || sends_login_to_endpoint(kind)))
        return fail(result, P, provider_trust_message(plan.entry_key.c_str(), plan.endpoint));

    // 8. Key required.
    if (!key && !oauth) {
        const char *var = provider_kind_key_env(kind);
        return fail(result, P,
                    string_printf("API key is required for API provider. Set %s environment variable or configure in "
                                  ".vornix/config.json",
                                  var ? var : "OPENAI_API_KEY"));
    }

    // 9. Endpoint.
    std::string endpoint = plan.endpoint;
    const std::string configured_endpoint = endpoint.empty() ? get_api_url_from_env().value_or("") : endpoint;
    if (endpoint.empty() && kind != PROVIDER_KIND_MINIMAX_CODING) {
        if (auto env_url = get_api_url_from_env())
            endpoint = *env_url;
        else if (auto def = provider_default_base_url(kind))
            endpoint = *def;
        else if (kind == PROVIDER_KIND_AUTO || kind == PROVIDER_KIND_CUSTOM)
            endpoint.clear();  // the OpenAI-compatible default, below
        else
            endpoint = k_anthropic_messages_url;
    }

    // 10-13. Construction.
    BuildArgs args;
    args.key = key ? key->key.c_str() : nullptr;
    args.model = model.c_str();
    if (plan.mode == 'c' && !plan.entry.extra_headers.empty())
        args.extra_headers = plan.entry.extra_headers.c_str();
    args.entry_headers_only = plan.endpoint_untrusted;
    const ProviderBuilder *builder = &builder_for_kind(kind);
    if (kind == PROVIDER_KIND_AUTO) {
        builder = auto_wants_anthropic(configured_endpoint) ? &k_anthropic_builder : &k_openai_builder;
        LOG_DEBUG("%s", builder == &k_anthropic_builder ? "Using Anthropic provider (direct API)..."
                                                        : "Using OpenAI-compatible provider...");
        if (builder == &k_openai_builder && configured_endpoint.empty())
            endpoint = k_openai_chat_url;
    } else if (builder == &k_openai_builder && endpoint.empty()) {
        endpoint = k_openai_chat_url;
    }
    if (kind == PROVIDER_KIND_ZAI_CODING) {
        LOG_DEBUG("[Provider] Model: %s", model.c_str());
        LOG_DEBUG("[Provider] API key source: %s", key ? key->source.c_str() : "(none)");
        LOG_DEBUG("[Provider] Base URL: %s", endpoint.c_str());
        if (!key)
            LOG_ERROR("[Provider] No API key available for Z.AI provider!");
        else if (key->key.size() < 8)
            LOG_WARN("[Provider] API key available but unusually short: length=%zu", key->key.size());
        else
            LOG_DEBUG("[Provider] API key available: length=%zu", key->key.size());
        if (args.extra_headers)
            LOG_DEBUG("[Provider] Using extra headers: %s", provider_extra_header_names(args.extra_headers).c_str());
        else
            LOG_DEBUG("[Provider] No extra headers configured");
    }
    // A login kind takes the named entry's endpoint or its own default.
    if (oauth)
        endpoint = plan.mode == 'c' ? plan.entry.api_base : std::string();
    args.endpoint = endpoint.empty() ? nullptr : endpoint.c_str();

    std::string error;
    if (run_builder(*builder, args, false, result, &error) != 0) {
        if (kind == PROVIDER_KIND_ZAI_CODING)
            LOG_ERROR("[Provider] Z.AI provider init failed: %s", error.c_str());
        return fail(result, P, error);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- public: the list

int provider_config_load(ProviderConfigList *list) {
    if (!list)
        return -1;
    *list = ProviderConfigList{};
    AppConfig cfg;
    if (config_load(&cfg) != 0)
        LOG_DEBUG("[ProviderConfig] No config files loaded, using defaults and env vars");
    list->active_provider = cfg.active_provider;
    list->project_trusted = config_project_is_trusted(&cfg) ? 1 : 0;

    for (const ProviderEntry &e : cfg.providers) {
        if (static_cast<int>(list->providers.size()) >= CONFIG_MAX_PROVIDERS) {
            LOG_WARN("[ProviderConfig] Maximum providers reached, skipping some");
            break;
        }
        list->providers.push_back(e);
    }
    ProviderEntry env;
    if (build_env_entry(&env)) {
        list->env_index = static_cast<int>(list->providers.size());
        list->providers.push_back(std::move(env));
        LOG_DEBUG("[ProviderConfig] Added synthetic 'env' provider");
    }
    const ProviderEntry &legacy = cfg.llm_provider;
    if (!legacy.model.empty() || !legacy.api_base.empty() || !legacy.api_key.empty()) {
        ProviderEntry e = legacy;
        e.key = "legacy";
        e.origin = CONFIG_ORIGIN_NONE;
        list->legacy_index = static_cast<int>(list->providers.size());
        list->providers.push_back(std::move(e));
        LOG_DEBUG("[ProviderConfig] Added synthetic 'legacy' provider");
    }
    LOG_DEBUG("[ProviderConfig] Built unified provider array with %d providers",
              static_cast<int>(list->providers.size()));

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
    if (!list || list->effective < 0 || list->effective >= static_cast<int>(list->providers.size()))
        return nullptr;
    return &list->providers[static_cast<std::size_t>(list->effective)];
}

const char *provider_config_get_effective_name(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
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
    return e && entry_is_bedrock(*e);
}

bool provider_config_is_oauth(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    return e && provider_kind_is_oauth(e->provider_type);
}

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
        return std::string(k_anthropic_messages_url);
    return std::string(k_openai_chat_url);
}

bool provider_entry_endpoint_untrusted(const ProviderEntry &entry, bool project_trusted) {
    if (project_trusted || entry.api_base.empty() || entry.api_base_origin != CONFIG_ORIGIN_LOCAL)
        return false;
    if (entry_is_bedrock(entry))
        return false;
    // A vendor's own public endpoint is where the key goes anyway.
    return !is_catalogue_endpoint(entry.api_base);
}

std::string provider_trust_message(const char *entry_key, const std::string &api_base) {
    std::string project = config_current_project_path();
    std::string local;
    data_dir_build_path(&local, "config.json");
    std::string global;
    if (config_global_path(&global) != 0)
        global = "~/.vornix/config.json";
    return string_printf(
        "Provider '%s' sends requests to %s, an endpoint named by this project's own configuration (%s). This "
        "project is not trusted, so only a key written in that same file is sent there - not one from your "
        "environment, a key file or your global configuration. To trust the project, add \"%s\" to "
        "\"trusted_projects\" in %s, set VORNIX_TRUST_PROJECT_CONFIG=1 for one run, or save the provider from "
        "within Vornix in project scope (/config scope local, then /provider), which trusts the project.",
        entry_key && *entry_key ? entry_key : "(unnamed)", api_base.c_str(), local.c_str(),
        project.empty() ? "<project path>" : project.c_str(), global.c_str());
}

std::optional<std::string> provider_entry_resolve_api_key(const ProviderEntry &entry, bool project_trusted,
                                                          std::string *source, std::string *refused) {
    std::optional<KeyPick> pick = pick_key(entry);
    if (provider_entry_endpoint_untrusted(entry, project_trusted) && !(pick && pick->literal_local)) {
        if (auto lit = literal_key(entry); lit && lit->literal_local) {
            pick = lit;
        } else {
            if (pick && refused)
                *refused = provider_trust_message(entry.key.c_str(), entry.api_base);
            pick.reset();
        }
    }
    if (!pick)
        return std::nullopt;
    if (source)
        *source = pick->source;
    return pick->key;
}

std::optional<std::string> provider_config_resolve_api_key(const ProviderConfigList *list, std::string *source,
                                                           std::string *refused) {
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e)
        return std::nullopt;
    return provider_entry_resolve_api_key(*e, list->project_trusted != 0, source, refused);
}

bool provider_config_has_api_key(const ProviderConfigList *list) {
    return provider_config_resolve_api_key(list, nullptr).has_value();
}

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
        return std::string(k_no_model_message);
    std::string refused;
    std::optional<std::string> key = provider_config_resolve_api_key(list, nullptr, &refused);
    std::string trust = trust_problem(e->key.c_str(), *e, list->project_trusted != 0, refused);
    if (!trust.empty())
        return trust;
    if (!key && !provider_kind_is_oauth(e->provider_type))
        return std::string("No API key configured. Set OPENAI_API_KEY environment variable or configure "
                           "api_key/api_key_env in .vornix/config.json");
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

std::optional<std::string> provider_config_env_notice(const ProviderConfigList *list) {
    const ProviderEntry *e = provider_config_get_effective(list);
    if (!e || e->provider_type == PROVIDER_KIND_AUTO)
        return std::nullopt;
    if (config_provider_type_from_string(std::getenv("VORNIX_PROVIDER_TYPE")) != PROVIDER_KIND_AUTO)
        return std::nullopt;
    const ProviderTypeInfo *own_row = provider_type_info_for_kind(e->provider_type);
    std::string own = e->api_key_env;
    if (own.empty() && own_row && own_row->api_key_env)
        own = own_row->api_key_env;
    std::vector<std::string> found;
    for (int i = 0; const ProviderTypeInfo *row = config_provider_type_info_at(i); i++) {
        if (!row->api_key_env || own == row->api_key_env || !env_nonempty(row->api_key_env))
            continue;
        if (std::find(found.begin(), found.end(), row->api_key_env) == found.end())
            found.emplace_back(row->api_key_env);
    }
    if (found.empty())
        return std::nullopt;
    std::string vars;
    for (const std::string &v : found)
        vars += (vars.empty() ? "" : ", ") + v;
    const std::string shown = e->provider_name.empty() ? kind_name(e->provider_type) : e->provider_name;
    std::string label;
    if (own_row && shown != own_row->display_name)
        label = string_printf(" (%s)", own_row->display_name);
    const bool several = found.size() > 1;
    return string_printf("%s %s set, but this session uses the configured provider '%s'%s. Run /provider to switch, "
                         "or unset %s.",
                         vars.c_str(), several ? "are" : "is", shown.c_str(), label.c_str(), several ? "them" : "it");
}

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

// ---------------------------------------------------------------- public: creation

int provider_init(const char *model_hint, const char *key_hint, ProviderInitResult *result) {
    if (!result)
        return -1;
    *result = ProviderInitResult{};
    LOG_INFO("Initializing provider (model: %s)...", model_hint ? model_hint : "(null)");
    if (provider_init_run(model_hint, key_hint, result) != 0)
        return -1;

    // The timeout comes from the entry the configuration names now.
    AppConfig cfg;
    const ProviderEntry *entry = nullptr;
    if (config_load(&cfg) == 0) {
        if (const char *name = env_nonempty("VORNIX_LLM_PROVIDER"))
            entry = config_find_provider(&cfg, name);
        if (!entry)
            entry = config_get_active_provider(&cfg);
        if (!entry)
            entry = &cfg.llm_provider;
    }
    result->provider->timeout_ms = provider_request_timeout_ms(entry);
    return 0;
}

int provider_init_from_config(const char *key, const ProviderEntry *entry, ProviderInitResult *result) {
    const char *P = "Provider init from config failed";
    if (!result)
        return -1;
    *result = ProviderInitResult{};
    if (!entry)
        return fail(result, P, "Provider configuration is required");
    if (entry->model.empty())
        return fail(result, P, "Model name is required in provider configuration");
    const char *entry_key = key && *key ? key : entry->key.c_str();
    LOG_INFO("Initializing provider from config (provider_key: %s, model: %s)...", entry_key, entry->model.c_str());
    const int kind = entry->provider_type;
    const bool oauth = provider_kind_is_oauth(kind);
    const bool bedrock = entry_is_bedrock(*entry);

    // Key: a named variable that exists is used even when empty (the user
    // asked for exactly that one); then the key file, the literal key and the
    // kind's own variable.
    std::optional<KeyPick> pick;
    bool env_decided = false;
    if (!entry->api_key_env.empty()) {
        if (const char *v = std::getenv(entry->api_key_env.c_str())) {
            env_decided = true;
            if (!*v)
                LOG_WARN("[Provider] api_key_env specified (%s) but environment variable is not set or empty",
                         entry->api_key_env.c_str());
            else
                pick = KeyPick{v, entry->api_key_env, false};
        } else {
            LOG_WARN("[Provider] api_key_env specified (%s) but environment variable is not set or empty",
                     entry->api_key_env.c_str());
        }
    }
    if (!env_decided) {
        if (!entry->api_key_file.empty())
            if (auto k = read_key_file(entry->api_key_file))
                pick = KeyPick{*k, entry->api_key_file, false};
        if (!pick)
            pick = literal_key(*entry);
        if (!pick)
            pick = env_key(provider_kind_key_env(kind));
    }
    const bool untrusted = !bedrock && provider_entry_endpoint_untrusted(*entry, global_trust());
    bool withheld = false;
    if (untrusted && pick && !pick->literal_local) {
        withheld = true;
        pick.reset();
        if (auto lit = literal_key(*entry); lit && lit->literal_local)
            pick = lit;
    }

    provider_log_config("Provider Switch", entry_key, kind_name(kind), entry->model.c_str(), entry->api_base.c_str(),
                        pick ? pick->key.c_str() : nullptr, pick ? pick->source.c_str() : nullptr, bedrock ? 1 : 0);
    result->model = entry->model;

    if (bedrock) {
        LOG_DEBUG("Creating Bedrock provider from config...");
        log_bedrock_env();
        return fail(result, P, "The AWS Bedrock provider is not available in this build");
    }
    if (untrusted && ((withheld && !pick) || sends_login_to_endpoint(kind)))
        return fail(result, P, provider_trust_message(entry_key, entry->api_base));
    if (!pick && !oauth)
        return fail(result, P,
                    "API key is required. Set api_key_env in provider config or OPENAI_API_KEY environment variable");

    std::string endpoint = entry->api_base;
    if (endpoint.empty() && kind == PROVIDER_KIND_ANTHROPIC) {
        endpoint = k_anthropic_messages_url;
    } else if (endpoint.empty() && kind != PROVIDER_KIND_MINIMAX_CODING && !oauth) {
        if (auto env_url = get_api_url_from_env())
            endpoint = *env_url;
        else if (auto def = provider_default_base_url(kind))
            endpoint = *def;
        else
            return fail(result, P, "Failed to determine API base URL");
    }

    const ProviderBuilder *builder = &builder_for_kind(kind);
    if (kind == PROVIDER_KIND_AUTO)
        builder = mentions_anthropic(endpoint) ? &k_anthropic_builder : &k_openai_builder;
    BuildArgs args;
    args.key = pick ? pick->key.c_str() : nullptr;
    args.endpoint = endpoint.empty() ? nullptr : endpoint.c_str();
    args.extra_headers = entry->extra_headers.empty() ? nullptr : entry->extra_headers.c_str();
    args.model = entry->model.c_str();
    args.entry_headers_only = untrusted;
    std::string error;
    if (run_builder(*builder, args, true, result, &error) != 0)
        return fail(result, P, error);
    result->provider->timeout_ms = provider_request_timeout_ms(entry);
    return 0;
}

// ---------------------------------------------------------------- session switch

int provider_switch_for_entry(ConversationState *state, const char *key, const ProviderEntry &entry,
                              std::string *err) {
    if (!state)
        return -1;
    ProviderInitResult r;
    if (provider_init_from_config(key, &entry, &r) != 0) {
        if (err)
            *err = r.error_message;
        return -1;
    }
    state->provider = provider_handle(std::move(r.provider));
    state->api_url = r.api_url;
    return 0;
}
