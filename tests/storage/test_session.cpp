// Sessions listed from a real history database, with their metadata and
// titles, and session id prefixes resolved against it.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "storage/persistence.hpp"
#include "storage/session.hpp"
#include "storage/session_resolve.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/session_history.hpp"

namespace {

// ---- listing ----

std::string list_row(const char *summary, const char *id, const char *model, const char *start, int msgs) {
    char line[256];
    snprintf(line, sizeof line, "%-45s %-30s %-10s %-19s %-5d\n", summary, id, model, start, msgs);
    return line;
}

TEST_F(SessionTest, ListShowsNewestFirstWithTitlesAndMetadata) {
    ASSERT_EQ(persistence_set_session_title(db.get(), "b0b0b0b0b0", "Build fixes"), 0);
    ASSERT_EQ(persistence_set_session_title(db.get(), "e0e0e0e0e0",
                                            "A very long title that goes well past forty-six characters"),
              0);

    std::optional<std::vector<std::string>> ids = session_get_list(db.get(), 0);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"e0e0e0e0e0", "f0f0f0f0f0", "d0d0d0d0d0", "c0c0c0c0c0", "b0b0b0b0b0",
                                              "a1b2c3d4e5"}));
    ids = session_get_list(db.get(), 2);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"e0e0e0e0e0", "f0f0f0f0f0"}));

    Captured c = capture([&] { return session_list_sessions(db.get(), 0); });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string eq(80, '='), dash(80, '-');
    std::string want = "\n" + eq + "\n                           AVAILABLE SESSIONS\n" + eq + "\n";
    char header[256];
    snprintf(header, sizeof header, "%-45s %-30s %-10s %-19s %-5s\n", "Summary", "Session ID", "Model", "Started",
             "Msgs");
    want += header + dash + "\n";
    want += list_row("A very long title that goes well past fort...", "e0e0e0e0e0", "claude-...",
                     "2026-01-03 09:30:00", 2);
    want += list_row("hello world", "f0f0f0f0f0", "gpt-x", "2026-01-03 09:00:00", 2);
    want += list_row("List files", "d0d0d0d0d0", "gpt-x", "2026-01-02 10:00:00", 6);
    want += list_row("-", "c0c0c0c0c0", "gpt-x", "2026-01-02 12:00:00", 2);
    want += list_row("Build fixes", "b0b0b0b0b0", "gpt-x", "2026-01-02 11:00:00", 4);
    want += list_row("List files", "a1b2c3d4e5", "gpt-x", "2026-01-02 10:00:00", 6);
    want += dash + "\nTotal: 6 session(s)\n\nTo resume a session, use: vornix --resume <session_id>\n"
                   "To dump a session, use: vornix --dump-conversation <session_id>\n" +
            eq + "\n\n";
    EXPECT_EQ(c.out, want);

    // The first user message became the session's title.
    EXPECT_EQ(persistence_get_session_title(db.get(), "f0f0f0f0f0"), std::optional<std::string>("hello world"));
    EXPECT_FALSE(persistence_get_session_title(db.get(), "c0c0c0c0c0"));
}

TEST_F(SessionTest, MetadataCoversTheWholeSessionAcrossModels) {
    SessionMetadata meta;
    ASSERT_EQ(session_get_metadata(db.get(), "d0d0d0d0d0", &meta), 0);
    EXPECT_EQ(meta.start_time, "2026-01-02 10:00:00");
    EXPECT_EQ(meta.model, "gpt-x");
    EXPECT_EQ(meta.message_count, 6);  // three calls, one of them to another model
    EXPECT_EQ(session_get_metadata(db.get(), "9999999999", &meta), -1);
}

