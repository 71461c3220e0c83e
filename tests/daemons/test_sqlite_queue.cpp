// The queue daemon against real SQLite files: schema and file modes, the
// per-database lock, rows in and out, chunk coalescing, oversized events,
// rebuilding the conversation after a restart, and whole turns served
// in-process against the scripted model server.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/conversation_processor.hpp"
#include "core/conversation_state.hpp"
#include "daemons/sqlite_queue.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_provider.hpp"

namespace {

// One messages row as read back by the client; message holds the raw stored bytes, so rows that
// are not JSON can still be inspected.
struct Row {
    int64_t id = 0;
    std::string sender, receiver, message;
    int sent = 0;
    // The parse is called with no callback and exceptions turned off, so malformed text yields a
    // discarded value instead of throwing inside a test.
    Json json() const { return Json::parse(message, nullptr, false); }
    std::string type() const {
        Json j = json();
        // Returns an empty string for junk, non-objects or a non-string messageType, so
        // comparisons such as type() == "END_AI_TURN" are simply false for such rows.
        return j.is_object() && j.contains("messageType") && j["messageType"].is_string()
                   ? j["messageType"].get<std::string>()
                   : "";
    }
};

// A second connection, as the client (web server, script) has.
class Client {
  public:
    // Opens a separate connection, creating the file if needed. The 5000 ms busy timeout makes its
    // statements wait while the daemon holds the write lock rather than fail with SQLITE_BUSY.
    // CREATE TABLE IF NOT EXISTS does nothing when the daemon already made the table, so a Client
    // can be opened before or after the queue. Return codes are not checked here; a failure shows
    // up later as missing rows.
    explicit Client(const std::string &path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_exec(db_,
                     "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT,sender TEXT NOT "
                     "NULL,receiver TEXT NOT NULL,message TEXT NOT NULL,sent INTEGER DEFAULT 0,created_at INTEGER "
                     "DEFAULT (strftime('%s', 'now')),updated_at INTEGER DEFAULT (strftime('%s', 'now')));",
                     nullptr, nullptr, nullptr);
    }
    ~Client() { sqlite3_close(db_); }
    // Returns the new row id, or -1 when the step does not finish with SQLITE_DONE.
    // SQLITE_TRANSIENT makes SQLite copy each buffer before the strings go out of scope.
    int64_t insert(const std::string &sender, const std::string &receiver, const std::string &message, int sent = 0) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO messages (sender, receiver, message, sent) VALUES (?, ?, ?, ?)", -1,
                           &st, nullptr);
        sqlite3_bind_text(st, 1, sender.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, receiver.c_str(), -1, SQLITE_TRANSIENT);
        // Binding the message as a blob stores it byte for byte, which lets tests plant bytes that
        // are not valid UTF-8, such as 0xff 0xfe.
        sqlite3_bind_blob(st, 3, message.data(), (int)message.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, sent);
        int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        // last_insert_rowid is per connection, so rows the daemon inserts at the same time do not
        // change the id returned here.
        return rc == SQLITE_DONE ? sqlite3_last_insert_rowid(db_) : -1;
    }
    // An instruction from the client to the daemon, with sent left at 0, so the daemon has not
    // taken it yet.
    int64_t send(const Json &m) { return insert("client", "vornix", m.dump()); }
    // The where clause is pasted into the SQL text as given. The default "1" matches every row,
    // and ORDER BY id returns rows in insertion order.
    std::vector<Row> rows(const char *where = "1") {
        std::vector<Row> out;
        std::string sql = std::string("SELECT id, sender, receiver, message, sent FROM messages WHERE ") + where +
                          " ORDER BY id";
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        // The st check makes a clause that fails to prepare produce an empty list rather than a
        // step on a null statement.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            r.id = sqlite3_column_int64(st, 0);
            r.sender = (const char *)sqlite3_column_text(st, 1);
            r.receiver = (const char *)sqlite3_column_text(st, 2);
            // Reading with an explicit byte count keeps the stored bytes intact, including zero
            // bytes.
            r.message = std::string((const char *)sqlite3_column_blob(st, 3), sqlite3_column_bytes(st, 3));
            r.sent = sqlite3_column_int(st, 4);
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }
    // Everything addressed to the client, whoever sent it: events, errors and announcements.
    std::vector<Row> events() { return rows("receiver = 'client'"); }
    sqlite3 *db() { return db_; }

  private:
    sqlite3 *db_ = nullptr;
};

