/*
 * Exercises the request builder that turns a ConversationState into the chat request body. It
 * covers key order, message shapes per role, cache markers and the switch that turns them off, the
 * splitting of tool results into tool messages, the repair of unanswered calls, the output budget,
 * the tool catalogue hook and locking. Every fixture test starts from an initialised state with a
 * fixed model and token limit. Its build() parses the builder's text, so each test inspects a
 * document rather than a string. The last few tests use no fixture and cover the streaming
 * decision and two small helpers.
 */
#include "providers/api_builder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/logger.hpp"
#include "support/conversation_builders.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace conversation_builders;

class ApiBuilderTest : public ::testing::Test {
  protected:
    // Init runs first so the model and token limit set after it are what every build in this
    // fixture sees.
    void SetUp() override {
        conversation_state_init(&state);
        state.model = "gpt-4o";
        state.max_tokens = 16384;
    }
    // The framework calls TearDown even after a failed ASSERT in the test body, so both cleanup
    // calls run in this order for every test.
    void TearDown() override {
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    // Parsing is done without exceptions: a missing text gives a null document and unparsable text
    // a discarded one. Each also records a non-fatal failure, and the bad text is printed with it.
    Json build() {
        std::optional<std::string> text = build_request_json_from_state(&state);
        EXPECT_TRUE(text.has_value());
        if (!text)
            return Json();
        Json doc = Json::parse(*text, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << *text;
        return doc;
    }
    ConversationState state;
    // Keeps DISABLE_PROMPT_CACHING unset for the fixture's life, so a value left in the process
    // environment cannot turn caching off for these tests. Tests that need a value nest their own
    // ScopedEnv, which wins while it is in scope.
    ScopedEnv caching_env{"DISABLE_PROMPT_CACHING", nullptr};
};

// Walks objects and arrays depth-first and is true for an object with a cache_control key at any
// depth, in messages or tools alike. A scalar is always false.
bool has_cache_control(const Json &v) {
    if (v.is_object()) {
        if (v.contains("cache_control"))
            return true;
        for (const auto &[k, child] : v.items())
            if (has_cache_control(child))
                return true;
    }
    if (v.is_array())
        for (const Json &child : v)
            if (has_cache_control(child))
                return true;
    return false;
}

TEST_F(ApiBuilderTest, TopLevelKeysAndMessageShapesWithCaching) {
    state.messages.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("You are helpful.")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("old question"), text("second block dropped")}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {text("first"), text(""), text("second")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("look"), image()}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("latest")}));
    // The tool-result repair drops images that answer no call; this checks
    // the shapes alone.
    state.side_request = 1;

    // The expected list is not in alphabetical order, so it passes only if the document keeps the
    // order in which the builder inserted the keys.
    Json req = build();
    std::vector<std::string> keys;
    for (const auto &[k, v] : req.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_completion_tokens", "messages"}));
    EXPECT_EQ(req["model"], "gpt-4o");
    EXPECT_EQ(req["max_completion_tokens"], 16384);

    // With side_request set, the repair neither adds nor drops messages, so six pushes give six
    // wire messages at the same indices.
    const Json &m = req["messages"];
    ASSERT_EQ(m.size(), 6u);
    // With caching on, the system text goes out as a one-part array carrying the ephemeral marker.
    EXPECT_EQ(m[0], (Json{{"role", "system"},
                          {"content", Json::array({{{"type", "text"},
                                                    {"text", "You are helpful."},
                                                    {"cache_control", {{"type", "ephemeral"}}}}})}}));
    // Older than the last three: the first text block as plain content.
    EXPECT_EQ(m[1], (Json{{"role", "user"}, {"content", "old question"}}));
    // Only the last non-empty text of an assistant message is sent.
    EXPECT_EQ(m[2], (Json{{"role", "assistant"}, {"content", "second"}}));
    // Among the last three: parts, images as data URLs, no marker (not the last message).
    EXPECT_EQ(m[3], (Json{{"role", "user"},
                          {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                                   {{"type", "image_url"},
                                                    {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}}})}}));
    // An assistant message with no blocks is still sent, with an explicit null content rather than
    // being dropped.
    EXPECT_EQ(m[4], (Json{{"role", "assistant"}, {"content", nullptr}}));
    // The final user message takes the second marker, so the cached request carries exactly two:
    // the system part and this one.
    EXPECT_EQ(m[5], (Json{{"role", "user"},
                          {"content", Json::array({{{"type", "text"},
                                                    {"text", "latest"},
                                                    {"cache_control", {{"type", "ephemeral"}}}}})}}));
}

