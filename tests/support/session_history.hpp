/*
 * Session-test fixtures: History makes a private api_calls database in a TempDir, points the
 * program's database and data paths at that folder through environment variables, and inserts rows
 * whose created_at the test chooses. add_all fills it with sessions A to F whose request and reply
 * JSON cover tool rounds, missing requests, both reply layouts and ties in time. SessionTest fills
 * the history in SetUp, opens it through persistence_init and prepares a ConversationState;
 * capture runs a command and keeps its status and output.
 */
#pragma once
// Shared by the session tests (listing, dumps, resumption, titles): a history
// database in a temporary folder, the fixture sessions stored in it, and a
// capture of what a command prints.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "storage/persistence.hpp"
#include "storage/sqlite_util.hpp"
#include "support/fd_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

// One stored call: at is added to History's base time to give created_at; a missing request is
// stored as a placeholder text, while a missing response or error becomes SQL NULL.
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
    // Members are built in declaration order, so dir_ exists before the variables name files in
    // it, and destroyed in reverse, so db_ closes before the variables are restored and the folder
    // removed. base_ lies an hour back, so offsets up to 40 s stay in the past.
    History()
        : db_path_("VORNIX_DB_PATH", dir_.file("api_calls.db")),
          token_path_("VORNIX_TOKEN_USAGE_DB_PATH", dir_.file("token_usage.db")),
          rotate_("VORNIX_DB_AUTO_ROTATE", "0"),
          data_("VORNIX_DATA_DIR", dir_.file("data")),
          base_((int64_t)time(nullptr) - 3600) {
        sqlite3 *db = nullptr;
        sqlite3_open(path().c_str(), &db);
        // db_ owns the handle, so the connection is closed when the History goes.
        db_.reset(db);
        // created_at is NOT NULL and has no default, so every insert must bind it.
        exec("CREATE TABLE IF NOT EXISTS api_calls (    id INTEGER PRIMARY KEY AUTOINCREMENT,    timestamp TEXT NOT "
             "NULL,    session_id TEXT,    api_base_url TEXT NOT NULL,    request_json TEXT NOT NULL,    headers_json "
             "TEXT,    response_json TEXT,    model TEXT NOT NULL,    status TEXT NOT NULL,    http_status INTEGER,  "
             "  error_message TEXT,    duration_ms INTEGER,    tool_count INTEGER DEFAULT 0,    created_at INTEGER "
             "NOT NULL);");
        exec("CREATE INDEX IF NOT EXISTS idx_api_calls_timestamp ON api_calls(timestamp);CREATE INDEX IF NOT "
             "EXISTS idx_api_calls_session_id ON api_calls(session_id);");
    }

    std::string path() const { return dir_.file("api_calls.db"); }

    // A positional form of add_row with the same defaults as Row.
    void add(std::string session, int64_t at, std::string timestamp, std::optional<std::string> request,
             std::optional<std::string> response, std::string model = "gpt-x", std::string status = "success",
             std::optional<std::string> error = std::nullopt) {
        add_row(Row{std::move(session), at, std::move(timestamp), std::move(request), std::move(response),
                    std::move(model), std::move(status), std::move(error)});
    }

    void add_row(const Row &r) {
        sqlite3_stmt *raw = nullptr;
        // api_base_url, http_status 200, duration 5 and tool_count 0 are fixed; the eight
        // placeholders are bound below in column order.
        sqlite3_prepare_v2(db_.get(),
                           "INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, response_json, "
                           "model, status, http_status, error_message, duration_ms, tool_count, created_at) "
                           "VALUES (?, ?, 'http://x/v1', ?, ?, ?, ?, 200, ?, 5, 0, ?)",
                           -1, &raw, nullptr);
        // The guard finalizes the statement even when the assertion below returns early.
        SqliteStmtPtr st(raw);
        // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because the placeholder
        // optional passed for index 3 is a temporary.
        auto text = [&](int i, const std::optional<std::string> &v) {
            if (v)
                sqlite3_bind_text(raw, i, v->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(raw, i);
        };
        text(1, r.timestamp);
        text(2, r.session);
        // request_json is NOT NULL, so a call with no request still gets a text.
        text(3, r.request ? r.request : std::optional<std::string>("(request not available)"));
        text(4, r.response);
        text(5, r.model);
        text(6, r.status);
        text(7, r.error);
        // Example: at = 5 stores base_ + 5, that is 3595 s before the History was made.
        sqlite3_bind_int64(raw, 8, base_ + r.at);
        // An ASSERT in a void function returns only from add_row; the test goes on with the
        // failure recorded.
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(db_.get());
    }

    // sqlite3_exec runs every statement in sql, so the two index statements pass as one string.
    void exec(const char *sql) { ASSERT_EQ(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK); }

    // A separate connection opened by the program's own code on the same file.
    PersistenceDbPtr open() { return PersistenceDbPtr(persistence_init(path().c_str())); }

  private:
    TempDir dir_;
    ScopedEnv db_path_, token_path_, rotate_, data_;
    int64_t base_;
    SqliteDbPtr db_;
};

// Wraps a message list into a request body with the fixture model.
inline Json req(Json messages) {
    return Json{{"model", "gpt-x"}, {"messages", std::move(messages)}};
}
// Stored as compact JSON text, exactly as dump() prints it.
inline std::string text_of(const Json &j) {
    return j.dump();
}

// ---- the fixture sessions ----

