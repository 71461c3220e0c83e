// Sessions read back from a real history database: listing, prefix
// resolution, the three dump formats, resumption and titles.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "providers/openai_provider.hpp"
#include "providers/provider.hpp"
#include "storage/persistence.hpp"
#include "storage/session.hpp"
#include "storage/session_resolve.hpp"
#include "storage/token_usage_db.hpp"
#include "support/fd_capture.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

struct Row {
    std::string session;
    int64_t at;  // seconds after the fixture's base time
    std::string timestamp;
    std::optional<std::string> request;
    std::optional<std::string> response;
    std::string model = "gpt-x";
    std::string status = "success";
    std::optional<std::string> error;
};

// A history database in a temporary folder, built with the table exactly as
// the program creates it, so rows (and their created_at) are the test's choice.
class History {
  public:
    History()
        : db_path_("VORNIX_DB_PATH", dir_.file("api_calls.db")),
          token_path_("VORNIX_TOKEN_USAGE_DB_PATH", dir_.file("token_usage.db")),
          rotate_("VORNIX_DB_AUTO_ROTATE", "0"),
          data_("VORNIX_DATA_DIR", dir_.file("data")),
          base_((int64_t)time(nullptr) - 3600) {
        sqlite3 *db = nullptr;
        sqlite3_open(path().c_str(), &db);
        db_.reset(db);
        exec("CREATE TABLE IF NOT EXISTS api_calls (    id INTEGER PRIMARY KEY AUTOINCREMENT,    timestamp TEXT NOT "
             "NULL,    session_id TEXT,    api_base_url TEXT NOT NULL,    request_json TEXT NOT NULL,    headers_json "
             "TEXT,    response_json TEXT,    model TEXT NOT NULL,    status TEXT NOT NULL,    http_status INTEGER,  "
             "  error_message TEXT,    duration_ms INTEGER,    tool_count INTEGER DEFAULT 0,    created_at INTEGER "
             "NOT NULL);");
        exec("CREATE INDEX IF NOT EXISTS idx_api_calls_timestamp ON api_calls(timestamp);CREATE INDEX IF NOT "
             "EXISTS idx_api_calls_session_id ON api_calls(session_id);");
    }

    std::string path() const { return dir_.file("api_calls.db"); }

    void add(std::string session, int64_t at, std::string timestamp, std::optional<std::string> request,
             std::optional<std::string> response, std::string model = "gpt-x", std::string status = "success",
             std::optional<std::string> error = std::nullopt) {
        add_row(Row{std::move(session), at, std::move(timestamp), std::move(request), std::move(response),
                    std::move(model), std::move(status), std::move(error)});
    }

    void add_row(const Row &r) {
        sqlite3_stmt *raw = nullptr;
        sqlite3_prepare_v2(db_.get(),
                           "INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, response_json, "
                           "model, status, http_status, error_message, duration_ms, tool_count, created_at) "
                           "VALUES (?, ?, 'http://x/v1', ?, ?, ?, ?, 200, ?, 5, 0, ?)",
                           -1, &raw, nullptr);
        SqliteStmtPtr st(raw);
        auto text = [&](int i, const std::optional<std::string> &v) {
            if (v)
                sqlite3_bind_text(raw, i, v->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(raw, i);
        };
        text(1, r.timestamp);
        text(2, r.session);
        text(3, r.request ? r.request : std::optional<std::string>("(request not available)"));
        text(4, r.response);
        text(5, r.model);
        text(6, r.status);
        text(7, r.error);
        sqlite3_bind_int64(raw, 8, base_ + r.at);
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(db_.get());
    }

    void exec(const char *sql) { ASSERT_EQ(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK); }

    PersistenceDbPtr open() { return PersistenceDbPtr(persistence_init(path().c_str())); }

  private:
    TempDir dir_;
    ScopedEnv db_path_, token_path_, rotate_, data_;
    int64_t base_;
    SqliteDbPtr db_;
};

Json req(Json messages) {
    return Json{{"model", "gpt-x"}, {"messages", std::move(messages)}};
}
std::string text_of(const Json &j) {
    return j.dump();
}

// ---- the fixture sessions ----

// A: a tool round, then a call that failed.
const Json kA1 = req({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "List files"}}});
const Json kCall1 = {{"id", "call_1"}, {"type", "function"},
                     {"function", {{"name", "Bash"}, {"arguments", "{\"command\":\"ls\"}"}}}};