TEST_F(ApiBuilderTest, CachingSwitch) {
    state.messages.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("sys")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("q1")}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c1")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("note"), result("c1")}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {text("a")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("q2")}));

    struct Case {
        const char *value;
        bool cached;
    };
    // Going case by case, "1", "true" and "TRUE" turn caching off, while unset, "True", "0" and
    // "yes" leave it on.
    const Case cases[] = {{nullptr, true}, {"True", true}, {"0", true}, {"yes", true},
                          {"1", false},    {"true", false}, {"TRUE", false}};
    for (const Case &c : cases) {
        // The inner ScopedEnv overrides the fixture's unset value for this build only and is
        // restored at the end of each pass.
        ScopedEnv env("DISABLE_PROMPT_CACHING", c.value);
        Json req = build();
        EXPECT_EQ(has_cache_control(req), c.cached) << (c.value ? c.value : "(unset)");
        // Cached builds are only checked for the presence of a marker. The shape checks below
        // apply to uncached builds.
        if (c.cached)
            continue;
        // Without caching every plain user message is sent as plain text.
        for (const Json &m : req["messages"])
            if (m["role"] == "user" && m["content"].is_array()) {
                EXPECT_EQ(m["content"][0]["text"], "note") << "only the tool-result message uses parts";
            }
        // Once caching is off, the last user message also drops its parts form and goes out as a
        // plain string.
        EXPECT_EQ(req["messages"].back(), (Json{{"role", "user"}, {"content", "q2"}}));
    }
}

TEST_F(ApiBuilderTest, ToolResultsBecomeToolMessagesInBlockOrder) {
    // Caching is off so the expected messages below carry no markers.
    ScopedEnv env("DISABLE_PROMPT_CACHING", "1");
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("go")}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {text("calling"), call("c1"), call("c2", "Bash")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {result("c1"), result("c2", Json{{"error", "boom"}})}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c3", "View")}));
    // The last user message mixes a result, text and an image answering c3, which pins the order
    // of the messages it is split into.
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {result("c3"), text("and also"), image("c3")}));

    const Json m = build()["messages"];
    // Five messages become nine. The result-only user message gives two tool messages. The last
    // one gives a user text message, a tool message for c3, an image acknowledgement and a user
    // image message.
    ASSERT_EQ(m.size(), 9u) << m.dump();
    EXPECT_EQ(m[1]["content"], "calling");
    ASSERT_EQ(m[1]["tool_calls"].size(), 2u);
    // Arguments go out as a JSON string, not an object. Here that string is what call() supplied
    // when none were passed.
    EXPECT_EQ(m[1]["tool_calls"][1], (Json{{"id", "c2"},
                                           {"type", "function"},
                                           {"function", {{"name", "Bash"}, {"arguments", "{\"path\":\"a.txt\"}"}}}}));
    // Only tool results: only "tool" messages.
    EXPECT_EQ(m[2], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{\"content\":\"ok\"}"}}));
    // An error result is serialised whole, so the error object itself becomes the content string.
    EXPECT_EQ(m[3], (Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "{\"error\":\"boom\"}"}}));
    // An assistant message with a call and no text sends null content.
    EXPECT_EQ(m[4]["content"], nullptr);
    // Text as well: the user message first, then the results, then the image pair.
    EXPECT_EQ(m[5], (Json{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "and also"}}})}}));
    EXPECT_EQ(m[6]["role"], "tool");
    EXPECT_EQ(m[6]["tool_call_id"], "c3");
    // The image answering c3 gets its own tool message with a fixed acknowledgement, and the image
    // itself follows in a separate user message.
    EXPECT_EQ(m[7], (Json{{"role", "tool"}, {"tool_call_id", "c3"}, {"content", "Image uploaded successfully"}}));
    EXPECT_EQ(m[8]["role"], "user");
    EXPECT_EQ(m[8]["content"][0]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgo=");
}

