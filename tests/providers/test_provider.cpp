// The provider catalogue and the helpers every provider kind shares: kind
// names, catalogue rows, entry initialisation, request timeout, the
// configuration log block (which must never show any part of a key) and the
// extra-header list.

#include "providers/provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/logger.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

// Kind names are matched exactly and case-sensitively. So "OpenAI", the empty string and unknown
// words such as "gpt" all parse to auto. Several aliases (kimi, chatgpt, claude_sub, zai,
// glm_coding, minimax) parse to the same kind as their canonical name.
TEST(ProviderKinds, NamesAndAliases) {
    struct Case {
        const char *name;
        int kind;
    };
    const Case cases[] = {
        {"auto", PROVIDER_KIND_AUTO},
        {"openai", PROVIDER_KIND_OPENAI},
        {"anthropic", PROVIDER_KIND_ANTHROPIC},
        {"bedrock", PROVIDER_KIND_BEDROCK},
        {"deepseek", PROVIDER_KIND_DEEPSEEK},
        {"moonshot", PROVIDER_KIND_MOONSHOT},
        {"kimi", PROVIDER_KIND_MOONSHOT},
        {"kimi_coding_plan", PROVIDER_KIND_KIMI_CODING_PLAN},
        {"openai_sub", PROVIDER_KIND_OPENAI_SUB},
        {"chatgpt", PROVIDER_KIND_OPENAI_SUB},
        {"anthropic_sub", PROVIDER_KIND_ANTHROPIC_SUB},
        {"claude_sub", PROVIDER_KIND_ANTHROPIC_SUB},
        {"openai_responses", PROVIDER_KIND_OPENAI_RESPONSES},
        {"zai_coding", PROVIDER_KIND_ZAI_CODING},
        {"zai", PROVIDER_KIND_ZAI_CODING},
        {"glm_coding", PROVIDER_KIND_ZAI_CODING},
        {"minimax_coding", PROVIDER_KIND_MINIMAX_CODING},
        {"minimax", PROVIDER_KIND_MINIMAX_CODING},
        {"custom", PROVIDER_KIND_CUSTOM},
        {"OpenAI", PROVIDER_KIND_AUTO},
        {"", PROVIDER_KIND_AUTO},
        {"gpt", PROVIDER_KIND_AUTO},
    };
    // The loop hides the row index, so each failure is tagged with the name that was parsed.
    for (const Case &c : cases)
        EXPECT_EQ(config_provider_type_from_string(c.name), c.kind) << c.name;
    EXPECT_STREQ(config_provider_type_to_string(PROVIDER_KIND_ZAI_CODING), "zai_coding");
    // 13 is one past the last kind and -1 is below the first. Both print "auto" instead of
    // failing, which matches the count of 13 checked next.
    EXPECT_STREQ(config_provider_type_to_string(13), "auto");
    EXPECT_STREQ(config_provider_type_to_string(-1), "auto");
    // There are 13 kinds. The catalogue test walks exactly this many rows, and the index lookups
    // treat 13 as past the end.
    EXPECT_EQ(config_provider_type_count(), 13);
}

