/*
 * Tests how a conversation becomes the chat request. It covers each role and block kind on the
 * wire, preserved reasoning, cache markers, the tool catalogue hook and the output budget. It also
 * covers the repair that gives each tool call a result, a compact JSON printer checked against the
 * library printer, and the exact request bytes checked against a recorded file. StateFixture gives
 * an initialised state with a test model and 4096 tokens. Its build() calls
 * build_openai_request_with_reasoning with the caching and preserve flags. The repair tests use
 * bare states and compare whole message lists through the one-line picture that shape() draws.
 */
#include "providers/openai_messages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "support/conversation_builders.hpp"

namespace {

using namespace conversation_builders;

struct StateFixture : ::testing::Test {
    ConversationState state;
    void SetUp() override {
        conversation_state_init(&state);
        state.model = "test-model";
        state.max_tokens = 4096;
    }
    void TearDown() override {
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    Json build(bool caching = false, bool preserve = false) {
        std::optional<Json> r = build_openai_request_with_reasoning(&state, caching, preserve);
        EXPECT_TRUE(r.has_value());
        return r ? *r : Json();
    }
};

TEST_F(StateFixture, ConvertsEveryKindOfMessage) {
    auto &m = state.messages;
    // The empty first text is passed over and the system message sends the non-empty one.
    m.push_back(msg(MESSAGE_ROLE_SYSTEM, {text(""), text("You are helpful.")}));
    m.push_back(msg(MESSAGE_ROLE_AUTO_COMPACTION, {text("Summary so far.")}));
    m.push_back(msg(MESSAGE_ROLE_AUTO_COMPACTION, {text("")}));  // no text: skipped
    m.push_back(msg(MESSAGE_ROLE_USER, {text("Read two files")}));
    // Of "first" and "Reading." only "Reading." appears in the expected output below, beside both
    // calls.
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT,
                    {text("first"), text("Reading."), call("c1", "Read", {{"path", "a.txt"}}),
                     call("c2", "ViewImage", {{"path", "b.png"}})}));
    // Split in block order: the user text, a tool message for c1, an acknowledgement for c2's
    // image, then a user message carrying the image.
    m.push_back(msg(MESSAGE_ROLE_USER, {text("note"), result("c1", {{"content", "x\"y"}}), image("c2")}));
    // The fourth call() argument is reasoning, which does not appear while preserve is off.
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c3", "Bash", Json::object(), "why bash")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {result("c3", Json::object({{"error", "boom"}}))}));
    // Role 7 produces nothing here: the expected list below ends with the c3 tool message.
    m.push_back(msg((MessageRole)7, {text("odd role")}));

