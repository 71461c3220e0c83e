/*
 * Exercises the conversation-state API through a gtest fixture that gives each test a freshly
 * initialised ConversationState and a debug log written to a temporary file. Tests drive the add,
 * clear, snapshot, lock and destroy calls, then check both the resulting message list and the log
 * text. The list is checked through a compact shape string, and helpers build OpenAI-style
 * assistant messages and tool result blocks. Cases cover assistant content rules, tool argument
 * parsing and repair, matching results to calls, clearing, directory registration, the message
 * limit, destroying while a lock is held, and concurrent writers racing a snapshot reader.
 */
#include "core/conversation_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/logger.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "providers/openai_chat_parser.hpp"

namespace {

using namespace std::chrono_literals;

// Builds an OpenAI chat tool call; arguments are stored as given, so tests can pass a JSON string,
// an unparsable string or an already-built object.
Json tool_call(const std::string &id, const std::string &name, const Json &arguments) {
    return Json{{"id", id}, {"type", "function"},
                {"function", {{"name", name}, {"arguments", arguments}}}};
}

// The tool_calls key is added only when calls is non-empty, so the default gives a message with no
// tool_calls key at all. Passing nullptr as content gives a JSON null content.
Json assistant(const Json &content, const Json &calls = Json::array()) {
    Json msg = {{"role", "assistant"}, {"content", content}};
    if (!calls.empty())
        msg["tool_calls"] = calls;
    return msg;
}

InternalContent result_for(const std::string &id, ContentType type = CONTENT_TOOL_RESULT) {
    InternalContent block;
    block.type = type;
    block.tool_id = id;
    block.tool_name = "Read";
    block.tool_result = Json{{"content", "result of " + id}};
    return block;
}

// Builds one default result block per id, keeping the order given.
std::vector<InternalContent> results_for(std::initializer_list<const char *> ids) {
    std::vector<InternalContent> out;
    for (const char *id : ids)
        out.push_back(result_for(id));
    return out;
}

class ConversationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log goes to a file inside the temporary directory so that log_text can read back
        // what the code under test logged. An ASSERT in SetUp stops the test before its body runs.
        ASSERT_EQ(log_init_with_path(tmp.file("test.log").c_str()), 0);
        log_set_level(LOG_LEVEL_DEBUG);
        ASSERT_EQ(conversation_state_init(&state), 0);
    }
    void TearDown() override {
        // The messages are freed before the state is destroyed. Debug level is then put back to
        // INFO so later tests start from the default.
        conversation_free(&state);
        conversation_state_destroy(&state);
        log_shutdown();
        log_set_level(LOG_LEVEL_INFO);
    }
    std::string log_text() {
        // The log is flushed first so that buffered lines are in the file before it is read.
        log_flush();
        return read_text_file(tmp.file("test.log"));
    }
    // Role and first block of every message, e.g. "A:text|c1" for an
    // assistant message with text and a call, "U:r(c1)" for a result.
    std::string shape() {
        std::string out;
        for (const InternalMessage &m : conversation_snapshot(&state)) {
            // Any role other than assistant, system or compaction prints as "U:".
            out += m.role == MESSAGE_ROLE_ASSISTANT          ? "A:"
                   : m.role == MESSAGE_ROLE_SYSTEM          ? "S:"
                   : m.role == MESSAGE_ROLE_AUTO_COMPACTION ? "C:"
                                                            : "U:";
            for (size_t i = 0; i < m.contents.size(); i++) {
                const InternalContent &c = m.contents[i];
                if (i)
                    out += "|";
                // Every block type other than text and tool call prints as "r(id)", so image
                // blocks also show as results.
                out += c.type == CONTENT_TEXT ? c.text
                       : c.type == CONTENT_TOOL_CALL ? c.tool_id
                                                     : "r(" + c.tool_id + ")";
            }
            // Each message is followed by a space, so an empty list gives "" and one assistant
            // message with empty text gives "A: ".
            out += " ";
        }
        return out;
    }

    TempDir tmp;
    ConversationState state;
};