// Rows are in display order, not kind order: openai_responses sits at index 3, between anthropic
// and bedrock. A null field means the catalogue has no value. For example, bedrock and the three
// login kinds have neither a base nor a key variable.
TEST(ProviderCatalogue, RowsInCatalogueOrder) {
    struct Row {
        const char *name, *label, *base, *env;
        int oauth, needs_key;
        const char *icon;
    };
    const Row rows[] = {
        {"auto", "Auto-detect", nullptr, nullptr, 0, 0, nullptr},
        {"openai", "OpenAI API", "https://api.openai.com/v1/chat/completions", "OPENAI_API_KEY", 0, 1, "openai"},
        {"anthropic", "Anthropic API", "https://api.anthropic.com/v1/messages", "ANTHROPIC_API_KEY", 0, 1,
         "anthropic"},
        {"openai_responses", "OpenAI Responses API", "https://api.openai.com/v1/responses", "OPENAI_API_KEY", 0, 1,
         "openai"},
        {"bedrock", "AWS Bedrock", nullptr, nullptr, 0, 0, "bedrock"},
        {"deepseek", "DeepSeek", "https://api.deepseek.com/v1/chat/completions", "DEEPSEEK_API_KEY", 0, 1,
         "deepseek"},
        {"moonshot", "Moonshot / Kimi", "https://api.moonshot.ai/v1/chat/completions", "MOONSHOT_API_KEY", 0, 1,
         "moonshot"},
        {"openai_sub", "ChatGPT subscription", nullptr, nullptr, 1, 0, "openai"},
        {"anthropic_sub", "Claude subscription", nullptr, nullptr, 1, 0, "claude"},
        {"kimi_coding_plan", "Kimi Coding Plan", nullptr, nullptr, 1, 0, "kimi"},
        {"zai_coding", "Z.AI GLM Coding Plan", "https://api.z.ai/api/coding/paas/v4/chat/completions",
         "ZAI_API_KEY_CODING_PLAN", 0, 1, "zai"},
        {"minimax_coding", "MiniMax Coding Plan", nullptr, "MINIMAX_CODING_PLAN_API_KEY", 0, 1, "minimax"},
        {"custom", "Custom (OpenAI-compatible)", nullptr, "OPENAI_API_KEY", 0, 1, nullptr},
    };
    // Compares two C strings that may be null. They are equal only when both are null or both hold
    // the same text. A null against "" counts as different, so a null row really means no value.
    auto same = [](const char *a, const char *b) { return (!a && !b) || (a && b && std::string(a) == b); };
    for (int i = 0; i < 13; i++) {
        const ProviderTypeInfo *info = config_provider_type_info_at(i);
        // ASSERT ends the test at the first missing row, so the dereferences below never touch a
        // null pointer.
        ASSERT_NE(info, nullptr) << i;
        const Row &r = rows[i];
        EXPECT_STREQ(info->name, r.name) << i;
        EXPECT_STREQ(info->display_name, r.label) << r.name;
        EXPECT_TRUE(same(info->default_api_base, r.base)) << r.name;
        EXPECT_TRUE(same(info->api_key_env, r.env)) << r.name;
        EXPECT_EQ(info->uses_oauth, r.oauth) << r.name;
        EXPECT_EQ(info->needs_api_key, r.needs_key) << r.name;
        EXPECT_TRUE(same(info->icon, r.icon)) << r.name;
        // Every row's kind maps back to its name.
        EXPECT_STREQ(config_provider_type_to_string(info->kind), r.name);
        // The kind lookup must return the very pointer the index lookup gave. Both lookups
        // therefore read one shared table rather than copies.
        EXPECT_EQ(provider_type_info_for_kind(info->kind), info);
    }
    // Indices outside 0..12 on either side give null rather than being clamped to the nearest row.
    EXPECT_EQ(config_provider_type_info_at(13), nullptr);
    EXPECT_EQ(config_provider_type_info_at(-1), nullptr);
}

TEST(ProviderCatalogue, LookupByExactName) {
    const ProviderTypeInfo *responses = config_provider_type_info("openai_responses");
    ASSERT_NE(responses, nullptr);
    // Name lookup returns the row at its catalogue position, which is not its kind value. Code
    // that indexes the catalogue by kind would land on the wrong row.
    EXPECT_EQ(responses, config_provider_type_info_at(3)) << "fourth row although its kind is 9";
    EXPECT_EQ(responses->kind, PROVIDER_KIND_OPENAI_RESPONSES);
    EXPECT_EQ(config_provider_type_info(""), nullptr);
    EXPECT_EQ(config_provider_type_info(nullptr), nullptr);
    // Unlike the kind parser, this lookup accepts only canonical catalogue names. The alias "kimi"
    // parses to moonshot but finds no row here, and a name in different case finds nothing either.
    EXPECT_EQ(config_provider_type_info("kimi"), nullptr) << "aliases are not catalogue names";
    EXPECT_EQ(config_provider_type_info("Anthropic"), nullptr);
}

// Each catalogue row becomes one object with renamed fields (value, label, suggestedBase, envVar,
// oauth, needsKey, icon). The integer flags are turned into JSON booleans.
TEST(ProviderCatalogue, JsonForWizardAndWebClient) {
    Json rows = provider_catalogue_json();
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 13u);
    // Row 10 is zai_coding. Comparing its full dump pins both the key order and the exact text, so
    // reordering keys in the builder breaks this check.
    EXPECT_EQ(rows[10].dump(), "{\"value\":\"zai_coding\",\"label\":\"Z.AI GLM Coding Plan\",\"suggestedBase\":"
                               "\"https://api.z.ai/api/coding/paas/v4/chat/completions\",\"envVar\":"
                               "\"ZAI_API_KEY_CODING_PLAN\",\"oauth\":false,\"needsKey\":true,\"icon\":\"zai\"}");
    // A null catalogue base becomes JSON null, not an empty string and not a missing key.
    EXPECT_TRUE(rows[0]["suggestedBase"].is_null());
    // Row 8 is anthropic_sub, a login row, so its integer oauth flag comes out as the boolean
    // true.
    EXPECT_EQ(rows[8]["oauth"], true);
}

