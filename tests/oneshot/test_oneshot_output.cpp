/*
 * Tests the oneshot tool-output printers: per-tool summaries and content, the human box, compact
 * and minimal layouts, the XML-like machine format, exit-status mapping, format selection from the
 * environment, and terminal-control stripping. Each test sets the UI style, width and terminal
 * through UiEnv or ScopedEnv before calling a printer, because the printers read those settings.
 * Output is collected with captured and compared either raw, to check colour codes, or after
 * strip_ansi_escapes. LogCapture is held where a test checks log lines, which carry settings,
 * format choices and warnings.
 */
#include "oneshot/oneshot_output.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "oneshot/oneshot_ui.hpp"
#include "support/fd_capture.hpp"
#include "support/log_capture.hpp"
#include "support/oneshot_ui_env.hpp"
#include "support/scoped_env.hpp"
#include "util/output_utils.hpp"

namespace {

// Parses without throwing; malformed text yields a discarded value, which fails the expectation
// with the text shown but is still returned.
Json parse(const char *text) {
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// Builds the serialized object {"files":["f0.c",...,"f<n-1>.c"]}, for Glob results of a chosen
// size.
std::string files_json(int n) {
    Json files = Json::array();
    for (int i = 0; i < n; i++)
        files.push_back("f" + std::to_string(i) + ".c");
    return Json{{"files", files}}.dump();
}

// Summary and content printed in the minimal style, where content passes
// through unchanged and the tools shown only in the box print nothing.
TEST(OneshotToolOutput, SummaryAndContentPerTool) {
    struct Case {
        const char *tool;
        std::string result;
        std::string summary;
        std::string content;
    };
    // Expected minimal-style Glob content for 25 files: the first 10 indented by two spaces, then
    // a count of the 15 left out.
    std::string glob25 = "";
    for (int i = 0; i < 10; i++)
        glob25 += "  f" + std::to_string(i) + ".c\n";
    glob25 += "  ... and 15 more\n";
    const Case cases[] = {
        {"Bash", R"({"exit_code":0,"output":"a\nb\n"})", "2 lines", "a\nb\n"},
        {"Bash", R"({"exit_code":0,"output":"a\nb"})", "2 lines", "a\nb"},
        {"Bash", R"({"exit_code":0,"output":"x"})", "1 lines", "x"},
        {"Bash", R"({"exit_code":2,"output":"oops\n"})", "exit code 2", "oops\n"},
        {"Bash", R"({"exit_code":-2,"output":""})", "exit code -2", ""},
        {"Bash", R"({"exit_code":0,"output":""})", "", ""},
        {"Bash", R"({"error":"Command is required"})", "Command is required", ""},
        {"Read", R"({"content":"x\ny\n","start_line":3,"end_line":4})", "lines 3-4", "x\ny\n"},
        {"Read", R"({"content":"x\ny\nz\n"})", "3 lines", "x\ny\nz\n"},
        {"Read", R"({"content":"x","start_line":"3","end_line":4})", "1 lines", "x"},
        {"Read", R"({"error":"File not found: a.c"})", "File not found: a.c", ""},
        {"Glob", R"({"files":["a.c"]})", "1 file", "  a.c\n"},
        {"Glob", R"({"files":[]})", "0 files", ""},
        {"Glob", files_json(25), "25 files", glob25},
        {"Grep", R"({"match_count":1,"total_matches":1,"matches":["a.c:1:x"]})", "1 match", "  a.c:1:x\n"},
        {"Grep", R"({"match_count":2,"total_matches":50,"matches":["a","b"]})", "2/50 matches (showing first 2)",
         "  a\n  b\n"},
        {"Grep", R"({"match_count":3,"total_matches":2})", "2 matches", ""},
        {"Grep", R"({"match_count":0,"total_matches":0,"matches":[]})", "0 matches", ""},
        {"TodoWrite", R"({"status":"success","total":1})", "1 task", ""},
        {"TodoWrite", R"({"status":"success","total":3,"added":3})", "3 tasks", ""},
        {"TodoWrite", R"({"status":"failed","total":3})", "", ""},
        {"Edit", R"({"status":"success","replacements":1})", "1 change", ""},
        {"MultiEdit", R"({"status":"success","replacements":4})", "4 changes", ""},
        {"Edit", R"({"status":"success"})", "success", ""},
        {"Edit", R"({"error":"old_string not found"})", "old_string not found", ""},
        {"Subagent", R"({"exit_code":0,"output":"done\n"})", "exit code 0", ""},
        {"Write", R"({"status":"success","path":"a"})", R"({"status":"success","path":"a"})", ""},
        {"Sleep", R"({"status":"success"})", R"({"status":"success"})", ""},
    };
    // A fresh UiEnv per case keeps each call's settings independent of the previous case.
    for (const Case &c : cases) {
        UiEnv env("minimal", "60", "xterm");
        Json result = parse(c.result.c_str());
        // Seeded with "stale" so that cases expecting an empty summary prove the printer
        // overwrites it rather than leaving it alone.
        std::string summary = "stale";
        std::string out = captured([&] { print_tool_output_formatted(c.tool, &result, &summary); });
        EXPECT_EQ(summary, c.summary) << c.tool << " " << c.result;
        EXPECT_EQ(out, c.content) << c.tool << " " << c.result;
    }
}

// Glob and Grep list lengths come from VORNIX_GLOB_DISPLAY_LIMIT and VORNIX_GREP_DISPLAY_LIMIT;
// with limit 2 over 5 files, 2 are listed and "... and 3 more" follows.
TEST(OneshotToolOutput, DisplayLimitsFromEnvironment) {
    UiEnv env("minimal", "60", "xterm");
    Json glob = parse(files_json(5).c_str());
    Json grep = parse(R"({"match_count":4,"total_matches":4,"matches":["m0","m1","m2","m3"]})");
    struct Case {
        const char *glob_limit;
        const char *grep_limit;
        std::string glob_out;
        std::string grep_out;
    };
    const Case cases[] = {
        {"2", "3", "  f0.c\n  f1.c\n  ... and 3 more\n", "  m0\n  m1\n  m2\n  ... and 1 more\n"},
        {"0", "-1", "  f0.c\n  f1.c\n  f2.c\n  f3.c\n  f4.c\n", "  m0\n  m1\n  m2\n  m3\n"},  // below 1: default
    };
    for (const Case &c : cases) {
        ScopedEnv g("VORNIX_GLOB_DISPLAY_LIMIT", c.glob_limit);
        ScopedEnv r("VORNIX_GREP_DISPLAY_LIMIT", c.grep_limit);
        std::string summary;
        EXPECT_EQ(captured([&] { print_tool_output_formatted("Glob", &glob, &summary); }), c.glob_out);
        EXPECT_EQ(captured([&] { print_tool_output_formatted("Grep", &grep, &summary); }), c.grep_out);
    }
}

// An unknown tool's summary is its JSON dump cut to 100 display columns plus "..." (103 in all).
// Each "é" is two UTF-8 bytes, so a byte-based cut could split one.
TEST(OneshotToolOutput, UnknownToolSummaryIsCutJsonOnCharacterBoundary) {
    UiEnv env("minimal", "60", "xterm");
    Json result = {{"text", repeat("é", 200)}};
    std::string summary;
    captured([&] { print_tool_output_formatted("WebFetch", &result, &summary); });
    ASSERT_GE(summary.size(), 3u);
    EXPECT_EQ(summary.substr(summary.size() - 3), "...");
    EXPECT_EQ(oneshot_ui_display_length(summary), 103u);
    EXPECT_EQ(summary.rfind("{\"text\":\"é", 0), 0u);
    // The cut falls between characters: the byte before "..." ends a sequence.
    std::string body = summary.substr(0, summary.size() - 3);
    // 0xC3 is the lead byte of "é"; a body ending in it would mean the cut split the character.
    EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3);
}

// In box style Subagent output keeps only its last three lines behind an indented "..." line,
// while results with three lines print whole.
TEST(OneshotToolOutput, BoxOnlyContent) {
    UiEnv env(nullptr, "60", nullptr);  // box, ASCII
    Json sub = parse(R"({"exit_code":0,"output":"l1\nl2\nl3\nl4\nl5\n"})");
    std::string summary;
    std::string out = strip_ansi_escapes(captured([&] { print_tool_output_formatted("Subagent", &sub, &summary); }));
    EXPECT_EQ(out, "|   ...\n| l3\n| l4\n| l5\n");
    EXPECT_EQ(summary, "exit code 0");

    Json short_sub = parse(R"({"exit_code":1,"output":"a\nb\nc\n"})");
    out = strip_ansi_escapes(captured([&] { print_tool_output_formatted("Subagent", &short_sub, &summary); }));
    EXPECT_EQ(out, "| a\n| b\n| c\n");

    // A tool with no specific box format prints its result as two-space-indented JSON, each line
    // behind the box's "| ".
    Json other = parse(R"({"status":"success","n":1})");
    out = strip_ansi_escapes(captured([&] { print_tool_output_formatted("Write", &other, &summary); }));
    EXPECT_EQ(out, "| {\n|   \"status\": \"success\",\n|   \"n\": 1\n| }\n");
}

// Status is 1 only for a non-zero integer exit_code or a non-null error; a string exit_code, a
// null error, a non-object result and a null pointer all give 0.
TEST(OneshotToolOutput, ResultStatus) {
    struct Case {
        const char *result;
        int want;
    };
    const Case cases[] = {
        {R"({"exit_code":0})", 0},        {R"({"exit_code":2})", 1},      {R"({"exit_code":"2"})", 0},
        {R"({"error":"x"})", 1},          {R"({"error":null})", 0},       {R"({"error":{"code":3}})", 1},
        {R"({"status":"success"})", 0},   {R"([1,2])", 0},
    };
    for (const Case &c : cases) {
        Json r = parse(c.result);
        EXPECT_EQ(oneshot_result_status(&r), c.want) << c.result;
    }
    EXPECT_EQ(oneshot_result_status(nullptr), 0);
}

TEST(OneshotHumanFormat, BashExitTwoShowsErrorAndOutput) {
    UiEnv env(nullptr, "50", "xterm");
    Json result = parse(R"({"exit_code":2,"output":"ls: cannot access 'x'\n"})");
    std::string raw = captured([&] { oneshot_print_human_format("Bash", "ls x", &result); });
    std::string out = strip_ansi_escapes(raw);
    // Fill dashes are the width minus the label's columns minus a fixed frame allowance: header
    // 50-9-5 = 36 dashes after the 9-column "Bash ls x", footer 50-13-6 = 31 after "✗ exit code
    // 2".
    std::string want = "┌ Bash ls x " + repeat("─", 50 - 9 - 5) + "┐\n" + "│ ls: cannot access 'x'\n" +
                       "├ ✗ exit code 2 " + repeat("─", 50 - 13 - 6) + "┘\n";
    EXPECT_EQ(out, want);
    // Checked on the raw output: the failure mark is written in red (SGR 31) directly before "✗".
    EXPECT_NE(raw.find("\033[31m✗ exit code 2"), std::string::npos);
}

TEST(OneshotHumanFormat, CompactAndAsciiBlocks) {
    struct Case {
        const char *style;
        const char *term;
        std::string want;
    };
    // Compact indents continuation lines by two spaces and uses Unicode marks; a null term gives
    // ASCII "->" and "[OK]". In ASCII box, width 40 and the 8-column "Read a.c" give 40-8-9 = 23
    // header dashes, and the 12-column footer label gives 40-12-8 = 20.
    const Case cases[] = {
        {"compact", "xterm", "→ Read a.c a\n  b\n✓ 2 lines\n"},
        {"minimal", nullptr, "-> Read a.c a\nb\n[OK] 2 lines\n"},
        {nullptr, nullptr,
         "+-- Read a.c --" + repeat("-", 40 - 8 - 9) + "+\n| a\n| b\n|  [OK] 2 lines  " + repeat("-", 40 - 12 - 8) +
             "|\n"},
    };
    for (const Case &c : cases) {
        UiEnv env(c.style, "40", c.term);
        Json result = parse(R"({"content":"a\nb\n"})");
        std::string out = captured([&] { oneshot_print_human_format("Read", "a.c", &result); });
        EXPECT_EQ(strip_ansi_escapes(out), c.want) << (c.style ? c.style : "box");
    }
}

TEST(OneshotHumanFormat, NoResultAndNoName) {
    UiEnv env("compact", "60", "xterm");
    // With no details and no result, only the name and a success mark are printed.
    EXPECT_EQ(strip_ansi_escapes(captured([] { oneshot_print_human_format("Bash", nullptr, nullptr); })),
              "→ Bash ✓\n");
    LogCapture log;
    // A null tool name prints nothing at all.
    EXPECT_EQ(captured([] { oneshot_print_human_format(nullptr, "x", nullptr); }), "");
}

// A requested width of 30 is logged as 40, compact is logged as style 1 and a null term as
// unicode=0; two calls must produce exactly one Initialized line.
TEST(OneshotHumanFormat, LogsSettingsOnce) {
    UiEnv env("compact", "30", nullptr);
    LogCapture log;
    Json r = parse(R"({"status":"success"})");
    captured([&] {
        oneshot_print_human_format("Write", "a", &r);
        oneshot_print_human_format("Write", "b", &r);
    });
    std::string text = log.text();
    size_t first = text.find("[ONESHOT_UI] Initialized: style=1, width=40, unicode=0");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("[ONESHOT_UI] Initialized", first + 1), std::string::npos);
}

