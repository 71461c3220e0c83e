/*
 * Turns the environment and the configuration files into one constructed Provider plus the
 * endpoint it talks to. provider_init first fills an InitPlan from one of three sources, then
 * settles the kind, the model, an ordered list of candidate keys and the endpoint, and picks a row
 * of the ProviderBuilder table. run_builder calls that row's factory, rejects a provider with no
 * endpoint and fills ProviderInitResult. provider_init_from_config does the same for a single
 * entry with its own key order, refusing an entry that comes from an untrusted project.
 * provider_switch_for_entry wraps it and installs the result in a ConversationState.
 */
#include "providers/provider_factory.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/conversation_state.hpp"
#include "providers/openai_provider.hpp"
#include "providers/provider_config_loader.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"
#include "util/env_utils.hpp"

namespace {

// The registered domain of the Anthropic endpoint, for recognising it in a URL.
constexpr const char *k_anthropic_domain = "anthropic.com";


bool mentions_anthropic(const std::string &url) {
    return url.find(k_anthropic_domain) != std::string::npos || url.find("/anthropic") != std::string::npos;
}

// What a constructor gets.
struct BuildArgs {
    const char *key = nullptr;       // nullptr for login kinds
    const char *endpoint = nullptr;  // nullptr: the constructor's default
    const char *extra_headers = nullptr;  // an entry's own list, replacing OPENAI_EXTRA_HEADERS
    const char *model = nullptr;
};

using ProviderFactory = std::unique_ptr<Provider> (*)(const BuildArgs &args, std::string *error);

// The creator fills *error when it returns null, and that null is passed straight back. A null
// name keeps whatever name the creator set. An empty header string is treated like null, so the
// setter is never called with an empty list.
std::unique_ptr<Provider> build_openai_like(const BuildArgs &a, int reasoning_mode, const char *name,
                                            std::string *error) {
    std::unique_ptr<Provider> p = openai_provider_create_with_reasoning_mode(a.key, a.endpoint, reasoning_mode, error);
    if (!p)
        return nullptr;
    if (name)
        p->name = name;
    if (a.extra_headers && *a.extra_headers) {
        // Headers are logged only through provider_extra_header_names, never as the raw text, both
        // for the whole block and for each split line.
        LOG_DEBUG("[Provider] Loading extra_headers from config: %s", provider_extra_header_names(a.extra_headers).c_str());
        std::vector<std::string> lines = provider_split_extra_headers(a.extra_headers);
        for (const std::string &line : lines)
            LOG_DEBUG("[Provider] Added extra header: %s", provider_extra_header_names(line.c_str()).c_str());
        openai_provider_set_extra_headers(p.get(), lines);
    }
    return p;
}

std::unique_ptr<Provider> build_openai(const BuildArgs &a, std::string *error) {
    // Reasoning mode 0 is used only for plain OpenAI; the three vendor builders pass 1.
    return build_openai_like(a, 0, nullptr, error);
}
std::unique_ptr<Provider> build_deepseek(const BuildArgs &a, std::string *error) {
    // The copy leaves the caller's BuildArgs untouched while the entry's header list is dropped
    // for this vendor only.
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
    // Only k_openai_builder carries -1, so a lookup that matches no table row can be told apart by
    // address from the explicit OpenAI row.
    int kind;                // -1: the OpenAI-compatible fallback
    const char *display;     // as in "The %s provider is not available in this build"
    const char *announce;    // provider_init's debug line
    const char *from_config; // provider_init_from_config's debug line
    ProviderFactory factory;
    // The Z.AI row's success text has no %s; run_builder logs the endpoint on its own for that
    // kind when building from config.
    const char *success;     // %s: the endpoint
    const char *missing;
    const char *failed;
};

// This fallback is not in k_builders. builder_for_kind returns it for any kind without a row
// (auto, custom, unknown values). The code compares builders by address against this object, so
// the table's own OpenAI row never triggers the fallback-only endpoint defaults.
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
// Its null factory makes every Anthropic choice fail in run_builder, whether the kind is explicit
// or picked by auto. A copy sits in k_builders, but the auto path points at this standalone
// object.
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

// Scanned in order and the first matching kind wins. Only four rows have a factory: OpenAI,
// DeepSeek, Moonshot and Z.AI. Every other row ends in "not available in this build".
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

// Returns a reference into static storage, so callers can keep the pointer for as long as they
// like.
const ProviderBuilder &builder_for_kind(int kind) {
    for (const ProviderBuilder &b : k_builders)
        if (b.kind == kind)
            return b;
    return k_openai_builder;
}

// Runs one builder and fills the result; 0 or -1 with *error.
int run_builder(const ProviderBuilder &b, const BuildArgs &args, bool from_config, ProviderInitResult *result,
                std::string *error) {
    // from_config only chooses which of the row's two announce lines to log.
    LOG_DEBUG("%s", from_config ? b.from_config : b.announce);
    // The row is checked before anything is built, so no key or endpoint is used for a missing
    // implementation.
    if (!b.factory) {
        *error = string_printf("The %s provider is not available in this build", b.display);
        return -1;
    }
    // The factory's detail goes only to the log; the caller receives the row's fixed failure text.
    std::string why;
    std::unique_ptr<Provider> p = b.factory(args, &why);
    if (!p) {
        if (!why.empty())
            LOG_ERROR("[Provider] %s", why.c_str());
        *error = b.failed;
        return -1;
    }
    // A provider that was built but reports an empty endpoint counts as a failure, and result is
    // left untouched.
    std::string endpoint = p->endpoint();
    if (endpoint.empty()) {
        *error = b.missing;
        return -1;  // p is released here
    }
    // This special case exists because the Z.AI row's success format has no %s to carry the
    // endpoint.
    if (from_config && b.kind == PROVIDER_KIND_ZAI_CODING)
        LOG_INFO("Provider initialization successful: Z.AI GLM Coding (base URL: %s)", endpoint.c_str());
    else
        LOG_INFO(b.success, endpoint.c_str());
    // result is written only on this success path, and the provider is non-null here.
    result->provider = std::move(p);
    result->api_url = std::move(endpoint);
    return 0;
}

// Kind auto: Anthropic or OpenAI-compatible from the environment and the endpoint.
bool auto_wants_anthropic(const std::string &configured_endpoint) {
    // The order of checks decides conflicts. ANTHROPIC_API_URL together with OPENAI_API_BASE goes
    // to OpenAI-compatible. ANTHROPIC_BASE_URL together with OPENAI_API_BASE also goes to
    // OpenAI-compatible, because OPENAI_API_BASE is tested first. The configured endpoint is
    // consulted only when none of the three variables is set.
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
    // Only the exact texts "1", "true" and "TRUE" enable it; "True", "yes" or "on" do not, unlike
    // the non-empty tests used elsewhere.
    const char *v = std::getenv("VORNIX_USE_BEDROCK");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "TRUE") == 0);
}