// Only auto, openai, openai_responses and custom may fall back to OPENAI_API_KEY; vendor kinds
// name only their own variable. Bedrock and the three login kinds have no variable, and only the
// login kinds report oauth. Auto gets OPENAI_API_KEY here even though its catalogue row has no
// variable.
TEST(ProviderKinds, KeyVariablesAndOpenAiFallback) {
    struct Case {
        int kind;
        const char *env;
        bool takes_openai_key;
        bool oauth;
    };
    const Case cases[] = {
        {PROVIDER_KIND_AUTO, "OPENAI_API_KEY", true, false},
        {PROVIDER_KIND_OPENAI, "OPENAI_API_KEY", true, false},
        {PROVIDER_KIND_OPENAI_RESPONSES, "OPENAI_API_KEY", true, false},
        {PROVIDER_KIND_CUSTOM, "OPENAI_API_KEY", true, false},
        {PROVIDER_KIND_ANTHROPIC, "ANTHROPIC_API_KEY", false, false},
        {PROVIDER_KIND_DEEPSEEK, "DEEPSEEK_API_KEY", false, false},
        {PROVIDER_KIND_MOONSHOT, "MOONSHOT_API_KEY", false, false},
        {PROVIDER_KIND_ZAI_CODING, "ZAI_API_KEY_CODING_PLAN", false, false},
        {PROVIDER_KIND_MINIMAX_CODING, "MINIMAX_CODING_PLAN_API_KEY", false, false},
        {PROVIDER_KIND_BEDROCK, nullptr, false, false},
        {PROVIDER_KIND_KIMI_CODING_PLAN, nullptr, false, true},
        {PROVIDER_KIND_OPENAI_SUB, nullptr, false, true},
        {PROVIDER_KIND_ANTHROPIC_SUB, nullptr, false, true},
    };
    for (const Case &c : cases) {
        const char *env = provider_kind_key_env(c.kind);
        // A null expectation means the function returns a null pointer, not an empty string, which
        // is why it needs a separate pointer check.
        if (c.env)
            EXPECT_STREQ(env, c.env) << c.kind;
        else
            EXPECT_EQ(env, nullptr) << c.kind;
        EXPECT_EQ(provider_kind_takes_openai_key(c.kind), c.takes_openai_key) << c.kind;
        EXPECT_EQ(provider_kind_is_oauth(c.kind), c.oauth) << c.kind;
    }
}

// Init overwrites type, name and endpoint from the catalogue, but what it does to the key fields
// depends on the kind. The entry starts with stale values so each overwrite, or its absence, is
// visible.
TEST(ProviderEntryInit, ResetsToKind) {
    ProviderEntry e;
    e.api_key = "k";
    e.api_key_env = "SOME_KEY";
    e.api_base = "https://old.example/v1";
    // The old endpoint is marked as locally set, so the test can see init clear the origin once
    // the catalogue endpoint replaces it.
    e.api_base_origin = CONFIG_ORIGIN_LOCAL;
    ASSERT_EQ(config_provider_config_init(&e, PROVIDER_KIND_DEEPSEEK), 0);
    EXPECT_EQ(e.provider_type, PROVIDER_KIND_DEEPSEEK);
    EXPECT_EQ(e.provider_name, "deepseek");
    EXPECT_EQ(e.api_base, "https://api.deepseek.com/v1/chat/completions");
    EXPECT_EQ(e.api_base_origin, CONFIG_ORIGIN_NONE) << "the endpoint is the catalogue's now";
    EXPECT_EQ(e.api_key, "k") << "a key kind keeps its key";
    EXPECT_EQ(e.api_key_env, "SOME_KEY");

    // Custom has no catalogue base, so init leaves whatever base the entry already holds.
    e.api_base = "https://mine.example/v1";
    ASSERT_EQ(config_provider_config_init(&e, PROVIDER_KIND_CUSTOM), 0);
    EXPECT_EQ(e.api_base, "https://mine.example/v1") << "no catalogue endpoint: the entry's stays";

    // Switching to a login kind clears both the key and its variable, since that kind signs in
    // without a key.
    ASSERT_EQ(config_provider_config_init(&e, PROVIDER_KIND_OPENAI_SUB), 0);
    EXPECT_EQ(e.provider_name, "openai_sub");
    EXPECT_TRUE(e.api_key.empty()) << "a login kind has no key";
    EXPECT_TRUE(e.api_key_env.empty());

    // Kind 13 is out of range and a null entry has nothing to write to. Both return -1 without
    // changing anything.
    EXPECT_EQ(config_provider_config_init(&e, 13), -1);
    EXPECT_EQ(config_provider_config_init(nullptr, PROVIDER_KIND_OPENAI), -1);
}

