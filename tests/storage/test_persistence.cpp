// The API-call history database: schema and migrations, recording calls (with
// credentials kept out of the file), titles, retention, refusal to touch
// files that are not databases, and several writers on one file.

#include "storage/persistence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "support/run_program.hpp"
#include "support/store_fixture.hpp"

using Json = nlohmann::ordered_json;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace fs = std::filesystem;

class PersistenceTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        path_ = dir_ + "/api_calls.db";
    }

    PersistenceDbPtr open(const std::string &path) { return PersistenceDbPtr(persistence_init(path.c_str())); }

    static int64_t insert(PersistenceDB *p, const char *session, const std::string &request = "{}",
                          const char *response = nullptr) {
        int64_t id = 0;
        EXPECT_EQ(persistence_log_api_call(p, session, "https://api.example.com/v1/chat/completions",
                                           request.c_str(), nullptr, response, "model-x",
                                           response ? "success" : "error", response ? 200 : 500,
                                           response ? nullptr : "boom", 12, 0, &id),
                  0);
        return id;
    }

    // Runs sql on a file through a private connection (to build old layouts).
    static void raw_exec(const std::string &path, const char *sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        SqliteDbPtr db(raw);
        char *msg = nullptr;
        int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, &msg);
        std::string why = msg ? msg : "";
        sqlite3_free(msg);
        ASSERT_EQ(rc, SQLITE_OK) << why;
    }

    static std::vector<int> versions(PersistenceDB *p) {
        std::vector<int> out;
        std::lock_guard<std::mutex> lock(p->mutex);
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), "SELECT version FROM schema_version ORDER BY version");
        while (st && sqlite3_step(st.get()) == SQLITE_ROW)
            out.push_back(sqlite3_column_int(st.get(), 0));
        return out;
    }

    std::string path_;
};

const std::vector<int> all_versions = {1, 2, 3, 4, 5};

// ---- opening, schema, migrations ----

TEST_F(PersistenceTest, NewDatabaseInMissingFolderIsPrivateWalAndCurrent) {
    std::string path = dir_ + "/a/b/history.db";
    PersistenceDbPtr p = open(path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, path);
    EXPECT_EQ(versions(p.get()), all_versions);
    // The token file is not opened (nor made) until something uses it.
    const std::string token_path = token_usage_db_get_default_path();
    ASSERT_FALSE(token_path.empty());
    EXPECT_FALSE(fs::exists(token_path)) << token_path;
    EXPECT_NE(persistence_token_db(p.get()), nullptr);
    EXPECT_TRUE(fs::exists(token_path)) << token_path;
    EXPECT_EQ(persistence_token_db(p.get()), persistence_token_db(p.get()));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0) << "WAL mode expected";
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr mode = sqlite_util_prepare(p->db.get(), "PRAGMA journal_mode;");
    ASSERT_EQ(sqlite3_step(mode.get()), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(mode.get(), 0), "wal");
}

TEST_F(PersistenceTest, DefaultPathFollowsEnvironment) {
    env_.set("VORNIX_DB_PATH", "/somewhere/else.db");
    EXPECT_EQ(persistence_get_default_path(), "/somewhere/else.db");
    env_.set("VORNIX_DB_PATH", "");
    EXPECT_EQ(persistence_get_default_path(), dir_ + "/api_calls.db");
    PersistenceDbPtr p(persistence_init(nullptr));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, dir_ + "/api_calls.db");
    EXPECT_NE(persistence_token_db(p.get()), nullptr);
    EXPECT_TRUE(exists(dir_ + "/token_usage.db"));
}

TEST_F(PersistenceTest, DatabaseFromBeforeSessionsIsMigrated) {
    // The first layout: neither session_id nor headers_json.
    raw_exec(path_,
             "CREATE TABLE api_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, api_base_url "
             "TEXT NOT NULL, request_json TEXT NOT NULL, response_json TEXT, model TEXT NOT NULL, status TEXT NOT "
             "NULL, http_status INTEGER, error_message TEXT, duration_ms INTEGER, tool_count INTEGER DEFAULT 0, "
             "created_at INTEGER NOT NULL);"
             "INSERT INTO api_calls (timestamp, api_base_url, request_json, model, status, created_at) VALUES "
             "('2024-01-01 00:00:00', 'u', '{}', 'm', 'success', strftime('%s','now'));");
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_EQ(versions(p.get()), all_versions);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM pragma_table_info('api_calls') WHERE name='session_id'"), 1);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM pragma_table_info('api_calls') WHERE name='headers_json'"), 1);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_api_calls_session_id'"), 1);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_api_calls_session_listing'"), 1);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name='sessions'"), 1);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 1) << "old rows survive";
    EXPECT_GT(insert(p.get(), "0123456789"), 0);
}

