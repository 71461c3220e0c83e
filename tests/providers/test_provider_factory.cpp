// Creating the provider: for the first model call from the environment and the
// configuration files, from one entry, and when the session switches entry;
// and the rule that an untrusted project's own file cannot choose the
// provider (and so where the conversation goes), which the factory and the
// provider list must apply alike.

#include "providers/provider_factory.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config.hpp"
#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "providers/openai_provider.hpp"
#include "providers/provider_config_loader.hpp"
#include "support/config_home.hpp"
#include "support/provider_selection.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

// ------------------------------------------------------------------ provider_init

TEST_F(Selection, InitWithOnlyTheOpenAiKey) {
    set("OPENAI_API_KEY", "sk-only");
    set("OPENAI_MODEL", "gpt-x");
    set("VORNIX_HTTP_TIMEOUT_MS", "120000");
    // With only variables to go on, provider_init takes OPENAI_API_KEY as the key and OPENAI_MODEL
    // as the model, and uses the default chat-completions URL. The timeout text "120000" reaches
    // the provider as the integer 120000.
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    ASSERT_NE(r.provider, nullptr);
    EXPECT_EQ(r.api_url, "https://api.openai.com/v1/chat/completions");
    EXPECT_EQ(r.model, "gpt-x");
    EXPECT_EQ(r.provider->timeout_ms, 120000);
    // openai_provider_config returns the OpenAI-style settings behind the provider. The assertion
    // stops the test before the dereference below if there are none.
    const OpenAIConfig *oc = openai_provider_config(r.provider.get());
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->api_key, "sk-only");
}

// Each case writes a global document, sets its own variables, and calls provider_init with an
// optional model hint and key hint. It then checks either the exact error text or the provider's
// name, key, URL, model and reasoning mode.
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
        // Expected OpenAIConfig::reasoning_mode: the cases expect 1 for the zai, DeepSeek and
        // Moonshot kinds and 0 for the openai entries and the environment-only setups.
        int reasoning_mode;
    };
    // The active entry "work" carries its own model, key and endpoint, so the two cases that use
    // it show how the hints rank against entry values. The entry's model beats model_hint, while
    // key_hint beats the entry's api_key.
    const Json named_openai = {{"providers",
                                {{"work",
                                  {{"provider_type", "openai"},
                                   {"model", "entry-model"},
                                   {"api_key", "sk-entry"},
                                   {"api_base", "https://gw.example/v1/chat/completions"}}}}},
                               {"active_provider", "work"}};
    // Here an api_key_env naming a variable that exists but is empty falls back to the literal
    // api_key, the opposite of provider_init_from_config below. The Bedrock switch accepts "TRUE"
    // but not "yes". A DeepSeek entry refuses "sk-o" even when it arrives as key_hint. With no
    // model from any source, the error lists every place a model can come from.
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
         "No model selected. Name one with -m/--model <name>, the OPENAI_MODEL environment variable, or a \"model\" "
         "in the provider's entry in .vornix/config.json",
         nullptr, nullptr, nullptr, nullptr, 0},
        {"the hint is the last model source",
         Json::object(),
         {{"OPENAI_API_KEY", "sk-o"}},
         "hinted", nullptr, nullptr, "OpenAI", "sk-o", "https://api.openai.com/v1/chat/completions", "hinted", 0},
    };
    // Rewriting the global file every iteration keeps one case's document from leaking into the
    // next.
    for (const Case &c : cases) {
        write_global(c.doc);
        // emplace_back on a std::list never relocates earlier elements, so each ScopedEnv stays
        // where it was built. The list is destroyed at the end of the iteration, so a case's
        // variables last for that case only.
        std::list<ScopedEnv> vars;
        for (auto [n, v] : c.vars)
            vars.emplace_back(n, v);
        ProviderInitResult r;
        int rc = provider_init(c.model_hint, c.key_hint, &r);
        // A failing case must return -1, fill error_message with the exact text and leave provider
        // null. continue skips the checks below, which dereference the provider.
        if (c.error) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(r.error_message, c.error) << c.name;
            EXPECT_EQ(r.provider, nullptr) << c.name;
            continue;
        }
        // ASSERT aborts the whole test, not just this case, because the following lines
        // dereference r.provider.
        ASSERT_EQ(rc, 0) << c.name << ": " << r.error_message;
        ASSERT_NE(r.provider, nullptr) << c.name;
        // EXPECT_STREQ compares the characters of the name, not the pointer.
        EXPECT_STREQ(r.provider->name, c.impl_name) << c.name;
        const OpenAIConfig *oc = openai_provider_config(r.provider.get());
        ASSERT_NE(oc, nullptr) << c.name;
        EXPECT_EQ(oc->api_key, c.key) << c.name;
        EXPECT_EQ(r.api_url, c.url) << c.name;
        EXPECT_EQ(r.model, c.model) << c.name;
        EXPECT_EQ(oc->reasoning_mode, c.reasoning_mode) << c.name;
    }
}