// The default base is an optional. Custom and the unknown kind 99 give no value at all rather than
// an empty string.
TEST(ProviderUrls, DefaultsAndEnvironment) {
    EXPECT_EQ(provider_default_base_url(PROVIDER_KIND_ANTHROPIC).value_or(""), "https://api.anthropic.com/v1/messages");
    EXPECT_FALSE(provider_default_base_url(PROVIDER_KIND_CUSTOM).has_value());
    EXPECT_FALSE(provider_default_base_url(99).has_value());

    struct Case {
        const char *openai_base, *anthropic_url, *anthropic_base, *want;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr},
        {"https://o.example", "https://a.example", "https://b.example", "https://o.example"},
        {"", "https://a.example", "https://b.example", "https://a.example"},
        {nullptr, "", "https://b.example", "https://b.example"},
    };
    // Each ScopedEnv sets its variable, or unsets it when given nullptr, for this iteration only.
    // It restores the old value at scope end, so rows cannot leak into each other.
    for (const Case &c : cases) {
        ScopedEnv a("OPENAI_API_BASE", c.openai_base);
        ScopedEnv b("ANTHROPIC_API_URL", c.anthropic_url);
        ScopedEnv d("ANTHROPIC_BASE_URL", c.anthropic_base);
        auto got = get_api_url_from_env();
        if (c.want)
            EXPECT_EQ(got.value_or("(none)"), c.want);
        else
            EXPECT_FALSE(got.has_value());
    }
}

// A valid VORNIX_HTTP_TIMEOUT_MS wins; otherwise the entry's timeout_ms is used, with negatives
// clamped to 0, and 0 when there is no entry. Valid means a plain positive decimal that fits: "0",
// "-5", "30s", "", " 100" and the overflowing number are all rejected.
TEST(ProviderTimeout, EnvironmentThenEntry) {
    struct Case {
        const char *env;
        int entry_ms;
        bool with_entry;
        int64_t want;
    };
    const Case cases[] = {
        {"120000", 5000, true, 120000},
        {"0", 5000, true, 5000},
        {"-5", 5000, true, 5000},
        {"30s", 5000, true, 5000},
        {"", 5000, true, 5000},
        {" 100", 5000, true, 5000},
        {"99999999999999999999999", 7, true, 7},
        {nullptr, 5000, true, 5000},
        {nullptr, 0, true, 0},
        {nullptr, -3, true, 0},
        {"abc", 0, false, 0},
        {"250", 0, false, 250},
    };
    for (const Case &c : cases) {
        ScopedEnv env("VORNIX_HTTP_TIMEOUT_MS", c.env);
        // A fresh entry per row; only timeout_ms is set, since that is the only field the timeout
        // reads.
        ProviderEntry e;
        e.timeout_ms = c.entry_ms;
        // Passing nullptr takes the no-entry path, where the fallback is 0 (the last two rows:
        // "abc" gives 0, "250" gives 250).
        EXPECT_EQ(provider_request_timeout_ms(c.with_entry ? &e : nullptr), c.want)
            << (c.env ? c.env : "(unset)") << " entry " << c.entry_ms;
    }
}

// A value that fails to parse is ignored, but a log line quotes it exactly.
TEST(ProviderTimeout, InvalidValueIsLogged) {
    LogCapture log;
    {
        // The inner scope restores the variable before the log is read. The capture outlives it,
        // so the warning is still there.
        ScopedEnv env("VORNIX_HTTP_TIMEOUT_MS", "30s");
        provider_request_timeout_ms(nullptr);
    }
    EXPECT_NE(log.text().find("[Provider] Ignoring invalid VORNIX_HTTP_TIMEOUT_MS='30s'"), std::string::npos);
}

