// The token-usage database: reading the usage blocks of several services,
// per-session reads, run metadata, migration and retention.

#include "storage/token_usage_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "storage/token_usage_db_migrations.hpp"
#include "support/store_fixture.hpp"

namespace {

// Table-driven check of token_usage_extract_from_response. Each case gives a response body, the
// expected return code and the six counts expected afterwards, in the order prompt, completion,
// total, cached, cache_hit, cache_miss. The anthropic case shows the order: input 100, output 20
// and cache_read 80 land in slots one, two and four. The return code is 0 when a usage object was
// read and -1 otherwise.
TEST(TokenUsageExtract, UsageBlocksOfEachService) {
    struct Case {
        const char *name;
        const char *json;
        int rc;
        TokenUsageCounts want;
    };
    // Rules these cases pin down: cached_tokens directly in usage beats both the nested and the
    // anthropic cached counts (7, not 40 or 9). input_tokens beats prompt_tokens (1, not 2). A
    // string or null count reads as 0. 99999999999 clamps to 2147483647. A usage-like text inside
    // a string value is not taken for the real usage object. Every -1 case still expects all six
    // counts at zero.
    const Case cases[] = {
        {"anthropic", R"({"usage":{"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":80}})", 0,
         {100, 20, 0, 80, 0, 0}},
        {"openai with details",
         R"({"usage":{"prompt_tokens":50,"completion_tokens":5,"total_tokens":55,
             "prompt_tokens_details":{"cached_tokens":40}}})",
         0, {50, 5, 55, 40, 0, 0}},
        {"cached directly in usage wins",
         R"({"usage":{"cached_tokens":7,"prompt_tokens_details":{"cached_tokens":40},"cache_read_input_tokens":9}})",
         0, {0, 0, 0, 7, 0, 0}},
        {"deepseek hit and miss",
         R"({"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32,
             "prompt_cache_hit_tokens":24,"prompt_cache_miss_tokens":6}})",
         0, {30, 2, 32, 0, 24, 6}},
        {"input_tokens preferred over prompt_tokens", R"({"usage":{"input_tokens":1,"prompt_tokens":2}})", 0,
         {1, 0, 0, 0, 0, 0}},
        {"non-numeric members ignored", R"({"usage":{"prompt_tokens":"12","completion_tokens":null}})", 0, {}},
        {"huge count clamped to 32 bits", R"({"usage":{"prompt_tokens":99999999999}})", 0,
         {2147483647, 0, 0, 0, 0, 0}},
        {"usage read past text that looks like usage",
         R"({"choices":[{"message":{"content":"} \"usage\":{\"prompt_tokens\":9} ]"}}],"usage":{"prompt_tokens":3}})",
         0, {3, 0, 0, 0, 0, 0}},
        {"no usage", R"({"choices":[]})", -1, {}},
        {"usage broken", R"({"usage":{"prompt_tokens":}})", -1, {}},
        {"usage not an object", R"({"usage":5})", -1, {}},
        {"not json", "<html>", -1, {}},
    };
    for (const Case &c : cases) {
        TokenUsageCounts got;
        // Every failing case wants prompt 0 too, so the struct must be cleared on the error paths
        // as well as on success.
        got.prompt = 123;  // must be reset
        EXPECT_EQ(token_usage_extract_from_response(c.json, &got), c.rc) << c.name;
        EXPECT_EQ(got.prompt, c.want.prompt) << c.name;
        EXPECT_EQ(got.completion, c.want.completion) << c.name;
        EXPECT_EQ(got.total, c.want.total) << c.name;
        EXPECT_EQ(got.cached, c.want.cached) << c.name;
        EXPECT_EQ(got.cache_hit, c.want.cache_hit) << c.name;
        EXPECT_EQ(got.cache_miss, c.want.cache_miss) << c.name;
    }
    // Both arguments null must give -1.
    EXPECT_EQ(token_usage_extract_from_response(nullptr, (TokenUsageCounts *)nullptr), -1);
}