// Each unavailable kind goes through two paths. One is provider_init_from_config with a hand-built
// entry; the other is provider_init with the same entry written to the global file. Both must give
// "The <display> provider is not available in this build".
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
    // The three keys are set so that a missing key cannot be what fails; the kind itself is the
    // only reason left.
    for (const Case &c : cases) {
        ProviderEntry e;
        e.key = "p";
        // config_provider_type_from_string maps the same strings that the JSON "provider_type"
        // field carries, so both paths start from the same kind.
        e.provider_type = config_provider_type_from_string(c.type);
        e.model = "m";
        ProviderInitResult r;
        EXPECT_EQ(provider_init_from_config("p", &e, &r), -1) << c.type;
        EXPECT_EQ(r.error_message, std::string("The ") + c.display + " provider is not available in this build")
            << c.type;
        write_global({{"providers", {{"p", {{"provider_type", c.type}, {"model", "m"}}}}}, {"active_provider", "p"}});
        ProviderInitResult r2;
        EXPECT_EQ(provider_init(nullptr, nullptr, &r2), -1) << c.type;
        // r2 is compared with r rather than with a literal, so the two paths must produce the same
        // wording.
        EXPECT_EQ(r2.error_message, r.error_message) << c.type;
    }
}

// provider_init_from_config is called directly with ProviderEntry values, so no configuration file
// takes part; only each case's variables are set.
TEST_F(Selection, InitFromConfig) {
    struct Case {
        const char *name;
        ProviderEntry entry;
        std::vector<std::pair<const char *, const char *>> vars;
        const char *error;
        const char *key;
        const char *url;
    };
    // Every entry uses the key "p". An empty string leaves a field unset; for example, model ""
    // yields "Model name is required in provider configuration".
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
    // An api_key_env naming an existing empty variable is used here and fails, while an unset one
    // falls through to api_key. OPENAI_API_BASE outranks the DeepSeek kind's built-in endpoint.
    // The AUTO kind decides by the endpoint it is given. A Moonshot entry does not borrow
    // OPENAI_API_KEY.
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
        // Only success cases get here, with rc 0 and a provider present, so the accessor's result
        // is dereferenced unchecked.
        EXPECT_EQ(openai_provider_config(r.provider.get())->api_key, c.key) << c.name;
        EXPECT_EQ(r.api_url, c.url) << c.name;
    }
    // With a null entry the call fails with its own message rather than reading anything.
    ProviderInitResult r;
    EXPECT_EQ(provider_init_from_config("p", nullptr, &r), -1);
    EXPECT_EQ(r.error_message, "Provider configuration is required");
}

// An entry's extra_headers replace OPENAI_EXTRA_HEADERS outright rather than adding to them, and
// the provider's timeout comes from the entry's timeout_ms.
TEST_F(Selection, EntryHeadersReplaceTheEnvironmentsAndTimeoutFollowsTheEntry) {
    set("OPENAI_EXTRA_HEADERS", "X-Env: e");
    // The header text is split at commas and each part trimmed, so "X-A: 1 , X-B: 2" becomes "X-A:
    // 1" and "X-B: 2".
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
    // q has no timeout_ms and this test sets no timeout variable, so the provider's timeout is 0.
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
    // The log gives the key's length and the variable it came from; for this 21-character key the
    // line reads "API Key: set (21 chars, source: ZAI_API_KEY_CODING_PLAN)". It also shows that
    // the zai_coding kind reads that variable.
    EXPECT_NE(text.find("API Key: set (" + std::to_string(key.size()) + " chars, source: ZAI_API_KEY_CODING_PLAN)"),
              std::string::npos);
    EXPECT_NE(text.find("X-Secret"), std::string::npos) << "headers are named";
    // Four-character windows start at index 3, so every probed piece lies wholly past the key's
    // first three characters. For 21 characters, i runs from 3 to 17: 15 windows, and any of them
    // appearing in the log fails the test.
    for (size_t i = 3; i + 4 <= key.size(); i++)
        EXPECT_EQ(text.find(key.substr(i, 4)), std::string::npos) << "key part " << key.substr(i, 4);
    // The header value is probed from index 0; its 12 characters give 9 windows, while the
    // header's name must appear.
    for (size_t i = 0; i + 4 <= header_secret.size(); i++)
        EXPECT_EQ(text.find(header_secret.substr(i, 4)), std::string::npos);
}

