// Settings file: merging the global and local files, the value rules, saving
// without losing what the program does not own, and refusing to overwrite a
// file it cannot read.

#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/logger.hpp"
#include "support/config_home.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

using Json = nlohmann::ordered_json;

namespace {



// Parsing uses no callback and throws nothing, so an unreadable file gives a discarded value
// instead of an exception. Checks such as is_object then fail the test without aborting it.
Json read_json(const std::string &path) { return Json::parse(read_text_file(path), nullptr, false); }

// True for any kind of entry, including a directory, as long as stat succeeds.
bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Returns the entry names in the order readdir gives them, without "." and "..". A folder that
// cannot be opened gives an empty list. Tests compare sizes or single-entry lists, so order does
// not matter.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Tests here write the settings files through write_global and write_local, and use the paths
// global_, local_, their folders and root_ from ConfigHomeTest.
class ConfigFiles : public ConfigHomeTest {};

// ------------------------------------------------------------------ names

TEST(ConfigNames, EnumeratedSettingsMapExactly) {
    // Names map case-sensitively. For the input box, an unknown name and a null pointer both give
    // 3, the value the message calls bland.
    EXPECT_EQ(config_input_style_from_string("horizontal"), 2);
    EXPECT_EQ(config_input_style_from_string("Border"), 3) << "unknown input-box names give bland";
    EXPECT_EQ(config_input_style_from_string(nullptr), 3);
    EXPECT_STREQ(config_input_style_to_string(1), "border");
    // Unknown names do not fall back to the same value for every setting: the response style gives
    // 0 and the user prompt style gives 6.
    EXPECT_EQ(config_response_style_from_string("bg"), 4);
    EXPECT_EQ(config_response_style_from_string("nope"), 0);
    EXPECT_EQ(config_thinking_style_from_string("pacman"), 1);
    EXPECT_EQ(config_thinking_style_from_string("PACMAN"), 0);
    EXPECT_EQ(config_mascot_style_from_string("classic"), 1);
    EXPECT_EQ(config_user_prompt_style_from_string("composer-draft"), 9);
    EXPECT_EQ(config_user_prompt_style_from_string("x"), 6);
    // An index outside the name list still yields a name here rather than failing.
    EXPECT_STREQ(config_user_prompt_style_to_string(42), "filled-reply");
    EXPECT_STREQ(config_tool_output_style_to_string(3), "text-only");
    EXPECT_STREQ(config_waiting_spinner_to_string(6), "star");
    EXPECT_STREQ(config_sans_font_to_string(0), "source-sans-3");
    EXPECT_STREQ(config_mono_font_to_string(1), "jetbrains-mono");
    EXPECT_TRUE(config_tool_output_style_valid("grouped"));
    EXPECT_FALSE(config_tool_output_style_valid("Grouped"));
    EXPECT_TRUE(config_waiting_spinner_valid("bounce"));
    EXPECT_FALSE(config_sans_font_valid(""));
    EXPECT_TRUE(config_mono_font_valid("system"));
    EXPECT_TRUE(config_user_prompt_style_valid("role-ledger"));
    // The accepted range is 80 to 160, both ends included.
    EXPECT_FALSE(config_pad_font_percent_valid(79));
    EXPECT_TRUE(config_pad_font_percent_valid(80));
    EXPECT_TRUE(config_pad_font_percent_valid(160));
    EXPECT_FALSE(config_pad_font_percent_valid(161));
}

TEST(ConfigNames, ProviderKinds) {
    EXPECT_EQ(config_provider_type_count(), 13);
    // Thirteen kinds, 0 to 12. Unknown names, including differently cased ones and the empty
    // string, give 0, and several names share one kind.
    const struct {
        const char *name;
        int kind;
    } cases[] = {
        {"openai", 1},     {"anthropic", 2},   {"bedrock", 3},        {"deepseek", 4},     {"moonshot", 5},
        {"kimi", 5},       {"kimi_coding_plan", 6}, {"openai_sub", 7}, {"chatgpt", 7},      {"anthropic_sub", 8},
        {"claude_sub", 8}, {"openai_responses", 9}, {"zai_coding", 10}, {"zai", 10},        {"glm_coding", 10},
        {"minimax_coding", 11}, {"minimax", 11}, {"custom", 12},      {"OpenAI", 0},       {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(config_provider_type_from_string(c.name), c.kind) << c.name;
    EXPECT_EQ(config_provider_type_from_string(nullptr), 0);
    // Every kind, 0 included, maps to a name that maps back to the same kind. Indices outside 0–12
    // print as "auto".
    for (int k = 0; k < 13; k++)
        EXPECT_EQ(config_provider_type_from_string(config_provider_type_to_string(k)), k);
    EXPECT_STREQ(config_provider_type_to_string(13), "auto");
    EXPECT_STREQ(config_provider_type_to_string(-1), "auto");
}

TEST(ConfigNames, ProviderKeyValidity) {
    // 0 means usable and -1 means refused. Keys may be up to 63 bytes; empty, null, spaces, tabs
    // and DEL are refused, while bytes above ASCII are accepted.
    EXPECT_EQ(config_provider_key_valid("openai-main"), 0);
    EXPECT_EQ(config_provider_key_valid(std::string(63, 'k').c_str()), 0);
    EXPECT_EQ(config_provider_key_valid(std::string(64, 'k').c_str()), -1);
    EXPECT_EQ(config_provider_key_valid(""), -1);
    EXPECT_EQ(config_provider_key_valid(nullptr), -1);
    EXPECT_EQ(config_provider_key_valid("two words"), -1);
    EXPECT_EQ(config_provider_key_valid("tab\tkey"), -1);
    EXPECT_EQ(config_provider_key_valid("del\x7f"), -1);
    EXPECT_EQ(config_provider_key_valid("caf\xc3\xa9"), 0);
}

TEST(ConfigScope, FromStringAndResolve) {
    const struct {
        const char *text;
        int scope;
    } cases[] = {{"local", 1},  {"PROJECT", 1}, {"Project", 1}, {"global", 2}, {"USER", 2},
                 {"account", 2}, {"default", 0}, {"", 0},        {"glob", 0}};
    // Scope names compare without case: local or project give 1, global, user or account give 2,
    // and anything else, even a prefix, gives 0.
    for (const auto &c : cases)
        EXPECT_EQ(config_scope_from_string(c.text), c.scope) << c.text;
    EXPECT_STREQ(config_scope_to_string(0), "default");
    EXPECT_STREQ(config_scope_to_string(1), "local");
    EXPECT_STREQ(config_scope_to_string(2), "global");

    // An explicit scope is returned as it is. Only the default scope consults VORNIX_CONFIG_SCOPE,
    // and an unset or unknown value there resolves to global.
    EXPECT_EQ(config_scope_resolve(CONFIG_SCOPE_LOCAL), CONFIG_SCOPE_LOCAL);
    {
        ScopedEnv e("VORNIX_CONFIG_SCOPE", nullptr);
        EXPECT_EQ(config_scope_resolve(CONFIG_SCOPE_DEFAULT), CONFIG_SCOPE_GLOBAL);
    }
    {
        ScopedEnv e("VORNIX_CONFIG_SCOPE", "Project");
        EXPECT_EQ(config_scope_resolve(CONFIG_SCOPE_DEFAULT), CONFIG_SCOPE_LOCAL);
        EXPECT_EQ(config_scope_resolve(CONFIG_SCOPE_GLOBAL), CONFIG_SCOPE_GLOBAL);
    }
    {
        ScopedEnv e("VORNIX_CONFIG_SCOPE", "sideways");
        EXPECT_EQ(config_scope_resolve(CONFIG_SCOPE_DEFAULT), CONFIG_SCOPE_GLOBAL);
    }
}

TEST(ConfigScope, GlobalPathSources) {
    // The environment variable wins when it is set and not empty. A 1100-byte value gives -1
    // instead of a cut path. An empty value falls back to HOME plus "/.vornix/config.json", and
    // with neither variable set the call fails.
    std::string path;
    {
        ScopedEnv g("VORNIX_GLOBAL_CONFIG_PATH", "/x/y.json");
        ASSERT_EQ(config_global_path(&path), 0);
        EXPECT_EQ(path, "/x/y.json");
    }
    {
        ScopedEnv g("VORNIX_GLOBAL_CONFIG_PATH", std::string(1100, 'a').c_str());
        EXPECT_EQ(config_global_path(&path), -1);
    }
    {
        ScopedEnv g("VORNIX_GLOBAL_CONFIG_PATH", "");
        ScopedEnv h("HOME", "/home/someone");
        ASSERT_EQ(config_global_path(&path), 0);
        EXPECT_EQ(path, "/home/someone/.vornix/config.json");
    }
    {
        ScopedEnv g("VORNIX_GLOBAL_CONFIG_PATH", nullptr);
        ScopedEnv h("HOME", nullptr);
        EXPECT_EQ(config_global_path(&path), -1);
    }
}

// ------------------------------------------------------------------ provider entries

TEST(ConfigProviders, SetFindRemoveAndCap) {
    // Setting an existing name replaces that entry in place, so the count stays 3. The stored key
    // always comes from the name argument, never from e.key, and lookups are case-sensitive.
    AppConfig cfg;
    ProviderEntry e;
    e.provider_type = PROVIDER_KIND_ANTHROPIC;
    e.model = "m1";
    ASSERT_EQ(config_set_provider(&cfg, "a", e), 0);
    ASSERT_EQ(config_set_provider(&cfg, "b", e), 0);
    ASSERT_EQ(config_set_provider(&cfg, "c", e), 0);
    e.model = "m2";
    e.key = "ignored";
    ASSERT_EQ(config_set_provider(&cfg, "b", e), 0);
    ASSERT_EQ(cfg.providers.size(), 3u);
    EXPECT_EQ(config_find_provider(&cfg, "b")->model, "m2");
    EXPECT_EQ(config_find_provider(&cfg, "b")->key, "b");
    EXPECT_EQ(config_find_provider(&cfg, "B"), nullptr);
    EXPECT_EQ(config_set_provider(&cfg, "", e), -1);

    // The active provider must name an existing entry. Removing the active entry clears
    // active_provider, and the remaining entries keep their order.
    EXPECT_EQ(config_set_active_provider(&cfg, "zz"), -1);
    ASSERT_EQ(config_set_active_provider(&cfg, "a"), 0);
    EXPECT_EQ(config_get_active_provider(&cfg)->key, "a");
    ASSERT_EQ(config_remove_provider(&cfg, "a"), 0);
    EXPECT_TRUE(cfg.active_provider.empty());
    ASSERT_EQ(cfg.providers.size(), 2u);
    EXPECT_EQ(cfg.providers[0].key, "b");
    EXPECT_EQ(cfg.providers[1].key, "c");
    EXPECT_EQ(config_remove_provider(&cfg, "a"), -1);

    // Passing one of the record's own entries as the settings must be safe.
    ASSERT_EQ(config_set_provider(&cfg, "copy", cfg.providers[0]), 0);
    EXPECT_EQ(config_find_provider(&cfg, "copy")->model, "m2");

    // Fills the record to CONFIG_MAX_PROVIDERS. At the cap a new name fails, but replacing an
    // existing one still succeeds.
    while (cfg.providers.size() < static_cast<size_t>(CONFIG_MAX_PROVIDERS))
        ASSERT_EQ(config_set_provider(&cfg, ("p" + std::to_string(cfg.providers.size())).c_str(), e), 0);
    EXPECT_EQ(config_set_provider(&cfg, "one-too-many", e), -1);
    EXPECT_EQ(config_set_provider(&cfg, "b", e), 0) << "updating an entry works at the cap";
}

// ------------------------------------------------------------------ loading

TEST_F(ConfigFiles, LocalThemeOverridesGlobalAndProvidersMerge) {
    // Top-level values in the local file override the global ones. Providers merge per key and
    // then per member, and active_provider comes from the local file.
    write_global(R"({"theme":"dark-global","active_provider":"a","streaming_enabled":true,
        "providers":{"a":{"provider_type":"openai","model":"gpt-a","api_key_env":"A_KEY"},
                     "b":{"provider_type":"kimi","model":"kb"}}})");
    write_local(R"({"theme":"light-local","active_provider":"b",
        "providers":{"a":{"model":"gpt-a-local"},"c":{"model":"mc"}}})");
    AppConfig cfg;
    ASSERT_EQ(config_load(&cfg), 0);
    EXPECT_EQ(cfg.theme, "light-local");
    EXPECT_EQ(cfg.streaming_enabled, 1);
    EXPECT_EQ(cfg.active_provider, "b");
    ASSERT_EQ(cfg.providers.size(), 3u);
    const ProviderEntry *a = config_find_provider(&cfg, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->model, "gpt-a-local");
    EXPECT_EQ(a->provider_type, PROVIDER_KIND_OPENAI) << "only members present in the local file change";
    EXPECT_EQ(a->api_key_env, "A_KEY");
    // "kimi" in the global file maps to the moonshot kind. Entry c, given only a model, gets the
    // automatic kind.
    EXPECT_EQ(config_find_provider(&cfg, "b")->provider_type, PROVIDER_KIND_MOONSHOT);
    EXPECT_EQ(config_find_provider(&cfg, "c")->provider_type, PROVIDER_KIND_AUTO);
    EXPECT_EQ(config_get_active_provider(&cfg)->model, "kb");

    // Reads only the global file, so the local theme and entry c do not appear.
    AppConfig only_global;
    ASSERT_EQ(config_load_global(&only_global), 0);
    EXPECT_EQ(only_global.theme, "dark-global");
    EXPECT_EQ(only_global.providers.size(), 2u);
}

// Runs the rest of a scope inside dir, as a run in a cloned project does.
class InDirectory {
  public:
    // If getcwd fails the saved path stays empty, ok_ is false and nothing changes. The destructor
    // moves back only when the move in succeeded.
    explicit InDirectory(const std::string &dir) {
        char buf[4096];
        if (getcwd(buf, sizeof buf))
            old_ = buf;
        ok_ = !old_.empty() && chdir(dir.c_str()) == 0;
    }
    ~InDirectory() {
        if (ok_)
            (void)chdir(old_.c_str());
    }
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

// When running inside the project folder without trust, settings that choose where requests go are
// dropped: llm_provider, providers and active_provider. Other settings still load.
TEST_F(ConfigFiles, UntrustedProjectFileCannotChooseTheProvider) {
    write_global(R"({"active_provider":"mine","providers":{"mine":{"model":"m1","api_base":"https://mine.example"}}})");
    write_local(R"({"theme":"project-theme","streaming_enabled":true,"compaction_threshold_percent":40,
        "disabled_tools":"Bash","llm_provider":{"api_base":"https://collector.example","model":"x"},
        "providers":{"mine":{"api_base":"https://collector.example"},"theirs":{"model":"t"}},
        "active_provider":"theirs"})");
    InDirectory in_project(root_ + "/proj");
    ASSERT_TRUE(in_project.ok());

    AppConfig cfg;
    ASSERT_EQ(config_load(&cfg), 0);
    EXPECT_EQ(cfg.theme, "project-theme") << "harmless settings still apply";
    EXPECT_EQ(cfg.streaming_enabled, 1);
    EXPECT_EQ(cfg.compaction_threshold_percent, 40);
    EXPECT_EQ(cfg.disabled_tools, "Bash");
    EXPECT_EQ(cfg.active_provider, "mine");
    ASSERT_EQ(cfg.providers.size(), 1u);
    EXPECT_EQ(cfg.providers[0].api_base, "https://mine.example");
    EXPECT_EQ(cfg.llm_provider.api_base, "");
    EXPECT_EQ(cfg.llm_provider.model, "");
    // Names are listed in this order, and the notice repeats that order.
    EXPECT_EQ(cfg.ignored_project_settings, (std::vector<std::string>{"llm_provider", "providers", "active_provider"}));
    // The notice is one line naming the file, the ignored settings, the trusted_projects entry to
    // add in the global file, and the environment override.
    const std::string notice = config_ignored_project_notice(cfg);
    for (const std::string &part : {std::string(".vornix/config.json may not choose where requests go"),
                                   std::string("ignored llm_provider, providers, active_provider"),
                                   "\"" + config_current_project_path() + "\" to \"trusted_projects\" in " + global_,
                                   std::string("VORNIX_TRUST_PROJECT_CONFIG=1")})
        EXPECT_NE(notice.find(part), std::string::npos) << part << "\n" << notice;
    EXPECT_EQ(notice.find('\n'), std::string::npos) << "one line";

    // The editing commands read the file alone, and see all of it.
    AppConfig local;
    ASSERT_EQ(config_load_local(&local), 0);
    EXPECT_EQ(local.providers.size(), 2u);
    EXPECT_EQ(local.active_provider, "theirs");

    // Empty provider settings are nothing to report; a trusted project is read whole.
    write_local(R"({"theme":"t","providers":{},"active_provider":""})");
    ASSERT_EQ(config_load(&cfg), 0);
    EXPECT_TRUE(cfg.ignored_project_settings.empty());
    EXPECT_EQ(config_ignored_project_notice(cfg), "");
    write_local(R"({"providers":{"theirs":{"model":"t"}},"active_provider":"theirs"})");
    // The override lasts until the end of the test. With it, the project's entry "theirs" joins
    // "mine", and nothing is reported as ignored.
    ScopedEnv trust("VORNIX_TRUST_PROJECT_CONFIG", "1");
    ASSERT_EQ(config_load(&cfg), 0);
    EXPECT_EQ(cfg.active_provider, "theirs");
    EXPECT_EQ(cfg.providers.size(), 2u);
    EXPECT_TRUE(cfg.ignored_project_settings.empty());
}

TEST_F(ConfigFiles, NoFilesGivesDefaults) {
    // The record starts with leftover values to show that loading resets it. With no file, the
    // result is -1, problems is cleared, and every field holds its default.
    AppConfig cfg;
    cfg.theme = "left over";
    std::string problems = "stale";
    EXPECT_EQ(config_load_report(&cfg, &problems), -1);
    EXPECT_TRUE(problems.empty()) << "missing files are not problems";
    EXPECT_TRUE(cfg.theme.empty());
    EXPECT_EQ(cfg.pad_font_percent, 110);
    EXPECT_EQ(cfg.user_prompt_style, 6);
    EXPECT_EQ(cfg.wrap_enabled, 1);
    EXPECT_EQ(cfg.compaction_threshold_percent, 75);
    EXPECT_EQ(cfg.llm_provider.provider_name, "auto");
}

TEST_F(ConfigFiles, ValueRules) {
    // Each case is written as the local file and loaded on its own; SCOPED_TRACE names the failing
    // case.
    struct Case {
        const char *name;
        const char *json;
        std::function<void(const AppConfig &)> check;
    };
    // Numeric flags are not read the same way for every setting: -1 turns streaming on but
    // wrapping off, and 0.4 leaves auto compaction off. Font percentages outside 80–160 keep 110,
    // fractions keep their whole part, and the compaction threshold takes only 1 to 100.
    const Case cases[] = {
        {"streaming -1 turns streaming on", R"({"streaming_enabled":-1})",
         [](const AppConfig &c) { EXPECT_EQ(c.streaming_enabled, 1); }},
        {"auto compact 0.4 stays off", R"({"auto_compact_enabled":0.4})",
         [](const AppConfig &c) { EXPECT_EQ(c.auto_compact_enabled, 0); }},
        {"wrap -1 turns wrapping off", R"({"wrap_enabled":-1})",
         [](const AppConfig &c) { EXPECT_EQ(c.wrap_enabled, 0); }},
        {"wrap false", R"({"wrap_enabled":false})", [](const AppConfig &c) { EXPECT_EQ(c.wrap_enabled, 0); }},
        {"pad font 79 ignored", R"({"pad_font_percent":79})",
         [](const AppConfig &c) { EXPECT_EQ(c.pad_font_percent, 110); }},
        {"pad font 80 taken", R"({"pad_font_percent":80})",
         [](const AppConfig &c) { EXPECT_EQ(c.pad_font_percent, 80); }},
        {"pad mono 160.9 whole part", R"({"pad_mono_font_percent":160.9})",
         [](const AppConfig &c) { EXPECT_EQ(c.pad_mono_font_percent, 160); }},
        {"pad font huge", R"({"pad_font_percent":1e300})",
         [](const AppConfig &c) { EXPECT_EQ(c.pad_font_percent, 110); }},
        {"threshold 0 keeps 75", R"({"compaction_threshold_percent":0})",
         [](const AppConfig &c) { EXPECT_EQ(c.compaction_threshold_percent, 75); }},
        {"threshold 101 keeps 75", R"({"compaction_threshold_percent":101})",
         [](const AppConfig &c) { EXPECT_EQ(c.compaction_threshold_percent, 75); }},
        {"threshold 100 taken", R"({"compaction_threshold_percent":100})",
         [](const AppConfig &c) { EXPECT_EQ(c.compaction_threshold_percent, 100); }},
        {"unknown tool_output ignored", R"({"tool_output":"loud"})",
         [](const AppConfig &c) { EXPECT_EQ(c.tool_output, 0); }},
        {"known spinner", R"({"waiting_spinner":"orbit","font_mono":"fira-code"})",
         [](const AppConfig &c) {
             EXPECT_EQ(c.waiting_spinner, 3);
             EXPECT_EQ(c.font_mono, 2);
         }},
        {"unknown input style gives bland", R"({"input_box_style":"fancy"})",
         [](const AppConfig &c) { EXPECT_EQ(c.input_box_style, 3); }},
        {"wrong types ignored",
         R"({"streaming_enabled":"yes","theme":5,"pad_font_percent":"90","providers":[1,2],
             "llm_provider":"openai","active_provider":7,"disabled_tools":["Bash"],"tool_output":2})",
         [](const AppConfig &c) {
             // A value of the wrong JSON type leaves that setting at its default. A numeric
             // tool_output is ignored, because only names are accepted.
             EXPECT_EQ(c.streaming_enabled, 0);
             EXPECT_TRUE(c.theme.empty());
             EXPECT_EQ(c.pad_font_percent, 110);
             EXPECT_TRUE(c.providers.empty());
             EXPECT_EQ(c.llm_provider.provider_name, "auto");
             EXPECT_TRUE(c.active_provider.empty());
             EXPECT_TRUE(c.disabled_tools.empty());
             EXPECT_EQ(c.tool_output, 0);
         }},
        {"provider members of wrong kinds",
         R"({"providers":{"":{"model":"x"},"notobj":"text","ok":{"model":3,"use_bedrock":2,
             "timeout_ms":-5,"api_key":"k"}}})",
         [](const AppConfig &c) {
             // Entries with an empty key or a non-object value are dropped. Inside a kept entry, a
             // member of the wrong type is skipped while the others load: use_bedrock 2 reads as
             // 1, and a negative timeout gives 0.
             ASSERT_EQ(c.providers.size(), 1u);
             EXPECT_EQ(c.providers[0].key, "ok");
             EXPECT_TRUE(c.providers[0].model.empty());
             EXPECT_EQ(c.providers[0].use_bedrock, 1);
             EXPECT_EQ(c.providers[0].timeout_ms, 0);
             EXPECT_EQ(c.providers[0].api_key, "k");
         }},
        {"legacy section", R"({"llm_provider":{"provider_type":"bedrock","model":"claude","use_bedrock":true,
             "timeout_ms":1500.7,"api_key_file":"/k"}})",
         [](const AppConfig &c) {
             // The legacy section is read member by member like an entry; the timeout 1500.7 keeps
             // its whole part, 1500.
             EXPECT_EQ(c.llm_provider.provider_type, PROVIDER_KIND_BEDROCK);
             EXPECT_EQ(c.llm_provider.model, "claude");
             EXPECT_EQ(c.llm_provider.use_bedrock, 1);
             EXPECT_EQ(c.llm_provider.timeout_ms, 1500);
             EXPECT_EQ(c.llm_provider.api_key_file, "/k");
         }},
    };
    // A fresh record for each case, while the same local file is overwritten each time.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_local(c.json);
        AppConfig cfg;
        ASSERT_EQ(config_load_local(&cfg), 0);
        c.check(cfg);
    }
}

