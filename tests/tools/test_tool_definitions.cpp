#include "tools/tool_definitions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "providers/api_builder.hpp"
#include "app/config_command.hpp"
#include "core/conversation_state.hpp"
#include "providers/openai_messages.hpp"
#include "providers/provider.hpp"
#include "support/scoped_env.hpp"

namespace {

std::vector<std::string> names_of(const Json &tools) {
    std::vector<std::string> names;
    for (const Json &entry : tools)
        names.push_back(tool_definition_name(entry));
    return names;
}

// A state and a clean environment for every test: the catalogue reads the
// environment at each call.
struct CatalogueTest : ::testing::Test {
    ConversationState state;
    ScopedEnv no_disable{"VORNIX_DISABLE_TOOLS", nullptr};
    ScopedEnv no_subagent{"VORNIX_IS_SUBAGENT", nullptr};
    ScopedEnv no_upload{"VORNIX_ENABLE_UPLOAD_IMAGE", nullptr};
    ScopedEnv no_explore{"VORNIX_EXPLORE_MODE", nullptr};
    void SetUp() override {
        conversation_state_init(&state);
        set_runtime_disabled_tools(nullptr);
    }
    void TearDown() override {
        set_runtime_disabled_tools(nullptr);
        conversation_state_destroy(&state);
    }
};

const std::vector<std::string> k_full = {"Sleep", "Read", "Bash", "Write", "Edit", "MultiEdit", "Glob", "Grep",
                                         "MemoryStore", "MemoryRecall", "MemorySearch"};

TEST(ToolTable, HoldsTheTwentyEightToolsInLookupOrder) {
    const std::vector<std::string> expected = {
        "Sleep", "Bash", "Subagent", "CheckSubagentProgress", "InterruptSubagent", "Read", "Write", "Edit",
        "MultiEdit", "Glob", "Grep", "TodoWrite", "UploadImage", "ViewImage", "MemoryStore", "MemoryRecall",
        "MemorySearch", "web_search", "web_read", "apply_patch", "shell", "shell_command", "list_dir", "view_image",
        "spawn_agent", "ListMcpResources", "ReadMcpResource", "CallMcpTool"};
    ASSERT_EQ(get_num_registered_tools(), 28);
    std::vector<std::string> names;
    for (int i = 0; i < get_num_registered_tools(); i++)
        names.push_back(get_registered_tools()[i].name);
    EXPECT_EQ(names, expected);

    EXPECT_EQ(find_tool_by_name("Read"), &get_registered_tools()[5]);
    EXPECT_EQ(find_tool_by_name("read"), nullptr);  // case-sensitive
    EXPECT_EQ(find_tool_by_name("Rea"), nullptr);
    EXPECT_EQ(find_tool_by_name(""), nullptr);
    // This build carries exactly the file, search, shell and sleep tools.
    std::set<std::string> carried;
    for (int i = 0; i < get_num_registered_tools(); i++)
        if (get_registered_tools()[i].handler)
            carried.insert(get_registered_tools()[i].name);
    EXPECT_EQ(carried, std::set<std::string>(k_full.begin(), k_full.end()));
}

// Every definition text parses and has the shape services require, in both
// layouts, including the tools this build does not offer yet: a typo there
// would only show when the tool is switched on.
TEST(ToolTable, EveryDefinitionIsWellFormedInBothLayouts) {
    int defined = 0;
    for (int i = 0; i < get_num_registered_tools(); i++) {
        const ToolEntry *t = &get_registered_tools()[i];
        if (!t->definition)
            continue;
        defined++;
        for (int flat = 0; flat <= 1; flat++) {
            SCOPED_TRACE(std::string(t->name) + (flat ? " flat" : " nested"));
            Json entry = get_tool_definition(t, flat, false);
            ASSERT_TRUE(entry.is_object());
            EXPECT_EQ(entry["type"], "function");
            const Json &fn = flat ? entry : entry["function"];
            EXPECT_EQ(entry.contains("function"), !flat);
            EXPECT_EQ(fn["name"], t->name);
            ASSERT_TRUE(fn["description"].is_string());
            EXPECT_FALSE(fn["description"].get<std::string>().empty());
            const Json &params = fn["parameters"];
            ASSERT_TRUE(params.is_object());
            EXPECT_EQ(params["type"], "object");
            ASSERT_TRUE(params["properties"].is_object());
            for (auto it = params["properties"].begin(); it != params["properties"].end(); ++it) {
                EXPECT_TRUE(it.value()["type"].is_string()) << it.key();
                EXPECT_TRUE(it.value()["description"].is_string()) << it.key();
            }
            if (params.contains("required")) {
                ASSERT_TRUE(params["required"].is_array());
                for (const Json &r : params["required"])
                    EXPECT_TRUE(params["properties"].contains(r.get<std::string>())) << r;
            }
        }
    }
    EXPECT_EQ(defined, 21);  // the 28 less ViewImage and the six Codex-compatible tools
    EXPECT_TRUE(get_tool_definition(find_tool_by_name("ViewImage"), 0, false).is_null());
    EXPECT_TRUE(get_tool_definition(nullptr, 0, false).is_null());
}

TEST(ToolTable, ParametersAndWordingFollowTheLayout) {
    Json sleep = get_tool_definition(find_tool_by_name("Sleep"), 0, false)["function"];
    EXPECT_EQ(sleep["description"], "Pauses execution for specified duration (seconds)");
    EXPECT_EQ(sleep["parameters"]["properties"]["duration"]["type"], "integer");
    EXPECT_EQ(sleep["parameters"]["required"], Json::array({"duration"}));

    Json edit_nested = get_tool_definition(find_tool_by_name("Edit"), 0, false)["function"];
    Json edit_flat = get_tool_definition(find_tool_by_name("Edit"), 1, false);
    EXPECT_EQ(edit_nested["parameters"]["properties"]["replace_all"]["type"], "boolean");
    EXPECT_FALSE(edit_flat["parameters"]["properties"].contains("replace_all"));
    EXPECT_NE(edit_nested["parameters"]["properties"]["old_string"]["description"].get<std::string>().find(
                  "\\r\\n in the file is treated as \\n"),
              std::string::npos);
    EXPECT_EQ(edit_flat["parameters"]["properties"]["new_string"]["description"],
              "Replacement text. Will replace the first occurrence of old_string.");

    Json grep_nested = get_tool_definition(find_tool_by_name("Grep"), 0, false)["function"];
    Json grep_flat = get_tool_definition(find_tool_by_name("Grep"), 1, false);
    EXPECT_TRUE(grep_nested["parameters"]["properties"].contains("max_results"));
    EXPECT_FALSE(grep_flat["parameters"]["properties"].contains("max_results"));
    EXPECT_EQ(get_tool_definition(find_tool_by_name("Read"), 1, false)["description"],
              "Reads a file from the filesystem with optional line range support");

    Json todo = get_tool_definition(find_tool_by_name("TodoWrite"), 0, false)["function"]["parameters"];
    EXPECT_EQ(todo["properties"]["todos"]["items"]["properties"]["status"]["enum"],
              Json::array({"pending", "in_progress", "completed"}));
    // CheckSubagentProgress and ListMcpResources take no required parameter.
    EXPECT_FALSE(get_tool_definition(find_tool_by_name("CheckSubagentProgress"), 0, false)["function"]["parameters"]
                     .contains("required"));
}

TEST_F(CatalogueTest, NormalPlanAndSubagentModes) {
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)), k_full);
    EXPECT_EQ(names_of(get_tool_definitions(nullptr, false)), k_full);
    EXPECT_EQ(names_of(get_tool_definitions_for_responses_api(&state, false)), k_full);

    state.plan_mode = 1;
    const std::vector<std::string> plan = {"Sleep", "Read", "Glob", "Grep", "MemoryStore", "MemoryRecall",
                                           "MemorySearch"};
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)), plan);
    EXPECT_EQ(names_of(get_tool_definitions_for_responses_api(&state, false)), plan);
    state.plan_mode = 0;

    ScopedEnv sub("VORNIX_IS_SUBAGENT", "yes");
    EXPECT_EQ(tools_is_subagent(), 1);
    std::vector<std::string> names = names_of(get_tool_definitions(&state, false));
    EXPECT_EQ(names, k_full);
    for (const std::string &n : names)
        EXPECT_EQ(n.find("Subagent"), std::string::npos) << n;
}