TEST_F(PersistenceTest, DatabaseOfTheLastVersionGetsTheListingIndex) {
    // Everything up to version 4, as the build before the session-listing index left it.
    raw_exec(path_,
             "CREATE TABLE api_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, session_id "
             "TEXT, api_base_url TEXT NOT NULL, request_json TEXT NOT NULL, headers_json TEXT, response_json TEXT, "
             "model TEXT NOT NULL, status TEXT NOT NULL, http_status INTEGER, error_message TEXT, duration_ms "
             "INTEGER, tool_count INTEGER DEFAULT 0, created_at INTEGER NOT NULL);"
             "CREATE INDEX idx_api_calls_session_id ON api_calls(session_id);"
             "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, title TEXT, created_at INTEGER NOT NULL, "
             "updated_at INTEGER NOT NULL);"
             "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, description TEXT NOT NULL, applied_at "
             "INTEGER NOT NULL);"
             "INSERT INTO schema_version VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0), (4, 'd', 0);"
             "INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, model, status, created_at) "
             "VALUES ('2024-01-01 00:00:00', '0123456789', 'u', '{}', 'm', 'success', strftime('%s','now'));");
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_EQ(versions(p.get()), all_versions);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 1) << "old rows survive";
    // The listing's grouping and its first-call lookup are answered from the
    // index alone, without reading the rows that hold whole requests.
    std::lock_guard<std::mutex> lock(p->mutex);
    for (const char *query :
         {"SELECT session_id, MAX(created_at), MAX(id), MIN(timestamp), COUNT(*) FROM api_calls WHERE session_id IS "
          "NOT NULL GROUP BY session_id",
          "SELECT model FROM api_calls WHERE session_id = 'x' ORDER BY created_at ASC, id ASC LIMIT 1"}) {
        SqliteStmtPtr plan = sqlite_util_prepare(p->db.get(), (std::string("EXPLAIN QUERY PLAN ") + query).c_str());
        ASSERT_TRUE(plan);
        std::string steps;
        while (sqlite3_step(plan.get()) == SQLITE_ROW)
            steps += sqlite_util_column_text(plan.get(), 3).value_or("") + "\n";
        EXPECT_NE(steps.find("COVERING INDEX idx_api_calls_session_listing"), std::string::npos) << query << "\n" << steps;
        EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << query << "\n" << steps;
    }
}

TEST_F(PersistenceTest, ColumnsAlreadyPresentWithoutVersionTable) {
    // A build whose CREATE TABLE had every column but that never recorded versions;
    // it also kept token_usage in this file (migration 3's case).
    raw_exec(path_,
             "CREATE TABLE api_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, session_id "
             "TEXT, api_base_url TEXT NOT NULL, request_json TEXT NOT NULL, headers_json TEXT, response_json TEXT, "
             "model TEXT NOT NULL, status TEXT NOT NULL, http_status INTEGER, error_message TEXT, duration_ms "
             "INTEGER, tool_count INTEGER DEFAULT 0, created_at INTEGER NOT NULL);"
             "CREATE TABLE token_usage (id INTEGER PRIMARY KEY, prompt_tokens INTEGER);");
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_EQ(versions(p.get()), all_versions);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM pragma_table_info('token_usage') WHERE name='session_id'"), 1);
    p.reset();
    // A second open finds everything current and changes nothing.
    p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_EQ(versions(p.get()), all_versions);
}

// ---- files that must not be touched ----

