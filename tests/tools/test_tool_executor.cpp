#include "tools/tool_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/conversation_state.hpp"
#include "providers/provider.hpp"
#include "support/scoped_env.hpp"
#include "tools/tool_definitions.hpp"

namespace {

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string error_of(const Json &r) {
    auto it = r.find("error");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A state in a private working directory, with the environment the checks
// read cleared.
struct ExecutorTest : ::testing::Test {
    ConversationState state;
    std::string dir;
    ScopedEnv no_disable{"VORNIX_DISABLE_TOOLS", nullptr};
    ScopedEnv no_subagent{"VORNIX_IS_SUBAGENT", nullptr};
    ScopedEnv redact_on{"VORNIX_REDACT_SECRETS", nullptr};
    void SetUp() override {
        char tmpl[] = "/tmp/vornix-exec-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        conversation_state_init(&state);
        state.working_dir = dir;
        set_runtime_disabled_tools(nullptr);
    }
    void TearDown() override {
        set_runtime_disabled_tools(nullptr);
        conversation_state_destroy(&state);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
    }
};

TEST_F(ExecutorTest, UnknownAndNotCarriedToolsGetTheUnknownResult) {
    const char *names[] = {"NoSuchTool", "read", "TodoWrite", "Subagent", "ViewImage", "apply_patch",
                           "web_search", "mcp_fs_read_file"};
    for (const char *name : names) {
        Json r = execute_tool(name, Json::object(), &state);
        EXPECT_EQ(r, Json({{"error", "Unknown tool"}})) << name;
        EXPECT_EQ(execute_tool(name, Json::object(), nullptr), Json({{"error", "Unknown tool"}})) << name;
    }
    EXPECT_EQ(error_of(execute_tool("", Json::object(), &state)), "Unknown tool");
    EXPECT_EQ(error_of(execute_tool(nullptr, Json::object(), &state)), "Unknown tool");
}

TEST_F(ExecutorTest, ArgumentsAreCheckedBeforeAndByTheHandler) {
    struct Case {
        const char *tool;
        Json input;
        const char *error_part;  // expected within the error text
    };
    const Case cases[] = {
        {"Sleep", Json::object(), "Missing or invalid 'duration'"},
        {"Sleep", Json(), "Missing or invalid 'duration'"},  // no arguments at all: an empty object
        {"Sleep", Json({{"duration", "3"}}), "Missing or invalid 'duration'"},
        {"Sleep", Json::array({1}), "expected a JSON object"},
        {"Read", Json("a.txt"), "expected a JSON object"},
        {"Read", Json::object(), "file_path"},
        {"Read", Json({{"file_path", 12}}), "file_path"},
        {"Write", Json({{"file_path", "x.txt"}}), "content"},
        {"Write", Json({{"file_path", "x.txt"}, {"content", 5}}), "content"},
        {"Edit", Json({{"file_path", "x.txt"}, {"old_string", "a"}}), "new_string"},
        {"Glob", Json({{"pattern", true}}), "pattern"},
        {"Grep", Json::object(), "pattern"},
        {"Bash", Json({{"command", Json::array({"ls"})}}), "command"},
    };
    for (const Case &c : cases) {
        Json r = execute_tool(c.tool, c.input, &state);
        std::string err = error_of(r);
        EXPECT_NE(err.find(c.error_part), std::string::npos) << c.tool << " " << c.input.dump() << " -> " << r.dump();
    }
    EXPECT_FALSE(file_exists(dir + "/x.txt"));
}

TEST_F(ExecutorTest, PlanModeIsEnforcedAtDispatch) {
    state.plan_mode = 1;
    std::string target = dir + "/plan.txt";
    Json r = execute_tool("Write", Json({{"file_path", target}, {"content", "x"}}), &state);
    EXPECT_EQ(error_of(r).rfind("ERROR: Tool 'Write' is not available in planning mode.", 0), 0u) << r.dump();
    EXPECT_FALSE(file_exists(target));
    r = execute_tool("Bash", Json({{"command", "touch '" + target + "'"}}), &state);
    EXPECT_NE(error_of(r).find("planning mode"), std::string::npos);
    EXPECT_FALSE(file_exists(target));
    EXPECT_EQ(is_tool_allowed("Write", &state), 0);
    EXPECT_EQ(is_tool_allowed("Bash", &state), 0);

    // Reading stays possible.
    write("r.txt", "hello\n");
    r = execute_tool("Read", Json({{"file_path", dir + "/r.txt"}}), &state);
    EXPECT_EQ(error_of(r), "");
    EXPECT_EQ(is_tool_allowed("Read", &state), 1);

    state.plan_mode = 0;
    r = execute_tool("Write", Json({{"file_path", target}, {"content", "x"}}), &state);
    EXPECT_EQ(error_of(r), "") << r.dump();
    EXPECT_TRUE(file_exists(target));
}

TEST_F(ExecutorTest, DisabledListsAreEnforcedAtDispatch) {
    {
        ScopedEnv env("VORNIX_DISABLE_TOOLS", " sleep ,Bash");
        EXPECT_EQ(execute_tool("Sleep", Json({{"duration", 0}}), &state),
                  Json({{"error", "This tool has been disabled in settings"}}));
        EXPECT_EQ(error_of(execute_tool("Bash", Json({{"command", "true"}}), nullptr)),
                  "This tool has been disabled in settings");
        EXPECT_EQ(is_tool_allowed("Sleep", &state), 0);
        // The session's own list decides alone.
        state.disabled_tools = "Glob";
        EXPECT_EQ(execute_tool("Sleep", Json({{"duration", 0}}), &state)["status"], "success");
        EXPECT_EQ(is_tool_allowed("Sleep", &state), 1);
        EXPECT_EQ(error_of(execute_tool("Glob", Json({{"pattern", "*"}}), &state)),
                  "This tool has been disabled in settings");
        EXPECT_EQ(is_tool_allowed("Glob", &state), 0);
        state.disabled_tools.clear();
    }
    set_runtime_disabled_tools("GREP");
    EXPECT_EQ(error_of(execute_tool("Grep", Json({{"pattern", "x"}}), &state)),
              "This tool has been disabled in settings");
    set_runtime_disabled_tools(nullptr);
    EXPECT_EQ(error_of(execute_tool("Grep", Json({{"pattern", "x"}}), &state)), "");
}

struct NamedProvider : Provider {
    explicit NamedProvider(const char *n) { name = n; }
    void call_api(ConversationState *, ApiCallResult *) override {}
    std::string endpoint() const override { return "http://127.0.0.1:1/"; }
};

TEST_F(ExecutorTest, AllowedMeansOfferedToThisProviderNow) {
    for (const char *name : {"Sleep", "Read", "Bash", "Write", "Edit", "MultiEdit", "Glob", "Grep"})
        EXPECT_EQ(is_tool_allowed(name, &state), 1) << name;
    for (const char *name : {"read", "ViewImage", "Subagent", "TodoWrite", "web_search", "shell", "", "X"})
        EXPECT_EQ(is_tool_allowed(name, &state), 0) << name;
    EXPECT_EQ(is_tool_allowed(nullptr, &state), 0);
    EXPECT_EQ(is_tool_allowed("Read", nullptr), 1);

    // The Codex-dialect provider is sent the Codex set, which this build does
    // not carry: the main tools were never offered to it.
    state.provider = provider_handle(std::make_unique<NamedProvider>("OpenAI Subscription"));
    EXPECT_EQ(is_tool_allowed("Read", &state), 0);
    state.provider = provider_handle(std::make_unique<NamedProvider>("OpenAI Responses API"));
    EXPECT_EQ(is_tool_allowed("Read", &state), 1);
}

TEST_F(ExecutorTest, SubagentModeKeepsRunningTheCarriedTools) {
    ScopedEnv sub("VORNIX_IS_SUBAGENT", "yes");
    EXPECT_EQ(error_of(execute_tool("Subagent", Json({{"prompt", "x"}}), &state)), "Unknown tool");
    EXPECT_EQ(is_tool_allowed("Subagent", &state), 0);
    EXPECT_EQ(execute_tool("Sleep", Json({{"duration", 0}}), &state)["status"], "success");
}

// A secret that reaches a result by any road is masked before the model sees
// it: here a file name found by Glob, which does no redaction of its own.
TEST_F(ExecutorTest, ResultsAreRedactedCentrally) {
    const std::string secret = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
    write(secret + ".txt", "x");
    write("my_api_key=supersecretvalue42", "x");
    Json r = execute_tool("Glob", Json({{"pattern", "*"}}), &state);
    ASSERT_EQ(error_of(r), "") << r.dump();
    std::string text = r.dump();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("supersecretvalue42"), std::string::npos) << text;
    EXPECT_NE(text.find("ghp_01...wxyz.txt"), std::string::npos) << text;
    EXPECT_EQ(r["total_matches"], 2);

    {
        ScopedEnv off("VORNIX_REDACT_SECRETS", "off");
        r = execute_tool("Glob", Json({{"pattern", "*"}}), &state);
        EXPECT_NE(r.dump().find(secret), std::string::npos);
    }
}

TEST(ResultRedaction, WalksEveryStringButLeavesImageDataAlone) {
    ScopedEnv redact_on("VORNIX_REDACT_SECRETS", nullptr);
    const std::string token = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string masked = "ghp_01...wxyz";
    Json r = Json::parse(R"({"content_type":"image","file_path":"/x/)" + token + R"(.png",
        "base64_data":")" + token + R"(","nested":{"list":["a )" + token + R"(",1,null,["db_password=hunter2secret"]]},
        "url":"data:image/png;base64,)" + token + R"(","count":3})");
    ASSERT_FALSE(r.is_discarded());
    tool_result_redact(r);
    EXPECT_EQ(r["base64_data"], token);
    EXPECT_EQ(r["url"], "data:image/png;base64," + token);
    EXPECT_EQ(r["file_path"], "/x/" + masked + ".png");
    EXPECT_EQ(r["nested"]["list"][0], "a " + masked);
    EXPECT_EQ(r["nested"]["list"][1], 1);
    EXPECT_EQ(r["nested"]["list"][3][0], "db_password=***");
    EXPECT_EQ(r["count"], 3);

