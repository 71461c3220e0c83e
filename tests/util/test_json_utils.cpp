// The one JSON parser of the program: documents nested too deeply are refused
// before anything can copy, print or walk them (each of which recurses once
// per level), and everything else parses exactly as the library's own parser
// would. A bounded, seeded fuzz run holds it to both.

#include <gtest/gtest.h>

#include <string>

#include "support/json_fuzz.hpp"
#include "util/json_utils.hpp"

namespace {

std::string nested_arrays(int depth) { return std::string((size_t)depth, '[') + std::string((size_t)depth, ']'); }

std::string nested_objects(int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i)
        t += "{\"a\":";
    t += "1";
    return t + std::string((size_t)depth, '}');
}

TEST(JsonParse, DeepDocumentsAreRefusedWithTheReason) {
    const std::string open20k(20000, '[');
    std::string wide = "[0";
    for (int i = 0; i < 50000; ++i)
        wide += ",[1]";
    wide += "]";
    std::string mixed;
    for (int i = 0; i < 10000; ++i)
        mixed += i % 2 ? "{\"k\":" : "[1,\"]]\",";
    const struct {
        const char *name;
        std::string text;
        JsonParseError expect;
    } cases[] = {
        {"20,000 open brackets, never closed", open20k, JSON_PARSE_TOO_DEEP},
        {"20,000 arrays, closed", nested_arrays(20000), JSON_PARSE_TOO_DEEP},
        {"20,000 objects", nested_objects(20000), JSON_PARSE_TOO_DEEP},
        {"arrays and objects in turn, brackets in strings", mixed, JSON_PARSE_TOO_DEEP},
        {"deep inside a member of a reply", "{\"choices\":[{\"message\":{\"content\":" + nested_arrays(600) + "}}]}",
         JSON_PARSE_TOO_DEEP},
        {"at the limit", nested_arrays(JSON_MAX_DEPTH), JSON_PARSE_OK},
        {"one past the limit", nested_arrays(JSON_MAX_DEPTH + 1), JSON_PARSE_TOO_DEEP},
        {"objects at the limit", nested_objects(JSON_MAX_DEPTH), JSON_PARSE_OK},
        {"objects one past the limit", nested_objects(JSON_MAX_DEPTH + 1), JSON_PARSE_TOO_DEEP},
        {"brackets inside a string are text", "[\"" + open20k + "\"]", JSON_PARSE_OK},
        {"escaped quote does not end the string", "[\"\\\"" + open20k + "\"]", JSON_PARSE_OK},
        {"wide is not deep", wide, JSON_PARSE_OK},
        {"not JSON", "{oops", JSON_PARSE_SYNTAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JsonParseError why = JSON_PARSE_SYNTAX;
        Json doc = json_parse(c.text, &why);
        EXPECT_EQ(why, c.expect);
        EXPECT_EQ(doc.is_discarded(), c.expect != JSON_PARSE_OK);
        JsonParseError lenient_why = JSON_PARSE_SYNTAX;
        Json lenient = json_parse_lenient(c.text, nullptr, &lenient_why);
        EXPECT_EQ(lenient_why, c.expect);
        if (c.expect == JSON_PARSE_OK) {
            // What is accepted can be copied and printed back: the reason for the limit.
            Json copy = doc;
            EXPECT_EQ(json_dump(copy), json_dump(lenient));
        }
    }
    // Bytes that are not UTF-8 do not get a deep document past the lenient retry.
    size_t replaced = 9;
    JsonParseError why = JSON_PARSE_OK;
    EXPECT_TRUE(json_parse_lenient("[\"\xff\"," + open20k, &replaced, &why).is_discarded());
    EXPECT_EQ(why, JSON_PARSE_TOO_DEEP);
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(json_depth_message(), "JSON nested deeper than 512 levels");
}

TEST(JsonParse, TheLimitIsTheCallers) {
    JsonParseError why = JSON_PARSE_OK;
    EXPECT_FALSE(json_parse("[[1]]", &why, 2).is_discarded());
    EXPECT_TRUE(json_parse("[[[1]]]", &why, 2).is_discarded());
    EXPECT_EQ(why, JSON_PARSE_TOO_DEEP);
    EXPECT_FALSE(json_parse("7", &why, 1).is_discarded());
    EXPECT_EQ(why, JSON_PARSE_OK);
    EXPECT_EQ(json_depth_message(3), "JSON nested deeper than 3 levels");
}

TEST(JsonParse, ValuesComeOutAsTheLibraryBuildsThem) {
    const char *texts[] = {
        "null", "true", "-0", "1e300", "18446744073709551615", "-9223372036854775808", "\"\\ud83d\\ude00\"",
        R"({"b":1,"a":[{},[],{"x":null}],"b":2})",  // a repeated key keeps the last value, in first place
        R"( { "z" : [ 1 , 2.5 , "s" ] } )",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        Json ours = json_parse(t);
        Json theirs = Json::parse(t, nullptr, false);
        ASSERT_FALSE(ours.is_discarded());
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(json_dump(ours), json_dump(theirs));
    }
    for (const char *t : {"", " ", "[1,]", "{\"a\"}", "[1] [2]", "tru", "\"\\x\"", "1e400"})
        EXPECT_TRUE(json_parse(t).is_discarded()) << t;
    EXPECT_TRUE(json_parse((const char *)nullptr).is_discarded());
}

// Seeded random documents, deep and wide, intact and damaged: nothing
// crashes (the suite runs under AddressSanitizer), what the library accepts
// within the limit comes out equal, and what nests past it is refused as such.
TEST(JsonParse, FuzzedDocuments) {
    constexpr int kInputs = 3000;
    JsonFuzz fuzz(0x5eed5eedULL);
    int accepted = 0, too_deep = 0, syntax = 0;
    for (int i = 0; i < kInputs; ++i) {
        JsonFuzzCase c = fuzz.next();
        SCOPED_TRACE("input " + std::to_string(i) + ": " + c.text.substr(0, 120));
        JsonParseError why = JSON_PARSE_OK;
        Json ours = json_parse(c.text, &why);
        // The library's parser keeps its own stack, and its values free
        // themselves without recursion: a safe judge however deep.
        Json theirs = Json::parse(c.text, nullptr, false);
        if (theirs.is_discarded()) {
            ASSERT_TRUE(ours.is_discarded());
            ASSERT_NE(why, JSON_PARSE_OK);
        } else if (JsonFuzz::depth_of(theirs) > JSON_MAX_DEPTH) {
            ASSERT_TRUE(ours.is_discarded());
            ASSERT_EQ(why, JSON_PARSE_TOO_DEEP);
        } else {
            ASSERT_FALSE(ours.is_discarded());
            ASSERT_EQ(ours, theirs);
            ASSERT_EQ(json_parse(json_dump(ours)), ours);
        }
        if (c.intact && !theirs.is_discarded()) {
            ASSERT_EQ(JsonFuzz::depth_of(theirs), c.depth);
        }
        JsonParseError lenient_why = JSON_PARSE_OK;
        Json lenient = json_parse_lenient(c.text, nullptr, &lenient_why);
        if (!ours.is_discarded()) {
            ASSERT_EQ(lenient, ours);
        } else if (!lenient.is_discarded()) {
            ASSERT_LE(JsonFuzz::depth_of(lenient), JSON_MAX_DEPTH);
        }
        accepted += !ours.is_discarded();
        too_deep += why == JSON_PARSE_TOO_DEEP;
        syntax += why == JSON_PARSE_SYNTAX;
    }
    // Each kind of outcome was reached, or the run proved little.
    EXPECT_GT(accepted, kInputs / 10);
    EXPECT_GT(too_deep, kInputs / 10);
    EXPECT_GT(syntax, kInputs / 10);
    printf("json fuzz: %d inputs, %d accepted, %d refused as too deep, %d as not JSON\n", kInputs, accepted,
           too_deep, syntax);
}

}  // namespace