TEST(SessionList, FirstCallOfATiedSecondNamesTheModel) {
    // Two calls in the session's first second: the one recorded first names
    // the model even though the other sorts before it by model and by time
    // stamp text; the start is still the earliest time stamp. The one later
    // session ends in the same second as this one, so the later row sorts first.
    History h;
    h.add("5a5a5a5a5a", 0, "2026-02-01 10:00:09", req({{{"role", "user"}, {"content", "first"}}}).dump(),
          std::nullopt, "zz-model");
    h.add("5a5a5a5a5a", 0, "2026-02-01 10:00:01", req({{{"role", "user"}, {"content", "second"}}}).dump(),
          std::nullopt, "aa-model");
    h.add("6b6b6b6b6b", 0, "2026-02-01 10:00:05", std::nullopt, std::nullopt, "mm-model");
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    Captured c = capture([&] { return session_list_sessions(db.get(), 0); });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string rows = list_row("-", "6b6b6b6b6b", "mm-model", "2026-02-01 10:00:05", 2) +
                             list_row("first", "5a5a5a5a5a", "zz-model", "2026-02-01 10:00:01", 4);
    EXPECT_NE(c.out.find(rows), std::string::npos) << c.out;
    c = capture([&] { return session_list_sessions(db.get(), 1); });
    EXPECT_NE(c.out.find(list_row("-", "6b6b6b6b6b", "mm-model", "2026-02-01 10:00:05", 2)), std::string::npos);
    EXPECT_NE(c.out.find("Total: 1 session(s)\n"), std::string::npos) << c.out;
}

TEST(SessionList, EmptyDatabaseAndMissingHandle) {
    History h;
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    Captured c = capture([&] { return session_list_sessions(db.get(), 10); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "No sessions found in database.\n");
    EXPECT_EQ(session_list_sessions(nullptr, 10), -1);
    c = capture([&] { return session_list_command(10); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "No sessions found in database.\n");
}

TEST(SessionList, CommandFailsWhenTheDatabaseCannotOpen) {
    TempDir dir;
    write_text_file(dir.file("file"), "x");
    ScopedEnv path("VORNIX_DB_PATH", dir.file("file/sub/api_calls.db"));
    Captured c = capture([] { return session_list_command(10); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: Failed to open persistence database\n");
}

// ---- prefixes ----

TEST(SessionResolve, PrefixCases) {
    History h;
    for (const char *id : {"0a1b2c3d4e", "0a1b9f8e7d", "abc1234567"})
        h.add(id, 0, "2026-01-01 00:00:00", "{}", std::nullopt);
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    struct Case {
        const char *prefix;
        const char *id;   // nullptr: not resolved
        const char *err;
    };
    const Case cases[] = {
        {"0a1b2", "0a1b2c3d4e", ""},
        {"0A1B9", "0a1b9f8e7d", ""},
        {"abc1234567", "abc1234567", ""},
        {"0a1b", nullptr, "Ambiguous prefix '0a1b' matches 2 sessions: 0a1b2c3d4e, 0a1b9f8e7d"},
        {"ab_", nullptr, "No session found matching prefix 'ab_'"},
        {"a%", nullptr, "No session found matching prefix 'a%'"},
        {"0a1b2\\", nullptr, "No session found matching prefix '0a1b2\\'"},
        {"ffff", nullptr, "No session found matching prefix 'ffff'"},
        {"", nullptr, "Invalid session ID prefix"},
    };
    for (const Case &c : cases) {
        std::string err;
        std::optional<std::string> got = session_resolve_partial_id(db.get(), c.prefix, &err);
        if (c.id) {
            EXPECT_EQ(got, std::optional<std::string>(c.id)) << c.prefix << ": " << err;
        } else {
            EXPECT_FALSE(got) << c.prefix;
            EXPECT_EQ(err, c.err) << c.prefix;
        }
    }
    std::string err;
    EXPECT_FALSE(session_resolve_partial_id(nullptr, "0a", &err));
    EXPECT_EQ(err, "Invalid session ID prefix");
}

TEST(SessionResolve, ManyMatchesAreCountedToThirtyTwoAndTheMessageIsCut) {
    History h;
    for (int i = 0; i < 40; i++) {
        char id[16];
        snprintf(id, sizeof id, "ee%08d", i);
        h.add(id, i, "2026-01-01 00:00:00", "{}", std::nullopt);
    }
    PersistenceDbPtr db = h.open();
    ASSERT_TRUE(db);
    std::string err;
    EXPECT_FALSE(session_resolve_partial_id(db.get(), "ee", &err));
    EXPECT_EQ(err.rfind("Ambiguous prefix 'ee' matches 32 sessions: ee00000000, ee00000001, ", 0), 0u) << err;
    EXPECT_EQ(err.size(), 255u);
    EXPECT_EQ(err.substr(252), "...");
}

}  // namespace