TEST_F(CatalogueTest, LayoutsAndCacheMark) {
    Json nested = get_tool_definitions(&state, true);
    Json flat = get_tool_definitions_for_responses_api(&state, true);
    ASSERT_EQ(nested.size(), flat.size());
    for (size_t i = 0; i < nested.size(); i++) {
        EXPECT_TRUE(nested[i]["function"].is_object());
        EXPECT_TRUE(flat[i]["name"].is_string());
        // Only Sleep (and TodoWrite, not in this build) carries the mark, on the outer object.
        bool marked = nested[i]["function"]["name"] == "Sleep";
        EXPECT_EQ(nested[i].contains("cache_control"), marked) << i;
        EXPECT_EQ(flat[i].contains("cache_control"), marked) << i;
    }
    EXPECT_EQ(nested[0]["cache_control"], Json({{"type", "ephemeral"}}));
    for (const Json &e : get_tool_definitions(&state, false))
        EXPECT_FALSE(e.contains("cache_control"));
    // Nothing of the Codex-compatible set is carried by this build.
    EXPECT_EQ(get_codex_tool_definitions(), Json::array());
}

struct ListCase {
    const char *list;
    const char *name;
    int expected;
};

TEST(DisabledList, ParsingIgnoresCaseBlanksAndEmptyItems) {
    const ListCase cases[] = {
        {"Read", "Read", 1},
        {"read", "Read", 1},
        {" \tREAD\t , Bash", "Read", 1},
        {" \tREAD\t , Bash", "Bash", 1},
        {",,Glob,,", "Glob", 1},
        {"Glob", "Grep", 0},
        {"Rea", "Read", 0},
        {"Read Bash", "Read", 0},  // blanks inside an item are part of the name
        {"", "Read", 0},
        {" , ,\t", "Read", 0},
        {"Read", "", 0},
        {"MultiEdit", "Edit", 0},
    };
    for (const ListCase &c : cases)
        EXPECT_EQ(tool_list_contains(c.list, c.name), c.expected) << "'" << c.list << "' / " << c.name;
}

