// Session titles: taken from a model's naming reply or the first user text,
// and made through a real provider talking to the scripted model server once
// the session has spent enough tokens.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/session_title.hpp"
#include "core/conversation_state.hpp"
#include "providers/openai_provider.hpp"
#include "providers/provider.hpp"
#include "storage/persistence.hpp"
#include "storage/token_usage_db.hpp"
#include "support/model_server.hpp"
#include "support/scoped_env.hpp"
#include "support/session_history.hpp"

namespace {

// Each case pairs a model reply with the title wanted, or nullopt for none. A leading "Title:"
// label, bold or plain, is dropped, and so are quotes, backticks, blank lines, a trailing period
// and runs of inner spaces. "name - " loses its lead word but "Renaming - things" keeps it. A
// label later in the reply stays as text. A twenty-word reply, one made only of rule lines, or an
// empty reply gives no title.
TEST(SessionTitle, FromReply) {
    std::string twenty;
    // Twenty words with their trailing spaces, 100 bytes in all, which the table expects to be
    // refused as too long for a title.
    for (int i = 0; i < 20; i++)
        twenty += "word ";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Title: Fixing the build", "Fixing the build"},
        {"**Title:** Fixing the build", "Fixing the build"},
        {"\n\n\"Refactor the parser.\"\n", "Refactor the parser"},
        {"name - Cache layer", "Cache layer"},
        {"  `Docs   update`  ", "Docs update"},
        {"Renaming - things", "Renaming - things"},
        {"A rather long heading word: Title: x", "A rather long heading word: Title: x"},
        {twenty, std::nullopt},
        {"---\n***\n", std::nullopt},
        {"", std::nullopt},
    };
    // The reply is streamed into the failure message, so a failing row names itself.
    for (const auto &[reply, want] : cases)
        EXPECT_EQ(session_title_from_reply(reply), want) << reply;
}

TEST(SessionTitle, FromTextAndSummarySwitch) {
    // Runs of spaces and newlines fold into one space, and both ends are trimmed.
    EXPECT_EQ(session_title_from_text("  hello\n\n  world "), std::optional<std::string>("hello world"));
    // 200 bytes are cut to the first 125.
    EXPECT_EQ(session_title_from_text(std::string(200, 'a')), std::optional<std::string>(std::string(125, 'a')));
    // A two-byte character that would straddle the limit is left out whole.
    EXPECT_EQ(session_title_from_text(std::string(124, 'a') + "\xC3\xA9"),
              std::optional<std::string>(std::string(124, 'a')));
    // Whitespace alone gives no title.
    EXPECT_FALSE(session_title_from_text(" \t\r\n"));

    // Unset or empty counts as on. "0", "FALSE", "No" and "off" turn summaries off whatever their
    // case. Any other value, "maybe" included, leaves them on.
    const std::pair<const char *, int> cases[] = {{nullptr, 1}, {"", 1},   {"0", 0},   {"FALSE", 0},
                                                  {"No", 0},    {"off", 0}, {"1", 1}, {"maybe", 1}};
    for (const auto &[value, want] : cases) {
        ScopedEnv env("VORNIX_SESSION_TITLE_SUMMARY", value);
        EXPECT_EQ(session_title_summary_enabled(), want) << (value ? value : "(unset)");
    }
}

