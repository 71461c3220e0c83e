// The queue daemon as the web server runs it: the built program started with
// --sqlite-queue in a scratch directory, its standard input an open pipe that
// never speaks, talking to the scripted model server, and driven by a client
// written apart from Vornix (tests/support/queue_client.py). Checked by the
// rows the client reads and the requests the model server received.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/model_server.hpp"
#include "support/run_program.hpp"

namespace {

// Runs the built daemon against a queue database under the fixture's temporary directories and
// checks its behaviour from outside. SetUp starts the scripted model server and makes the working
// directory a git repository. Each test then loads the server's script, calls start, waits for the
// start-up END_AI_TURN row, and sends instructions through the Python client. Results are read
// back two ways: the client's event rows, filtered by of_type, and the chat requests the server
// recorded, from chat_requests. The END_AI_TURN counts given to wait_ends are totals over the
// whole database, so each daemon start adds one for its announcement.
const std::string kBin = VORNIX_BINARY;
// The client script lives in the source tree and reads and writes the database itself, so it runs
// under python3 rather than through the daemon binary.
const std::string kClient = std::string(VORNIX_SOURCE_DIR) + "/tests/support/queue_client.py";


class QueueE2E : public ::testing::Test {
  protected:
    // The server must exist before env() reads its base_url. The git init gives the daemon's
    // working directory a repository.
    void SetUp() override {
        MODEL_SERVER_START_OR_SKIP(server);
        run_program({"git", "init", "-q", work.path()});
    }
    // Environment for each daemon run. HOME and the data directory sit in the home directory,
    // which is where the killed-mid-turn test opens data/api_calls.db. The model endpoint is the
    // scripted server, and the global config path names a file no test writes. Only the streaming
    // flag differs between calls.
    std::map<std::string, std::optional<std::string>> env(bool streaming = false) {
        return {{"HOME", home.path()},
                {"VORNIX_DATA_DIR", home.file("data")},
                {"VORNIX_GLOBAL_CONFIG_PATH", home.file("none.json")},
                {"OPENAI_API_BASE", server->base_url()},
                {"OPENAI_API_KEY", "sk-e2e-queue-0123456789abcdef"},
                {"OPENAI_MODEL", "test-model"},
                {"VORNIX_PROVIDER_TYPE", "openai"},
                {"VORNIX_MAX_RETRY_DURATION_MS", "2000"},
                {"VORNIX_SQLITE_POLL_INTERVAL", "20"},
                {"VORNIX_SESSION_TITLE_SUMMARY", "0"},
                {"VORNIX_ENABLE_STREAMING", streaming ? "1" : "0"},
                {"VORNIX_QUEUE_CHUNK_FLUSH_MS", "5000"}};
    }
    // Starts a daemon on the current value of db, so a test that points db elsewhere must do so
    // before calling this. Its output goes to daemon.out, which wait_ends prints on failure.
    // EXPECT is used rather than ASSERT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    std::unique_ptr<BackgroundProgram> start(bool streaming = false) {
        ProgramOptions o;
        o.cwd = work.path();
        o.env = env(streaming);
        auto d = std::make_unique<BackgroundProgram>(std::vector<std::string>{kBin, "--sqlite-queue", db}, o,
                                                     work.file("daemon.out"));
        EXPECT_TRUE(d->running());
        return d;
    }
    // Puts python3, the script and the database path ahead of the caller's arguments. The clean
    // environment keeps the daemon's settings away from the client. The 120 s timeout matches the
    // longest wait a test asks for, the 120 s in the turn-budget test.
    ProgramResult client(std::vector<std::string> args) {
        args.insert(args.begin(), {ModelServer::python3_path(), kClient, db});
        ProgramOptions o;
        o.clean_env = true;
        o.timeout_ms = 120000;
        return run_program(args, o);
    }
    // Every event once n END_AI_TURN rows exist (or after the timeout).
    Json wait_ends(int n, int timeout_s = 30) {
        ProgramResult r = client({"wait", "--ends", std::to_string(n), "--timeout", std::to_string(timeout_s)});
        EXPECT_EQ(r.status, 0) << "timed out waiting for " << n << " END_AI_TURN rows: " << r.out << r.err
                               << read_text_file(work.file("daemon.out"));
        // Parsing without exceptions yields a discarded value on bad output; returning an empty
        // array instead means callers' of_type finds nothing rather than throwing.
        Json ev = Json::parse(r.out, nullptr, false);
        return ev.is_discarded() ? Json::array() : ev;
    }
    // Like wait_ends, but waits for count rows of one messageType with a fixed 30 s limit. Tests
    // use it to know a tool call has begun before they act.
    Json wait_type(const std::string &type, int count = 1) {
        ProgramResult r = client({"wait", "--type", type, "--count", std::to_string(count), "--timeout", "30"});
        EXPECT_EQ(r.status, 0) << "no " << type << ": " << r.out << r.err;
        Json ev = Json::parse(r.out, nullptr, false);
        return ev.is_discarded() ? Json::array() : ev;
    }
    // Keeps the inner message of each event whose messageType matches, in event order. Events
    // without a message field are skipped.
    static std::vector<Json> of_type(const Json &events, const std::string &type) {
        std::vector<Json> out;
        for (const Json &e : events)
            if (e.contains("message") && e["message"].value("messageType", "") == type)
                out.push_back(e["message"]);
        return out;
    }
    // Recorded request bodies that carry a messages array, that is chat requests, in the order the
    // server recorded them. Returns an empty vector when the server returns nothing.
    std::vector<Json> chat_requests() {
        std::vector<Json> out;
        if (auto all = server->requests())
            for (const Json &r : *all)
                if (r.contains("json") && r["json"].contains("messages"))
                    out.push_back(r["json"]);
        return out;
    }