// Locating the elements of one member array without parsing the document:
// each span must parse to exactly the element the full parse holds, whatever
// the member's place, the whitespace, or brackets and quotes inside strings.
TEST(JsonArrayMemberSpans, SpansAreTheElementsTheParserSees) {
    const char *const docs[] = {
        R"({"messages":[]})",
        R"({"model":"m","messages":[{"role":"user","content":"a ] } [ { \" \\"},1,"x",null,[[2]],-3.5e2,true]})",
        " \n{ \"messages\" : [ {\"a\":[1,{\"b\":\"]\"}]} , \"\\u005d\" ] , \"tools\":[{\"x\":{}}] } \n",
        R"({"messages":{"not":"an array"},"messages":[7,8]})",
        R"({"stream":true,"messages":["caf\u00e9", "日本語 ]"]})",
    };
    for (const char *text : docs) {
        SCOPED_TRACE(text);
        std::vector<JsonSpan> spans;
        JsonParseError why = JSON_PARSE_SYNTAX;
        ASSERT_EQ(json_array_member_spans(text, "messages", &spans, &why), 1);
        EXPECT_EQ(why, JSON_PARSE_OK);
        const Json whole = json_parse(text);
        ASSERT_TRUE(whole["messages"].is_array());
        ASSERT_EQ(spans.size(), whole["messages"].size());
        for (size_t i = 0; i < spans.size(); ++i)
            EXPECT_EQ(json_parse(std::string_view(text).substr(spans[i].offset, spans[i].length)),
                      whole["messages"][i]);
    }
}

