#include "storage/memory_db.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/memory_injection.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

std::vector<std::string> values_of(const std::vector<MemoryCard> &cards) {
    std::vector<std::string> out;
    for (const MemoryCard &c : cards)
        out.push_back(c.value);
    std::sort(out.begin(), out.end());
    return out;
}

// Runs raw SQL on a handle's connection, as another program touching the file would.
void raw_exec(MemoryDB *db, const char *sql) {
    char *err = nullptr;
    ASSERT_EQ(sqlite3_exec(db->db.get(), sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

class MemoryDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memory_db_cleanup_global();
        db_ = memory_db_open(dir_.file("mem.db").c_str());
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override { memory_db_cleanup_global(); }

    int64_t store(const char *entity, const char *slot, const char *value, int relation = MEMORY_RELATION_SETS,
                  int kind = MEMORY_KIND_FACT) {
        return memory_db_store(db_.get(), entity, slot, value, kind, relation);
    }

    ScopedEnv no_storage_{"VORNIX_NO_STORAGE", nullptr};
    ScopedEnv memory_path_{"VORNIX_MEMORY_PATH", nullptr};
    TempDir dir_;
    std::shared_ptr<MemoryDB> db_;
};

TEST_F(MemoryDbTest, FileIsPrivateAndFoldersAreCreated) {
    std::string path = dir_.file("a/b/memory.db");
    std::shared_ptr<MemoryDB> db = memory_db_open(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir_.file("a/b")), 0700u);
    EXPECT_EQ(mode_of(dir_.file("a")), 0700u);
    ASSERT_GT(memory_db_store(db.get(), "user", "editor", "vim", 0, 0), 0);
    // The WAL file copies the main file's mode.
    if (mode_of(path + "-wal") != 0)
        EXPECT_EQ(mode_of(path + "-wal"), 0600u);
}

TEST_F(MemoryDbTest, NoStorageModeCreatesNothing) {
    ScopedEnv off("VORNIX_NO_STORAGE", "1");
    ScopedEnv data("VORNIX_DATA_DIR", dir_.file("data"));
    EXPECT_EQ(memory_db_open(dir_.file("x.db").c_str()), nullptr);
    EXPECT_EQ(memory_db_init_global(nullptr), -1);
    EXPECT_EQ(memory_db_get_global(), nullptr);
    EXPECT_EQ(mode_of(dir_.file("x.db")), 0u);
    EXPECT_EQ(mode_of(dir_.file("data")), 0u);
}

TEST_F(MemoryDbTest, GlobalUsesEnvPathAndRemembersOutcome) {
    std::string path = dir_.file("env/memory.db");
    ScopedEnv env("VORNIX_MEMORY_PATH", path);
    EXPECT_EQ(memory_db_init_global(nullptr), 0);
    std::shared_ptr<MemoryDB> g = memory_db_get_global();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->path, path);
    EXPECT_EQ(memory_db_init_global(dir_.file("other.db").c_str()), 0);
    EXPECT_EQ(memory_db_get_global(), g);  // opened at most once
    memory_db_cleanup_global();
    EXPECT_EQ(memory_db_get_global(), nullptr);
    // A handle still held keeps working after the clean-up.
    EXPECT_GT(memory_db_store(g.get(), "user", "a", "b", 0, 0), 0);
}

TEST_F(MemoryDbTest, NonDatabaseFileIsRefusedUntouched) {
    std::string path = dir_.file("notes.db");
    write_text_file(path, "these are my notes, not a database\n");
    EXPECT_EQ(memory_db_open(path.c_str()), nullptr);
    EXPECT_EQ(read_text_file(path), "these are my notes, not a database\n");
    EXPECT_EQ(mode_of(path + "-wal"), 0u);
    EXPECT_EQ(memory_db_open(std::string(5000, 'a').c_str()), nullptr);  // path too long
}

