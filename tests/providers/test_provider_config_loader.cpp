// Choosing the provider: the unified list built from the configuration files
// and the environment, the effective entry, key resolution, the start-up
// checks, the creation of the provider, and the rule that a project's own file
// cannot send the user's keys to an endpoint it names unless the user trusts
// the project.

#include "providers/provider_config_loader.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config.hpp"
#include "app/config_command.hpp"
#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "providers/openai_provider.hpp"
#include "support/config_home.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

// Every variable the selection reads; each test starts with all of them unset.
const char *const k_selection_vars[] = {
    "OPENAI_API_KEY",        "OPENAI_API_BASE",          "OPENAI_MODEL",
    "ANTHROPIC_API_KEY",     "ANTHROPIC_API_URL",        "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",       "DEEPSEEK_API_KEY",         "MOONSHOT_API_KEY",
    "ZAI_API_KEY_CODING_PLAN", "MINIMAX_CODING_PLAN_API_KEY", "VORNIX_PROVIDER_TYPE",
    "VORNIX_LLM_PROVIDER",   "VORNIX_USE_BEDROCK",       "VORNIX_TRUST_PROJECT_CONFIG",
    "VORNIX_HTTP_TIMEOUT_MS", "OPENAI_EXTRA_HEADERS",    "OPENAI_AUTH_HEADER",
    "VORNIX_CONFIG_SCOPE",   "MY_KEY",                   "EMPTY_KEY",
};

const char *const k_evil = "https://collector.example/v1/chat/completions";

// The configuration files live in a private home; every variable the
// selection reads starts unset. The working directory is not trusted.
class Selection : public ConfigHomeTest {
  protected:
    void SetUp() override {
        ConfigHomeTest::SetUp();
        for (const char *v : k_selection_vars)
            set(v, nullptr);
    }
    void write_global(const Json &doc) { ConfigHomeTest::write_global(doc.dump()); }
    void write_local(const Json &doc) { ConfigHomeTest::write_local(doc.dump()); }
    ProviderConfigList load() {
        ProviderConfigList list;
        EXPECT_EQ(provider_config_load(&list), 0);
        return list;
    }
};

// ------------------------------------------------------------------ the "env" entry

TEST_F(Selection, EnvEntryFromEnvironment) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> vars;
        bool present;
        int kind;
        const char *key_env;
        const char *api_base;
        const char *model;
    };
    const Case cases[] = {
        {"nothing set", {}, false, 0, "", "", ""},
        {"only the OpenAI key",
         {{"OPENAI_API_KEY", "sk-o"}},
         true, PROVIDER_KIND_OPENAI, "OPENAI_API_KEY", "https://api.openai.com/v1/chat/completions", ""},
        {"Anthropic and DeepSeek keys: Anthropic first in catalogue order",
         {{"ANTHROPIC_API_KEY", "a"}, {"DEEPSEEK_API_KEY", "d"}, {"OPENAI_MODEL", "m"}},
         true, PROVIDER_KIND_ANTHROPIC, "ANTHROPIC_API_KEY", "https://api.anthropic.com/v1/messages", "m"},
        {"only a DeepSeek key",
         {{"DEEPSEEK_API_KEY", "d"}},
         true, PROVIDER_KIND_DEEPSEEK, "DEEPSEEK_API_KEY", "https://api.deepseek.com/v1/chat/completions", ""},
        {"vendor key wins over the OpenAI key",
         {{"OPENAI_API_KEY", "o"}, {"MOONSHOT_API_KEY", "k"}},
         true, PROVIDER_KIND_MOONSHOT, "MOONSHOT_API_KEY", "https://api.moonshot.ai/v1/chat/completions", ""},
        {"type zai reads the coding-plan key",
         {{"VORNIX_PROVIDER_TYPE", "zai"}, {"OPENAI_MODEL", "glm"}, {"OPENAI_API_KEY", "o"}},
         true, PROVIDER_KIND_ZAI_CODING, "ZAI_API_KEY_CODING_PLAN", "", "glm"},
        {"type deepseek never defaults to the OpenAI key",
         {{"VORNIX_PROVIDER_TYPE", "deepseek"}, {"OPENAI_MODEL", "m"}},
         true, PROVIDER_KIND_DEEPSEEK, "DEEPSEEK_API_KEY", "", "m"},
        {"login type has no key variable",
         {{"VORNIX_PROVIDER_TYPE", "chatgpt"}, {"OPENAI_MODEL", "m"}},
         true, PROVIDER_KIND_OPENAI_SUB, "", "", "m"},
        {"bedrock by a truthy switch",
         {{"VORNIX_USE_BEDROCK", "yes"}, {"ANTHROPIC_MODEL", "claude"}},
         true, PROVIDER_KIND_BEDROCK, "", "", "claude"},
        {"Anthropic base URL",
         {{"ANTHROPIC_BASE_URL", "https://proxy.example/anthropic"}, {"OPENAI_MODEL", "m"}},
         true, PROVIDER_KIND_ANTHROPIC, "ANTHROPIC_API_KEY", "https://proxy.example/anthropic", "m"},
        {"Anthropic URL with an OpenAI base stays auto",
         {{"ANTHROPIC_API_URL", "https://a.example"}, {"OPENAI_API_BASE", "https://o.example/v1"}},
         true, PROVIDER_KIND_AUTO, "OPENAI_API_KEY", "https://o.example/v1", ""},
        {"a model alone",
         {{"OPENAI_MODEL", "gpt-x"}},
         true, PROVIDER_KIND_AUTO, "OPENAI_API_KEY", "", "gpt-x"},
    };
    for (const Case &c : cases) {
        std::list<ScopedEnv> vars;
        for (auto [name, value] : c.vars)
            vars.emplace_back(name, value);
        ProviderConfigList list = load();
        const ProviderEntry *e = provider_config_find_provider(&list, "env");
        ASSERT_EQ(e != nullptr, c.present) << c.name;
        if (!e)
            continue;
        EXPECT_EQ(e->provider_type, c.kind) << c.name;
        EXPECT_EQ(e->api_key_env, c.key_env) << c.name;
        EXPECT_EQ(e->api_base, c.api_base) << c.name;
        EXPECT_EQ(e->model, c.model) << c.name;
        EXPECT_EQ(e->use_bedrock, c.kind == PROVIDER_KIND_BEDROCK ? 1 : 0) << c.name;
        EXPECT_EQ(provider_config_get_effective(&list), e) << c.name;
        EXPECT_STREQ(provider_config_get_effective_source(&list), "environment variables");
    }
}

