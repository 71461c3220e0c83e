#include "agent/background_init.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "core/conversation_state.hpp"
#include "agent/memory_injection.hpp"
#include "agent/system_prompt.hpp"
#include "util/logger.hpp"
#include "util/file_utils.hpp"

// One loader: its thread and whether it still has to be joined, and whether
// its result is in. The two halves have separate locks so that a waiter can
// join a finished thread without holding the lock the thread takes to
// publish its result, and cleanup can join a running one.
struct LoaderSlot {
    std::mutex mutex;  // guards ready and the slot's result
    std::condition_variable ready_cv;
    int ready = 0;

    std::mutex join_mutex;  // guards thread and started
    std::thread thread;
    int started = 0;  // 1 while a started thread has not been joined
};

struct BackgroundLoaders {
    int64_t start_ms = 0;

    LoaderSlot prompt;
    std::optional<std::string> prompt_text;  // taken by the first waiter

    LoaderSlot database;
    PersistenceDB *database_handle = nullptr;

    LoaderSlot memory;
    int memory_status = -1;

    BackgroundOpeners openers;
};

namespace {

std::atomic<int> g_wait_timeout_ms{BACKGROUND_WAIT_TIMEOUT_MS};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The name the watchdog and debuggers show for the calling thread.
void name_thread(const char *name) { pthread_setname_np(pthread_self(), name); }

// Stores the result under the slot's lock and wakes every waiter.
template <class Store>
void publish(LoaderSlot &slot, Store store) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    store();
    slot.ready = 1;
    slot.ready_cv.notify_all();
}

void join_slot(LoaderSlot &slot) {
    std::lock_guard<std::mutex> lock(slot.join_mutex);
    try {
        if (slot.thread.joinable())
            slot.thread.join();
    } catch (const std::exception &e) {
        LOG_ERROR("[BG] Failed to join loader thread: %s", e.what());
    }
    slot.started = 0;
}

// Runs a loader body; should it fail, the slot is still marked ready (with
// its empty result) so that no waiter sits out the whole bound for nothing.
template <class Body>
void run_guarded(LoaderSlot &slot, Body body) {
    try {
        body();
    } catch (const std::exception &e) {
        LOG_ERROR("[BG] Loader failed: %s", e.what());
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.ready = 1;
        slot.ready_cv.notify_all();
    }
}

void run_prompt_loader(BackgroundLoaders *set, const SystemPromptInputs &inputs) {
    name_thread("bg-sysprompt");
    const int64_t t0 = now_ms();
    LOG_DEBUG("[BG] System prompt loading started");
    std::optional<std::string> text = build_system_prompt_from(inputs);
    LOG_DEBUG("[BG] System prompt loading completed in %ld ms", (long)(now_ms() - t0));
    publish(set->prompt, [&] { set->prompt_text = std::move(text); });
}

void run_database_loader(BackgroundLoaders *set) {
    name_thread("bg-db");
    const int64_t t0 = now_ms();
    PersistenceDB *db = nullptr;
    if (data_dir_is_no_storage_mode()) {
        LOG_INFO("[BG] Database initialization skipped (VORNIX_NO_STORAGE=1)");
    } else if (auto open = set->openers.history) {
        LOG_DEBUG("[BG] Database initialization started");
        db = open();
        if (db)
            LOG_DEBUG("[BG] Database initialization completed in %ld ms", (long)(now_ms() - t0));
        else
            LOG_WARN("[BG] Database initialization failed after %ld ms", (long)(now_ms() - t0));
    } else {
        LOG_DEBUG("[BG] Database initialization skipped: history database not available");
    }
    publish(set->database, [&] { set->database_handle = db; });
}

void run_memory_loader(BackgroundLoaders *set) {
    name_thread("bg-memory");
    const int64_t t0 = now_ms();
    int status = -1;
    if (auto open = set->openers.memory) {
        LOG_DEBUG("[BG] Memory database initialization started");
        status = open();
        if (status == 0)
            LOG_DEBUG("[BG] Memory database initialization completed in %ld ms", (long)(now_ms() - t0));
        else
            LOG_DEBUG("[BG] Memory database initialization failed after %ld ms", (long)(now_ms() - t0));
    } else {
        LOG_DEBUG("[BG] Memory database initialization skipped: memory database not available");
    }
    publish(set->memory, [&] { set->memory_status = status; });
}

