// The /config command and the provider-entry operations of a running session,
// against real files in a temporary folder.

#include "app/config_command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/compaction.hpp"
#include "core/conversation_state.hpp"
#include "support/config_home.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "tools/tool_definitions.hpp"

using Json = nlohmann::ordered_json;

namespace {



Json read_json(const std::string &path) { return Json::parse(read_text_file(path), nullptr, false); }

// The settings command reaches the real provider switch, tool catalogue and
// compaction settings; the credentials those read come from the test.
class ConfigCommand : public ConfigHomeTest {
  protected:
    void SetUp() override {
        ConfigHomeTest::SetUp();
        set("OPENAI_API_KEY", nullptr);
        set("ANTHROPIC_API_KEY", nullptr);
        set("OPENAI_API_BASE", nullptr);
        set("VORNIX_DISABLE_TOOLS", nullptr);
        set_runtime_disabled_tools(nullptr);
    }
    void TearDown() override {
        set_runtime_disabled_tools(nullptr);
        ConfigHomeTest::TearDown();
    }
    int apply(const char *setting, const char *value) {
        status_.clear();
        return config_apply_setting(&state_, setting, value, &status_);
    }

    ConversationState state_;
    std::string status_;
};

TEST_F(ConfigCommand, OnOffSettingsWriteTheFileAndTheSession) {
    struct Case {
        const char *setting;
        const char *value;
        int rc;
        const char *status;
    };
    const Case cases[] = {
        {"streaming", "ON", 0, "Streaming enabled"},
        {"streaming", "0", 0, "Streaming disabled"},
        {"streaming", "enabled", 0, "Streaming enabled"},
        {"streaming", "maybe", -1, "Streaming expects on/off"},
        {"auto_compact", "yes", 0, "Auto-compaction enabled"},
        {"autocompact", "Disable", 0, "Auto-compaction disabled"},
        {"auto_compact", "", -1, "Auto-compaction expects on/off"},
        {"compaction_threshold", "0", -1, "Compaction threshold must be 1-100"},
        {"compaction_threshold", "101", -1, "Compaction threshold must be 1-100"},
        {"compaction_threshold", "5x", -1, "Compaction threshold must be 1-100"},
        {"compaction_threshold_percent", "40", 0, "Compaction threshold: 40%"},
        {"thinking_style", "Wave", -1, "Thinking style must be wave or pacman"},
        {"thinking_style", "pacman", 0, "Thinking style: pacman"},
        {"Streaming", "on", -1, "Unknown setting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.value);
        EXPECT_EQ(apply(c.setting, c.value), c.rc);
        EXPECT_EQ(status_, c.status);
    }
    // The default scope resolves to the global file.
    Json j = read_json(global_);
    EXPECT_EQ(j["streaming_enabled"], true);
    EXPECT_EQ(j["auto_compact_enabled"], false);
    EXPECT_EQ(j["compaction_threshold_percent"], 40);
    EXPECT_EQ(j["thinking_style"], "pacman");
    EXPECT_EQ(state_.streaming_enabled, 1);
    // auto_compact on (threshold from the file), off, then a threshold change with compaction off.
    ASSERT_NE(state_.compaction_config, nullptr);
    EXPECT_EQ(state_.compaction_config->enabled, 0);
    EXPECT_EQ(state_.compaction_config->threshold_percent, 40);
}

TEST_F(ConfigCommand, DisabledToolsLimitAndClear) {
    write_global(R"({"disabled_tools":"Bash","mine":1})");
    const std::string before = read_text_file(global_);
    std::string too_long(2048, 'x');
    EXPECT_EQ(apply("disabled_tools", too_long.c_str()), -1);
    EXPECT_EQ(status_, "Disabled tools list is 2048 bytes; the limit is 2047. Shorten it and retry - nothing was "
                       "saved.");
    EXPECT_EQ(read_text_file(global_), before);
    EXPECT_EQ(get_runtime_disabled_tools(), "");

    EXPECT_EQ(apply("disabled_tools", "Bash,Write"), 0);
    EXPECT_EQ(status_, "Disabled tools updated");
    EXPECT_EQ(state_.disabled_tools, "Bash,Write");
    EXPECT_EQ(read_json(global_)["disabled_tools"], "Bash,Write");
    EXPECT_EQ(get_runtime_disabled_tools(), "Bash,Write") << "published to the tool catalogue";
    EXPECT_EQ(apply("disabled_tools", ""), 0);
    EXPECT_EQ(status_, "Disabled tools cleared");
    EXPECT_FALSE(read_json(global_).contains("disabled_tools"));
    EXPECT_EQ(read_json(global_)["mine"], 1);
    EXPECT_EQ(get_runtime_disabled_tools(), "");
}

TEST_F(ConfigCommand, ScopeSelectsTheFile) {
    EXPECT_EQ(apply("scope", "PROJECT"), 0);
    EXPECT_EQ(status_, "Config scope: local (" + local_ + ")");
    EXPECT_EQ(config_scope_get(), CONFIG_SCOPE_LOCAL);
    EXPECT_EQ(apply("streaming", "on"), 0);
    EXPECT_EQ(read_json(local_)["streaming_enabled"], true);
    EXPECT_FALSE(std::ifstream(global_).good());

    EXPECT_EQ(apply("scope", "sideways"), -1);
    EXPECT_EQ(status_, "Scope must be global or local");
    EXPECT_EQ(config_scope_get(), CONFIG_SCOPE_LOCAL);

    EXPECT_EQ(apply("scope", "Default"), 0);
    EXPECT_EQ(status_, "Config scope: global (" + global_ + ")");
    {
        ScopedEnv e("VORNIX_CONFIG_SCOPE", "local");
        EXPECT_EQ(apply("scope", "default"), 0);
        EXPECT_EQ(status_, "Config scope: local (" + local_ + ")");
    }
}

// A file the program cannot read is not replaced, and the message says why.
TEST_F(ConfigCommand, SaveFailureNamesTheFileAndLeavesIt) {
    const std::string broken = "{\"theme\": \"mine\",\n \"providers\": {";
    write_global(broken);
    EXPECT_EQ(apply("streaming", "on"), -1);
    EXPECT_EQ(status_.rfind("Failed to save configuration to global (" + global_ + "): " + global_ +
                                ": parse error at byte",
                            0),
              0u)
        << status_;
    EXPECT_EQ(read_text_file(global_), broken);

    ProviderEntry e;
    e.model = "m";
    EXPECT_EQ(config_upsert_provider(&state_, "p", &e, 0, &status_), -1);
    EXPECT_EQ(status_.rfind("Failed to save provider to global config: " + global_, 0), 0u) << status_;
    EXPECT_EQ(apply("disabled_tools", "Bash"), -1);
    EXPECT_EQ(status_.rfind("Failed to save disabled tools: ", 0), 0u) << status_;
    EXPECT_EQ(read_text_file(global_), broken);

    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd_config(&state_, "streaming off"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error: Failed to save configuration to global (", 0), 0u) << err;
    EXPECT_EQ(read_text_file(global_), broken);
}

TEST_F(ConfigCommand, UpsertAddsUpdatesAndActivates) {
    ProviderEntry e;
    e.provider_type = PROVIDER_KIND_ANTHROPIC;
    e.model = "claude-x";
    e.api_key_env = "ANTHROPIC_API_KEY";
    EXPECT_EQ(config_upsert_provider(&state_, "claude", &e, 0, &status_), 0);
    EXPECT_EQ(status_, "Added provider 'claude' in global config");
    EXPECT_EQ(config_upsert_provider(&state_, "claude", &e, 0, &status_), 0);
    EXPECT_EQ(status_, "Updated provider 'claude' in global config");
    EXPECT_EQ(read_json(global_)["providers"]["claude"]["provider_type"], "anthropic");

    // Activation without a key for the entry: saved, the session loses its provider.
    state_.model = "old-model";
    state_.api_url = "https://old";
    EXPECT_EQ(config_upsert_provider(&state_, "claude", &e, 1, &status_), 0);
    EXPECT_EQ(status_, "Updated provider 'claude' in global config (set its model/API key to use it now)");
    EXPECT_EQ(read_json(global_)["active_provider"], "claude");
    EXPECT_EQ(state_.model, "claude-x");
    EXPECT_TRUE(state_.api_url.empty());

    ProviderEntry bare;
    EXPECT_EQ(config_upsert_provider(&state_, "bare", &bare, 1, &status_), 0);
    EXPECT_EQ(status_, "Added provider 'bare' in global config (set its model/API key to use it now)");
    EXPECT_EQ(state_.model, "gpt-4") << "an entry without a model";
    EXPECT_EQ(state_.provider, nullptr);

    set("OPENAI_API_KEY", "sk-test-0123456789");
    ProviderEntry other;
    other.model = "other-model";
    other.api_base = "https://other.example/v1";
    EXPECT_EQ(config_upsert_provider(&state_, "other", &other, 1, &status_), 0);
    EXPECT_EQ(status_, "Added and activated provider 'other' (global)");
    EXPECT_NE(state_.provider, nullptr);
    EXPECT_EQ(state_.model, "other-model");
    EXPECT_EQ(state_.api_url.rfind("https://other.example/v1", 0), 0u) << state_.api_url;

    EXPECT_EQ(config_upsert_provider(&state_, "two words", &e, 0, &status_), -1);
    EXPECT_EQ(status_, "Provider name must be a single word under 64 characters");
    EXPECT_EQ(config_upsert_provider(&state_, "x", nullptr, 0, &status_), -1);
    EXPECT_EQ(status_, "Invalid provider configuration");
}

// In the project scope an entry whose name the global file also uses is
// still written to the project file, and deleting it removes it from there.
TEST_F(ConfigCommand, LocalScopeUpsertAndDeleteReachTheFile) {
    write_global(R"({"providers":{"shared":{"model":"global-model"},"gonly":{"model":"g"}}})");
    config_scope_set(CONFIG_SCOPE_LOCAL);
    ProviderEntry e;
    e.model = "project-model";
    EXPECT_EQ(config_upsert_provider(&state_, "shared", &e, 0, &status_), 0);
    EXPECT_EQ(status_, "Added provider 'shared' in local config");
    EXPECT_EQ(read_json(local_)["providers"]["shared"]["model"], "project-model");
    EXPECT_FALSE(read_json(local_)["providers"].contains("gonly"));

    EXPECT_EQ(config_delete_provider(&state_, "shared", &status_), 0);
    EXPECT_EQ(status_, "Deleted provider 'shared' from local config");
    EXPECT_FALSE(read_json(local_)["providers"].contains("shared"));
    EXPECT_EQ(read_json(global_)["providers"]["shared"]["model"], "global-model");

    EXPECT_EQ(config_delete_provider(&state_, "gonly", &status_), -1);
    EXPECT_EQ(status_, "Provider 'gonly' is in the global config, not the local one");
    EXPECT_EQ(config_delete_provider(&state_, "nowhere", &status_), -1);
    EXPECT_EQ(status_, "Provider 'nowhere' not found");
    EXPECT_EQ(config_delete_provider(&state_, "", &status_), -1);
    EXPECT_EQ(status_, "Invalid provider name");
}

TEST_F(ConfigCommand, GlobalDeleteOfTheActiveProvider) {
    write_global(R"({"providers":{"a":{"model":"am"},"b":{"model":"bm"}},"active_provider":"a","keep":[1]})");
    EXPECT_EQ(config_delete_provider(&state_, "a", &status_), 0);
    EXPECT_EQ(status_, "Deleted provider 'a' from global config (session keeps the current provider until restart)");
    Json j = read_json(global_);
    EXPECT_FALSE(j.contains("active_provider"));
    EXPECT_FALSE(j["providers"].contains("a"));
    EXPECT_TRUE(j["providers"].contains("b"));
    EXPECT_EQ(j["keep"], Json::parse("[1]"));
}

TEST_F(ConfigCommand, SwitchingTheActiveProvider) {
    write_global(R"({"providers":{"a":{"model":"am","api_base":"https://a"}}})");
    EXPECT_EQ(apply("llm_provider", "zz"), -1);
    EXPECT_EQ(status_, "Provider not found");

    EXPECT_EQ(apply("provider", "a"), -1) << "no key for the entry";
    EXPECT_EQ(status_, "Saved provider, but session switch failed");
    EXPECT_EQ(read_json(global_)["active_provider"], "a");

    EXPECT_EQ(switch_provider_for_session(&state_, "a"), -1);
    EXPECT_EQ(state_.model, "am");
    EXPECT_EQ(state_.provider, nullptr);

    set("OPENAI_API_KEY", "sk-test-0123456789");
    EXPECT_EQ(apply("llm_provider", "a"), 0);
    EXPECT_EQ(status_, "Provider: a");
    EXPECT_NE(state_.provider, nullptr);
    EXPECT_EQ(state_.api_url.rfind("https://a", 0), 0u) << state_.api_url;
    EXPECT_EQ(state_.model, "am");

    EXPECT_EQ(switch_provider_for_session(&state_, "missing"), -1);
    EXPECT_EQ(switch_provider_for_session(nullptr, "a"), -1);
    EXPECT_EQ(switch_provider_for_session(&state_, nullptr), -1);
}

TEST_F(ConfigCommand, CommandParsingAndHelp) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_config(&state_, " \t "), 0);
    std::string help = testing::internal::GetCapturedStdout();
    const std::string expected_help = "Usage: /config <setting> <value>\n"
                                      "Writes to: global (" +
                                      global_ +
                                      ")\n"
                                      "Available settings:\n"
                                      "  scope <global|local>\n"
                                      "  llm_provider <name>\n"
                                      "  auto_compact <on|off>\n"
                                      "  compaction_threshold <1-100>\n"
                                      "  streaming <on|off>\n"
                                      "  thinking_style <wave|pacman>\n"
                                      "  disabled_tools <comma-separated tool names>\n"
                                      "\nUse /provider to add, edit or delete providers.\n";
    EXPECT_EQ(help, expected_help);

    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_config(&state_, "streaming"), -1) << "a setting without a value";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_help);

    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_config(&state_, "  disabled_tools   Bash, Read  "), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Disabled tools updated\n");
    EXPECT_EQ(state_.disabled_tools, "Bash, Read");

    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd_config(&state_, "colour blue"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unknown setting\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd_config(nullptr, "streaming on"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No conversation state available\n");
}

}  // namespace