    // Declared before db, so work already exists when db's initializer calls work.file. The
    // default queue therefore lives in work/state/queue.db.
    TempDir home, work;
    std::string db = work.file("state/queue.db");
    std::unique_ptr<ModelServer> server;
};

// Builds one scripted reply holding a single Bash tool call. Its arguments are the JSON text of
// {"command": ...} dumped into a string, as the chat tool-call format carries them.
Json bash_call(const std::string &id, const std::string &command) {
    return {{"tool_calls", Json::array({{{"id", id}, {"name", "Bash"}, {"arguments", Json{{"command", command}}.dump()}}})}};
}

// Runs the same tool turn twice, plain and then streamed, each on a fresh database in its own
// temporary directory. The streamed run must also write TEXT_STREAM_CHUNK rows that rebuild the
// final text.
TEST_F(QueueE2E, ToolTurnPlainAndStreamed) {
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streamed" : "plain");
        TempDir w;
        // start reads db, so the new path applies to this pass's daemon. d is declared after w, so
        // it is destroyed before the directory is.
        db = w.file("queue.db");
        // The tool call is replied first, then the answer. Split four characters at a time, the
        // 23-character answer would make six deltas (5 × 4 + 3), so the later check for fewer than
        // six chunk rows needs deltas merged.
        ASSERT_EQ(server->load_script(Json::array({bash_call("call_1", "echo from-the-tool"),
                                                   {{"text", "Finished the job nicely"}, {"chunk_chars", 4}}})),
                  0);
        auto d = start(streaming);
        // The start-up announcement ends with one END_AI_TURN. Waiting for it first makes the
        // instruction's turn the second one.
        wait_ends(1);
        client({"send", "TEXT", "please run it"});
        Json ev = wait_ends(2);
        d->stop(SIGTERM);
        std::vector<Json> tools = of_type(ev, "TOOL"), results = of_type(ev, "TOOL_RESULT"), texts = of_type(ev, "TEXT");
        ASSERT_EQ(tools.size(), 1u);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(tools[0]["toolParameters"]["command"], "echo from-the-tool");
        // toolOutput is compared as dumped JSON, so the echoed text is found whatever shape the
        // output object has.
        EXPECT_NE(results[0]["toolOutput"].dump().find("from-the-tool"), std::string::npos);
        EXPECT_EQ(texts[0]["content"], "Finished the job nicely");
        std::vector<Json> chunks = of_type(ev, "TEXT_STREAM_CHUNK");
        // Plain mode must write no chunk rows. The continue skips both the chunk checks and
        // server->reset().
        if (!streaming) {
            EXPECT_TRUE(chunks.empty());
            continue;
        }
        ASSERT_FALSE(chunks.empty());
        std::string joined;
        for (const Json &c : chunks) {
            joined += c["content"].get<std::string>();
            // Each chunk row must carry a 12-character stream id.
            EXPECT_EQ(c["streamId"].get<std::string>().size(), 12u);
        }
        EXPECT_EQ(joined, "Finished the job nicely");
        EXPECT_LT(chunks.size(), 6u) << "chunks are coalesced, not one row per delta";
        server->reset();
    }
}