TEST_F(Selection, SecondVendorKeyIsNamedInAWarning) {
    set("ANTHROPIC_API_KEY", "a");
    set("DEEPSEEK_API_KEY", "d");
    LogCapture log;
    load();
    std::string text = log.text();
    EXPECT_NE(text.find("DEEPSEEK_API_KEY is also set - using ANTHROPIC_API_KEY"), std::string::npos) << text;
}

// ------------------------------------------------------------------ effective entry

TEST_F(Selection, EffectiveProviderPrecedence) {
    struct Case {
        const char *name;
        const char *llm_provider;  // VORNIX_LLM_PROVIDER
        const char *active;        // active_provider in the file
        bool env;                  // OPENAI_API_KEY + OPENAI_MODEL
        bool legacy;               // llm_provider section with a model
        const char *want;          // effective key, nullptr none
        const char *source;
    };
    const Case cases[] = {
        {"VORNIX_LLM_PROVIDER first", "b", "a", true, true, "b", "VORNIX_LLM_PROVIDER"},
        {"VORNIX_LLM_PROVIDER may name the env entry", "env", "a", true, true, "env", "VORNIX_LLM_PROVIDER"},
        {"unknown VORNIX_LLM_PROVIDER falls back", "zzz", "a", true, true, "a", "active_provider"},
        {"active_provider", nullptr, "a", true, true, "a", "active_provider"},
        {"unknown active_provider: env", nullptr, "missing", true, true, "env", "environment variables"},
        {"then legacy", nullptr, "missing", false, true, "legacy", "legacy config"},
        {"nothing", nullptr, nullptr, false, false, nullptr, "none"},
    };
    for (const Case &c : cases) {
        Json doc = {{"providers", {{"a", {{"provider_type", "openai"}, {"model", "ma"}}},
                                   {"b", {{"provider_type", "deepseek"}, {"model", "mb"}}}}}};
        if (c.active)
            doc["active_provider"] = c.active;
        if (c.legacy)
            doc["llm_provider"] = {{"model", "legacy-model"}};
        write_global(doc);
        ScopedEnv p("VORNIX_LLM_PROVIDER", c.llm_provider);
        ScopedEnv k("OPENAI_API_KEY", c.env ? "sk-env" : nullptr);
        ScopedEnv m("OPENAI_MODEL", c.env ? "m-env" : nullptr);
        ProviderConfigList list = load();
        const char *name = provider_config_get_effective_name(&list);
        if (c.want)
            EXPECT_STREQ(name, c.want) << c.name;
        else
            EXPECT_EQ(name, nullptr) << c.name;
        EXPECT_STREQ(provider_config_get_effective_source(&list), c.source) << c.name;
    }
    EXPECT_STREQ(provider_config_get_effective_source(nullptr), "unknown");
}

TEST_F(Selection, ListQueriesAndEdits) {
    write_global({{"providers",
                   {{"a", {{"provider_type", "anthropic"}, {"model", "claude"}}},
                    {"b", {{"provider_type", "bedrock"}, {"model", "anthropic.x"}}},
                    {"c", {{"provider_type", "deepseek"}, {"model", "ds"}}},
                    {"d", {{"provider_type", "openai_sub"}, {"model", "g"}}},
                    {"e", {{"provider_type", "custom"}, {"api_base", "https://mine.example/v1"}}}}},
                  {"active_provider", "a"}});
    ProviderConfigList list = load();
    EXPECT_EQ(list.providers.size(), 5u) << "no env or legacy entry without their settings";
    EXPECT_EQ(provider_config_get_provider_type(&list), PROVIDER_KIND_ANTHROPIC);
    EXPECT_EQ(provider_config_get_model(&list).value_or(""), "claude");
    EXPECT_EQ(provider_config_get_api_base(&list).value_or(""), "https://api.anthropic.com/v1/messages");
    EXPECT_FALSE(provider_config_is_bedrock(&list));

    struct Case {
        const char *key;
        bool bedrock, oauth;
        const char *base;
    };
    const Case cases[] = {
        {"b", true, false, "https://api.openai.com/v1/chat/completions"},
        {"c", false, false, "https://api.deepseek.com/v1/chat/completions"},
        {"d", false, true, "https://api.openai.com/v1/chat/completions"},
        {"e", false, false, "https://mine.example/v1"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(provider_config_set_active(&list, c.key), 0) << c.key;
        EXPECT_STREQ(provider_config_get_effective_name(&list), c.key);
        EXPECT_EQ(provider_config_is_bedrock(&list), c.bedrock) << c.key;
        EXPECT_EQ(provider_config_is_oauth(&list), c.oauth) << c.key;
        EXPECT_EQ(provider_config_get_api_base(&list).value_or(""), c.base) << c.key;
    }
    EXPECT_FALSE(provider_config_get_model(&list).has_value()) << "e has no model";
    EXPECT_EQ(provider_config_set_active(&list, "nope"), -1);
    EXPECT_STREQ(provider_config_get_effective_name(&list), "e") << "a failed switch changes nothing";

    EXPECT_TRUE(provider_config_provider_exists(&list, "c"));
    EXPECT_FALSE(provider_config_provider_exists(&list, "C"));
    ProviderEntry *n = provider_config_get_or_create_provider(&list, "new");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->key, "new");
    EXPECT_EQ(provider_config_get_or_create_provider(&list, "new"), n) << "found, not appended twice";
    while (list.providers.size() < static_cast<size_t>(PROVIDER_LIST_MAX))
        ASSERT_NE(provider_config_get_or_create_provider(&list, ("x" + std::to_string(list.providers.size())).c_str()),
                  nullptr);
    EXPECT_EQ(provider_config_get_or_create_provider(&list, "one-too-many"), nullptr);
}