TEST_F(PersistenceTest, NonDatabaseFilesAreRefusedAndLeftAlone) {
    std::string garbage_header = std::string("SQLite format 3") + '\0' + std::string(4080, '\x5a');
    struct Case {
        const char *name;
        std::string content;
    };
    const Case cases[] = {
        {"text file", "these are my notes, not a database\n"},
        {"short file", "x"},
        {"damaged database", garbage_header},
    };
    for (const Case &c : cases) {
        std::string path = dir_ + "/" + std::string(c.name) + ".db";
        for (char &ch : path)
            if (ch == ' ')
                ch = '_';
        write_text_file(path, c.content);
        std::string err;
        PersistenceDB *p = persistence_init(path.c_str(), &err);
        EXPECT_EQ(p, nullptr) << c.name;
        persistence_close(p);
        EXPECT_NE(err.find(path), std::string::npos) << c.name << ": message names the file: " << err;
        EXPECT_EQ(read_text_file(path), c.content) << c.name << ": file must be unchanged";
        if (std::string(c.name) != "damaged database") {
            EXPECT_FALSE(exists(path + "-wal")) << c.name;
            EXPECT_FALSE(exists(path + "-shm")) << c.name;
        }
    }
    std::string err;
    EXPECT_EQ(persistence_init(dir_.c_str(), &err), nullptr) << "a directory";
    EXPECT_NE(err.find(dir_), std::string::npos);
}

TEST_F(PersistenceTest, ReadOnlyDataDirectoryFailsCleanly) {
    std::string ro = dir_ + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::string path = ro + "/api_calls.db";
    // root ignores permission bits, so the attempt runs as an ordinary user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        env_.set("VORNIX_DATA_DIR", ro.c_str());
        std::string err;
        PersistenceDB *p = persistence_init(path.c_str(), &err);
        bool ok = p == nullptr && err.find(path) != std::string::npos;
        persistence_close(p);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "open must fail with a message naming the file";
    EXPECT_FALSE(exists(path));
}

// ---- recording calls ----

TEST_F(PersistenceTest, RecordsCallsWithNullsForAbsentParts) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    int64_t id = 0;
    ASSERT_EQ(persistence_log_api_call(p.get(), "abcdef0123", "https://x/v1", "{\"messages\":[]}",
                                       "[{\"name\":\"x-request-id\",\"value\":\"r1\"}]",
                                       "{\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":3}}",
                                       "gpt-x", "success", 200, nullptr, 1234, 2, &id),
              0);
    EXPECT_GT(id, 0);
    int64_t failed = insert(p.get(), nullptr);
    EXPECT_EQ(failed, id + 1);

    std::lock_guard<std::mutex> lock(p->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(p->db.get(),
                                           "SELECT session_id, headers_json, response_json, error_message, "
                                           "http_status, duration_ms, tool_count, status, length(timestamp), "
                                           "created_at FROM api_calls ORDER BY id");
    ASSERT_EQ(sqlite3_step(st.get()), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(st.get(), 0), "abcdef0123");
    EXPECT_EQ(Json::parse((const char *)sqlite3_column_text(st.get(), 1))[0]["value"], "r1");
    EXPECT_EQ(sqlite3_column_type(st.get(), 3), SQLITE_NULL);
    EXPECT_EQ(sqlite3_column_int(st.get(), 4), 200);
    EXPECT_EQ(sqlite3_column_int64(st.get(), 5), 1234);
    EXPECT_EQ(sqlite3_column_int(st.get(), 6), 2);
    EXPECT_EQ(sqlite3_column_int(st.get(), 8), 19) << "%Y-%m-%d %H:%M:%S";
    EXPECT_NEAR((double)sqlite3_column_int64(st.get(), 9), (double)time(nullptr), 5);
    ASSERT_EQ(sqlite3_step(st.get()), SQLITE_ROW);
    for (int col : {0, 1, 2})
        EXPECT_EQ(sqlite3_column_type(st.get(), col), SQLITE_NULL) << col;
    EXPECT_STREQ((const char *)sqlite3_column_text(st.get(), 3), "boom");
    EXPECT_STREQ((const char *)sqlite3_column_text(st.get(), 7), "error");
}

