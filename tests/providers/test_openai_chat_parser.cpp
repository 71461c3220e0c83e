/*
 * Tests the reply parser: how a chat-completion message becomes an ApiResponse and a stored
 * conversation message. It covers trimming of text, reasoning, which malformed tool calls are
 * dropped or kept with {} arguments, the repair of argument strings and the depth limit. It also
 * covers how a reply in the responses-output shape is recast as a chat message. Two tests check
 * that openai_fill_api_response_from_message and the storing path agree call for call, since one
 * drives the tool loop and the other is what the model later sees. The last test covers UTF-8
 * cleanup and lenient parsing.
 */
#include "providers/openai_chat_parser.hpp"

#include <gtest/gtest.h>

#include "core/conversation_state.hpp"

#include <utility>

#include <string>
#include <vector>

namespace {

// A tool call in reply shape with raw arguments (nullptr: no "arguments" member).
Json tc(const char *id, const char *name, const Json &arguments) {
    Json c = Json::object();
    if (id)
        c["id"] = id;
    c["type"] = "function";
    Json f = Json::object();
    if (name)
        f["name"] = name;
    // Passing the discarded NO_ARGS leaves the arguments key off the function object entirely.
    if (!arguments.is_discarded())
        f["arguments"] = arguments;
    c["function"] = f;
    return c;
}

const Json NO_ARGS = Json(Json::value_t::discarded);

struct FillCase {
    const char *name;
    Json message;
    std::optional<std::string> text;
    std::string reasoning;
    Json calls;  // [[id, name, arguments], ...]
};

TEST(ChatParser, FillsResponseFromMessage) {
    // Text is trimmed of spaces, newlines and tabs at both ends, while reasoning_content is copied
    // as it is. Each calls row lists id, name and parsed arguments.
    const FillCase cases[] = {
        {"text trimmed, reasoning kept", {{"content", "  \n hi there \t"}, {"reasoning_content", "because"}},
         "hi there", "because", Json::array()},
        {"null content gives no text", {{"content", nullptr}}, std::nullopt, "", Json::array()},
        {"non-string content gives no text", {{"content", Json::array({1, 2})}}, std::nullopt, "", Json::array()},
        {"good calls in order; empty and absent arguments give {}",
         {{"tool_calls", Json::array({tc("a", "Read", "{\"path\":\"x\"}"), tc("b", "Bash", ""),
                                      tc("c", "Glob", NO_ARGS)})}},
         std::nullopt, "",
         Json::parse(R"([["a","Read",{"path":"x"}],["b","Bash",{}],["c","Glob",{}]])")},
        {"calls without id or function are dropped; nameless ones stay, with an empty name",
         {{"tool_calls", Json::array({tc(nullptr, "Read", "{}"), tc("", "Read", "{}"), Json{{"id", "f"}},
                                      tc("n", nullptr, "{}"), tc("e", "", "{}"), Json("junk"),
                                      tc("ok", "Read", "{}")})}},
         std::nullopt, "", Json::parse(R"([["n","",{}],["e","",{}],["ok","Read",{}]])")},
        {"repairable arguments are repaired",
         {{"tool_calls", Json::array({tc("a", "Write", "```json\n{'path': 'x',}\n```")})}}, std::nullopt, "",
         Json::parse(R"([["a","Write",{"path":"x"}]])")},
        {"unrepairable or non-string arguments keep the call with {}",
         {{"tool_calls", Json::array({tc("a", "Read", "I cannot"), tc("b", "Read", Json{{"k", 1}})})}},
         std::nullopt, "", Json::parse(R"([["a","Read",{}],["b","Read",{}]])")},
        {"tool_calls not an array is ignored", {{"content", "x"}, {"tool_calls", "nope"}}, "x", "",
         Json::array()},
    };
    // Every case checks text, reasoning and calls, and that no call picks up reasoning of its own
    // on this path.
    for (const FillCase &c : cases) {
        SCOPED_TRACE(c.name);
        ApiResponse r;
        ASSERT_EQ(openai_fill_api_response_from_message(&r, c.message, "Test"), 0);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.reasoning, c.reasoning);
        Json got = Json::array();
        for (const ApiToolCall &t : r.tool_calls) {
            got.push_back({t.id, t.name, t.arguments});
            EXPECT_TRUE(t.reasoning.empty());
        }
        EXPECT_EQ(got, c.calls);
    }
    // A null response is refused with -1 before the message is looked at.
    EXPECT_EQ(openai_fill_api_response_from_message(nullptr, Json::object(), nullptr), -1);
}