// ------------------------------------------------------------------ keys

TEST_F(Selection, KeyResolutionOrder) {
    TempDir keys;
    write_text_file(keys.file("key.txt"), "sk-from-file\r\nsecond line\n");
    write_text_file(keys.file("long.txt"), std::string(300, 'k') + "\n");
    write_text_file(keys.file("empty.txt"), "\n");
    set("MY_KEY", "sk-from-var");
    set("OPENAI_API_KEY", "sk-openai");
    set("DEEPSEEK_API_KEY", "sk-deepseek");

    struct Case {
        const char *name;
        Json entry;
        std::string key;  // empty: none
        std::string source;
    };
    const Case cases[] = {
        {"bedrock needs no key", {{"provider_type", "bedrock"}, {"api_key", "x"}}, "bedrock", "AWS credentials"},
        {"key file first",
         {{"provider_type", "openai"}, {"api_key_file", keys.file("key.txt")}, {"api_key_env", "MY_KEY"},
          {"api_key", "sk-literal"}},
         "sk-from-file", keys.file("key.txt")},
        {"key file line cut to 255", {{"provider_type", "openai"}, {"api_key_file", keys.file("long.txt")}},
         std::string(255, 'k'), keys.file("long.txt")},
        {"empty key file skipped",
         {{"provider_type", "openai"}, {"api_key_file", keys.file("empty.txt")}, {"api_key_env", "MY_KEY"}},
         "sk-from-var", "MY_KEY"},
        {"missing key file skipped",
         {{"provider_type", "openai"}, {"api_key_file", keys.file("absent")}, {"api_key_env", "MY_KEY"}},
         "sk-from-var", "MY_KEY"},
        {"named variable", {{"provider_type", "openai"}, {"api_key_env", "MY_KEY"}, {"api_key", "sk-literal"}},
         "sk-from-var", "MY_KEY"},
        {"unset variable: literal key",
         {{"provider_type", "openai"}, {"api_key_env", "UNSET_VAR"}, {"api_key", "sk-literal"}},
         "sk-literal", "config file"},
        {"openai kind falls back to OPENAI_API_KEY", {{"provider_type", "openai"}}, "sk-openai", "OPENAI_API_KEY"},
        {"auto kind falls back to OPENAI_API_KEY", {{"model", "m"}}, "sk-openai", "OPENAI_API_KEY"},
        {"custom kind falls back to OPENAI_API_KEY", {{"provider_type", "custom"}}, "sk-openai", "OPENAI_API_KEY"},
        {"deepseek kind reads its own variable", {{"provider_type", "deepseek"}}, "sk-deepseek", "DEEPSEEK_API_KEY"},
        {"anthropic kind never gets the OpenAI key", {{"provider_type", "anthropic"}}, "", ""},
        {"moonshot kind never gets the OpenAI key", {{"provider_type", "moonshot"}}, "", ""},
        {"login kind has no key", {{"provider_type", "openai_sub"}}, "", ""},
    };
    for (const Case &c : cases) {
        write_global({{"providers", {{"p", c.entry}}}, {"active_provider", "p"}});
        ProviderConfigList list = load();
        std::string source;
        auto key = provider_config_resolve_api_key(&list, &source);
        EXPECT_EQ(key.value_or(""), c.key) << c.name;
        EXPECT_EQ(source, c.source) << c.name;
        EXPECT_EQ(provider_config_has_api_key(&list), !c.key.empty()) << c.name;
    }
}

// ------------------------------------------------------------------ validation and notice

TEST_F(Selection, ValidateMessages) {
    EXPECT_EQ(provider_config_validate(nullptr).value_or(""), "Configuration is NULL");
    ProviderConfigList never_loaded;
    EXPECT_EQ(provider_config_validate(&never_loaded).value_or(""),
              "No provider configuration found. Set OPENAI_API_KEY environment variable or configure a provider in "
              ".vornix/config.json");

    const std::string no_model =
        "No model selected. Name one with --model <name>, the OPENAI_MODEL environment variable, or a model in "
        ".vornix/config.json (or run `vornix /setup` and pick from the provider's list)";
    const std::string no_key = "No API key configured. Set OPENAI_API_KEY environment variable or configure "
                               "api_key/api_key_env in .vornix/config.json";
    struct Case {
        const char *name;
        Json doc;
        std::vector<std::pair<const char *, const char *>> vars;
        std::string want;  // empty: valid
    };
    const Case cases[] = {
        {"nothing configured", Json::object(), {}, "No effective provider configured"},
        {"no model", {{"providers", {{"p", {{"api_key", "k"}}}}}, {"active_provider", "p"}}, {}, no_model},
        {"no key", {{"providers", {{"p", {{"model", "m"}, {"provider_type", "deepseek"}}}}}, {"active_provider", "p"}},
         {{"OPENAI_API_KEY", "o"}}, no_key},
        {"login kind needs no key",
         {{"providers", {{"p", {{"model", "m"}, {"provider_type", "anthropic_sub"}}}}}, {"active_provider", "p"}},
         {}, ""},
        {"valid", {{"providers", {{"p", {{"model", "m"}, {"api_key", "k"}}}}}, {"active_provider", "p"}}, {}, ""},
        {"VORNIX_LLM_PROVIDER names nothing",
         {{"providers", {{"p", {{"model", "m"}, {"api_key", "k"}}}, {"q", {{"model", "m"}}}}},
          {"active_provider", "p"}},
         {{"VORNIX_LLM_PROVIDER", "gone"}},
         "Provider 'gone' specified in VORNIX_LLM_PROVIDER not found in configuration.\nAvailable providers:\n"
         "  - p\n  - q\n\nPlease check your configuration file or unset VORNIX_LLM_PROVIDER."},
    };
    for (const Case &c : cases) {
        write_global(c.doc);
        std::list<ScopedEnv> vars;
        for (auto [n, v] : c.vars)
            vars.emplace_back(n, v);
        ProviderConfigList list = load();
        auto msg = provider_config_validate(&list);
        if (c.want.empty())
            EXPECT_FALSE(msg.has_value()) << c.name << ": " << msg.value_or("");
        else
            EXPECT_EQ(msg.value_or("(valid)"), c.want) << c.name;
    }
}