// One messageType per row, in order, with "" for rows that have none.
std::vector<std::string> types(const std::vector<Row> &rows) {
    std::vector<std::string> t;
    for (const Row &r : rows)
        t.push_back(r.type());
    return t;
}

// Keeps only the permission bits. For example, st_mode 0100600 for a regular file gives 0600.
// Returns -1 when stat fails, for instance when a WAL file does not exist yet.
int mode_of(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

// The queue path lies two directories below a fresh temporary directory that do not exist yet, so
// init has to create them. The test below checks that they get mode 0700.
class QueueTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("queues/sub/queue.db");
    SqliteQueuePtr open() { return SqliteQueuePtr(sqlite_queue_init(path.c_str(), "vornix")); }
};

TEST_F(QueueTest, InitCreatesPrivateFilesAndTheSchema) {
    SqliteQueuePtr q = open();
    ASSERT_TRUE(q);
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(dir.file("queues")), 0700);
    EXPECT_EQ(mode_of(dir.file("queues/sub")), 0700);
    // The WAL file only appears after the first write, so a message is sent before its mode is
    // checked.
    ASSERT_EQ(sqlite_queue_send_json(q.get(), "client", "TEXT", "hi"), 0);
    EXPECT_EQ(mode_of(path + "-wal"), 0600) << "the WAL holds the conversation too";
    Client c(path);
    std::vector<std::string> names;
    sqlite3_stmt *st = nullptr;
    // sqlite_master lists both tables and indexes. sqlite_sequence is present because the id
    // column uses AUTOINCREMENT.
    sqlite3_prepare_v2(c.db(), "SELECT name FROM sqlite_master ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        names.emplace_back((const char *)sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    EXPECT_EQ(names, (std::vector<std::string>{"idx_messages_receiver", "idx_messages_sender", "messages",
                                               "sqlite_sequence"}));
}

// The three paths are a directory, a path beneath a regular file, and a regular file that is not a
// database.
TEST_F(QueueTest, UnopenablePathsAreRefused) {
    write_text_file(dir.file("plain"), "not a database, and long enough to be read as a header by sqlite....\n");
    for (const std::string &bad : {dir.path(), dir.file("plain/x.db"), dir.file("plain")}) {
        SqliteQueuePtr q(sqlite_queue_init(bad.c_str(), "vornix"));
        EXPECT_FALSE(q) << bad;
    }
    // Refusing the file must leave it untouched: neither truncated nor turned into a database.
    EXPECT_EQ(read_text_file(dir.file("plain")).substr(0, 14), "not a database") << "a foreign file stays as it was";
}

TEST_F(QueueTest, SecondDaemonOnTheSameDatabaseIsRefusedWithTheHoldersPid) {
    char msg[512];
    // The lock is taken by path alone, before any queue is opened. On failure, msg receives a text
    // bounded by the buffer size.
    ASSERT_EQ(sqlite_queue_lock_daemon(path.c_str(), msg, sizeof msg), 0) << msg;
    EXPECT_EQ(mode_of(path + ".lock"), 0600);
    EXPECT_EQ(read_text_file(path + ".lock"), std::to_string(getpid()) + "\n");
    // A second lock from the same process is refused too, so the lock does not nest. The message
    // names the pid found in the lock file.
    EXPECT_EQ(sqlite_queue_lock_daemon(path.c_str(), msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg), "another vornix daemon (pid " + std::to_string(getpid()) + ") is already serving " +
                                    path);
    sqlite_queue_unlock_daemon();
    EXPECT_EQ(sqlite_queue_lock_daemon(path.c_str(), msg, sizeof msg), 0) << "released with its holder";
    // Released again so that later tests in this process can take the lock.
    sqlite_queue_unlock_daemon();
}

