#pragma once
// Shared pieces for the tests of the SQLite stores (the API-call history and
// token usage): a guard for several environment variables, a fixture with a
// private data directory and none of the variables that steer the stores,
// with reads and writes on a store's own connection.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "storage/sqlite_util.hpp"
#include "support/run_program.hpp"

// Sets or clears variables for one test and puts the old values back; a
// variable set twice ends with its value from before the first set.
class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
    ~EnvGuard() {
        for (auto &[name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const char *name, const char *value) {
        if (!saved_.count(name)) {
            const char *old = getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary folder as the data directory (dir_), and every variable that
// picks a store's path, its retention or the no-storage mode cleared, so a
// test sees the defaults unless it sets one through env_.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty()) << "no temporary directory";
        env_.set("VORNIX_DATA_DIR", dir_.c_str());
        for (const char *name : {"VORNIX_DB_PATH", "VORNIX_TOKEN_USAGE_DB_PATH", "VORNIX_DB_AUTO_ROTATE",
                                 "VORNIX_DB_MAX_DAYS", "VORNIX_DB_MAX_RECORDS", "VORNIX_DB_MAX_SIZE_MB",
                                 "VORNIX_NO_STORAGE", "VORNIX_TOKEN_USAGE_METADATA",
                                 "VORNIX_TOKEN_USAGE_DB_MAX_DAYS", "VORNIX_TOKEN_USAGE_DB_MAX_RECORDS"})
            env_.set(name, nullptr);
    }

    // The first column of the first row of sql, read on the store's own
    // connection under its mutex; -1 when there is none. Store is any handle
    // with `db` and `mutex` members (PersistenceDB, TokenUsageDB).
    template <class Store>
    static int64_t scalar(Store *s, const std::string &sql) {
        std::lock_guard<std::mutex> lock(s->mutex);
        SqliteStmtPtr st = sqlite_util_prepare(s->db.get(), sql.c_str());
        if (!st || sqlite3_step(st.get()) != SQLITE_ROW)
            return -1;
        return sqlite3_column_int64(st.get(), 0);
    }
    // Runs sql on the store's own connection under its mutex; a failure fails the test.
    template <class Store>
    static void exec(Store *s, const std::string &sql) {
        std::lock_guard<std::mutex> lock(s->mutex);
        std::string err;
        ASSERT_EQ(sqlite_util_exec(s->db.get(), sql.c_str(), &err), 0) << err;
    }

    EnvGuard env_;
    std::string dir_;

  private:
    TempDir tmp_;
};