// Opening reads the file before it writes anything: a sound file comes back
// byte for byte, a damaged one is refused and kept, and only a file with the
// older delete trigger is changed (to the one that lets cards be deleted).
TEST_F(MemoryDbTest, OpeningWritesOnlyWhatTheFileNeeds) {
    std::string path = dir_.file("cards.db");
    {
        std::shared_ptr<MemoryDB> db = memory_db_open(path.c_str());
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 120; i++)
            ASSERT_GT(memory_db_store(db.get(), "user", ("slot" + std::to_string(i)).c_str(),
                                      std::string(300, (char)('a' + i % 26)).c_str(), 0, 0),
                      0);
    }
    const std::string sound = read_text_file(path);
    EXPECT_NE(memory_db_open(path.c_str()), nullptr);
    EXPECT_TRUE(read_text_file(path) == sound) << "a sound file is not written when opened";

    std::string damaged = sound;
    ASSERT_GT(damaged.size(), 12u * 4096);
    damaged.replace(8 * 4096, 4096, std::string(4096, 'Z'));
    write_text_file(path, damaged);
    EXPECT_EQ(memory_db_open(path.c_str()), nullptr);
    EXPECT_TRUE(read_text_file(path) == damaged) << "a damaged file is left as it was";

    std::string older = dir_.file("older.db");
    {
        std::shared_ptr<MemoryDB> db = memory_db_open(older.c_str());
        ASSERT_NE(db, nullptr);
        raw_exec(db.get(), "DROP TRIGGER memories_fts_delete; CREATE TRIGGER memories_fts_delete AFTER DELETE ON "
                           "memories BEGIN INSERT INTO memories_fts(memories_fts, rowid, content, entity, slot) "
                           "VALUES('delete', old.id, old.value, old.entity, old.slot); END;");
    }
    std::shared_ptr<MemoryDB> db = memory_db_open(older.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_GT(memory_db_store(db.get(), "user", "editor", "helix", 0, 0), 0);
    raw_exec(db.get(), "DELETE FROM memories;");
}

TEST_F(MemoryDbTest, UpdatesSupersedeAndRetractionHidesEveryCard) {
    ASSERT_GT(store("user", "editor", "vim"), 0);
    ASSERT_GT(store("user", "editor", "emacs", MEMORY_RELATION_UPDATES), 0);
    ASSERT_GT(store("user", "shell", "zsh"), 0);

    std::optional<MemoryCard> cur = memory_db_get_current(db_.get(), "user", "editor");
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->value, "emacs");
    EXPECT_EQ(cur->relation, "updates");
    EXPECT_EQ(cur->timestamp.size(), 20u);  // 2024-01-02T03:04:05Z
    EXPECT_EQ(cur->timestamp.back(), 'Z');

    auto listing = memory_db_get_entity_memories(db_.get(), "user");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 3u);
    EXPECT_EQ((*listing)[0].value, "zsh");  // newest first

    ASSERT_GT(store("user", "editor", "", MEMORY_RELATION_RETRACTS), 0);
    bool failed = true;
    EXPECT_FALSE(memory_db_get_current(db_.get(), "user", "editor", &failed));
    EXPECT_FALSE(failed);
    listing = memory_db_get_entity_memories(db_.get(), "user");
    ASSERT_TRUE(listing);
    EXPECT_EQ(values_of(*listing), std::vector<std::string>{"zsh"});
    auto found = memory_db_search(db_.get(), "editor", 10);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());

    // A later card brings the pair back.
    ASSERT_GT(store("user", "editor", "helix"), 0);
    cur = memory_db_get_current(db_.get(), "user", "editor");
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->value, "helix");
}

TEST_F(MemoryDbTest, StoreRefusesMissingFields) {
    EXPECT_EQ(store("", "s", "v"), -1);
    EXPECT_EQ(memory_db_last_error(db_.get()), "Invalid parameters");
    EXPECT_EQ(memory_db_store(db_.get(), "e", nullptr, "v", 0, 0), -1);
    EXPECT_EQ(memory_db_store(nullptr, "e", "s", "v", 0, 0), -1);
    EXPECT_EQ(memory_db_last_error(nullptr), "Memory DB not initialized");
}