// Fixture whose database file lives in dir_, inherited from StoreTest along with env_, exec and
// scalar. open() wraps token_usage_db_init in an owning pointer, which is null when init fails.
class TokenUsageDbTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        path_ = dir_ + "/token_usage.db";
    }
    TokenUsageDbPtr open() { return TokenUsageDbPtr(token_usage_db_init(path_.c_str())); }

    std::string path_;
};

// Worked numbers for s1. Its totals add both rows: prompt 100+200=300, completion 10+20=30, and
// the third output is cached, 50+0=50. Its usage and its last prompt count come from the newest
// row only: 200, 20 and 0. The s2 row and the sessionless row never count toward s1.
TEST_F(TokenUsageDbTest, PerSessionReads) {
    TokenUsageDbPtr t = open();
    ASSERT_TRUE(t);
    ASSERT_EQ(token_usage_db_log(t.get(), 1, "s1", {100, 10, 110, 50, 0, 0}), 0);
    ASSERT_EQ(token_usage_db_log(t.get(), 2, "s1", {200, 20, 220, 0, 0, 0}), 0);
    ASSERT_EQ(token_usage_db_log(t.get(), 3, "s2", {999, 99, 0, 9, 0, 0}), 0);
    ASSERT_EQ(token_usage_db_log(t.get(), 0, nullptr, {5, 5, 10, 0, 0, 0}), 0);
    // All in one second: the newest row is the one written last.
    exec(t.get(), "UPDATE token_usage SET created_at = 1000");

    int64_t p = -1, c = -1, k = -1;
    ASSERT_EQ(token_usage_db_get_session_totals(t.get(), "s1", &p, &c, &k), 0);
    EXPECT_EQ(p, 300);
    EXPECT_EQ(c, 30);
    EXPECT_EQ(k, 50);
    ASSERT_EQ(token_usage_db_get_session_usage(t.get(), "s1", &p, &c, &k), 0);
    EXPECT_EQ(p, 200);
    EXPECT_EQ(c, 20);
    EXPECT_EQ(k, 0);
    ASSERT_EQ(token_usage_db_get_last_prompt_tokens(t.get(), "s1", &p), 0);
    EXPECT_EQ(p, 200);
    // An unknown session is not an error: rc 0 with the count at 0.
    ASSERT_EQ(token_usage_db_get_last_prompt_tokens(t.get(), "unknown", &p), 0);
    EXPECT_EQ(p, 0);
    // No session: nothing, rather than every session's sum.
    ASSERT_EQ(token_usage_db_get_session_totals(t.get(), nullptr, &p, &c, &k), 0);
    // A null session zeroes all three outputs, so their sum is 0.
    EXPECT_EQ(p + c + k, 0);
    // An empty session id behaves like no session.
    ASSERT_EQ(token_usage_db_get_last_prompt_tokens(t.get(), "", &p), 0);
    EXPECT_EQ(p, 0);

    // api_call_id 0 and a null session are both stored as SQL NULL, and the row is still written.
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM token_usage WHERE api_call_id IS NULL AND session_id IS NULL"), 1);
    p = 7;
    // A null handle fails with -1, but only after the outputs have been cleared; p starts at 7 to
    // prove it.
    EXPECT_EQ(token_usage_db_get_session_totals(nullptr, "s1", &p, &c, &k), -1);
    EXPECT_EQ(p, 0) << "outputs are zeroed even on failure";
}

// The path variable overrides the default location. init(nullptr) then creates the missing deep/er
// folders and a file with mode 0600, migrated to the latest schema version. Once the variable is
// unset, the default path is token_usage.db directly under dir_.
TEST_F(TokenUsageDbTest, NewFileIsPrivateAndVersioned) {
    env_.set("VORNIX_TOKEN_USAGE_DB_PATH", (dir_ + "/deep/er/t.db").c_str());
    EXPECT_EQ(token_usage_db_get_default_path(), dir_ + "/deep/er/t.db");
    TokenUsageDbPtr t(token_usage_db_init(nullptr));
    ASSERT_TRUE(t);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/deep/er/t.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(token_usage_db_migrations_get_current_version(t->db.get()), TOKEN_USAGE_DB_LATEST_VERSION);
    env_.set("VORNIX_TOKEN_USAGE_DB_PATH", nullptr);
    EXPECT_EQ(token_usage_db_get_default_path(), dir_ + "/token_usage.db");
}

