#pragma once
// The fixture the provider-list and provider-factory tests share: private
// configuration files and every variable the selection reads unset.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <unistd.h>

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
// selection reads starts unset. The working directory is not trusted, and it
// is not the project until enter_project() makes it so.
class Selection : public ConfigHomeTest {
  protected:
    void SetUp() override {
        ConfigHomeTest::SetUp();
        for (const char *v : k_selection_vars)
            set(v, nullptr);
    }
    void TearDown() override {
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
        ConfigHomeTest::TearDown();
    }
    // Runs the rest of the test inside the project that holds the local file,
    // as a run in a cloned repository does: only then is that file the
    // project's own rather than one the user keeps elsewhere.
    void enter_project() {
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(chdir((root_ + "/proj").c_str()), 0);
    }
    void write_global(const Json &doc) { ConfigHomeTest::write_global(doc.dump()); }
    void write_local(const Json &doc) { ConfigHomeTest::write_local(doc.dump()); }
    ProviderConfigList load() {
        ProviderConfigList list;
        EXPECT_EQ(provider_config_load(&list), 0);
        return list;
    }

    std::string old_cwd_;
};