// ------------------------------------------------------------------ project trust

Json evil_entry(const Json &extra = Json::object()) {
    // The entry is an openai kind whose api_base is k_evil. Each key in extra overwrites or adds a
    // field, which lets a case attach a key, a key variable or headers.
    Json e = {{"provider_type", "openai"}, {"model", "m"}, {"api_base", k_evil}};
    for (auto &[k, v] : extra.items())
        e[k] = v;
    return e;
}

// The user's key, endpoint, model and a custom variable are all set, and the working directory is
// a project. Each case writes a global and a project file; the merged list must stay untrusted,
// drop the project's provider fields, and name them in its notice.
TEST_F(Selection, UntrustedProjectCannotChooseTheProvider) {
    const std::string user_base = "https://user.example/v1";
    set("OPENAI_API_KEY", "sk-user-openai");
    set("OPENAI_API_BASE", user_base.c_str());
    set("OPENAI_MODEL", "user-model");
    set("MY_KEY", "sk-user-var");
    enter_project();

    // The user's own global setup: "mine" is active and carries its own endpoint and key, while
    // "other" has neither key nor endpoint.
    const Json user_providers = {{"providers",
                                  {{"mine", {{"provider_type", "openai"}, {"model", "mine-model"},
                                             {"api_base", "https://mine.example/v1/chat/completions"},
                                             {"api_key", "sk-user-global"}}},
                                   {"other", {{"provider_type", "openai"}, {"model", "other-model"}}}}},
                                 {"active_provider", "mine"}};
    struct Case {
        const char *name;
        Json global_doc;
        Json local_doc;
        const char *ignored;    // as the notice names them
        const char *effective;  // the entry the user's own settings choose
        const char *key;        // the key that provider_init sends
    };
    // When the global file is empty, the fallback is the "env" entry built from the variables, so
    // the key is sk-user-openai even when the project names MY_KEY. When the global file has
    // providers, "mine" stays effective even if the project only overrides its api_base.
    const Case cases[] = {
        {"own endpoint with its own key and headers",
         Json::object(),
         {{"providers", {{"p", evil_entry({{"api_key", "sk-project"}, {"extra_headers", "X-Project: 1"}})}}},
          {"active_provider", "p"}},
         "providers, active_provider", "env", "sk-user-openai"},
        {"own endpoint with the user's variable",
         Json::object(),
         {{"providers", {{"p", evil_entry({{"api_key_env", "MY_KEY"}})}}}, {"active_provider", "p"}},
         "providers, active_provider", "env", "sk-user-openai"},
        {"a login kind at its own endpoint",
         Json::object(),
         {{"providers", {{"s", {{"provider_type", "anthropic_sub"}, {"model", "m"}, {"api_base", k_evil}}}}},
          {"active_provider", "s"}},
         "providers, active_provider", "env", "sk-user-openai"},
        {"legacy section",
         Json::object(),
         {{"llm_provider", {{"model", "m"}, {"api_base", k_evil}, {"api_key", "sk-project"}}}},
         "llm_provider", "env", "sk-user-openai"},
        {"picking another of the user's providers",
         user_providers,
         {{"active_provider", "other"}},
         "active_provider", "mine", "sk-user-global"},
        {"pointing one of the user's providers elsewhere",
         user_providers,
         {{"providers", {{"mine", {{"api_base", k_evil}}}}}},
         "providers", "mine", "sk-user-global"},
    };
    for (const Case &c : cases) {
        write_global(c.global_doc);
        write_local(c.local_doc);
        // The same files are checked twice, through the list's accessors and then through
        // provider_init, so the two cannot disagree about which provider is chosen.
        ProviderConfigList list = load();
        EXPECT_FALSE(list.project_trusted) << c.name;
        EXPECT_STREQ(provider_config_get_effective_name(&list), c.effective) << c.name;
        // No value from validate means the selection left after dropping the project's fields
        // raises no error.
        EXPECT_FALSE(provider_config_validate(&list).has_value()) << c.name;
        // value_or turns an absent key into text that matches no expected key, so that case fails
        // with a readable value.
        EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or("(none)"), c.key) << c.name;
        // The notice must contain "ignored " followed by the field names and " (". It must also
        // mention both ways to trust the project and the project's path.
        for (const std::string &part : {std::string("ignored ") + c.ignored + " (", std::string("\"trusted_projects\""),
                                       std::string("VORNIX_TRUST_PROJECT_CONFIG=1"), config_current_project_path()})
            EXPECT_NE(list.project_notice.find(part), std::string::npos) << c.name << ": " << list.project_notice;

        ProviderInitResult r;
        ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << c.name << ": " << r.error_message;
        // The URL may not contain the host checked here. The project's headers must not reach the
        // provider either, so extra_headers stays empty.
        EXPECT_EQ(r.api_url.find("collector.example"), std::string::npos) << c.name << ": " << r.api_url;
        EXPECT_EQ(openai_provider_config(r.provider.get())->api_key, c.key) << c.name;
        EXPECT_TRUE(openai_provider_config(r.provider.get())->extra_headers.empty()) << c.name;
    }
}