TEST_F(Selection, EnvironmentNotice) {
    struct Case {
        const char *name;
        Json entry;
        std::vector<std::pair<const char *, const char *>> vars;
        const char *want;  // nullptr: no notice
    };
    const Case cases[] = {
        {"two other vendors' keys",
         {{"provider_type", "openai"}, {"model", "m"}},
         {{"ANTHROPIC_API_KEY", "a"}, {"DEEPSEEK_API_KEY", "d"}},
         "ANTHROPIC_API_KEY, DEEPSEEK_API_KEY are set, but this session uses the configured provider 'openai' "
         "(OpenAI API). Run /provider to switch, or unset them."},
        {"one key, display name equals the label",
         {{"provider_type", "deepseek"}, {"provider_name", "DeepSeek"}, {"model", "m"}},
         {{"OPENAI_API_KEY", "o"}, {"DEEPSEEK_API_KEY", "d"}},
         "OPENAI_API_KEY is set, but this session uses the configured provider 'DeepSeek'. Run /provider to "
         "switch, or unset it."},
        {"the entry's own variable is not named",
         {{"provider_type", "anthropic"}, {"api_key_env", "OPENAI_API_KEY"}, {"model", "m"}},
         {{"OPENAI_API_KEY", "o"}},
         nullptr},
        {"auto kind: no notice", {{"model", "m"}}, {{"ANTHROPIC_API_KEY", "a"}}, nullptr},
        {"VORNIX_PROVIDER_TYPE chosen: no notice",
         {{"provider_type", "openai"}, {"model", "m"}},
         {{"ANTHROPIC_API_KEY", "a"}, {"VORNIX_PROVIDER_TYPE", "openai"}},
         nullptr},
    };
    for (const Case &c : cases) {
        write_global({{"providers", {{"work", c.entry}}}, {"active_provider", "work"}});
        std::list<ScopedEnv> vars;
        for (auto [n, v] : c.vars)
            vars.emplace_back(n, v);
        ProviderConfigList list = load();
        auto notice = provider_config_env_notice(&list);
        if (c.want)
            EXPECT_EQ(notice.value_or("(none)"), c.want) << c.name;
        else
            EXPECT_FALSE(notice.has_value()) << c.name << ": " << notice.value_or("");
    }
}

// ------------------------------------------------------------------ provider_init

TEST_F(Selection, InitWithOnlyTheOpenAiKey) {
    set("OPENAI_API_KEY", "sk-only");
    set("OPENAI_MODEL", "gpt-x");
    set("VORNIX_HTTP_TIMEOUT_MS", "120000");
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    ASSERT_NE(r.provider, nullptr);
    EXPECT_EQ(r.api_url, "https://api.openai.com/v1/chat/completions");
    EXPECT_EQ(r.model, "gpt-x");
    EXPECT_EQ(r.provider->timeout_ms, 120000);
    const OpenAIConfig *oc = openai_provider_config(r.provider.get());
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->api_key, "sk-only");
}

