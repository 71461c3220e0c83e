/*
 * Tests the loaders that build the system prompt and open the history and memory stores on their
 * own threads, and the calls that wait for those results. Test openers are plain functions that
 * either return at once or block on a shared gate. Blocking lets a test time out a wait, tear down
 * while a loader still runs, or have several threads wait together. Results are checked through
 * the message list, the returned handles, the log file and the thread names the process reports. A
 * fake git on PATH stands in for a slow prompt source.
 */
#include "agent/background_init.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock so the wait bounds below are not disturbed by wall-clock changes.
long elapsed_ms(Clock::time_point since) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Stands for an open history database: the loaders only pass the pointer on.
PersistenceDB *fake_db() {
    // A function-local static gives a non-null address that lives for the whole run and is the
    // same on every call, so tests can compare handles by pointer; nothing ever dereferences it.
    static char token;
    return reinterpret_cast<PersistenceDB *>(&token);
}

// Holds the openers below until a test lets them go.
struct Gate {
    // All members are static and shared by every opener and thread, so only one test may use the
    // gate at a time; calls counts history opener entries only.
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool open = false;
    static inline std::atomic<int> calls{0};

    // Called from SetUp so each test starts with a closed gate and a zero count.
    static void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        calls = 0;
    }
    // Sets the flag under the lock before notify_all, so a waiter that checks the predicate cannot
    // miss the release; the gate stays open until the next reset.
    static void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // The predicate wait handles spurious wakeups and returns at once if the gate is already open.
    static void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [] { return open; });
    }
};

PersistenceDB *quick_history_opener() {
    Gate::calls++;
    return fake_db();
}
// Counts before blocking, so a test can see that the opener was entered while it is still held.
PersistenceDB *blocking_history_opener() {
    Gate::calls++;
    Gate::wait();
    return fake_db();
}
// 0 is the value the tests expect from await_memory_db_ready on success; -1 is what they expect
// when no store is ready.
int quick_memory_opener() { return 0; }
int blocking_memory_opener() {
    Gate::wait();
    return 0;
}

// Reads each thread's name from /proc, which works on Linux only; the error_code overload keeps a
// missing directory from throwing and yields an empty set, and the trailing newline of comm is
// stripped.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm = read_text_file(task.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.insert(comm);
    }
    return names;
}

// Builds a message with exactly one content part holding the text, which is the shape first_text
// and the checks below index into.
InternalMessage text_message(MessageRole role, const std::string &text) {
    InternalMessage m;
    m.role = role;
    m.contents.emplace_back();
    m.contents.back().text = text;
    return m;
}

// Each test gets a fresh state in a temporary working directory and a debug-level log file, so
// log_text can search for the loaders' messages.
class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Gate::reset();
        conversation_state_init(&state_);
        state_.working_dir = wd_.path();
        ASSERT_EQ(log_init_with_path(log_dir_.file("vornix.log").c_str()), 0);
        log_set_level(LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        // Never leave a loader blocked: clean-up joins it.
        Gate::release();
        cleanup_background_loaders(&state_);
        // Puts the wait timeout back to 0, so a value chosen by one test does not carry into the
        // next.
        background_set_wait_timeout_for_testing(0);
        conversation_free(&state_);
        conversation_state_destroy(&state_);
        log_shutdown();
    }
    std::string log_text() {
        // Flushes first so buffered log lines are in the file before it is read.
        log_flush();
        return read_text_file(log_dir_.file("vornix.log"));
    }
    // Assumes at least one message with one content part; callers check the size first.
    const std::string &first_text() { return state_.messages[0].contents[0].text; }

    // These fix the variables that change loader behaviour at nullptr for every test, so the
    // runner's environment cannot change the results; a test that needs a value sets its own
    // ScopedEnv.
    ScopedEnv no_storage_{"VORNIX_NO_STORAGE", nullptr};
    ScopedEnv debug_prompt_{"DEBUG_PROMPT", nullptr};
    ScopedEnv extra_{"VORNIX_EXTRA_VORNIX_MD", nullptr};
    TempDir wd_;
    TempDir log_dir_;
    ConversationState state_;
    // No store is available unless a test gives its own opener.
    BackgroundOpeners openers_{nullptr, nullptr};
};

