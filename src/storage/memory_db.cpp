/*
 * Keeps memory cards in a SQLite file and answers store, recall and search calls over them.
 * Opening goes through the shared sqlite_util opener, then applies the schema, the FTS index with
 * its triggers, and a version row. Every handle operation takes the handle's own mutex for its
 * whole run and records a failure in the handle's error text. Searches turn the caller's text into
 * an FTS5 query when the FTS table exists and fall back to an escaped LIKE scan when it does not.
 * A process-wide handle is opened at most once per clean-up, under its own mutex, and the global
 * read functions turn its cards into plain facts.
 */
#include "storage/memory_db.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "util/file_utils.hpp"
#include "util/logger.hpp"

namespace {

// The stored kind integer is an index into this table, in the same order as MemoryKind, so
// reordering it would change the meaning of every row already written.
constexpr const char *k_kind_names[] = {"fact", "preference", "event", "profile", "relationship", "goal"};
// Index 3, "retracts", is the literal 3 that the SQL filters below test for.
constexpr const char *k_relation_names[] = {"sets", "updates", "extends", "retracts"};

// Every statement uses IF NOT EXISTS, so the batch runs on each open and leaves an existing file's
// tables and indexes as they are. The entity and (entity, slot) indexes serve the entity read and
// the current-card lookup.
constexpr const char k_base_schema[] =
    "CREATE TABLE IF NOT EXISTS memories (    id INTEGER PRIMARY KEY AUTOINCREMENT,    entity TEXT NOT NULL,"
    "    slot TEXT NOT NULL,    value TEXT NOT NULL,    kind INTEGER NOT NULL DEFAULT 0,"
    "    relation INTEGER NOT NULL DEFAULT 0,    timestamp TEXT NOT NULL,"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_memories_entity ON memories(entity);"
    "CREATE INDEX IF NOT EXISTS idx_memories_entity_slot ON memories(entity, slot);"
    "CREATE INDEX IF NOT EXISTS idx_memories_timestamp ON memories(timestamp);"
    "CREATE TABLE IF NOT EXISTS memory_metadata (    key TEXT PRIMARY KEY,    value TEXT NOT NULL);";

// The FTS row's rowid is the card's id, set by the insert trigger, which is what the search join
// relies on. There is no update trigger: cards are only inserted or deleted.
constexpr const char k_fts_schema[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(    content,    entity,    slot,"
    "    content_rowid=rowid);"
    "CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN"
    "    INSERT INTO memories_fts(rowid, content, entity, slot)    VALUES (new.id, new.value, new.entity, new.slot);"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS memories_fts_delete AFTER DELETE ON memories BEGIN"
    "    DELETE FROM memories_fts WHERE rowid = old.id;END;";

// The FTS 'delete' command only works on contentless or external-content
// tables; on this ordinary one it made every DELETE FROM memories fail. Files
// made before carry that trigger, so it is replaced, not kept; only then, so
// that opening a sound file writes nothing to it.
constexpr const char k_sql_old_delete_trigger[] =
    "SELECT 1 FROM sqlite_master WHERE type='trigger' AND name='memories_fts_delete' AND sql LIKE '%''delete''%';";
// Runs only when k_sql_old_delete_trigger found the old trigger. The CREATE has no IF NOT EXISTS
// because the DROP has just removed the old one.
constexpr const char k_replace_delete_trigger[] =
    "DROP TRIGGER IF EXISTS memories_fts_delete;"
    "CREATE TRIGGER memories_fts_delete AFTER DELETE ON memories BEGIN"
    "    DELETE FROM memories_fts WHERE rowid = old.id;END;";

// OR IGNORE keeps a version row that is already there, so this writes only on a file that lacks
// one.
constexpr const char k_schema_version[] =
    "INSERT OR IGNORE INTO memory_metadata (key, value) VALUES ('schema_version', '1');";

// A card is hidden when it is itself a retraction or a later card for the
// same entity and slot retracts it.
#define MEMORY_DB_VALID_FILTER                                                                                 \
    "  AND NOT EXISTS (       SELECT 1 FROM memories m2       WHERE m2.entity = m.entity         AND m2.slot = " \
    "m.slot         AND m2.relation = 3         AND m2.id > m.id   ) "

// The six placeholders are bound in this order by both memory_db_store and memory_db_store_batch.
constexpr const char k_sql_insert[] =
    "INSERT INTO memories (entity, slot, value, kind, relation, timestamp) VALUES (?, ?, ?, ?, ?, ?);";
// Newest by id, not by timestamp: timestamps have one-second resolution, while ids grow with each
// insert. A retraction is returned here too, and the caller checks column 5 for it.
constexpr const char k_sql_current[] =
    "SELECT id, entity, slot, value, kind, relation, timestamp FROM memories WHERE entity = ? AND slot = ? "
    "ORDER BY id DESC LIMIT 1;";
// Drops retraction cards and every card that a later retraction of the same pair hides. For
// example, with id 1 sets, id 2 retracts and id 3 sets, only id 3 is returned. Older cards that no
// retraction follows are all returned, newest first.
constexpr const char k_sql_entity[] =
    "SELECT m.id, m.entity, m.slot, m.value, m.kind, m.relation, m.timestamp FROM memories m WHERE m.entity = ? "
    "  AND m.relation != 3 " MEMORY_DB_VALID_FILTER "ORDER BY m.id DESC;";
// Checked on every search, so a file whose FTS schema could not be created still answers through
// the LIKE query.
constexpr const char k_sql_has_fts[] = "SELECT name FROM sqlite_master WHERE type='table' AND name='memories_fts';";
// FTS5 rank sorts ascending, best match first. It comes back as column 7, which read_card stores
// as the score. Placeholder 1 is the query and placeholder 2 is the limit.
constexpr const char k_sql_fts_search[] =
    "SELECT m.id, m.entity, m.slot, m.value, m.kind, m.relation, m.timestamp,       rank as score "
    "FROM memories_fts JOIN memories m ON memories_fts.rowid = m.id WHERE memories_fts MATCH ? "
    "  AND m.relation != 3 " MEMORY_DB_VALID_FILTER "ORDER BY rank LIMIT ?;";
// LIKE wildcards in the query are escaped: a search for "100%" or "a_b" means
// those characters, not "anything".
constexpr const char k_sql_like_search[] =
    "SELECT id, entity, slot, value, kind, relation, timestamp, 0.0 as score FROM memories m "
    "WHERE (value LIKE ? ESCAPE '\\' OR entity LIKE ? ESCAPE '\\' OR slot LIKE ? ESCAPE '\\') "
    "  AND relation != 3 " MEMORY_DB_VALID_FILTER "ORDER BY id DESC LIMIT ?;";

// The process-wide handle: created once, its outcome remembered.
std::mutex g_global_mutex;
// Set only by memory_db_init_global and cleared by memory_db_cleanup_global, both under
// g_global_mutex.
std::shared_ptr<MemoryDB> g_global;
// Once true, memory_db_init_global returns g_global_result without trying again, even after a
// failure, until the clean-up resets it.
bool g_global_tried = false;
int g_global_result = -1;

// The format attribute lets the compiler check the arguments against the printf-style format.
void set_error(MemoryDB *db, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(MemoryDB *db, const char *fmt, ...) {
    // One byte past MEMORY_DB_MAX_ERROR for the terminator; vsnprintf cuts a longer message to 511
    // bytes. Every caller here already holds db->mutex, which guards db->error.
    char buf[MEMORY_DB_MAX_ERROR + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    db->error = buf;
}

// Gives a message even when the handle has no connection, so the error text always has a cause.
const char *sqlite_msg(MemoryDB *db) { return db->db ? sqlite3_errmsg(db->db.get()) : "no connection"; }

SqliteStmtPtr prepare(MemoryDB *db, const char *sql) { return sqlite_util_prepare(db->db.get(), sql); }

bool bind_text(sqlite3_stmt *st, int index, std::string_view text) { return sqlite_util_bind_text(st, index, text); }

// A NULL column reads as an empty string.
std::string column_text(sqlite3_stmt *st, int col) { return sqlite_util_column_text(st, col).value_or(""); }

// The columns follow the SELECT lists above: id, entity, slot, value, kind, relation, timestamp,
// and score only for searches. Integers outside the name tables become "fact" or "sets".
MemoryCard read_card(sqlite3_stmt *st, bool with_score) {
    MemoryCard c;
    c.id = sqlite3_column_int64(st, 0);
    c.entity = column_text(st, 1);
    c.slot = column_text(st, 2);
    c.value = column_text(st, 3);
    c.kind = memory_db_kind_to_string(sqlite3_column_int(st, 4));
    c.relation = memory_db_relation_to_string(sqlite3_column_int(st, 5));
    c.timestamp = column_text(st, 6);
    if (with_score)
        c.score = sqlite3_column_double(st, 7);
    return c;
}

// Steps a prepared read to its end, collecting every row; false on a failed
// step (error text set).
bool collect_cards(MemoryDB *db, sqlite3_stmt *st, bool with_score, std::vector<MemoryCard> *out, const char *what) {
    // Stops at the first step that is neither a row nor done. Cards pushed before the failure stay
    // in *out, and the callers then discard them.
    for (;;) {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW) {
            set_error(db, "%s failed: %s", what, sqlite_msg(db));
            return false;
        }
        out->push_back(read_card(st, with_score));
    }
}

// Second resolution in UTC; the formatted text is 20 characters, which fits in buf.
std::string utc_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm_utc{};
    gmtime_r(&now, &tm_utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
    return buf;
}

// The precedence is explicit path, then VORNIX_MEMORY_PATH, then memory.db in the data directory.
// An empty result means no path, and memory_db_init_global treats that as failure.
std::string default_global_path(const char *path) {
    if (path && *path)
        return path;
    const char *env = std::getenv("VORNIX_MEMORY_PATH");
    if (env && *env)
        return env;
    std::string out;
    if (data_dir_file_path(&out, "memory.db") != 0)
        return std::string();
    return out;
}

// ---- FTS5 query text ----

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters and digits, counting every byte of a multi-byte UTF-8 character as
// a letter (the tokenizer keeps most of them).
bool is_word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

// False for text made only of punctuation or stars, such as "*" or "--"; such words are dropped
// from the query.
bool has_searchable(std::string_view s) {
    for (char c : s)
        if (is_word_byte((unsigned char)c))
            return true;
    return false;
}

// FTS5 escapes a quote inside a string by doubling it. For example, a"b becomes "a""b".
std::string quote_phrase(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// One word as a phrase; empty when nothing in it can match.
std::string word_term(std::string_view word) {
    // Trailing stars are stripped and remembered. For example, "foo**" becomes the phrase "foo"*.
    bool starred = false;
    while (!word.empty() && word.back() == '*') {
        word.remove_suffix(1);
        starred = true;
    }
    if (!has_searchable(word))
        return std::string();
    // A word holding "*", ":" or "^" gets no automatic prefix star. "foo" becomes "foo"*, "c++"
    // stays "c++" because it ends in '+', and "a:b" stays "a:b".
    bool plain = word.find_first_of("*:^") == std::string_view::npos;
    bool prefix = starred || (plain && is_word_byte((unsigned char)word.back()));
    return quote_phrase(word) + (prefix ? "*" : "");
}

// Only the all-capital forms count as operator candidates.
bool is_operator(std::string_view w) { return w == "AND" || w == "OR" || w == "NOT"; }

// Expects b in lower case; only a is lowered before comparing.
bool iequals(std::string_view a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower((unsigned char)a[i]) != b[i])
            return false;
    return true;
}

// op marks a capital AND, OR or NOT whose text is the bare word. The assembly in
// memory_db_fts_query decides whether it stays an operator.
struct QueryItem {
    bool op;
    std::string text;
};

// Sorts one raw word into an operator candidate, a column-restricted term or a plain term.
void add_word(std::vector<QueryItem> *items, std::string_view word) {
    if (is_operator(word)) {
        items->push_back({true, std::string(word)});
        return;
    }
    // Lower- or mixed-case operator words become quoted phrases with no prefix star, so "and" does
    // not widen to and*.
    if (iequals(word, "and") || iequals(word, "or") || iequals(word, "not")) {
        items->push_back({false, quote_phrase(word)});
        return;
    }
    size_t colon = word.find(':');
    // A leading colon, as in ":x", is no column prefix. Column names match in any case, and the
    // output uses the lower-case name: "Entity:user" becomes entity : "user"*. A known column
    // followed by nothing searchable drops the whole word.
    if (colon != std::string_view::npos && colon > 0) {
        std::string_view column = word.substr(0, colon);
        for (const char *known : {"content", "entity", "slot"}) {
            if (!iequals(column, known))
                continue;
            std::string term = word_term(word.substr(colon + 1));
            if (!term.empty())
                items->push_back({false, std::string(known) + " : " + term});
            return;
        }
    }
    // An unknown prefix such as "foo:bar" stays one word and, since it holds ':', gets no prefix
    // star.
    std::string term = word_term(word);
    if (!term.empty())
        items->push_back({false, std::move(term)});
}

// Keeps only entity, slot and value from each card, in the same order.
std::vector<MemoryFact> to_facts(const std::vector<MemoryCard> &cards) {
    std::vector<MemoryFact> out;
    out.reserve(cards.size());
    for (const MemoryCard &c : cards)
        out.push_back({c.entity, c.slot, c.value});
    return out;
}

}  // namespace

// ---- kinds and relations ----

const char *memory_db_kind_to_string(int kind) {
    // Out-of-range integers, negative ones included, read as "fact" instead of indexing past the
    // table.
    if (kind < 0 || kind >= (int)(sizeof k_kind_names / sizeof k_kind_names[0]))
        return "fact";
    return k_kind_names[kind];
}

// A null or unknown name gives 0, the same as "fact", so callers cannot tell an unknown name apart
// from "fact".
int memory_db_string_to_kind(const char *name) {
    if (!name)
        return 0;
    for (int i = 0; i < (int)(sizeof k_kind_names / sizeof k_kind_names[0]); i++)
        if (std::strcmp(name, k_kind_names[i]) == 0)
            return i;
    return 0;
}

// Out-of-range integers read as "sets".
const char *memory_db_relation_to_string(int relation) {
    if (relation < 0 || relation >= (int)(sizeof k_relation_names / sizeof k_relation_names[0]))
        return "sets";
    return k_relation_names[relation];
}

// A null or unknown name gives 0, the same as "sets".
int memory_db_string_to_relation(const char *name) {
    if (!name)
        return 0;
    for (int i = 0; i < (int)(sizeof k_relation_names / sizeof k_relation_names[0]); i++)
        if (std::strcmp(name, k_relation_names[i]) == 0)
            return i;
    return 0;
}

// ---- opening ----

namespace {

// True when sql returns a row.
bool has_row(sqlite3 *db, const char *sql) {
    // A statement that fails to prepare counts as no row.
    SqliteStmtPtr st = sqlite_util_prepare(db, sql);
    return st && sqlite3_step(st.get()) == SQLITE_ROW;
}

// memory_db_open, with the opener's refusal in *open_error (when given).
std::shared_ptr<MemoryDB> open_db(const char *path, std::string *open_error) {
    // The checks run in this order: a missing path, no-storage mode, then a path of
    // MEMORY_DB_MAX_PATH bytes or more. Each returns nullptr before any file is touched.
    if (!path || !*path) {
        LOG_ERROR("Memory DB: No database path");
        return nullptr;
    }
    if (data_dir_is_no_storage_mode()) {
        LOG_INFO("[Memory DB] Initialization skipped (VORNIX_NO_STORAGE=1)");
        return nullptr;
    }
    if (std::strlen(path) >= MEMORY_DB_MAX_PATH) {
        LOG_ERROR("Memory DB: Memory path too long (max %d)", (int)MEMORY_DB_MAX_PATH);
        return nullptr;
    }
    // The catch handles allocation failures from make_shared and the string copies.
    try {
        auto db = std::make_shared<MemoryDB>();
        db->path = path;
        // The shared opener makes the file and its folders private, refuses a
        // file that is not a database or has a damaged page (untouched,
        // without -wal/-shm files beside it; the file is small, so reading
        // all of it costs little), and sets WAL with synchronous NORMAL: with WAL, NORMAL
        // syncs at checkpoints instead of at every commit, so a crash cannot
        // corrupt the file and compaction's cards do not each wait for the disk.
        std::string err;
        db->db = sqlite_util_open(db->path, &err, /*check_pages=*/true);
        if (!db->db) {
            LOG_ERROR("Memory DB: Cannot use %s", path);
            if (open_error)
                *open_error = err;
            return nullptr;
        }
        // raw is only borrowed and stays owned by db->db.
        sqlite3 *raw = db->db.get();
        // A failure here is only warned about and the open goes on.
        if (sqlite_util_exec(raw, "PRAGMA foreign_keys = ON;", &err) != 0)
            LOG_WARN("Memory DB: Failed to enable foreign keys: %s", err.c_str());
        // Without the base tables the handle is useless, so returning drops db and closes the
        // connection.
        if (sqlite_util_exec(raw, k_base_schema, &err) != 0) {
            LOG_ERROR("Memory DB: Failed to create base schema (%s): %s", path, err.c_str());
            return nullptr;
        }
        // An FTS failure is only a warning, because memory_db_search falls back to LIKE when
        // memories_fts is absent. The trigger replacement is tried only when the FTS schema
        // succeeded.
        if (sqlite_util_exec(raw, k_fts_schema, &err) != 0)
            LOG_WARN("Memory DB: Failed to create FTS schema (FTS5 may not be available): %s", err.c_str());
        else if (has_row(raw, k_sql_old_delete_trigger) &&
                 sqlite_util_exec(raw, k_replace_delete_trigger, &err) != 0)
            LOG_WARN("Memory DB: Failed to replace the FTS delete trigger: %s", err.c_str());
        // A missing version row is only warned about and does not fail the open.
        if (sqlite_util_exec(raw, k_schema_version, &err) != 0)
            LOG_WARN("Memory DB: Failed to record schema version: %s", err.c_str());

        // Prepared without the shared helper: without the extension the
        // function is unknown, which is the usual answer, not an error to log.
        sqlite3_stmt *probe = nullptr;
        // The return code is ignored: on failure probe stays null, vec is empty, and the else
        // branch logs. The answer is only logged and never stored on the handle.
        sqlite3_prepare_v2(raw, "SELECT vector_version()", -1, &probe, nullptr);
        SqliteStmtPtr vec(probe);
        if (vec && sqlite3_step(vec.get()) == SQLITE_ROW)
            LOG_DEBUG("Memory DB: sqlite-vector extension available (version: %s)",
                      column_text(vec.get(), 0).c_str());
        else
            LOG_DEBUG("Memory DB: sqlite-vector extension not available");

        LOG_INFO("Memory DB: Opened %s", path);
        return db;
    } catch (const std::exception &e) {
        LOG_ERROR("Memory DB: Failed to open %s: %s", path, e.what());
        return nullptr;
    }
}

}  // namespace

// Passes no error slot, so the opener's refusal is logged but not handed back.
std::shared_ptr<MemoryDB> memory_db_open(const char *path) { return open_db(path, nullptr); }

// Taking the shared_ptr by value and resetting it drops only this owner's reference.
void memory_db_close(std::shared_ptr<MemoryDB> db) { db.reset(); }

// Returns a copy made under the handle's mutex, so the text cannot change while it is being read.
std::string memory_db_last_error(MemoryDB *db) {
    if (!db)
        return "Memory DB not initialized";
    std::lock_guard<std::mutex> lock(db->mutex);
    return db->error.empty() ? std::string("Unknown error") : db->error;
}

// The lock is held through the whole open, so concurrent callers wait and then see the remembered
// result. A failure in no-storage mode is remembered as well.
int memory_db_init_global(const char *path) {
    std::lock_guard<std::mutex> lock(g_global_mutex);
    if (g_global_tried)
        return g_global_result;
    g_global_tried = true;
    if (data_dir_is_no_storage_mode()) {
        LOG_INFO("[Memory DB] Initialization skipped (VORNIX_NO_STORAGE=1)");
        g_global_result = -1;
        return -1;
    }
    std::string resolved;
    try {
        // Building the path can throw on allocation; that is treated the same as having no path.
        resolved = default_global_path(path);
    } catch (const std::exception &) {
        resolved.clear();
    }
    if (resolved.empty()) {
        LOG_ERROR("Memory DB: Failed to determine database path");
        g_global_result = -1;
        return -1;
    }
    std::string why;
    // why is filled only when the opener refused the file, so the stderr line appears for that
    // cause and for no other failure.
    g_global = open_db(resolved.c_str(), &why);
    // A file that is damaged or not a database is the user's to look at: it is
    // named, and left as it was.
    if (!g_global && !why.empty())
        fprintf(stderr, "vornix: %s; memory is off\n", why.c_str());
    g_global_result = g_global ? 0 : -1;
    return g_global_result;
}

// Hands out a copy, so the connection stays alive for the caller even if a clean-up runs
// afterwards.
std::shared_ptr<MemoryDB> memory_db_get_global() {
    std::lock_guard<std::mutex> lock(g_global_mutex);
    return g_global;
}

// The handle is moved out under the lock and destroyed when old leaves scope, after the lock is
// released. The reset flags let the next memory_db_init_global try again.
void memory_db_cleanup_global() {
    std::shared_ptr<MemoryDB> old;
    {
        std::lock_guard<std::mutex> lock(g_global_mutex);
        if (g_global)
            LOG_INFO("Memory DB: Closing database");
        old = std::move(g_global);
        g_global_tried = false;
        g_global_result = -1;
    }
    // The connection closes here, outside the lock, or later with the last
    // caller still holding it.
}

// A non-empty path gives a fresh handle that is not shared with the global one. Without a path,
// the global is opened on demand from the default path.
std::shared_ptr<MemoryDB> memory_db_open_for_path(const char *path) {
    if (path && *path)
        return memory_db_open(path);
    if (memory_db_init_global(nullptr) != 0)
        return nullptr;
    return memory_db_get_global();
}

// ---- reads and writes ----

int64_t memory_db_store(MemoryDB *db, const char *entity, const char *slot, const char *value, int kind,
                        int relation) {
    // A null handle returns -1 with no error text, since there is nowhere to record it.
    if (!db)
        return -1;
    std::lock_guard<std::mutex> lock(db->mutex);
    // entity and slot must be non-empty; value must only be non-null, so an empty value is stored.
    if (!entity || !*entity || !slot || !*slot || !value) {
        set_error(db, "Invalid parameters");
        return -1;
    }
    if (!db->db) {
        set_error(db, "Database not open");
        return -1;
    }
    try {
        SqliteStmtPtr st = prepare(db, k_sql_insert);
        if (!st) {
            set_error(db, "Failed to prepare insert: %s", sqlite_msg(db));
            return -1;
        }
        // The timestamp is taken from this process's clock at insert time, not from the caller.
        std::string ts = utc_timestamp();
        if (!bind_text(st.get(), 1, entity) || !bind_text(st.get(), 2, slot) || !bind_text(st.get(), 3, value) ||
            sqlite3_bind_int(st.get(), 4, kind) != SQLITE_OK || sqlite3_bind_int(st.get(), 5, relation) != SQLITE_OK ||
            !bind_text(st.get(), 6, ts)) {
            set_error(db, "Failed to bind insert: %s", sqlite_msg(db));
            return -1;
        }
        if (sqlite3_step(st.get()) != SQLITE_DONE) {
            set_error(db, "Failed to insert memory: %s", sqlite_msg(db));
            return -1;
        }
        // Read while db->mutex is still held, so no other thread can insert through this handle
        // before the id is read.
        return sqlite3_last_insert_rowid(db->db.get());
    } catch (const std::exception &e) {
        set_error(db, "%s", e.what());
        return -1;
    }
}

std::vector<int64_t> memory_db_store_batch(MemoryDB *db, const std::vector<MemoryNewCard> &cards) {
    std::vector<int64_t> ids;
    // An empty list returns before taking the lock or touching the database.
    if (!db || cards.empty())
        return ids;
    std::lock_guard<std::mutex> lock(db->mutex);
    if (!db->db) {
        set_error(db, "Database not open");
        return ids;
    }
    try {
        ids.reserve(cards.size());
        SqliteStmtPtr st = prepare(db, k_sql_insert);
        if (!st) {
            set_error(db, "Failed to prepare insert: %s", sqlite_msg(db));
            return ids;
        }
        std::string err;
        // IMMEDIATE takes the write lock at once, so the batch does not fail partway on a lock
        // upgrade. One transaction means one sync for all cards.
        if (sqlite_util_exec(db->db.get(), "BEGIN IMMEDIATE;", &err) != 0) {
            set_error(db, "Failed to begin transaction: %s", err.c_str());
            return ids;
        }
        // Every card in the batch shares one timestamp.
        const std::string ts = utc_timestamp();
        for (const MemoryNewCard &c : cards) {
            // Reset and clear before each card, so a failed step or the previous card's values
            // never carry into the next.
            sqlite3_reset(st.get());
            sqlite3_clear_bindings(st.get());
            // A card without entity or slot gets -1 without any error text, and the rest of the
            // batch goes on.
            if (c.entity.empty() || c.slot.empty()) {
                ids.push_back(-1);
                continue;
            }
            // The && chain stops at the first failing bind or step, and the card's id becomes -1.
            bool ok = bind_text(st.get(), 1, c.entity) && bind_text(st.get(), 2, c.slot) &&
                      bind_text(st.get(), 3, c.value) && sqlite3_bind_int(st.get(), 4, c.kind) == SQLITE_OK &&
                      sqlite3_bind_int(st.get(), 5, c.relation) == SQLITE_OK && bind_text(st.get(), 6, ts) &&
                      sqlite3_step(st.get()) == SQLITE_DONE;
            ids.push_back(ok ? sqlite3_last_insert_rowid(db->db.get()) : -1);
            if (!ok)
                set_error(db, "Failed to insert memory: %s", sqlite_msg(db));
        }
        st.reset();
        // If the commit fails, the batch is rolled back and every card reports -1. For example,
        // three cards give {-1, -1, -1}, even those whose step succeeded.
        if (sqlite_util_exec(db->db.get(), "COMMIT;", &err) != 0) {
            set_error(db, "Failed to commit memories: %s", err.c_str());
            sqlite_util_exec(db->db.get(), "ROLLBACK;", nullptr);
            return std::vector<int64_t>(cards.size(), -1);
        }
        return ids;
    } catch (const std::exception &e) {
        set_error(db, "%s", e.what());
        sqlite_util_exec(db->db.get(), "ROLLBACK;", nullptr);
        return std::vector<int64_t>(cards.size(), -1);
    }
}

// *failed is reset first, so callers can tell "no current card" (nullopt, false) from a failed
// read (nullopt, true). A null handle counts as failure.
std::optional<MemoryCard> memory_db_get_current(MemoryDB *db, const char *entity, const char *slot, bool *failed) {
    if (failed)
        *failed = false;
    auto fail = [&]() -> std::optional<MemoryCard> {
        if (failed)
            *failed = true;
        return std::nullopt;
    };
    if (!db)
        return fail();
    std::lock_guard<std::mutex> lock(db->mutex);
    if (!entity || !slot) {
        set_error(db, "Invalid parameters");
        return fail();
    }
    if (!db->db) {
        set_error(db, "Database not open");
        return fail();
    }
    try {
        SqliteStmtPtr st = prepare(db, k_sql_current);
        if (!st) {
            set_error(db, "Failed to prepare recall: %s", sqlite_msg(db));
            return fail();
        }
        if (!bind_text(st.get(), 1, entity) || !bind_text(st.get(), 2, slot)) {
            set_error(db, "Failed to bind recall: %s", sqlite_msg(db));
            return fail();
        }
        int rc = sqlite3_step(st.get());
        // No card for the pair is not a failure.
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW) {
            set_error(db, "Recall failed: %s", sqlite_msg(db));
            return fail();
        }
        // A retraction as the newest card means the pair has no current value, which is also not a
        // failure.
        if (sqlite3_column_int(st.get(), 5) == MEMORY_RELATION_RETRACTS)
            return std::nullopt;
        return read_card(st.get(), false);
    } catch (const std::exception &e) {
        set_error(db, "%s", e.what());
        return fail();
    }
}

// A null handle gives nullopt with no error text.
std::optional<std::vector<MemoryCard>> memory_db_get_entity_memories(MemoryDB *db, const char *entity) {
    if (!db)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(db->mutex);
    if (!entity || !db->db) {
        set_error(db, !entity ? "Invalid parameters" : "Database not open");
        return std::nullopt;
    }
    try {
        SqliteStmtPtr st = prepare(db, k_sql_entity);
        // A failed prepare and a failed bind share one message.
        if (!st || !bind_text(st.get(), 1, entity)) {
            set_error(db, "Failed to prepare entity query: %s", sqlite_msg(db));
            return std::nullopt;
        }
        std::vector<MemoryCard> out;
        if (!collect_cards(db, st.get(), false, &out, "Entity query"))
            return std::nullopt;
        return out;
    } catch (const std::exception &e) {
        set_error(db, "%s", e.what());
        return std::nullopt;
    }
}

// Works in two passes: the text is split into items, then the items are joined, with operators
// kept only where they stand between terms. For example, `Vim OR "dark mode" and` gives items
// "Vim"*, OR, "dark mode" and "and", which join to "Vim"* OR "dark mode" "and".
std::string memory_db_fts_query(const std::string &query) {
    std::vector<QueryItem> items;
    size_t i = 0;
    const size_t n = query.size();
    while (i < n) {
        if (is_blank(query[i])) {
            i++;
            continue;
        }
        // A closed quote makes its inner text one phrase, kept as written and without a prefix
        // star. A phrase with nothing searchable in it is dropped.
        if (query[i] == '"') {
            size_t close = query.find('"', i + 1);
            if (close != std::string::npos) {
                std::string_view inner(query.data() + i + 1, close - i - 1);
                if (has_searchable(inner))
                    items.push_back({false, quote_phrase(inner)});
                i = close + 1;
                continue;
            }
        }
        // A word runs to the next blank, or to a quote that opens a closed
        // phrase; an unclosed quote is just a character of its word.
        size_t start = i;
        while (i < n && !is_blank(query[i])) {
            // A quote inside a word ends the word only when a closing quote follows, so foo"bar
            // baz" gives the word foo and then the phrase "bar baz".
            if (query[i] == '"' && i > start && query.find('"', i + 1) != std::string::npos)
                break;
            i++;
        }
        add_word(&items, std::string_view(query.data() + start, i - start));
    }

    // Operators only stand between two terms; anywhere else they are words.
    std::string out;
    // Holds an accepted operator until the next term arrives, so it is written only between two
    // terms.
    std::string pending;
    bool last_was_term = false;
    for (const QueryItem &item : items) {
        // An operator counts only after a term and when none is already pending. "AND x", or a
        // second OR in "a OR OR b", is quoted as a plain word instead.
        if (item.op && last_was_term && pending.empty()) {
            pending = item.text;
            continue;
        }
        const std::string term = item.op ? quote_phrase(item.text) : item.text;
        if (!pending.empty()) {
            out += " " + pending + " ";
            pending.clear();
        } else if (!out.empty()) {
            out += ' ';
        }
        out += term;
        last_was_term = true;
    }
    // An operator with no term after it becomes a word, so "cats AND" gives "cats"* "AND".
    if (!pending.empty())
        out += " " + quote_phrase(pending);
    return out;
}

std::optional<std::vector<MemoryCard>> memory_db_search(MemoryDB *db, const char *query, int limit) {
    if (!db)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(db->mutex);
    if (!query || !db->db) {
        set_error(db, !query ? "Invalid parameters" : "Database not open");
        return std::nullopt;
    }
    try {
        // Looked up on every call, because files opened without FTS5 never have the table.
        bool has_fts = false;
        if (SqliteStmtPtr check = prepare(db, k_sql_has_fts))
            has_fts = sqlite3_step(check.get()) == SQLITE_ROW;

        std::vector<MemoryCard> out;
        SqliteStmtPtr st;
        if (has_fts) {
            std::string fts = memory_db_fts_query(query);
            LOG_DEBUG("Memory DB: search '%s' as FTS query '%s'", query, fts.c_str());
            // Nothing searchable in the text (only "*" or punctuation): no match.
            if (fts.empty())
                return out;
            st = prepare(db, k_sql_fts_search);
            if (!st) {
                set_error(db, "Failed to prepare search: %s", sqlite_msg(db));
                return std::nullopt;
            }
            // limit is bound unchanged; SQLite treats a negative LIMIT as no limit.
            if (!bind_text(st.get(), 1, fts) || sqlite3_bind_int(st.get(), 2, limit) != SQLITE_OK) {
                set_error(db, "Failed to bind search: %s", sqlite_msg(db));
                return std::nullopt;
            }
        } else {
            st = prepare(db, k_sql_like_search);
            if (!st) {
                set_error(db, "Failed to prepare search: %s", sqlite_msg(db));
                return std::nullopt;
            }
            std::string pattern = "%";
            for (char c : std::string_view(query)) {
                if (c == '%' || c == '_' || c == '\\')
                    pattern += '\\';
                pattern += c;
            }
            pattern += '%';
            if (!bind_text(st.get(), 1, pattern) || !bind_text(st.get(), 2, pattern) ||
                !bind_text(st.get(), 3, pattern) || sqlite3_bind_int(st.get(), 4, limit) != SQLITE_OK) {
                set_error(db, "Failed to bind search: %s", sqlite_msg(db));
                return std::nullopt;
            }
        }
        if (!collect_cards(db, st.get(), true, &out, "Search"))
            return std::nullopt;
        return out;
    } catch (const std::exception &e) {
        set_error(db, "%s", e.what());
        return std::nullopt;
    }
}

// ---- reads of the process-wide database for remembered context ----

bool memory_db_global_available() { return memory_db_get_global() != nullptr; }

// The copied shared_ptr keeps the connection open for the whole read even if the clean-up runs
// meanwhile. A failure gives the same empty result as having no facts.
std::vector<MemoryFact> memory_db_global_entity_facts(const char *entity) {
    try {
        std::shared_ptr<MemoryDB> db = memory_db_get_global();
        if (!db)
            return {};
        std::optional<std::vector<MemoryCard>> cards = memory_db_get_entity_memories(db.get(), entity);
        return cards ? to_facts(*cards) : std::vector<MemoryFact>();
    } catch (const std::exception &e) {
        LOG_ERROR("Memory DB: entity read failed: %s", e.what());
        return {};
    }
}

// Unlike the entity read, a failure here is nullopt, which stays distinct from an empty match.
std::optional<std::vector<MemoryFact>> memory_db_global_search_facts(const char *query, int limit) {
    try {
        std::shared_ptr<MemoryDB> db = memory_db_get_global();
        if (!db)
            return std::nullopt;
        std::optional<std::vector<MemoryCard>> cards = memory_db_search(db.get(), query, limit);
        if (!cards)
            return std::nullopt;
        return to_facts(*cards);
    } catch (const std::exception &e) {
        LOG_ERROR("Memory DB: search failed: %s", e.what());
        return std::nullopt;
    }
}