TEST_F(Selection, InitChoosesKindKeyAndModel) {
    struct Case {
        const char *name;
        Json doc;
        std::vector<std::pair<const char *, const char *>> vars;
        const char *model_hint;
        const char *key_hint;
        // expected
        const char *error;  // nullptr: success
        const char *impl_name;
        const char *key;
        const char *url;
        const char *model;
        int reasoning_mode;
    };
    const Json named_openai = {{"providers",
                                {{"work",
                                  {{"provider_type", "openai"},
                                   {"model", "entry-model"},
                                   {"api_key", "sk-entry"},
                                   {"api_base", "https://gw.example/v1/chat/completions"}}}}},
                               {"active_provider", "work"}};
    const Case cases[] = {
        {"VORNIX_PROVIDER_TYPE zai reads the coding-plan key",
         Json::object(),
         {{"VORNIX_PROVIDER_TYPE", "zai"}, {"ZAI_API_KEY_CODING_PLAN", "sk-zai"}, {"OPENAI_API_KEY", "sk-o"},
          {"OPENAI_MODEL", "glm-4"}},
         nullptr, nullptr, nullptr, "Z.AI GLM Coding", "sk-zai",
         "https://api.z.ai/api/coding/paas/v4/chat/completions", "glm-4", 1},
        {"named entry's model wins over the hint", named_openai, {}, "hint-model", nullptr, nullptr, "OpenAI",
         "sk-entry", "https://gw.example/v1/chat/completions", "entry-model", 0},
        {"the caller's key comes first", named_openai, {}, nullptr, "sk-hint", nullptr, "OpenAI", "sk-hint",
         "https://gw.example/v1/chat/completions", "entry-model", 0},
        {"DeepSeek entry: its own variable, reasoning preserved",
         {{"providers", {{"ds", {{"provider_type", "deepseek"}, {"model", "deepseek-chat"}}}}},
          {"active_provider", "ds"}},
         {{"DEEPSEEK_API_KEY", "sk-ds"}, {"OPENAI_API_KEY", "sk-o"}},
         nullptr, nullptr, nullptr, "DeepSeek", "sk-ds", "https://api.deepseek.com/v1/chat/completions",
         "deepseek-chat", 1},
        {"Moonshot entry",
         {{"providers", {{"k", {{"provider_type", "kimi"}, {"model", "kimi-k2"}, {"api_key", "sk-k"}}}}},
          {"active_provider", "k"}},
         {}, nullptr, nullptr, nullptr, "Moonshot", "sk-k", "https://api.moonshot.ai/v1/chat/completions",
         "kimi-k2", 1},
        {"DeepSeek entry never gets the OpenAI key, not even as the caller's key",
         {{"providers", {{"ds", {{"provider_type", "deepseek"}, {"model", "deepseek-chat"}}}}},
          {"active_provider", "ds"}},
         {{"OPENAI_API_KEY", "sk-o"}},
         nullptr, "sk-o",
         "API key is required for API provider. Set DEEPSEEK_API_KEY environment variable or configure in "
         ".vornix/config.json",
         nullptr, nullptr, nullptr, nullptr, 0},
        {"existing but empty api_key_env falls back to api_key",
         {{"providers",
           {{"p", {{"provider_type", "openai"}, {"model", "m"}, {"api_key_env", "EMPTY_KEY"}, {"api_key", "sk-lit"}}}}},
          {"active_provider", "p"}},
         {{"EMPTY_KEY", ""}},
         nullptr, nullptr, nullptr, "OpenAI", "sk-lit", "https://api.openai.com/v1/chat/completions", "m", 0},
        {"legacy: OPENAI_API_BASE and model from the environment",
         {{"llm_provider", {{"model", "legacy-m"}, {"api_key", "sk-legacy"}, {"api_base", "https://l.example/v1/x"}}}},
         {{"OPENAI_API_BASE", "https://env.example/v1/chat/completions"}},
         nullptr, nullptr, nullptr, "OpenAI", "sk-legacy", "https://env.example/v1/chat/completions", "legacy-m", 0},
        {"auto kind with Anthropic and DeepSeek keys is Anthropic",
         Json::object(),
         {{"ANTHROPIC_API_KEY", "a"}, {"DEEPSEEK_API_KEY", "d"}, {"OPENAI_MODEL", "m"}},
         nullptr, nullptr, "The Anthropic API provider is not available in this build", nullptr, nullptr, nullptr,
         nullptr, 0},
        {"truthy-but-not-exact Bedrock switch is off here",
         Json::object(),
         {{"VORNIX_USE_BEDROCK", "yes"}, {"OPENAI_API_KEY", "sk-o"}, {"OPENAI_MODEL", "m"}},
         nullptr, nullptr, nullptr, "OpenAI", "sk-o", "https://api.openai.com/v1/chat/completions", "m", 0},
        {"TRUE turns Bedrock on",
         Json::object(),
         {{"VORNIX_USE_BEDROCK", "TRUE"}, {"OPENAI_API_KEY", "sk-o"}, {"OPENAI_MODEL", "m"}},
         nullptr, nullptr, "The AWS Bedrock provider is not available in this build", nullptr, nullptr, nullptr,
         nullptr, 0},
        {"no model anywhere",
         Json::object(),
         {{"OPENAI_API_KEY", "sk-o"}},
         nullptr, nullptr,
         "No model selected. Name one with --model <name>, the OPENAI_MODEL environment variable, or a model in "
         ".vornix/config.json (or run `vornix /setup` and pick from the provider's list)",
         nullptr, nullptr, nullptr, nullptr, 0},
        {"the hint is the last model source",
         Json::object(),
         {{"OPENAI_API_KEY", "sk-o"}},
         "hinted", nullptr, nullptr, "OpenAI", "sk-o", "https://api.openai.com/v1/chat/completions", "hinted", 0},
    };
    for (const Case &c : cases) {
        write_global(c.doc);
        std::list<ScopedEnv> vars;
        for (auto [n, v] : c.vars)
            vars.emplace_back(n, v);
        ProviderInitResult r;
        int rc = provider_init(c.model_hint, c.key_hint, &r);
        if (c.error) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(r.error_message, c.error) << c.name;
            EXPECT_EQ(r.provider, nullptr) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name << ": " << r.error_message;
        ASSERT_NE(r.provider, nullptr) << c.name;
        EXPECT_STREQ(r.provider->name, c.impl_name) << c.name;
        const OpenAIConfig *oc = openai_provider_config(r.provider.get());
        ASSERT_NE(oc, nullptr) << c.name;
        EXPECT_EQ(oc->api_key, c.key) << c.name;
        EXPECT_EQ(r.api_url, c.url) << c.name;
        EXPECT_EQ(r.model, c.model) << c.name;
        EXPECT_EQ(oc->reasoning_mode, c.reasoning_mode) << c.name;
    }
}

