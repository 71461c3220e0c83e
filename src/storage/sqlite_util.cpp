#include "storage/sqlite_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/file_utils.hpp"
#include "util/logger.hpp"
#include "util/unique_fd.hpp"

namespace {

struct SqliteFreeMsg {
    void operator()(char *p) const { sqlite3_free(p); }
};

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return path.substr(0, slash);
}

// The first 16 bytes of every SQLite database file.
constexpr char SQLITE_MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

void set_err(std::string *err, std::string text) {
    LOG_ERROR("%s", text.c_str());
    if (err)
        *err = std::move(text);
}

// The files SQLite derives from the database name and writes beside it.
constexpr const char *COMPANION_SUFFIXES[] = {"-wal", "-shm", "-journal"};

// Checks an existing file before SQLite sees it: SQLite would accept any file
// and only fail at the first read, after creating its -wal and -shm files
// beside it. 0 when the file is missing, empty or starts like a database, and
// neither it nor a companion file is a symbolic link or someone else's.
int check_existing_file(const std::string &path, bool *exists, std::string *err) {
    *exists = false;
    for (const char *suffix : COMPANION_SUFFIXES) {
        struct stat cst {};
        if (::lstat((path + suffix).c_str(), &cst) != 0)
            continue;
        if (const char *why = file_entry_refusal(cst)) {
            set_err(err, "Failed to open database " + path + ": " + path + suffix + ": " + why +
                             "; nothing was written");
            return -1;
        }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        set_err(err, "Failed to open database " + path + ": " + strerror(errno));
        return -1;
    }
    *exists = true;
    if (const char *why = file_entry_refusal(st)) {
        set_err(err, "Failed to open database " + path + ": " + why + "; nothing was written");
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        set_err(err, "Failed to open database " + path + ": it is a directory");
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        set_err(err, "Failed to open database " + path + ": " + strerror(errno));
        return -1;
    }
    char head[sizeof SQLITE_MAGIC] = {};
    ssize_t got = ::read(fd.get(), head, sizeof head);
    if (got != (ssize_t)sizeof head || memcmp(head, SQLITE_MAGIC, sizeof head) != 0) {
        set_err(err, "Failed to open database " + path +
                         ": the file is not a SQLite database; it was left unchanged (move it away or set another "
                         "path)");
        return -1;
    }
    return 0;
}

// Creates the file empty with mode 0600 (an empty file is a valid empty
// database). SQLite creates its journal files with the mode of the database
// file, so they stay private as well, without touching the process umask.
int create_private_file(const std::string &path, std::string *err) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 || errno == EEXIST)  // EEXIST: another process was quicker
        return 0;
    set_err(err, "Failed to open database " + path + ": " + strerror(errno));
    return -1;
}

// path with its folder replaced by the folder's real path (links resolved);
// path itself when the folder cannot be resolved.
std::string real_folder_path(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct FreeChars {
        void operator()(char *p) const { free(p); }
    };
    std::unique_ptr<char, FreeChars> real(::realpath(folder.c_str(), nullptr));
    if (!real)
        return path;
    std::string out = real.get();
    if (out.back() != '/')
        out += '/';
    return out + name;
}

// Steps a DELETE; the rows it removed, or -1.
int step_delete(sqlite3 *db, sqlite3_stmt *st, const char *table) {
    if (sqlite3_step(st) != SQLITE_DONE) {
        LOG_ERROR("[Storage] Delete from %s failed: %s", table, sqlite3_errmsg(db));
        return -1;
    }
    return sqlite3_changes(db);
}

}  // namespace

// ---- statements ----

SqliteStmtPtr sqlite_util_prepare(sqlite3 *db, const char *sql) {
    if (!db || !sql)
        return nullptr;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        LOG_ERROR("Failed to prepare statement: %s", sqlite3_errmsg(db));
        sqlite3_finalize(raw);
        return nullptr;
    }
    return SqliteStmtPtr(raw);
}

int sqlite_util_exec(sqlite3 *db, const char *sql, std::string *err) {
    if (!db || !sql)
        return -1;
    char *raw = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
    std::unique_ptr<char, SqliteFreeMsg> msg(raw);
    if (rc == SQLITE_OK)
        return 0;
    if (err)
        *err = msg ? msg.get() : sqlite3_errstr(rc);
    return -1;
}