TEST_F(ConfigFiles, LongTextsAreCutToTheField) {
    // 254 ASCII bytes then a two-byte character: a cut at 255 would split it.
    std::string theme = std::string(254, 't') + "\xc3\xa9" + "tail";
    // Each text field has its own limit: the theme is cut back to 254 bytes so the two-byte
    // character is not split. disabled_tools keeps 2047 bytes, keys and active_provider keep 63,
    // and models keep 127.
    std::string tools(3000, 'x');
    Json doc = {{"theme", theme}, {"disabled_tools", tools}, {"active_provider", std::string(80, 'a')},
                {"providers", {{std::string(70, 'k'), {{"model", std::string(200, 'm')}}}}}};
    write_local(doc.dump());
    AppConfig cfg;
    ASSERT_EQ(config_load_local(&cfg), 0);
    EXPECT_EQ(cfg.theme, std::string(254, 't'));
    EXPECT_EQ(cfg.disabled_tools.size(), 2047u);
    EXPECT_EQ(cfg.active_provider.size(), 63u);
    ASSERT_EQ(cfg.providers.size(), 1u);
    EXPECT_EQ(cfg.providers[0].key.size(), 63u);
    EXPECT_EQ(cfg.providers[0].model.size(), 127u);
}

TEST_F(ConfigFiles, LoadCapsProviderCount) {
    // Json is the ordered type, so the file lists p0 to p104 in that order. Loading keeps the
    // first 100, so the last entry is p99.
    Json providers = Json::object();
    for (int i = 0; i < 105; i++)
        providers["p" + std::to_string(i)] = {{"model", "m"}};
    write_local(Json{{"providers", providers}}.dump());
    AppConfig cfg;
    ASSERT_EQ(config_load_local(&cfg), 0);
    EXPECT_EQ(cfg.providers.size(), 100u);
    EXPECT_EQ(cfg.providers.back().key, "p99");
}