TEST_F(QueueTest, RowsAreTakenInInsertionOrderAndOnlyThoseAddressedToUs) {
    // The limit is set before open, so the queue is created with it in effect.
    ScopedEnv max("VORNIX_SQLITE_MAX_MESSAGE_SIZE", "1000");
    SqliteQueuePtr q = open();
    ASSERT_TRUE(q);
    Client c(path);
    // Same second, so created_at cannot order them.
    int64_t a = c.send({{"messageType", "TEXT"}, {"content", "one"}});
    c.insert("client", "other-daemon", R"({"messageType":"TEXT","content":"not ours"})");
    int64_t b = c.send({{"messageType", "TEXT"}, {"content", "two"}});
    // Pushing the first row's created_at far into the future still leaves it first, so receive
    // orders by id. The row for other-daemon is skipped because only rows addressed to "vornix"
    // are taken.
    sqlite3_exec(c.db(), ("UPDATE messages SET created_at = 9999999999 WHERE id = " + std::to_string(a)).c_str(),
                 nullptr, nullptr, nullptr);
    std::vector<std::string> texts;
    std::vector<int64_t> ids;
    ASSERT_EQ(sqlite_queue_receive(q.get(), "vornix", 0, &texts, &ids), 0);
    EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
    EXPECT_EQ(sqlite_queue_acknowledge(q.get(), a), 0);
    EXPECT_EQ(sqlite_queue_acknowledge(q.get(), b), 0);
    // Once both rows are acknowledged, receive finds nothing, so acknowledgement is what keeps a
    // row from being taken again.
    EXPECT_EQ(sqlite_queue_receive(q.get(), "vornix", 1, &texts, &ids), SQLITE_QUEUE_EMPTY);
    EXPECT_EQ(sqlite_queue_acknowledge(q.get(), 0), SQLITE_QUEUE_INVALID);
    std::string big(1001, 'x');
    // A send that exceeds the limit by one byte is refused. The same code and a text giving both
    // sizes are kept as the queue's last error.
    EXPECT_EQ(sqlite_queue_send(q.get(), "client", big.c_str(), big.size()), SQLITE_QUEUE_TOO_LONG);
    std::string why;
    EXPECT_EQ(sqlite_queue_last_error(q.get(), &why), SQLITE_QUEUE_TOO_LONG);
    EXPECT_EQ(why, "Message too long: 1001 bytes (max: 1000)");
}

// Before escaping, the output is about 8.7 KB: 10 lines of 9 bytes, 90 of 10 and 700 of 11. It
// grows further as JSON, since each quote becomes two characters and each newline two as well, so
// it must be cut to fit a 2000-byte row. The row must still parse, keep its other fields and the
// start of the output, and name the limit in a marker.
TEST_F(QueueTest, OversizedEventIsCutWithAMarkerInsteadOfLost) {
    ScopedEnv max("VORNIX_SQLITE_MAX_MESSAGE_SIZE", "2000");
    SqliteQueuePtr q = open();
    ASSERT_TRUE(q);
    std::string output;
    for (int i = 0; i < 800; ++i)
        output += "line \"" + std::to_string(i) + "\"\n";  // quotes and newlines grow when escaped
    Json ev = {{"messageType", "TOOL_RESULT"}, {"toolName", "Bash"}, {"toolId", "call_9"},
               {"toolOutput", {{"output", output}, {"exit_code", 0}}}, {"isError", false}};
    ASSERT_EQ(sqlite_queue_send_event(q.get(), "client", ev), 0);
    Client c(path);
    std::vector<Row> rows = c.events();
    ASSERT_EQ(rows.size(), 1u);
    // The limit applies to the whole stored JSON text, not only to the output field.
    EXPECT_LE(rows[0].message.size(), 2000u);
    Json got = rows[0].json();
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["toolId"], "call_9");
    EXPECT_EQ(got["toolOutput"]["exit_code"], 0);
    std::string cut = got["toolOutput"]["output"].get<std::string>();
    EXPECT_EQ(cut.rfind("line \"0\"\n", 0), 0u) << "the start is kept";
    EXPECT_NE(cut.find("bytes dropped to fit the 2000-byte message limit"), std::string::npos);
}