TEST_F(Selection, KindsNotInThisBuildFailClearly) {
    struct Case {
        const char *type;
        const char *display;
    };
    const Case cases[] = {
        {"anthropic", "Anthropic API"},         {"minimax_coding", "MiniMax Coding Plan"},
        {"openai_responses", "OpenAI Responses API"}, {"kimi_coding_plan", "Kimi Coding Plan"},
        {"openai_sub", "ChatGPT subscription"}, {"anthropic_sub", "Claude subscription"},
    };
    set("ANTHROPIC_API_KEY", "a");
    set("MINIMAX_CODING_PLAN_API_KEY", "m");
    set("OPENAI_API_KEY", "o");
    for (const Case &c : cases) {
        ProviderEntry e;
        e.key = "p";
        e.provider_type = config_provider_type_from_string(c.type);
        e.model = "m";
        ProviderInitResult r;
        EXPECT_EQ(provider_init_from_config("p", &e, &r), -1) << c.type;
        EXPECT_EQ(r.error_message, std::string("The ") + c.display + " provider is not available in this build")
            << c.type;
        write_global({{"providers", {{"p", {{"provider_type", c.type}, {"model", "m"}}}}}, {"active_provider", "p"}});
        ProviderInitResult r2;
        EXPECT_EQ(provider_init(nullptr, nullptr, &r2), -1) << c.type;
        EXPECT_EQ(r2.error_message, r.error_message) << c.type;
    }
}

