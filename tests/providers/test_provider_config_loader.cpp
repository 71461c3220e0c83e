// Choosing the provider: the unified list built from the configuration files
// and the environment, the effective entry, key resolution, the start-up
// checks, and how saving a provider in project scope trusts the project.
// Creating the provider, and the rule that an untrusted project's own file
// cannot choose it, are tested in test_provider_factory.cpp.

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
#include "support/config_home.hpp"
#include "support/provider_selection.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

// ------------------------------------------------------------------ the "env" entry

TEST_F(Selection, EnvEntryFromEnvironment) {
    // Each row lists the variables to set and what the synthesised "env" entry should hold.
    // Present false means no such entry is made at all.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> vars;
        bool present;
        int kind;
        const char *key_env;
        const char *api_base;
        const char *model;
    };
    // Without VORNIX_PROVIDER_TYPE, a vendor's own key beats OPENAI_API_KEY, the earlier catalogue
    // vendor wins between vendors, and the entry takes that row's base. With an explicit type, the
    // key variable follows the kind but no base is filled in. A model or base URL alone makes an
    // auto entry.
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
        // A list never relocates its elements, so each ScopedEnv is built once in place and
        // destroyed once at the end of the iteration, restoring its variable.
        std::list<ScopedEnv> vars;
        for (auto [name, value] : c.vars)
            vars.emplace_back(name, value);
        ProviderConfigList list = load();
        const ProviderEntry *e = provider_config_find_provider(&list, "env");
        // ASSERT on presence stops the test before the field checks below can dereference a
        // missing entry.
        ASSERT_EQ(e != nullptr, c.present) << c.name;
        if (!e)
            continue;
        EXPECT_EQ(e->provider_type, c.kind) << c.name;
        EXPECT_EQ(e->api_key_env, c.key_env) << c.name;
        EXPECT_EQ(e->api_base, c.api_base) << c.name;
        EXPECT_EQ(e->model, c.model) << c.name;
        // use_bedrock is 1 exactly when the kind is bedrock. The VORNIX_USE_BEDROCK row sets both
        // the flag and the kind.
        EXPECT_EQ(e->use_bedrock, c.kind == PROVIDER_KIND_BEDROCK ? 1 : 0) << c.name;
        // No file is written here, so a present env entry is also the effective one, reported with
        // the source "environment variables".
        EXPECT_EQ(provider_config_get_effective(&list), e) << c.name;
        EXPECT_STREQ(provider_config_get_effective_source(&list), "environment variables");
    }
}

// With two vendor keys set, the earlier catalogue vendor (anthropic) is used and the other
// variable is named in a log warning.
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
    // Order: VORNIX_LLM_PROVIDER if it names an existing entry (including "env"), then an existing
    // active_provider, then the env entry, then the legacy llm_provider section, else none. An
    // unknown name falls through to the next level, and the source string names the level that
    // won.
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
        // Both file entries are rebuilt for each row, so only active_provider and the legacy
        // section differ between rows.
        Json doc = {{"providers", {{"a", {{"provider_type", "openai"}, {"model", "ma"}}},
                                   {"b", {{"provider_type", "deepseek"}, {"model", "mb"}}}}}};
        if (c.active)
            doc["active_provider"] = c.active;
        if (c.legacy)
            doc["llm_provider"] = {{"model", "legacy-model"}};
        write_global(doc);
        ScopedEnv p("VORNIX_LLM_PROVIDER", c.llm_provider);
        // OPENAI_API_KEY and OPENAI_MODEL are set or unset together; that pair alone decides
        // whether an env entry exists.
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
    // A null list gives "unknown" rather than being dereferenced.
    EXPECT_STREQ(provider_config_get_effective_source(nullptr), "unknown");
}

// Every query on the list answers for the effective entry, and set_active switches that entry by
// key. With only file entries and none of the env or legacy settings, the list holds just these
// five.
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
    // The anthropic entry has no api_base, so the catalogue endpoint is reported.
    EXPECT_EQ(provider_config_get_api_base(&list).value_or(""), "https://api.anthropic.com/v1/messages");
    EXPECT_FALSE(provider_config_is_bedrock(&list));

    struct Case {
        const char *key;
        bool bedrock, oauth;
        const char *base;
    };
    // Kinds without a catalogue base (bedrock, openai_sub) report the OpenAI chat completions URL.
    // Custom reports the entry's own base.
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
    // The loop leaves e active, and e has no model, so the optional is empty.
    EXPECT_FALSE(provider_config_get_model(&list).has_value()) << "e has no model";
    EXPECT_EQ(provider_config_set_active(&list, "nope"), -1);
    EXPECT_STREQ(provider_config_get_effective_name(&list), "e") << "a failed switch changes nothing";

    EXPECT_TRUE(provider_config_provider_exists(&list, "c"));
    // Keys match case-sensitively, so "C" does not find "c".
    EXPECT_FALSE(provider_config_provider_exists(&list, "C"));
    // Appends an entry under that key when none exists, and otherwise returns the existing entry.
    ProviderEntry *n = provider_config_get_or_create_provider(&list, "new");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->key, "new");
    EXPECT_EQ(provider_config_get_or_create_provider(&list, "new"), n) << "found, not appended twice";
    // Fills up to PROVIDER_LIST_MAX, naming each new key from the current size so it is always
    // new. Once the list is full, creation returns null instead of growing.
    while (list.providers.size() < static_cast<size_t>(PROVIDER_LIST_MAX))
        ASSERT_NE(provider_config_get_or_create_provider(&list, ("x" + std::to_string(list.providers.size())).c_str()),
                  nullptr);
    EXPECT_EQ(provider_config_get_or_create_provider(&list, "one-too-many"), nullptr);
}