void log_bedrock_env() {
    auto val = [](const char *name) {
        const char *v = std::getenv(name);
        return v ? v : "(not set)";
    };
    // Secret variables are reported only as yes or no; only profile, region and file paths are
    // printed as values.
    auto yes = [](const char *name) { return env_nonempty(name) ? "yes" : "no"; };
    LOG_DEBUG("Bedrock mode is enabled, creating Bedrock provider...");
    LOG_DEBUG("Bedrock env summary: VORNIX_USE_BEDROCK=%s", val("VORNIX_USE_BEDROCK"));
    LOG_DEBUG("Bedrock env summary: AWS_PROFILE=%s, AWS_REGION=%s", val("AWS_PROFILE"), val("AWS_REGION"));
    LOG_DEBUG("Bedrock env summary: AWS_CONFIG_FILE=%s, AWS_SHARED_CREDENTIALS_FILE=%s", val("AWS_CONFIG_FILE"),
              val("AWS_SHARED_CREDENTIALS_FILE"));
    LOG_DEBUG("Bedrock env summary: Credentials present? access_key=%s secret_key=%s session_token=%s",
              yes("AWS_ACCESS_KEY_ID"), yes("AWS_SECRET_ACCESS_KEY"), yes("AWS_SESSION_TOKEN"));
}