// Arguments nested too deeply keep their call, with {} and the refusal the
// model is answered with; the other calls are read as usual.
TEST(ChatParser, DeepArgumentsAreRefusedWithAnError) {
    // 20000 nested arrays form valid JSON far past the 256-level limit named in the error, so only
    // the depth check rejects them.
    std::string deep = std::string(20000, '[') + std::string(20000, ']');
    Json message = {{"tool_calls", Json::array({tc("d", "Write", deep), tc("ok", "Read", "{\"path\":\"x\"}")})}};
    ApiResponse r;
    ASSERT_EQ(openai_fill_api_response_from_message(&r, message, "Test"), 0);
    ASSERT_EQ(r.tool_calls.size(), 2u);
    EXPECT_EQ(r.tool_calls[0].arguments, Json::object());
    EXPECT_NE(r.tool_calls[0].arguments_error.find("JSON nested deeper than 256 levels"), std::string::npos)
        << r.tool_calls[0].arguments_error;
    // The error belongs to one call: the shallow call after it parses normally.
    EXPECT_TRUE(r.tool_calls[1].arguments_error.empty());
    EXPECT_EQ(r.tool_calls[1].arguments, (Json{{"path", "x"}}));
    // The stored form of the same reply becomes a conversation message with {}.
    InternalMessage m;
    // Wrapped as a full reply, the same message goes through parse_openai_response, which also
    // stores {} for the deep call instead of failing the whole reply.
    Json reply = {{"choices", Json::array({{{"message", message}}})}};
    ASSERT_EQ(parse_openai_response(reply, &m), 0);
    ASSERT_EQ(m.contents.size(), 2u);
    EXPECT_EQ(m.contents[0].tool_input, Json::object());
}

// The document is kept, except its text, which moves (trimmed, not copied)
// to the response; the conversation gets it from there.
TEST(ChatParser, ParseChatCompletionKeepsTheDocumentAndMovesTheText) {
    Json reply = Json::parse(R"({"id":"x","choices":[{"message":{"content":"  ok\n"},"finish_reason":"stop"}],
                                 "usage":{"prompt_tokens":3}})");
    // A 1 MiB text lives in a heap buffer rather than inline in the string object, so comparing
    // data() below can tell a move from a copy.
    const std::string big(1 << 20, 'b');
    reply["choices"][0]["message"]["content"] = "  ok " + big + "\n";
    auto r = openai_parse_chat_completion_response(reply, nullptr);
    ASSERT_TRUE(r);
    // raw_json keeps every member, but the content it held is left as an empty string after the
    // text moves out.
    Json expected = reply;
    expected["choices"][0]["message"]["content"] = "";
    EXPECT_EQ(r->raw_json, expected);
    ASSERT_TRUE(r->text);
    EXPECT_EQ(*r->text, "ok " + big);
    Json moved = Json::parse(R"({"choices":[{"message":{"content":"  ok\n"}}]})");
    moved["choices"][0]["message"]["content"] = "  ok " + big + "\n";
    // The buffer address is taken before the call. An equal data() afterwards shows the text was
    // moved into r->text and trimmed in place.
    const char *data = moved["choices"][0]["message"]["content"].get_ref<const std::string &>().data();
    r = openai_parse_chat_completion_response(std::move(moved), nullptr);
    ASSERT_TRUE(r && r->text);
    EXPECT_EQ(r->text->data(), data) << "the text was copied, not moved";

    ConversationState state;
    conversation_state_init(&state);
    // raw_json's content is empty by now, so the stored text can only have come from the pointer
    // passed in.
    ASSERT_EQ(add_assistant_message_openai(&state, r->raw_json["choices"][0]["message"], &*r->text), 0);
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].contents[0].text, "ok " + big);
    conversation_free(&state);
    conversation_state_destroy(&state);

    // Wrong shapes give an empty response, not a crash.
    for (const char *doc : {"[]", "{}", R"({"choices":[]})", R"({"choices":"x"})", R"({"choices":[1]})",
                            R"({"choices":[{"message":"x"}]})", "null"}) {
        SCOPED_TRACE(doc);
        // Each wrong shape still gives a response object, with no text and no calls.
        auto e = openai_parse_chat_completion_response(Json::parse(doc), "T");
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->text);
        EXPECT_TRUE(e->tool_calls.empty());
    }
}