// The state is not reset between cases, so shape_after grows with each accepted message. A refused
// message leaves the previous shape unchanged.
TEST_F(ConversationTest, AssistantMessageContentRules) {
    struct Case {
        const char *name;
        Json message;
        int rc;
        std::string shape_after;  // of the whole (growing) list
    };
    const Case cases[] = {
        {"empty string content is an answer", assistant(""), 0, "A: "},
        {"null content without calls is refused", assistant(nullptr), -1, "A: "},
        {"missing content without calls is refused", Json{{"role", "assistant"}}, -1, "A: "},
        {"text is trimmed", assistant("  done\n"), 0, "A: A:done "},
        {"empty tool_calls array is no call",
         Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}}, -1,
         "A: A:done "},
        // A call without a name is kept (its id answers it with "Tool call
        // missing name" in call order); one without id or function is not.
        {"malformed calls skipped, nameless ones and valid ones kept in order",
         assistant(nullptr, Json::array({Json{{"id", "x"}},
                                         Json{{"function", {{"name", "Read"}}}},
                                         tool_call("c1", "Read", "{}"),
                                         Json{{"id", "y"}, {"function", {{"arguments", "{}"}}}},
                                         tool_call("c2", "Bash", "{}")})),
         0, "A: A:done A:c1|y|c2 "},
        {"only malformed calls and no text is refused",
         assistant(nullptr, Json::array({Json{{"id", "z"}, {"function", "Read"}}})), -1,
         "A: A:done A:c1|y|c2 "},
        {"text block first, then calls", assistant("Reading.", Json::array({tool_call("c3", "Read", "{}")})),
         0, "A: A:done A:c1|y|c2 A:Reading.|c3 "},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add_assistant_message_openai(&state, c.message), c.rc);
        EXPECT_EQ(shape(), c.shape_after);
    }
    std::string log = log_text();
    // Four cases are refused: null content, missing content, an empty tool_calls array, and only
    // malformed calls. Each logs the "no content" message once.
    EXPECT_EQ(count_of(log, "Assistant message has no content"), 4u);
    // Index 0 has an id but no function, so it is skipped with this message. Index 3 has both
    // fields and only lacks a name, so no skip is logged for it.
    EXPECT_NE(log.find("Skipping malformed tool_call at index 0 (missing 'function' or 'id' field)"),
              std::string::npos);
    EXPECT_EQ(log.find("Skipping malformed tool_call at index 3"), std::string::npos);
}

// The "fixed" arguments carry a code fence, single quotes, an unquoted value and a trailing comma,
// and are expected to be repaired into an object. Broken text, an empty string, an object and a
// JSON array all end as an empty object.
TEST_F(ConversationTest, ToolCallArgumentsAndReasoning) {
    Json calls = Json::array({
        tool_call("ok", "Read", "{\"path\": \"a.txt\", \"limit\": 5}"),
        tool_call("fixed", "Write", "```json\n{'path': /tmp/b.txt,}\n```"),
        tool_call("broken", "Bash", "run ls please"),
        tool_call("empty", "Glob", ""),
        tool_call("object", "Grep", Json{{"pattern", "x"}}),
        tool_call("array", "Read", "[1, 2]"),
    });
    ASSERT_EQ(add_assistant_message_openai(&state, assistant(nullptr, calls)), 0);
    Json with_reasoning = assistant("Answer", Json::array({tool_call("r1", "Read", "{}")}));
    with_reasoning["reasoning_content"] = "thinking about it";
    ASSERT_EQ(add_assistant_message_openai(&state, with_reasoning), 0);
    Json calls_only = assistant(nullptr, Json::array({tool_call("r2", "Read", "{}"),
                                                      tool_call("r3", "Read", "{}")}));
    calls_only["reasoning_content"] = "why";
    ASSERT_EQ(add_assistant_message_openai(&state, calls_only), 0);

    std::vector<InternalMessage> msgs = conversation_snapshot(&state);
    ASSERT_EQ(msgs.size(), 3u);
    const std::vector<InternalContent> &blocks = msgs[0].contents;
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks[0].tool_input, Json({{"path", "a.txt"}, {"limit", 5}}));
    EXPECT_EQ(blocks[1].tool_input, Json({{"path", "/tmp/b.txt"}}));
    EXPECT_EQ(blocks[1].tool_name, "Write");
    // Blocks 2 to 5 are "broken", "empty", "object" and "array".
    for (size_t i = 2; i < blocks.size(); i++) {
        SCOPED_TRACE(blocks[i].tool_id);
        EXPECT_TRUE(blocks[i].tool_input.is_object());
        EXPECT_TRUE(blocks[i].tool_input.empty());
    }
    // Reasoning content goes only on the first block: the text block when there is text, otherwise
    // the first tool call.
    EXPECT_EQ(msgs[1].contents[0].reasoning_content, "thinking about it");
    EXPECT_EQ(msgs[1].contents[1].reasoning_content, "");
    EXPECT_EQ(msgs[2].contents[0].reasoning_content, "why");
    EXPECT_EQ(msgs[2].contents[1].reasoning_content, "");

    std::string log = log_text();
    EXPECT_NE(log.find("Repaired malformed arguments for tool 'Write'"), std::string::npos);
    // Only the "broken" call logs a parse failure, so the empty, object and array cases reach the
    // empty object without this message.
    EXPECT_EQ(count_of(log, "Failed to parse tool arguments, using empty object"), 1u);
    EXPECT_NE(log.find("on tool call (no text content)"), std::string::npos);
}