// Whether the local file's provider settings may be used, as the merged
// load decides it.
bool local_providers_allowed() {
    // The global configuration is loaded afresh on every call, apart from the merged load the
    // caller may already hold.
    AppConfig g;
    config_load_global(&g);
    return config_local_providers_allowed(&g);
}

// What provider_init decided before building.
struct InitPlan {
    // Mode a ignores named entries entirely. Mode c lets the entry's values beat the environment.
    // Mode d lets the environment beat the legacy section.
    char mode = 'd';                 // 'a' VORNIX_PROVIDER_TYPE, 'c' named entry, 'd' legacy
    ProviderEntry entry;             // the entry of mode a or c, or the legacy section
    std::string entry_key;           // for messages
    std::string model;               // step-2 model
    std::string endpoint;            // step-2 endpoint
    std::vector<ProviderKeyPick> keys;       // step-2 keys in order (the OpenAI fallback is added later)
    bool openai_key_first = false;   // mode d tries OPENAI_API_KEY before the legacy keys
    bool bedrock = false;
};

// Returns -1 so callers can write "return fail(...)". It does not clear result->model, so a model
// recorded before a later failure stays in the result.
int fail(ProviderInitResult *result, const char *prefix, const std::string &message) {
    LOG_ERROR("%s: %s", prefix, message.c_str());
    result->provider.reset();
    result->api_url.clear();
    result->error_message = message;
    return -1;
}

// The entry's variable is pushed before the literal key, so when both exist the variable's key is
// the one chosen. A variable that yields nothing is skipped with a warning rather than failing.
void plan_entry_keys(const ProviderEntry &e, InitPlan *plan) {
    if (!e.api_key_env.empty()) {
        if (auto k = provider_config_env_key(e.api_key_env.c_str())) {
            LOG_DEBUG("[Provider] Using API key from environment variable: %s", e.api_key_env.c_str());
            plan->keys.push_back(*k);
        } else {
            LOG_WARN("[Provider] api_key_env specified (%s) but environment variable is not set or empty",
                     e.api_key_env.c_str());
        }
    }
    if (auto k = provider_entry_literal_key(e)) {
        LOG_WARN("[Provider] Using API key from config file - consider using environment variable for better "
                 "security");
        plan->keys.push_back(*k);
    }
}