    Json req = build();
    EXPECT_EQ(req["model"], "test-model");
    EXPECT_EQ(req["max_completion_tokens"], 4096);
    // The fixture registers no tool hook, so no tools key is expected.
    EXPECT_FALSE(req.contains("tools"));
    Json expected = Json::parse(R"([
        {"role":"system","content":"You are helpful."},
        {"role":"system","content":"Summary so far."},
        {"role":"user","content":"Read two files"},
        {"role":"assistant","content":"Reading.","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a.txt\"}"}},
            {"id":"c2","type":"function","function":{"name":"ViewImage","arguments":"{\"path\":\"b.png\"}"}}]},
        {"role":"user","content":"note"},
        {"role":"tool","tool_call_id":"c1","content":"{\"content\":\"x\\\"y\"}"},
        {"role":"tool","tool_call_id":"c2","content":"Image uploaded successfully"},
        {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},
        {"role":"assistant","content":null,"tool_calls":[
            {"id":"c3","type":"function","function":{"name":"Bash","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"c3","content":"{\"error\":\"boom\"}"}
    ])");
    EXPECT_EQ(req["messages"], expected);
    // The message list itself was not changed by building (nothing to repair).
    EXPECT_EQ(state.messages.size(), 9u);
}

TEST_F(StateFixture, PreservedReasoningAndCaching) {
    auto &m = state.messages;
    m.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("sys")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT, {text("hello", "greeted")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {text("run it")}));
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c1", "Bash", {{"command", "ls"}}, "need a listing")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {result("c1")}));
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT, {text("done")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {text("thanks"), text("bye")}));

    // Without preserve there is no reasoning key, and a call-only assistant message sends null
    // content.
    Json plain = build(false, false);
    EXPECT_FALSE(plain["messages"][2].contains("reasoning_content"));
    EXPECT_TRUE(plain["messages"][4]["content"].is_null());

    // With both flags on, the system text and the last message carry markers, and earlier user
    // messages stay plain strings.
    Json req = build(true, true);
    const Json &msgs = req["messages"];
    EXPECT_EQ(msgs[0], Json::parse(R"({"role":"system","content":[{"type":"text","text":"sys",
                                       "cache_control":{"type":"ephemeral"}}]})"));
    EXPECT_EQ(msgs[1], Json::parse(R"({"role":"user","content":"hi"})"));  // not the last message
    EXPECT_EQ(msgs[2], Json::parse(R"({"role":"assistant","content":"hello","reasoning_content":"greeted"})"));
    // No text: the content is "" and the reasoning comes from the tool call.
    EXPECT_EQ(msgs[4]["content"], "");
    EXPECT_EQ(msgs[4]["reasoning_content"], "need a listing");
    // Once preserve is on, an assistant message without reasoning still carries an empty
    // reasoning_content key.
    EXPECT_EQ(msgs[6]["reasoning_content"], "");
    // Each text of the last message is its own cached user message.
    EXPECT_EQ(msgs[7], Json::parse(R"({"role":"user","content":[{"type":"text","text":"thanks",
                                       "cache_control":{"type":"ephemeral"}}]})"));
    // The second text, "bye", becomes message 8, with its own parts array.
    EXPECT_EQ(msgs[8]["content"][0]["text"], "bye");
}

Json no_tools(ConversationState *, bool) {
    return Json::array();
}
// Returns an object rather than an array, which the builder must not send as tools.
Json not_an_array(ConversationState *, bool) {
    return Json::object();
}
// Only the first tool is marked, and only when caching is requested.
Json two_tools(ConversationState *, bool caching) {
    Json tools = Json::parse(R"([{"type":"function","function":{"name":"Read"}},
                                 {"type":"function","function":{"name":"Bash"}}])");
    if (caching)
        tools[0]["cache_control"] = {{"type", "ephemeral"}};
    return tools;
}

TEST_F(StateFixture, ToolsComeFromTheRegisteredCatalogueAndAreNeverEmpty) {
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
    // With no hook at all, the default state sends no tools either.
    EXPECT_FALSE(build().contains("tools"));
    state.hooks.tool_definitions = no_tools;
    EXPECT_FALSE(build().contains("tools"));
    state.hooks.tool_definitions = not_an_array;
    EXPECT_FALSE(build().contains("tools"));
    state.hooks.tool_definitions = two_tools;
    // caching=true reaches the hook, so the first tool comes back marked.
    Json req = build(true);
    ASSERT_EQ(req["tools"].size(), 2u);
    EXPECT_TRUE(req["tools"][0].contains("cache_control"));
    // Key order on the wire: model, max_completion_tokens, messages, tools.
    std::vector<std::string> keys;
    for (auto it = req.begin(); it != req.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_completion_tokens", "messages", "tools"}));
}

TEST_F(StateFixture, InvalidUtf8InToolOutputIsSentReplaced) {
    state.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c1", "Bash")}));
    // The result output ends with two bytes that are not UTF-8.
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {result("c1", {{"output", std::string("bin\xFF\xFE")}})}));
    Json req = build();
    std::string body;
    // Dumping with replacement must not throw, so the body can always be serialised.
    ASSERT_NO_THROW(body = req.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Message 1 is the c1 tool message. Its content string already holds the replacement character
    // where the first bad byte stood.
    EXPECT_NE(req["messages"][1]["content"].get<std::string>().find("bin\xEF\xBF\xBD"), std::string::npos);
}

