#include "interactive/ai_worker.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

namespace {

using namespace std::chrono_literals;

// What the handlers saw, shared with the test thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<void *> contexts;
    std::vector<std::string> thread_names;
    bool saw_interrupt = false;

    void add(const AiInstruction *in) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(in->text);
        contexts.push_back(in->context);
        thread_names.push_back(name);
        changed.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return texts.size() >= n; });
    }
};
Seen *g_seen = nullptr;

void record_handler(AiWorker *, AiInstruction *in) { g_seen->add(in); }

// A turn that runs until the conversation is interrupted, as a model call or
// a tool does.
void long_turn_handler(AiWorker *worker, AiInstruction *in) {
    g_seen->add(in);
    while (!worker->state->interrupt_requested.load())
        std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->saw_interrupt = true;
}

void throwing_handler(AiWorker *worker, AiInstruction *in) {
    g_seen->add(in);
    if (in->text == "throw")
        throw std::runtime_error("handler failed");
}

// The names of this process's threads, as the CPU watchdog reads them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm = read_text_file(entry.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    return names;
}

bool has_thread(const char *name) {
    for (const std::string &n : thread_names())
        if (n == name)
            return true;
    return false;
}

class AiWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = &seen;
        ASSERT_EQ(conversation_state_init(&state), 0);
        ASSERT_EQ(ai_queue_init(&queue, AI_QUEUE_CAPACITY), 0);
        ASSERT_EQ(tui_msg_queue_init(&tui_queue, TUI_MSG_QUEUE_CAPACITY), 0);
    }
    void TearDown() override {
        ai_worker_stop(&worker);
        ai_queue_free(&queue);
        tui_msg_queue_free(&tui_queue);
        conversation_state_destroy(&state);
        g_seen = nullptr;
    }

    Seen seen;
    ConversationState state;
    AiQueue queue;
    TuiMsgQueue tui_queue;
    AiWorker worker;
};

TEST_F(AiWorkerTest, RunsInstructionsInOrderOnTheNamedThread) {
    ASSERT_FALSE(has_thread("ai-worker"));
    ASSERT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, record_handler), 0);
    for (const char *text : {"first", "second", "third"})
        ASSERT_EQ(ai_worker_submit(&worker, text), 0);
    ASSERT_TRUE(seen.wait_for(3));
    EXPECT_TRUE(has_thread("ai-worker"));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.texts, (std::vector<std::string>{"first", "second", "third"}));
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(seen.contexts[i], &state);
            EXPECT_EQ(seen.thread_names[i], "ai-worker");
        }
    }
    ai_worker_stop(&worker);
    EXPECT_FALSE(has_thread("ai-worker")) << "the worker thread outlived ai_worker_stop";
    EXPECT_EQ(worker.started.load(), 0);
    EXPECT_FALSE(worker.thread.joinable());
    EXPECT_EQ(state.interrupt_requested.load(), 1);
}

TEST_F(AiWorkerTest, StopInterruptsALongTurnAndJoinsPromptly) {
    ASSERT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, long_turn_handler), 0);
    ASSERT_EQ(ai_worker_submit(&worker, "long"), 0);
    ASSERT_EQ(ai_worker_submit(&worker, "queued behind it"), 0);
    ASSERT_TRUE(seen.wait_for(1));

    auto start = std::chrono::steady_clock::now();
    ai_worker_stop(&worker);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(worker.thread.joinable());
    EXPECT_FALSE(has_thread("ai-worker"));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.saw_interrupt);
    // The session is ending: the instruction still queued is not started.
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"long"}));
}