TEST_F(QueueTest, ChunksCoalescePerStreamAndKind) {
    // A 5000 ms window means no run is written by timing alone during the test. Runs end only when
    // the stream id or kind changes, or when a chunk with empty content or another message
    // arrives.
    ScopedEnv window("VORNIX_QUEUE_CHUNK_FLUSH_MS", "5000");
    SqliteQueuePtr q = open();
    ASSERT_TRUE(q);
    const char *A = "aaaaaaaaaaaa", *B = "bbbbbbbbbbbb";
    sqlite_queue_send_streaming_chunk(q.get(), "client", "He", A);
    sqlite_queue_send_streaming_chunk(q.get(), "client", "llo", A);
    sqlite_queue_send_streaming_chunk(q.get(), "client", "Other", B);  // new stream: A's run is sent
    sqlite_queue_send_reasoning_chunk(q.get(), "client", "think", B);  // splits the text run
    sqlite_queue_send_streaming_chunk(q.get(), "client", " more", B);
    sqlite_queue_send_streaming_chunk(q.get(), "client", "", B);  // heartbeat: flushes first
    sqlite_queue_send_json(q.get(), "client", "TEXT", "final");
    Client c(path);
    std::vector<Row> rows = c.events();
    std::vector<std::string> got;
    for (const Row &r : rows) {
        Json j = r.json();
        got.push_back(j["messageType"].get<std::string>() + ":" + j.value("streamId", "-") + ":" +
                      j.value("content", ""));
    }
    // Trace: "He" and "llo" on stream A merge into "Hello". "Other" starts stream B, so A's run is
    // written. The reasoning chunk ends B's text run. " more" starts a new text run, which the
    // empty chunk writes before being written itself as its own row. The TEXT message follows them
    // all.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "TEXT_STREAM_CHUNK:aaaaaaaaaaaa:Hello", "TEXT_STREAM_CHUNK:bbbbbbbbbbbb:Other",
                       "REASONING_STREAM_CHUNK:bbbbbbbbbbbb:think", "TEXT_STREAM_CHUNK:bbbbbbbbbbbb: more",
                       "TEXT_STREAM_CHUNK:bbbbbbbbbbbb:", "TEXT:-:final"}));
    // Merged chunk rows are still marked as not complete.
    EXPECT_FALSE(rows[0].json()["isComplete"].get<bool>());
}

TEST_F(QueueTest, FlushWindowIsClampedAndZeroSendsEveryChunk) {
    struct Case {
        const char *value;
        int rows_after_two_chunks;
    };
    // 9000 is read as 5000 and -5 as 0.
    for (const Case &cs : {Case{"9000", 0}, Case{"-5", 2}, Case{"0", 2}}) {
        ScopedEnv window("VORNIX_QUEUE_CHUNK_FLUSH_MS", cs.value);
        TempDir d;
        std::string p = d.file("q.db");
        SqliteQueuePtr q(sqlite_queue_init(p.c_str(), "vornix"));
        ASSERT_TRUE(q);
        // The window is read from the environment during init and stored on the queue, which is
        // why ScopedEnv is set before sqlite_queue_init.
        EXPECT_EQ(q->chunk_flush_ms, std::string(cs.value) == "9000" ? 5000 : 0) << cs.value;
        sqlite_queue_send_streaming_chunk(q.get(), "client", "a", "aaaaaaaaaaaa");
        sqlite_queue_send_streaming_chunk(q.get(), "client", "b", "aaaaaaaaaaaa");
        Client c(p);
        EXPECT_EQ((int)c.events().size(), cs.rows_after_two_chunks) << cs.value;
    }
}

// ---- rebuilding the conversation ----