struct BudgetCase {
    const char *name;
    int max_tokens;
    int last_prompt;
    int context_limit;
    std::optional<int> expected;
};

// Worked through with a 128000 window: 128000 − 100000 − 500 = 27500 cuts 32000, and 128000 −
// 127000 − 500 = 500 is raised to the 1024 floor. A max_tokens of 500 stays 500 because the floor
// never goes above it.
TEST(OutputBudget, NeverZeroAndCutToTheWindow) {
    // test-model is not in the capability table: its window is 128000.
    const BudgetCase cases[] = {
        {"no prompt known yet", 16384, 0, 128000, 16384},
        {"no context limit known", 16384, 127900, 0, 16384},
        {"room to spare", 16384, 100000, 128000, 16384},
        {"cut to the room left", 32000, 100000, 128000, 27500},
        {"window full: floor instead of 0", 16384, 127600, 128000, 1024},
        {"prompt beyond the window", 16384, 200000, 128000, 1024},
        {"tiny room: floor", 16384, 127000, 128000, 1024},
        {"floor never above max_tokens", 500, 127600, 128000, 500},
        {"max_tokens unset: omitted", 0, 0, 0, std::nullopt},
        {"max_tokens negative: omitted", -5, 1000, 128000, std::nullopt},
    };
    for (const BudgetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own default-constructed state, not the fixture.
        ConversationState s;
        s.model = "test-model";
        s.max_tokens = c.max_tokens;
        s.last_prompt_tokens = c.last_prompt;
        s.context_limit = c.context_limit;
        EXPECT_EQ(openai_output_token_budget(&s), c.expected);
    }
    // A null state gives no budget.
    EXPECT_EQ(openai_output_token_budget(nullptr), std::nullopt);
}

TEST_F(StateFixture, FullWindowStillSendsAUsableBudget) {
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
    state.max_tokens = 16384;
    state.last_prompt_tokens = 127900;
    state.context_limit = 128000;
    // 127900 + 500 passes 128000, so the 1024 floor is sent rather than 0.
    EXPECT_EQ(build()["max_completion_tokens"], 1024);
    // A max_tokens of 0 drops the key from the built request, not only from the budget function.
    state.max_tokens = 0;
    EXPECT_FALSE(build().contains("max_completion_tokens"));
}

// The message list as a compact picture: role letter and, per block, its kind and id.
std::string shape(const std::vector<InternalMessage> &messages) {
    std::string out;
    for (const InternalMessage &m : messages) {
        if (!out.empty())
            out += " ";
        // Every role other than user and assistant prints as S, so system, compaction and unknown
        // roles look alike.
        out += m.role == MESSAGE_ROLE_USER ? "U" : m.role == MESSAGE_ROLE_ASSISTANT ? "A" : "S";
        out += "(";
        for (size_t i = 0; i < m.contents.size(); i++) {
            const InternalContent &b = m.contents[i];
            if (i)
                out += ",";
            switch (b.type) {
            case CONTENT_TEXT:
                out += "t";
                break;
            case CONTENT_TOOL_CALL:
                out += "c:" + b.tool_id;
                break;
            case CONTENT_TOOL_RESULT:
                // A result prints as e: when is_error is set, which is how injected results show
                // in the expected strings.
                out += (b.is_error ? "e:" : "r:") + b.tool_id;
                break;
            case CONTENT_IMAGE:
                // An image prints its tool id, which is empty for an image the user attached.
                out += "i:" + b.tool_id;
                break;
            }
        }
        out += ")";
    }
    return out;
}

struct RepairCase {
    const char *name;
    std::vector<InternalMessage> before;
    std::string after;
};