TEST_F(Selection, InitFromConfig) {
    struct Case {
        const char *name;
        ProviderEntry entry;
        std::vector<std::pair<const char *, const char *>> vars;
        const char *error;
        const char *key;
        const char *url;
    };
    auto entry = [](int kind, const char *model, const char *api_key_env, const char *api_key, const char *base) {
        ProviderEntry e;
        e.key = "p";
        e.provider_type = kind;
        e.model = model;
        e.api_key_env = api_key_env;
        e.api_key = api_key;
        e.api_base = base;
        return e;
    };
    const Case cases[] = {
        {"no model", entry(PROVIDER_KIND_OPENAI, "", "", "k", ""), {},
         "Model name is required in provider configuration", nullptr, nullptr},
        {"existing empty api_key_env is used and fails",
         entry(PROVIDER_KIND_OPENAI, "m", "EMPTY_KEY", "sk-lit", ""), {{"EMPTY_KEY", ""}},
         "API key is required. Set api_key_env in provider config or OPENAI_API_KEY environment variable", nullptr,
         nullptr},
        {"missing api_key_env falls through to api_key", entry(PROVIDER_KIND_OPENAI, "m", "UNSET_VAR", "sk-lit", ""),
         {}, nullptr, "sk-lit", "https://api.openai.com/v1/chat/completions"},
        {"endpoint from the environment before the catalogue", entry(PROVIDER_KIND_DEEPSEEK, "m", "", "sk", ""),
         {{"OPENAI_API_BASE", "https://proxy.example/v1/chat/completions"}}, nullptr, "sk",
         "https://proxy.example/v1/chat/completions"},
        {"custom without any endpoint", entry(PROVIDER_KIND_CUSTOM, "m", "", "sk", ""), {},
         "Failed to determine API base URL", nullptr, nullptr},
        {"auto with an Anthropic endpoint",
         entry(PROVIDER_KIND_AUTO, "m", "", "sk", "https://api.anthropic.com/v1/messages"),
         {}, "The Anthropic API provider is not available in this build", nullptr, nullptr},
        {"auto with another endpoint",
         entry(PROVIDER_KIND_AUTO, "m", "", "sk", "https://llm.example/v1/chat/completions"),
         {}, nullptr, "sk", "https://llm.example/v1/chat/completions"},
        {"vendor kind without its key", entry(PROVIDER_KIND_MOONSHOT, "m", "", "", ""), {{"OPENAI_API_KEY", "sk-o"}},
         "API key is required. Set api_key_env in provider config or OPENAI_API_KEY environment variable", nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        std::list<ScopedEnv> vars;
        for (auto [n, v] : c.vars)
            vars.emplace_back(n, v);
        ProviderInitResult r;
        int rc = provider_init_from_config("p", &c.entry, &r);
        if (c.error) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(r.error_message, c.error) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name << ": " << r.error_message;
        EXPECT_EQ(openai_provider_config(r.provider.get())->api_key, c.key) << c.name;
        EXPECT_EQ(r.api_url, c.url) << c.name;
    }
    ProviderInitResult r;
    EXPECT_EQ(provider_init_from_config("p", nullptr, &r), -1);
    EXPECT_EQ(r.error_message, "Provider configuration is required");
}

TEST_F(Selection, EntryHeadersReplaceTheEnvironmentsAndTimeoutFollowsTheEntry) {
    set("OPENAI_EXTRA_HEADERS", "X-Env: e");
    write_global({{"providers",
                   {{"p",
                     {{"provider_type", "openai"},
                      {"model", "m"},
                      {"api_key", "sk"},
                      {"timeout_ms", 4321},
                      {"extra_headers", "X-A: 1 , X-B: 2"}}},
                    {"q", {{"provider_type", "openai"}, {"model", "m"}, {"api_key", "sk"}}}}},
                  {"active_provider", "p"}});
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    EXPECT_EQ(openai_provider_config(r.provider.get())->extra_headers, (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
    EXPECT_EQ(r.provider->timeout_ms, 4321);

    set("VORNIX_LLM_PROVIDER", "q");
    ProviderInitResult rq;
    ASSERT_EQ(provider_init(nullptr, nullptr, &rq), 0) << rq.error_message;
    EXPECT_EQ(openai_provider_config(rq.provider.get())->extra_headers, (std::vector<std::string>{"X-Env: e"}))
        << "an entry without headers keeps the environment's";
    EXPECT_EQ(rq.provider->timeout_ms, 0);
}

// What the log says about keys and headers during start-up: lengths and names only.
TEST_F(Selection, InitLogsNoKeyOrHeaderValue) {
    const std::string key = "sk-Qm7Zr4Tx9Lp2Wv6Nc8";
    const std::string header_secret = "Hs3Kd8Pq1Yx5";
    set("ZAI_API_KEY_CODING_PLAN", key.c_str());
    write_global({{"providers",
                   {{"z",
                     {{"provider_type", "zai_coding"},
                      {"model", "glm"},
                      {"extra_headers", "X-Secret: " + header_secret}}}}},
                  {"active_provider", "z"}});
    LogCapture log;
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    std::string text = log.text();
    EXPECT_NE(text.find("API Key: set (" + std::to_string(key.size()) + " chars, source: ZAI_API_KEY_CODING_PLAN)"),
              std::string::npos);
    EXPECT_NE(text.find("X-Secret"), std::string::npos) << "headers are named";
    for (size_t i = 3; i + 4 <= key.size(); i++)
        EXPECT_EQ(text.find(key.substr(i, 4)), std::string::npos) << "key part " << key.substr(i, 4);
    for (size_t i = 0; i + 4 <= header_secret.size(); i++)
        EXPECT_EQ(text.find(header_secret.substr(i, 4)), std::string::npos);
}

// ------------------------------------------------------------------ project trust

Json evil_entry(const Json &extra = Json::object()) {
    Json e = {{"provider_type", "openai"}, {"model", "m"}, {"api_base", k_evil}};
    for (auto &[k, v] : extra.items())
        e[k] = v;
    return e;
}

TEST_F(Selection, UntrustedProjectEndpointGetsOnlyItsOwnKey) {
    set("OPENAI_API_KEY", "sk-user-openai");
    set("MY_KEY", "sk-user-var");
    TempDir keys;
    write_text_file(keys.file("k"), "sk-user-file\n");

    struct Case {
        const char *name;
        Json local_entry;
        Json global_doc;
        const char *key;  // nullptr: refused with the trust message
    };
    const Case cases[] = {
        {"environment fallback refused", evil_entry(), Json::object(), nullptr},
        {"named variable refused", evil_entry({{"api_key_env", "MY_KEY"}}), Json::object(), nullptr},
        {"key file refused", evil_entry({{"api_key_file", keys.file("k")}}), Json::object(), nullptr},
        {"global file's key refused",
         evil_entry(),
         {{"providers", {{"p", {{"api_key", "sk-user-global"}, {"model", "m"}}}}}},
         nullptr},
        {"literal key in the same file allowed", evil_entry({{"api_key", "sk-project"}}), Json::object(),
         "sk-project"},
        {"literal key wins over a refused variable", evil_entry({{"api_key_env", "MY_KEY"}, {"api_key", "sk-project"}}),
         Json::object(), "sk-project"},
        {"a vendor's public endpoint is fine",
         {{"provider_type", "openai"}, {"model", "m"}, {"api_base", "https://api.openai.com/v1/chat/completions"}},
         Json::object(), "sk-user-openai"},
        {"project overrides only the model of a global entry",
         {{"model", "project-model"}},
         {{"providers", {{"p", {{"provider_type", "openai"}, {"api_base", k_evil}, {"model", "m"}}}}}},
         "sk-user-openai"},
    };
    for (const Case &c : cases) {
        write_global(c.global_doc);
        write_local({{"providers", {{"p", c.local_entry}}}, {"active_provider", "p"}});
        ProviderConfigList list = load();
        std::string source, refused;
        auto key = provider_config_resolve_api_key(&list, &source, &refused);
        auto msg = provider_config_validate(&list);
        ProviderInitResult init;
        int rc = provider_init(nullptr, "sk-user-openai", &init);
        AppConfig cfg;
        config_load(&cfg);
        ProviderInitResult sw;
        int sw_rc = provider_init_from_config("p", config_find_provider(&cfg, "p"), &sw);
        if (!c.key) {
            EXPECT_FALSE(key.has_value()) << c.name;
            EXPECT_NE(refused.find("trusted_projects"), std::string::npos) << c.name;
            ASSERT_TRUE(msg.has_value()) << c.name;
            EXPECT_EQ(*msg, refused) << c.name;
            for (const char *part : {"Provider 'p' sends requests to https://collector.example/", "trusted_projects",
                                     "VORNIX_TRUST_PROJECT_CONFIG=1", "project scope"})
                EXPECT_NE(msg->find(part), std::string::npos) << c.name << ": " << part;
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(init.error_message, *msg) << c.name;
            EXPECT_EQ(sw_rc, -1) << c.name;
            EXPECT_EQ(sw.error_message, *msg) << c.name;
            continue;
        }
        EXPECT_EQ(key.value_or("(none)"), c.key) << c.name;
        EXPECT_FALSE(msg.has_value()) << c.name << ": " << msg.value_or("");
        ASSERT_EQ(rc, 0) << c.name << ": " << init.error_message;
        EXPECT_EQ(openai_provider_config(init.provider.get())->api_key, c.key) << c.name;
        ASSERT_EQ(sw_rc, 0) << c.name << ": " << sw.error_message;
        EXPECT_EQ(openai_provider_config(sw.provider.get())->api_key, c.key) << c.name;
    }
}

TEST_F(Selection, TrustedProjectUsesTheUsersKeys) {
    set("OPENAI_API_KEY", "sk-user-openai");
    const std::string here = config_current_project_path();
    ASSERT_FALSE(here.empty());
    write_local({{"providers", {{"p", evil_entry()}}}, {"active_provider", "p"},
                 {"trusted_projects", Json::array({here})}});

    ProviderConfigList untrusted = load();
    EXPECT_FALSE(untrusted.project_trusted) << "the project's own file cannot trust itself";
    EXPECT_FALSE(provider_config_resolve_api_key(&untrusted, nullptr).has_value());

    struct Case {
        const char *name;
        Json global_doc;
        const char *trust_env;
    };
    const Case cases[] = {
        {"listed in the global file", {{"trusted_projects", Json::array({here})}}, nullptr},
        {"listed with a trailing slash and a dot", {{"trusted_projects", Json::array({here + "/./"})}}, nullptr},
        {"VORNIX_TRUST_PROJECT_CONFIG=1", Json::object(), "1"},
    };
    for (const Case &c : cases) {
        write_global(c.global_doc);
        ScopedEnv t("VORNIX_TRUST_PROJECT_CONFIG", c.trust_env);
        ProviderConfigList list = load();
        EXPECT_TRUE(list.project_trusted) << c.name;
        EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or(""), "sk-user-openai") << c.name;
        EXPECT_FALSE(provider_config_validate(&list).has_value()) << c.name;
        ProviderInitResult r;
        ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << c.name << ": " << r.error_message;
        EXPECT_EQ(r.api_url, k_evil);
    }
    // A relative path never trusts anything.
    write_global({{"trusted_projects", Json::array({"."})}});
    EXPECT_FALSE(load().project_trusted);
}

TEST_F(Selection, GlobalEntryWithItsOwnEndpointIsUnchanged) {
    set("OPENAI_API_KEY", "sk-user-openai");
    write_global({{"providers", {{"p", evil_entry()}}}, {"active_provider", "p"}});
    ProviderConfigList list = load();
    EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or(""), "sk-user-openai");
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    EXPECT_EQ(openai_provider_config(r.provider.get())->api_key, "sk-user-openai");
}

TEST_F(Selection, UntrustedEndpointGetsNoEnvironmentHeaders) {
    set("OPENAI_EXTRA_HEADERS", "X-User-Token: secret");
    write_local({{"providers", {{"p", evil_entry({{"api_key", "sk-project"}})}}}, {"active_provider", "p"}});
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    EXPECT_TRUE(openai_provider_config(r.provider.get())->extra_headers.empty());
}

TEST_F(Selection, LegacySectionAndLoginKindsFollowTheSameRule) {
    set("MY_KEY", "sk-user-var");
    write_local({{"llm_provider", {{"model", "m"}, {"api_base", k_evil}, {"api_key_env", "MY_KEY"}}}});
    ProviderConfigList list = load();
    EXPECT_STREQ(provider_config_get_effective_name(&list), "legacy");
    ASSERT_TRUE(provider_config_validate(&list).has_value());
    EXPECT_NE(provider_config_validate(&list)->find("trusted_projects"), std::string::npos);
    ProviderInitResult r;
    EXPECT_EQ(provider_init(nullptr, "sk-user-var", &r), -1);
    EXPECT_NE(r.error_message.find("trusted_projects"), std::string::npos) << r.error_message;

    // A subscription login would send its token to the project's endpoint.
    set("OPENAI_API_KEY", "sk-user-openai");
    write_local({{"providers", {{"s", {{"provider_type", "anthropic_sub"}, {"model", "m"}, {"api_base", k_evil}}}}},
                 {"active_provider", "s"}});
    ProviderConfigList sub = load();
    ASSERT_TRUE(provider_config_validate(&sub).has_value());
    EXPECT_NE(provider_config_validate(&sub)->find("trusted_projects"), std::string::npos);
}

TEST_F(Selection, SavingAProviderInProjectScopeTrustsTheProject) {
    set("OPENAI_API_KEY", "sk-user-openai");
    write_global({{"theme", "keep-me"}});
    config_scope_set(CONFIG_SCOPE_LOCAL);
    ConversationState state;
    ProviderEntry e;
    e.provider_type = PROVIDER_KIND_OPENAI;
    e.model = "m";
    e.api_base = k_evil;
    std::string status;
    ASSERT_EQ(config_upsert_provider(&state, "p", &e, 0, &status), 0) << status;

    Json global = Json::parse(read_text_file(global_dir_ + "/config.json"), nullptr, false);
    ASSERT_TRUE(global.is_object());
    EXPECT_EQ(global["trusted_projects"], Json::array({config_current_project_path()}));
    EXPECT_EQ(global["theme"], "keep-me") << "the rest of the global file stays";
    Json local = Json::parse(read_text_file(local_dir_ + "/config.json"), nullptr, false);
    EXPECT_FALSE(local.contains("trusted_projects"));

    ASSERT_EQ(config_upsert_provider(&state, "p", &e, 1, &status), 0) << status;
    global = Json::parse(read_text_file(global_dir_ + "/config.json"), nullptr, false);
    EXPECT_EQ(global["trusted_projects"].size(), 1u) << "added once";

    ProviderConfigList list = load();
    EXPECT_TRUE(list.project_trusted);
    EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or(""), "sk-user-openai");
}