std::string describe(const std::vector<InternalMessage> &messages) {
    // Flattens messages into text such as "U:go | A:call(c1) | U:error(c1)". Roles other than user
    // and assistant print as "S:", blocks within a message are joined by commas, and block types
    // not listed add only their comma.
    std::string s;
    for (const InternalMessage &m : messages) {
        if (!s.empty())
            s += " | ";
        s += m.role == MESSAGE_ROLE_USER ? "U:" : m.role == MESSAGE_ROLE_ASSISTANT ? "A:" : "S:";
        bool first = true;
        for (const InternalContent &b : m.contents) {
            if (!first)
                s += ",";
            first = false;
            if (b.type == CONTENT_TEXT)
                s += b.text;
            else if (b.type == CONTENT_TOOL_CALL)
                s += "call(" + b.tool_id + ")";
            else if (b.type == CONTENT_TOOL_RESULT)
                s += std::string(b.is_error ? "error(" : "result(") + b.tool_id + ")";
        }
    }
    return s;
}

// A row planted directly in the table, with sender, receiver and the sent flag exactly as given.
struct RestoreRow {
    const char *sender;
    const char *receiver;
    std::string message;
    int sent;
};

Json text(const char *t) { return {{"messageType", "TEXT"}, {"content", t}}; }
Json tool(const char *id) {
    return {{"messageType", "TOOL"}, {"toolName", "Bash"}, {"toolId", id}, {"toolParameters", {{"command", "ls"}}}};
}
Json result(const char *id) {
    return {{"messageType", "TOOL_RESULT"}, {"toolName", "Bash"}, {"toolId", id}, {"toolOutput", {{"output", "x"}}},
            {"isError", false}};
}
const Json kEnd = {{"messageType", "END_AI_TURN"}};

// in() plants a client instruction and out() a daemon event, both with sent 1 unless stated. On an
// instruction, sent 0 means not yet taken, as the last two restore cases contrast.
RestoreRow in(const Json &m, int sent = 1) { return {"client", "vornix", m.dump(), sent}; }
RestoreRow out(const Json &m, int sent = 1) { return {"vornix", "client", m.dump(), sent}; }