// A: a tool round, then a call that failed.
inline const Json kA1 = req({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "List files"}}});
// Used in both A1's reply and A2's request, so the same call id appears on both sides of the
// round.
inline const Json kCall1 = {{"id", "call_1"}, {"type", "function"},
                     {"function", {{"name", "Bash"}, {"arguments", "{\"command\":\"ls\"}"}}}};
inline const Json kA1Reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Let me look."},
                                                  {"tool_calls", Json::array({kCall1})}}}}}}};
// Each request repeats the whole conversation so far: A1's messages, the assistant's tool call,
// and a result with the matching call_1.
inline const Json kA2 = req({{{"role", "system"}, {"content", "sys"}},
                      {{"role", "user"}, {"content", "List files"}},
                      {{"role", "assistant"}, {"content", "Let me look."}, {"tool_calls", Json::array({kCall1})}},
                      {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "{\"output\":\"a.txt\"}"}}});
inline const Json kA2Reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "There is a.txt."}}}}}}};
inline Json a3_request() {
    Json r = kA2;
    r["messages"].push_back({{"role", "assistant"}, {"content", "There is a.txt."}});
    // The user content is an array of text parts rather than a plain string.
    r["messages"].push_back({{"role", "user"}, {"content", {{{"type", "text"}, {"text", "And now?"}}}}});
    return r;
}

// B: two results (one plain text, one JSON) and a compaction notice, then a
// call whose provider kept no request.
inline Json b1_request() {
    // Two calls answered by two matching results; the third tool message has no tool_call_id, and
    // the assistant content is null.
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
inline const Json kB1Reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "All done."}}}}}}};

// D: the dump example, in both reply layouts.
inline const Json kD1 = req({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "List files"}}});
// The content-block layout (text and tool_use parts), while kD3Reply uses the choices and message
// layout.
inline const Json kD1Reply = {{"content", {{{"type", "text"}, {"text", "Let me look."}},
                                    {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Bash"}}}}};
inline const Json kD2 = req({{{"role", "system"}, {"content", "sys"}},
                      {{"role", "assistant"},
                       {"content", {{{"type", "text"}, {"text", "Let me look."}},
                                    {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Bash"}}}}},
                      {{"role", "user"},
                       {"content", {{{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "a.txt"}},
                                    {{"type", "text"}, {"text", "And now?"}}}}}});
// A lone user message rather than a continuation of kD2.
inline const Json kD3 = req({{{"role", "user"}, {"content", "Again"}}});
inline const Json kD3Reply = {
    {"choices",
     {{{"message",
        {{"role", "assistant"},
         {"content", "Done."},
         {"tool_calls", {{{"id", "c9"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}}}}}}}}}};

inline void add_all(History &h) {
    h.add("a1b2c3d4e5", 0, "2026-01-02 10:00:00", text_of(kA1), text_of(kA1Reply));
    // The second and third calls of A share created_at and timestamp, so only insertion order
    // separates them.
    h.add("a1b2c3d4e5", 5, "2026-01-02 10:00:01", text_of(kA2), text_of(kA2Reply));
    // Same second as the call before: recorded later, so it is the final call.
    h.add("a1b2c3d4e5", 5, "2026-01-02 10:00:01", text_of(a3_request()), std::nullopt, "gpt-x", "error",
           "HTTP 500: boom");
    h.add("b0b0b0b0b0", 10, "2026-01-02 11:00:00", text_of(b1_request()), text_of(kB1Reply));
    h.add("b0b0b0b0b0", 11, "2026-01-02 11:00:01", std::nullopt, std::nullopt, "gpt-x", "error", "timeout");
    // C: a session whose only call failed and kept no request.
    h.add("c0c0c0c0c0", 20, "2026-01-02 12:00:00", std::nullopt, std::nullopt, "gpt-x", "error", "timeout");
    // D's timestamp texts are earlier than B's while its created_at values are later, so the two
    // orderings disagree.
    h.add("d0d0d0d0d0", 30, "2026-01-02 10:00:00", text_of(kD1), text_of(kD1Reply));
    h.add("d0d0d0d0d0", 35, "2026-01-02 10:00:05", text_of(kD2), std::nullopt, "gpt-x", "error", "HTTP 500: boom");
    // The last call of D uses a different model from the rest of the session.
    h.add("d0d0d0d0d0", 35, "2026-01-02 10:00:09", text_of(kD3), text_of(kD3Reply), "gpt-y");
    // F and E end in the same second; E was recorded later, so it is listed first.
    h.add("f0f0f0f0f0", 40, "2026-01-03 09:00:00",
           text_of(req({{{"role", "user"}, {"content", "  hello\n\n  world "}}})), std::nullopt);
    // F and E share created_at (at 40) but have different timestamp texts.
    h.add("e0e0e0e0e0", 40, "2026-01-03 09:30:00", text_of(req({{{"role", "user"}, {"content", "x"}}})),
           std::nullopt, "claude-sonnet-4-5");
}

struct Captured {
    int status;
    std::string out, err;
};

// Both captures exist before fn runs and are read after, so everything fn writes to descriptors 1
// and 2 is kept; fn must return an int status.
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
        // Rows go in before the connection is opened, so persistence_init sees the full history.
        add_all(history);
        db = history.open();
        ASSERT_TRUE(db);
        conversation_state_init(&state);
    }
    // TearDown runs before the members are destroyed, so the state is freed while db and history
    // are still open.
    void TearDown() override {
        conversation_free(&state);
        conversation_state_destroy(&state);
    }

    // Destroyed after db, so the program's connection closes before the folder is removed.
    History history;
    PersistenceDbPtr db;
    ConversationState state;
};
