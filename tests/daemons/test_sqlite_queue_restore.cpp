// Rebuilding the queue daemon's conversation from stored rows, without a
// database: text turns, tool calls paired with their results, turns cut off by
// a restart, compaction and other notices, and rows that carry nothing usable.

#include "daemons/sqlite_queue_restore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds hand-built row lists to sqlite_queue_restore_rows and checks what it returns: the
// conversation, the resume flag, the skip notices and the interrupted-call list. Rows are written
// as Line values and turned into SqliteQueueRow with ids from 1 in list order. Each row is sent
// either by kOwn or by "client", and the restore call receives the daemon's name to tell the two
// apart. describe flattens the resulting InternalMessage list into one line, so each case states
// its expected conversation as text.
const std::string kOwn = "vornix";

// A row as the daemon ("vornix") or the client wrote it; ids are given in order.
struct Line {
    // true gives the row kOwn as its sender; false gives it "client".
    bool own;
    std::string message;
};

// in makes a client row and out a daemon row, both from JSON.
Line in(const Json &m) { return {false, m.dump()}; }
Line out(const Json &m) { return {true, m.dump()}; }
// Stores the text as given, for rows that are not valid events.
Line raw(bool own, const char *text) { return {own, text}; }

Json text(const char *t) { return {{"messageType", "TEXT"}, {"content", t}}; }
Json reasoning(const char *r) { return {{"messageType", "REASONING"}, {"reasoningContent", r}}; }
// A TOOL row whose parameters are always {"command": "ls"}; the blocks test expects that back as
// tool_input.
Json tool(const char *id, const char *name = "Bash") {
    return {{"messageType", "TOOL"}, {"toolName", name}, {"toolId", id}, {"toolParameters", {{"command", "ls"}}}};
}
// A TOOL_RESULT row always named Bash, whatever the call was. So a result for a Read call shows as
// error(c2:Bash) in describe, since the name comes from the result row.
Json result(const char *id, bool is_error = false) {
    return {{"messageType", "TOOL_RESULT"}, {"toolName", "Bash"}, {"toolId", id},
            {"toolOutput", {{"output", "x"}}},  {"isError", is_error}};
}
Json type_only(const char *type) { return {{"messageType", type}}; }
// kEnd closes a turn. kCompaction is a compaction notice, which the cases expect to add nothing to
// the conversation.
const Json kEnd = type_only("END_AI_TURN");
const Json kCompaction = {{"messageType", "AUTO_COMPACTION"},
                          {"messagesCompacted", 12},
                          {"content", "Context compaction: 12 messages stored to memory."}};

// Ids count from 1, so the n-th Line becomes "Stored row n" in skip notices.
std::vector<SqliteQueueRow> rows_of(const std::vector<Line> &lines) {
    std::vector<SqliteQueueRow> rows;
    int64_t id = 0;
    for (const Line &l : lines)
        rows.push_back({++id, l.own ? kOwn : "client", l.message});
    return rows;
}

// "U:hi | A:[r:why]hello,call(c1:Bash) | U:result(c1:Bash)"
std::string describe(const std::vector<InternalMessage> &messages) {
    std::string s;
    for (const InternalMessage &m : messages) {
        if (!s.empty())
            s += " | ";
        // Any role other than user or assistant prints as S:.
        s += m.role == MESSAGE_ROLE_USER ? "U:" : m.role == MESSAGE_ROLE_ASSISTANT ? "A:" : "S:";
        bool first = true;
        for (const InternalContent &b : m.contents) {
            if (!first)
                s += ",";
            first = false;
            // Reasoning prints before the block's own text, so a reasoning-only block shows as
            // [r:think] alone.
            if (!b.reasoning_content.empty())
                s += "[r:" + b.reasoning_content + "]";
            if (b.type == CONTENT_TEXT)
                s += b.text;
            else if (b.type == CONTENT_TOOL_CALL)
                s += "call(" + b.tool_id + ":" + b.tool_name + ")";
            else if (b.type == CONTENT_TOOL_RESULT)
                s += std::string(b.is_error ? "error(" : "result(") + b.tool_id + ":" + b.tool_name + ")";
        }
    }
    return s;
}

