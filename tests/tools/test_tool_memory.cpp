// The MemoryStore, MemoryRecall and MemorySearch tools on real memory
// databases: the process-wide one (opened on first use) and one named by
// "memory_file" for a single call.

#include "tools/tool_memory.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/memory_db.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

// Runs raw SQL on a handle's connection, as another program touching the file would.
void raw_exec(MemoryDB *db, const char *sql) {
    char *err = nullptr;
    // ASSERT_EQ inside a void helper returns only from the helper, so a failed statement marks the
    // test failed but the caller keeps running; a null error text is printed as empty.
    ASSERT_EQ(sqlite3_exec(db->db.get(), sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A private folder whose global.db is the process-wide memory database.
class MemoryToolTest : public ::testing::Test {
  protected:
    // Dropping any global handle left by an earlier test comes before the path is set, so the next
    // open uses this test's folder rather than a file from a folder already removed.
    void SetUp() override {
        memory_db_cleanup_global();
        path_ = std::make_unique<ScopedEnv>("VORNIX_MEMORY_PATH", dir_.file("global.db"));
    }
    // Closing the handle here keeps it from outliving the TempDir that holds its file.
    void TearDown() override { memory_db_cleanup_global(); }

    // Declared first, so it is built before the folder and restored last; storage stays on unless
    // a test sets VORNIX_NO_STORAGE itself.
    ScopedEnv no_storage_{"VORNIX_NO_STORAGE", nullptr};
    TempDir dir_;
    // Built in SetUp, after the cleanup, because it needs dir_ to name the file.
    std::unique_ptr<ScopedEnv> path_;
};

TEST_F(MemoryToolTest, NoStorageModeRefusesToStore) {
    // "1" turns storage off; the data folder also points inside the temp folder, so nothing the
    // tool might create lands outside it.
    ScopedEnv off("VORNIX_NO_STORAGE", "1");
    ScopedEnv data("VORNIX_DATA_DIR", dir_.file("data"));
    Json r = tool_memory_store(Json{{"entity", "user"}, {"slot", "s"}, {"value", "v"}, {"kind", "fact"}}, nullptr);
    EXPECT_EQ(r.value("error", ""), "Memory database not initialized");
    // mode_of reading 0 shows that global.db was never created.
    EXPECT_EQ(mode_of(dir_.file("global.db")), 0u);
}

TEST_F(MemoryToolTest, StoreRecallSearch) {
    Json r = tool_memory_store(Json{{"entity", "user"}, {"slot", "editor"}, {"value", "vim"}, {"kind", "preference"}},
                               nullptr);
    ASSERT_EQ(r.value("status", ""), "success") << r.dump();
    EXPECT_TRUE(r["card_id"].is_number_integer());
    EXPECT_EQ(r["kind"], "preference");
    // No relation was passed, so the stored card reports "sets".
    EXPECT_EQ(r["relation"], "sets");
    EXPECT_EQ(mode_of(dir_.file("global.db")), 0600u);  // opened on first use

    // Same entity and slot as above: the newer value is the one recall returns.
    r = tool_memory_store(Json{{"entity", "user"}, {"slot", "editor"}, {"value", "emacs"}, {"kind", "odd-kind"},
                               {"relation", "updates"}},
                          nullptr);
    // The store reply echoes the kind as given, while recall below reports the kind actually kept.
    EXPECT_EQ(r["kind"], "odd-kind");
    EXPECT_EQ(r["relation"], "updates");

    r = tool_memory_recall(Json{{"entity", "user"}, {"slot", "editor"}}, nullptr);
    EXPECT_EQ(r["status"], "found");
    EXPECT_EQ(r["value"], "emacs");
    EXPECT_EQ(r["kind"], "fact");  // unknown kind names are stored as facts

    r = tool_memory_recall(Json{{"entity", "user"}, {"slot", "missing"}}, nullptr);
    // The whole reply is compared, so a not-found recall has exactly these four keys, with a null
    // value.
    EXPECT_EQ(r, (Json{{"status", "not_found"}, {"entity", "user"}, {"slot", "missing"}, {"value", nullptr}}));

    // Only the "emacs" card matches the query, so count is 1 with one result.
    r = tool_memory_search(Json{{"query", "emacs"}}, nullptr);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["query"], "emacs");
    ASSERT_EQ(r["count"], 1);
    const Json &card = r["results"][0];
    for (const char *key : {"card_id", "entity", "slot", "value", "kind", "relation", "timestamp", "score"})
        EXPECT_TRUE(card.contains(key)) << key;
    EXPECT_EQ(card["relation"], "updates");
}

TEST_F(MemoryToolTest, RecallParsesJsonValues) {
    tool_memory_store(Json{{"entity", "p"}, {"slot", "obj"}, {"value", "{\"a\":1}"}, {"kind", "fact"}}, nullptr);
    tool_memory_store(Json{{"entity", "p"}, {"slot", "txt"}, {"value", "not {json"}, {"kind", "fact"}}, nullptr);
    // A value that parses as JSON comes back as a JSON object; one that fails to parse comes back
    // as the stored string.
    EXPECT_EQ(tool_memory_recall(Json{{"entity", "p"}, {"slot", "obj"}}, nullptr)["value"], (Json{{"a", 1}}));
    EXPECT_EQ(tool_memory_recall(Json{{"entity", "p"}, {"slot", "txt"}}, nullptr)["value"], "not {json");
}

TEST_F(MemoryToolTest, MissingParametersAndTopK) {
    struct Case {
        Json (*tool)(const Json &, ConversationState *);
        Json args;
        const char *error;
    };
    // A non-string value counts as missing; an empty entity passes the presence check but is
    // refused by the store; a non-object argument gets the missing-parameter error.
    const Case cases[] = {
        {tool_memory_store, Json{{"entity", "u"}, {"slot", "s"}, {"value", "v"}},
         "Missing required parameters: entity, slot, value, kind"},
        {tool_memory_store, Json{{"entity", "u"}, {"slot", "s"}, {"value", 5}, {"kind", "fact"}},
         "Missing required parameters: entity, slot, value, kind"},
        {tool_memory_store, Json{{"entity", ""}, {"slot", "s"}, {"value", "v"}, {"kind", "fact"}},
         "Failed to store memory: Invalid parameters"},
        {tool_memory_recall, Json{{"entity", "u"}}, "Missing required parameters: entity, slot"},
        {tool_memory_recall, Json::array(), "Missing required parameters: entity, slot"},
        {tool_memory_search, Json{{"top_k", 3}}, "Missing required parameter: query"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.tool(c.args, nullptr).value("error", ""), c.error) << c.args.dump();

    // Fifteen cards all matching "alpha", more than the default result count.
    for (int i = 0; i < 15; i++)
        tool_memory_store(Json{{"entity", "e"}, {"slot", "s" + std::to_string(i)}, {"value", "alpha"}, {"kind", "fact"}},
                          nullptr);
    struct TopK {
        Json top_k;
        int count;
    };
    // Only an integer within range is taken: 3 gives 3 and 100 gives all 15, while 500, 0, the
    // string "4", 2.5 and an absent top_k all fall back to 10.
    const TopK limits[] = {{500, 10}, {0, 10}, {3, 3}, {100, 15}, {"4", 10}, {2.5, 10}, {nullptr, 10}};
    for (const TopK &t : limits) {
        Json args{{"query", "alpha"}};
        // A null entry means top_k is left out of the arguments entirely.
        if (!t.top_k.is_null())
            args["top_k"] = t.top_k;
        EXPECT_EQ(tool_memory_search(args, nullptr)["count"], t.count) << t.top_k.dump();
    }
}

TEST_F(MemoryToolTest, MemoryFileIsSeparateFromGlobal) {
    std::string other = dir_.file("other/side.db");
    Json r = tool_memory_store(
        Json{{"entity", "user"}, {"slot", "x"}, {"value", "side"}, {"kind", "fact"}, {"memory_file", other}}, nullptr);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(mode_of(other), 0600u);
    EXPECT_EQ(tool_memory_recall(Json{{"entity", "user"}, {"slot", "x"}, {"memory_file", other}}, nullptr)["value"],
              "side");
    // The same entity and slot are absent from the global database, so memory_file writes only to
    // its own file.
    EXPECT_EQ(tool_memory_recall(Json{{"entity", "user"}, {"slot", "x"}}, nullptr)["status"], "not_found");
}

// A search that really fails must say so: an empty "success" would tell the
// model that nothing is remembered.
TEST_F(MemoryToolTest, FailedSearchAndRecallAreErrors) {
    ASSERT_EQ(memory_db_init_global(nullptr), 0);
    std::shared_ptr<MemoryDB> g = memory_db_get_global();
    ASSERT_NE(g, nullptr);
    // Dropping the table through the shared connection makes every later query on it fail.
    raw_exec(g.get(), "DROP TABLE memories;");
    Json r = tool_memory_search(Json{{"query", "anything"}}, nullptr);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("Memory search failed: "), std::string::npos);
    r = tool_memory_recall(Json{{"entity", "u"}, {"slot", "s"}}, nullptr);
    // Recall must also report an error rather than "not_found".
    EXPECT_TRUE(r.contains("error")) << r.dump();
}

TEST_F(MemoryToolTest, ParallelToolCallsShareTheConnection) {
    constexpr int kThreads = 6, kEach = 25;
    std::vector<std::thread> threads;
    // One inner vector per thread, sized before any thread starts, so each thread appends only to
    // its own vector and the outer one never reallocates.
    std::vector<std::vector<int64_t>> ids(kThreads);
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &ids] {
            for (int i = 0; i < kEach; i++) {
                Json r = tool_memory_store(Json{{"entity", "t" + std::to_string(t)},
                                                {"slot", std::to_string(i)},
                                                {"value", "parallel value"},
                                                {"kind", "fact"}},
                                           nullptr);
                // A reply without card_id records -1, which the check below rejects.
                ids[t].push_back(r.value("card_id", (int64_t)-1));
                tool_memory_search(Json{{"query", "parallel"}, {"top_k", 5}}, nullptr);
            }
        });
    for (auto &th : threads)
        th.join();
    std::set<int64_t> unique;
    for (const auto &v : ids)
        for (int64_t id : v) {
            EXPECT_GT(id, 0);
            unique.insert(id);
        }
    // 6 threads times 25 stores gives 150 cards; every id must be positive and distinct.
    EXPECT_EQ(unique.size(), (size_t)(kThreads * kEach));
}

}  // namespace