TEST_F(ApiBuilderTest, OddMessages) {
    state.messages.push_back(msg(MESSAGE_ROLE_AUTO_COMPACTION, {text(""), text("summary so far")}));
    state.messages.push_back(msg(MESSAGE_ROLE_AUTO_COMPACTION, {text("")}));  // nothing to say: skipped
    state.messages.push_back(msg(MESSAGE_ROLE_SYSTEM, {image()}));           // no leading text: no content
    // Role 7 matches none of the named roles used here, and the expected output below sends it as
    // an assistant message.
    state.messages.push_back(msg((MessageRole)7, {text("odd role")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("x")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {}));
    // The repair drops empty user messages; a side request is sent as it stands.
    state.side_request = 1;

    const Json m = build()["messages"];
    // Six in, five out: the empty compaction message is skipped, while the empty user message
    // survives because side_request bypasses the repair.
    ASSERT_EQ(m.size(), 5u) << m.dump();
    // A compaction message goes out with the system role and only its non-empty text.
    EXPECT_EQ(m[0], (Json{{"role", "system"}, {"content", "summary so far"}}));
    EXPECT_EQ(m[1], (Json{{"role", "system"}}));
    EXPECT_EQ(m[2], (Json{{"role", "assistant"}, {"content", "odd role"}}));
    EXPECT_EQ(m[4], (Json{{"role", "user"}}));  // an empty user message has no content
}

TEST_F(ApiBuilderTest, RepairsDanglingCallsUnlessSideRequest) {
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("go")}));
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("lost")}));
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("next")}));

    // As a side request, the dangling call is sent unanswered and state.messages stays at three.
    state.side_request = 1;
    Json side = build();
    EXPECT_EQ(side["messages"].size(), 3u);
    EXPECT_EQ(state.messages.size(), 3u);

    // A normal build writes the repair into the state itself, growing it to four, so the injected
    // answer persists for later builds.
    state.side_request = 0;
    Json req = build();
    ASSERT_EQ(state.messages.size(), 4u);
    // The injected answer sits right after the assistant call, at index 2, ahead of the user's
    // "next".
    EXPECT_EQ(req["messages"][2]["role"], "tool");
    EXPECT_EQ(req["messages"][2]["tool_call_id"], "lost");
}

// The output budget never reaches the service as 0 or less, whatever the
// last prompt size says.
TEST_F(ApiBuilderTest, OutputBudget) {
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
    struct Case {
        const char *name;
        int max_tokens;
        int last_prompt;
        int context_limit;
        std::optional<int> expected;
    };
    // With both prompt size and window known, the budget is max_tokens capped at the window minus
    // the prompt minus 500, and raised to 1024 unless max_tokens is lower. For example, 128000 −
    // 100000 − 500 = 27500 cuts 32000. 128000 − 127500 − 500 = 0 becomes 1024, and 300 stays 300.
    // A zero prompt or window leaves max_tokens as it is.
    const Case cases[] = {
        {"no prompt known", 16384, 0, 128000, 16384},
        {"no context limit known", 16384, 127600, 0, 16384},
        {"room left", 32000, 100000, 128000, 27500},
        {"prompt + 500 reaches the window", 16384, 127500, 128000, 1024},
        {"prompt beyond the window", 16384, 500000, 128000, 1024},
        {"small max_tokens is its own floor", 300, 127600, 128000, 300},
        {"unset max_tokens is left out", 0, 1000, 128000, std::nullopt},
    };
    for (const Case &c : cases) {
        state.max_tokens = c.max_tokens;
        state.last_prompt_tokens = c.last_prompt;
        state.context_limit = c.context_limit;
        Json req = build();
        if (!c.expected) {
            EXPECT_FALSE(req.contains("max_completion_tokens")) << c.name;
            continue;
        }
        ASSERT_TRUE(req.contains("max_completion_tokens")) << c.name;
        EXPECT_EQ(req["max_completion_tokens"], *c.expected) << c.name;
    }
}

// Returns two tools with the same name to provoke the duplicate warning, and marks the last one
// only when the builder passes caching as true.
Json two_tools(ConversationState *, bool caching) {
    Json t = {{"type", "function"}, {"function", {{"name", "Read"}, {"parameters", Json::object()}}}};
    Json tools = Json::array({t, t});
    if (caching)
        tools.back()["cache_control"] = Json{{"type", "ephemeral"}};
    return tools;
}