TEST(SqliteQueueRestore, RowsBecomeTheConversation) {
    // One table row per scenario: the rows, the describe output expected from them, and whether
    // the restore must report a turn to resume.
    struct Case {
        const char *name;
        std::vector<Line> lines;
        const char *expected;
        bool resume;
    };
    // In this table needs_resume is true where the rows end without an END_AI_TURN after the last
    // instruction or tool row. A compaction notice after the last END leaves it false. Results of
    // one turn share one user message, and errors made up for open calls follow the real results.
    const Case cases[] = {
        {"no rows", {}, "", false},
        {"answered text turns",
         {in(text("hi")), out(text("hello")), out(kEnd), in(text("again")), out(text("sure")), out(kEnd)},
         "U:hi | A:hello | U:again | A:sure", false},
        {"reasoning goes with the text, or stands alone",
         {in(text("hi")), out(reasoning("think")), out({{"messageType", "TEXT"}, {"content", "hello"},
                                                        {"reasoningContent", "because"}}),
          out(kEnd)},
         "U:hi | A:[r:think],[r:because]hello", false},
        {"tool call and result, then the answer",
         {in(text("go")), out(tool("c1")), out(result("c1")), out(text("done")), out(kEnd)},
         "U:go | A:call(c1:Bash) | U:result(c1:Bash) | A:done", false},
        {"results of one turn share one message, failures marked",
         {in(text("go")), out(tool("c1")), out(tool("c2", "Read")), out(result("c1")), out(result("c2", true)),
          out(text("ok")), out(kEnd)},
         "U:go | A:call(c1:Bash),call(c2:Read) | U:result(c1:Bash),error(c2:Bash) | A:ok", false},
        {"reasoning after a call belongs to the call",
         {in(text("go")), out(tool("c1")), out(reasoning("why")), out(result("c1")), out(kEnd)},
         "U:go | A:[r:why]call(c1:Bash) | U:result(c1:Bash)", false},
        {"restart while a tool ran: the call is answered with an error, the turn resumed",
         {in(text("go")), out(tool("c1", "Grep"))}, "U:go | A:call(c1:Grep) | U:error(c1:Grep)", true},
        {"restart after the results but before the answer",
         {in(text("go")), out(tool("c1")), out(result("c1"))}, "U:go | A:call(c1:Bash) | U:result(c1:Bash)", true},
        {"only the calls still open get the error",
         {in(text("go")), out(tool("c1")), out(tool("c2")), out(result("c2"))},
         "U:go | A:call(c1:Bash),call(c2:Bash) | U:result(c2:Bash),error(c1:Bash)", true},
        {"an open call is answered before the next assistant turn",
         {in(text("go")), out(tool("c1")), out(kEnd), out(tool("c2")), out(result("c2")), out(kEnd)},
         "U:go | A:call(c1:Bash) | U:error(c1:Bash) | A:call(c2:Bash) | U:result(c2:Bash)", false},
        {"interrupted turn ended with END_AI_TURN is not resumed",
         {in(text("go")), out(tool("c1")), out(result("c1")), out(kEnd)},
         "U:go | A:call(c1:Bash) | U:result(c1:Bash)", false},
        {"instruction taken just before a crash is resumed",
         {in(text("a")), out(text("x")), out(kEnd), in(text("b"))}, "U:a | A:x | U:b", true},
        {"instruction after the last announcement is resumed",
         {in(text("a")), out(text("x")), out(kEnd), out(type_only("SESSION_INFO")), out(kEnd), in(text("b"))},
         "U:a | A:x | U:b", true},
        {"text sent while tools ran follows their results",
         {in(text("go")), out(tool("c1")), in(text("steer")), out(result("c1")), out(text("done")), out(kEnd)},
         "U:go | A:call(c1:Bash) | U:result(c1:Bash) | U:steer | A:done", false},
        {"text sent while a tool ran that never finished follows its error",
         {in(text("go")), out(tool("c1")), in(text("steer"))}, "U:go | A:call(c1:Bash) | U:error(c1:Bash) | U:steer",
         true},
        {"compaction notices and requests carry no turn",
         {in(text("a")), out(text("x")), out(kEnd), in(type_only("TRIGGER_COMPACT")), out(kCompaction), out(kEnd),
          in(text("b")), out(text("y")), out(kCompaction), out(kEnd)},
         "U:a | A:x | U:b | A:y", false},
        {"compaction notice as the last row does not resume an answered turn",
         {in(text("a")), out(text("x")), out(kEnd), out(kCompaction)}, "U:a | A:x", false},
        {"result whose call is outside the rows is dropped",
         {out(result("c0")), out(kEnd), in(text("next")), out(text("ok")), out(kEnd)}, "U:next | A:ok", false},
        {"result answering a call twice is dropped",
         {in(text("go")), out(tool("c1")), out(result("c1")), out(result("c1")), out(kEnd)},
         "U:go | A:call(c1:Bash) | U:result(c1:Bash)", false},
        {"unusable rows are skipped",
         {in(text("hi")), raw(true, "not json"), raw(false, "[1,2]"), raw(true, R"({"content":"no type"})"),
          raw(true, R"({"messageType":7,"content":"type not a string"})"), in(text("  \n")), out(text(" ")),
          out(reasoning("")), out(type_only("SESSION_INFO")), out(type_only("SESSION_TITLE")),
          out(type_only("GOAL")), out({{"messageType", "ERROR"}, {"content", "boom"}}),
          out({{"messageType", "TEXT_STREAM_CHUNK"}, {"content", "hel"}}),
          out({{"messageType", "TOOL"}, {"toolId", "c9"}}), out({{"messageType", "TOOL_RESULT"}, {"toolName", "x"}}),
          in(tool("c8")), out(text("hello")), out(kEnd)},
         "U:hi | A:hello", false},
    };
    // Each case restores on its own, and its name labels any failed check.
    for (const Case &c : cases) {
        SqliteQueueRestored r = sqlite_queue_restore_rows(rows_of(c.lines), kOwn);
        EXPECT_EQ(describe(r.messages), c.expected) << c.name;
        EXPECT_EQ(r.needs_resume, c.resume) << c.name;
    }
}