TEST_F(PersistenceTest, RequiredArgumentsAreChecked) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    const char *u = "https://x", *r = "{}", *m = "m", *s = "success";
    struct Case {
        const char *name, *url, *req, *model, *status;
    };
    const Case cases[] = {
        {"no url", nullptr, r, m, s},
        {"no request", u, nullptr, m, s},
        {"no model", u, r, nullptr, s},
        {"no status", u, r, m, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(persistence_log_api_call(p.get(), "s", c.url, c.req, nullptr, nullptr, c.model, c.status, 0,
                                           nullptr, 0, 0),
                  -1)
            << c.name;
    EXPECT_EQ(persistence_log_api_call(nullptr, "s", u, r, nullptr, nullptr, m, s, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 0);
}

TEST_F(PersistenceTest, NoCredentialReachesTheFile) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    const std::string key = "sk-proj-Zq8vWm3kR7tLp2XyNc5BdF9hJ4sG6aQe";
    const std::string bearer = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2b3JuaXgifQ.c2lnbmF0dXJlLXZhbHVl";
    ConversationState state;
    state.api_key = key;
    state.session_id = "0123456789";
    state.api_url = "https://api.example.com/v1/chat/completions";
    state.model = "gpt-x";
    state.persistence_db = p.get();

    Json request = {{"model", "gpt-x"},
                    {"messages",
                     {{{"role", "user"},
                       {"content", "Authorization: Bearer " + bearer + "\nmy key is " + key + " ok"}}}}};
    std::string request_text = request.dump();
    Json headers = Json::array({{{"name", "Authorization"}, {"value", "Bearer " + bearer}},
                                {{"name", "x-api-key"}, {"value", key}},
                                {{"name", "fireworks-prompt-tokens"}, {"value", "77"}},
                                {{"name", "content-type"}, {"value", "application/json"}}});
    std::string headers_text = headers.dump();
    std::string error = "HTTP 401: invalid key " + key;

    ApiAttemptRecord rec;
    rec.session_id = state.session_id;
    rec.api_url = state.api_url;
    rec.request_json = request_text;
    rec.headers_json = headers_text;
    rec.raw_response = "{\"usage\":{}}";
    rec.model = state.model;
    rec.status = "success";
    rec.http_status = 200;
    persistence_record_attempt(&state, rec);
    rec.status = "error";
    // Services echo the key they refuse in the error body.
    const std::string echoed = "{\"error\":{\"message\":\"Incorrect API key provided: " + key + "\"}}";
    rec.raw_response = echoed;
    rec.error_message = error;
    persistence_record_attempt(&state, rec);
    // Direct callers without a state get the same treatment for recognisable secrets.
    ASSERT_EQ(persistence_log_api_call(p.get(), "0123456789", state.api_url.c_str(), request_text.c_str(),
                                       headers_text.c_str(), nullptr, "gpt-x", "error", 401, error.c_str(), 1, 0),
              0);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 3);

    {
        std::lock_guard<std::mutex> lock(p->mutex);
        SqliteStmtPtr st =
            sqlite_util_prepare(p->db.get(), "SELECT request_json, headers_json, response_json FROM api_calls");
        int echoes = 0;
        while (sqlite3_step(st.get()) == SQLITE_ROW) {
            const char *response = (const char *)sqlite3_column_text(st.get(), 2);
            if (response && std::string_view(response).find("Incorrect") != std::string_view::npos) {
                ++echoes;
                Json reply = Json::parse(response, nullptr, false);
                ASSERT_FALSE(reply.is_discarded()) << "the reply stays JSON: " << response;
                EXPECT_EQ(reply["error"]["message"], "Incorrect API key provided: [REDACTED]");
            }
            Json stored = Json::parse((const char *)sqlite3_column_text(st.get(), 0), nullptr, false);
            ASSERT_FALSE(stored.is_discarded()) << "the request stays JSON, so the session can be resumed";
            EXPECT_EQ(stored["messages"][0]["role"], "user");
            Json h = Json::parse((const char *)sqlite3_column_text(st.get(), 1), nullptr, false);
            ASSERT_TRUE(h.is_array());
            EXPECT_EQ(h[2]["value"], "77") << "usage headers are kept";
        }
        EXPECT_EQ(echoes, 1);
    }
    // The fireworks fallback still saw its header.
    int64_t prompt = 0, completion = 0, cached = 0;
    ASSERT_EQ(persistence_get_session_token_totals(p.get(), "0123456789", &prompt, &completion, &cached), 0);
    EXPECT_EQ(prompt, 77);

    p.reset();  // checkpoint the WAL into the file
    std::string all = read_text_file(path_);
    EXPECT_EQ(all.find(key), std::string::npos);
    EXPECT_EQ(all.find(bearer), std::string::npos);

    if (system("command -v sqlite3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the sqlite3 command-line program is not installed";
    std::string cmd = "sqlite3 '" + path_ + "' .dump";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string dump;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
        dump.append(buf, n);
    ASSERT_NE(dump.find("INSERT INTO api_calls"), std::string::npos);
    EXPECT_EQ(dump.find(key), std::string::npos) << "API key in the database";
    EXPECT_EQ(dump.find(bearer), std::string::npos) << "bearer token in the database";
}

TEST_F(PersistenceTest, TokenUsageFollowsSuccessfulCalls) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    const char *sid = "aaaaaaaaaa";
    struct Case {
        const char *name, *response, *headers, *status;
    };
    const Case cases[] = {
        {"openai usage", "{\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":10,\"total_tokens\":110}}",
         nullptr, "success"},
        {"error rows add nothing", "{\"usage\":{\"prompt_tokens\":999}}", nullptr, "error"},
        {"header fallback, total filled",
         "{\"usage\":{\"prompt_tokens\":0}}",
         "[{\"name\":\"Fireworks-Prompt-Tokens\",\"value\":\"40\"},"
         "{\"name\":\"fireworks-cached-prompt-tokens\",\"value\":\"30\"}]",
         "success"},
        {"header not a whole number", "{\"usage\":{}}",
         "[{\"name\":\"fireworks-prompt-tokens\",\"value\":\"12abc\"}]", "success"},
        {"no usage block", "{\"choices\":[]}", nullptr, "success"},
    };
    for (const Case &c : cases)
        ASSERT_EQ(persistence_log_api_call(p.get(), sid, "u", "{}", c.headers, c.response, "m", c.status, 200,
                                           nullptr, 1, 0),
                  0)
            << c.name;
    int64_t prompt = -1, completion = -1, cached = -1;
    ASSERT_EQ(persistence_get_session_token_totals(p.get(), sid, &prompt, &completion, &cached), 0);
    EXPECT_EQ(prompt, 140);
    EXPECT_EQ(completion, 10);
    EXPECT_EQ(cached, 30);
    std::lock_guard<std::mutex> lock(persistence_token_db(p.get())->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(p->token_db->db.get(),
                                           "SELECT total_tokens, api_call_id FROM token_usage ORDER BY id");
    std::vector<std::pair<int64_t, int64_t>> rows;
    while (sqlite3_step(st.get()) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int64(st.get(), 0), sqlite3_column_int64(st.get(), 1));
    // Rows for the successes with a usage block: calls 1, 3 and 4 (the last with zeros).
    ASSERT_EQ(rows.size(), 3u);
    using Row = std::pair<int64_t, int64_t>;
    EXPECT_EQ(rows[0], Row(110, 1));
    EXPECT_EQ(rows[1], Row(40, 3));
    EXPECT_EQ(rows[2], Row(0, 4));
}

TEST_F(PersistenceTest, TokenGettersNeedASession) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    insert(p.get(), "aaaaaaaaaa", "{}", "{\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}");
    insert(p.get(), "bbbbbbbbbb", "{}", "{\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}");
    int64_t prompt = -1, completion = -1, cached = -1;
    for (const char *sid : {(const char *)nullptr, ""}) {
        EXPECT_EQ(persistence_get_session_token_totals(p.get(), sid, &prompt, &completion, &cached), 0);
        EXPECT_EQ(prompt + completion + cached, 0) << "must not sum every session";
        EXPECT_EQ(persistence_get_session_token_usage(p.get(), sid, &prompt, &completion, &cached), 0);
        EXPECT_EQ(prompt + completion + cached, 0);
        EXPECT_EQ(persistence_get_last_prompt_tokens(p.get(), sid, &prompt), 0);
        EXPECT_EQ(prompt, 0);
    }
    EXPECT_EQ(persistence_get_last_prompt_tokens(p.get(), "bbbbbbbbbb", &prompt), 0);
    EXPECT_EQ(prompt, 7);

    // Without a token database: usage and totals fail (a summary must not
    // show zeros it never read), the last prompt reports zero.
    p->token_db.reset();
    prompt = completion = cached = 9;
    EXPECT_EQ(persistence_get_session_token_usage(p.get(), "bbbbbbbbbb", &prompt, &completion, &cached), -1);
    EXPECT_EQ(prompt + completion + cached, 0);
    prompt = 9;
    EXPECT_EQ(persistence_get_session_token_totals(p.get(), "bbbbbbbbbb", &prompt, &completion, &cached), -1);
    EXPECT_EQ(prompt, 0);
    prompt = 9;
    EXPECT_EQ(persistence_get_last_prompt_tokens(p.get(), "bbbbbbbbbb", &prompt), 0);
    EXPECT_EQ(prompt, 0);
}

// ---- titles and the first user message ----

TEST_F(PersistenceTest, TitleKeepsItsFirstCreationTime) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_EQ(persistence_get_session_title(p.get(), "0123456789"), std::nullopt);
    ASSERT_EQ(persistence_set_session_title(p.get(), "0123456789", "First"), 0);
    exec(p.get(), "UPDATE sessions SET created_at = 100, updated_at = 100");
    ASSERT_EQ(persistence_set_session_title(p.get(), "0123456789", "Second 'quoted'; DROP TABLE x"), 0);
    EXPECT_EQ(persistence_get_session_title(p.get(), "0123456789"), "Second 'quoted'; DROP TABLE x");
    EXPECT_EQ(scalar(p.get(), "SELECT created_at FROM sessions"), 100);
    EXPECT_GT(scalar(p.get(), "SELECT updated_at FROM sessions"), 100);
    EXPECT_EQ(persistence_set_session_title(p.get(), nullptr, "x"), -1);
}