TEST_F(CatalogueTest, EnvironmentListRemovesToolsUnlessTheSessionHasItsOwn) {
    ScopedEnv env("VORNIX_DISABLE_TOOLS", "  read ,Bash");
    EXPECT_EQ(is_tool_disabled("Read"), 1);
    EXPECT_EQ(is_tool_disabled("Bash"), 1);
    EXPECT_EQ(is_tool_disabled("Glob"), 0);
    const std::vector<std::string> without = {"Sleep", "Write", "Edit", "MultiEdit", "Glob", "Grep",
                                              "MemoryStore", "MemoryRecall", "MemorySearch"};
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)), without);
    EXPECT_EQ(names_of(get_tool_definitions(nullptr, false)), without);

    // A per-session list decides alone.
    state.disabled_tools = "grep";
    EXPECT_EQ(is_tool_disabled_for_state("Read", &state), 0);
    EXPECT_EQ(is_tool_disabled_for_state("Grep", &state), 1);
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)),
              (std::vector<std::string>{"Sleep", "Read", "Bash", "Write", "Edit", "MultiEdit", "Glob", "MemoryStore",
                                        "MemoryRecall", "MemorySearch"}));
}

TEST_F(CatalogueTest, RuntimeListAndItsStartupRule) {
    set_runtime_disabled_tools("Glob, sleep");
    EXPECT_EQ(get_runtime_disabled_tools(), "Glob, sleep");
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)),
              (std::vector<std::string>{"Read", "Bash", "Write", "Edit", "MultiEdit", "Grep", "MemoryStore",
                                        "MemoryRecall", "MemorySearch"}));
    set_runtime_disabled_tools("");
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)), k_full);
    set_runtime_disabled_tools("Glob");
    set_runtime_disabled_tools(nullptr);
    EXPECT_EQ(is_tool_disabled("Glob"), 0);

    // Unset: the configured list stands.
    set_runtime_disabled_tools_from_config("Write");
    EXPECT_EQ(get_runtime_disabled_tools(), "Write");
    {
        // Set but empty: clears what the configuration said.
        ScopedEnv env("VORNIX_DISABLE_TOOLS", "");
        set_runtime_disabled_tools_from_config("Write");
        EXPECT_EQ(get_runtime_disabled_tools(), "");
        EXPECT_EQ(is_tool_disabled("Write"), 0);
    }
    {
        ScopedEnv env("VORNIX_DISABLE_TOOLS", "Edit");
        set_runtime_disabled_tools_from_config("Write");
        EXPECT_EQ(get_runtime_disabled_tools(), "Edit");
    }
    set_runtime_disabled_tools_from_config(nullptr);
    EXPECT_EQ(get_runtime_disabled_tools(), "");
}