// No part of a key may reach the log: only "set", its length and its source.
TEST(ProviderLogConfig, NeverShowsAnyPartOfTheKey) {
    struct Case {
        const char *key;
        const char *want;
    };
    // Keys of 8, 9 and 24 characters, including one with a dash-separated prefix. Empty and null
    // keys both print "(not set)", with no length and no source.
    const Case cases[] = {
        {"Ab3dEf7h", "[Provider]   API Key: set (8 chars, source: MY_VAR)"},
        {"Qx9Lm2Pw7", "[Provider]   API Key: set (9 chars, source: MY_VAR)"},
        {"sk-proj-Zz81Yy72Xx63Ww54", "[Provider]   API Key: set (24 chars, source: MY_VAR)"},
        {"", "[Provider]   API Key: (not set)"},
        {nullptr, "[Provider]   API Key: (not set)"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // The last argument is the bedrock flag. With 1, the block adds a "Bedrock: enabled" line,
        // as the next test shows.
        provider_log_config("Startup", "work", "openai", "gpt-x", "https://api.example/v1", c.key, "MY_VAR", 0);
        std::string text = log.text();
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
        EXPECT_NE(text.find("[Provider] === Startup ==="), std::string::npos);
        EXPECT_NE(text.find("[Provider]   Model: gpt-x"), std::string::npos);
        // Slides a 4-character window over the key and requires none of those substrings anywhere
        // in the log. "Ab3dEf7h" gives five windows, from "Ab3d" to "Ef7h". Writing the bound as i
        // + 4 <= size means empty keys run zero times instead of underflowing an unsigned
        // subtraction.
        const std::string key = c.key ? c.key : "";
        for (size_t i = 0; i + 4 <= key.size(); i++)
            EXPECT_EQ(text.find(key.substr(i, 4)), std::string::npos) << "key part " << key.substr(i, 4);
    }
}

TEST(ProviderLogConfig, DefaultsAndBedrockLine) {
    LogCapture log;
    // With every text argument null, the block falls back to defaults: the title "Provider
    // Configuration", "(default)", type auto, "(not set)" and source "unknown". The 11-character
    // key still shows only its length.
    provider_log_config(nullptr, nullptr, nullptr, nullptr, nullptr, "abcdefghijk", nullptr, 1);
    std::string text = log.text();
    for (const char *line : {"[Provider] === Provider Configuration ===", "[Provider]   Provider: (default)",
                             "[Provider]   Type: auto", "[Provider]   Model: (not set)",
                             "[Provider]   API Base: (not set)",
                             "[Provider]   API Key: set (11 chars, source: unknown)",
                             "[Provider]   Bedrock: enabled"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Headers are split on commas. Each piece is trimmed of spaces and tabs at both ends and empty
// pieces are dropped, while inner spacing is kept. Names are joined with ", ", and a piece without
// a colon makes the name text "(malformed)". Null and empty input both give no lines and "".
TEST(ProviderExtraHeaders, SplitAndNames) {
    struct Case {
        const char *text;
        std::vector<std::string> lines;
        const char *names;
    };
    const Case cases[] = {
        {"X-A: 1 ,  X-B: two", {"X-A: 1", "X-B: two"}, "X-A, X-B"},
        {"\tX-Only: v\t", {"X-Only: v"}, "X-Only"},
        {"X-A: 1,,X-B: 2", {"X-A: 1", "X-B: 2"}, "X-A, X-B"},
        {"X-A:  spaced  value ", {"X-A:  spaced  value"}, "X-A"},
        {"", {}, ""},
        {nullptr, {}, ""},
        {"bare-token-without-colon", {"bare-token-without-colon"}, "(malformed)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(provider_split_extra_headers(c.text), c.lines) << (c.text ? c.text : "(null)");
        EXPECT_EQ(provider_extra_header_names(c.text), c.names) << (c.text ? c.text : "(null)");
    }
}

// provider_handle takes the unique_ptr, and the returned handle destroys the provider when it
// leaves scope. Probe records that destruction through a caller-owned flag.
TEST(ProviderHandle, OwnsAndFrees) {
    struct Probe : Provider {
        bool *gone;
        explicit Probe(bool *g) : gone(g) {}
        // Setting the caller's flag lets the test see that destruction happened exactly when the
        // handle's scope ended, not earlier.
        ~Probe() override { *gone = true; }
        // Both overrides do nothing. They exist only so that Probe is a concrete type that can be
        // created.
        void call_api(ConversationState *, ApiCallResult *) override {}
        std::string endpoint() const override { return "x"; }
    };
    bool gone = false;
    {
        OwnedHandle<Provider> h = provider_handle(std::make_unique<Probe>(&gone));
        ASSERT_NE(h.get(), nullptr);
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);
    // A null handle must be accepted and ignored; a crash here fails the whole test binary.
    provider_free(nullptr);
}

}  // namespace