// A null list or empty text is rejected with -1. On a list with no system message, the prompt goes
// to index 0 and the other messages shift down.
TEST(InsertSystemMessage, PlacesThePromptFirst) {
    std::vector<InternalMessage> msgs;
    EXPECT_EQ(insert_system_message(nullptr, "x"), -1);
    EXPECT_EQ(insert_system_message(&msgs, ""), -1);

    ASSERT_EQ(insert_system_message(&msgs, "first"), 0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(msgs[0].contents[0].text, "first");

    // A conversation that already begins with a system message (a resumed
    // session) has its text replaced, not a second system message.
    msgs.push_back(text_message(MESSAGE_ROLE_USER, "hi"));
    ASSERT_EQ(insert_system_message(&msgs, "second"), 0);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].contents.size(), 1u);
    EXPECT_EQ(msgs[0].contents[0].text, "second");

    std::vector<InternalMessage> resumed = {text_message(MESSAGE_ROLE_USER, "a"),
                                            text_message(MESSAGE_ROLE_ASSISTANT, "b")};
    ASSERT_EQ(insert_system_message(&resumed, "prompt"), 0);
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(resumed[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(resumed[1].contents[0].text, "a");
    EXPECT_EQ(resumed[2].contents[0].text, "b");
}

// With MAX_MESSAGES messages already present, the size stays at MAX_MESSAGES: message "0" is
// dropped and "1" now follows the prompt.
TEST(InsertSystemMessage, FullConversationLosesItsFirstMessage) {
    std::vector<InternalMessage> msgs;
    for (int i = 0; i < MAX_MESSAGES; i++)
        msgs.push_back(text_message(i % 2 ? MESSAGE_ROLE_ASSISTANT : MESSAGE_ROLE_USER, std::to_string(i)));
    ASSERT_EQ(insert_system_message(&msgs, "prompt"), 0);
    ASSERT_EQ(msgs.size(), (size_t)MAX_MESSAGES);
    EXPECT_EQ(msgs[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(msgs[0].contents[0].text, "prompt");
    EXPECT_EQ(msgs[1].contents[0].text, "1");
}

// Without start_background_loaders every wait returns its empty result at once. The count pins
// exactly four log lines across these calls, so adding or dropping the message in any of them
// fails here.
TEST_F(LoaderTest, WaitsWithoutLoadersEndAtOnce) {
    state_.messages.push_back(text_message(MESSAGE_ROLE_USER, "hi"));
    await_system_prompt_ready(&state_);
    EXPECT_EQ(state_.messages.size(), 1u);
    EXPECT_EQ(await_database_ready(&state_), nullptr);
    EXPECT_EQ(await_memory_db_ready(&state_), -1);
    EXPECT_EQ(await_database_ready(nullptr), nullptr);
    cleanup_background_loaders(&state_);
    cleanup_background_loaders(nullptr);
    EXPECT_EQ(start_background_loaders(nullptr), -1);
    EXPECT_EQ(count_of(log_text(), "No background loaders initialized"), 4u);
}

// The stale system prompt is replaced rather than kept, and the new one begins with the
// environment header and includes the working directory and the VORNIX.md text.
TEST_F(LoaderTest, LoadersDeliverTheirResults) {
    write_text_file(wd_.file("VORNIX.md"), "Project rule: keep it small.");
    openers_.history = &quick_history_opener;
    openers_.memory = &quick_memory_opener;
    state_.messages.push_back(text_message(MESSAGE_ROLE_SYSTEM, "stale prompt of a resumed session"));
    state_.messages.push_back(text_message(MESSAGE_ROLE_USER, "hi"));

    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);
    EXPECT_EQ(start_background_loaders(&state_, openers_), -1);  // one set per state

    await_system_prompt_ready(&state_);
    ASSERT_EQ(state_.messages.size(), 2u);
    EXPECT_EQ(state_.messages[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(first_text().rfind("Here is useful information about the environment", 0), 0u);
    EXPECT_NE(first_text().find("Working directory: " + wd_.path() + "\n"), std::string::npos);
    EXPECT_NE(first_text().find("Project rule: keep it small."), std::string::npos);

    // Only the first call inserts: a later edit of the prompt stays.
    state_.messages[0].contents[0].text = "edited";
    await_system_prompt_ready(&state_);
    EXPECT_EQ(first_text(), "edited");
    EXPECT_EQ(state_.messages.size(), 2u);

    // Repeated waits return the same handle while the opener ran once, so the first result is kept
    // for later calls.
    EXPECT_EQ(await_database_ready(&state_), fake_db());
    EXPECT_EQ(await_database_ready(&state_), fake_db());
    EXPECT_EQ(Gate::calls.load(), 1);
    EXPECT_EQ(await_memory_db_ready(&state_), 0);

    cleanup_background_loaders(&state_);
    EXPECT_EQ(state_.loaders, nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("Background initialization started in "), std::string::npos);
    EXPECT_NE(log.find("(system_prompt=1, database=1, memory_db=1)"), std::string::npos);
    EXPECT_NE(log.find("Background loaders cleaned up"), std::string::npos);
}

// With no openers, both waits must return without sitting out a timeout; the 10 s bound only
// catches a wait that blocks, and no timeout may be logged.
TEST_F(LoaderTest, StoresNotAvailableFinishAtOnce) {
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(await_database_ready(&state_), nullptr);
    EXPECT_EQ(await_memory_db_ready(&state_), -1);
    EXPECT_LT(elapsed_ms(t0), 10000);
    EXPECT_EQ(log_text().find("timed out"), std::string::npos);
}

// The variable is set to "YES" while the log line reads =1, so any set value counts; the opener
// must never be called and nothing may be logged as a warning.
TEST_F(LoaderTest, NoStorageSkipsTheHistoryDatabaseQuietly) {
    ScopedEnv no_storage("VORNIX_NO_STORAGE", "YES");
    openers_.history = &quick_history_opener;
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);
    EXPECT_EQ(await_database_ready(&state_), nullptr);
    EXPECT_EQ(Gate::calls.load(), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("[BG] Database initialization skipped (VORNIX_NO_STORAGE=1)"), std::string::npos);
    EXPECT_EQ(log.find("Database initialization failed"), std::string::npos);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

// A 100 ms timeout against openers that never return: each wait gives up with an empty result, but
// the named loader threads must still be alive.
TEST_F(LoaderTest, TimedOutWaitLeavesTheLoaderToFinishLater) {
    openers_.history = &blocking_history_opener;
    openers_.memory = &blocking_memory_opener;
    background_set_wait_timeout_for_testing(100);
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);

    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(await_database_ready(&state_), nullptr);
    long waited = elapsed_ms(t0);
    EXPECT_GE(waited, 100);
    // The upper bound catches a wait that ignores the shortened timeout.
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(await_memory_db_ready(&state_), -1);
    std::string log = log_text();
    EXPECT_NE(log.find("Database initialization timed out after 100 ms - continuing without database"),
              std::string::npos);
    EXPECT_NE(log.find("Memory database initialization timed out after 100 ms - continuing without memory db"),
              std::string::npos);

    std::set<std::string> names = thread_names();
    EXPECT_TRUE(names.count("bg-db")) << "loader thread names";
    EXPECT_TRUE(names.count("bg-memory"));

    // Once the gate opens and the timeout is generous, later waits collect the results the loaders
    // went on to produce.
    Gate::release();
    background_set_wait_timeout_for_testing(10000);
    EXPECT_EQ(await_database_ready(&state_), fake_db());
    EXPECT_EQ(await_memory_db_ready(&state_), 0);
}

TEST_F(LoaderTest, SlowSystemPromptIsInsertedByALaterCall) {
    // A git that hangs until the test lets it go keeps the prompt thread busy.
    TempDir bin;
    const std::string gate = bin.file("go");
    // The script polls every 20 ms until the gate file exists, then prints the branch name.
    write_text_file(bin.file("git"), "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.02; done\necho main\n");
    chmod(bin.file("git").c_str(), 0755);
    // A .git directory in the working directory is what leads the prompt loader to run git.
    ASSERT_EQ(mkdir(wd_.file(".git").c_str(), 0755), 0);
    // Puts the fake git ahead of the real one, falling back to a default PATH if none is set.
    ScopedEnv path("PATH", bin.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    state_.messages.push_back(text_message(MESSAGE_ROLE_USER, "hi"));
    background_set_wait_timeout_for_testing(100);
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);

    // This wait times out at 100 ms, so the user message goes out without a prompt and the prompt
    // thread is still running.
    await_system_prompt_ready(&state_);
    ASSERT_EQ(state_.messages.size(), 1u) << "sent without a system prompt";
    EXPECT_TRUE(thread_names().count("bg-sysprompt"));
    EXPECT_NE(log_text().find("System prompt loading timed out after 100 ms - continuing without system prompt"),
              std::string::npos);

    // Creating the gate file lets the fake git finish; the 20 s timeout lets this second wait
    // insert the prompt.
    write_text_file(gate, "");
    background_set_wait_timeout_for_testing(20000);
    await_system_prompt_ready(&state_);
    ASSERT_EQ(state_.messages.size(), 2u);
    EXPECT_EQ(state_.messages[0].role, MESSAGE_ROLE_SYSTEM);
    EXPECT_NE(first_text().find("Is directory a git repo: Yes\n"), std::string::npos);
    EXPECT_NE(first_text().find("Current branch: main\n"), std::string::npos);
    cleanup_background_loaders(&state_);
}

TEST_F(LoaderTest, CleanupWaitsForARunningLoader) {
    openers_.history = &blocking_history_opener;
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Gate::release();
    });
    const Clock::time_point t0 = Clock::now();
    cleanup_background_loaders(&state_);
    // 40 rather than 50 allows for timer slack; a shorter time would mean cleanup returned without
    // joining the blocked loader.
    EXPECT_GE(elapsed_ms(t0), 40);
    releaser.join();
    EXPECT_EQ(state_.loaders, nullptr);
    EXPECT_EQ(Gate::calls.load(), 1);
}

// Four threads wait on both stores at once. The 20 ms sleep gives them time to reach the wait
// before release, and each must receive the same handle and status.
TEST_F(LoaderTest, ConcurrentWaitersGetTheSameResult) {
    openers_.history = &blocking_history_opener;
    openers_.memory = &blocking_memory_opener;
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);
    std::atomic<int> got_db{0}, got_memory{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++) {
        waiters.emplace_back([&] {
            if (await_database_ready(&state_) == fake_db())
                got_db++;
            if (await_memory_db_ready(&state_) == 0)
                got_memory++;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Gate::release();
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(got_db.load(), 4);
    EXPECT_EQ(got_memory.load(), 4);
}

TEST_F(LoaderTest, DebugPromptPrintsTheSystemPrompt) {
    // DEBUG_PROMPT is set but empty, so the test expects its mere presence to turn printing on.
    ScopedEnv debug("DEBUG_PROMPT", "");
    state_.messages.push_back(text_message(MESSAGE_ROLE_USER, "hi"));
    ASSERT_EQ(start_background_loaders(&state_, openers_), 0);
    // Capture wraps the wait, since the prompt is printed when the wait inserts it; the expected
    // output frames first_text between the two marker lines.
    testing::internal::CaptureStdout();
    await_system_prompt_ready(&state_);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(state_.messages.size(), 2u);
    EXPECT_EQ(out, "\n=== SYSTEM PROMPT (DEBUG) ===\n" + first_text() + "\n=== END SYSTEM PROMPT ===\n\n");
}

}  // namespace