TEST(MemoryDbCodes, KindsAndRelations) {
    EXPECT_STREQ(memory_db_kind_to_string(5), "goal");
    EXPECT_STREQ(memory_db_kind_to_string(6), "fact");
    EXPECT_STREQ(memory_db_kind_to_string(-1), "fact");
    EXPECT_EQ(memory_db_string_to_kind("relationship"), 4);
    EXPECT_EQ(memory_db_string_to_kind("nonsense"), 0);
    EXPECT_STREQ(memory_db_relation_to_string(3), "retracts");
    EXPECT_STREQ(memory_db_relation_to_string(9), "sets");
    EXPECT_EQ(memory_db_string_to_relation("extends"), 2);
    EXPECT_EQ(memory_db_string_to_relation(nullptr), 0);
}

TEST(MemoryDbFtsQuery, RewritesIntoQuotedPhrases) {
    struct Case {
        const char *input;
        const char *expected;
    };
    const Case cases[] = {
        {"", ""},
        {"deploy entity:project*", "\"deploy\"* entity : \"project\"*"},
        {"\"exact phrase\" AND build", "\"exact phrase\" AND \"build\"*"},
        {"config.json", "\"config.json\"*"},
        {"foo-bar", "\"foo-bar\"*"},
        {"C++", "\"C++\""},
        {"say \"hi", "\"say\"* \"\"\"hi\"*"},  // unclosed quote: a character of its word
        {"*", ""},
        {"vim*", "\"vim\"*"},
        {"NEAR(a b)", "\"NEAR(a\"* \"b)\""},
        {"foo:bar", "\"foo:bar\""},  // not a column: searched as written
        {"AND vim OR", "\"AND\" \"vim\"* \"OR\""},
        {"vim OR emacs", "\"vim\"* OR \"emacs\"*"},
        {"vim and emacs", "\"vim\"* \"and\" \"emacs\"*"},
        {"a OR AND b", "\"a\"* OR \"AND\" \"b\"*"},
        {"  tabs\tand\nlines ", "\"tabs\"* \"and\" \"lines\"*"},
        {"(unbalanced", "\"(unbalanced\"*"},
        {"^start", "\"^start\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(memory_db_fts_query(c.input), c.expected) << "input: " << c.input;
}

// Text that is FTS5 syntax must be searched as written: it can neither fail
// the search nor match more than its words do.
TEST_F(MemoryDbTest, HostileQueriesNeitherFailNorWiden) {
    ASSERT_GT(store("project.vornix", "config", "settings live in config.json"), 0);
    ASSERT_GT(store("project.vornix", "naming", "use foo-bar style names"), 0);
    ASSERT_GT(store("user", "language", "writes C++ daily"), 0);
    ASSERT_GT(store("user", "editor", "vim with NEAR plugin"), 0);
    ASSERT_GT(store("user", "quote", "she said \"hello there\""), 0);

    struct Case {
        const char *query;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"config.json", {"settings live in config.json"}},
        {"foo-bar", {"use foo-bar style names"}},
        {"C++", {"writes C++ daily"}},
        {"\"hello", {"she said \"hello there\""}},
        {"*", {}},
        {"NEAR(vim plugin)", {}},  // not the NEAR operator: "near vim" is no phrase here
        {"NEAR(plugin", {"vim with NEAR plugin"}},
        {"entity:user vim", {"vim with NEAR plugin"}},
        {"slot:config", {"settings live in config.json"}},
        {"bogus:column", {}},
        {"(((", {}},
        {"vim OR config", {"settings live in config.json", "vim with NEAR plugin"}},
        {"vim NOT plugin", {}},
        {"OR AND NOT", {}},
        {"\"\"", {}},
        {"setting", {"settings live in config.json"}},  // prefix match
        {"'; DROP TABLE memories; --", {}},
    };
    for (const Case &c : cases) {
        auto found = memory_db_search(db_.get(), c.query, 10);
        ASSERT_TRUE(found) << c.query << ": " << memory_db_last_error(db_.get());
        EXPECT_EQ(values_of(*found), c.values) << c.query;
    }
    auto all = memory_db_get_entity_memories(db_.get(), "user");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
}

TEST_F(MemoryDbTest, SearchRanksAndLimits) {
    for (int i = 0; i < 20; i++)
        ASSERT_GT(store("project.x", ("s" + std::to_string(i)).c_str(), ("deploy step " + std::to_string(i)).c_str()),
                  0);
    ASSERT_GT(store("project.x", "deploy", "deploy deploy deploy"), 0);
    auto found = memory_db_search(db_.get(), "deploy", 5);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 5u);
    EXPECT_EQ((*found)[0].value, "deploy deploy deploy");  // best rank first
    EXPECT_LE((*found)[0].score, (*found)[1].score);
}

