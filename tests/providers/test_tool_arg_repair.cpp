/*
 * Checks tool-argument repair: tool_args_repair on malformed arguments as models send them, its
 * byte and nesting limits, each single rewrite on its own, and tool_args_parse, which parses
 * directly or after repair and reports why it failed. A seeded fuzzer then checks that parse and
 * repair never return anything nested past TOOL_ARGS_MAX_DEPTH and accept JSON within that depth
 * unchanged.
 */
#include "providers/tool_arg_repair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json_fuzz.hpp"

namespace {

struct RepairCase {
    const char *name;
    std::string input;
    // A value is the exact text repair must return; already valid input, such as "42", comes back
    // as it is.
    std::optional<std::string> expected;  // nullopt: not repairable
};

// Arguments as models really send them.
TEST(ToolArgsRepair, MalformedArgumentsFromModels) {
    // Each case chains one or more rewrites; prose, an unterminated double-quoted string and empty
    // input must stay unrepairable.
    const RepairCase cases[] = {
        {"fenced with json tag", "```json\n{\"path\": \"src/main.c\"}\n```",
         "{\"path\": \"src/main.c\"}"},
        {"fence with no closing fence", "Here you go:\n```json\n{\"a\": 1}\n", "{\"a\": 1}"},
        {"raw newline in a string", "{\"content\": \"line one\nline two\"}",
         "{\"content\": \"line one\\nline two\"}"},
        {"raw tab, CR and a control byte in a string", "{\"s\": \"a\tb\rc\x01\"}",
         "{\"s\": \"a\\tb\\rc\\u0001\"}"},
        {"single quotes with an inner double quote", "{'path': 'a.txt', 'text': 'say \"hi\"'}",
         "{\"path\": \"a.txt\", \"text\": \"say \\\"hi\\\"\"}"},
        {"escaped single quote inside single quotes", "{'text': 'it\\'s'}", "{\"text\": \"it's\"}"},
        {"bare path value", "{\"path\": /tmp/x.txt}", "{\"path\": \"/tmp/x.txt\"}"},
        {"bare literals and numbers stay, a bare word is quoted",
         "{\"a\": true, \"b\": 12, \"c\": -3.5e2, \"d\": null, \"e\": hello world}",
         "{\"a\": true, \"b\": 12, \"c\": -3.5e2, \"d\": null, \"e\": \"hello world\"}"},
        {"bare value with quote and backslash", "{\"p\": C:\\dir\\\"x\"}",
         "{\"p\": \"C:\\\\dir\\\\\\\"x\\\"\"}"},
        {"placeholder brackets dropped", "{\"file\": <src/a.c>}", "{\"file\": \"src/a.c\"}"},
        {"truncated object closed", "{\"command\": ls -la", "{\"command\": \"ls -la\"}"},
        {"truncated nested value closed innermost first", "{\"a\": {\"b\": [1, {\"c\": x y",
         "{\"a\": {\"b\": [1, {\"c\": \"x y\"}]}}"},
        {"trailing commas", "{\"a\": 1, \"b\": [1, 2,],}", "{\"a\": 1, \"b\": [1, 2]}"},
        {"fence, single quotes and trailing comma at once",
         "```json\n{'path': 'a.txt', 'mode': 'w',}\n```", "{\"path\": \"a.txt\", \"mode\": \"w\"}"},
        {"raw newline and bare value at once", "{\"content\": \"a\nb\", \"path\": src/x}",
         "{\"content\": \"a\\nb\", \"path\": \"src/x\"}"},
        {"valid text with a fence inside a string is unchanged",
         "{\"content\": \"```json\\n{'a': 1,}\\n```\"}",
         "{\"content\": \"```json\\n{'a': 1,}\\n```\"}"},
        {"valid scalar is unchanged", "42", "42"},
        {"prose", "I will read the file now.", std::nullopt},
        {"unterminated string", "{\"a\": \"never closed", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const RepairCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> got = tool_args_repair(c.input);
        EXPECT_EQ(got, c.expected);
        if (got) {
            // Any repaired text must itself parse; parse with exceptions off returns a discarded
            // value on failure.
            EXPECT_FALSE(Json::parse(*got, nullptr, false).is_discarded());
        }
    }
}

TEST(ToolArgsRepair, SizeLimit) {
    // Repairable text (single quotes) of exactly the limit is still repaired.
    std::string at_limit = "{'a': '";
    // "{'a': '" is 7 bytes and "'}" is 2, so the x run fills the text to exactly
    // TOOL_ARGS_REPAIR_MAX_BYTES.
    at_limit.append(TOOL_ARGS_REPAIR_MAX_BYTES - at_limit.size() - 2, 'x');
    at_limit += "'}";
    ASSERT_EQ(at_limit.size(), TOOL_ARGS_REPAIR_MAX_BYTES);
    std::optional<std::string> repaired = tool_args_repair(at_limit);
    ASSERT_TRUE(repaired.has_value());
    // Turning single quotes into double quotes keeps the size the same.
    EXPECT_EQ(repaired->size(), at_limit.size());

    std::string over = at_limit;
    // One more x inside the string makes it one byte over; repair refuses it, and so does parse,
    // since the text is not JSON as it stands.
    over.insert(7, 1, 'x');
    ASSERT_EQ(over.size(), TOOL_ARGS_REPAIR_MAX_BYTES + 1);
    EXPECT_FALSE(tool_args_repair(over).has_value());
    EXPECT_FALSE(tool_args_parse(over).has_value());

    // A rewrite whose output would pass the limit gives up: every raw control
    // byte grows to six characters.
    std::string controls = "\"";
    controls.append(TOOL_ARGS_REPAIR_MAX_BYTES / 4, '\x01');
    EXPECT_FALSE(repair_escape_control_chars(controls).has_value());
}

// 256 open objects are still closed, innermost first, after quoting the bare x; at 257 repair
// gives up.
TEST(ToolArgsRepair, ClosingStopsBeyond256OpenLevels) {
    auto open_levels = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += "{\"a\": ";
        return s;
    };
    std::optional<std::string> ok = tool_args_repair(open_levels(256) + "x");
    EXPECT_EQ(ok, open_levels(256) + "\"x\"" + std::string(256, '}'));
    EXPECT_FALSE(tool_args_repair(open_levels(257) + "x").has_value());
}

struct RewriteCase {
    const char *name;
    // A single rewrite; nullopt means that rewrite did not apply.
    std::optional<std::string> (*rewrite)(std::string_view);
    const char *input;
    std::optional<std::string> expected;
};

// Details of single rewrites that the driver's first-success rule hides.
TEST(ToolArgsRepair, SingleRewrites) {
    // Edge cases: the fence rewrite needs a newline and non-blank content, control bytes outside
    // strings stay, an unterminated single-quoted string is converted but left open, a trailing
    // space before } stays outside the new quotes, and a comma with nothing after it is kept.
    const RewriteCase cases[] = {
        {"fence: none", repair_strip_code_fence, "{\"a\": 1}", std::nullopt},
        {"fence: no newline after it", repair_strip_code_fence, "```json {\"a\":1}", std::nullopt},
        {"fence: only whitespace inside", repair_strip_code_fence, "```\n  \n```", std::nullopt},
        {"fence: leading whitespace kept", repair_strip_code_fence, "```\n  [1]\n\n```", "  [1]"},
        {"control: newline outside strings kept", repair_escape_control_chars, "{\n\"a\": \"b\"\n}",
         "{\n\"a\": \"b\"\n}"},
        {"control: escaped quote does not end the string", repair_escape_control_chars,
         "\"a\\\"\nb\"", "\"a\\\"\\nb\""},
        {"single: backslash escapes", repair_single_quotes, "'a\\\\b\\\"c\\n'",
         "\"a\\\\b\\\"c\\n\""},
        {"single: apostrophe inside double quotes untouched", repair_single_quotes,
         "{\"a\": \"it's\"}", "{\"a\": \"it's\"}"},
        {"single: unterminated runs to the end", repair_single_quotes, "{'a': 'b", "{\"a\": \"b"},
        {"bare: colon inside a string ignored", repair_quote_bare_values,
         "{\"a\": \"b: c\", \"d\": e f }", "{\"a\": \"b: c\", \"d\": \"e f\" }"},
        {"bare: angle brackets alone stay", repair_quote_bare_values, "{\"a\": <>}",
         "{\"a\": \"<>\"}"},
        {"bare: unquoted number at the end is not closed", repair_quote_bare_values, "{\"a\": 12",
         "{\"a\": 12"},
        {"commas: before bracket dropped", repair_drop_trailing_commas, "[1, 2, ]", "[1, 2 ]"},
        {"commas: at end of text kept", repair_drop_trailing_commas, "[1,", "[1,"},
        {"commas: inside a string kept", repair_drop_trailing_commas, "{\"a\": \"x,}\"}",
         "{\"a\": \"x,}\"}"},
    };
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rewrite(c.input), c.expected);
    }
}