TEST(JsonArrayMemberSpans, MissingMemberAndBrokenText) {
    std::vector<JsonSpan> spans;
    JsonParseError why = JSON_PARSE_OK;
    EXPECT_EQ(json_array_member_spans(R"({"model":"m"})", "messages", &spans, &why), 0);
    EXPECT_EQ(json_array_member_spans(R"({"messages":"text"})", "messages", &spans, &why), 0);
    EXPECT_EQ(json_array_member_spans(R"({"messages":[1,2],"messages":3})", "messages", &spans, &why), 0);
    EXPECT_TRUE(spans.empty());
    const char *const broken[] = {
        "", "[1]", R"({"messages":[1,2)", R"({"messages":[1,,2]})", R"({"messages":["open]})",
        R"({"messages":[1]} trailing)", R"({"messages" [1]})", "{\"messages\":[\"a\nb\"]}",
    };
    for (const char *text : broken) {
        SCOPED_TRACE(text);
        spans.assign(1, JsonSpan{});
        EXPECT_EQ(json_array_member_spans(text, "messages", &spans, &why), -1);
        EXPECT_EQ(why, JSON_PARSE_SYNTAX);
        EXPECT_TRUE(spans.empty());
    }
    const std::string deep = "{\"messages\":[" + nested_arrays(20000) + "]}";
    EXPECT_EQ(json_array_member_spans(deep, "messages", &spans, &why), -1);
    EXPECT_EQ(why, JSON_PARSE_TOO_DEEP);
    const std::string fits = "{\"messages\":[" + nested_arrays(JSON_MAX_DEPTH - 2) + "]}";
    EXPECT_EQ(json_array_member_spans(fits, "messages", &spans, &why), 1);
}

TEST(JsonObjectMemberSpan, FindsTheLastMemberOfThatName) {
    const std::string text = R"( {"a":"{\"usage\":1}","usage":{"n":[1,"]"]},"b":[{}],"usage":{"n":2}} )";
    JsonSpan span;
    JsonParseError why = JSON_PARSE_SYNTAX;
    ASSERT_EQ(json_object_member_span(text, "usage", &span, &why), 1);
    EXPECT_EQ(why, JSON_PARSE_OK);
    EXPECT_EQ(text.substr(span.offset, span.length), R"({"n":2})");
    ASSERT_EQ(json_object_member_span(text, "a", &span), 1);
    EXPECT_EQ(json_parse(std::string_view(text).substr(span.offset, span.length)), Json("{\"usage\":1}"));
    EXPECT_EQ(json_object_member_span(text, "missing", &span), 0);
    EXPECT_EQ(json_object_member_span("{}", "usage", &span), 0);
    EXPECT_EQ(json_object_member_span("[1]", "usage", &span, &why), -1);
    EXPECT_EQ(why, JSON_PARSE_SYNTAX);
    EXPECT_EQ(json_object_member_span(R"({"usage":{"n":1})", "usage", &span, &why), -1);
    EXPECT_EQ(json_object_member_span("{\"x\":" + nested_arrays(20000) + "}", "usage", &span, &why), -1);
    EXPECT_EQ(why, JSON_PARSE_TOO_DEEP);
}