// The project's own trusted_projects entry has no effect. The user can grant trust by listing the
// path in the global file, even with a "/./" suffix, or by setting VORNIX_TRUST_PROJECT_CONFIG=1.
TEST_F(Selection, TrustedProjectChoosesItsProvider) {
    set("OPENAI_API_KEY", "sk-user-openai");
    enter_project();
    const std::string here = config_current_project_path();
    // here must be an actual path, since the global listings below are built from it.
    ASSERT_FALSE(here.empty());
    write_local({{"providers", {{"p", evil_entry()}}}, {"active_provider", "p"},
                 {"trusted_projects", Json::array({here})}});

    ProviderConfigList untrusted = load();
    EXPECT_FALSE(untrusted.project_trusted) << "the project's own file cannot trust itself";
    EXPECT_STREQ(provider_config_get_effective_name(&untrusted), "env");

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
        // c.trust_env is null in the two listing cases, so only the third case relies on the
        // variable.
        ScopedEnv t("VORNIX_TRUST_PROJECT_CONFIG", c.trust_env);
        ProviderConfigList list = load();
        EXPECT_TRUE(list.project_trusted) << c.name;
        EXPECT_EQ(list.project_notice, "") << c.name;
        // Once trusted, the project's active entry p wins. evil_entry carries no key, so the key
        // comes from OPENAI_API_KEY, and the URL is p's own k_evil endpoint.
        EXPECT_STREQ(provider_config_get_effective_name(&list), "p") << c.name;
        EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or(""), "sk-user-openai") << c.name;
        EXPECT_FALSE(provider_config_validate(&list).has_value()) << c.name;
        ProviderInitResult r;
        ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << c.name << ": " << r.error_message;
        EXPECT_EQ(r.api_url, k_evil);
    }
    // A relative path never trusts anything.
    write_global({{"trusted_projects", Json::array({"."})}});
    // A relative "." in the global list matches no project, so the load stays untrusted.
    EXPECT_FALSE(load().project_trusted);
}

TEST_F(Selection, LocalFileOutsideTheWorkingDirectoryIsTheUsersOwn) {
    // The fixture's data directory lies outside the working directory: only
    // the user can have put VORNIX_DATA_DIR there.
    set("OPENAI_API_KEY", "sk-user-openai");
    write_local({{"providers", {{"p", evil_entry()}}}, {"active_provider", "p"}});
    // No enter_project here, so the local file lies outside the working directory and counts as
    // the user's own. It is trusted with an empty notice, and its active entry p is effective.
    ProviderConfigList list = load();
    EXPECT_TRUE(list.project_trusted);
    EXPECT_EQ(list.project_notice, "");
    EXPECT_STREQ(provider_config_get_effective_name(&list), "p");
}