TEST(ToolArgsParse, ParsesDirectlyOrAfterRepair) {
    // Preset to "stale" to show that every call clears repaired, whether it parses directly or
    // fails.
    std::string repaired = "stale";
    std::optional<Json> direct = tool_args_parse("{\"a\": [1, 2]}", &repaired);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ((*direct)["a"][1], 2);
    EXPECT_TRUE(repaired.empty()) << "no repair was needed";

    std::optional<Json> fixed = tool_args_parse("{'path': /etc/hosts,}", &repaired);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(*fixed, Json({{"path", "/etc/hosts"}}));
    EXPECT_EQ(repaired, "{\"path\": \"/etc/hosts\"}");

    EXPECT_FALSE(tool_args_parse("", &repaired).has_value());
    // A null out pointer for the repair is accepted.
    EXPECT_FALSE(tool_args_parse("{{{", nullptr).has_value());
    // Still empty from the failed call on "" above.
    EXPECT_TRUE(repaired.empty());
}

// Arguments nested past the limit are refused, with the reason, before any
// rewrite runs: no rewrite makes a document shallower, and what is accepted
// is copied and printed by every later step.
TEST(ToolArgsParse, ArgumentsNestedTooDeeplyAreRefused) {
    // Builds depth levels of nested empty arrays, e.g. depth 2 gives "[[]]".
    auto arrays = [](int depth) { return std::string((size_t)depth, '[') + std::string((size_t)depth, ']'); };
    std::string objects = "";
    for (int i = 0; i < 20000; i++)
        objects += "{\"a\":";
    objects += "1" + std::string(20000, '}');
    const struct {
        const char *name;
        std::string text;
    } deep[] = {
        {"20,000 open brackets", std::string(20000, '[')},
        {"20,000 arrays", arrays(20000)},
        {"20,000 objects", objects},
        {"deep inside a code fence", "```json\n" + arrays(20000) + "\n```"},
        {"deep with single quotes", "{'a': " + arrays(20000) + "}"},
        {"one past the limit", arrays(TOOL_ARGS_MAX_DEPTH + 1)},
    };
    for (const auto &c : deep) {
        SCOPED_TRACE(c.name);
        // Preset to OK to show that the failing call writes TOO_DEEP.
        JsonParseError why = JSON_PARSE_OK;
        std::string repaired = "stale";
        EXPECT_FALSE(tool_args_parse(c.text, &repaired, &why).has_value());
        EXPECT_EQ(why, JSON_PARSE_TOO_DEEP);
        EXPECT_TRUE(repaired.empty());
        // The driver refuses them too, so no path returns the deep text.
        EXPECT_FALSE(tool_args_repair(c.text).has_value());
    }
    // Preset to TOO_DEEP to show that a success writes OK back.
    JsonParseError why = JSON_PARSE_TOO_DEEP;
    // Exactly TOOL_ARGS_MAX_DEPTH levels is still accepted.
    EXPECT_TRUE(tool_args_parse(arrays(TOOL_ARGS_MAX_DEPTH), nullptr, &why).has_value());
    EXPECT_EQ(why, JSON_PARSE_OK);
    EXPECT_FALSE(tool_args_parse("{{{", nullptr, &why).has_value());
    EXPECT_EQ(why, JSON_PARSE_SYNTAX);
    // The message callers get names a limit of 256 levels.
    EXPECT_NE(tool_args_depth_error().find("JSON nested deeper than 256 levels"), std::string::npos)
        << tool_args_depth_error();
}