// A row that cannot be read, a deep one above all (copying it would
// overflow the stack on every start), is skipped and named; the rows around
// it still make the conversation.
TEST(SqliteQueueRestore, UnreadableRowsAreSkippedAndNamed) {
    // deep is 20,000 unclosed brackets; closed is the same brackets balanced. Row 5, left
    // unterminated, is still reported for its depth rather than as not JSON.
    const std::string deep(20000, '[');
    const std::string closed = deep + std::string(20000, ']');
    std::vector<Line> lines = {
        in(text("hi")),
        out(tool("c1")),
        raw(true, ("{\"messageType\":\"TOOL_RESULT\",\"toolId\":\"c1\",\"toolOutput\":" + closed + "}").c_str()),
        out(result("c1")),
        raw(true, ("{\"messageType\":\"TOOL\",\"toolId\":\"c2\",\"toolName\":\"Write\",\"toolParameters\":" + deep)
                      .c_str()),
        raw(false, ("{\"messageType\":\"TEXT\",\"content\":\"x\",\"more\":" + closed + "}").c_str()),
        raw(true, "not json"),
        raw(true, "[1,2]"),
        out(text("hello")),
        out(kEnd),
    };
    // The deep result in row 3 is skipped, but row 4 answers c1. The skipped TOOL row 5 leaves no
    // open call, so nothing needs resuming.
    SqliteQueueRestored r = sqlite_queue_restore_rows(rows_of(lines), kOwn);
    EXPECT_EQ(describe(r.messages), "U:hi | A:call(c1:Bash) | U:result(c1:Bash) | A:hello");
    EXPECT_FALSE(r.needs_resume);
    const std::string prefix = " skipped while restoring the conversation: ";
    // Notices come in row order and cover client rows too (row 6): rows 3, 5 and 6 for depth, 7
    // for text that does not parse, and 8 for an array that is not an event.
    EXPECT_EQ(r.skipped, (std::vector<std::string>{
                             "Stored row 3" + prefix + "JSON nested deeper than 512 levels",
                             "Stored row 5" + prefix + "JSON nested deeper than 512 levels",
                             "Stored row 6" + prefix + "JSON nested deeper than 512 levels",
                             "Stored row 7" + prefix + "not JSON",
                             "Stored row 8" + prefix + "not an event object",
                         }));
}

