#pragma once
// The memory database: facts about the user and the project that outlive a
// session, kept as memory cards (entity, slot, value, kind, relation) in
// SQLite with an FTS5 index that triggers keep in step. The model reads and
// writes it through the MemoryStore, MemoryRecall and MemorySearch tools; the
// system prompt and compaction use the same store.
//
// Cards are never updated or deleted: a newer card for the same entity and
// slot supersedes the older one, and a "retracts" card hides the pair.
//
// Thread-safety: every operation on a handle holds the handle's own mutex, so
// tool threads may share one connection. The process-wide handle is created
// and read under a second mutex and handed out as a shared_ptr, so a clean-up
// never pulls the connection from under a caller still using it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite_util.hpp"

inline constexpr size_t MEMORY_DB_MAX_PATH = 4096;
inline constexpr size_t MEMORY_DB_MAX_ERROR = 511;

enum MemoryKind : int {
    MEMORY_KIND_FACT = 0,
    MEMORY_KIND_PREFERENCE = 1,
    MEMORY_KIND_EVENT = 2,
    MEMORY_KIND_PROFILE = 3,
    MEMORY_KIND_RELATIONSHIP = 4,
    MEMORY_KIND_GOAL = 5,
};

enum MemoryRelation : int {
    MEMORY_RELATION_SETS = 0,
    MEMORY_RELATION_UPDATES = 1,
    MEMORY_RELATION_EXTENDS = 2,
    MEMORY_RELATION_RETRACTS = 3,
};

struct MemoryDB {
    SqliteDbPtr db;     // guarded by mutex
    std::string path;
    std::string error;  // last failure, at most MEMORY_DB_MAX_ERROR bytes; guarded by mutex
    std::mutex mutex;
};

struct MemoryCard {
    int64_t id = 0;
    std::string entity;
    std::string slot;
    std::string value;
    std::string kind;      // name, e.g. "preference"
    std::string relation;  // name, e.g. "updates"
    std::string timestamp;  // UTC "%Y-%m-%dT%H:%M:%SZ"
    double score = 0.0;     // searches only: FTS5 rank, lower is better
};

// One remembered fact as the reads below return it.
struct MemoryFact {
    std::string entity;
    std::string slot;
    std::string value;
};

// ---- the process-wide database ----

// Opens the process-wide database once (path, else VORNIX_MEMORY_PATH, else
// memory.db in the data directory) and remembers the outcome until
// memory_db_cleanup_global: 0, or -1 (no-storage mode, path too long, folder
// or open failure). A file the opener refuses (damaged, not a database, a
// link) is named in one line on stderr.
int memory_db_init_global(const char *path);
// The process-wide handle, or nullptr when it is not open.
std::shared_ptr<MemoryDB> memory_db_get_global();
// Drops the process-wide handle (closed once the last user lets go) and
// forgets the remembered outcome.
void memory_db_cleanup_global();
// A new handle for a non-empty path (the caller's alone), else the
// process-wide one; nullptr when that cannot be had.
std::shared_ptr<MemoryDB> memory_db_open_for_path(const char *path);

// ---- one handle ----

// Opens (creating the file 0600 and its folders 0700) and sets up the schema;
// nullptr on failure (logged with the path and cause) and always in
// no-storage mode, which never creates a file. An existing file is read
// whole first: one that is damaged or not a database is refused before
// anything is written, and a sound one is written only when its schema is
// out of date.
std::shared_ptr<MemoryDB> memory_db_open(const char *path);
// Lets go of a handle; the connection closes with its last owner.
void memory_db_close(std::shared_ptr<MemoryDB> db);
// The last failure of the handle: "Memory DB not initialized" for nullptr,
// "Unknown error" when none was recorded.
std::string memory_db_last_error(MemoryDB *db);

// Stores one card; its id, or -1 (error text set).
int64_t memory_db_store(MemoryDB *db, const char *entity, const char *slot, const char *value, int kind,
                        int relation);
// One card to store with memory_db_store_batch.
struct MemoryNewCard {
    std::string entity;
    std::string slot;
    std::string value;
    int kind = MEMORY_KIND_FACT;
    int relation = MEMORY_RELATION_SETS;
};
// Stores the cards in one transaction (one disk sync for all); the id of each,
// -1 for one that failed (the others are still stored). Empty on a failure
// before the first card (error text set).
std::vector<int64_t> memory_db_store_batch(MemoryDB *db, const std::vector<MemoryNewCard> &cards);
// The newest card for the pair, or nullopt when there is none, the newest is a
// retraction, or the read failed (then *failed, when given, is true).
std::optional<MemoryCard> memory_db_get_current(MemoryDB *db, const char *entity, const char *slot,
                                                bool *failed = nullptr);
// Cards matching the query, best first, at most limit; nullopt when the search
// failed (error text set). Model text is made into a safe FTS5 query first
// (memory_db_fts_query), so no input can break the statement or widen it.
std::optional<std::vector<MemoryCard>> memory_db_search(MemoryDB *db, const char *query, int limit);
// Every valid card of the entity, newest first; nullopt on failure.
std::optional<std::vector<MemoryCard>> memory_db_get_entity_memories(MemoryDB *db, const char *entity);

// The FTS5 query for a search text: every word becomes a quoted phrase (inner
// quotes doubled) with a prefix "*" when it ends in a letter or digit or was
// written with a trailing "*"; "..." groups stay phrases; AND, OR and NOT in
// capitals between two terms stay operators; "content:", "entity:" and
// "slot:" before a word restrict it to that column. Words with nothing
// searchable in them ("*") are dropped, so the result may be empty.
std::string memory_db_fts_query(const std::string &query);

const char *memory_db_kind_to_string(int kind);          // unknown: "fact"
int memory_db_string_to_kind(const char *name);          // unknown: 0
const char *memory_db_relation_to_string(int relation);  // unknown: "sets"
int memory_db_string_to_relation(const char *name);      // unknown: 0

// ---- reads of the process-wide database for remembered context ----
// The system prompt's Background Knowledge is built from these. Each may be
// called from any thread and never throws.

// True once the process-wide database is open.
bool memory_db_global_available();
// Every valid fact of the entity, newest first; empty when the database is
// not open or the read failed.
std::vector<MemoryFact> memory_db_global_entity_facts(const char *entity);
// Facts matching the query, best first, at most limit; nullopt when the
// database is not open or the search failed.
std::optional<std::vector<MemoryFact>> memory_db_global_search_facts(const char *query, int limit);