Json no_tools(ConversationState *, bool) { return Json::array(); }

TEST_F(ApiBuilderTest, ToolsFromTheCatalogueDuplicatesLoggedButSent) {
    TempDir dir;
    std::string log_path = dir.file("vornix.log");
    // Logging goes to a file in a temporary directory, so the duplicate warning can be read back
    // after the build.
    ASSERT_EQ(log_init_with_path(log_path.c_str()), 0);
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));

    state.hooks.tool_definitions = no_tools;
    EXPECT_FALSE(build().contains("tools"));  // services refuse an empty array

    state.hooks.tool_definitions = two_tools;
    Json req = build();
    // Flushing and shutting down happen before any ASSERT below can return early, so the log is
    // complete on disk and closed either way.
    log_flush();
    log_shutdown();
    ASSERT_TRUE(req.contains("tools"));
    // Duplicates are reported in the log, yet both entries are still sent.
    EXPECT_EQ(req["tools"].size(), 2u);
    EXPECT_TRUE(req["tools"][1].contains("cache_control"));  // caching flag handed to the catalogue
    EXPECT_NE(read_text_file(log_path).find("Duplicate tool name detected: 'Read'"), std::string::npos);
}

TEST_F(ApiBuilderTest, BuildWaitsForTheConversationLock) {
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
    // The test thread holds the conversation lock, so the builder thread must block inside
    // build_request_json_from_state until it is released.
    ASSERT_EQ(conversation_state_lock(&state), 0);
    std::atomic<bool> done{false};
    std::thread builder([&] {
        EXPECT_TRUE(build_request_json_from_state(&state).has_value());
        done = true;
    });
    // The 100 ms pause can only catch a builder that does not wait. It cannot prove that one does.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "built while another thread held the lock";
    // Unlocking lets the builder finish. Joining before the last check makes its write to done
    // visible here.
    conversation_state_unlock(&state);
    builder.join();
    EXPECT_TRUE(done.load());
    // A null state yields no text instead of a request.
    EXPECT_FALSE(build_request_json_from_state(nullptr).has_value());
}

TEST(ApiBuilder, StreamingDecision) {
    // The state is default-constructed without conversation_state_init; only the two flags read
    // below are set.
    ConversationState state;
    state.streaming_enabled = 1;
    EXPECT_EQ(is_streaming_enabled(&state), 1);
    // A side request never streams, even with streaming enabled.
    state.side_request = 1;
    EXPECT_EQ(is_streaming_enabled(&state), 0);
    state.side_request = 0;
    state.streaming_enabled = 0;
    EXPECT_EQ(is_streaming_enabled(&state), 0);

    struct Case {
        const char *value;
        int expected;
    };
    // With a null state the environment variable decides. Case by case, "1", "TRUE" and "Yes"
    // enable streaming; unset, empty, "0", "on" and "2" do not.
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"TRUE", 1}, {"Yes", 1}, {"0", 0}, {"on", 0}, {"2", 0}};
    for (const Case &c : cases) {
        ScopedEnv env("VORNIX_ENABLE_STREAMING", c.value);
        EXPECT_EQ(is_streaming_enabled(nullptr), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(ApiBuilder, ReplaceToolResultAndCacheControl) {
    InternalContent block = result("c1", Json{{"content", std::string(100, 'x')}});
    // A null block or a null message returns 0 and leaves the block untouched, with is_error still
    // 0.
    EXPECT_EQ(replace_tool_result_with_error(nullptr, "x"), 0);
    EXPECT_EQ(replace_tool_result_with_error(&block, nullptr), 0);
    EXPECT_EQ(block.is_error, 0);
    // On success the whole result, including the 100-character content, is replaced by a single
    // error object and is_error becomes 1.
    EXPECT_EQ(replace_tool_result_with_error(&block, "too big"), 1);
    EXPECT_EQ(block.tool_result, (Json{{"error", "too big"}}));
    EXPECT_EQ(block.is_error, 1);

    Json obj = {{"type", "text"}};
    add_cache_control(obj);
    EXPECT_EQ(obj["cache_control"], (Json{{"type", "ephemeral"}}));
    // An array is left as it was; only objects take the marker.
    Json arr = Json::array();
    add_cache_control(arr);
    EXPECT_TRUE(arr.empty());
}

}  // namespace