TEST(ChatParser, ResponsesOutputBecomesAChatMessage) {
    Json reply = Json::parse(R"({"output":[
        {"type":"message","content":[{"type":"output_text","text":"draft"}]},
        {"type":"function_call","call_id":"fc1","name":"Read","arguments":"{\"path\":\"a\"}"},
        {"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","text":"no"},
                                     {"type":"output_text","text":"lo"}]},
        {"type":"function_call","name":"Bash","arguments":"{}"}]})");
    std::optional<Json> m = openai_message_from_responses_output(reply);
    ASSERT_TRUE(m);
    // The text is taken from the last message item alone, "Hel" + "lo": the refusal part and the
    // earlier "draft" are left out. Calls keep their output order, and one without call_id gets an
    // empty id.
    EXPECT_EQ(*m, Json::parse(R"({"role":"assistant","content":"Hello","tool_calls":[
        {"id":"fc1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}},
        {"id":"","type":"function","function":{"name":"Bash","arguments":"{}"}}]})"));

    // An output holding only a reasoning item still yields an assistant message, with null
    // content.
    std::optional<Json> calls_only =
        openai_message_from_responses_output(Json::parse(R"({"output":[{"type":"reasoning"}]})"));
    ASSERT_TRUE(calls_only);
    EXPECT_TRUE((*calls_only)["content"].is_null());
    // An empty output array, or a document without output, yields nothing.
    EXPECT_FALSE(openai_message_from_responses_output(Json::parse(R"({"output":[]})")));
    EXPECT_FALSE(openai_message_from_responses_output(Json::parse(R"({"choices":[]})")));
}

TEST(ChatParser, StoredReplyBecomesAConversationMessage) {
    Json reply = Json::parse(R"({"choices":[{"message":{"content":" answer ","reasoning_content":"r",
        "tool_calls":[{"id":"a","function":{"name":"Read","arguments":""}},
                      {"id":"b","function":{"name":"Write","arguments":"{'p': 1}"}},
                      {"id":"c","function":{"name":"Bash","arguments":"broken"}},
                      {"id":"d","function":{"name":"Glob"}}]}}]})");
    InternalMessage m;
    ASSERT_EQ(parse_openai_response(reply, &m), 0);
    EXPECT_EQ(m.role, MESSAGE_ROLE_ASSISTANT);
    ASSERT_EQ(m.contents.size(), 4u);  // the call without arguments is skipped
    EXPECT_EQ(m.contents[0].text, "answer");
    EXPECT_EQ(m.contents[0].reasoning_content, "r");
    // Empty arguments become {}.
    EXPECT_EQ(m.contents[1].tool_input, Json::object());
    // Single-quoted arguments are repaired into real JSON.
    EXPECT_EQ(m.contents[2].tool_input, Json::parse(R"({"p":1})"));
    // Arguments that cannot be repaired keep the call, with {}.
    EXPECT_EQ(m.contents[3].tool_input, Json::object());
    // When there is text, the reasoning stays on the text block and no call gets any.
    EXPECT_TRUE(m.contents[1].reasoning_content.empty());

    // Without text the reasoning goes on the first tool call.
    Json calls_only = Json::parse(R"({"choices":[{"message":{"content":null,"reasoning_content":"r",
        "tool_calls":[{"id":"a","function":{"name":"Read","arguments":"{}"}},
                      {"id":"b","function":{"name":"Read","arguments":"{}"}}]}}]})");
    ASSERT_EQ(parse_openai_response(calls_only, &m), 0);
    ASSERT_EQ(m.contents.size(), 2u);
    EXPECT_EQ(m.contents[0].reasoning_content, "r");
    EXPECT_TRUE(m.contents[1].reasoning_content.empty());

    // m still holds two blocks from the call before, so these checks also show that a failing
    // parse clears it.
    for (const char *bad : {"null", "{}", R"({"choices":[]})", R"({"choices":[{}]})", "[1]"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_openai_response(Json::parse(bad), &m), -1);
        EXPECT_TRUE(m.contents.empty());
    }
    // A null output message is refused with -1.
    EXPECT_EQ(parse_openai_response(reply, nullptr), -1);
}