// A table in the old layout, without metadata_id and holding one row, is built by hand. Opening it
// must then add the column and record schema version 1, keep the old row (prompt 3), and still
// accept new writes.
TEST_F(TokenUsageDbTest, OldTableGainsMetadataColumn) {
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        // The handle closes at the end of this block, before open() reopens the same file.
        SqliteDbPtr db(raw);
        ASSERT_EQ(sqlite_util_exec(db.get(),
                                   "CREATE TABLE token_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, api_call_id "
                                   "INTEGER, session_id TEXT, prompt_tokens BIGINT DEFAULT 0, completion_tokens BIGINT "
                                   "DEFAULT 0, total_tokens BIGINT DEFAULT 0, cached_tokens BIGINT DEFAULT 0, "
                                   "prompt_cache_hit_tokens BIGINT DEFAULT 0, prompt_cache_miss_tokens BIGINT DEFAULT "
                                   "0, created_at INTEGER NOT NULL);INSERT INTO token_usage (session_id, "
                                   "prompt_tokens, created_at) VALUES ('s', 3, strftime('%s','now'));",
                               nullptr),
                  0);
    }
    TokenUsageDbPtr t = open();
    ASSERT_TRUE(t);
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM pragma_table_info('token_usage') WHERE name='metadata_id'"), 1);
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM token_usage_schema_version WHERE version = 1"), 1);
    int64_t p = 0, c = 0, k = 0;
    ASSERT_EQ(token_usage_db_get_session_totals(t.get(), "s", &p, &c, &k), 0);
    EXPECT_EQ(p, 3);
    ASSERT_EQ(token_usage_db_log(t.get(), 1, "s", {1, 0, 1, 0, 0, 0}), 0);
}

// With a metadata text set, init stores it once in token_usage_metadata and keeps its row id in
// metadata_id. A second open with the same text reuses that row instead of adding one, and logged
// rows carry the id. get_metadata_by_id gives 0 with the text for a known id and 1 for an unknown
// one.
TEST_F(TokenUsageDbTest, SameMetadataReusesOneRow) {
    const char *meta = R"({"run":"nightly","host":"ci-7"})";
    env_.set("VORNIX_TOKEN_USAGE_METADATA", meta);
    int64_t first_id = 0;
    {
        TokenUsageDbPtr t = open();
        ASSERT_TRUE(t);
        first_id = t->metadata_id;
        ASSERT_GT(first_id, 0);
        ASSERT_EQ(token_usage_db_log(t.get(), 1, "s", {}), 0);
    }
    TokenUsageDbPtr t = open();  // a second run
    ASSERT_TRUE(t);
    EXPECT_EQ(t->metadata_id, first_id);
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM token_usage_metadata"), 1);
    EXPECT_EQ(scalar(t.get(), "SELECT metadata_id FROM token_usage"), first_id);
    std::string text;
    ASSERT_EQ(token_usage_db_get_metadata_by_id(t.get(), first_id, &text), 0);
    EXPECT_EQ(text, meta);
    EXPECT_EQ(token_usage_db_get_metadata_by_id(t.get(), first_id + 100, &text), 1);
    // FNV-1a 64 of the text, as 16 hex digits.
    uint64_t h = 14695981039346656037ULL;
    for (const char *s = meta; *s; ++s)
        h = (h ^ (unsigned char)*s) * 1099511628211ULL;
    char want[17];
    snprintf(want, sizeof want, "%016llx", (unsigned long long)h);
    // The mutex is held while a statement is prepared directly on t->db.
    std::lock_guard<std::mutex> lock(t->mutex);
    SqliteStmtPtr st = sqlite_util_prepare(t->db.get(), "SELECT metadata_hash FROM token_usage_metadata");
    ASSERT_EQ(sqlite3_step(st.get()), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(st.get(), 0), want);
}