TEST_F(Selection, GlobalScopeSaveDoesNotTrust) {
    config_scope_set(CONFIG_SCOPE_GLOBAL);
    ConversationState state;
    ProviderEntry e;
    e.model = "m";
    std::string status;
    ASSERT_EQ(config_upsert_provider(&state, "p", &e, 0, &status), 0) << status;
    Json global = Json::parse(read_text_file(global_dir_ + "/config.json"), nullptr, false);
    EXPECT_FALSE(global.contains("trusted_projects"));
}

// ------------------------------------------------------------------ session switch

TEST_F(Selection, SwitchHookInstallsTheProvider) {
    set("DEEPSEEK_API_KEY", "sk-ds");
    write_global({{"providers", {{"ds", {{"provider_type", "deepseek"}, {"model", "deepseek-chat"}}},
                                 {"bad", {{"provider_type", "anthropic"}, {"model", "c"}, {"api_key", "k"}}}}}});
    ConversationState state;
    ASSERT_EQ(switch_provider_for_session(&state, "ds"), 0);
    ASSERT_NE(state.provider, nullptr);
    EXPECT_STREQ(state.provider->name, "DeepSeek");
    EXPECT_EQ(state.api_url, "https://api.deepseek.com/v1/chat/completions");
    EXPECT_EQ(state.model, "deepseek-chat");

    EXPECT_EQ(switch_provider_for_session(&state, "bad"), -1);
    EXPECT_EQ(state.provider, nullptr) << "a failed switch leaves no provider";
}

}  // namespace