// The loop answers the calls of the parsed reply; the model is shown the
// calls of the stored message. Both must be the same calls in the same order,
// or a call is left with an invented "interrupted" result out of its place.
TEST(ChatParser, StoredMessageKeepsExactlyTheCallsOfTheParsedReply) {
    // Seven raw calls. The empty id, the missing id and the id-only entry without a function are
    // dropped, while an empty or missing name is kept as "".
    Json message = {{"content", nullptr},
                    {"tool_calls", Json::array({tc("a", "Read", "{}"), tc("b", "", "{}"), tc("c", nullptr, "{}"),
                                                tc("", "Read", "{}"), tc(nullptr, "Read", "{}"), Json{{"id", "f"}},
                                                tc("d", "Bash", "{}")})}};
    ApiResponse reply;
    ASSERT_EQ(openai_fill_api_response_from_message(&reply, message, "Test"), 0);
    std::vector<std::pair<std::string, std::string>> parsed;
    for (const ApiToolCall &t : reply.tool_calls)
        parsed.emplace_back(t.id, t.name);

    ConversationState state;
    ASSERT_EQ(conversation_state_init(&state), 0);
    ASSERT_EQ(add_assistant_message_openai(&state, message), 0);
    ASSERT_EQ(state.messages.size(), 1u);
    std::vector<std::pair<std::string, std::string>> stored;
    for (const InternalContent &b : state.messages[0].contents)
        if (b.type == CONTENT_TOOL_CALL)
            stored.emplace_back(b.tool_id, b.tool_name);
    conversation_state_destroy(&state);

    // The loop path and the stored path must both give exactly these four, in this order.
    const std::vector<std::pair<std::string, std::string>> want = {{"a", "Read"}, {"b", ""}, {"c", ""}, {"d", "Bash"}};
    EXPECT_EQ(parsed, want);
    EXPECT_EQ(stored, want);
}

TEST(ChatParser, LenientParseReplacesBytesThatAreNotUtf8) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    // Each offending byte becomes its own U+FFFD (EF BF BD): one for a lone byte, two for the
    // overlong pair, three for the surrogate and two for the truncated tail. Valid two- and
    // four-byte sequences pass through unchanged.
    const Case cases[] = {
        {"valid stays", "a\xC3\xA9z", "a\xC3\xA9z"},
        {"lone high byte", "a\xE9z", "a\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"four-byte kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openai_utf8_sanitize(c.in), c.out);
    }
    // A stray byte inside a string comes back replaced, while broken syntax still gives a
    // discarded value.
    Json doc = openai_json_parse_lenient("{\"content\":\"caf\xE9\"}");
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["content"], "caf\xEF\xBF\xBD");
    EXPECT_TRUE(openai_json_parse_lenient("{not json\xE9").is_discarded());

    // Null and empty arguments count as valid; a truncated object and a non-string number do not.
    EXPECT_TRUE(openai_tool_arguments_are_valid_json(nullptr));
    Json empty = "", good = "{}", bad = "{", num = 5;
    EXPECT_TRUE(openai_tool_arguments_are_valid_json(&empty));
    EXPECT_TRUE(openai_tool_arguments_are_valid_json(&good));
    EXPECT_FALSE(openai_tool_arguments_are_valid_json(&bad));
    EXPECT_FALSE(openai_tool_arguments_are_valid_json(&num));
}

}  // namespace