TEST_F(PersistenceTest, FirstUserMessageIsCondensed) {
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    auto req = [](const Json &content) {
        return Json{{"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", content}}}}}
            .dump();
    };
    struct Case {
        const char *name;
        std::string request;
        std::optional<std::string> want;
    };
    std::string long_text(300, 'w');
    const Case cases[] = {
        {"blanks condensed", req("  hello\n\n  world "), "hello world"},
        {"tabs and CR", req("a\t\r\nb"), "a b"},
        {"cut to 125", req(long_text), std::string(125, 'w')},
        {"cut then trailing space dropped", req(std::string(124, 'x') + "  y"), std::string(124, 'x')},
        {"all blank", req(" \n\t "), std::nullopt},
        {"empty", req(""), std::nullopt},
        {"array content ends the search", req(Json::array({{{"type", "text"}, {"text", "hi"}}})), std::nullopt},
        {"no messages", "{\"input\":[]}", std::nullopt},
        {"not json", "(request not available)", std::nullopt},
    };
    int n = 0;
    for (const Case &c : cases) {
        char sid[16];
        snprintf(sid, sizeof sid, "%010d", n++);
        insert(p.get(), sid, c.request);
        EXPECT_EQ(persistence_extract_first_user_message(p.get(), sid), c.want) << c.name;
    }
    // Two requests in the same second: the first written is the first.
    insert(p.get(), "tttttttttt", req("earlier"));
    insert(p.get(), "tttttttttt", req("later"));
    exec(p.get(), "UPDATE api_calls SET created_at = 5000 WHERE session_id = 'tttttttttt'");
    EXPECT_EQ(persistence_extract_first_user_message(p.get(), "tttttttttt"), "earlier");
    EXPECT_EQ(persistence_extract_first_user_message(p.get(), "missing000"), std::nullopt);
}