const Json kA1Reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Let me look."},
                                                  {"tool_calls", Json::array({kCall1})}}}}}}};
const Json kA2 = req({{{"role", "system"}, {"content", "sys"}},
                      {{"role", "user"}, {"content", "List files"}},
                      {{"role", "assistant"}, {"content", "Let me look."}, {"tool_calls", Json::array({kCall1})}},
                      {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "{\"output\":\"a.txt\"}"}}});
const Json kA2Reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "There is a.txt."}}}}}}};
Json a3_request() {
    Json r = kA2;
    r["messages"].push_back({{"role", "assistant"}, {"content", "There is a.txt."}});
    r["messages"].push_back({{"role", "user"}, {"content", {{{"type", "text"}, {"text", "And now?"}}}}});
    return r;
}

// B: two results (one plain text, one JSON) and a compaction notice, then a
// call whose provider kept no request.
Json b1_request() {
    Json calls = {{{"id", "call_x"}, {"type", "function"}, {"function", {{"name", "Bash"}, {"arguments", "{}"}}}},
                  {{"id", "call_y"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}}};
    return req({{{"role", "system"}, {"content", "old sys"}},
                {{"role", "system"}, {"content", "Earlier: summary"}},
                {{"role", "user"}, {"content", "Run it"}},
                {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}},
                {{"role", "tool"}, {"tool_call_id", "call_x"}, {"content", "plain output"}},
                {{"role", "tool"}, {"tool_call_id", "call_y"}, {"content", "{\"ok\":true}"}},
                {{"role", "tool"}, {"content", "no id"}}});
}
const Json kB1Reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "All done."}}}}}}};