bool sqlite_util_bind_text(sqlite3_stmt *st, int index, std::string_view text) {
    return sqlite3_bind_text(st, index, text.data(), (int)text.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::optional<std::string> sqlite_util_column_text(sqlite3_stmt *st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        return std::nullopt;
    const unsigned char *text = sqlite3_column_text(st, col);
    if (!text)
        return std::string();
    return std::string(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(st, col));
}

// ---- opening ----

namespace {

// True when SQLite's quick check finds every page readable and in order; why
// receives its first complaint otherwise. Only reads.
bool pages_sound(sqlite3 *db, std::string *why) {
    SqliteStmtPtr st = sqlite_util_prepare(db, "PRAGMA quick_check(1);");
    if (!st) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    std::optional<std::string> verdict = sqlite_util_column_text(st.get(), 0);
    if (verdict && *verdict == "ok")
        return true;
    *why = "the file is damaged (" + verdict.value_or("no verdict") + ")";
    return false;
}

}  // namespace

SqliteDbPtr sqlite_util_open(const std::string &path, std::string *err, bool check_pages) {
    if (path.empty()) {
        set_err(err, "Failed to determine database path");
        return nullptr;
    }
    std::string dir = parent_of(path);
    if (!dir.empty() && mkdir_recursive_path(dir.c_str(), 0700) != 0)
        LOG_WARN("Failed to create directory %s: %s", dir.c_str(), strerror(errno));

    bool exists = false;
    if (check_existing_file(path, &exists, err) != 0)
        return nullptr;
    if (!exists && create_private_file(path, err) != 0)
        return nullptr;

    // SQLite resolves every link in the name before it opens anything. With
    // NOFOLLOW it refuses a name that holds one instead, so a link planted
    // after the checks above still cannot redirect it; the folder is named by
    // its real path, since links above the file (a home on another volume, a
    // folder the user chose) are not ours to refuse.
    std::string open_path = real_folder_path(path);
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(open_path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    SqliteDbPtr db(raw);
    if (rc != SQLITE_OK) {
        set_err(err, "Failed to open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        return nullptr;
    }
    // Before anything that could write: two processes opening a new file at
    // once wait for each other instead of failing.
    sqlite3_busy_timeout(db.get(), SQLITE_UTIL_BUSY_TIMEOUT_MS);
    LOG_DEBUG("[Storage] SQLite busy timeout set to %d ms for %s", SQLITE_UTIL_BUSY_TIMEOUT_MS, path.c_str());

    // One read of the schema tells a damaged file from a good one before the
    // journal mode is switched.
    std::string why;
    if (sqlite_util_exec(db.get(), "SELECT count(*) FROM sqlite_master;", &why) != 0) {
        set_err(err, "Failed to open database " + path + ": " + why + "; the file was left unchanged");
        return nullptr;
    }
    if (exists && check_pages && !pages_sound(db.get(), &why)) {
        set_err(err, "Failed to open database " + path + ": " + why + "; the file was left unchanged");
        return nullptr;
    }
    if (sqlite_util_exec(db.get(), "PRAGMA journal_mode=WAL;", &why) != 0)
        LOG_WARN("Failed to enable WAL mode: %s", why.c_str());
    if (sqlite_util_exec(db.get(), "PRAGMA synchronous=NORMAL;", &why) != 0)
        LOG_WARN("Failed to set synchronous mode: %s", why.c_str());
    return db;
}

// ---- settings and time ----

int sqlite_util_env_limit(const char *name, int def) {
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    bool digits_only = true;
    for (const char *c = v; *c; ++c)
        if (*c < '0' || *c > '9')
            digits_only = false;
    if (!digits_only || errno != 0 || *end != '\0' || n < 0 || n > INT_MAX) {
        LOG_WARN("Invalid value for %s: '%s', using default %d", name, v, def);
        return def;
    }
    return (int)n;
}

int64_t sqlite_util_now() { return (int64_t)time(nullptr); }

int64_t sqlite_util_file_size(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

// ---- retention ----

int sqlite_util_rotate_by_age(sqlite3 *db, const SqliteRetention &r, int days) {
    if (!db || days < 0)
        return -1;
    if (days == 0)
        return 0;
    const std::string sql = std::string("DELETE FROM ") + r.table + " WHERE " + r.time_column + " < ?;";
    SqliteStmtPtr st = sqlite_util_prepare(db, sql.c_str());
    if (!st)
        return -1;
    sqlite3_bind_int64(st.get(), 1, sqlite_util_now() - (int64_t)days * 86400);
    int deleted = step_delete(db, st.get(), r.table);
    if (deleted > 0)
        LOG_INFO("%s: deleted %d records older than %d days", r.rotated_log, deleted, days);
    return deleted;
}

int64_t sqlite_util_count_rows(sqlite3 *db, const char *table) {
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table + ";";
    SqliteStmtPtr st = sqlite_util_prepare(db, sql.c_str());
    if (!st)
        return -1;
    if (sqlite3_step(st.get()) != SQLITE_ROW) {
        LOG_ERROR("[Storage] Failed to count the rows of %s: %s", table, sqlite3_errmsg(db));
        return -1;
    }
    return sqlite3_column_int64(st.get(), 0);
}

int sqlite_util_rotate_by_count(sqlite3 *db, const SqliteRetention &r, int max_records) {
    if (!db || max_records < 0)
        return -1;
    if (max_records == 0)
        return 0;
    int64_t n = sqlite_util_count_rows(db, r.table);
    if (n < 0)
        return -1;
    if (n <= max_records)
        return 0;
    // id breaks ties: a busy session writes many rows within one second.
    const std::string sql = std::string("DELETE FROM ") + r.table + " WHERE id NOT IN (SELECT id FROM " + r.table +
                            " ORDER BY " + r.time_column + " DESC, id DESC LIMIT ?);";
    SqliteStmtPtr st = sqlite_util_prepare(db, sql.c_str());
    if (!st)
        return -1;
    sqlite3_bind_int(st.get(), 1, max_records);
    int deleted = step_delete(db, st.get(), r.table);
    if (deleted > 0)
        LOG_INFO("%s: deleted %d records, keeping %d most recent", r.rotated_log, deleted, max_records);
    return deleted;
}

int sqlite_util_vacuum(sqlite3 *db, const SqliteRetention &r) {
    std::string why;
    if (sqlite_util_exec(db, "VACUUM;", &why) != 0) {
        LOG_ERROR("Failed to vacuum database: %s", why.c_str());
        return -1;
    }
    LOG_INFO("%s", r.vacuumed_log);
    return 0;
}

int sqlite_util_rotate(sqlite3 *db, std::mutex &mutex, const SqliteRetention &r,
                       const SqliteRetentionLimits &limits) {
    if (!db)
        return -1;
    int64_t total = 0;
    if (limits.max_days > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = sqlite_util_rotate_by_age(db, r, limits.max_days);
        if (n < 0)
            return -1;
        total += n;
    }
    if (limits.max_records > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = sqlite_util_rotate_by_count(db, r, limits.max_records);
        if (n < 0)
            return -1;
        total += n;
    }
    if (limits.max_bytes > 0) {
        int64_t size = sqlite_util_file_size(limits.path);
        if (size > limits.max_bytes) {
            LOG_WARN("Database size (%ld bytes) exceeds maximum (%ld bytes)", (long)size, (long)limits.max_bytes);
            std::lock_guard<std::mutex> lock(mutex);
            int64_t n = sqlite_util_count_rows(db, r.table);
            if (n > 0 && 3 * n >= 4) {
                int deleted = sqlite_util_rotate_by_count(db, r, (int)std::min<int64_t>(3 * n / 4, INT_MAX));
                if (deleted > 0)
                    total += deleted;
            }
        }
    }
    if (total > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sqlite_util_vacuum(db, r);
        }
        LOG_INFO("%s: deleted %d total records", r.completed_log, (int)std::min<int64_t>(total, INT_MAX));
    }
    return (int)std::min<int64_t>(total, INT_MAX);
}