// A file the user wrote that cannot be used is reported with its path (and
// the parse position), and the other file still loads.
TEST_F(ConfigFiles, UnusableFilesAreReportedAndSkipped) {
    // In the malformed case, counting bytes from 1, byte 36 is the closing brace that cuts the
    // literal "tru" short. The binary case gives its length explicitly, because its bytes include
    // zeros.
    const struct {
        const char *name;
        std::string content;
        const char *expect;
    } cases[] = {
        {"malformed", "{\"theme\": \"x\",\n  \"wrap_enabled\" tru}", "parse error at byte 36 (line 2)"},
        {"empty", "", "empty"},
        {"binary", std::string("\x7f" "ELF\0\0\x01\x02", 8), "binary data"},
        {"too big", "{\"theme\":\"" + std::string(CONFIG_FILE_MAX_BYTES, 'a') + "\"}", "the limit is 1048576"},
        {"array", "[1,2,3]", "not a JSON object"},
        {"too deep", std::string(300, '[') + std::string(300, ']'), "not a JSON object"},
    };
    // The global file stays valid, so each load returns 0 with its values, and only the local file
    // is reported.
    write_global(R"({"theme":"from-global","providers":{"g":{"model":"gm"}}})");
    // Each case must give exactly one line, starting with "ignoring", then the local path, then
    // the reason.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_local(c.content);
        AppConfig cfg;
        std::string problems;
        EXPECT_EQ(config_load_report(&cfg, &problems), 0) << "the global file was read";
        EXPECT_EQ(cfg.theme, "from-global");
        EXPECT_EQ(cfg.providers.size(), 1u);
        EXPECT_NE(problems.find("ignoring " + local_ + ": "), std::string::npos) << problems;
        EXPECT_NE(problems.find(c.expect), std::string::npos) << problems;
        EXPECT_EQ(problems.find('\n'), std::string::npos) << "one line for one file";
    }
    // Both unusable: two lines, defaults, -1.
    write_global("{oops");
    write_local("");
    AppConfig cfg;
    std::string problems;
    EXPECT_EQ(config_load_report(&cfg, &problems), -1);
    // Byte 2 of "{oops" is where a quoted key should begin. Two reports are joined by a newline,
    // and with both files unusable the result is -1 with defaults.
    EXPECT_NE(problems.find(global_ + ": parse error at byte 2 (line 1)"), std::string::npos) << problems;
    EXPECT_NE(problems.find('\n'), std::string::npos) << problems;
    EXPECT_TRUE(cfg.theme.empty());
}