// ---- retention ----

TEST_F(PersistenceTest, CountLimitKeepsNewestAndVacuums) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    std::string big = "{\"pad\":\"" + std::string(20000, 'p') + "\"}";
    int64_t now = time(nullptr);
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(insert(p.get(), "cccccccccc", big));
    // Out of id order in time, and the two newest share one second.
    exec(p.get(), "UPDATE api_calls SET created_at = " + std::to_string(now - 50) + " WHERE id = " +
                      std::to_string(ids[4]));
    exec(p.get(), "UPDATE api_calls SET created_at = " + std::to_string(now) + " WHERE id IN (" +
                      std::to_string(ids[0]) + "," + std::to_string(ids[1]) + ")");
    exec(p.get(), "UPDATE api_calls SET created_at = " + std::to_string(now - 10) + " WHERE id IN (" +
                      std::to_string(ids[2]) + "," + std::to_string(ids[3]) + ")");
    env_.set("VORNIX_DB_AUTO_ROTATE", nullptr);
    env_.set("VORNIX_DB_MAX_RECORDS", "2");
    ASSERT_EQ(persistence_auto_rotate(p.get()), 0);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 2);
    EXPECT_EQ(scalar(p.get(), ("SELECT COUNT(*) FROM api_calls WHERE id IN (" + std::to_string(ids[0]) + "," +
                               std::to_string(ids[1]) + ")")
                                  .c_str()),
              2);
    EXPECT_EQ(scalar(p.get(), "PRAGMA freelist_count"), 0) << "vacuumed";

    EXPECT_EQ(persistence_rotate_by_count(p.get(), 0), 0);
    EXPECT_EQ(persistence_rotate_by_count(p.get(), 5), 0);
    EXPECT_EQ(persistence_rotate_by_count(p.get(), 1), 1);
    EXPECT_EQ(persistence_rotate_by_count(p.get(), -1), -1);
}