// Runs the numbered steps. Step 8's key list is built before step 6's log because that log reports
// the chosen key.
int provider_init_run(const char *model_hint, const char *key_hint, ProviderInitResult *result) {
    const char *P = "Provider init failed";
    InitPlan plan;
    AppConfig cfg;
    // The merged load has already left out an untrusted project's provider
    // settings, so everything below chooses among the user's own.
    const bool cfg_loaded = config_load(&cfg) == 0;

    // 2. Where the settings come from.
    const int type_kind = config_provider_type_from_string(std::getenv("VORNIX_PROVIDER_TYPE"));
    // Any recognised VORNIX_PROVIDER_TYPE puts the run in mode a. The model and endpoint then come
    // only from OPENAI_MODEL and OPENAI_API_BASE, never from a configured entry.
    if (type_kind != PROVIDER_KIND_AUTO) {
        plan.mode = 'a';
        const char *type_text = std::getenv("VORNIX_PROVIDER_TYPE");
        plan.entry.provider_type = type_kind;
        plan.entry.provider_name = type_text;
        // Keeps the name within one less than CONFIG_PROVIDER_NAME_SIZE, the same bound
        // configuration names use.
        if (plan.entry.provider_name.size() > CONFIG_PROVIDER_NAME_SIZE - 1)
            plan.entry.provider_name.resize(CONFIG_PROVIDER_NAME_SIZE - 1);
        // The kind's own key variable becomes the synthetic entry's api_key_env, so
        // plan_entry_keys reads it first.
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
            // A name that is set but not found falls through to the active provider, with a
            // warning instead of an error.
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
        // Example: with OPENAI_MODEL=x and the entry's model y, mode c uses y while mode d uses x.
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
            }
            // In legacy mode OPENAI_API_KEY goes ahead of the legacy section's keys. Here the
            // section's variable is read without the warning mode c gives.
            plan.openai_key_first = true;
            if (auto k = provider_config_env_key(plan.entry.api_key_env.c_str()))
                plan.keys.push_back(*k);
            if (auto k = provider_entry_literal_key(plan.entry)) {
                LOG_WARN("[Provider] Using API key from config file - consider using OPENAI_API_KEY environment "
                         "variable for better security");
                plan.keys.push_back(*k);
            }
        }
    }
    // Either the entry's flag or the exact environment test is enough to route the run to step 7.
    plan.bedrock = plan.entry.use_bedrock || bedrock_env_exact();

    // 3.
    LOG_DEBUG("[Provider Init] Loaded config: active_provider='%s', provider_count=%d, legacy model='%s'",
              provider_or_text(cfg.active_provider, "(not set)"), static_cast<int>(cfg.providers.size()),
              provider_or_text(cfg.llm_provider.model, "(not set)"));

    // 4. Kind.
    int kind = plan.entry.provider_type;
    if (plan.mode == 'a')
        LOG_DEBUG("[Provider Init] Using provider_type=%d from VORNIX_PROVIDER_TYPE or env config", kind);
    else
        LOG_DEBUG("[Provider Init] Selected provider_config=%s, provider_type=%d",
                  plan.mode == 'c' ? plan.entry_key.c_str() : "(NULL)", kind);
    // For auto only, the first known key variable that is set picks the kind. If that row is
    // OpenAI the kind stays auto, and auto_wants_anthropic decides later. `also` names other set
    // variables for the warning.
    if (kind == PROVIDER_KIND_AUTO) {
        std::string also;
        const ProviderTypeInfo *row = provider_config_scan_env_keys(&also);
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
    // In mode c, plan.model already holds the entry's model when it has one, so this branch
    // differs from the next only in its log line. model_hint is used only when neither the plan
    // nor the environment gave a model.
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
    // Fails before any key or endpoint work, and before result->model is set.
    if (model.empty())
        return fail(result, P, PROVIDER_NO_MODEL_MESSAGE);

    // 8 (decided before the log of step 6, which reports it). Candidates in
    // order; OPENAI_API_KEY only for the kinds that speak to OpenAI or to an
    // endpoint the user names.
    const bool oauth = provider_kind_is_oauth(kind);
    std::vector<ProviderKeyPick> candidates;
    // OPENAI_API_KEY is added only for kinds that provider_kind_takes_openai_key accepts; vendors
    // never receive it by this path.
    auto openai_fallback = [&] {
        if (provider_kind_takes_openai_key(kind))
            if (auto k = provider_config_env_key("OPENAI_API_KEY"))
                candidates.push_back(*k);
    };
    // The hint is dropped only when all three hold: it equals OPENAI_API_KEY's value, none of the
    // plan's keys has that value, and the kind does not take the OpenAI key. Example:
    // OPENAI_API_KEY=abc, hint "abc", kind DeepSeek with no entry key "abc" → dropped; if the
    // entry's variable also holds "abc", it is kept.
    if (key_hint && *key_hint) {
        bool from_entry = false;
        for (const ProviderKeyPick &k : plan.keys)
            from_entry = from_entry || k.key == key_hint;
        const char *openai_env = env_nonempty("OPENAI_API_KEY");
        // The caller's key is the start-up fallback when it is the OpenAI key
        // and nothing of this provider's own holds it: a vendor never gets it.
        if (!from_entry && openai_env && std::strcmp(openai_env, key_hint) == 0 &&
            !provider_kind_takes_openai_key(kind)) {
            LOG_DEBUG("[Provider] Not sending OPENAI_API_KEY to the %s provider", config_provider_type_to_string(kind));
        } else {
            candidates.push_back(ProviderKeyPick{key_hint, "parameter"});
        }
    }
    // Final order is: hint, then OPENAI_API_KEY in mode d, then the plan's keys, then
    // OPENAI_API_KEY in modes a and c, then the kind's own variable. Duplicates are harmless.
    if (plan.openai_key_first)
        openai_fallback();
    candidates.insert(candidates.end(), plan.keys.begin(), plan.keys.end());
    if (!plan.openai_key_first)
        openai_fallback();
    if (const char *var = provider_kind_key_env(kind))
        if (auto k = provider_config_env_key(var))
            candidates.push_back(*k);

    // Only the front candidate is ever used; there is no retry with later keys if construction
    // fails.
    std::optional<ProviderKeyPick> key;
    if (!candidates.empty())
        key = candidates.front();
    // Captured before step 9 fills defaults, so the startup log shows only what was configured,
    // which may be empty.
    const std::string endpoint_for_log = plan.endpoint;

    // 6.
    provider_log_config("Startup", plan.mode == 'c' ? plan.entry_key.c_str() : plan.entry.provider_name.c_str(),
                        config_provider_type_to_string(kind), model.c_str(), endpoint_for_log.c_str(), key ? key->key.c_str() : nullptr,
                        key ? key->source.c_str() : nullptr, plan.bedrock ? 1 : 0);
    // Recorded before the Bedrock and key checks, and fail() leaves it set.
    result->model = model;
    LOG_DEBUG("Initializing provider (model: %s, provider_type: %s)...", model.c_str(), config_provider_type_to_string(kind));

    // 7. Bedrock.
    if (kind == PROVIDER_KIND_BEDROCK || plan.bedrock) {
        // Any Bedrock choice ends here after the environment summary, before a key is required.
        log_bedrock_env();
        return fail(result, P, "The AWS Bedrock provider is not available in this build");
    }

    // 8. Key required.
    if (!key && !oauth) {
        // The message names the kind's own key variable, or OPENAI_API_KEY when the kind has none.
        // Login kinds skip this check and may proceed without a key.
        const char *var = provider_kind_key_env(kind);
        return fail(result, P,
                    string_printf("API key is required for API provider. Set %s environment variable or configure in "
                                  ".vornix/config.json",
                                  var ? var : "OPENAI_API_KEY"));
    }

    // 9. Endpoint.
    std::string endpoint = plan.endpoint;
    // configured_endpoint feeds only the auto decision. It is the plan's endpoint or, failing
    // that, get_api_url_from_env's value, but never a kind default.
    const std::string configured_endpoint = endpoint.empty() ? get_api_url_from_env().value_or("") : endpoint;
    // MiniMax keeps an empty endpoint so its constructor default applies. Auto and custom stay
    // empty for the OpenAI chat default below. Any other kind without a default falls to the
    // Anthropic messages URL.
    if (endpoint.empty() && kind != PROVIDER_KIND_MINIMAX_CODING) {
        if (auto env_url = get_api_url_from_env())
            endpoint = *env_url;
        else if (auto def = provider_default_base_url(kind))
            endpoint = *def;
        else if (kind == PROVIDER_KIND_AUTO || kind == PROVIDER_KIND_CUSTOM)
            endpoint.clear();  // the OpenAI-compatible default, below
        else
            endpoint = PROVIDER_ANTHROPIC_MESSAGES_URL;
    }

    // 10-13. Construction.
    BuildArgs args;
    // args holds raw pointers into key, model, endpoint and plan.entry. These are all locals that
    // outlive run_builder, so endpoint must not be reassigned after args.endpoint is taken.
    args.key = key ? key->key.c_str() : nullptr;
    args.model = model.c_str();
    // Only a named entry (mode c) can supply its own header list here.
    if (plan.mode == 'c' && !plan.entry.extra_headers.empty())
        args.extra_headers = plan.entry.extra_headers.c_str();
    const ProviderBuilder *builder = &builder_for_kind(kind);
    if (kind == PROVIDER_KIND_AUTO) {
        // For auto, a configured endpoint that matched no Anthropic rule is kept as is. The chat
        // URL is filled in only when nothing at all was configured.
        builder = auto_wants_anthropic(configured_endpoint) ? &k_anthropic_builder : &k_openai_builder;
        LOG_DEBUG("%s", builder == &k_anthropic_builder ? "Using Anthropic provider (direct API)..."
                                                        : "Using OpenAI-compatible provider...");
        if (builder == &k_openai_builder && configured_endpoint.empty())
            endpoint = PROVIDER_OPENAI_CHAT_URL;
    } else if (builder == &k_openai_builder && endpoint.empty()) {
        endpoint = PROVIDER_OPENAI_CHAT_URL;
    }
    if (kind == PROVIDER_KIND_ZAI_CODING) {
        LOG_DEBUG("[Provider] Model: %s", model.c_str());
        LOG_DEBUG("[Provider] API key source: %s", key ? key->source.c_str() : "(none)");
        LOG_DEBUG("[Provider] Base URL: %s", endpoint.c_str());
        // Only the key's length is logged, never its text; the warning threshold is 8 characters.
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
    // false selects the announce line; on failure fail() logs again with the prefix and clears the
    // result.
    if (run_builder(*builder, args, false, result, &error) != 0) {
        if (kind == PROVIDER_KIND_ZAI_CODING)
            LOG_ERROR("[Provider] Z.AI provider init failed: %s", error.c_str());
        return fail(result, P, error);
    }
    return 0;
}

}  // namespace

