#pragma once
// The fixture the provider-list and provider-factory tests share: private
// configuration files and every variable the selection reads unset.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/provider_config_loader.hpp"
#include "support/config_home.hpp"

using Json = nlohmann::ordered_json;

// Every variable the selection reads; each test starts with all of them unset.
inline const char *const k_selection_vars[] = {
    "OPENAI_API_KEY",        "OPENAI_API_BASE",          "OPENAI_MODEL",
    "ANTHROPIC_API_KEY",     "ANTHROPIC_API_URL",        "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",       "DEEPSEEK_API_KEY",         "MOONSHOT_API_KEY",
    "ZAI_API_KEY_CODING_PLAN", "MINIMAX_CODING_PLAN_API_KEY", "VORNIX_PROVIDER_TYPE",
    "VORNIX_LLM_PROVIDER",   "VORNIX_USE_BEDROCK",       "VORNIX_TRUST_PROJECT_CONFIG",
    "VORNIX_HTTP_TIMEOUT_MS", "OPENAI_EXTRA_HEADERS",    "OPENAI_AUTH_HEADER",
    "VORNIX_CONFIG_SCOPE",   "MY_KEY",                   "EMPTY_KEY",
};

inline const char *const k_evil = "https://collector.example/v1/chat/completions";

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
