#pragma once
// Start-up jobs that would otherwise hold up the first screen: building the
// system prompt (git, project files), opening the API-call history database
// and opening the memory database, each on a thread of its own ("bg-sysprompt",
// "bg-db", "bg-memory"). Whoever first needs a result waits for it, at most
// BACKGROUND_WAIT_TIMEOUT_MS per wait; a wait that times out leaves the thread
// running, and a later wait can still collect its result.
//
// The loader set hangs off ConversationState::loaders from
// start_background_loaders until cleanup_background_loaders.

#include <string>
#include <vector>

#include "storage/memory_db.hpp"
#include "storage/persistence.hpp"

struct ConversationState;
struct InternalMessage;
struct PersistenceDB;

inline constexpr int BACKGROUND_WAIT_TIMEOUT_MS = 30000;

// How the two stores are opened: the history database at its default path
// (nullptr on failure) and the process-wide memory database (its status, 0 on
// success). The defaults open the real stores; a nullptr opener means that
// store is not available, and its loader finishes at once with nothing.
struct BackgroundOpeners {
    PersistenceDB *(*history)() = persistence_open_default;
    int (*memory)() = [] { return memory_db_init_global(nullptr); };
};

// Creates the loader set in the state and starts the three threads. 0 once the set exists (a thread that could not start is logged and
// its waits end at once with nothing); -1 for no state, a state that already
// has a set, or no memory.
int start_background_loaders(ConversationState *state, const BackgroundOpeners &openers = BackgroundOpeners{});
// Waits for the system prompt and puts it into the conversation as message 0
// (only the first call after it is ready inserts anything). Prints the
// prompt to stdout when DEBUG_PROMPT is set.
void await_system_prompt_ready(ConversationState *state);
// The history database handle, or nullptr (no loader set, time-out, no
// storage, not available). Every call returns the same handle; the state's
// owner closes it, not the loaders.
PersistenceDB *await_database_ready(ConversationState *state);
// The memory database's open status (0 success), or -1 on time-out or
// without a loader set.
int await_memory_db_ready(ConversationState *state);
// Puts text into messages as the system message at index 0: fills an empty
// list, replaces the text of an existing system message, or moves every
// message up one place (a full list loses its first message instead). The
// caller holds the conversation lock. 0, or -1 for no list, an empty text or
// no memory.
int insert_system_message(std::vector<InternalMessage> *messages, std::string text);
// Joins every loader thread still running (so shut-down waits for one that
// is slow), frees what was never collected and clears state->loaders. Does
// nothing without a set. The history database handle is not closed here.
void cleanup_background_loaders(ConversationState *state);

// Tests: the bound of one wait in milliseconds; 0 or less restores
// BACKGROUND_WAIT_TIMEOUT_MS.
void background_set_wait_timeout_for_testing(int ms);