TEST(EnsureToolResults, RepairsTheMessageList) {
    using R = MessageRole;
    const R U = MESSAGE_ROLE_USER, A = MESSAGE_ROLE_ASSISTANT, S = MESSAGE_ROLE_SYSTEM;
    // Injected results sit directly after their call message, before whatever followed it. In the
    // partly answered case U(e:a) is a new message ahead of U(r:b) rather than merged into it. A
    // result only answers a call that comes before it, so r:y ahead of A(c:y) stays but y still
    // gets e:y.
    const RepairCase cases[] = {
        {"complete list unchanged",
         {msg(S, {text("s")}), msg(U, {text("q")}), msg(A, {call("a", "Read")}), msg(U, {result("a")})},
         "S(t) U(t) A(c:a) U(r:a)"},
        {"call without id dropped",
         {msg(U, {text("q")}), msg(A, {text("x"), call("", "Read")})},
         "U(t) A(t)"},
        {"dangling result and image dropped, empty user message removed",
         {msg(U, {text("q")}), msg(U, {result("ghost"), image("ghost2")}), msg(A, {text("x")})},
         "U(t) A(t)"},
        {"an image the user attached (no tool id) stays",
         {msg(U, {text("look"), image("")}), msg(A, {text("x")})},
         "U(t,i:) A(t)"},
        {"unanswered calls at 3 and 7 get results right after each",
         {msg(S, {text("s")}), msg(U, {text("q")}), msg(U, {text("q2")}), msg(A, {call("a", "Read"), call("b", "Bash")}),
          msg(U, {text("more")}), msg(A, {text("t")}), msg(U, {text("go")}), msg(A, {call("c", "Glob")})},
         "S(t) U(t) U(t) A(c:a,c:b) U(e:a,e:b) U(t) A(t) U(t) A(c:c) U(e:c)"},
        {"partly answered call set gets only the missing ones",
         {msg(A, {call("a", "Read"), call("b", "Read")}), msg(U, {result("b")})},
         "A(c:a,c:b) U(e:a) U(r:b)"},
        {"a result before its call does not answer it",
         {msg(A, {call("x", "Read")}), msg(U, {result("x"), result("y")}), msg(A, {call("y", "Read")})},
         "A(c:x) U(r:x,r:y) A(c:y) U(e:y)"},
        {"image answers a call",
         {msg(A, {call("i", "UploadImage")}), msg(U, {image("i")})},
         "A(c:i) U(i:i)"},
    };
    for (const RepairCase &c : cases) {
        SCOPED_TRACE(c.name);
        ConversationState s;
        // The repair edits s.messages in place.
        s.messages = c.before;
        ensure_tool_results(&s);
        EXPECT_EQ(shape(s.messages), c.after);
        // Running it again changes nothing.
        ensure_tool_results(&s);
        EXPECT_EQ(shape(s.messages), c.after);
    }
}

TEST(EnsureToolResults, SyntheticResultCarriesTheErrorAndToolName) {
    ConversationState s;
    // The second call has an empty name.
    s.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("a", "Read"), call("b", "")}));
    ensure_tool_results(&s);
    ASSERT_EQ(s.messages.size(), 2u);
    const InternalMessage &inj = s.messages[1];
    ASSERT_EQ(inj.contents.size(), 2u);
    EXPECT_EQ(inj.contents[0].tool_name, "Read");
    // An empty tool name is recorded as "unknown" on the injected result.
    EXPECT_EQ(inj.contents[1].tool_name, "unknown");
    EXPECT_EQ(inj.contents[0].is_error, 1);
    // Every injected result is an error object with this fixed text.
    EXPECT_EQ(inj.contents[0].tool_result, Json::parse(R"({"error":"Tool execution was interrupted"})"));
}