// Seeded random arguments, deep and wide, intact and damaged: repair and
// parse never crash, never hand back anything nested past the limit, and
// accept unchanged what is already JSON within it.
TEST(ToolArgsParse, FuzzedArguments) {
    constexpr int kInputs = 2000;
    // A fixed seed makes every run see the same 2000 inputs, so a failure can be reproduced.
    JsonFuzz fuzz(0xa125eedULL);
    int parsed = 0, repaired_count = 0, too_deep = 0;
    for (int i = 0; i < kInputs; ++i) {
        JsonFuzzCase c = fuzz.next();
        SCOPED_TRACE("input " + std::to_string(i) + ": " + c.text.substr(0, 120));
        std::string repaired;
        JsonParseError why = JSON_PARSE_OK;
        std::optional<Json> args = tool_args_parse(c.text, &repaired, &why);
        // The reference parse, with exceptions off, decides which inputs are already valid JSON.
        Json theirs = Json::parse(c.text, nullptr, false);
        bool within = !theirs.is_discarded() && JsonFuzz::depth_of(theirs) <= TOOL_ARGS_MAX_DEPTH;
        // Valid input within the depth limit must parse to the same value with no repair.
        if (within) {
            ASSERT_TRUE(args.has_value());
            ASSERT_EQ(*args, theirs);
            ASSERT_TRUE(repaired.empty());
        }
        if (args) {
            ASSERT_LE(JsonFuzz::depth_of(*args), TOOL_ARGS_MAX_DEPTH);
            parsed++;
        } else if (!c.text.empty()) {
            ASSERT_NE(why, JSON_PARSE_OK);
        }
        // Valid JSON past the limit must be reported as too deep, not as a syntax error.
        if (!theirs.is_discarded() && JsonFuzz::depth_of(theirs) > TOOL_ARGS_MAX_DEPTH) {
            ASSERT_EQ(why, JSON_PARSE_TOO_DEEP);
        }
        repaired_count += !repaired.empty();
        too_deep += why == JSON_PARSE_TOO_DEEP;
        if (std::optional<std::string> fixed = tool_args_repair(c.text)) {
            // Parsed with exceptions, so repair output that is not JSON fails the test here.
            ASSERT_LE(JsonFuzz::depth_of(Json::parse(*fixed)), TOOL_ARGS_MAX_DEPTH);
        }
    }
    // Both outcomes must make up over a tenth of the inputs, more than 200 each, so the generator
    // really produces parseable and too-deep arguments.
    EXPECT_GT(parsed, kInputs / 10);
    EXPECT_GT(too_deep, kInputs / 10);
    printf("tool-argument fuzz: %d inputs, %d parsed (%d after repair), %d refused as too deep\n", kInputs, parsed,
           repaired_count, too_deep);
}

}  // namespace
