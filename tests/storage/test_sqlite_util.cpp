// The helpers the SQLite stores share: the retention limits read from the
// environment, and retention on a table of the caller's choosing.

#include "storage/sqlite_util.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/store_fixture.hpp"
#include <unistd.h>

namespace {

TEST(SqliteUtilEnvLimit, OnlyWholeNonNegative32BitNumbers) {
    EnvGuard env;
    struct Case {
        const char *value;
        int want;
    };
    const Case cases[] = {{nullptr, 30}, {"", 30},  {"0", 0},   {"45", 45}, {"2147483647", 2147483647},
                          {"2147483648", 30}, {"-1", 30}, {"+5", 30}, {"5x", 30}, {" 5", 30}, {"1.5", 30}};
    for (const Case &c : cases) {
        env.set("VORNIX_TEST_LIMIT", c.value);
        EXPECT_EQ(sqlite_util_env_limit("VORNIX_TEST_LIMIT", 30), c.want) << (c.value ? c.value : "(unset)");
    }
}

// A link at the database's own name, or at one of the files SQLite keeps
// beside it, would take every write wherever it points: refused, with nothing
// created there. A folder above reached through a link is the user's choice.
TEST(SqliteUtilOpen, LinksAtTheFileOrItsCompanionsAreRefused) {
    for (const char *planted : {"s.db", "s.db-wal", "s.db-shm", "s.db-journal"}) {
        TempDir dir, outside;
        ASSERT_EQ(symlink(outside.file("target").c_str(), dir.file(planted).c_str()), 0);
        std::string err;
        EXPECT_FALSE(sqlite_util_open(dir.file("s.db"), &err)) << planted;
        EXPECT_NE(err.find(dir.file(planted) + ": it is a symbolic link"), std::string::npos) << planted << ": " << err;
        EXPECT_TRUE(list_tree(outside.path()).empty()) << planted;
    }
    TempDir dir;
    ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "-link").c_str()), 0);
    std::string err;
    SqliteDbPtr db = sqlite_util_open(dir.path() + "-link/ok.db", &err);
    unlink((dir.path() + "-link").c_str());
    ASSERT_TRUE(db) << err;
    EXPECT_EQ(sqlite_util_exec(db.get(), "CREATE TABLE t (x);", &err), 0) << err;
    EXPECT_TRUE(read_text_file(dir.file("ok.db")).starts_with("SQLite format 3"));
}

// A table that is neither store's, with its own time column: retention must
// use the names it is given, not the stores' "created_at".
class SqliteUtilRetention : public ::testing::Test {
  protected:
    void SetUp() override {
        db = sqlite_util_open(dir.file("events.db"), nullptr);
        ASSERT_TRUE(db);
        std::string err;
        ASSERT_EQ(sqlite_util_exec(db.get(), "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER);",
                                   &err),
                  0)
            << err;
        base = sqlite_util_now();
    }
    void add(int64_t age_seconds) {
        SqliteStmtPtr st = sqlite_util_prepare(db.get(), "INSERT INTO events (at) VALUES (?);");
        ASSERT_TRUE(st);
        sqlite3_bind_int64(st.get(), 1, base - age_seconds);
        ASSERT_EQ(sqlite3_step(st.get()), SQLITE_DONE);
    }
    std::vector<int64_t> ids() {
        std::vector<int64_t> out;
        SqliteStmtPtr st = sqlite_util_prepare(db.get(), "SELECT id FROM events ORDER BY id;");
        while (st && sqlite3_step(st.get()) == SQLITE_ROW)
            out.push_back(sqlite3_column_int64(st.get(), 0));
        return out;
    }

    const SqliteRetention retention = {"events", "at", "Events rotated", "Events vacuumed", "Events trimmed"};
    TempDir dir;
    SqliteDbPtr db;
    std::mutex mutex;
    int64_t base = 0;
};

TEST_F(SqliteUtilRetention, AgeThenCountKeepsTheNewestRowsAndTiesGoById) {
    add(20 * 86400);  // 1: too old
    add(15 * 86400);  // 2: too old
    add(100);         // 3
    add(50);          // 4
    add(50);          // 5: same second as 4, recorded later
    add(10);          // 6
    SqliteRetentionLimits limits;
    limits.max_days = 10;
    limits.max_records = 2;
    EXPECT_EQ(sqlite_util_rotate(db.get(), mutex, retention, limits), 4);
    EXPECT_EQ(ids(), (std::vector<int64_t>{5, 6}));
    // Nothing left to trim, and no rule at all, delete nothing.
    EXPECT_EQ(sqlite_util_rotate(db.get(), mutex, retention, limits), 0);
    EXPECT_EQ(sqlite_util_rotate(db.get(), mutex, retention, SqliteRetentionLimits{}), 0);
    EXPECT_EQ(ids(), (std::vector<int64_t>{5, 6}));
}

TEST_F(SqliteUtilRetention, SingleStepsAndTheirErrors) {
    for (int i = 0; i < 4; i++)
        add(i);
    EXPECT_EQ(sqlite_util_rotate_by_age(db.get(), retention, -1), -1);
    EXPECT_EQ(sqlite_util_rotate_by_age(db.get(), retention, 0), 0);
    EXPECT_EQ(sqlite_util_rotate_by_count(db.get(), retention, -1), -1);
    EXPECT_EQ(sqlite_util_rotate_by_count(db.get(), retention, 0), 0);
    EXPECT_EQ(sqlite_util_rotate_by_count(db.get(), retention, 4), 0);
    EXPECT_EQ(sqlite_util_rotate_by_count(db.get(), retention, 1), 3);
    EXPECT_EQ(sqlite_util_count_rows(db.get(), "events"), 1);

    const SqliteRetention missing = {"no_such_table", "at", "x", "x", "x"};
    EXPECT_EQ(sqlite_util_rotate_by_age(db.get(), missing, 1), -1);
    EXPECT_EQ(sqlite_util_rotate_by_count(db.get(), missing, 1), -1);
    SqliteRetentionLimits limits;
    limits.max_records = 1;
    EXPECT_EQ(sqlite_util_rotate(db.get(), mutex, missing, limits), -1);
}

}  // namespace