TEST_F(PersistenceTest, AgeLimitAndInvalidSettings) {
    std::string log_path = dir_ + "/test.log";
    ASSERT_EQ(log_init_with_path(log_path.c_str()), 0);
    log_set_level(LOG_LEVEL_DEBUG);
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    int64_t day = 86400, now = time(nullptr);
    int64_t old_id = insert(p.get(), "dddddddddd");
    int64_t young_id = insert(p.get(), "dddddddddd");
    exec(p.get(), "UPDATE api_calls SET created_at = " + std::to_string(now - 31 * day) + " WHERE id = " +
                      std::to_string(old_id));
    exec(p.get(), "UPDATE api_calls SET created_at = " + std::to_string(now - 29 * day) + " WHERE id = " +
                      std::to_string(young_id));

    EXPECT_EQ(persistence_rotate_by_age(p.get(), 0), 0);
    EXPECT_EQ(persistence_rotate_by_age(p.get(), -1), -1);
    env_.set("VORNIX_DB_AUTO_ROTATE", "1");
    env_.set("VORNIX_DB_MAX_DAYS", "abc");
    env_.set("VORNIX_DB_MAX_RECORDS", "-4");
    ASSERT_EQ(persistence_auto_rotate(p.get()), 0);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 1) << "30-day default applied";
    EXPECT_EQ(scalar(p.get(), "SELECT id FROM api_calls"), young_id);
    log_flush();
    std::string log = read_text_file(log_path);
    log_shutdown();
    EXPECT_NE(log.find("Invalid value for VORNIX_DB_MAX_DAYS: 'abc', using default 30"), std::string::npos);
    EXPECT_NE(log.find("Invalid value for VORNIX_DB_MAX_RECORDS: '-4', using default 1000"), std::string::npos);

    // 0 switches the age rule off.
    env_.set("VORNIX_DB_MAX_DAYS", "0");
    exec(p.get(), "UPDATE api_calls SET created_at = 1");
    ASSERT_EQ(persistence_auto_rotate(p.get()), 0);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 1);
}

TEST_F(PersistenceTest, SizeLimitKeepsThreeQuarters) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    std::string big = "{\"pad\":\"" + std::string(40000, 's') + "\"}";
    for (int i = 0; i < 40; ++i)
        insert(p.get(), "ssssssssss", big);
    p.reset();  // the rows reach the main file at the checkpoint on close
    env_.set("VORNIX_DB_AUTO_ROTATE", nullptr);
    env_.set("VORNIX_DB_MAX_DAYS", "0");
    env_.set("VORNIX_DB_MAX_RECORDS", "0");
    env_.set("VORNIX_DB_MAX_SIZE_MB", "1");
    p = open(path_);  // rotation runs at open
    ASSERT_TRUE(p);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 30);
    EXPECT_EQ(scalar(p.get(), "SELECT MIN(id) FROM api_calls"), 11);
    // VACUUM writes through the WAL; the main file shrinks at the checkpoint.
    p.reset();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 32 * 40000);
}