// The scripted command sleeps 60 s. The test passes only if INTERRUPT ends the turn in under 10 s,
// one TOOL_RESULT is still recorded for the cut call, and the scripted follow-up text is never
// fetched.
TEST_F(QueueE2E, InterruptInTheMiddleOfALongBash) {
    ASSERT_EQ(server->load_script(Json::array({bash_call("call_s", "sleep 60"), {{"text", "unused"}}})), 0);
    auto d = start();
    wait_ends(1);
    client({"send", "TEXT", "wait a minute"});
    wait_type("TOOL");
    // Waiting for the TOOL row and then pausing briefly makes the interrupt land while the command
    // runs rather than before it starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    client({"send", "INTERRUPT"});
    Json ev = wait_ends(2, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(of_type(ev, "TOOL_RESULT").size(), 1u);
    // The single request is the one that produced the tool call; "unused" is never requested.
    EXPECT_EQ(chat_requests().size(), 1u);
    // Still serving.
    ASSERT_EQ(server->load_script(Json::array({{{"text", "back again"}}})), 0);
    client({"send", "TEXT", "hello?"});
    // Three ends in total: start-up, the interrupted turn, and this one.
    ev = wait_ends(3);
    EXPECT_EQ(of_type(ev, "TEXT").back()["content"], "back again");
}

// The script alternates agent replies with judge verdicts: "continue" twice, then "done", six
// replies in all. So requests 0, 2 and 4 are agent turns and 1, 3 and 5 go to the judge. Request 2
// is the first continuation and carries the continuation marker.
TEST_F(QueueE2E, GoalAchievedAfterTwoContinuations) {
    const Json judge_continue = {{"text", R"({"status": "continue", "reason": "not yet"})"}};
    ASSERT_EQ(server->load_script(Json::array({{{"text", "Started the report"}}, judge_continue,
                                               {{"text", "Wrote half"}}, judge_continue,
                                               {{"text", "Report written"}},
                                               {{"text", R"({"status": "done", "reason": "report exists"})"}}})),
              0);
    auto d = start();
    wait_ends(1);
    client({"send", "GOAL", "Write the report", "--field", "op=set"});
    // The whole goal run, with its continuations, ends in one END_AI_TURN after the start-up one,
    // so n is 2. The 60 s limit leaves room for six model round trips.
    Json ev = wait_ends(2, 60);
    std::vector<Json> goals = of_type(ev, "GOAL");
    ASSERT_GE(goals.size(), 3u);
    EXPECT_EQ(goals[1]["content"], "Goal set (20-turn budget): Write the report");
    EXPECT_EQ(goals[1]["goalStatus"], "active");
    EXPECT_EQ(goals.back()["content"], "Goal achieved");
    EXPECT_EQ(goals.back()["goalStatus"], "none");
    std::vector<Json> reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_NE(reqs[2].dump().find("[Continuing toward your standing goal]"), std::string::npos);
    // The goal set after start-up is in the system prompt of the goal's turns.
    for (size_t i : {0u, 2u, 4u})
        EXPECT_NE(reqs[i]["messages"][0].dump().find("STANDING GOAL: Write the report"), std::string::npos)
            << "request " << i << ": " << reqs[i]["messages"][0].dump().substr(0, 300);
    EXPECT_EQ(of_type(ev, "TEXT").size(), 3u) << "the judge's replies are not shown as assistant text";
}

// One reply repeated 42 times answers agent and judge alike. A remaining_turns of 0 shows all 42
// were requested before the goal paused at its 20-turn budget.
TEST_F(QueueE2E, GoalPausedWhenTheTurnBudgetRunsOut) {
    // Every reply, agent's or judge's, says "continue".
    ASSERT_EQ(server->load_script(Json::array(
                  {{{"text", R"({"status": "continue", "reason": "more to do"})"}, {"repeat", 42}}})),
              0);
    auto d = start();
    wait_ends(1);
    client({"send", "GOAL", "Never quite done"});
    Json ev = wait_ends(2, 120);
    std::vector<Json> goals = of_type(ev, "GOAL");
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back()["content"], "Goal paused - turn budget exhausted");
    EXPECT_EQ(goals.back()["goalStatus"], "paused");
    EXPECT_EQ(goals.back()["goalTurns"], 20);
    EXPECT_EQ(server->remaining_turns(), 0);
}