TEST_F(MemoryDbTest, LikeFallbackWithoutFullTextTable) {
    raw_exec(db_.get(), "DROP TRIGGER memories_fts_insert; DROP TRIGGER memories_fts_delete; DROP TABLE memories_fts;");
    ASSERT_GT(store("user", "editor", "uses vim daily"), 0);
    ASSERT_GT(store("vimmer", "x", "nothing"), 0);
    ASSERT_GT(store("user", "vimrc", "dotfiles"), 0);
    ASSERT_GT(store("user", "discount", "100% off"), 0);
    ASSERT_GT(store("user", "other", "emacs"), 0);
    auto found = memory_db_search(db_.get(), "vim", 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(values_of(*found), (std::vector<std::string>{"dotfiles", "nothing", "uses vim daily"}));
    found = memory_db_search(db_.get(), "0%", 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(values_of(*found), std::vector<std::string>{"100% off"});
}

// ---- reads of the process-wide database for the system prompt ----

TEST_F(MemoryDbTest, GlobalReadsFeedTheSystemPrompt) {
    ScopedEnv path("VORNIX_MEMORY_PATH", dir_.file("global.db"));
    // Not open yet: nothing to read, and a search is a failure, not "no match".
    EXPECT_FALSE(memory_db_global_available());
    EXPECT_TRUE(memory_db_global_entity_facts("user").empty());
    EXPECT_FALSE(memory_db_global_search_facts("helix", 5));

    ASSERT_EQ(memory_db_init_global(nullptr), 0);
    ASSERT_GT(memory_db_store(memory_db_get_global().get(), "user", "editor", "prefers helix",
                              MEMORY_KIND_PREFERENCE, MEMORY_RELATION_SETS),
              0);
    // The prompt reads the process-wide database directly.
    std::optional<std::string> ctx = build_memory_context(dir_.path().c_str());
    ASSERT_TRUE(ctx);
    EXPECT_NE(ctx->find("prefers helix"), std::string::npos);

    std::vector<MemoryFact> facts = memory_db_global_entity_facts("user");
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].slot, "editor");
    std::optional<std::vector<MemoryFact>> found = memory_db_global_search_facts("helix", 5);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].value, "prefers helix");
}

}  // namespace

TEST_F(MemoryDbTest, DeletedCardsLeaveTheSearchIndex) {
    ASSERT_NE(db_, nullptr);
    ASSERT_GT(memory_db_store(db_.get(), "project", "build", "uses ninja-quartz", 0, 0), 0);
    {
        std::lock_guard<std::mutex> lock(db_->mutex);
        char *err = nullptr;
        int rc = sqlite3_exec(db_->db.get(), "DELETE FROM memories;", nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
    }
    std::optional<std::vector<MemoryCard>> found = memory_db_search(db_.get(), "ninja-quartz", 10);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
}