// Rotation is off while the 60 rows are logged, so none are trimmed early.
TEST_F(TokenUsageDbTest, RowLimitFallsBackToFiveTimesHistoryLimit) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    TokenUsageDbPtr t = open();
    ASSERT_TRUE(t);
    for (int i = 1; i <= 60; ++i)
        ASSERT_EQ(token_usage_db_log(t.get(), i, "s", {i, 0, i, 0, 0, 0}), 0);
    // Ten pairs per second: ties are broken by id.
    exec(t.get(), "UPDATE token_usage SET created_at = strftime('%s','now') - 100 + (id - 1) / 10");
    // created_at puts ids 1-10 at now-100, ids 11-20 at now-99, and so on. With the per-store
    // limit at 0, the general limit of 10 applies, times five, giving 50 rows. The 10 oldest go,
    // so the lowest id left is 11.
    env_.set("VORNIX_DB_AUTO_ROTATE", nullptr);
    env_.set("VORNIX_TOKEN_USAGE_DB_MAX_RECORDS", "0");
    env_.set("VORNIX_DB_MAX_RECORDS", "10");
    ASSERT_EQ(token_usage_db_auto_rotate(t.get()), 0);
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM token_usage"), 50);
    EXPECT_EQ(scalar(t.get(), "SELECT MIN(id) FROM token_usage"), 11);
    // A count of 0 deletes nothing. A count of 45 deletes the 5 oldest of the 50 and returns 5,
    // which leaves ids 16 to 60.
    EXPECT_EQ(token_usage_db_rotate_by_count(t.get(), 0), 0);
    EXPECT_EQ(token_usage_db_rotate_by_count(t.get(), 45), 5);
    EXPECT_EQ(scalar(t.get(), "SELECT MIN(id) FROM token_usage"), 16);
}

// Row 1 is 8 days old, row 2 is 4 days old and row 3 is new. A per-store limit of 0 falls back to
// the general 7 days, which removes only row 1. A per-store 3 days then overrides it and removes
// row 2. A negative age is rejected with -1.
TEST_F(TokenUsageDbTest, AgeLimitFallsBackToHistoryDays) {
    env_.set("VORNIX_DB_AUTO_ROTATE", "0");
    TokenUsageDbPtr t = open();
    ASSERT_TRUE(t);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(token_usage_db_log(t.get(), i + 1, "s", {}), 0);
    int64_t now = time(nullptr), day = 86400;
    exec(t.get(), "UPDATE token_usage SET created_at = " + std::to_string(now - 8 * day) + " WHERE id = 1");
    exec(t.get(), "UPDATE token_usage SET created_at = " + std::to_string(now - 4 * day) + " WHERE id = 2");
    env_.set("VORNIX_DB_AUTO_ROTATE", nullptr);
    env_.set("VORNIX_TOKEN_USAGE_DB_MAX_DAYS", "0");
    env_.set("VORNIX_DB_MAX_DAYS", "7");
    ASSERT_EQ(token_usage_db_auto_rotate(t.get()), 0);
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM token_usage"), 2);
    env_.set("VORNIX_TOKEN_USAGE_DB_MAX_DAYS", "3");
    ASSERT_EQ(token_usage_db_auto_rotate(t.get()), 0);
    EXPECT_EQ(scalar(t.get(), "SELECT COUNT(*) FROM token_usage"), 1);
    EXPECT_EQ(token_usage_db_rotate_by_age(t.get(), -2), -1);
    EXPECT_GT(token_usage_db_get_size(t.get()), 0);
}

// With storage switched off, init returns null and no file appears at path_.
TEST_F(TokenUsageDbTest, NoStorageModeOpensNothing) {
    env_.set("VORNIX_NO_STORAGE", "yes");
    EXPECT_EQ(token_usage_db_init(path_.c_str()), nullptr);
    struct stat st {};
    EXPECT_NE(::stat(path_.c_str(), &st), 0);
}

}  // namespace