// SIGKILL lands while the 30 s tool command runs, so no result row is written. The restart must
// then close the call with an error result and answer the pending instruction with exactly one new
// request. It must also not run the tool again and must keep one session across every start.
TEST_F(QueueE2E, KilledMidTurnRestartAnswersThePendingInstructionOnce) {
    ASSERT_EQ(server->load_script(Json::array({bash_call("call_k", "sleep 30; echo never")})), 0);
    auto d = start();
    wait_ends(1);
    client({"send", "TEXT", "start the slow job"});
    wait_type("TOOL");
    d->stop(SIGKILL);
    // Clearing the server makes chat_requests count only requests made after the kill.
    server->reset();
    ASSERT_EQ(server->load_script(Json::array({{{"text", "Recovered after the restart"}}})), 0);
    d = start();
    Json ev = wait_ends(3);  // first run's announcement, the resumed turn, this run's announcement
    std::vector<Json> texts = of_type(ev, "TEXT");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["content"], "Recovered after the restart");
    EXPECT_EQ(of_type(ev, "TOOL").size(), 1u) << "the tool is not run again";
    std::vector<Json> reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].dump().find("vornix restarted before result was received"), std::string::npos);
    // The client is told the call's outcome, before the reply that follows it.
    std::vector<Json> results = of_type(ev, "TOOL_RESULT");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["toolId"], "call_k");
    EXPECT_EQ(results[0]["isError"], true);
    EXPECT_NE(results[0]["toolOutput"].dump().find("restarted before result"), std::string::npos);
    // Each loop keeps the last index of its type. The restart's error result must come before the
    // only TEXT reply.
    int result_at = -1, reply_at = -1;
    for (size_t i = 0; i < ev.size(); i++) {
        std::string type = ev[i]["message"].value("messageType", "");
        if (type == "TOOL_RESULT")
            result_at = (int)i;
        if (type == "TEXT")
            reply_at = (int)i;
    }
    EXPECT_LT(result_at, reply_at);
    // Another restart: nothing left to answer.
    d->stop(SIGKILL);
    d = start();
    // The fourth end is this start's announcement. The request count staying at 1 shows nothing
    // was resumed this time.
    wait_ends(4);
    EXPECT_EQ(chat_requests().size(), 1u);

    // The next instruction's request holds the call, its result, then the
    // reply: the order the model first saw them in.
    ASSERT_EQ(server->load_script(Json::array({{{"text", "Next answer"}}})), 0);
    client({"send", "TEXT", "what now?"});
    ev = wait_ends(5);
    reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    // In the second request, the call, its tool result and the recovered reply must sit in three
    // consecutive messages. A missing message leaves its index at -1, which fails the checks
    // below.
    const Json &messages = reqs[1]["messages"];
    int call_at = -1;
    result_at = reply_at = -1;
    for (size_t i = 0; i < messages.size(); i++) {
        const Json &m = messages[i];
        if (m.contains("tool_calls"))
            call_at = (int)i;
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_k")
            result_at = (int)i;
        if (m.value("role", "") == "assistant" && m.contains("content") && m["content"].is_string() &&
            m["content"].get<std::string>().find("Recovered after the restart") != std::string::npos)
            reply_at = (int)i;
    }
    EXPECT_GE(call_at, 0) << messages.dump(1);
    EXPECT_EQ(result_at, call_at + 1) << messages.dump(1);
    EXPECT_EQ(reply_at, result_at + 1) << messages.dump(1);

    // One conversation, one session: every run announced the same one, and
    // the history holds every call under it.
    std::vector<Json> infos = of_type(ev, "SESSION_INFO");
    // Three starts give three SESSION_INFO rows.
    ASSERT_EQ(infos.size(), 3u);
    for (const Json &info : infos)
        EXPECT_EQ(info.value("sessionId", ""), infos[0].value("sessionId", "x"));
    sqlite3 *raw = nullptr;
    // The history database sits in the data directory set by env(). It is opened read-only because
    // the daemon may still have it open.
    ASSERT_EQ(sqlite3_open_v2(home.file("data/api_calls.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The deleter closes the connection even when a later ASSERT returns early.
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> history(raw, sqlite3_close);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*), COUNT(DISTINCT session_id) FROM api_calls", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // At least the resumed turn and the "what now?" turn. One distinct session_id over every row
    // shows that restarts reused the session.
    EXPECT_GE(sqlite3_column_int(st, 0), 2) << "the resumed turn and this one at least";
    EXPECT_EQ(sqlite3_column_int(st, 1), 1);
    sqlite3_finalize(st);
}

// The client's compaction event and the notice the model reads afterwards
// report one freed figure, the difference of the totals both show.
TEST_F(QueueE2E, CompactionEventAndNoticeGiveOneFreedFigure) {
    // Four replies in order: two answers, the summary text used when compaction is triggered, and
    // the answer to the third question.
    ASSERT_EQ(server->load_script(Json::array({{{"text", "First answer, with some words in it."}},
                                               {{"text", "Second answer, with some more words in it."}},
                                               {{"text", "Summary of the two questions."}},
                                               {{"text", "Third answer."}}})),
              0);
    auto d = start();
    wait_ends(1);
    client({"send", "TEXT", "first question about the build"});
    wait_ends(2);
    client({"send", "TEXT", "second question about the tests"});
    wait_ends(3);
    client({"send", "TRIGGER_COMPACT"});
    Json ev = wait_ends(4);
    std::vector<Json> events = of_type(ev, "AUTO_COMPACTION");
    ASSERT_EQ(events.size(), 1u) << ev.dump();
    // Built from the event's own number, so tokensFreed 150 gives "freed ~150 tokens". That string
    // must appear in both the event content and the notice.
    const std::string freed = "freed ~" + std::to_string(events[0]["tokensFreed"].get<uint64_t>()) + " tokens";
    EXPECT_NE(events[0]["content"].get<std::string>().find(freed), std::string::npos) << events[0].dump();
    client({"send", "TEXT", "third question"});
    wait_ends(5);
    std::vector<Json> reqs = chat_requests();
    ASSERT_FALSE(reqs.empty());
    std::string notice;
    // Scans the last request, the one for the third question. If several messages hold the notice
    // heading, the last one wins.
    for (const Json &m : reqs.back()["messages"])
        if (m.contains("content") && m["content"].is_string() &&
            m["content"].get<std::string>().find("Context Compaction Notice") != std::string::npos)
            notice = m["content"].get<std::string>();
    ASSERT_FALSE(notice.empty()) << reqs.back().dump();
    EXPECT_NE(notice.find(freed), std::string::npos) << "event says " << freed << "; the notice: " << notice;
}

TEST_F(QueueE2E, ClientWritingWhileTheDaemonWritesLosesNothing) {
    ASSERT_EQ(server->load_script(Json::array({{{"text", "noted"}, {"repeat", 40}}})), 0);
    auto d = start();
    wait_ends(1);
    ProgramResult flood = client({"flood", "40"});
    ASSERT_EQ(flood.status, 0) << flood.err;
    // Answered turns each end with END_AI_TURN; waiting instructions join the
    // running turn, so fewer turns than instructions is expected.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json ev;
    for (;;) {
        // Each pass reads the events again. The ev from the final pass is the one checked for
        // ERROR rows.
        ProgramResult r = client({"events", "--ack"});
        ev = Json::parse(r.out, nullptr, false);
        std::vector<Json> reqs = chat_requests();
        std::string all;
        for (const Json &q : reqs)
            all += q.dump();
        bool every = true;
        for (int i = 0; i < 40 && every; ++i)
            every = all.find("\"line " + std::to_string(i) + "\"") != std::string::npos;
        if (every || std::chrono::steady_clock::now() > deadline) {
            EXPECT_TRUE(every) << "an instruction never reached the model";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(of_type(ev, "ERROR").empty()) << ev.dump();
}

// Four malformed sends come before a normal instruction: a file row with odd bytes in its content,
// a 10 MiB row, a PING, and text that is not JSON. Four ERROR rows are expected in all, and the
// last instruction must still get the scripted "fine".
TEST_F(QueueE2E, BadRowsGetAnErrorEventAndServingGoesOn) {
    ASSERT_EQ(server->load_script(Json::array({{{"text", "fine"}}})), 0);
    auto d = start();
    wait_ends(1);
    write_text_file(work.file("bad.bin"), std::string("{\"messageType\":\"TEXT\",\"content\":\"\xc3\x28\"}"));
    client({"send-file", work.file("bad.bin")});
    // Too big for a command line: the client reads it from a file.
    write_text_file(work.file("big.json"),
                    "{\"messageType\":\"TEXT\",\"content\":\"" + std::string(10 * 1024 * 1024, 'y') + "\"}");
    client({"send-file", work.file("big.json")});
    client({"send", "PING"});
    client({"send-raw", "{not json"});
    client({"send", "TEXT", "and now?"});
    Json ev = wait_ends(4);
    EXPECT_EQ(of_type(ev, "ERROR").size(), 4u) << ev.dump().substr(0, 2000);
    EXPECT_EQ(of_type(ev, "TEXT").back()["content"], "fine");
}

// While one daemon serves db, a second started on the same path must exit with status 1, naming
// the first one's pid and the path. run_program waits for it to exit.
TEST_F(QueueE2E, SecondDaemonAndUnopenablePathAreRefused) {
    auto d = start();
    wait_ends(1);
    std::vector<std::string> argv{kBin, "--sqlite-queue", db};
    ProgramOptions o;
    o.cwd = work.path();
    o.env = env();
    ProgramResult second = run_program(argv, o);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another vornix daemon (pid "), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("is already serving " + db), std::string::npos) << second.err;

    // a-file is a regular file, so a database path beneath it cannot be opened. The daemon must
    // exit 1 with an error that mentions the queue.
    write_text_file(work.file("a-file"), "x");
    ProgramResult bad = run_program({kBin, "--sqlite-queue", work.file("a-file/queue.db")}, o);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("queue"), std::string::npos) << bad.err;
}

// A stored row nested 20,000 deep (written by an older program, or by hand)
// neither crashes the restart nor stops the queue: it is skipped, the client
// is told, and the next instruction is answered. An instruction nested too
// deeply is refused with the reason.
TEST_F(QueueE2E, DeepStoredRowIsSkippedWithANoticeAndServingGoesOn) {
    ASSERT_EQ(server->load_script(Json::array({{{"text", "first answer"}}, {{"text", "answered after the restart"}}})),
              0);
    auto d = start();
    wait_ends(1);
    client({"send", "TEXT", "hello"});
    wait_ends(2);
    // Stopped so the row can be inserted while no daemon has the database open.
    d->stop(SIGTERM);

    const std::string deep(20000, '[');
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> conn(raw, sqlite3_close);
    // 20,000 opening brackets and then 20,000 closing ones make valid JSON far deeper than the
    // 512-level limit named in the expected notice.
    std::string row = "{\"messageType\":\"TOOL\",\"toolId\":\"t1\",\"toolName\":\"Write\",\"toolParameters\":" +
                      deep + std::string(20000, ']') + "}";
    sqlite3_stmt *st = nullptr;
    // The row is written with sender vornix, the sender a restart restores as the daemon's own.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO messages (sender, receiver, message, sent) VALUES ('vornix', "
                                      "'client', ?, 1)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind.
    sqlite3_bind_text(st, 1, row.c_str(), (int)row.size(), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    // This rowid appears in the skip notice the test expects below.
    const int64_t deep_id = sqlite3_last_insert_rowid(raw);
    conn.reset();

    // Twice: a row that crashed one start would crash every later one.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("restart " + std::to_string(run + 1));
        d = start();
        // Each start adds one END_AI_TURN: 3 after the first restart, 4 after the second.
        wait_ends(3 + run);
        d->stop(SIGTERM);
    }
    d = start();
    // This is the third start since the insert, and it too must emit the skip notice.
    wait_ends(5);
    client({"send", "TEXT", "and now?"});
    // An instruction nested 20,000 deep, sent from a file, which the daemon must refuse with the
    // depth reason.
    write_text_file(work.file("deep.json"), "{\"messageType\":\"TEXT\",\"content\":\"x\",\"extra\":" + deep + "}");
    client({"send-file", work.file("deep.json")});
    Json ev = wait_ends(7);
    std::vector<Json> errors = of_type(ev, "ERROR");
    const std::string notice = "Stored row " + std::to_string(deep_id) +
                               " skipped while restoring the conversation: JSON nested deeper than 512 levels";
    int notices = 0;
    for (const Json &e : errors)
        notices += e.value("content", "") == notice;
    // Two starts in the loop plus the one above make three notices.
    EXPECT_EQ(notices, 3) << "one notice per start: " << Json(errors).dump();
    EXPECT_NE(Json(errors).dump().find("refused: JSON nested deeper than 512 levels"), std::string::npos)
        << Json(errors).dump();
    std::vector<Json> texts = of_type(ev, "TEXT");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back()["content"], "answered after the restart");
    // The conversation sent after the restarts holds the turns before the bad row.
    std::vector<Json> reqs = chat_requests();
    // The server was never reset, so this is the request from before the insert plus the one
    // answering "and now?". The second must still carry the first answer.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].dump().find("first answer"), std::string::npos);
}

// The lock follows the database file, not the text of its path: a second
// daemon reaching the same file through a link or another relative path is
// refused while the first serves.
TEST_F(QueueE2E, SecondDaemonThroughALinkOrAnotherPathIsRefused) {
    auto d = start();
    wait_ends(1);
    // link.db points at the database file and alias at its directory. The four paths below reach
    // the same file by a relative link, an absolute link, a path with .., and a path through the
    // linked directory.
    ASSERT_EQ(symlink(db.c_str(), work.file("link.db").c_str()), 0);
    ASSERT_EQ(symlink(work.file("state").c_str(), work.file("alias").c_str()), 0);
    ProgramOptions o;
    o.cwd = work.path();
    o.env = env();
    o.timeout_ms = 20000;
    for (const std::string &other : {std::string("link.db"), work.file("link.db"), std::string("state/../state/queue.db"),
                                     std::string("./alias/queue.db")}) {
        SCOPED_TRACE(other);
        ProgramResult second = run_program({kBin, "--sqlite-queue", other}, o);
        EXPECT_EQ(second.status, 1) << second.out << second.err;
        EXPECT_NE(second.err.find("another vornix daemon (pid "), std::string::npos) << second.err;
    }
    // One lock file, beside the real database.
    EXPECT_EQ(access(work.file("link.db.lock").c_str(), F_OK), -1);
    EXPECT_EQ(access((db + ".lock").c_str(), F_OK), 0);
    d->stop(SIGTERM);
    // With the first one gone, the link serves.
    auto again = std::make_unique<BackgroundProgram>(std::vector<std::string>{kBin, "--sqlite-queue", "link.db"}, o,
                                                     work.file("daemon2.out"));
    wait_ends(2);
}

}  // namespace