// D: the dump example, in both reply layouts.
const Json kD1 = req({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "List files"}}});
const Json kD1Reply = {{"content", {{{"type", "text"}, {"text", "Let me look."}},
                                    {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Bash"}}}}};
const Json kD2 = req({{{"role", "system"}, {"content", "sys"}},
                      {{"role", "assistant"},
                       {"content", {{{"type", "text"}, {"text", "Let me look."}},
                                    {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Bash"}}}}},
                      {{"role", "user"},
                       {"content", {{{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "a.txt"}},
                                    {{"type", "text"}, {"text", "And now?"}}}}}});
const Json kD3 = req({{{"role", "user"}, {"content", "Again"}}});
const Json kD3Reply = {
    {"choices",
     {{{"message",
        {{"role", "assistant"},
         {"content", "Done."},
         {"tool_calls", {{{"id", "c9"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}}}}}}}}}};

void add_all(History &h) {
    h.add("a1b2c3d4e5", 0, "2026-01-02 10:00:00", text_of(kA1), text_of(kA1Reply));
    h.add("a1b2c3d4e5", 5, "2026-01-02 10:00:01", text_of(kA2), text_of(kA2Reply));
    // Same second as the call before: recorded later, so it is the final call.
    h.add("a1b2c3d4e5", 5, "2026-01-02 10:00:01", text_of(a3_request()), std::nullopt, "gpt-x", "error",
           "HTTP 500: boom");
    h.add("b0b0b0b0b0", 10, "2026-01-02 11:00:00", text_of(b1_request()), text_of(kB1Reply));
    h.add("b0b0b0b0b0", 11, "2026-01-02 11:00:01", std::nullopt, std::nullopt, "gpt-x", "error", "timeout");
    h.add("c0c0c0c0c0", 20, "2026-01-02 12:00:00", std::nullopt, std::nullopt, "gpt-x", "error", "timeout");
    h.add("d0d0d0d0d0", 30, "2026-01-02 10:00:00", text_of(kD1), text_of(kD1Reply));
    h.add("d0d0d0d0d0", 35, "2026-01-02 10:00:05", text_of(kD2), std::nullopt, "gpt-x", "error", "HTTP 500: boom");
    h.add("d0d0d0d0d0", 35, "2026-01-02 10:00:09", text_of(kD3), text_of(kD3Reply), "gpt-y");
    // F and E end in the same second; E was recorded later, so it is listed first.
    h.add("f0f0f0f0f0", 40, "2026-01-03 09:00:00",
           text_of(req({{{"role", "user"}, {"content", "  hello\n\n  world "}}})), std::nullopt);
    h.add("e0e0e0e0e0", 40, "2026-01-03 09:30:00", text_of(req({{{"role", "user"}, {"content", "x"}}})),
           std::nullopt, "claude-sonnet-4-5");
}

struct Captured {
    int status;
    std::string out, err;
};

template <class F>
Captured capture(F &&fn) {
    FdCapture out(1), err(2);
    int status = fn();
    Captured c{status, "", ""};
    c.out = out.text();
    c.err = err.text();
    return c;
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        add_all(history);
        db = history.open();
        ASSERT_TRUE(db);
        conversation_state_init(&state);
    }
    void TearDown() override {
        conversation_free(&state);
        conversation_state_destroy(&state);
    }

    History history;
    PersistenceDbPtr db;
    ConversationState state;
};

// ---- listing ----

std::string list_row(const char *summary, const char *id, const char *model, const char *start, int msgs) {
    char line[256];
    snprintf(line, sizeof line, "%-45s %-30s %-10s %-19s %-5d\n", summary, id, model, start, msgs);
    return line;
}

TEST_F(SessionTest, ListShowsNewestFirstWithTitlesAndMetadata) {
    ASSERT_EQ(persistence_set_session_title(db.get(), "b0b0b0b0b0", "Build fixes"), 0);
    ASSERT_EQ(persistence_set_session_title(db.get(), "e0e0e0e0e0",
                                            "A very long title that goes well past forty-six characters"),
              0);

    std::optional<std::vector<std::string>> ids = session_get_list(db.get(), 0);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"e0e0e0e0e0", "f0f0f0f0f0", "d0d0d0d0d0", "c0c0c0c0c0", "b0b0b0b0b0",
                                              "a1b2c3d4e5"}));
    ids = session_get_list(db.get(), 2);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"e0e0e0e0e0", "f0f0f0f0f0"}));

    Captured c = capture([&] { return session_list_sessions(db.get(), 0); });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string eq(80, '='), dash(80, '-');
    std::string want = "\n" + eq + "\n                           AVAILABLE SESSIONS\n" + eq + "\n";
    char header[256];
    snprintf(header, sizeof header, "%-45s %-30s %-10s %-19s %-5s\n", "Summary", "Session ID", "Model", "Started",
             "Msgs");
    want += header + dash + "\n";
    want += list_row("A very long title that goes well past fort...", "e0e0e0e0e0", "claude-...",
                     "2026-01-03 09:30:00", 2);
    want += list_row("hello world", "f0f0f0f0f0", "gpt-x", "2026-01-03 09:00:00", 2);
    want += list_row("List files", "d0d0d0d0d0", "gpt-x", "2026-01-02 10:00:00", 6);
    want += list_row("-", "c0c0c0c0c0", "gpt-x", "2026-01-02 12:00:00", 2);
    want += list_row("Build fixes", "b0b0b0b0b0", "gpt-x", "2026-01-02 11:00:00", 4);
    want += list_row("List files", "a1b2c3d4e5", "gpt-x", "2026-01-02 10:00:00", 6);
    want += dash + "\nTotal: 6 session(s)\n\nTo resume a session, use: vornix --resume <session_id>\n"
                   "To dump a session, use: vornix --dump-conversation <session_id>\n" +
            eq + "\n\n";
    EXPECT_EQ(c.out, want);

    // The first user message became the session's title.
    EXPECT_EQ(persistence_get_session_title(db.get(), "f0f0f0f0f0"), std::optional<std::string>("hello world"));
    EXPECT_FALSE(persistence_get_session_title(db.get(), "c0c0c0c0c0"));
}

TEST_F(SessionTest, MetadataCoversTheWholeSessionAcrossModels) {
    SessionMetadata meta;
    ASSERT_EQ(session_get_metadata(db.get(), "d0d0d0d0d0", &meta), 0);
    EXPECT_EQ(meta.start_time, "2026-01-02 10:00:00");
    EXPECT_EQ(meta.model, "gpt-x");
    EXPECT_EQ(meta.message_count, 6);  // three calls, one of them to another model
    EXPECT_EQ(session_get_metadata(db.get(), "9999999999", &meta), -1);
}

TEST(SessionList, EmptyDatabaseAndMissingHandle) {
    History h;
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    Captured c = capture([&] { return session_list_sessions(db.get(), 10); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "No sessions found in database.\n");
    EXPECT_EQ(session_list_sessions(nullptr, 10), -1);
    c = capture([&] { return session_list_command(10); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "No sessions found in database.\n");
}

TEST(SessionList, CommandFailsWhenTheDatabaseCannotOpen) {
    TempDir dir;
    write_text_file(dir.file("file"), "x");
    ScopedEnv path("VORNIX_DB_PATH", dir.file("file/sub/api_calls.db"));
    Captured c = capture([] { return session_list_command(10); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: Failed to open persistence database\n");
}

// ---- prefixes ----

TEST(SessionResolve, PrefixCases) {
    History h;
    for (const char *id : {"0a1b2c3d4e", "0a1b9f8e7d", "abc1234567"})
        h.add(id, 0, "2026-01-01 00:00:00", "{}", std::nullopt);
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    struct Case {
        const char *prefix;
        const char *id;   // nullptr: not resolved
        const char *err;
    };
    const Case cases[] = {
        {"0a1b2", "0a1b2c3d4e", ""},
        {"0A1B9", "0a1b9f8e7d", ""},
        {"abc1234567", "abc1234567", ""},
        {"0a1b", nullptr, "Ambiguous prefix '0a1b' matches 2 sessions: 0a1b2c3d4e, 0a1b9f8e7d"},
        {"ab_", nullptr, "No session found matching prefix 'ab_'"},
        {"a%", nullptr, "No session found matching prefix 'a%'"},
        {"0a1b2\\", nullptr, "No session found matching prefix '0a1b2\\'"},
        {"ffff", nullptr, "No session found matching prefix 'ffff'"},
        {"", nullptr, "Invalid session ID prefix"},
    };
    for (const Case &c : cases) {
        std::string err;
        std::optional<std::string> got = session_resolve_partial_id(db.get(), c.prefix, &err);
        if (c.id) {
            EXPECT_EQ(got, std::optional<std::string>(c.id)) << c.prefix << ": " << err;
        } else {
            EXPECT_FALSE(got) << c.prefix;
            EXPECT_EQ(err, c.err) << c.prefix;
        }
    }
    std::string err;
    EXPECT_FALSE(session_resolve_partial_id(nullptr, "0a", &err));
    EXPECT_EQ(err, "Invalid session ID prefix");
}

TEST(SessionResolve, ManyMatchesAreCountedToThirtyTwoAndTheMessageIsCut) {
    History h;
    for (int i = 0; i < 40; i++) {
        char id[16];
        snprintf(id, sizeof id, "ee%08d", i);
        h.add(id, i, "2026-01-01 00:00:00", "{}", std::nullopt);
    }
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    std::string err;
    EXPECT_FALSE(session_resolve_partial_id(db.get(), "ee", &err));
    EXPECT_EQ(err.rfind("Ambiguous prefix 'ee' matches 32 sessions: ee00000000, ee00000001, ", 0), 0u) << err;
    EXPECT_EQ(err.size(), 255u);
    EXPECT_EQ(err.substr(252), "...");
}

// ---- dumps ----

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

// ---- resumption ----

TEST_F(SessionTest, ResumeRebuildsToolRoundsAndLeavesOutTheFailedCall) {
    add_user_message(&state, "stale");
    ASSERT_EQ(session_load_from_db(db.get(), "a1b2", &state), 0);
    EXPECT_EQ(state.session_id, "a1b2c3d4e5");
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(m[0].contents[0].text, SESSION_DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(m[1].role, MESSAGE_ROLE_USER);
    EXPECT_EQ(m[1].contents[0].text, "List files");
    ASSERT_EQ(m[2].role, MESSAGE_ROLE_ASSISTANT);
    ASSERT_EQ(m[2].contents.size(), 2u);
    EXPECT_EQ(m[2].contents[0].text, "Let me look.");
    EXPECT_EQ(m[2].contents[1].type, CONTENT_TOOL_CALL);
    EXPECT_EQ(m[2].contents[1].tool_id, "call_1");
    EXPECT_EQ(m[2].contents[1].tool_input, (Json{{"command", "ls"}}));
    ASSERT_EQ(m[3].contents.size(), 1u);
    EXPECT_EQ(m[3].contents[0].type, CONTENT_TOOL_RESULT);
    EXPECT_EQ(m[3].contents[0].tool_name, "Bash");
    EXPECT_EQ(m[3].contents[0].tool_result, (Json{{"output", "a.txt"}}));
    EXPECT_EQ(m[3].contents[0].is_error, 0);
    // The conversation ends with the question that failed; its error is not an answer.
    EXPECT_EQ(m[4].role, MESSAGE_ROLE_ASSISTANT);
    EXPECT_EQ(m[4].contents[0].text, "There is a.txt.");
    EXPECT_EQ(m[5].role, MESSAGE_ROLE_USER);
    EXPECT_EQ(m[5].contents[0].text, "And now?");
}

TEST_F(SessionTest, ResumeRestoresResultsNoticesAndTheFinalReply) {
    // A live system prompt at index 0 survives.
    add_system_message(&state, "live prompt");
    ASSERT_EQ(session_load_from_db(db.get(), "b0b0b0b0b0", &state), 0);
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].contents[0].text, "live prompt");
    EXPECT_EQ(m[1].role, MESSAGE_ROLE_AUTO_COMPACTION);
    EXPECT_EQ(m[1].contents[0].text, "Earlier: summary");
    EXPECT_EQ(m[2].contents[0].text, "Run it");
    ASSERT_EQ(m[3].contents.size(), 2u);
    ASSERT_EQ(m[4].contents.size(), 2u);
    EXPECT_EQ(m[4].contents[0].tool_id, "call_x");
    EXPECT_EQ(m[4].contents[0].tool_result, Json("plain output"));
    EXPECT_EQ(m[4].contents[1].tool_name, "Read");
    EXPECT_EQ(m[4].contents[1].tool_result, (Json{{"ok", true}}));
    EXPECT_EQ(m[5].role, MESSAGE_ROLE_ASSISTANT);
    EXPECT_EQ(m[5].contents[0].text, "All done.");
}

TEST_F(SessionTest, ResumeEdgeCases) {
    // Latest session: only a call without a stored request, so an empty conversation.
    ASSERT_EQ(session_load_from_db(db.get(), nullptr, &state), 0);
    EXPECT_EQ(state.session_id, "e0e0e0e0e0");
    ASSERT_EQ(session_load_from_db(db.get(), "c0c0c0c0c0", &state), 0);
    EXPECT_EQ(state.session_id, "c0c0c0c0c0");
    EXPECT_EQ(conversation_count(&state), 1u);

    // An unknown prefix fails with the reason on standard error.
    Captured c = capture([&] { return session_load_from_db(db.get(), "0", &state); });
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.err, "Error: No session found matching prefix '0'\n"
                     "Use -l/--list-sessions to see available session IDs.\n");

    // A final request that is not chat-completions JSON fails, leaving the conversation cleared.
    history.add("9a9a9a9a9a", 50, "2026-01-04 00:00:00", "{\"input\":[]}", std::nullopt);
    history.add("9b9b9b9b9b", 51, "2026-01-04 00:00:00", "not json", std::nullopt);
    EXPECT_EQ(session_load_from_db(db.get(), "9a", &state), -1);
    EXPECT_EQ(session_load_from_db(db.get(), "9b", &state), -1);
    EXPECT_EQ(conversation_count(&state), 1u);
}

TEST_F(SessionTest, StoredToolResultsAreSanitised) {
    Json calls = {{{"id", "k"}, {"type", "function"}, {"function", {{"name", "Bash"}, {"arguments", "{}"}}}}};
    Json r = req({{{"role", "user"}, {"content", "go"}},
                  {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}},
                  {{"role", "tool"}, {"tool_call_id", "k"}, {"content", "{\"out\":\"a\\u0001b\"}"}}});
    history.add("5a5a5a5a5a", 60, "2026-01-05 00:00:00", r.dump(), std::nullopt);
    ASSERT_EQ(session_load_from_db(db.get(), "5a5a5a5a5a", &state), 0);
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 4u);
    const Json &result = m[3].contents[0].tool_result;
    EXPECT_EQ(result["out"], "a\\x01b");
    EXPECT_EQ(result["utf8_warning"], "[1 non-UTF-8/control byte(s) replaced with \\xNN escapes during session load]");
}

TEST_F(SessionTest, ResumeCommandStatusAndMessages) {
    Captured c = capture([&] { return session_resume_command(&state, nullptr, nullptr); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: Database not available. Cannot resume session.\n");
    c = capture([&] { return session_resume_command(&state, db.get(), "zz"); });
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("Error: Failed to resume session 'zz'. Session may not exist.\n"), std::string::npos);
    c = capture([&] { return session_resume_command(&state, db.get(), "d0d"); });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(state.session_id, "d0d0d0d0d0");

    History empty;
    PersistenceDbPtr none = empty.open();
    c = capture([&] { return session_resume_command(&state, none.get(), nullptr); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: Failed to resume most recent session. No sessions found in database.\n");
}

// ---- titles ----

TEST(SessionTitle, FromReply) {
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += "word ";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Title: Fixing the build", "Fixing the build"},
        {"**Title:** Fixing the build", "Fixing the build"},
        {"\n\n\"Refactor the parser.\"\n", "Refactor the parser"},
        {"name - Cache layer", "Cache layer"},
        {"  `Docs   update`  ", "Docs update"},
        {"Renaming - things", "Renaming - things"},
        {"A rather long heading word: Title: x", "A rather long heading word: Title: x"},
        {twenty, std::nullopt},
        {"---\n***\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[reply, want] : cases)
        EXPECT_EQ(session_title_from_reply(reply), want) << reply;
}

TEST(SessionTitle, FromTextAndSummarySwitch) {
    EXPECT_EQ(session_title_from_text("  hello\n\n  world "), std::optional<std::string>("hello world"));
    EXPECT_EQ(session_title_from_text(std::string(200, 'a')), std::optional<std::string>(std::string(125, 'a')));
    // A two-byte character that would straddle the limit is left out whole.
    EXPECT_EQ(session_title_from_text(std::string(124, 'a') + "\xC3\xA9"),
              std::optional<std::string>(std::string(124, 'a')));
    EXPECT_FALSE(session_title_from_text(" \t\r\n"));

    const std::pair<const char *, int> cases[] = {{nullptr, 1}, {"", 1},   {"0", 0},   {"FALSE", 0},
                                                  {"No", 0},    {"off", 0}, {"1", 1}, {"maybe", 1}};
    for (const auto &[value, want] : cases) {
        ScopedEnv env("VORNIX_SESSION_TITLE_SUMMARY", value);
        EXPECT_EQ(session_title_summary_enabled(), want) << (value ? value : "(unset)");
    }
}

// Names sessions through a real provider talking to the scripted model server.
class SessionTitleE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH";
        server = std::make_unique<ModelServer>();
        ASSERT_TRUE(server->ok()) << server->error();
        db = history.open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->token_db);
        conversation_state_init(&state);
        state.model = "mock-model";
        state.api_key = "sk-title-test";
        state.max_tokens = 4096;
        state.max_retry_duration_ms = 600000;
        state.session_id = "7a7a7a7a7a";
        state.persistence_db = db.get();
        std::string err;
        state.provider = provider_handle(openai_provider_create("sk-title-test", server->chat_url().c_str(), &err));
        ASSERT_TRUE(state.provider) << err;
        add_system_message(&state, "system prompt");
        add_user_message(&state, "please   fix\nthe build");
    }
    void TearDown() override {
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    void spend_tokens(int64_t n) {
        TokenUsageCounts c;
        c.prompt = n;
        c.total = n;
        ASSERT_EQ(token_usage_db_log(db->token_db.get(), 1, "7a7a7a7a7a", c), 0);
    }

    History history;
    PersistenceDbPtr db;
    std::unique_ptr<ModelServer> server;
    ConversationState state;
};

TEST_F(SessionTitleE2E, NamedByASideCallOnceTheSessionIsDue) {
    ASSERT_EQ(server->load_script(Json::array({{{"text", "Title: Fixing the build"}}})), 0) << server->error();
    {
        ScopedEnv threshold("VORNIX_SESSION_TITLE_THRESHOLD", "0");
        EXPECT_EQ(session_title_due(&state), 0);
        EXPECT_EQ(session_maybe_generate_title(&state), 0);
    }
    EXPECT_EQ(session_title_due(&state), 0);  // no tokens spent yet
    spend_tokens(1500);
    EXPECT_EQ(session_title_due(&state), 1);
    EXPECT_EQ(server->remaining_turns(), 1);

    ASSERT_EQ(session_maybe_generate_title(&state), 0);
    EXPECT_EQ(persistence_get_session_title(db.get(), "7a7a7a7a7a"), std::optional<std::string>("Fixing the build"));
    // The side call saw the conversation plus the naming request, unstreamed and small,
    // and left the conversation itself alone.
    std::optional<Json> reqs = server->requests();
    ASSERT_TRUE(reqs);
    ASSERT_EQ(reqs->size(), 1u);
    const Json &body = (*reqs)[0]["json"];
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_NE(body["messages"][2]["content"].dump().find("Name this conversation for a sidebar"), std::string::npos);
    EXPECT_FALSE(body.value("stream", false));
    const char *limit_key = body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
    EXPECT_EQ(body.value(limit_key, Json()), Json(64)) << body.dump();
    EXPECT_EQ(conversation_count(&state), 2u);

    // Already named: nothing more is asked.
    EXPECT_EQ(session_maybe_generate_title(&state), 0);
    EXPECT_EQ(server->requests()->size(), 1u);
}

TEST_F(SessionTitleE2E, RefusedReplyFallsBackToTheFirstUserText) {
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += "word ";
    ASSERT_EQ(server->load_script(Json::array({{{"text", twenty}}})), 0) << server->error();
    spend_tokens(5000);
    ASSERT_EQ(session_maybe_generate_title(&state), 0);
    EXPECT_EQ(persistence_get_session_title(db.get(), "7a7a7a7a7a"), std::optional<std::string>("please fix the build"));

    // Without summaries no request is made at all.
    ScopedEnv off("VORNIX_SESSION_TITLE_SUMMARY", "off");
    EXPECT_FALSE(session_summary_title(&state));
    EXPECT_EQ(server->requests()->size(), 1u);
}

TEST(SessionTitleDue, NeedsHistoryAndSession) {
    ConversationState state;
    conversation_state_init(&state);
    EXPECT_EQ(session_title_due(&state), -1);
    EXPECT_EQ(session_maybe_generate_title(&state), -1);
    EXPECT_EQ(session_maybe_generate_title(nullptr), -1);
    conversation_state_destroy(&state);
}

}  // namespace