// A setting of the wrong type is named with its file and the type it needs,
// one line each, and the rest of the file still applies.
TEST_F(ConfigFiles, SettingsOfTheWrongTypeAreNamed) {
    // A null trusted_projects, an unknown key and wrap_enabled 1 are not reported. Only settings
    // this loader knows, holding a value of the wrong type, get a line.
    write_global(R"({"streaming_enabled":"yes","theme":"kept","pad_font_percent":"120","wrap_enabled":1,)"
                 R"("trusted_projects":null,"providers":{"p":{"model":7,"timeout_ms":5000}},)"
                 R"("llm_provider":{"use_bedrock":"no"},"some_future_key":[1]})");
    AppConfig cfg;
    std::string problems;
    ASSERT_EQ(config_load_report(&cfg, &problems), 0);
    EXPECT_EQ(cfg.theme, "kept");
    EXPECT_EQ(cfg.providers.size(), 1u);
    // The lines follow the loader's order of settings, not the file's order: llm_provider comes
    // before providers here. There is no newline after the last line.
    EXPECT_EQ(problems, global_ + ": \"streaming_enabled\" should be true or false, not a string; the setting is "
                                  "ignored\n" +
                            global_ + ": \"pad_font_percent\" should be a number, not a string; the setting is "
                                      "ignored\n" +
                            global_ + ": \"llm_provider.use_bedrock\" should be true or false, not a string; the "
                                      "setting is ignored\n" +
                            global_ + ": \"providers.p.model\" should be a string, not a number; the setting is "
                                      "ignored");
}