    // base64_data is only exempt in an image result; "content" only in a binary one.
    Json plain = {{"base64_data", token}, {"content", token}};
    tool_result_redact(plain);
    EXPECT_EQ(plain["base64_data"], masked);
    EXPECT_EQ(plain["content"], masked);
    Json binary = {{"content_type", "binary"}, {"content", token}};
    tool_result_redact(binary);
    EXPECT_EQ(binary["content"], token);
}

TEST_F(ExecutorTest, SleepTakesWholeSecondsAndStopsOnInterrupt) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_tool("Sleep", Json({{"duration", -5}}), &state), Json({{"status", "success"}, {"duration", 0}}));
    EXPECT_EQ(execute_tool("Sleep", Json({{"duration", 0.9}}), &state)["duration"], 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_tool("Sleep", Json({{"duration", 1.7}}), nullptr), Json({{"status", "success"}, {"duration", 1}}));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(1800));

    // The flag, not thread cancellation, ends a long wait promptly.
    std::thread setter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.interrupt_requested = 1;
    });
    t0 = std::chrono::steady_clock::now();
    Json r = execute_tool("Sleep", Json({{"duration", 30}}), &state);
    took = std::chrono::steady_clock::now() - t0;
    setter.join();
    EXPECT_EQ(r, Json({{"error", "Operation interrupted by user"}}));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// Any call other than Read ends a run of identical reads, so the repeated-read
