// A stored session printed from a real history database in the three dump
// formats: console report, Markdown and JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/persistence.hpp"
#include "storage/session_dump.hpp"
#include "support/session_history.hpp"
#include "util/json_utils.hpp"
#include "util/redact_utils.hpp"

namespace {

TEST_F(SessionTest, ConsoleDump) {
    Captured c = capture([] { return session_dump_conversation("d0d0", nullptr); });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string eq = std::string(65, '=') + "\n", dash = std::string(65, '-') + "\n";
    std::string want = "\n" + eq + "                    CONVERSATION DUMP\n" + eq + "Session ID: d0d0d0d0d0\n" + eq + "\n";
    want += dash + "API Call #1 - 2026-01-02 10:00:00\nModel: gpt-x\nStatus: success\n" + dash + "\n";
    want += "REQUEST MESSAGES:\n\n  [system]\n  sys\n\n  [user]\n  List files\n";
    want += "\nRESPONSE:\n\n  Let me look.\n\n  [TOOL_USE: Bash (id: tu_1)]\n\n";
    want += dash + "API Call #2 - 2026-01-02 10:00:05\nModel: gpt-x\nStatus: error\n" + dash + "\n";
    want += "REQUEST MESSAGES:\n\n  [system]\n  sys\n\n  [assistant]\n  Let me look.\n  [TOOL_USE: Bash (id: tu_1)]\n";
    want += "\n  [user]\n  [TOOL_RESULT for tu_1]\n  And now?\n";
    want += "\nRESPONSE:\n  [ERROR] HTTP 500: boom\n\n";
    want += dash + "API Call #3 - 2026-01-02 10:00:09\nModel: gpt-y\nStatus: success\n" + dash + "\n";
    want += "REQUEST MESSAGES:\n\n  [user]\n  Again\n";
    want += "\nRESPONSE:\n\n  Done.\n\n  [TOOL_USE: function Read]\n\n";
    want += eq + "                    END OF CONVERSATION\n" + eq + "\n";
    EXPECT_EQ(c.out, want);
}

TEST_F(SessionTest, MarkdownDump) {
    for (const char *format : {"markdown", "md"}) {
        Captured c = capture([&] { return session_dump_conversation("d0d0d0d0d0", format); });
        ASSERT_EQ(c.status, 0) << c.err;
        std::string want = "# Conversation: d0d0d0d0d0\n\n";
        want += "## Call 1 - 2026-01-02 10:00:00\n\n**Model:** gpt-x  \n**Status:** success  \n\n";
        want += "### Request\n\n#### system\n\nsys\n\n#### user\n\nList files\n\n";
        want += "### Response\n\n\n  Let me look.\n\n  [TOOL_USE: Bash (id: tu_1)]\n\n---\n\n";
        want += "## Call 2 - 2026-01-02 10:00:05\n\n**Model:** gpt-x  \n**Status:** error  \n\n";
        want += "**Error:** HTTP 500: boom  \n\n";
        want += "### Request\n\n#### system\n\nsys\n\n#### assistant\n\nLet me look.\n\n**[TOOL_USE: Bash (id: tu_1)]**\n\n";
        want += "#### user\n\n**[TOOL_RESULT for tu_1]**\n\nAnd now?\n\n---\n\n";
        want += "## Call 3 - 2026-01-02 10:00:09\n\n**Model:** gpt-y  \n**Status:** success  \n\n";
        want += "### Request\n\n#### user\n\nAgain\n\n";
        want += "### Response\n\n\n  Done.\n\n  [TOOL_USE: function Read]\n\n---\n\n";
        EXPECT_EQ(c.out, want) << format;
    }
}

TEST_F(SessionTest, JsonDump) {
    Captured c = capture([] { return session_dump_conversation("d0d0d0d0d0", "json"); });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out.rfind("{\n  \"session_id\": \"d0d0d0d0d0\",\n  \"api_calls\": [\n{\n", 0), 0u) << c.out;
    EXPECT_EQ(c.out.substr(c.out.size() - 8), "}\n  ]\n}\n");
    Json doc = Json::parse(c.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << c.out;
    ASSERT_EQ(doc["api_calls"].size(), 3u);
    const Json &failed = doc["api_calls"][1];
    std::vector<std::string> keys;
    for (auto it = failed.begin(); it != failed.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "model", "status", "error_message", "request"}));
    EXPECT_EQ(failed["request"], kD2);
    EXPECT_EQ(doc["api_calls"][0]["response"], kD1Reply);
    EXPECT_EQ(doc["api_calls"][2]["model"], "gpt-y");
}