// Details are XML-escaped and followed by a space and a "(YYYY-MM-DD HH:MM:SS)" timestamp; the
// body is the result dumped with two-space indent, then the closing tag.
TEST(OneshotMachineFormat, EscapesDetailsAndPrintsResult) {
    Json result = parse(R"({"output":"<b> & \"q\"","exit_code":0})");
    std::string out = captured([&] { oneshot_print_machine_format("Bash", "echo \"<b>\" && x > y", &result); });
    std::regex shape(R"(<tool name="Bash" details="echo &quot;&lt;b&gt;&quot; &amp;&amp; x &gt; y )"
                     R"re(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)">\n)re");
    EXPECT_TRUE(std::regex_search(out, shape)) << out;
    std::string body = out.substr(out.find(">\n") + 2);
    EXPECT_EQ(body, result.dump(2) + "\n</tool>\n");
}

TEST(OneshotMachineFormat, WithoutDetailsOrResult) {
    std::string out = captured([] { oneshot_print_machine_format("Glob", nullptr, nullptr); });
    std::regex shape(R"re(<tool name="Glob" details="\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)">\n</tool>\n)re");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
    // Empty details behave like null ones: details=" directly follows the name attribute and is
    // directly followed by the timestamp, with no leading space.
    out = captured([] { oneshot_print_machine_format("Glob", "", nullptr); });
    EXPECT_EQ(out.find("details=\"("), std::string(R"(<tool name="Glob" )").size()) << out;
}