TEST_F(AiWorkerTest, StopIsHarmlessTwiceOrWithoutStartAndDestructionJoins) {
    ai_worker_stop(&worker);  // never started
    ai_worker_stop(nullptr);
    EXPECT_EQ(state.interrupt_requested.load(), 0) << "stop without start touched the conversation";

    EXPECT_EQ(ai_worker_start(nullptr, &state, &queue, &tui_queue, record_handler), -1);
    EXPECT_EQ(ai_worker_start(&worker, nullptr, &queue, &tui_queue, record_handler), -1);
    EXPECT_EQ(ai_worker_start(&worker, &state, nullptr, &tui_queue, record_handler), -1);
    EXPECT_EQ(ai_worker_start(&worker, &state, &queue, nullptr, record_handler), -1);
    EXPECT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, nullptr), -1);
    EXPECT_EQ(ai_worker_submit(&worker, "no queue yet"), -1);
    EXPECT_EQ(ai_worker_submit(nullptr, "x"), -1);

    ASSERT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, record_handler), 0);
    EXPECT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, record_handler), -1) << "started twice";
    EXPECT_EQ(ai_worker_submit(&worker, nullptr), -1);
    ai_worker_stop(&worker);
    ai_worker_stop(&worker);
    // The queue was shut down with the worker: later submissions are refused.
    EXPECT_EQ(ai_worker_submit(&worker, "after stop"), -1);

    // A worker record that goes out of scope still started stops and joins
    // its thread, even in the middle of a turn.
    ConversationState other;
    ASSERT_EQ(conversation_state_init(&other), 0);
    AiQueue other_queue;
    ASSERT_EQ(ai_queue_init(&other_queue, 4), 0);
    {
        AiWorker scoped;
        ASSERT_EQ(ai_worker_start(&scoped, &other, &other_queue, &tui_queue, long_turn_handler), 0);
        ASSERT_EQ(ai_worker_submit(&scoped, "scoped turn"), 0);
        ASSERT_TRUE(seen.wait_for(1));
    }
    EXPECT_FALSE(has_thread("ai-worker"));
    EXPECT_TRUE(seen.saw_interrupt);
    ai_queue_free(&other_queue);
    conversation_state_destroy(&other);
}

TEST_F(AiWorkerTest, AThrowingHandlerLosesOnlyItsTurn) {
    ASSERT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, throwing_handler), 0);
    ASSERT_EQ(ai_worker_submit(&worker, "throw"), 0);
    ASSERT_EQ(ai_worker_submit(&worker, "next"), 0);
    ASSERT_TRUE(seen.wait_for(2));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.texts.back(), "next");
}

struct CompletionCase {
    ToolProgress progress;
    const char *status;
};

TEST_F(AiWorkerTest, ToolCompletionPostsTheStatusLine) {
    const CompletionCase cases[] = {
        {{"Bash", 0, 0, 0}, "Tool Bash completed"},
        {{"Read", 1, 0, 0}, "Tool Read failed"},
        {{nullptr, 0, 0, 0}, "Tool tool completed"},
        {{"Grep", 0, 2, 3}, "Tool Grep completed (2/3)"},
        {{"Edit", 1, 3, 3}, "Tool Edit failed (3/3)"},
        {{"Glob", 0, 1, -1}, "Tool Glob completed"},
    };
    for (const CompletionCase &c : cases) {
        ASSERT_EQ(ai_worker_handle_tool_completion(&worker, &c.progress), -1) << "no queue before start";
    }
    ASSERT_EQ(ai_worker_start(&worker, &state, &queue, &tui_queue, record_handler), 0);
    for (const CompletionCase &c : cases) {
        ASSERT_EQ(ai_worker_handle_tool_completion(&worker, &c.progress), 0);
        TuiMessage m;
        ASSERT_EQ(poll_tui_message(&tui_queue, &m), 1);
        EXPECT_EQ(m.kind, TUI_MSG_SET_STATUS);
        EXPECT_EQ(m.text, std::optional<std::string>(c.status));
    }
    EXPECT_EQ(ai_worker_handle_tool_completion(&worker, nullptr), -1);
    EXPECT_EQ(ai_worker_handle_tool_completion(nullptr, &cases[0].progress), -1);
}

}  // namespace