// Names sessions through a real provider talking to the scripted model server.
class SessionTitleE2E : public ::testing::Test {
  protected:
    // The scripted server needs python3, so without it the whole fixture is skipped. The server is
    // started before the provider because the provider is built on its chat URL. The token table
    // must exist before spend_tokens logs into it.
    void SetUp() override {
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH";
        server = std::make_unique<ModelServer>();
        ASSERT_TRUE(server->ok()) << server->error();
        db = history.open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(persistence_token_db(db.get()));
        conversation_state_init(&state);
        state.model = "mock-model";
        state.api_key = "sk-title-test";
        state.max_tokens = 4096;
        state.max_retry_duration_ms = 600000;
        // The same id is used by spend_tokens and by the title lookups, so the tokens and the
        // title belong to this session.
        state.session_id = "7a7a7a7a7a";
        state.persistence_db = db.get();
        std::string err;
        state.provider = provider_handle(openai_provider_create("sk-title-test", server->chat_url().c_str(), &err));
        ASSERT_TRUE(state.provider) << err;
        add_system_message(&state, "system prompt");
        // This text, with its spaces and newline folded, becomes the fallback title "please fix
        // the build".
        add_user_message(&state, "please   fix\nthe build");
    }
    // The messages are freed before the state itself is destroyed.
    void TearDown() override {
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    // Logs n prompt tokens against this session; session_title_due compares these against its
    // threshold.
    void spend_tokens(int64_t n) {
        TokenUsageCounts c;
        c.prompt = n;
        c.total = n;
        ASSERT_EQ(token_usage_db_log(persistence_token_db(db.get()), 1, "7a7a7a7a7a", c), 0);
    }

    History history;
    PersistenceDbPtr db;
    std::unique_ptr<ModelServer> server;
    ConversationState state;
};

TEST_F(SessionTitleE2E, NamedByASideCallOnceTheSessionIsDue) {
    // One scripted turn only, so remaining_turns and the request log show whether a side call was
    // made.
    ASSERT_EQ(server->load_script(Json::array({{{"text", "Title: Fixing the build"}}})), 0) << server->error();
    {
        // Even with a threshold of 0, a session that has spent no tokens is not due, and no
        // request is made.
        ScopedEnv threshold("VORNIX_SESSION_TITLE_THRESHOLD", "0");
        EXPECT_EQ(session_title_due(&state), 0);
        EXPECT_EQ(session_maybe_generate_title(&state), 0);
    }
    EXPECT_EQ(session_title_due(&state), 0);  // no tokens spent yet
    spend_tokens(1500);
    // 1500 tokens are enough under the default threshold.
    EXPECT_EQ(session_title_due(&state), 1);
    // The turn is still unused, so neither call above reached the server.
    EXPECT_EQ(server->remaining_turns(), 1);

    ASSERT_EQ(session_maybe_generate_title(&state), 0);
    EXPECT_EQ(persistence_get_session_title(db.get(), "7a7a7a7a7a"), std::optional<std::string>("Fixing the build"));
    // The side call saw the conversation plus the naming request, unstreamed and small,
    // and left the conversation itself alone.
    std::optional<Json> reqs = server->requests();
    ASSERT_TRUE(reqs);
    ASSERT_EQ(reqs->size(), 1u);
    const Json &body = (*reqs)[0]["json"];
    // The body holds the system prompt, the user message and the naming request.
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_NE(body["messages"][2]["content"].dump().find("Name this conversation for a sidebar"), std::string::npos);
    EXPECT_FALSE(body.value("stream", false));
    // The 64-token cap is checked under whichever limit key the provider wrote.
    const char *limit_key = body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
    EXPECT_EQ(body.value(limit_key, Json()), Json(64)) << body.dump();
    // The side call did not add its request or reply to the conversation.
    EXPECT_EQ(conversation_count(&state), 2u);

    // Already named: nothing more is asked.
    EXPECT_EQ(session_maybe_generate_title(&state), 0);
    EXPECT_EQ(server->requests()->size(), 1u);
}

TEST_F(SessionTitleE2E, RefusedReplyFallsBackToTheFirstUserText) {
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += "word ";
    ASSERT_EQ(server->load_script(Json::array({{{"text", twenty}}})), 0) << server->error();
    // 5000 tokens make the session due. The twenty-word reply is refused by
    // session_title_from_reply, so the title falls back to the first user text.
    spend_tokens(5000);
    ASSERT_EQ(session_maybe_generate_title(&state), 0);
    EXPECT_EQ(persistence_get_session_title(db.get(), "7a7a7a7a7a"), std::optional<std::string>("please fix the build"));

    // Without summaries no request is made at all.
    ScopedEnv off("VORNIX_SESSION_TITLE_SUMMARY", "off");
    // With summaries off, session_summary_title returns nothing, and the request count stays at
    // the one made above.
    EXPECT_FALSE(session_summary_title(&state));
    EXPECT_EQ(server->requests()->size(), 1u);
}

TEST(SessionTitleDue, NeedsHistoryAndSession) {
    ConversationState state;
    conversation_state_init(&state);
    // A fresh state has no history database or session id, so both calls fail with -1, as does a
    // null state.
    EXPECT_EQ(session_title_due(&state), -1);
    EXPECT_EQ(session_maybe_generate_title(&state), -1);
    EXPECT_EQ(session_maybe_generate_title(nullptr), -1);
    conversation_state_destroy(&state);
}

}  // namespace