TEST(DuplicateNames, FindsTheFirstRepeatInEitherLayout) {
    Json tools = Json::parse(R"([
        {"type":"function","function":{"name":"Read"}},
        {"type":"function","name":"Glob"},
        {"type":"function","function":{"description":"no name"}},
        {"type":"function","name":7},
        "junk",
        {"type":"function","name":"Bash"},
        {"type":"function","function":{"name":"Bash"}},
        {"type":"function","name":"Read"}])");
    std::optional<std::string> dup = detect_duplicate_tool_names(tools);
    ASSERT_TRUE(dup.has_value());
    EXPECT_EQ(*dup, "Bash");
    tools.erase(tools.size() - 2);
    EXPECT_EQ(detect_duplicate_tool_names(tools).value_or(""), "Read");
    tools.erase(tools.size() - 1);
    EXPECT_FALSE(detect_duplicate_tool_names(tools).has_value());
    EXPECT_FALSE(detect_duplicate_tool_names(Json::object()).has_value());
    EXPECT_FALSE(detect_duplicate_tool_names(get_tool_definitions(nullptr, true)).has_value());
}

struct NamedProvider : Provider {
    explicit NamedProvider(const char *n) { name = n; }
    void call_api(ConversationState *, ApiCallResult *) override {}
    std::string endpoint() const override { return "http://127.0.0.1:1/"; }
};

TEST_F(CatalogueTest, CatalogueKindFollowsTheProvider) {
    EXPECT_EQ(tool_catalogue_kind_for_state(nullptr), TOOL_CATALOGUE_CHAT);
    EXPECT_EQ(tool_catalogue_kind_for_state(&state), TOOL_CATALOGUE_CHAT);
    state.provider = provider_handle(std::make_unique<NamedProvider>("OpenAI"));
    EXPECT_EQ(tool_catalogue_kind_for_state(&state), TOOL_CATALOGUE_CHAT);
    state.provider = provider_handle(std::make_unique<NamedProvider>("OpenAI Responses API"));
    EXPECT_EQ(tool_catalogue_kind_for_state(&state), TOOL_CATALOGUE_RESPONSES);
    state.provider = provider_handle(std::make_unique<NamedProvider>("OpenAI Subscription"));
    EXPECT_EQ(tool_catalogue_kind_for_state(&state), TOOL_CATALOGUE_CODEX);
}

TEST_F(CatalogueTest, RegisteredWithTheRequestBuilders) {
    state.model = "m";
    tools_register();
    std::optional<Json> req = build_openai_request(&state, true);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(names_of((*req)["tools"]), k_full);
    EXPECT_TRUE((*req)["tools"][0].contains("cache_control"));

    // The catalogue is built afresh: plan mode shows in the next request.
    state.plan_mode = 1;
    std::optional<std::string> body = build_request_json_from_state(&state);
    ASSERT_TRUE(body.has_value());
    Json doc = Json::parse(*body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(names_of(doc["tools"]), (std::vector<std::string>{"Sleep", "Read", "Glob", "Grep", "MemoryStore",
                                                                  "MemoryRecall", "MemorySearch"}));

    // The settings command publishes its list process-wide through the hook.
    char tmpl[] = "/tmp/vornix-tooldefs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    {
        ScopedEnv home("HOME", root);
        ScopedEnv global("VORNIX_GLOBAL_CONFIG_PATH", root + "/config.json");
        ScopedEnv data("VORNIX_DATA_DIR", root + "/data");
        ScopedEnv scope("VORNIX_CONFIG_SCOPE", nullptr);
        std::string status;
        EXPECT_EQ(config_apply_setting(&state, "disabled_tools", "Grep", &status), 0) << status;
        EXPECT_EQ(get_runtime_disabled_tools(), "Grep");
        EXPECT_EQ(config_apply_setting(&state, "disabled_tools", "", &status), 0) << status;
        EXPECT_EQ(get_runtime_disabled_tools(), "");
    }
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);

    openai_set_tool_definitions_fn(nullptr);
    api_builder_set_tool_definitions_fn(nullptr);
}

} // namespace

TEST_F(CatalogueTest, SideRequestsOfferNoTools) {
    state.side_request = 1;
    EXPECT_TRUE(get_tool_definitions(&state, false).empty());
    EXPECT_TRUE(get_tool_definitions_for_responses_api(&state, false).empty());
    std::optional<std::string> body = build_request_json_from_state(&state);
    ASSERT_TRUE(body.has_value());
    Json doc = Json::parse(*body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_FALSE(doc.contains("tools")) << "a title or summary request must not invite tool calls";
    state.side_request = 0;
    EXPECT_EQ(names_of(get_tool_definitions(&state, false)), k_full);
}