// ------------------------------------------------------------------ keys

TEST_F(Selection, KeyResolutionOrder) {
    // Order: key file, then named variable, then literal api_key, then the kind's own variable
    // (OPENAI_API_KEY only for kinds that take it). The source is the file path, the variable name
    // or "config file". Bedrock skips all of this and returns "bedrock" with source "AWS
    // credentials".
    TempDir keys;
    // Only the first line is read and its CRLF is stripped, so the key is "sk-from-file" with no
    // carriage return.
    write_text_file(keys.file("key.txt"), "sk-from-file\r\nsecond line\n");
    // A 300-character line comes back cut to 255 characters.
    write_text_file(keys.file("long.txt"), std::string(300, 'k') + "\n");
    // A file holding only a newline gives an empty key, which is skipped like a missing file, so
    // resolution moves on to MY_KEY.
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
        // One entry "p" is made active per row, so each resolution sees only that row's fields.
        write_global({{"providers", {{"p", c.entry}}}, {"active_provider", "p"}});
        ProviderConfigList list = load();
        std::string source;
        auto key = provider_config_resolve_api_key(&list, &source);
        EXPECT_EQ(key.value_or(""), c.key) << c.name;
        EXPECT_EQ(source, c.source) << c.name;
        // has_api_key agrees with resolution, and bedrock's placeholder "bedrock" counts as a key.
        EXPECT_EQ(provider_config_has_api_key(&list), !c.key.empty()) << c.name;
    }
}

// ------------------------------------------------------------------ validation and notice

TEST_F(Selection, ValidateMessages) {
    // An empty optional means valid; otherwise the optional holds the message to show.
    EXPECT_EQ(provider_config_validate(nullptr).value_or(""), "Configuration is NULL");
    // A list that load never filled gets the generic no-configuration message. A loaded but empty
    // file gets a different one, as the first row shows.
    ProviderConfigList never_loaded;
    EXPECT_EQ(provider_config_validate(&never_loaded).value_or(""),
              "No provider configuration found. Set OPENAI_API_KEY environment variable or configure a provider in "
              ".vornix/config.json");

    const std::string no_model =
        "No model selected. Name one with -m/--model <name>, the OPENAI_MODEL environment variable, or a \"model\" "
        "in the provider's entry in .vornix/config.json";
    const std::string no_key = "No API key configured. Set OPENAI_API_KEY environment variable or configure "
                               "api_key/api_key_env in .vornix/config.json";
    struct Case {
        const char *name;
        Json doc;
        std::vector<std::pair<const char *, const char *>> vars;
        std::string want;  // empty: valid
    };
    // The deepseek row has OPENAI_API_KEY set and still has no key, because deepseek never takes
    // it. Effective selection silently skips an unknown VORNIX_LLM_PROVIDER, but validation
    // reports it and lists the configured keys.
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

// Names the set key variables of other providers and leaves out the entry's own variable. The auto
// kind and an explicit VORNIX_PROVIDER_TYPE suppress the notice. The provider is shown by
// provider_name, else kind name, with the label added unless it equals the name; wording switches
// between "is set…it" and "are set…them".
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

// ------------------------------------------------------------------ project trust

TEST_F(Selection, SavingAProviderInProjectScopeTrustsTheProject) {
    set("OPENAI_API_KEY", "sk-user-openai");
    enter_project();
    write_global({{"theme", "keep-me"}});
    // Local scope sends the save to the project's own configuration file.
    config_scope_set(CONFIG_SCOPE_LOCAL);
    ConversationState state;
    ProviderEntry e;
    e.provider_type = PROVIDER_KIND_OPENAI;
    e.model = "m";
    e.api_base = k_evil;
    std::string status;
    ASSERT_EQ(config_upsert_provider(&state, "p", &e, 0, &status), 0) << status;

    // Json::parse with a null callback and no exceptions returns a discarded value on bad text, so
    // the is_object assertion catches an unreadable file. The project path goes into the global
    // file only, and other global keys stay.
    Json global = Json::parse(read_text_file(global_dir_ + "/config.json"), nullptr, false);
    ASSERT_TRUE(global.is_object());
    EXPECT_EQ(global["trusted_projects"], Json::array({config_current_project_path()}));
    EXPECT_EQ(global["theme"], "keep-me") << "the rest of the global file stays";
    Json local = Json::parse(read_text_file(local_dir_ + "/config.json"), nullptr, false);
    EXPECT_FALSE(local.contains("trusted_projects"));

    ASSERT_EQ(config_upsert_provider(&state, "p", &e, 1, &status), 0) << status;
    global = Json::parse(read_text_file(global_dir_ + "/config.json"), nullptr, false);
    // A second save finds the path already listed and does not append it again.
    EXPECT_EQ(global["trusted_projects"].size(), 1u) << "added once";

    // On reload the project counts as trusted, so its entry "p" is effective and the user's
    // OPENAI_API_KEY resolves for it.
    ProviderConfigList list = load();
    EXPECT_TRUE(list.project_trusted);
    EXPECT_STREQ(provider_config_get_effective_name(&list), "p");
    // The source pointer may be null when the caller does not need the source.
    EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or(""), "sk-user-openai");
}

// A save in global scope writes no trusted_projects key at all.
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

}  // namespace