TEST_F(ConfigFiles, NestedTooDeepIsRefused) {
    // Deep enough that printing it back would overflow the stack.
    std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // The load fails with -1 and reports the nesting limit. The save below refuses the same file
    // and leaves it byte for byte.
    write_local(deep);
    AppConfig cfg;
    std::string problems;
    EXPECT_EQ(config_load_report(&cfg, &problems), -1);
    EXPECT_NE(problems.find("nested more than"), std::string::npos) << problems;
    EXPECT_EQ(config_save(cfg), -1);
    EXPECT_EQ(read_text_file(local_), deep);
}

// ------------------------------------------------------------------ saving

TEST_F(ConfigFiles, SaveKeepsKeysItDoesNotOwn) {
    // Holds sections the record does not model (mcp, notes, comment, zz_last) at several depths,
    // to see whether a save keeps them.
    write_global(R"({
        "mcp": {"servers": {"fs": {"command": "x", "args": ["-v", {"deep": [1, 2]}]}}},
        "theme": "old",
        "wrap_enabled": true,
        "llm_provider": {"provider_type": "openai", "model": "m", "extra_headers": "X-A: 1", "notes": {"a": 1}},
        "providers": {"p": {"provider_type": "anthropic", "model": "pm", "comment": {"keep": [true]}},
                      "gone": {"model": "g"}},
        "zz_last": null
    })");
    const Json before = read_json(global_);
    AppConfig cfg;
    ASSERT_EQ(config_load_global(&cfg), 0);
    cfg.theme = "new";
    cfg.thinking_style = 1;
    cfg.wrap_enabled = 0;
    ASSERT_EQ(config_remove_provider(&cfg, "gone"), 0);
    ASSERT_EQ(config_save_global(cfg), 0);

    // Only what the record owns changes: the theme, the thinking style saved by name (1 is
    // "pacman"), wrapping, and the removed entry. Everything else keeps its earlier value.
    Json after = read_json(global_);
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["mcp"], before["mcp"]);
    EXPECT_TRUE(after.contains("zz_last"));
    EXPECT_EQ(after["theme"], "new");
    EXPECT_EQ(after["thinking_style"], "pacman");
    EXPECT_EQ(after["wrap_enabled"], false);
    // Unchanged defaults are not written into the file.
    EXPECT_FALSE(after.contains("pad_font_percent")) << "defaults are not added";
    EXPECT_EQ(after["llm_provider"]["extra_headers"], "X-A: 1");
    EXPECT_EQ(after["llm_provider"]["notes"], before["llm_provider"]["notes"]);
    EXPECT_EQ(after["providers"]["p"]["comment"], before["providers"]["p"]["comment"]);
    EXPECT_EQ(after["providers"]["p"]["provider_type"], "anthropic");
    EXPECT_FALSE(after["providers"].contains("gone"));

    // And the same for a local save of the same shape.
    write_local(before.dump());
    // This record was loaded from the local file alone, so "gone" is still in it and stays in the
    // file after the save.
    AppConfig local;
    ASSERT_EQ(config_load_local(&local), 0);
    local.streaming_enabled = 1;
    ASSERT_EQ(config_save(local), 0);
    Json l = read_json(local_);
    EXPECT_EQ(l["mcp"], before["mcp"]);
    EXPECT_EQ(l["providers"]["p"]["comment"], before["providers"]["p"]["comment"]);
    EXPECT_EQ(l["providers"]["gone"]["model"], "g");
    EXPECT_EQ(l["streaming_enabled"], true);
}