TEST(OneshotMachineFormat, MissingNameIsLoggedAndNothingPrinted) {
    LogCapture log;
    Json r = parse("{}");
    EXPECT_EQ(captured([&] { oneshot_print_machine_format(nullptr, "d", &r); }), "");
    EXPECT_NE(log.text().find("oneshot_print_machine_format: tool_name is NULL"), std::string::npos);
}

TEST(OneshotMachineFormat, ControlsCannotEscapeIntoTheTerminal) {
    // ESC inside JSON strings is already written as \u001b; C1 controls are
    // left raw by the serializer and must be escaped the same way.
    // Bidirectional controls, valid text to the serializer, would reorder the
    // line on screen: they are escaped too.
    Json result = {{"output", "a\033]52;c;eA==\007b\xC2\x9B"
                              "2Jc \xE2\x80\xAE"
                              "d\xE2\x81\xA6"}};
    std::string out = captured(
        [&] { oneshot_print_machine_format("Bash\033[2J", "x\033]0;t\007 \xE2\x80\xAE\xC2\x9D", &result); });
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    EXPECT_EQ(out.find('\007'), std::string::npos);
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(out.find("\xC2\x9D"), std::string::npos);
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(out.find("\xE2\x81\xA6"), std::string::npos);
    EXPECT_NE(out.find("<tool name=\"Bash\" details=\"x \\u202e ("), std::string::npos) << out;
    // The JSON still says exactly what the tool returned.
    std::string body = out.substr(out.find(">\n") + 2);
    body.erase(body.rfind("</tool>"));
    Json back = Json::parse(body, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << body;
    EXPECT_EQ(back, result);
}

// Only the exact lower-case values json and machine select machine output (1); human, clean and
// unset give 0, and anything else, including "JSON" and an empty value, logs an unknown-value
// message and falls back to 0.
TEST(OneshotOutputFormat, FromEnvironmentWithLogLines) {
    struct Case {
        const char *value;
        int want;
        const char *log_line;
    };
    const Case cases[] = {
        {"json", 1, "Oneshot mode: using machine-readable output format"},
        {"machine", 1, "Oneshot mode: using machine-readable output format"},
        {"human", 0, "Oneshot mode: using human-readable output format"},
        {"clean", 0, "Oneshot mode: using human-readable output format"},
        {nullptr, 0, "Oneshot mode: using default human-readable output format"},
        {"JSON", 0, "Unknown VORNIX_ONESHOT_FORMAT value: JSON, using default (human-readable)"},
        {"", 0, "Unknown VORNIX_ONESHOT_FORMAT value: , using default (human-readable)"},
    };
    for (const Case &c : cases) {
        ScopedEnv env("VORNIX_ONESHOT_FORMAT", c.value);
        LogCapture log;
        EXPECT_EQ(oneshot_get_output_format(), c.want) << (c.value ? c.value : "(unset)");
        std::string text = log.text();
        EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    }
    // The unknown-value message must be logged at WARN level.
    ScopedEnv env("VORNIX_ONESHOT_FORMAT", "JSON");
    LogCapture log;
    oneshot_get_output_format();
    EXPECT_NE(log.text().find("WARN"), std::string::npos);
}

TEST(OneshotStripControls, Cases) {
    struct Case {
        const char *name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain text and utf-8 kept", "héllo ✓ wörld\tx\n", "héllo ✓ wörld\tx\n"},
        {"osc 52 clipboard (BEL)", "a\033]52;c;ZXZpbA==\007b", "ab"},
        {"osc title (ST)", "a\033]0;title\033\\b", "ab"},
        {"osc 8 hyperlink", "\033]8;;http://x\033\\link\033]8;;\033\\", "link"},
        {"csi clear screen", "a\033[2J\033[Hb", "ab"},
        {"csi colour", "\033[1;31mred\033[0m", "red"},
        {"csi private mode", "\033[?1049hx", "x"},
        {"c1 csi", "a\xC2\x9B"
                   "2Jb",
         "ab"},
        {"c1 osc to c1 st", "a\xC2\x9D"
                            "0;t\xC2\x9C"
                            "b",
         "ab"},
        {"dcs", "a\033P1$r0m\033\\b", "ab"},
        {"apc", "a\033_payload\033\\b", "ab"},
        {"pm", "a\033^x\033\\b", "ab"},
        {"charset select", "a\033(Bb", "ab"},
        {"save cursor", "a\0337b", "ab"},
        {"unterminated osc swallows the rest", "a\033]0;no end", "a"},
        {"esc at end", "a\033", "a"},
        {"csi cut by a line end keeps it", "a\033[12\nb", "a\nb"},
        {"osc cut by a new escape", "a\033]0;t\033[31mb", "ab"},
        {"bell and backspace", "a\007b\bc", "abc"},
        {"lone cr", "50%\r100%\n", "50%100%\n"},
        {"crlf kept", "a\r\nb", "a\r\nb"},
        {"other c1", "a\xC2\x85"
                     "b",
         "ab"},
        {"stray c1 bytes", "a\x9B"
                           "2Jb\x85",
         "a2Jb"},
        {"latin-1 byte kept", "caf\xE9", "caf\xE9"},
        {"nbsp kept", "a\xC2\xA0"
                      "b",
         "a\xC2\xA0"
         "b"},
        {"nul dropped", std::string("a\0b", 3), "ab"},
        {"bidi override shown", "a\xE2\x80\xAE"
                                "b\xE2\x81\xA9",
         "a\\u202eb\\u2069"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(oneshot_strip_terminal_controls(c.in), c.want) << c.name;
}

}  // namespace