// The blocks keep what the model needs: the call's arguments, the tool's
// output, and for a call cut off by a restart an error saying so.
TEST(SqliteQueueRestore, BlocksKeepArgumentsOutputAndTheInterruptionError) {
    // The last row is this open call, so the rows end mid-tool. The restore must answer it with
    // the interruption error and ask for a resume.
    Json odd_params = tool("c2");
    odd_params["toolParameters"] = "not an object";
    SqliteQueueRestored r = sqlite_queue_restore_rows(
        rows_of({in(text("go")), out(tool("c1")), out(result("c1")), out(odd_params)}), kOwn);
    ASSERT_EQ(describe(r.messages), "U:go | A:call(c1:Bash) | U:result(c1:Bash) | A:call(c2:Bash) | U:error(c2:Bash)");
    EXPECT_EQ(r.messages[1].contents[0].tool_input, (Json{{"command", "ls"}}));
    EXPECT_EQ(r.messages[2].contents[0].tool_result, (Json{{"output", "x"}}));
    EXPECT_EQ(r.messages[3].contents[0].tool_input, Json::object()) << "arguments that are no object become {}";
    const InternalContent &cut = r.messages[4].contents[0];
    // is_error is compared with 1, so the field is checked as a number.
    EXPECT_EQ(cut.is_error, 1);
    EXPECT_EQ(cut.tool_result,
              (Json{{"error", "Tool execution was interrupted - vornix restarted before result was received"}}));
    EXPECT_TRUE(r.needs_resume);
}

// Calls still open when the rows end are answered with the interruption
// error and listed, so the daemon writes those results back; an open call
// answered earlier (before a later turn) is not listed again.
TEST(SqliteQueueRestore, CallsLeftOpenAtTheEndAreListedForWritingBack) {
    // c0 is left open before an END_AI_TURN, so it is answered inside the conversation and not
    // listed. c2 has a result. That leaves c1 and c3, listed in call order with their own tool
    // names.
    SqliteQueueRestored r = sqlite_queue_restore_rows(
        rows_of({in(text("go")), out(tool("c0")), out(kEnd), out(tool("c1", "Grep")), out(tool("c2")),
                 out(tool("c3", "Read")), out(result("c2"))}),
        kOwn);
    ASSERT_EQ(r.interrupted.size(), 2u);
    EXPECT_EQ(r.interrupted[0].tool_id, "c1");
    EXPECT_EQ(r.interrupted[0].tool_name, "Grep");
    EXPECT_EQ(r.interrupted[1].tool_id, "c3");
    EXPECT_EQ(r.interrupted[1].tool_name, "Read");
    for (const InternalContent &c : r.interrupted) {
        EXPECT_EQ(c.is_error, 1);
        EXPECT_EQ(c.tool_result["error"], "Tool execution was interrupted - vornix restarted before result was received");
    }
    // Written back, the result rows make a later restore need no invention.
    std::vector<Line> again = {in(text("go")), out(tool("c1", "Grep")), out(result("c1", true)), out(text("sorry")),
                               out(kEnd)};
    SqliteQueueRestored later = sqlite_queue_restore_rows(rows_of(again), kOwn);
    EXPECT_TRUE(later.interrupted.empty());
    EXPECT_EQ(describe(later.messages), "U:go | A:call(c1:Grep) | U:error(c1:Bash) | A:sorry");
}

// Whose row it is decides its meaning: the client's TEXT is an instruction,
// the daemon's an answer; a daemon named otherwise sees the roles swapped.
TEST(SqliteQueueRestore, TheDaemonsNameDecidesWhichRowsAreItsOwn) {
    // The same three rows are restored under two names. Under "other-daemon" no sender matches, so
    // both TEXT rows count as instructions and the END_AI_TURN from "vornix" closes no turn.
    std::vector<SqliteQueueRow> rows = {{1, "client", text("question").dump()},
                                        {2, "vornix", text("answer").dump()},
                                        {3, "vornix", kEnd.dump()}};
    EXPECT_EQ(describe(sqlite_queue_restore_rows(rows, "vornix").messages), "U:question | A:answer");
    SqliteQueueRestored other = sqlite_queue_restore_rows(rows, "other-daemon");
    EXPECT_EQ(describe(other.messages), "U:question | U:answer");
    EXPECT_TRUE(other.needs_resume) << "it never ended a turn";
}

}  // namespace