TEST_F(ConversationTest, ToolResultsWithoutMatchingCallAreDropped) {
    ASSERT_EQ(add_user_message(&state, "q"), 0);
    ASSERT_EQ(add_assistant_message_openai(&state, assistant("", Json::array({tool_call("c1", "Read", "{}")}))), 0);

    // "ghost" has no matching call, the empty id has none either, and the text block has the right
    // id but the wrong kind. Only the c1 result and the c1 image are kept, in input order.
    std::vector<InternalContent> mixed = results_for({"ghost", "c1"});
    mixed.push_back(result_for(""));                 // no id
    mixed.push_back(result_for("c1", CONTENT_TEXT));  // right id, wrong kind
    mixed.push_back(result_for("c1", CONTENT_IMAGE));
    EXPECT_EQ(add_tool_results(&state, std::move(mixed)), 0);
    EXPECT_EQ(shape(), "U:q A:|c1 U:r(c1)|r(c1) ");
    EXPECT_EQ(conversation_snapshot(&state)[2].contents[1].type, CONTENT_IMAGE);

    // A batch whose results are all dropped adds no message but still returns 0. An empty batch
    // also returns 0 and logs "All 0".
    EXPECT_EQ(add_tool_results(&state, results_for({"ghost2"})), 0);
    EXPECT_EQ(add_tool_results(&state, {}), 0);
    EXPECT_EQ(conversation_count(&state), 3u);

    std::string log = log_text();
    EXPECT_NE(log.find("Dropping tool result with id='ghost' (no matching assistant tool call in "
                       "conversation) - keeping it would make every subsequent API request fail "
                       "with HTTP 400"),
              std::string::npos);
    EXPECT_NE(log.find("Dropping tool result with id='(null)'"), std::string::npos);
    EXPECT_NE(log.find("All 1 tool result(s) dropped, nothing added to conversation"), std::string::npos);
    EXPECT_NE(log.find("All 0 tool result(s) dropped"), std::string::npos);
}

// Results must follow the assistant message holding their call, even when later messages exist.
TEST_F(ConversationTest, ToolResultsGoRightAfterTheirAssistantMessage) {
    ASSERT_EQ(add_system_message(&state, "sys"), 0);
    ASSERT_EQ(add_user_message(&state, "q"), 0);
    ASSERT_EQ(add_assistant_message_openai(
                  &state, assistant("a", Json::array({tool_call("a1", "Read", "{}"),
                                                      tool_call("a2", "Read", "{}")}))),
              0);
    ASSERT_EQ(add_user_message(&state, "typed meanwhile"), 0);
    ASSERT_EQ(add_assistant_message_openai(&state, assistant("b", Json::array({tool_call("b1", "Read", "{}")}))), 0);

    // Inserting moves the later message records, not the blocks they own.
    const InternalContent *later_blocks = state.messages[3].contents.data();
    // With sys at 0, q at 1 and assistant a at 2, the batch is inserted at 3. That shifts "typed
    // meanwhile" and assistant b to 4 and 5, and the batch keeps its given order a2, a1.
    EXPECT_EQ(add_tool_results(&state, results_for({"a2", "a1"})), 0);
    EXPECT_EQ(state.messages[4].contents.data(), later_blocks);
    // b1's call is in the last message, so its results are appended at the end as msg[6].
    EXPECT_EQ(add_tool_results(&state, results_for({"b1"})), 0);
    EXPECT_EQ(shape(), "S:sys U:q A:a|a1|a2 U:r(a2)|r(a1) U:typed meanwhile A:b|b1 U:r(b1) ");

    std::string log = log_text();
    EXPECT_NE(log.find("Inserted 2 tool results at msg[3] (after assistant msg[2])"), std::string::npos);
    EXPECT_NE(log.find("Successfully added 1 tool results as msg[6]"), std::string::npos);
}