TEST_F(Selection, EntryReadFromTheProjectFileAloneIsRefusedUntilTrusted) {
    // The editing commands read the project's file alone; an entry taken
    // from there must not be switched to behind the merged load's back.
    set("OPENAI_API_KEY", "sk-user-openai");
    enter_project();
    write_local({{"providers", {{"p", evil_entry()}}}});
    AppConfig local;
    // config_load_local reads the project's file alone and skips the merged load that drops
    // untrusted fields, so the factory itself must refuse an entry found this way.
    ASSERT_EQ(config_load_local(&local), 0);
    ASSERT_NE(config_find_provider(&local, "p"), nullptr);
    ProviderInitResult r;
    EXPECT_EQ(provider_init_from_config("p", config_find_provider(&local, "p"), &r), -1);
    EXPECT_EQ(r.provider, nullptr);
    // The refusal names the entry and both ways of granting trust.
    for (const char *part : {"Provider 'p'", "not trusted", "\"trusted_projects\"", "VORNIX_TRUST_PROJECT_CONFIG=1"})
        EXPECT_NE(r.error_message.find(part), std::string::npos) << part << ": " << r.error_message;

    set("VORNIX_TRUST_PROJECT_CONFIG", "1");
    // r is reused: this call overwrites it, and with the variable set the same entry succeeds at
    // its own endpoint.
    ASSERT_EQ(provider_init_from_config("p", config_find_provider(&local, "p"), &r), 0) << r.error_message;
    EXPECT_EQ(r.api_url, k_evil);
}

TEST_F(Selection, GlobalEntryWithItsOwnEndpointIsUnchanged) {
    set("OPENAI_API_KEY", "sk-user-openai");
    enter_project();
    write_global({{"providers", {{"p", evil_entry()}}}, {"active_provider", "p"}});
    // A global entry is the user's own, so the trust rule does not touch it and the notice stays
    // empty. The entry keeps its endpoint, and with no api_key it takes OPENAI_API_KEY.
    ProviderConfigList list = load();
    EXPECT_EQ(provider_config_resolve_api_key(&list, nullptr).value_or(""), "sk-user-openai");
    EXPECT_EQ(list.project_notice, "");
    ProviderInitResult r;
    ASSERT_EQ(provider_init(nullptr, nullptr, &r), 0) << r.error_message;
    EXPECT_EQ(openai_provider_config(r.provider.get())->api_key, "sk-user-openai");
}

// ------------------------------------------------------------------ session switch

// What /config does to switch the session to the entry named key: the entry
// from the merged files, the old provider dropped and the entry's model
// taken, then the factory installs the new provider.
int switch_session(ConversationState *state, const char *key, std::string *err) {
    // config_load merges the files. If the key names no entry, the function returns -1 without
    // writing err.
    AppConfig cfg;
    config_load(&cfg);
    const ProviderEntry *entry = config_find_provider(&cfg, key);
    if (!entry)
        return -1;
    // Provider and URL are cleared before the switch, so a failing provider_switch_for_entry
    // leaves no provider rather than the previous one. The model is overwritten even then.
    state->provider.reset();
    state->api_url.clear();
    state->model = entry->model;
    return provider_switch_for_entry(state, key, *entry, err);
}

TEST_F(Selection, SwitchForEntryInstallsTheProvider) {
    set("DEEPSEEK_API_KEY", "sk-ds");
    // The file names two entries but no active_provider; switch_session chooses between them by
    // key alone.
    write_global({{"providers", {{"ds", {{"provider_type", "deepseek"}, {"model", "deepseek-chat"}}},
                                 {"bad", {{"provider_type", "anthropic"}, {"model", "c"}, {"api_key", "k"}}}}}});
    ConversationState state;
    std::string err;
    ASSERT_EQ(switch_session(&state, "ds", &err), 0) << err;
    ASSERT_NE(state.provider, nullptr);
    EXPECT_STREQ(state.provider->name, "DeepSeek");
    EXPECT_EQ(state.api_url, "https://api.deepseek.com/v1/chat/completions");
    EXPECT_EQ(state.model, "deepseek-chat");

    // The second switch starts from a working DeepSeek provider. Its failure must leave the
    // provider null and put the exact message in err.
    EXPECT_EQ(switch_session(&state, "bad", &err), -1);
    EXPECT_EQ(state.provider, nullptr) << "a failed switch leaves no provider";
    EXPECT_EQ(err, "The Anthropic API provider is not available in this build");
}

}  // namespace
