/*
 * Exercises the console helpers that turn a tool name and its JSON arguments into a one-line
 * summary, and a tool result into readable text. Table-driven cases feed get_tool_details and
 * format_human_readable_tool_output, and each row pairs its inputs with the exact string expected,
 * so a mismatch report names the row. Other tests pin down the byte cap on long summaries, the
 * list display limits read from environment variables, and the header-suppression flag. A last
 * test checks that the print form writes the same text to standard output, and it restores the
 * stdout descriptor before it finishes.
 */
#include "ui/print_helpers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/scoped_env.hpp"

namespace {

// One row of the summary table: the tool name, its arguments as JSON source text, and the exact
// summary expected back.
struct DetailsCase {
    const char *tool;
    const char *args;  // JSON text
    const char *expected;
};

// Parses with exceptions turned off, so bad JSON yields a discarded value; the EXPECT then reports
// the offending text while the summary is still computed and compared.
std::string details(const char *tool, const char *args) {
    Json a = Json::parse(args, nullptr, false);
    EXPECT_FALSE(a.is_discarded()) << args;
    return get_tool_details(tool, a);
}

// Rules visible across the rows: optional fields that are missing, empty or of the wrong type are
// dropped rather than printed (a string start_line leaves just the path), Grep omits a path of "."
// or empty, Sleep truncates 2.7 to 2, and MemorySearch shows top_k only when it is not 10.
TEST(ToolDetails, OneRulePerTool) {
    // Length caps traced from the rows: a ReadMcpResource URI of 30 bytes is kept whole while 31
    // become 27 plus "..."; a MemorySearch query of 50 is kept, 51 become 47 plus "...", and with
    // the "(top 3)" suffix a 41-byte query becomes 37 plus "..."; a 52-byte apply_patch input
    // becomes 47 plus "..."; mcp_web_type text of 31 keeps 30.
    const DetailsCase cases[] = {
        {"Bash", R"({"command":"  ls -la"})", "ls -la"},
        {"Bash", R"({"command":42})", ""},
        {"Subagent", R"({"prompt":"fix it"})", "fix it"},
        {"Subagent", R"({"prompt":"fix it","provider":"p","timeout":60,"tail_lines":5})",
         "[provider=p, timeout=60s, tail_lines=5]\nfix it"},
        {"Subagent", R"({"provider":"","timeout":9})", "[timeout=9s]"},
        {"Subagent", R"({})", ""},
        {"Read", R"({"file_path":"a.c","start_line":10,"end_line":20})", "a.c:10-20"},
        {"Read", R"({"file_path":"a.c","start_line":10})", "a.c:10"},
        {"Read", R"({"file_path":"a.c","end_line":20})", "a.c"},
        {"Read", R"({"file_path":"a.c","start_line":"10","end_line":20})", "a.c"},
        {"Read", R"({"start_line":10})", ""},
        {"Write", R"({"file_path":"/x/y.txt","content":"z"})", "/x/y.txt"},
        {"UploadImage", R"({"file_path":"p.png"})", "p.png"},
        {"Edit", R"({"file_path":"e.c"})", "e.c (string)"},
        {"MultiEdit", R"({"file_path":"m.c","edits":[]})", "m.c (string)"},
        {"Glob", R"({"pattern":"**/*.c"})", "**/*.c"},
        {"Grep", R"({"pattern":"foo","path":"."})", "\"foo\""},
        {"Grep", R"({"pattern":"foo","path":""})", "\"foo\""},
        {"Grep", R"({"pattern":"foo","path":"src"})", "\"foo\" in src"},
        {"Grep", R"({"path":"src"})", ""},
        {"TodoWrite", R"({"todos":[{}]})", "1 task"},
        {"TodoWrite", R"({"todos":[{},{},{}]})", "3 tasks"},
        {"TodoWrite", R"({"todos":[]})", "0 tasks"},
        {"Sleep", R"({"duration":1})", "for 1 second"},
        {"Sleep", R"({"duration":2})", "for 2 seconds"},
        {"Sleep", R"({"duration":2.7})", "for 2 seconds"},
        {"Sleep", R"({"duration":"5"})", ""},
        {"CheckSubagentProgress", R"({"pid":12,"log_file":"/a/b.log"})", "PID 12"},
        {"CheckSubagentProgress", R"({"log_file":"/a/b/sub.log"})", "log: sub.log"},
        {"CheckSubagentProgress", R"({})", "checking subagent"},
        {"InterruptSubagent", R"({"pid":7})", "PID 7"},
        {"InterruptSubagent", R"({})", "interrupt subagent"},
        {"ListMcpResources", R"({"server":"fs"})", "server: fs"},
        {"ListMcpResources", R"({})", "all servers"},
        {"ReadMcpResource", R"({"server":"fs","uri":"file:///short"})", "fs: file:///short"},
        {"ReadMcpResource", R"({"server":"fs","uri":"file:///a/very/long/path/name/here.txt"})",
         "fs: file:///a/very/long/path/na..."},
        {"ReadMcpResource", R"({"server":"fs"})", "server: fs"},
        {"ReadMcpResource", R"({"uri":"0123456789012345678901234567890"})", "012345678901234567890123456..."},
        {"ReadMcpResource", R"({"uri":"012345678901234567890123456789"})", "012345678901234567890123456789"},
        {"MemoryStore", R"({"entity":"user","slot":"lang","kind":"preference"})", "user.lang (preference)"},
        {"MemoryStore", R"({"entity":"user","slot":"lang"})", "user.lang"},
        {"MemoryStore", R"({"entity":"user"})", ""},
        {"MemoryRecall", R"({"entity":"project","slot":"deploy","kind":"fact"})", "project.deploy"},
        {"MemorySearch", R"({"query":"deploy","top_k":10})", "\"deploy\""},
        {"MemorySearch", R"({"query":"deploy","top_k":3})", "\"deploy\" (top 3)"},
        {"MemorySearch", R"({"query":"0123456789012345678901234567890123456789X","top_k":3})",
         "\"0123456789012345678901234567890123456...\" (top 3)"},
        {"MemorySearch", R"({"query":"01234567890123456789012345678901234567890123456789"})",
         "\"01234567890123456789012345678901234567890123456789\""},
        {"MemorySearch", R"({"query":"01234567890123456789012345678901234567890123456789X"})",
         "\"01234567890123456789012345678901234567890123456...\""},
        {"BrowserControl", R"({"command":"open","params":{"url":"https://x.y"}})", "open https://x.y"},
        {"BrowserControl", R"({"command":"type","params":{"selector":"#q","text":"hi"}})", "type #q \"hi\""},
        {"BrowserControl", R"({"command":"click","params":{"selector":"#go"}})", "click #go"},
        {"BrowserControl", R"({"command":"eval","params":{"code":"document.title"}})", "eval document.title"},
        {"BrowserControl", R"({"command":"html","params":{"maxLength":500}})", "html (maxLength=500)"},
        {"BrowserControl", R"({"command":"x","params":{"a":1}})", "x {\"a\":1}"},
        {"BrowserControl", R"({"command":"state"})", "state"},
        {"shell", R"({"command":["bash","-lc","make -j2",7],"workdir":"/w"})", "bash -lc make -j2 (in /w)"},
        {"shell", R"({"command":["ls"],"workdir":""})", "ls"},
        {"shell_command", R"({"command":"make","workdir":"/w"})", "make (in /w)"},
        {"apply_patch", R"({"input":"*** Begin Patch\n*** Add File: \t new.c\n+x\n*** End Patch"})", "Add: new.c"},
        {"apply_patch", R"({"input":"*** Begin Patch\n*** Update File: a.c\n@@\n*** End Patch"})", "Update: a.c"},
        {"apply_patch", R"({"input":"*** Begin Patch\n*** Delete File: old.c\n*** End Patch"})", "Delete: old.c"},
        {"apply_patch", R"({"input":"short patch"})", "short patch"},
        {"apply_patch", R"({"input":"0123456789012345678901234567890123456789012345678901"})",
         "01234567890123456789012345678901234567890123456..."},
        {"list_dir", R"({"dir_path":"/d","depth":1})", "/d"},
        {"list_dir", R"({"dir_path":"/d","depth":3})", "/d (depth=3)"},
        {"view_image", R"({"path":"i.png"})", "i.png"},
        {"spawn_agent", R"({"task_name":"t1","model":"m"})", "t1 (model=m)"},
        {"spawn_agent", R"({"task_name":"t1","model":""})", "t1"},
        {"send_message", R"({"target":"t1"})", "to: t1"},
        {"mcp_fs_read_file", R"({"path":"/etc/hosts"})", "read_file: /etc/hosts"},
        {"mcp_web_navigate", R"({"url":"https://a.b","path":"/x"})", "navigate: https://a.b"},
        {"mcp_web_type", R"({"text":"0123456789012345678901234567890"})", "type: 012345678901234567890123456789..."},
        {"mcp_web_type", R"({"text":"short"})", "type: short"},
        {"mcp_web_click", R"({"element":"button"})", "click: button"},
        {"mcp_web_snapshot", R"({})", "snapshot"},
        {"mcp_solo", R"({})", "solo"},
        {"NoSuchTool", R"({"file_path":"a"})", ""},
        {"read", R"({"file_path":"a"})", ""},  // names are case-sensitive
    };
    // Tool and arguments go into the failure message because the rows carry no name of their own
    // and several share a tool.
    for (const DetailsCase &c : cases)
        EXPECT_EQ(details(c.tool, c.args), c.expected) << c.tool << " " << c.args;
}

// Arguments that are null, an array or a bare string, and a null tool name, all give an empty
// summary; the last line checks that get_tool_description yields the same pattern summary for
// Glob.
TEST(ToolDetails, NoSummaryWithoutAnObjectOrAName) {
    EXPECT_EQ(get_tool_details("Read", Json()), "");
    EXPECT_EQ(get_tool_details("Read", Json::array({"a.c"})), "");
    EXPECT_EQ(get_tool_details("Read", Json("a.c")), "");
    EXPECT_EQ(get_tool_details(nullptr, Json::object()), "");
    EXPECT_EQ(get_tool_description("Glob", Json({{"pattern", "*.md"}})), "*.md");
}

// Summaries are capped in bytes; these checks trace the cap and require that it never leaves half
// of a UTF-8 character before the ellipsis.
TEST(ToolDetails, LongSummariesAreCutWithoutSplittingACharacter) {
    std::string path(9000, 'a');
    std::string d = get_tool_details("Write", Json({{"file_path", path}}));
    // 9000 bytes of path become 8188 kept bytes plus the three-byte "...", 8191 in all; a path of
    // exactly 8191 bytes is not cut.
    EXPECT_EQ(d.size(), 8191u);
    EXPECT_EQ(d.substr(8188), "...");
    // A path that fits exactly is kept whole.
    EXPECT_EQ(get_tool_details("Write", Json({{"file_path", std::string(8191, 'b')}})).size(), 8191u);

    // "é" is two bytes; the cut moves back to the start of the character.
    std::string wide;
    // Adds two bytes per pass from zero, so the loop ends at exactly 9000 bytes, 4500 characters.
    while (wide.size() < 9000)
        wide += "\xC3\xA9";
    // The leading "x" puts every lead byte 0xC3 at an odd index, so a plain 8188-byte cut would
    // end on the lead byte at index 8187; the asserts require the kept part to stop before it.
    d = get_tool_details("Glob", Json({{"pattern", "x" + wide}}));
    ASSERT_EQ(d.substr(d.size() - 3), "...");
    std::string kept = d.substr(0, d.size() - 3);
    EXPECT_LE(kept.size(), 8188u);
    EXPECT_NE((unsigned char)kept.back(), 0xC3);  // no lead byte without its continuation
    // A 31-byte URI of two-byte characters is cut at 27 bytes or fewer, whole characters only.
    std::string uri;
    // Sixteen two-byte characters make 32 bytes, over the 30-byte URI limit seen in the table.
    for (int i = 0; i < 16; i++)
        uri += "\xC3\xA9";
    d = get_tool_details("ReadMcpResource", Json({{"uri", uri}}));
    // A 27-byte cut would end on the lead byte at index 26, so keeping whole characters leaves 26
    // bytes, 13 characters, before the ellipsis.
    EXPECT_EQ(d, uri.substr(0, 26) + "...");
}

// Summaries are plain strings owned by the caller: two threads computing
// different ones at once each get their own.
TEST(ToolDetails, SafeFromSeveralThreads) {
    // Each thread gets its own copy of args and expected and its own counter, so only
    // get_tool_details is shared; 2000 rounds give overlapping calls a chance to interleave.
    auto worker = [](const char *tool, Json args, std::string expected, int *failures) {
        for (int i = 0; i < 2000; i++)
            if (get_tool_details(tool, args) != expected)
                (*failures)++;
    };
    int f1 = 0, f2 = 0;
    std::thread a(worker, "Read", Json({{"file_path", "a.c"}, {"start_line", 1}, {"end_line", 2}}), "a.c:1-2", &f1);
    std::thread b(worker, "Grep", Json({{"pattern", "p"}, {"path", "src"}}), "\"p\" in src", &f2);
    a.join();
    b.join();
    EXPECT_EQ(f1, 0);
    EXPECT_EQ(f2, 0);
}

// One row of the output table; summary may be nullptr as well as empty, and both give a header
// with no colon.
struct OutputCase {
    const char *name;
    const char *tool;
    const char *summary;
    const char *result;  // JSON text, or nullptr for no result
    const char *expected;
};

// Every row uses header mode 0, so output starts with an arrow line naming the tool, plus ":
// summary" when the summary is non-empty, and ends in a blank line. Rows show an error field
// winning over other output, a Bash exit code of 0 printing no exit line, five lines of Subagent
// output reduced to the last three after "  ...", and unknown tools falling back to pretty-printed
// JSON cut with "...".
TEST(ToolOutput, ConsoleFormats) {
    const OutputCase cases[] = {
        {"header with summary, no result", "Read", "a.c:1-2", nullptr, "→ Read: a.c:1-2\n\n"},
        {"header without summary", "Sleep", "", R"({"status":"success","duration":1})",
         "→ Sleep\n  Result: {\n  \"status\": \"success\",\n  \"duration\": 1\n}\n\n"},
        {"error wins", "Bash", "ls", R"({"error":"boom","output":"x"})", "→ Bash: ls\n  Error: boom\n\n"},
        {"bash exit and output", "Bash", "false", R"({"exit_code":2,"output":"bad\nworse"})",
         "→ Bash: false\n  Exit code: 2\nbad\nworse\n\n"},
        {"bash success keeps line end", "Bash", "echo", R"({"exit_code":0,"output":"hi\n"})",
         "→ Bash: echo\nhi\n\n"},
        {"shell", "shell", nullptr, R"({"exit_code":1,"stdout":"out","stderr":"err\n"})",
         "→ shell\n  Exit code: 1\nout\nerr\n\n"},
        {"apply_patch ok", "apply_patch", nullptr, R"({"success":true})", "→ apply_patch\n  Patch applied successfully\n\n"},
        {"apply_patch other", "apply_patch", nullptr, R"({})", "→ apply_patch\n  Patch completed\n\n"},
        {"list_dir", "list_dir", "/d", R"({"entries":[{"name":"a","type":"file"},{"name":"b"}],"total_count":2,"has_more":true})",
         "→ list_dir: /d\n  2 items (more available)\n  a (file)\n  b ()\n\n"},
        {"list_dir one", "list_dir", nullptr, R"({"entries":[{"name":"a","type":"directory"}]})",
         "→ list_dir\n  1 item\n  a (directory)\n\n"},
        {"view_image typed", "view_image", nullptr, R"({"image_url":"data:image/png;base64,AAAA"})",
         "→ view_image\n  Image loaded (png)\n\n"},
        {"view_image untyped", "view_image", nullptr, R"({"image_url":"data:image/png"})",
         "→ view_image\n  Image loaded\n\n"},
        {"spawn_agent", "spawn_agent", nullptr, R"({"task_name":"t","pid":42,"log_file":"/x/.vornix/subagent/log1"})",
         "→ spawn_agent\n  Task: t\n  PID: 42\n  Log: log1\n\n"},
        {"send_message", "send_message", nullptr, R"({"success":true,"target":"t"})",
         "→ send_message\n  Message sent to t\n\n"},
        {"read", "Read", "a.c", R"({"content":"line1\nline2","total_lines":2})", "→ Read: a.c\nline1\nline2\n\n"},
        {"grep partial", "Grep", "\"x\"", R"({"matches":["a:1:x","b:2:x"],"match_count":2,"total_matches":5})",
         "→ Grep: \"x\"\n  Found 2/5 matches (showing first 2)\n  a:1:x\n  b:2:x\n\n"},
        {"grep one", "Grep", "\"x\"", R"({"matches":["a:1:x"],"match_count":1,"total_matches":1})",
         "→ Grep: \"x\"\n  Found 1 match\n  a:1:x\n\n"},
        {"grep count only", "Grep", "\"x\"", R"({"matches":[],"match_count":0})", "→ Grep: \"x\"\n  Found 0 matches\n\n"},
        {"glob empty", "Glob", "*.c", R"({"files":[],"count":0})", "→ Glob: *.c\n  Found 0 files\n\n"},
        {"glob one", "Glob", "*.c", R"({"files":["/w/a.c"]})", "→ Glob: *.c\n  Found 1 file\n  /w/a.c\n\n"},
        {"todo", "TodoWrite", "2 tasks", R"({"status":"success","added":2,"total":3})",
         "→ TodoWrite: 2 tasks\n  Updated todo list: 2/3 tasks\n\n"},
        {"edit count", "Edit", "e.c (string)", R"({"status":"success","replacements":1})",
         "→ Edit: e.c (string)\n  Made 1 change\n\n"},
        {"edit no count", "MultiEdit", nullptr, R"({"status":"success"})", "→ MultiEdit\n  Success\n\n"},
        {"subagent short", "Subagent", nullptr, R"({"exit_code":0,"output":"a\nb\n"})",
         "→ Subagent\n  Subagent completed with exit code: 0\na\nb\n\n"},
        {"subagent five lines", "Subagent", nullptr, R"({"exit_code":1,"output":"1\n2\n3\n4\n5\n"})",
         "→ Subagent\n  Subagent completed with exit code: 1\n  ...\n3\n4\n5\n\n"},
        {"check subagent", "CheckSubagentProgress", "PID 5",
         R"({"summary":"s","is_running":false,"exit_code":0,"log_file":"/l","tail_lines_returned":2,"total_lines":9,"truncation_warning":"w","tail_output":"t1\nt2"})",
         "→ CheckSubagentProgress: PID 5\n  s\n  Status: not running\n  Exit code: 0\n  Log file: /l\n"
         "  Lines: showing last 2 of 9\n  Note: w\n\n  --- Subagent Output ---\nt1\nt2\n  --- End Subagent Output ---\n\n"},
        {"memory store", "MemoryStore", nullptr, R"({"status":"success","entity":"u","slot":"s","kind":"fact"})",
         "→ MemoryStore\n  Stored fact memory: u.s\n\n"},
        {"memory store plain", "MemoryStore", nullptr, R"({"status":"success"})",
         "→ MemoryStore\n  Memory stored successfully\n\n"},
        {"memory store other", "MemoryStore", nullptr, R"({"status":"queued"})", "→ MemoryStore\n  Memory store completed\n\n"},
        {"memory recall", "MemoryRecall", nullptr, R"({"status":"found","entity":"u","slot":"s","kind":"fact","value":"v"})",
         "→ MemoryRecall\n  Found: u.s (fact)\n  Value: v\n\n"},
        {"memory recall null", "MemoryRecall", nullptr, R"({"status":"found","entity":"u","slot":"s","value":null})",
         "→ MemoryRecall\n  Found: u.s\n  Value: (null)\n\n"},
        {"memory recall missing", "MemoryRecall", nullptr, R"({"status":"not_found","entity":"u","slot":"s"})",
         "→ MemoryRecall\n  Not found: u.s\n\n"},
        {"memory recall other", "MemoryRecall", nullptr, R"({"status":"odd"})", "→ MemoryRecall\n  Status: odd\n\n"},
        {"memory search", "MemorySearch", nullptr,
         R"({"status":"success","count":1,"query":"q","results":[{"entity":"u","slot":"s","kind":"fact","value":"v"}]})",
         "→ MemorySearch\n  Found 1 result for \"q\"\n  1. u.s (fact)\n     v\n\n"},
        {"memory search no count", "MemorySearch", nullptr, R"({"status":"success"})",
         "→ MemorySearch\n  Search completed\n\n"},
        {"other tool, long result", "Custom", nullptr,
         R"({"text":"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"})",
         "→ Custom\n  Result: {\n  \"text\": \"012345678901234567890123456789012345678901234567890123456789012345678901234567890123456...\n\n"},
    };
    for (const OutputCase &c : cases) {
        // Stays a null Json when the row has no result text, which covers the header-only case.
        Json result;
        if (c.result) {
            // Parsing without exceptions lets a broken row stop with its name instead of throwing
            // out of the whole test.
            result = Json::parse(c.result, nullptr, false);
            ASSERT_FALSE(result.is_discarded()) << c.name;
        }
        EXPECT_EQ(format_human_readable_tool_output(c.tool, c.summary, result, 0), c.expected) << c.name;
    }
}

TEST(ToolOutput, SuppressedHeaderAndMissingName) {
    // Final argument 1 drops the arrow header, leaving only the Read content and the trailing
    // blank line.
    EXPECT_EQ(format_human_readable_tool_output("Read", "a", Json({{"content", "x"}}), 1), "x\n\n");
    // A null tool name gives an empty string even with a summary and result present.
    EXPECT_EQ(format_human_readable_tool_output(nullptr, "a", Json({{"content", "x"}}), 0), "");
}

// Returns JSON text for an array such as ["f1",...,"fn"], which callers parse back into a Json
// value.
std::string numbered(const char *prefix, int n) {
    Json arr = Json::array();
    for (int i = 1; i <= n; i++)
        arr.push_back(std::string(prefix) + std::to_string(i));
    return arr.dump();
}

// Defaults traced from the expectations: Glob lists 10 files, Grep 20 matches, list_dir 20 entries
// and MemorySearch 5 results, each followed by "... and N more" for the rest.
TEST(ToolOutput, ListsStopAtTheDisplayLimit) {
    // These guards cover both limit variables for the test's duration; the first expectations
    // match the built-in limits.
    ScopedEnv glob_limit("VORNIX_GLOB_DISPLAY_LIMIT", nullptr);
    ScopedEnv grep_limit("VORNIX_GREP_DISPLAY_LIMIT", nullptr);
    Json glob = {{"files", Json::parse(numbered("f", 25))}};
    std::string out = format_human_readable_tool_output("Glob", "", glob, 1);
    EXPECT_NE(out.find("  Found 25 files\n  f1\n"), std::string::npos);
    // 25 files with a limit of 10 leave 25 - 10 = 15 unshown, and f11 must not appear at all.
    EXPECT_NE(out.find("  f10\n  ... and 15 more\n\n"), std::string::npos);
    EXPECT_EQ(out.find("f11"), std::string::npos);

    // Counts equal the list length, so the header avoids the "Found n/m" form seen in the table;
    // 23 - 20 gives "3 more".
    Json grep = {{"matches", Json::parse(numbered("m", 23))}, {"match_count", 23}, {"total_matches", 23}};
    out = format_human_readable_tool_output("Grep", "", grep, 1);
    EXPECT_NE(out.find("  m20\n  ... and 3 more\n"), std::string::npos);
    EXPECT_EQ(out.find("m21"), std::string::npos);

    {
        // An override of 3 shows f1 to f3 and reports 25 - 3 = 22 more.
        ScopedEnv limit("VORNIX_GLOB_DISPLAY_LIMIT", "3");
        out = format_human_readable_tool_output("Glob", "", glob, 1);
        EXPECT_NE(out.find("  f3\n  ... and 22 more\n"), std::string::npos);
    }
    {
        ScopedEnv limit("VORNIX_GREP_DISPLAY_LIMIT", "0");  // below 1: the default
        out = format_human_readable_tool_output("Grep", "", grep, 1);
        EXPECT_NE(out.find("  m20\n  ... and 3 more\n"), std::string::npos);
    }

    // Twenty-two entries of one type: the listing shows e0 through e19 and counts the other two.
    Json dir = Json::object();
    dir["entries"] = Json::array();
    for (int i = 0; i < 22; i++)
        dir["entries"].push_back({{"name", "e" + std::to_string(i)}, {"type", "file"}});
    out = format_human_readable_tool_output("list_dir", "", dir, 1);
    EXPECT_NE(out.find("  22 items\n"), std::string::npos);
    EXPECT_NE(out.find("  e19 (file)\n  ... and 2 more\n"), std::string::npos);

    // Seven results with 90-byte values: five are listed, numbered from 1 so the fifth is slot 4,
    // and each value is cut to 77 bytes plus "...".
    Json mem = {{"status", "success"}, {"count", 7}, {"results", Json::array()}};
    for (int i = 0; i < 7; i++)
        mem["results"].push_back({{"entity", "e"}, {"slot", std::to_string(i)}, {"value", std::string(90, 'v')}});
    out = format_human_readable_tool_output("MemorySearch", "", mem, 1);
    EXPECT_NE(out.find("  5. e.4\n     " + std::string(77, 'v') + "...\n  ... and 2 more\n"), std::string::npos);
}

// The print form writes exactly the formatted text to standard output.
TEST(ToolOutput, PrintWritesToStandardOutput) {
    // mkstemp rewrites the X characters in place, so the array must be writable and afterwards
    // holds the real file name.
    char path[] = "/tmp/vornix-print-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Flushing first keeps earlier buffered output from landing in the temporary file.
    fflush(stdout);
    // The saved duplicate is what lets the real standard output be put back afterwards.
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);
    print_human_readable_tool_output("Edit", "e.c (string)", Json({{"status", "success"}, {"replacements", 3}}), 0);
    // A null tool formats to an empty string, so this call should add nothing to the file.
    print_human_readable_tool_output(nullptr, "ignored", Json::object(), 0);
    // Flushing before restoring makes the buffered text reach the file rather than the terminal.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    // The buffer is zeroed and read one byte short of its size, and the string is built from the
    // byte count read, so the comparison sees exactly what was written.
    char buf[256] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    unlink(path);
    // Three replacements take the plural form, unlike "Made 1 change" in the table.
    EXPECT_EQ(std::string(buf, n), "→ Edit: e.c (string)\n  Made 3 changes\n\n");
}

} // namespace