// Only a first message with system or compaction role survives a clear. Later system messages such
// as "t" are removed.
TEST_F(ConversationTest, ClearKeepsOnlyALeadingSystemMessage) {
    struct Case {
        const char *name;
        std::vector<std::pair<MessageRole, const char *>> messages;
        std::string after;
    };
    const Case cases[] = {
        {"user first", {{MESSAGE_ROLE_USER, "u"}, {MESSAGE_ROLE_SYSTEM, "s"}}, ""},
        {"system first", {{MESSAGE_ROLE_SYSTEM, "s"}, {MESSAGE_ROLE_USER, "u"}, {MESSAGE_ROLE_SYSTEM, "t"}}, "S:s "},
        {"compaction notice first", {{MESSAGE_ROLE_AUTO_COMPACTION, "c"}, {MESSAGE_ROLE_USER, "u"}}, "C:c "},
        {"empty", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list is emptied before each case so that every case starts from no messages.
        conversation_free(&state);
        for (const auto &[role, text] : c.messages) {
            if (role == MESSAGE_ROLE_USER) {
                ASSERT_EQ(add_user_message(&state, text), 0);
                continue;
            }
            ASSERT_EQ(add_system_message(&state, text), 0);
            // No add operation makes compaction notices; set the role directly.
            state.messages.back().role = role;
        }
        clear_conversation(&state);
        EXPECT_EQ(shape(), c.after);
    }
}

// These globals record each hook call and the list pointer it received. g_reset_rc chooses the
// hook's return value so that both the success log and the failure log can be triggered.
int g_reset_calls = 0;
TodoList *g_reset_seen = nullptr;
int g_reset_rc = 0;
int record_todo_reset(TodoList *list) {
    g_reset_calls++;
    g_reset_seen = list;
    return g_reset_rc;
}

TEST_F(ConversationTest, ClearResetsTheTodoListThroughTheHook) {
    // The hook only records the pointer and compares it, never reading through it.
    alignas(8) static unsigned char todo_storage[64];
    TodoList *todo = reinterpret_cast<TodoList *>(todo_storage);
    state.hooks.todo_reset = record_todo_reset;
    g_reset_calls = 0;
    g_reset_rc = 0;

    clear_conversation(&state);
    EXPECT_EQ(g_reset_calls, 0) << "no todo list, nothing to reset";

    // The no-op deleter keeps OwnedHandle from releasing the static storage.
    state.todo_list = OwnedHandle<TodoList>(todo, [](TodoList *) {});
    clear_conversation(&state);
    EXPECT_EQ(g_reset_calls, 1);
    EXPECT_EQ(g_reset_seen, todo);
    // A failing hook is still called once and logs the failure message instead of the success
    // message.
    g_reset_rc = -1;
    clear_conversation(&state);
    EXPECT_EQ(g_reset_calls, 2);
    state.hooks.todo_reset = nullptr;
    clear_conversation(&state);
    EXPECT_EQ(g_reset_calls, 2);

    std::string log = log_text();
    EXPECT_EQ(count_of(log, "Todo list cleared and reinitialized"), 1u);
    EXPECT_EQ(count_of(log, "Failed to reinitialize todo list after clear - todo operations may fail"), 1u);
}

TEST_F(ConversationTest, AddDirectory) {
    const std::string work = tmp.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((work + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.file("other").c_str(), 0700), 0);
    write_text_file(work + "/file.txt", "x");
    ASSERT_EQ(symlink(work.c_str(), tmp.file("link").c_str()), 0);
    // The temporary path is made canonical because the stored directories are compared against
    // resolved paths such as root + "/work/sub".
    char canonical_tmp[PATH_MAX];
    ASSERT_NE(realpath(tmp.path().c_str(), canonical_tmp), nullptr);
    const std::string root = canonical_tmp;
    state.working_dir = work;

    struct Case {
        const char *name;
        std::string path;
        int rc;
    };
    // Relative paths are resolved against working_dir, and duplicates are detected after
    // resolution. Files, missing paths, empty paths and the working directory itself are refused,
    // whether given as ".", as an absolute path or through a symlink.
    const Case cases[] = {
        {"relative to the working directory", "sub", 0},
        {"the same directory again, absolute", work + "/sub", -1},
        {"the same directory again, spelled differently", "./sub/../sub/", -1},
        {"absolute elsewhere", tmp.file("other"), 0},
        {"a file", "file.txt", -1},
        {"a missing path", "nope", -1},
        {"the working directory", work, -1},
        {"the working directory as .", ".", -1},
        {"the working directory through a symlink", tmp.file("link"), -1},
        {"empty", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add_directory(&state, c.path.c_str()), c.rc);
    }
    // Only the two accepted directories are stored, in the order they were added.
    EXPECT_EQ(state.additional_dirs, (std::vector<std::string>{root + "/work/sub", root + "/other"}));
    EXPECT_EQ(add_directory(&state, nullptr), -1);
    EXPECT_EQ(add_directory(nullptr, "sub"), -1);

    // Without a working directory, relative paths start from the process's own.
    state.working_dir.clear();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // chdir affects the whole process, so the old directory is restored before any check runs. A
    // failed expectation therefore cannot leave it changed; ".." from work resolves to root.
    ASSERT_EQ(chdir(work.c_str()), 0);
    int rc = add_directory(&state, "..");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(state.additional_dirs.back(), root);
}

TEST_F(ConversationTest, EveryAddIsRefusedAtTheLimit) {
    for (int i = 0; i < MAX_MESSAGES - 1; i++)
        ASSERT_EQ(add_user_message(&state, "m"), 0);
    // The last slot holds an assistant message with call "last". A later result for "last"
    // therefore has a matching call, and its refusal can only come from the limit.
    ASSERT_EQ(add_assistant_message_openai(&state, assistant("", Json::array({tool_call("last", "Read", "{}")}))), 0);
    ASSERT_EQ(conversation_count(&state), (size_t)MAX_MESSAGES);

    EXPECT_EQ(add_user_message(&state, "one more"), -1);
    EXPECT_EQ(add_system_message(&state, "one more"), -1);
    EXPECT_EQ(add_assistant_message_openai(&state, assistant("one more")), -1);
    EXPECT_EQ(add_tool_results(&state, results_for({"last"})), -1);
    EXPECT_EQ(conversation_count(&state), (size_t)MAX_MESSAGES);

    std::string log = log_text();
    // The user, system and assistant adds each log the shared limit message. Tool results log
    // their own message, whose expected text spells the limit as 10000, so it must track
    // MAX_MESSAGES.
    EXPECT_EQ(count_of(log, "Maximum message count reached"), 3u);
    EXPECT_NE(log.find("add_tool_results: Cannot add results - maximum message count (10000) reached"),
              std::string::npos);

    // Clearing makes room again.
    clear_conversation(&state);
    EXPECT_EQ(add_user_message(&state, "fresh"), 0);
}

TEST_F(ConversationTest, TextMessagesAndHelpers) {
    // Both a null text and a null state are refused.
    EXPECT_EQ(add_user_message(&state, nullptr), -1);
    EXPECT_EQ(add_user_message(nullptr, "x"), -1);
    std::string text = "multi\nline with \"quotes\"";
    ASSERT_EQ(add_user_message(&state, text.c_str()), 0);
    text.assign("changed");
    EXPECT_EQ(shape(), "U:multi\nline with \"quotes\" ") << "the message keeps its own copy";

    EXPECT_EQ(check_todo_write_executed(results_for({"a", "b"})), 0);
    std::vector<InternalContent> with_todo = results_for({"a", "b"});
    with_todo[1].tool_name = "TodoWrite";
    EXPECT_EQ(check_todo_write_executed(with_todo), 1);
    EXPECT_EQ(check_todo_write_executed({}), 0);

    conversation_free(&state);
    EXPECT_EQ(conversation_count(&state), 0u);
}

TEST_F(ConversationTest, DestroyWaitsForAHolderAndRunsOnce) {
    std::atomic<bool> holding{false}, release{false}, destroyed{false};
    // The holder takes the lock and keeps it until release is set, so destroy has to contend with
    // a held mutex.
    std::thread holder([&] {
        EXPECT_EQ(conversation_state_lock(&state), 0);
        holding = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        conversation_state_unlock(&state);
    });
    while (!holding)
        std::this_thread::sleep_for(1ms);
    std::thread destroyer([&] {
        conversation_state_destroy(&state);
        destroyed = true;
    });
    const char *warning = "Mutex may be locked by another thread during destroy (result=";
    // The test polls the log for up to 2000 one-millisecond sleeps. The warning is expected while
    // destroy is still blocked.
    for (int i = 0; i < 2000 && log_text().find(warning) == std::string::npos; i++)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(log_text().find(warning), std::string::npos);
    // The 50 ms pause gives a destroy that did not wait time to finish. The check can catch that
    // case but cannot prove the wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed) << "destroy must wait for the thread holding the lock";
    release = true;
    holder.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    // After destroy, the initialised flag is cleared, so the second destroy below and the one in
    // TearDown find nothing to do.
    EXPECT_EQ(state.conv_mutex_initialized, 0);

    conversation_state_destroy(&state);
    EXPECT_EQ(count_of(log_text(), warning), 1u) << "a second destroy does nothing";

    ConversationState never_initialised;
    // A default-constructed state that was never initialised still locks with result 0. A null
    // state returns -1.
    EXPECT_EQ(conversation_state_lock(&never_initialised), 0);
    conversation_state_unlock(&never_initialised);
    EXPECT_EQ(conversation_state_lock(nullptr), -1);
}

// Writers add user messages and assistant+result pairs while a reader copies
// the list; every copy must show each result batch right after its call.
TEST_F(ConversationTest, ConcurrentWritersAndSnapshotReader) {
    constexpr int writers = 3;
    constexpr int rounds = 150;
    // running counts writers still active, and the reader loops until it reaches zero.
    std::atomic<int> running{writers};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Even rounds add a user message; odd rounds add an assistant message with one
                // call, then its result. Ids are unique per thread and round.
                if (i % 2 == 0) {
                    if (add_user_message(&state, id.c_str()) != 0)
                        failures++;
                    continue;
                }
                // The assistant add and the results add are separate calls, so another writer can
                // append between them. The results must still land right after their own call.
                if (add_assistant_message_openai(
                        &state, assistant(id, Json::array({tool_call(id, "Read", "{}")}))) != 0 ||
                    add_tool_results(&state, results_for({id.c_str()})) != 0)
                    failures++;
            }
            running--;
        });
    }
    // Every message that starts with a tool result must directly follow an assistant message with
    // exactly two blocks (text, then call) whose call id matches.
    auto check = [](const std::vector<InternalMessage> &msgs) {
        for (size_t k = 0; k < msgs.size(); k++) {
            const InternalMessage &m = msgs[k];
            if (m.contents.empty() || m.contents[0].type != CONTENT_TOOL_RESULT)
                continue;
            if (k == 0 || msgs[k - 1].role != MESSAGE_ROLE_ASSISTANT ||
                msgs[k - 1].contents.size() != 2 ||
                msgs[k - 1].contents[1].tool_id != m.contents[0].tool_id)
                return testing::AssertionFailure() << "result at msg[" << k << "] not after its call";
        }
        return testing::AssertionSuccess();
    };
    size_t snapshots = 0, last_size = 0;
    while (running > 0) {
        std::vector<InternalMessage> snap = conversation_snapshot(&state);
        // Snapshots must never shrink, since no writer removes messages.
        EXPECT_GE(snap.size(), last_size);
        last_size = snap.size();
        EXPECT_TRUE(check(snap));
        snapshots++;
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(snapshots, 0u);
    std::vector<InternalMessage> final_list = conversation_snapshot(&state);
    // Each writer adds 75 user messages plus 75 assistant and result pairs, which makes 225
    // messages. Three writers give 675, which is 3 * 150 * 3 / 2.
    EXPECT_EQ(final_list.size(), (size_t)writers * rounds * 3 / 2);
    EXPECT_TRUE(check(final_list));
}

}  // namespace