// warning counts only an unbroken run.
TEST_F(ExecutorTest, ReadGuardIsResetByOtherTools) {
    write("g.txt", "same\n");
    Json args = {{"file_path", dir + "/g.txt"}};
    execute_tool("Read", args, &state);
    execute_tool("Read", args, &state);
    Json third = execute_tool("Read", args, &state);
    EXPECT_TRUE(third.contains("warning")) << third.dump();

    execute_tool("Sleep", Json({{"duration", 0}}), &state);
    execute_tool("Read", args, &state);
    execute_tool("Read", args, &state);
    EXPECT_EQ(execute_tool("Grep", Json({{"pattern", "zzz-none"}}), &state).contains("error"), false);
    Json again = execute_tool("Read", args, &state);
    EXPECT_FALSE(again.contains("warning")) << again.dump();
}

// execute_tool keeps no state of its own: several tool threads may run it at
// once while the settings thread replaces the disabled list.
TEST_F(ExecutorTest, ConcurrentCallsAndSettings) {
    write("c.txt", "content\n");
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    // Neither list the settings thread switches between names Glob or Sleep,
    // so every call must succeed and find the file, whatever it sees.
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < 20; i++) {
                bool ok = false;
                if (t == 0) {
                    Json r = execute_tool("Glob", Json({{"pattern", "*.txt"}}), &state);
                    ok = r.is_object() && !r.contains("error") && r.dump().find("c.txt") != std::string::npos;
                } else if (t == 1) {
                    Json r = execute_tool("Sleep", Json({{"duration", 0}}), &state);
                    ok = r.is_object() && !r.contains("error");
                } else {
                    ok = is_tool_allowed("Glob", &state) != 0;
                }
                if (!ok)
                    failures[t]++;
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 50; i++)
            set_runtime_disabled_tools(i % 2 ? "Bash" : "Write, Edit");
    });
    for (std::thread &th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

} // namespace