template <class Body>
void start_slot(LoaderSlot &slot, Body body, const char *started_text, const char *failed_text) {
    std::lock_guard<std::mutex> lock(slot.join_mutex);
    try {
        slot.thread = std::thread(std::move(body));
        slot.started = 1;
        LOG_DEBUG("%s", started_text);
    } catch (const std::exception &e) {
        LOG_ERROR("%s", failed_text);
        LOG_DEBUG("[BG] Thread creation: %s", e.what());
    }
}

struct WaitTexts {
    const char *fast;
    const char *waiting;
    const char *timed_out;
    const char *completed;
};

const WaitTexts k_prompt_texts = {
    "System prompt already ready (fast path)",
    "Waiting for system prompt to finish loading (timeout: %d ms)...",
    "System prompt loading timed out after %d ms - continuing without system prompt",
    "System prompt loading completed (waited %d ms)",
};
const WaitTexts k_database_texts = {
    "Database already ready (fast path)",
    "Waiting for database initialization to complete (timeout: %d ms)...",
    "Database initialization timed out after %d ms - continuing without database",
    "Database initialization completed (waited %d ms)",
};
const WaitTexts k_memory_texts = {
    "Memory database already ready (fast path)",
    "Waiting for memory database initialization to complete (timeout: %d ms)...",
    "Memory database initialization timed out after %d ms - continuing without memory db",
    "Memory database initialization completed (waited %d ms)",
};

// Waits until the slot's result is in, at most the wait bound. True when the
// result may be read (it is in, or no thread was ever started, so it stays
// empty); false on time-out. A waiter that sees the thread finish joins it.
bool wait_for_slot(LoaderSlot &slot, const WaitTexts &texts) {
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.ready) {
            LOG_DEBUG("%s", texts.fast);
            return true;
        }
    }
    const int timeout_ms = g_wait_timeout_ms.load();
    LOG_DEBUG(texts.waiting, timeout_ms);
    {
        std::lock_guard<std::mutex> lock(slot.join_mutex);
        if (!slot.started)
            return true;
    }
    const int64_t t0 = now_ms();
    bool ready;
    {
        // A condition variable instead of polling: the waiter wakes as soon
        // as the result is in, and the bound is still exact.
        std::unique_lock<std::mutex> lock(slot.mutex);
        ready = slot.ready_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return slot.ready != 0; });
    }
    if (!ready) {
        LOG_WARN(texts.timed_out, timeout_ms);
        return false;
    }
    LOG_DEBUG(texts.completed, (int)(now_ms() - t0));
    join_slot(slot);
    return true;
}

void print_debug_prompt(ConversationState *state) {
    ConversationLock lock(state);
    if (!lock.locked())
        return;
    const std::vector<InternalMessage> &msgs = state->messages;
    if (!msgs.empty() && msgs[0].role == MESSAGE_ROLE_SYSTEM && !msgs[0].contents.empty() &&
        msgs[0].contents[0].type == CONTENT_TEXT && !msgs[0].contents[0].text.empty()) {
        printf("\n=== SYSTEM PROMPT (DEBUG) ===\n%s\n=== END SYSTEM PROMPT ===\n\n",
               msgs[0].contents[0].text.c_str());
        fflush(stdout);
    }
}

InternalMessage system_message(std::string text) {
    InternalMessage m;
    m.role = MESSAGE_ROLE_SYSTEM;
    m.contents.emplace_back();
    m.contents.back().type = CONTENT_TEXT;
    m.contents.back().text = std::move(text);
    return m;
}

}  // namespace

int start_background_loaders(ConversationState *state, const BackgroundOpeners &openers) {
    if (!state)
        return -1;
    if (state->loaders) {
        LOG_WARN("[BG] Background loaders already started");
        return -1;
    }
    const int64_t t0 = now_ms();
    std::unique_ptr<BackgroundLoaders> owned;
    SystemPromptInputs inputs;
    try {
        owned = std::make_unique<BackgroundLoaders>();
        // The prompt thread builds from a copy taken here, on the thread that
        // owns the state: start-up goes on writing the state (a resumed
        // session, the provider of the first call) while the thread runs.
        inputs = system_prompt_capture_inputs(state);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Failed to allocate background loaders");
        return -1;
    }
    owned->start_ms = t0;
    owned->openers = openers;
    BackgroundLoaders *set = owned.get();
    // The state holds the set as a plain pointer; cleanup_background_loaders
    // takes it back into a unique_ptr.
    state->loaders = owned.release();

    start_slot(
        set->prompt,
        [set, inputs = std::move(inputs)] { run_guarded(set->prompt, [&] { run_prompt_loader(set, inputs); }); },
        "Background system prompt loading started", "Failed to start system prompt background thread");
    start_slot(
        set->database, [set] { run_guarded(set->database, [&] { run_database_loader(set); }); },
        "Background database initialization started", "Failed to start database background thread");
    start_slot(
        set->memory, [set] { run_guarded(set->memory, [&] { run_memory_loader(set); }); },
        "Background memory database initialization started", "Failed to start memory database background thread");

    int started[3];
    LoaderSlot *slots[3] = {&set->prompt, &set->database, &set->memory};
    for (int i = 0; i < 3; i++) {
        std::lock_guard<std::mutex> lock(slots[i]->join_mutex);
        started[i] = slots[i]->started;
    }
    LOG_INFO("Background initialization started in %ld ms (system_prompt=%d, database=%d, memory_db=%d)",
             (long)(now_ms() - t0), started[0], started[1], started[2]);
    return 0;
}