// A null result returns -1 with no message anywhere; otherwise the result is reset first, so stale
// fields never survive.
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
    // The timeout entry is looked up again from a fresh load, using VORNIX_LLM_PROVIDER, then the
    // active entry, then the legacy section. VORNIX_PROVIDER_TYPE plays no part here, and a failed
    // load passes nullptr to provider_request_timeout_ms.
    if (config_load(&cfg) == 0) {
        if (const char *name = env_nonempty("VORNIX_LLM_PROVIDER"))
            entry = config_find_provider(&cfg, name);
        if (!entry)
            entry = config_get_active_provider(&cfg);
        if (!entry)
            entry = &cfg.llm_provider;
    }
    // The provider is non-null here because provider_init_run succeeded only through run_builder's
    // success path.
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
    // A non-empty key argument names the entry in logs and messages; otherwise the entry's own key
    // is used.
    const char *entry_key = key && *key ? key : entry->key.c_str();
    LOG_INFO("Initializing provider from config (provider_key: %s, model: %s)...", entry_key, entry->model.c_str());
    const int kind = entry->provider_type;
    const bool oauth = provider_kind_is_oauth(kind);
    const bool bedrock = provider_entry_is_bedrock(*entry);
    // The caller may hold an entry read from the project's file alone (as
    // the editing commands do): it is used only in a trusted project, as the
    // merged load would have it.
    if (provider_entry_from_untrusted_project(*entry, local_providers_allowed()))
        return fail(result, P, provider_untrusted_entry_message(entry_key));

    // Key: a named variable that exists is used even when empty (the user
    // asked for exactly that one); then the key file, the literal key and the
    // kind's own variable.
    std::optional<ProviderKeyPick> pick;
    // Example: api_key_env names a variable exported as empty. env_decided is set and pick stays
    // empty, so the call fails unless the kind is a login kind. An unset variable instead falls
    // through to the key file.
    bool env_decided = false;
    if (!entry->api_key_env.empty()) {
        if (const char *v = std::getenv(entry->api_key_env.c_str())) {
            env_decided = true;
            if (!*v)
                LOG_WARN("[Provider] api_key_env specified (%s) but environment variable is not set or empty",
                         entry->api_key_env.c_str());
            else
                pick = ProviderKeyPick{v, entry->api_key_env};
        } else {
            LOG_WARN("[Provider] api_key_env specified (%s) but environment variable is not set or empty",
                     entry->api_key_env.c_str());
        }
    }
    if (!env_decided) {
        if (!entry->api_key_file.empty())
            if (auto k = provider_config_read_key_file(entry->api_key_file))
                pick = ProviderKeyPick{*k, entry->api_key_file};
        // Each source is tried only while no key has been found: the key file, then the literal
        // key, then the kind's own variable.
        if (!pick)
            pick = provider_entry_literal_key(*entry);
        if (!pick)
            pick = provider_config_env_key(provider_kind_key_env(kind));
    }

    // Logs the entry's api_base as written, before defaults are applied below.
    provider_log_config("Provider Switch", entry_key, config_provider_type_to_string(kind), entry->model.c_str(), entry->api_base.c_str(),
                        pick ? pick->key.c_str() : nullptr, pick ? pick->source.c_str() : nullptr, bedrock ? 1 : 0);
    result->model = entry->model;

    // Bedrock is refused before the key check, so an entry without a key still gets the Bedrock
    // message.
    if (bedrock) {
        LOG_DEBUG("Creating Bedrock provider from config...");
        log_bedrock_env();
        return fail(result, P, "The AWS Bedrock provider is not available in this build");
    }
    if (!pick && !oauth)
        return fail(result, P,
                    "API key is required. Set api_key_env in provider config or OPENAI_API_KEY environment variable");

    // Unlike provider_init, an auto or custom entry with no URL from anywhere fails here instead
    // of defaulting to the OpenAI chat URL. MiniMax and login kinds keep an empty endpoint for
    // their constructor defaults.
    std::string endpoint = entry->api_base;
    if (endpoint.empty() && kind == PROVIDER_KIND_ANTHROPIC) {
        endpoint = PROVIDER_ANTHROPIC_MESSAGES_URL;
    } else if (endpoint.empty() && kind != PROVIDER_KIND_MINIMAX_CODING && !oauth) {
        if (auto env_url = get_api_url_from_env())
            endpoint = *env_url;
        else if (auto def = provider_default_base_url(kind))
            endpoint = *def;
        else
            return fail(result, P, "Failed to determine API base URL");
    }

    const ProviderBuilder *builder = &builder_for_kind(kind);
    // Auto chooses by the endpoint's text alone; the environment variables that provider_init
    // consults are ignored here.
    if (kind == PROVIDER_KIND_AUTO)
        builder = mentions_anthropic(endpoint) ? &k_anthropic_builder : &k_openai_builder;
    BuildArgs args;
    args.key = pick ? pick->key.c_str() : nullptr;
    args.endpoint = endpoint.empty() ? nullptr : endpoint.c_str();
    // The entry's headers are passed for every kind, though build_deepseek discards them.
    args.extra_headers = entry->extra_headers.empty() ? nullptr : entry->extra_headers.c_str();
    args.model = entry->model.c_str();
    std::string error;
    if (run_builder(*builder, args, true, result, &error) != 0)
        return fail(result, P, error);
    // The timeout comes from this same entry, unlike provider_init, which looks an entry up again.
    result->provider->timeout_ms = provider_request_timeout_ms(entry);
    return 0;
}

// The state is touched only after a successful build. On failure r.error_message is copied out and
// provider and api_url stay as they were.
int provider_switch_for_entry(ConversationState *state, const char *key, const ProviderEntry &entry,
                              std::string *err) {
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
