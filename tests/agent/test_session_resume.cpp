// Conversations rebuilt from the sessions of a real history database, and
// the resume command's status and messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/session_resume.hpp"
#include "core/conversation_state.hpp"
#include "storage/persistence.hpp"
#include "support/session_history.hpp"

namespace {

TEST_F(SessionTest, ResumeRebuildsToolRoundsAndLeavesOutTheFailedCall) {
    add_user_message(&state, "stale");
    ASSERT_EQ(session_load_from_db(db.get(), "a1b2", &state), 0);
    EXPECT_EQ(state.session_id, "a1b2c3d4e5");
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(m[0].contents[0].text, SESSION_DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(m[1].role, MESSAGE_ROLE_USER);
    EXPECT_EQ(m[1].contents[0].text, "List files");
    ASSERT_EQ(m[2].role, MESSAGE_ROLE_ASSISTANT);
    ASSERT_EQ(m[2].contents.size(), 2u);
    EXPECT_EQ(m[2].contents[0].text, "Let me look.");
    EXPECT_EQ(m[2].contents[1].type, CONTENT_TOOL_CALL);
    EXPECT_EQ(m[2].contents[1].tool_id, "call_1");
    EXPECT_EQ(m[2].contents[1].tool_input, (Json{{"command", "ls"}}));
    ASSERT_EQ(m[3].contents.size(), 1u);
    EXPECT_EQ(m[3].contents[0].type, CONTENT_TOOL_RESULT);
    EXPECT_EQ(m[3].contents[0].tool_name, "Bash");
    EXPECT_EQ(m[3].contents[0].tool_result, (Json{{"output", "a.txt"}}));
    EXPECT_EQ(m[3].contents[0].is_error, 0);
    // The conversation ends with the question that failed; its error is not an answer.
    EXPECT_EQ(m[4].role, MESSAGE_ROLE_ASSISTANT);
    EXPECT_EQ(m[4].contents[0].text, "There is a.txt.");
    EXPECT_EQ(m[5].role, MESSAGE_ROLE_USER);
    EXPECT_EQ(m[5].contents[0].text, "And now?");
}

TEST_F(SessionTest, ResumeRestoresResultsNoticesAndTheFinalReply) {
    // A live system prompt at index 0 survives.
    add_system_message(&state, "live prompt");
    ASSERT_EQ(session_load_from_db(db.get(), "b0b0b0b0b0", &state), 0);
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].contents[0].text, "live prompt");
    EXPECT_EQ(m[1].role, MESSAGE_ROLE_AUTO_COMPACTION);
    EXPECT_EQ(m[1].contents[0].text, "Earlier: summary");
    EXPECT_EQ(m[2].contents[0].text, "Run it");
    ASSERT_EQ(m[3].contents.size(), 2u);
    ASSERT_EQ(m[4].contents.size(), 2u);
    EXPECT_EQ(m[4].contents[0].tool_id, "call_x");
    EXPECT_EQ(m[4].contents[0].tool_result, Json("plain output"));
    EXPECT_EQ(m[4].contents[1].tool_name, "Read");
    EXPECT_EQ(m[4].contents[1].tool_result, (Json{{"ok", true}}));
    EXPECT_EQ(m[5].role, MESSAGE_ROLE_ASSISTANT);
    EXPECT_EQ(m[5].contents[0].text, "All done.");
}

TEST_F(SessionTest, ResumeEdgeCases) {
    // Latest session: only a call without a stored request, so an empty conversation.
    ASSERT_EQ(session_load_from_db(db.get(), nullptr, &state), 0);
    EXPECT_EQ(state.session_id, "e0e0e0e0e0");
    ASSERT_EQ(session_load_from_db(db.get(), "c0c0c0c0c0", &state), 0);
    EXPECT_EQ(state.session_id, "c0c0c0c0c0");
    EXPECT_EQ(conversation_count(&state), 1u);

    // An unknown prefix fails with the reason on standard error.
    Captured c = capture([&] { return session_load_from_db(db.get(), "0", &state); });
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.err, "Error: No session found matching prefix '0'\n"
                     "Use -l/--list-sessions to see available session IDs.\n");

    // A final request that is not chat-completions JSON fails, leaving the conversation cleared.
    history.add("9a9a9a9a9a", 50, "2026-01-04 00:00:00", "{\"input\":[]}", std::nullopt);
    history.add("9b9b9b9b9b", 51, "2026-01-04 00:00:00", "not json", std::nullopt);
    EXPECT_EQ(session_load_from_db(db.get(), "9a", &state), -1);
    EXPECT_EQ(session_load_from_db(db.get(), "9b", &state), -1);
    EXPECT_EQ(conversation_count(&state), 1u);
    // Well bracketed, but a message in it is not JSON: unreadable all the same,
    // and nothing of it stays in the conversation.
    history.add("9c9c9c9c9c", 52, "2026-01-04 00:00:00",
                R"({"messages":[{"role":"user","content":"kept"},{"role":"user","content":nope}]})", std::nullopt);
    c = capture([&] { return session_load_from_db(db.get(), "9c", &state); });
    EXPECT_EQ(c.status, -1);
    EXPECT_NE(c.err.find("Warning: skipped the stored request of call "), std::string::npos) << c.err;
    EXPECT_EQ(conversation_count(&state), 1u);
}