void await_system_prompt_ready(ConversationState *state) {
    const int64_t t0 = now_ms();
    BackgroundLoaders *set = state ? state->loaders : nullptr;
    if (!set) {
        LOG_WARN("No background loaders initialized");
        return;
    }
    std::optional<std::string> text;
    if (wait_for_slot(set->prompt, k_prompt_texts)) {
        std::lock_guard<std::mutex> lock(set->prompt.mutex);
        text = std::exchange(set->prompt_text, std::nullopt);
    }
    if (text) {
        ConversationLock lock(state);
        if (!lock.locked())
            LOG_ERROR("Failed to acquire conversation lock for system prompt insertion");
        else
            insert_system_message(&state->messages, std::move(*text));
    }
    LOG_DEBUG("System prompt added to conversation (total wait: %ld ms)", (long)(now_ms() - t0));
    if (getenv("DEBUG_PROMPT"))
        print_debug_prompt(state);
}

PersistenceDB *await_database_ready(ConversationState *state) {
    const int64_t t0 = now_ms();
    BackgroundLoaders *set = state ? state->loaders : nullptr;
    if (!set) {
        LOG_WARN("No background loaders initialized");
        return nullptr;
    }
    if (!wait_for_slot(set->database, k_database_texts))
        return nullptr;
    PersistenceDB *db;
    {
        std::lock_guard<std::mutex> lock(set->database.mutex);
        db = set->database_handle;
    }
    LOG_DEBUG("Database ready after %ld ms wait", (long)(now_ms() - t0));
    return db;
}

int await_memory_db_ready(ConversationState *state) {
    const int64_t t0 = now_ms();
    BackgroundLoaders *set = state ? state->loaders : nullptr;
    if (!set) {
        LOG_WARN("No background loaders initialized");
        return -1;
    }
    if (!wait_for_slot(set->memory, k_memory_texts))
        return -1;
    int status;
    {
        std::lock_guard<std::mutex> lock(set->memory.mutex);
        status = set->memory_status;
    }
    LOG_DEBUG("Memory database ready after %ld ms wait", (long)(now_ms() - t0));
    return status;
}

int insert_system_message(std::vector<InternalMessage> *messages, std::string text) {
    if (!messages || text.empty())
        return -1;
    try {
        if (messages->empty()) {
            messages->push_back(system_message(std::move(text)));
            return 0;
        }
        InternalMessage &first = (*messages)[0];
        if (first.role == MESSAGE_ROLE_SYSTEM) {
            // A resumed conversation already begins with a system message:
            // its text gives way to the fresh prompt.
            InternalContent block;
            block.type = CONTENT_TEXT;
            block.text = std::move(text);
            if (first.contents.empty())
                first.contents.push_back(std::move(block));
            else
                first.contents[0] = std::move(block);
            return 0;
        }
        if (messages->size() < (size_t)MAX_MESSAGES) {
            messages->insert(messages->begin(), system_message(std::move(text)));
            return 0;
        }
        LOG_WARN("Conversation full, replacing first message with system prompt");
        first = system_message(std::move(text));
        return 0;
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[BG] Out of memory inserting the system prompt");
        return -1;
    }
}

void cleanup_background_loaders(ConversationState *state) {
    if (!state || !state->loaders)
        return;
    std::unique_ptr<BackgroundLoaders> set(state->loaders);
    join_slot(set->prompt);
    join_slot(set->database);
    join_slot(set->memory);
    state->loaders = nullptr;
    LOG_DEBUG("Background loaders cleaned up");
}


void background_set_wait_timeout_for_testing(int ms) {
    g_wait_timeout_ms.store(ms > 0 ? ms : BACKGROUND_WAIT_TIMEOUT_MS);
}