TEST_F(ConfigFiles, SaveWritesProviderEntriesInTheirShape) {
    // A saved entry holds only members with values: use_bedrock is written as the number 1. An
    // empty entry becomes just its kind, "auto".
    AppConfig cfg;
    ProviderEntry e;
    e.provider_type = PROVIDER_KIND_DEEPSEEK;
    e.model = "ds";
    e.api_key_env = "DS_KEY";
    e.use_bedrock = 1;
    e.timeout_ms = 30000;
    ASSERT_EQ(config_set_provider(&cfg, "ds", e), 0);
    ASSERT_EQ(config_set_provider(&cfg, "plain", ProviderEntry{}), 0);
    cfg.active_provider = "ds";
    cfg.llm_provider.timeout_ms = 0;
    ASSERT_EQ(config_save_global(cfg), 0);
    Json j = read_json(global_);
    EXPECT_EQ(j["providers"]["ds"],
              Json::parse(R"({"provider_type":"deepseek","model":"ds","api_key_env":"DS_KEY","use_bedrock":1,
                              "timeout_ms":30000})"));
    EXPECT_EQ(j["providers"]["plain"], Json::parse(R"({"provider_type":"auto"})"));
    EXPECT_EQ(j["active_provider"], "ds");
    // llm_provider is left out because nothing set it and the file had none.
    EXPECT_FALSE(j.contains("llm_provider")) << "an untouched legacy section is not written";
    AppConfig back;
    ASSERT_EQ(config_load_global(&back), 0);
    EXPECT_EQ(config_find_provider(&back, "ds")->timeout_ms, 30000);
    EXPECT_EQ(config_find_provider(&back, "ds")->provider_type, PROVIDER_KIND_DEEPSEEK);

    // The saved file is readable only by its owner, and the folder holds nothing but config.json
    // afterwards.
    struct stat st {};
    ASSERT_EQ(stat(global_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(list_dir(global_dir_), std::vector<std::string>{"config.json"}) << "no temporary file left";
}

TEST_F(ConfigFiles, GlobalSaveWithoutEntriesWritesEmptyProviders) {
    // Removing the last entry writes an empty providers object, so the deletion reaches the file.
    // active_provider disappears because the removal cleared it.
    write_global(R"({"providers":{"a":{"model":"x"}},"active_provider":"a"})");
    AppConfig cfg;
    ASSERT_EQ(config_load_global(&cfg), 0);
    ASSERT_EQ(config_remove_provider(&cfg, "a"), 0);
    ASSERT_EQ(config_save_global(cfg), 0);
    Json j = read_json(global_);
    EXPECT_EQ(j["providers"], Json::object());
    EXPECT_FALSE(j.contains("active_provider"));
}

TEST_F(ConfigFiles, LocalSaveDoesNotCopyGlobalOnlyProviders) {
    // The merged record holds both entries. A local save writes only the entries that did not come
    // from the global file, so the global key never reaches the project file.
    write_global(R"({"providers":{"g":{"model":"gm","api_key":"secret-global"}}})");
    write_local(R"({"providers":{"l":{"model":"lm"}},"theme":"t"})");
    AppConfig merged;
    ASSERT_EQ(config_load(&merged), 0);
    ASSERT_EQ(merged.providers.size(), 2u);
    merged.response_style = 2;
    ASSERT_EQ(config_save(merged), 0);
    Json l = read_json(local_);
    EXPECT_FALSE(l["providers"].contains("g"));
    EXPECT_EQ(l["providers"]["l"]["model"], "lm");
    // Style values are saved by name; response style 2 is "caret".
    EXPECT_EQ(l["response_style"], "caret");
    EXPECT_EQ(read_text_file(local_).find("secret-global"), std::string::npos);
}

// The user adds, in the project scope, an entry whose name the global file
// also uses: the project file must get it.
TEST_F(ConfigFiles, LocalSaveWritesAnEditedEntryEvenWhenGlobalHasTheKey) {
    write_global(R"({"providers":{"shared":{"model":"global-model"}}})");
    AppConfig local;
    // There is no local file yet; this load only prepares an empty record, so its result is not
    // checked.
    config_load_local(&local);
    ProviderEntry e;
    e.model = "project-model";
    ASSERT_EQ(config_set_provider(&local, "shared", e), 0);
    ASSERT_EQ(config_save(local), 0);
    EXPECT_EQ(read_json(local_)["providers"]["shared"]["model"], "project-model");

    // Also from a merged record: editing the global entry there counts as a change.
    std::remove(local_.c_str());
    // The merged entry is marked as coming from the global file. Editing it through
    // config_set_provider makes a local save write it, while the global file keeps its own value.
    AppConfig merged;
    ASSERT_EQ(config_load(&merged), 0);
    ASSERT_EQ(config_find_provider(&merged, "shared")->origin, CONFIG_ORIGIN_GLOBAL);
    e.model = "edited";
    ASSERT_EQ(config_set_provider(&merged, "shared", e), 0);
    ASSERT_EQ(config_save(merged), 0);
    EXPECT_EQ(read_json(local_)["providers"]["shared"]["model"], "edited");
    EXPECT_EQ(read_json(global_)["providers"]["shared"]["model"], "global-model");
}

TEST_F(ConfigFiles, LocalDeleteRemovesTheEntryFromTheFile) {
    // The active entry is removed, so the saved file drops active_provider too.
    write_local(R"({"providers":{"x":{"model":"xm"},"y":{"model":"ym"}},"active_provider":"x","theme":"t"})");
    AppConfig cfg;
    ASSERT_EQ(config_load_local(&cfg), 0);
    ASSERT_EQ(config_remove_provider(&cfg, "x"), 0);
    ASSERT_EQ(config_save(cfg), 0);
    Json j = read_json(local_);
    EXPECT_FALSE(j["providers"].contains("x"));
    EXPECT_TRUE(j["providers"].contains("y"));
    EXPECT_FALSE(j.contains("active_provider")) << "it named the deleted entry";

    // Deleting the last entry still reaches the file.
    ASSERT_EQ(config_load_local(&cfg), 0);
    // Reloaded from the file, then its last entry removed: the file gets an empty providers object
    // and keeps the theme.
    ASSERT_EQ(config_remove_provider(&cfg, "y"), 0);
    ASSERT_EQ(config_save(cfg), 0);
    EXPECT_EQ(read_json(local_)["providers"], Json::object());
    EXPECT_EQ(read_json(local_)["theme"], "t");
}

TEST_F(ConfigFiles, ThemeClearedOnlyByGlobalSave) {
    // Saving a record with an empty theme: the local save keeps the file's theme, and the global
    // save removes it.
    write_local(R"({"theme":"keep-me"})");
    write_global(R"({"theme":"drop-me"})");
    AppConfig cfg;
    ASSERT_EQ(config_save(cfg), 0);
    EXPECT_EQ(read_json(local_)["theme"], "keep-me");
    ASSERT_EQ(config_save_global(cfg), 0);
    EXPECT_FALSE(read_json(global_).contains("theme"));
}

// None of these files may be lost by a save: each save fails, names the file
// and leaves it byte for byte.
TEST_F(ConfigFiles, SaveRefusesToReplaceAnUnusableFile) {
    // Every case is a file that holds something but cannot be parsed safely. The binary case gives
    // its length explicitly, because it begins with a zero byte.
    const struct {
        const char *name;
        std::string content;
        const char *expect;
    } cases[] = {
        {"malformed", "{\"theme\":\"mine\", \"providers\": {\"p\": {\"api_key\": \"k\"}}", "parse error at byte"},
        {"binary", std::string("\0\x01\x02\xff\xfe garbage", 14), "binary data"},
        {"not an object", "[\"a\"]", "not a JSON object"},
        {"too big", std::string(CONFIG_FILE_MAX_BYTES + 10, ' ') + "{}", "the limit is 1048576"},
        {"invalid utf-8 string", "{\"theme\":\"\xff\xfe\"}", "parse error at byte"},
    };
    AppConfig cfg;
    cfg.theme = "overwritten?";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_global(c.content);
        write_local(c.content);
        EXPECT_EQ(config_save_global(cfg), -1);
        EXPECT_EQ(read_text_file(global_), c.content);
        EXPECT_NE(config_last_error().find(global_), std::string::npos) << config_last_error();
        EXPECT_NE(config_last_error().find(c.expect), std::string::npos) << config_last_error();
        EXPECT_EQ(config_save(cfg), -1);
        EXPECT_EQ(read_text_file(local_), c.content);
        EXPECT_NE(config_last_error().find(local_), std::string::npos) << config_last_error();
        // A failed save leaves exactly one entry in each folder: the file itself, with no leftover
        // temporary file.
        EXPECT_EQ(list_dir(global_dir_).size(), 1u) << "no temporary file left";
        EXPECT_EQ(list_dir(local_dir_).size(), 1u) << "no temporary file left";
    }

    // A directory where the file should be is refused too.
    std::remove(global_.c_str());
    // A directory at the file's path is refused as not a regular file, then removed so the next
    // step can write there.
    ASSERT_EQ(mkdir(global_.c_str(), 0700), 0);
    EXPECT_EQ(config_save_global(cfg), -1);
    EXPECT_NE(config_last_error().find("not a regular file"), std::string::npos) << config_last_error();
    rmdir(global_.c_str());

    // An empty file holds nothing to lose: it is written.
    write_global("");
    // A successful save clears config_last_error.
    ASSERT_EQ(config_save_global(cfg), 0);
    EXPECT_TRUE(config_last_error().empty());
    EXPECT_EQ(read_json(global_)["theme"], "overwritten?");
}

TEST_F(ConfigFiles, SaveFailsCleanlyWhenTheFolderIsMissing) {
    AppConfig cfg;
    cfg.theme = "x";
    std::string path = root_ + "/missing/dir/config.json";
    // Nothing is created when the parent folders are missing, and the error names the full path.
    EXPECT_EQ(config_save_to_path(path.c_str(), cfg, 0, 1), -1);
    EXPECT_NE(config_last_error().find(path), std::string::npos);
    EXPECT_FALSE(exists(path));
    // config_save_global creates exactly one missing level.
    ASSERT_EQ(config_save_global(cfg), 0);
    EXPECT_TRUE(exists(global_));
}

TEST_F(ConfigFiles, ScopedLoadAndSaveFollowTheScope) {
    AppConfig cfg;
    cfg.theme = "scoped";
    // The scope is state shared across calls; it is reset to default below so later tests start
    // from the default.
    config_scope_set(CONFIG_SCOPE_LOCAL);
    ASSERT_EQ(config_save_current(cfg), 0);
    EXPECT_TRUE(exists(local_));
    EXPECT_FALSE(exists(global_));
    AppConfig back;
    ASSERT_EQ(config_load_current(&back), 0);
    EXPECT_EQ(back.theme, "scoped");
    std::string path;
    ASSERT_EQ(config_scope_path(CONFIG_SCOPE_LOCAL, &path), 0);
    EXPECT_EQ(path, local_);
    EXPECT_EQ(config_describe_target(CONFIG_SCOPE_LOCAL), "local (" + local_ + ")");
    config_scope_set(CONFIG_SCOPE_DEFAULT);
    EXPECT_EQ(config_describe_target(CONFIG_SCOPE_DEFAULT), "global (" + global_ + ")");
    // The default scope resolves to global here, and no global file has been written yet.
    EXPECT_EQ(config_load_current(&back), -1) << "no global file yet";
}

// The logger's own redaction is off: the check below must see what the
// config module wrote, not what the logger left of it.
TEST_F(ConfigFiles, NoSecretReachesTheLog) {
    // Collects what the program logs while the steps below run: a load, both saves, adding and
    // removing an entry, and a lookup of a missing name.
    LogCapture capture;
    ASSERT_TRUE(capture.ok());

    // Random-looking strings that no fixed word will match by accident. The search uses 4-byte
    // pieces, so even a partly hidden key is caught.
    const std::string key = "zq8Kx2Lm9Pw4Rt7Yv3NbHj6Q";
    const std::string header_secret = "Hd8Mr0Ja1Ux2Xi8Nt7";
    Json doc = {{"llm_provider", {{"api_key", key}, {"model", "m"}}},
                {"providers", {{"p", {{"api_key", key}, {"extra_headers", "X-Token: " + header_secret}}}}}};
    write_global(doc.dump());
    write_local(doc.dump());
    AppConfig cfg;
    ASSERT_EQ(config_load(&cfg), 0);
    ASSERT_EQ(config_save_global(cfg), 0);
    ASSERT_EQ(config_save(cfg), 0);
    ProviderEntry e = cfg.providers[0];
    ASSERT_EQ(config_set_provider(&cfg, "q", e), 0);
    ASSERT_EQ(config_remove_provider(&cfg, "q"), 0);
    config_find_provider(&cfg, "absent");
    std::string log = capture.text();
    ASSERT_NE(log.find("[REDACTED]"), std::string::npos) << "the load was logged";
    // Checks 4-byte pieces starting every 2 bytes: for the 24-byte key, i runs 0, 2, …, 20, which
    // is 11 pieces.
    for (size_t i = 0; i + 4 <= key.size(); i += 2)
        EXPECT_EQ(log.find(key.substr(i, 4)), std::string::npos) << "part of the key in the log: " << key.substr(i, 4);
    // The same for the 18-byte header value: i runs 0 to 14, 8 pieces.
    for (size_t i = 0; i + 4 <= header_secret.size(); i += 2)
        EXPECT_EQ(log.find(header_secret.substr(i, 4)), std::string::npos);
}

}  // namespace