TEST_F(QueueTest, RestoreRebuildsTheConversationAndKnowsWhenATurnWasCutShort) {
    struct Case {
        const char *name;
        std::vector<RestoreRow> rows;
        const char *expected;
        bool resume;
    };
    // Each case lists rows in id order, the describe() text expected after restore, and whether
    // restore should report a cut-short turn. For example, in "tool results recorded but no
    // follow-up answer" the two calls merge into one assistant message and both results into one
    // user message. There is no END_AI_TURN, so resume comes back true.
    const Case cases[] = {
        {"answered turn", {in(text("hi")), out(text("hello")), out(kEnd)}, "U:hi | A:hello", false},
        {"reply the client never read still counts",
         {in(text("hi")), out(text("hello"), 0), out(kEnd, 0)}, "U:hi | A:hello", false},
        {"tool call without result gets a synthetic error",
         {in(text("go")), out(tool("c1"))}, "U:go | A:call(c1) | U:error(c1)", true},
        {"tool results recorded but no follow-up answer",
         {in(text("go")), out(tool("c1")), out(tool("c2")), out(result("c1")), out(result("c2"))},
         "U:go | A:call(c1),call(c2) | U:result(c1),result(c2)", true},
        {"turn the user interrupted ended with END_AI_TURN",
         {in(text("go")), out(tool("c1")), out(result("c1")), out(kEnd)}, "U:go | A:call(c1) | U:result(c1)", false},
        {"result whose call lies outside the window is dropped",
         {out(result("c0")), out(kEnd), in(text("next")), out(text("ok")), out(kEnd)}, "U:next | A:ok", false},
        {"instruction taken just before a crash is answered",
         {in(text("a")), out(text("x")), out(kEnd), in(text("b"))}, "U:a | A:x | U:b", true},
        {"instruction not yet taken is left to the poll loop",
         {in(text("a")), out(text("x")), out(kEnd), in(text("b"), 0)}, "U:a | A:x", false},
        {"text sent while tools ran follows their results",
         {in(text("go")), out(tool("c1")), in(text("steer")), out(result("c1")), out(text("done")), out(kEnd)},
         "U:go | A:call(c1) | U:result(c1) | U:steer | A:done", false},
        {"other parties' rows, junk and announcements are ignored",
         {in(text("hi")), {"other", "client", text("foreign").dump(), 1}, {"client", "other", text("x").dump(), 1},
          {"vornix", "client", "not json", 1}, out({{"messageType", "SESSION_INFO"}, {"pid", 1}}),
          out(text("hello")), out(kEnd)},
         "U:hi | A:hello", false},
    };
    for (const Case &cs : cases) {
        TempDir d;
        std::string p = d.file("q.db");
        SqliteQueuePtr q(sqlite_queue_init(p.c_str(), "vornix"));
        ASSERT_TRUE(q);
        {
            // The client connection is scoped so that it closes once the rows are written and
            // before restore reads them.
            Client c(p);
            for (const RestoreRow &r : cs.rows)
                c.insert(r.sender, r.receiver, r.message, r.sent);
        }
        ConversationState state;
        conversation_state_init(&state);
        // resume starts as the opposite of the expected value, so a restore that never writes it
        // fails the check.
        bool resume = !cs.resume;
        sqlite_queue_restore_conversation(q.get(), &state, &resume);
        EXPECT_EQ(describe(state.messages), cs.expected) << cs.name;
        EXPECT_EQ(resume, cs.resume) << cs.name;
        // conversation_free comes before conversation_state_destroy, the same order as in
        // DaemonTest::TearDown.
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
}

// ---- whole turns, in-process, against the scripted model server ----

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips the test when the scripted model server cannot be started. The provider
        // environment then points at that server with the same key that state uses.
        MODEL_SERVER_START_OR_SKIP(server);
        env.emplace(dir, *server, "sk-queue-test-key");
        conversation_state_init(&state);
        state.api_key = "sk-queue-test-key";
        state.api_url = server->base_url();
        state.model = "mock-model";
        state.working_dir = dir.path();
        state.max_tokens = 4096;
        state.max_retry_duration_ms = 1500;
    }
    void TearDown() override {
        // The daemon thread is stopped and joined before state is freed, since that thread uses
        // state until it returns.
        stop();
        conversation_processor_join_stragglers();
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    void start() {
        // A fresh queue is made on the same path for each start, which lets a test stop and
        // restart the daemon against the same database.
        q.reset(sqlite_queue_init(path.c_str(), "vornix"));
        ASSERT_TRUE(q);
        daemon = std::thread([this] { sqlite_queue_daemon_mode(q.get(), &state); });
    }
    // Signal, join, then release, in that order: resetting q before the join would free the queue
    // while the daemon thread still uses it.
    void stop() {
        if (q)
            sqlite_queue_stop(q.get());
        if (daemon.joinable())
            daemon.join();
        q.reset();
    }
    // Waits until the client has seen n END_AI_TURN rows; the events so far.
    std::vector<Row> wait_for_ends(size_t n, int timeout_ms = 20000) {
        // Polls every 20 ms through a new connection. On timeout it returns whatever rows exist,
        // so the caller's assertions fail rather than hang.
        Client c(path);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::vector<Row> ev = c.events();
            size_t ends = 0;
            for (const Row &r : ev)
                ends += r.type() == "END_AI_TURN";
            if (ends >= n || std::chrono::steady_clock::now() > deadline)
                return ev;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempDir dir;
    std::string path = dir.file("queue.db");
    std::unique_ptr<ModelServer> server;
    std::optional<ScriptedProviderEnv> env;
    // A 20 ms poll interval lets the daemon notice new rows quickly. Turning title summaries off
    // leaves the title taken from the first prompt, which the tool-turn test checks.
    ScopedEnv poll{"VORNIX_SQLITE_POLL_INTERVAL", "20"};
    ScopedEnv no_summary{"VORNIX_SESSION_TITLE_SUMMARY", "0"};
    ConversationState state;
    SqliteQueuePtr q;
    std::thread daemon;
};

TEST_F(DaemonTest, ToolTurnIsReportedRowByRowAndEndsTheTurn) {
    ASSERT_EQ(server->load_script(Json::array(
                  {{{"tool_calls", Json::array({{{"id", "call_1"}, {"name", "Bash"},
                                                  {"arguments", R"({"command":"echo queue-ok"})"}}})}},
                   {{"text", "All done"}}})),
              0);
    start();
    // Every start writes SESSION_INFO, GOAL and END_AI_TURN, so a test first waits for that one
    // end before sending.
    wait_for_ends(1);  // the start-up announcement
    Client c(path);
    c.send(text("run it"));
    std::vector<Row> ev = wait_for_ends(2);
    std::vector<std::string> t = types(ev);
    // A fresh queue has no title to announce yet.
    EXPECT_EQ(t, (std::vector<std::string>{"SESSION_INFO", "GOAL", "END_AI_TURN", "TOOL", "TOOL_RESULT", "TEXT",
                                           "SESSION_TITLE", "END_AI_TURN"}));
    // The size is asserted before the rows are indexed, because the EXPECT_EQ above does not stop
    // the test when the list is shorter.
    ASSERT_EQ(t.size(), 8u);
    Json tool_row = ev[3].json(), result_row = ev[4].json(), title = ev[6].json();
    EXPECT_EQ(tool_row["toolId"], "call_1");
    EXPECT_EQ(tool_row["toolParameters"]["command"], "echo queue-ok");
    EXPECT_FALSE(result_row["isError"].get<bool>());
    EXPECT_NE(result_row["toolOutput"].dump().find("queue-ok"), std::string::npos);
    EXPECT_EQ(ev[5].json()["content"], "All done");
    EXPECT_EQ(title["content"], "run it");
    EXPECT_EQ(title["source"], "first-prompt");
    // After the turn, every instruction row has sent set to 1.
    for (const Row &r : c.rows("receiver = 'vornix'"))
        EXPECT_EQ(r.sent, 1) << "instruction acknowledged";
}

TEST_F(DaemonTest, BadRowsGetAnErrorAndTheDaemonKeepsServing) {
    // The limit is set so that the 200000-byte content sent below exceeds it, while the other rows
    // stay far below it.
    ScopedEnv max("VORNIX_SQLITE_MAX_MESSAGE_SIZE", "100000");
    ASSERT_EQ(server->load_script(Json::array({{{"text", "still here"}}})), 0);
    start();
    wait_for_ends(1);
    Client c(path);
    c.insert("client", "vornix", "not json at all");
    c.send({{"messageType", "FROB"}});
    c.send({{"messageType", "TEXT"}});                               // no content
    // Planted with insert rather than send, so the raw 0xff 0xfe bytes reach the table unchanged.
    c.insert("client", "vornix", "{\"messageType\":\"TEXT\",\"content\":\"\xff\xfe\"}");  // not UTF-8
    c.send({{"messageType", "TEXT"}, {"content", std::string(200000, 'z')}});
    c.send(text("are you there?"));
    std::vector<Row> ev = wait_for_ends(5);
    std::vector<std::string> errors;
    for (const Row &r : ev)
        if (r.type() == "ERROR")
            errors.push_back(r.json()["content"].get<std::string>());
    // Each of the five bad rows yields exactly one ERROR, in order. The valid instruction after
    // them is still answered.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("not a JSON object"), std::string::npos);
    EXPECT_NE(errors[1].find("unknown message type 'FROB'"), std::string::npos);
    EXPECT_NE(errors[2].find("without a string content"), std::string::npos);
    EXPECT_NE(errors[3].find("not valid UTF-8"), std::string::npos);
    EXPECT_NE(errors[4].find("max: 100000"), std::string::npos);
    // As in the tool turn, the reply is followed by SESSION_TITLE and END_AI_TURN, so it sits
    // third from last.
    EXPECT_EQ(ev[ev.size() - 3].json()["content"], "still here");
    // The single scripted reply was consumed, so the model was called once, only for the valid
    // instruction.
    EXPECT_EQ(server->remaining_turns(), 0);
}

TEST_F(DaemonTest, RestartAnswersTheTakenInstructionExactlyOnce) {
    ASSERT_EQ(server->load_script(Json::array({{{"text", "answer after restart"}}})), 0);
    {
        Client c(path);
        // The END_AI_TURN marks the previous run's turn as finished. The instruction with sent 1
        // was taken but never answered, which restore treats as a turn to resume.
        c.insert("vornix", "client", kEnd.dump(), 1);        // the last run's announcement
        c.insert("client", "vornix", text("question").dump(), 1);  // taken, then the process died
    }
    start();
    // The planted announcement, the resumed turn and this run's announcement:
    // waiting for fewer would read the rows before the last ones are written.
    std::vector<Row> ev = wait_for_ends(3);
    stop();
    std::vector<std::string> t = types(ev);
    // The resumed turn is answered before this run's start-up rows are written. The planted
    // END_AI_TURN stays first because rows come back in id order.
    EXPECT_EQ(t, (std::vector<std::string>{"END_AI_TURN", "TEXT", "SESSION_TITLE", "END_AI_TURN", "SESSION_TITLE",
                                           "SESSION_INFO", "GOAL", "END_AI_TURN"}));
    EXPECT_EQ(recorded_chat_requests(*server).size(), 1u);
    // A second restart finds the turn answered and calls nobody: wait for its
    // own announcement, so the check sees the whole of its start-up.
    start();
    // The fourth END_AI_TURN is the second restart's announcement. The single chat request
    // afterwards shows the question was not answered again.
    wait_for_ends(4);
    stop();
    EXPECT_EQ(recorded_chat_requests(*server).size(), 1u);
}

TEST_F(DaemonTest, InterruptStopsALongToolAndStillEndsTheTurn) {
    ASSERT_EQ(server->load_script(Json::array(
                  {{{"tool_calls", Json::array({{{"id", "call_s"}, {"name", "Bash"},
                                                  {"arguments", R"({"command":"sleep 30"})"}}})}},
                   {{"text", "never asked for"}}})),
              0);
    start();
    wait_for_ends(1);
    Client c(path);
    c.send(text("sleep please"));
    auto until_tool = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The pattern `%"TOOL"%` matches the quoted value TOOL only, since "TOOL_RESULT" has no quote
    // right after TOOL. The extra 200 ms lets the sleep command start before the interrupt
    // arrives.
    while (std::chrono::steady_clock::now() < until_tool && c.rows("message LIKE '%\"TOOL\"%'").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    c.send({{"messageType", "INTERRUPT"}});
    std::vector<Row> ev = wait_for_ends(2, 15000);
    auto took = std::chrono::steady_clock::now() - t0;
    // The tool would sleep for 30 s, so ending the turn within 10 s shows the interrupt stopped
    // the command.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::vector<std::string> t = types(ev);
    ASSERT_EQ(t.back(), "END_AI_TURN");
    int results = 0;
    for (const Row &r : ev)
        results += r.type() == "TOOL_RESULT" && r.json()["toolId"] == "call_s";
    EXPECT_EQ(results, 1) << "every TOOL row gets its TOOL_RESULT";
    // The scripted follow-up text is never requested, since the only chat request is the one that
    // produced the tool call.
    EXPECT_EQ(recorded_chat_requests(*server).size(), 1u) << "no follow-up call after an interrupt";
}

TEST_F(DaemonTest, CompactionRequestOnAShortConversationIsSkippedAndEndsTheTurn) {
    // No script is loaded: the conversation holds only the start-up, so compaction has too few
    // messages and no model call is made.
    start();
    wait_for_ends(1);
    Client c(path);
    c.send({{"messageType", "TRIGGER_COMPACT"}});
    std::vector<Row> ev = wait_for_ends(2);
    ASSERT_GE(ev.size(), 2u);
    // The skip message is written as the last event before END_AI_TURN.
    EXPECT_EQ(ev[ev.size() - 2].json()["content"],
              "Compaction skipped: Not enough messages to compact (need at least keep_recent + system message)");
}

}  // namespace