TEST_F(SessionTest, StoredToolResultsAreSanitised) {
    Json calls = {{{"id", "k"}, {"type", "function"}, {"function", {{"name", "Bash"}, {"arguments", "{}"}}}}};
    Json r = req({{{"role", "user"}, {"content", "go"}},
                  {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}},
                  {{"role", "tool"}, {"tool_call_id", "k"}, {"content", "{\"out\":\"a\\u0001b\"}"}}});
    history.add("5a5a5a5a5a", 60, "2026-01-05 00:00:00", r.dump(), std::nullopt);
    ASSERT_EQ(session_load_from_db(db.get(), "5a5a5a5a5a", &state), 0);
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 4u);
    const Json &result = m[3].contents[0].tool_result;
    EXPECT_EQ(result["out"], "a\\x01b");
    EXPECT_EQ(result["utf8_warning"], "[1 non-UTF-8/control byte(s) replaced with \\xNN escapes during session load]");
}

// Stored calls nested 20,000 deep: an unreadable final request or reply is
// skipped with a notice (the request before it holds the conversation one
// turn earlier), and a deep tool result inside a readable request stays text
// instead of being walked.
TEST_F(SessionTest, DeepStoredRowsAreSkippedWithANotice) {
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    const Json first = req({{{"role", "user"}, {"content", "first"}}});
    const Json first_reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "first answer"}}}}}}};
    Json deep_request = req({{{"role", "user"}, {"content", "second"}}});
    history.add("d1d1d1d1d1", 70, "2026-01-06 00:00:00", first.dump(), first_reply.dump());
    history.add("d1d1d1d1d1", 71, "2026-01-06 00:00:01", deep_request.dump().insert(1, "\"x\":" + deep + ","),
                first_reply.dump());
    Captured c = capture([&] { return session_load_from_db(db.get(), "d1d1d1d1d1", &state); });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("Warning: skipped the stored request of call "), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("JSON nested deeper than 512 levels"), std::string::npos) << c.err;
    std::vector<InternalMessage> m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].contents[0].text, "first");
    EXPECT_EQ(m[2].contents[0].text, "first answer");

    // A readable request with a deep tool result and deep arguments, and a deep final reply.
    Json calls = {{{"id", "k"}, {"type", "function"}, {"function", {{"name", "Bash"}, {"arguments", deep}}}}};
    Json r = req({{{"role", "user"}, {"content", "go"}},
                  {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}},
                  {{"role", "tool"}, {"tool_call_id", "k"}, {"content", deep}}});
    history.add("d2d2d2d2d2", 80, "2026-01-07 00:00:00", r.dump(), "{\"choices\":" + deep + "}");
    c = capture([&] { return session_load_from_db(db.get(), "d2d2d2d2d2", &state); });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("Warning: skipped the stored reply of call "), std::string::npos) << c.err;
    m = conversation_snapshot(&state);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].contents[0].tool_input, Json::object());
    EXPECT_EQ(m[3].contents[0].tool_result, Json(deep));
}

TEST_F(SessionTest, ResumeCommandStatusAndMessages) {
    Captured c = capture([&] { return session_resume_command(&state, nullptr, nullptr); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: Database not available. Cannot resume session.\n");
    c = capture([&] { return session_resume_command(&state, db.get(), "zz"); });
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("Error: Failed to resume session 'zz'. Session may not exist.\n"), std::string::npos);
    c = capture([&] { return session_resume_command(&state, db.get(), "d0d"); });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(state.session_id, "d0d0d0d0d0");

    History empty;
    PersistenceDbPtr none = empty.open();
    c = capture([&] { return session_resume_command(&state, none.get(), nullptr); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: Failed to resume most recent session. No sessions found in database.\n");
}

}  // namespace