TEST_F(SessionTest, DumpChoosesTheLatestSessionAndReportsBadPrefixes) {
    Captured c = capture([] { return session_dump_conversation(nullptr, "md"); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out.rfind("# Conversation: e0e0e0e0e0\n\n", 0), 0u) << c.out;

    c = capture([] { return session_dump_conversation("0", nullptr); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Error: No session found matching prefix '0'\n"
                     "Use -l/--list-sessions to see available session IDs.\n");

    History empty;
    c = capture([] { return session_dump_conversation(nullptr, nullptr); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: No sessions found in database\n");
}

// The JSON dump writes each stored document from the parser's events,
// never building its tree; the bytes must be those of the tree printed by
// json_dump(call, 2), whatever the document holds. The texts below are what
// a stored row may be: odd formatting, every kind of escape and number,
// repeated keys, nesting at and past the limit, bytes that are not UTF-8,
// text that is not JSON; and documents past the size that is checked before
// it is streamed.
std::string tree_dump(const std::string &id, const std::vector<Row> &rows) {
    std::string out = "{\n  \"session_id\": " + json_dump(Json(id)) + ",\n  \"api_calls\": [\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        Json call = Json::object();
        call["timestamp"] = r.timestamp;
        call["model"] = r.model;
        call["status"] = r.status;
        if (r.error)
            call["error_message"] = *r.error;
        Json request = json_parse_lenient(r.request.value_or("(request not available)"));
        if (!request.is_discarded())
            call["request"] = std::move(request);
        if (r.response) {
            Json response = json_parse_lenient(persistence_scrub_body(*r.response, {}));
            if (!response.is_discarded())
                call["response"] = std::move(response);
        }
        out += (i ? ",\n" : "") + json_dump(call, 2);
    }
    return out + "\n  ]\n}\n";
}

TEST(SessionDumpJson, EveryStoredDocumentIsPrintedAsItsTreeWouldBe) {
    redact_clear_known_secrets();
    auto nested = [](int depth) { return std::string((size_t)depth, '[') + std::string((size_t)depth, ']'); };
    // A long request as a real one looks, past the size written in one parse.
    Json messages = Json::array();
    for (size_t i = 0, size = 0; size < (4u << 20) + 1000; ++i) {
        messages.push_back({{"role", i % 2 ? "assistant" : "tool"},
                            {"content", "line " + std::to_string(i) + "\n\t\"quoted\" \\ caf\xc3\xa9 \x01"},
                            {"n", (double)i * 0.5}});
        size += messages.back().dump().size() + 1;
    }
    const std::string big = Json{{"model", "m"}, {"messages", messages}}.dump();
    const std::string big_repeated = "{\"model\":\"m\"," + big.substr(1, big.size() - 2) + ",\"model\":\"last\"}";
    std::string big_not_utf8 = big;
    big_not_utf8.replace(big_not_utf8.find("caf\xc3\xa9"), 5, "caf\xff\xfe");

    const std::vector<std::pair<const char *, std::string>> texts = {
        {"formatting", " {\n \"a\" : [ 1 , 2 ] ,\"b\":{ } } \n"},
        {"empty and nested", R"({"a":{},"b":[],"c":[{},[]],"d":[[[]]],"e":{"f":{"g":[1,{"h":null}]}},"t":true})"},
        {"numbers", R"({"i":-12,"u":18446744073709551615,"f":0.1,"e":1e300,"z":-0.0,"one":1.0,)"
                    R"("big":123456789012345678901234567890,"min":-9223372036854775808,"x":2.5E-3})"},
        {"escapes", "{\"s\":\"q\\\"b\\\\s\\/\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f \xc3\xa9 \xf0\x9f\x98\x80 "
                    "\\u2028 \\u00e9 \\ud83d\\ude00\",\"k\\u0000ey\\n\":\"\"}"},
        {"repeated keys", R"({"a":1,"b":{"x":1,"y":2,"x":[2]},"a":{"c":3}})"},
        {"deepest allowed", nested(512)},
        {"too deep", nested(513)},
        {"not UTF-8", "{\"t\":\"a\xff b\",\"u\":\"\xc3\"}"},
        {"not JSON", "(request not available)"},
        {"trailing text", "{} x"},
        {"scalars", "42"},
        {"a string", "\"text\""},
        {"empty", ""},
        {"large", big},
        {"large with a repeated key", big_repeated},
        {"large, not UTF-8", big_not_utf8},
    };
    History h;
    std::vector<Row> rows;
    for (size_t i = 0; i < texts.size(); ++i) {
        Row r{"3c3c3c3c3c", (int64_t)i, "2026-03-01 10:00:0" + std::to_string(i % 10), texts[i].second,
              std::nullopt, "gpt-x", "success", std::nullopt};
        // Replies go through the same writer; some calls keep one (a small one:
        // the large texts are covered as requests), one failed with an odd error text.
        if (i % 3 == 0)
            r.response = texts[(i + 5) % 13].second;
        if (i == 4) {
            r.status = "error";
            r.error = "HTTP 500: \x01 \"boom\" \xff";
        }
        h.add_row(r);
        rows.push_back(r);
    }
    Captured c = capture([] { return session_dump_conversation("3c3c3c3c3c", "json"); });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string want = tree_dump("3c3c3c3c3c", rows);
    if (c.out != want) {
        size_t at = 0;
        while (at < c.out.size() && at < want.size() && c.out[at] == want[at])
            ++at;
        FAIL() << "first difference at byte " << at << ": got ..." << c.out.substr(at > 80 ? at - 80 : 0, 160)
               << "... want ..." << want.substr(at > 80 ? at - 80 : 0, 160) << "...";
    }
    // The cases are what they claim: some members are left out, some kept.
    Json doc = Json::parse(c.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_FALSE(doc["api_calls"][6].contains("request")) << "too deep";
    EXPECT_TRUE(doc["api_calls"][5].contains("request")) << "deepest allowed";
    EXPECT_NE(doc["api_calls"][15]["request"]["messages"][0]["content"].get<std::string>().find("caf\xef\xbf\xbd"),
              std::string::npos)
        << "bytes that are not UTF-8 are replaced";
}

// Older versions stored reply bodies as the service sent them; a service that
// echoes the refused key left it in the file. What is shown comes out masked,
// and so does a credential of this run wherever it sits in a stored row.
TEST(SessionDumpSecrets, RowsAnOlderVersionStoredAreShownMasked) {
    History h;
    const std::string key = "plainsecretvalue1234", token = "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl";
    const Json request = {{"messages", {{{"role", "user"}, {"content", "my key file holds " + key}}}}};
    const Json refused = {{"error", {{"message", "Incorrect API key provided: " + key + " or " + token}}}};
    const Json message = {{"role", "assistant"}, {"content", "It is " + key}};
    const Json answer = {{"choices", Json::array({Json{{"message", message}}})}};
    h.add("9f9f9f9f9f", 0, "2026-01-04 08:00:00", request.dump(), refused.dump(), "gpt-x", "error",
          "HTTP 401: Incorrect API key provided: " + key);
    h.add("9f9f9f9f9f", 1, "2026-01-04 08:00:01", request.dump(), answer.dump());
    redact_clear_known_secrets();
    ASSERT_EQ(redact_add_known_secret(key), 0);
    for (const char *format : {(const char *)nullptr, "json", "md"}) {
        Captured c = capture([&] { return session_dump_conversation("9f9f", format); });
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_NE(c.out.find("my key file holds [REDACTED]"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find("It is [REDACTED]"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find(key), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("j2ISaJiHkTj0rLGlkoMXGjtEkDnNf"), std::string::npos) << c.out;
        if (format && std::string(format) == "json") {
            Json doc = Json::parse(c.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << c.out;
            EXPECT_EQ(doc["api_calls"][0]["response"]["error"]["message"],
                      "Incorrect API key provided: [REDACTED] or ghp_j2...xUdl");
        }
    }
    redact_clear_known_secrets();
}

// Stored text is whatever a model or tool sent. On a terminal it must not
// drive the terminal: sequences and controls go, bidirectional overrides are
// shown as escapes, the readable text stays. JSON keeps every byte, escaped.
TEST(SessionDumpHostileText, ConsoleAndMarkdownStripControlsJsonKeepsThem) {
    History h;
    const std::string title = "\x1b]0;pwned\x07", red = "\x1b[31m", csi8 = "\xc2\x9b" "2J", rlo = "\xe2\x80\xae";
    const std::string asked = "ask" + red + "ed\x01" + rlo + "txt.exe";
    const std::string said = title + "rep" + csi8 + "ly\x1b[0m" + "\xe2\x81\xa6" + "end";
    const Json request = {{"messages", {{{"role", "user"}, {"content", asked}}}}};
    const Json message = {{"role", "assistant"}, {"content", said}};
    const Json answer = {{"choices", Json::array({Json{{"message", message}}})}};
    const Json parts = {{"content", {{{"type", "text"}, {"text", said}},
                                     {{"type", "tool_use"}, {"name", "Ba" + red + "sh"}, {"id", "t" + title}}}}};
    h.add("7a7a7a7a7a", 0, "2026-01-05 09:00:00" + red, request.dump(), answer.dump(), "gpt" + title);
    h.add("7a7a7a7a7a", 1, "2026-01-05 09:00:01", request.dump(), parts.dump());
    h.add("7a7a7a7a7a", 2, "2026-01-05 09:00:02", request.dump(), "{}", "gpt-x", "error", "HTTP 500: " + red + "x");

    struct Case {
        const char *format;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {nullptr, {"asked\\u202etxt.exe", "reply\\u2066end", "[TOOL_USE: Bash (id: t)]", "[ERROR] HTTP 500: x",
                   "Model: gpt\n"}},
        {"md", {"asked\\u202etxt.exe", "reply\\u2066end", "[TOOL_USE: Bash (id: t)]", "**Error:** HTTP 500: x",
                "**Model:** gpt  \n"}},
    };
    for (const Case &c : cases) {
        Captured out = capture([&] { return session_dump_conversation("7a7a", c.format); });
        const char *name = c.format ? c.format : "console";
        ASSERT_EQ(out.status, 0) << name << out.err;
        for (const char *bad : {"\x1b", "\x07", "\x01", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"})
            EXPECT_EQ(out.out.find(bad), std::string::npos) << name << ": " << out.out;
        for (const std::string &want : c.shown)
            EXPECT_NE(out.out.find(want), std::string::npos) << name << " lacks " << want << " in " << out.out;
    }

    Captured js = capture([] { return session_dump_conversation("7a7a", "json"); });
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(js.out.find("\x1b"), std::string::npos) << js.out;
    Json doc = Json::parse(js.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << js.out;
    EXPECT_EQ(doc["api_calls"][0]["response"], answer);
    EXPECT_EQ(doc["api_calls"][0]["model"], "gpt" + title);
    EXPECT_EQ(doc["api_calls"][1]["request"], request);
}

}  // namespace