// ---- several writers, and a writer that dies ----

TEST_F(PersistenceTest, TwoProcessesInsertingLoseNoRow) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    { ASSERT_TRUE(open(path_)); }
    constexpr int per_child = 150;
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            PersistenceDB *p = persistence_init(path_.c_str());
            int failures = p ? 0 : 100;
            for (int i = 0; p && i < per_child; ++i)
                if (persistence_log_api_call(p, k ? "bbbbbbbbbb" : "aaaaaaaaaa", "u", "{}", nullptr,
                                             "{\"usage\":{\"prompt_tokens\":1}}", "m", "success", 200, nullptr, 1,
                                             0) != 0)
                    ++failures;
            persistence_close(p);
            _exit(failures == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_EQ(scalar(p.get(), "SELECT COUNT(*) FROM api_calls"), 2 * per_child);
    int64_t prompt = 0, completion = 0, cached = 0;
    ASSERT_EQ(persistence_get_session_token_totals(p.get(), "aaaaaaaaaa", &prompt, &completion, &cached), 0);
    EXPECT_EQ(prompt, per_child);
}

TEST_F(PersistenceTest, TwoConnectionsInOneProcess) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    PersistenceDbPtr a = open(path_), b = open(path_);
    ASSERT_TRUE(a && b);
    constexpr int per_thread = 100;
    auto writer = [](PersistenceDB *p, int *failures) {
        for (int i = 0; i < per_thread; ++i)
            if (persistence_log_api_call(p, "eeeeeeeeee", "u", "{}", nullptr, nullptr, "m", "error", 500, "x", 1,
                                         0) != 0)
                ++*failures;
    };
    int fa = 0, fb = 0, fs = 0;
    // Two threads on one handle as well: its mutex serialises them.
    std::thread t1(writer, a.get(), &fa), t2(writer, b.get(), &fb), t3(writer, a.get(), &fs);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(fa + fb + fs, 0);
    EXPECT_EQ(scalar(a.get(), "SELECT COUNT(*) FROM api_calls"), 3 * per_thread);
}

TEST_F(PersistenceTest, DatabaseOfAKilledWriterOpensAndLists) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    { ASSERT_TRUE(open(path_)); }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        PersistenceDB *p = persistence_init(path_.c_str());
        if (!p)
            _exit(1);
        std::string req = "{\"messages\":[{\"role\":\"user\",\"content\":\"" + std::string(3000, 'k') + "\"}]}";
        for (;;)
            persistence_log_api_call(p, "ffffffffff", "u", req.c_str(), nullptr, "{\"usage\":{}}", "m", "success",
                                     200, nullptr, 1, 0);
    }
    // Let it write for a while, then kill it mid-stream.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    SqliteDbPtr watcher(raw);
    sqlite3_busy_timeout(watcher.get(), 5000);
    int64_t seen = 0;
    for (int i = 0; i < 200 && seen < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SqliteStmtPtr st = sqlite_util_prepare(watcher.get(), "SELECT COUNT(*) FROM api_calls");
        if (st && sqlite3_step(st.get()) == SQLITE_ROW)
            seen = sqlite3_column_int64(st.get(), 0);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own";
    watcher.reset();
    ASSERT_GE(seen, 1);

    PersistenceDbPtr p = open(path_);
    ASSERT_TRUE(p);
    EXPECT_GE(scalar(p.get(), "SELECT COUNT(*) FROM api_calls WHERE session_id = 'ffffffffff'"), seen);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        SqliteStmtPtr st = sqlite_util_prepare(p->db.get(), "PRAGMA integrity_check");
        ASSERT_EQ(sqlite3_step(st.get()), SQLITE_ROW);
        EXPECT_STREQ((const char *)sqlite3_column_text(st.get(), 0), "ok");
    }
    EXPECT_EQ(persistence_extract_first_user_message(p.get(), "ffffffffff"), std::string(125, 'k'));
    EXPECT_GT(insert(p.get(), "ffffffffff"), 0);
}

}  // namespace