TEST(EnsureToolResults, FullListGetsNoInsertion) {
    ConversationState s;
    // MAX_MESSAGES − 1 user messages plus one dangling call fill the list exactly to the cap.
    s.messages.resize(MAX_MESSAGES - 1, msg(MESSAGE_ROLE_USER, {text("x")}));
    s.messages.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("a", "Read")}));
    ensure_tool_results(&s);
    // At the cap nothing is inserted, so the call stays unanswered rather than the list growing
    // past MAX_MESSAGES.
    EXPECT_EQ(s.messages.size(), (size_t)MAX_MESSAGES);
}

TEST(JsonCompact, MatchesTheLibraryPrinter) {
    // The documents cover each scalar kind, escapes, control bytes, surrogate pairs and nesting.
    // Object keys keep their written order.
    const char *const docs[] = {
        "null", "true", "false", "0", "-17", "18446744073709551615", "1.5", "-0.0", "1e300", "3.14159",
        R"("")", R"("plain")", R"("quote \" backslash \\ slash /")",
        R"("\b\f\n\r\t\u0001\u001f\u007f")", R"("caf\u00e9 \u4e2d\u6587 \ud83d\ude00")",
        "[]", "{}", R"([1,[2,[3,{}]],{"a":[]}])",
        R"({"z":1,"a":{"k":"v","n":null},"arr":[true,false,"x\ny"],"e":""})",
    };
    for (const char *d : docs) {
        SCOPED_TRACE(d);
        Json v = Json::parse(d);
        // The reference is the library printer with no indentation, non-ASCII kept as UTF-8 bytes
        // and bad UTF-8 replaced. That is the form the request body is compared in.
        EXPECT_EQ(openai_json_compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // Bytes that are not UTF-8 come out replaced, and the text still parses.
    Json bad = {{"out", std::string("a\xFF" "b\xC3(\xED\xA0\x80\xF0\x9F\x98\x80")}};
    // The input holds a lone invalid byte, a lead byte followed by "(", a surrogate and a valid
    // four-byte sequence.
    std::string text = openai_json_compact(bad);
    Json back = Json::parse(text, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << text;
    // Every bad byte becomes U+FFFD, the "(" after the lead byte survives, and the four-byte
    // sequence passes through.
    EXPECT_EQ(back["out"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

// A conversation with every kind of block and the bytes that need care on the
// wire: escapes, control bytes, multi-byte UTF-8, bytes that are not UTF-8,
// each kind of number, and tool output long enough to cross any internal
// buffer of the printer many times at every alignment.
void fill_varied_conversation(ConversationState *s) {
    std::string long_output;
    for (int i = 0; long_output.size() < 12000; i++) {
        long_output += "line " + std::to_string(i) + ":\tif (x == \"v\") { printf(\"%d\\n\", y); } // caf\u00e9 \xe4\xb8\xad";
        long_output.append((size_t)(i % 13), 'a');
        long_output += i % 97 == 0 ? std::string("\x01\x1f\x7f\xF0\x9F\x98\x80") : std::string();
        long_output += i % 211 == 0 ? std::string("\xFF\xC3(") : std::string();  // not UTF-8
        long_output += '\n';
    }
    std::string plain(5000, 'p');  // one long run without anything to escape
    auto &m = s->messages;
    m.push_back(msg(MESSAGE_ROLE_SYSTEM, {text("You are \"helpful\".\nRules:\t\u00a7 1 \xe2\x80\x94 be brief.")}));
    m.push_back(msg(MESSAGE_ROLE_AUTO_COMPACTION, {text("Earlier: the user asked about \xf0\x9f\x90\x9b bugs.")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {text("Fix \\path\\to\\file and the \x08\x0c\r control bytes"), image()}));
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT,
                    {text("Looking.", "think \xe6\x80\x9d"),
                     call("c1", "Read", {{"file_path", "src/\xc3\xa9t\xc3\xa9.cpp"}, {"offset", -3}, {"limit", 4000000000u},
                                         {"ratio", 0.1}, {"big", 1e300}, {"flags", {true, false, nullptr}}}),
                     call("c2", "Bash", Json()), call("c3", "ViewImage", {{"path", "shot.png"}}),
                     call("c4", "Grep", {{"pattern", "\\bfoo\\b"}, {"\xe9\x94\xae", {{"nested", Json::array()}}}})}));
    m.push_back(msg(MESSAGE_ROLE_USER,
                    {result("c1", {{"status", "success"}, {"content", long_output}, {"lines", 812}}),
                     result("c2", Json("plain string result \"quoted\"")), image("c3"),
                     result("c4", Json::object({{"error", "grep: \xFE bad pattern"}, {"plain", plain}}))}));
    // Index 3 is the c4 result in the message just pushed, which is now flagged as an error.
    m.back().contents[3].is_error = 1;
    // The reasoning holds quotes, so preserved reasoning also exercises escaping.
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT, {call("c5", "Write", {{"content", plain + "\"end"}}, "why \"write\"")}));
    m.push_back(msg(MESSAGE_ROLE_USER, {result("c5", Json::array({1, "two", 3.5, Json::object()}))}));
    m.push_back(msg(MESSAGE_ROLE_ASSISTANT, {text("Done: \xf0\x9f\x8e\x89")}));
    // Two texts in the last message, which the cached variant sends as separate user messages.
    m.push_back(msg(MESSAGE_ROLE_USER, {text("thanks \xe8\xb0\xa2\xe8\xb0\xa2"), text("one more")}));
}

// The bytes sent are pinned to a recorded body: printing and assembling may
// be made faster, but the body a service receives must not change.
TEST_F(StateFixture, RequestBodyBytesStayAsRecorded) {
    fill_varied_conversation(&state);
    state.hooks.tool_definitions = two_tools;
    // One recorded body per line, read in the order of the variants below, so file and table must
    // stay in step.
    std::ifstream in(VORNIX_TESTDATA_DIR "/providers/openai_request_bodies.jsonl", std::ios::binary);
    // If the file is missing, getline leaves expected empty, so every variant still fails and
    // writes its body out.
    EXPECT_TRUE(in.good());
    const struct {
        bool caching, preserve;
    } variants[] = {{false, false}, {true, true}};
    for (const auto &v : variants) {
        SCOPED_TRACE(testing::Message() << "caching=" << v.caching << " preserve=" << v.preserve);
        std::string expected;
        std::getline(in, expected);
        // Bytes are compared through the compact printer, not through the library dump.
        std::string body = openai_json_compact(build(v.caching, v.preserve));
        if (body != expected) {
            // One file per caching value, in the test temp directory, for comparing against the
            // recorded line.
            std::string path = testing::TempDir() + "openai_request_body_" + std::to_string(v.caching) + ".json";
            std::ofstream(path, std::ios::binary) << body << "\n";
            ADD_FAILURE() << "request body differs from the recorded one (" << body.size() << " bytes vs "
                          << expected.size() << "); written to " << path;
        }
    }
}

// The provider adds "stream" and "stream_options" to the built request. Had
// the object no room for them, adding them would copy every message.
TEST_F(StateFixture, StreamMembersAreAddedWithoutCopyingTheMessages) {
    state.hooks.tool_definitions = two_tools;
    state.messages.push_back(msg(MESSAGE_ROLE_USER, {text("hi")}));
    std::optional<Json> req = build_openai_request_with_reasoning(&state, false, false);
    // Four members with a tool hook: model, max_completion_tokens, messages and tools.
    ASSERT_TRUE(req && req->size() == 4u);
    const Json *messages = &(*req)["messages"];
    (*req)["stream"] = true;
    (*req)["stream_options"] = Json::object({{"include_usage", true}});
    // The same address after two insertions shows the messages value was not moved or copied.
    EXPECT_EQ(&(*req)["messages"], messages);
}

// The plain builder also gives nothing for a null state.
TEST(BuildRequest, MissingStateGivesNothing) {
    EXPECT_FALSE(build_openai_request(nullptr, false).has_value());
}

}  // namespace
