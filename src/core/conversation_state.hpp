#pragma once
// The one conversation of a run (or of a side request or sub-agent): its
// messages in provider-neutral form, the settings every request needs, and the
// flags other threads use to steer the agent loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

constexpr int MAX_MESSAGES = 10000;

enum MessageRole : int {
    MESSAGE_ROLE_USER = 0,
    MESSAGE_ROLE_ASSISTANT = 1,
    MESSAGE_ROLE_SYSTEM = 2,
    // Carries a compaction notice; sent to models as a system message.
    MESSAGE_ROLE_AUTO_COMPACTION = 3,
};

enum ContentType : int {
    CONTENT_TEXT = 0,
    CONTENT_TOOL_CALL = 1,
    CONTENT_TOOL_RESULT = 2,
    CONTENT_IMAGE = 3,
};

// One content block. An empty string means "none" for every text field.
struct InternalContent {
    ContentType type = CONTENT_TEXT;
    std::string text;               // text
    std::string tool_id;            // tool_call: its id; tool_result/image: the id answered
    std::string tool_name;          // tool_call, tool_result, image
    Json tool_input;                // tool_call: parsed arguments (an object)
    Json tool_result;               // tool_result: what the tool returned
    int is_error = 0;               // tool_result
    std::string image_path;         // image
    std::string mime_type;          // image
    std::string base64_data;        // image
    int64_t image_size = 0;         // image
    std::string reasoning_content;  // text or tool_call: the model's reasoning for the turn
};

struct InternalMessage {
    MessageRole role = MESSAGE_ROLE_USER;
    std::vector<InternalContent> contents;
};

// Owned handle to a record whose module frees it: the creator supplies the
// free function, so this header needs none of those modules.
template <class T>
using OwnedHandle = std::unique_ptr<T, void (*)(T *)>;

struct BackgroundLoaders;
struct PersistenceDB;
struct TodoList;
struct ConversationState;
struct Provider;
struct McpConfig;
struct TuiState;
struct TuiMsgQueue;
struct SqliteQueueContext;
struct SubagentManager;
struct CompactionConfig;
struct GoalState;

// What the layers above plug into one conversation: the tool catalogue, the
// standing goal, the todo list and the front end's notice line live above the
// agent loop, which reaches them only through these. The owner of the state
// fills them before the first call; each may be nullptr, which means "none"
// (side requests leave them empty, so they send no tools and show no goal).
struct ConversationHooks {
    // The tool definitions a request offers, chat-completions shaped (an array).
    Json (*tool_definitions)(ConversationState *state, bool caching) = nullptr;
    // The goal text while the state's goal is active, else nullopt. Called on
    // the thread that owns the state.
    std::optional<std::string> (*active_goal)(ConversationState *state) = nullptr;
    // Empties and re-initialises the todo list in place; 0 or -1.
    int (*todo_reset)(TodoList *list) = nullptr;
    // Shows a message to the user (errors, retry notices); unset: the log at ERROR.
    void (*notice)(ConversationState *state, const char *text) = nullptr;
    // Receives the lines a tool shows as it works (an edit's diff); unset:
    // they are printed on standard output.
    void (*tool_line)(ConversationState *state, const char *prefix, const char *text) = nullptr;
};

struct ConversationState {
    // Guarded by conv_mutex. Never more than MAX_MESSAGES entries.
    std::vector<InternalMessage> messages;

    BackgroundLoaders *loaders = nullptr;
    std::string api_key;  // credential, "oauth" / "bedrock" placeholders, or empty
    std::string api_url;
    std::string model;
    int max_tokens = 0;
    int last_prompt_tokens = 0;
    int context_limit = 0;
    std::string working_dir;
    std::vector<std::string> additional_dirs;
    std::string session_id;
    PersistenceDB *persistence_db = nullptr;
    OwnedHandle<TodoList> todo_list{nullptr, nullptr};
    OwnedHandle<Provider> provider{nullptr, nullptr};
    int max_retry_duration_ms = 0;

    std::mutex conv_mutex;
    int conv_mutex_initialized = 0;
    // Written by other threads (interface, queue daemon, signal paths), polled
    // by the worker, streams and tools without the lock.
    std::atomic<int> interrupt_requested{0};

    OwnedHandle<McpConfig> mcp_config{nullptr, nullptr};
    std::atomic<int> plan_mode{0};
    int perpetual_mode = 0;
    TuiState *tui = nullptr;
    TuiMsgQueue *tui_queue = nullptr;
    SqliteQueueContext *sqlite_queue = nullptr;
    OwnedHandle<SubagentManager> subagent_manager{nullptr, nullptr};
    // Empty handle means automatic compaction is off.
    OwnedHandle<CompactionConfig> compaction_config{nullptr, nullptr};
    int streaming_enabled = 0;
    std::string disabled_tools;  // comma-separated, empty = none
    // Environment variables the shell tool's commands do not inherit: the
    // ones holding this program's own credentials, so that a command the
    // model writes cannot read them and print them back to the model.
    std::vector<std::string> tool_env_withheld;
    int recovery_attempts = 0;
    OwnedHandle<GoalState> goal_state{nullptr, nullptr};
    int needs_setup = 0;
    std::string startup_notice;
    int side_request = 0;
    ConversationHooks hooks;

    // Read guard of the file tools (tools/tool_filesystem), guarded by
    // read_guard_mutex: the tool calls of one reply may run on parallel threads.
    // last_read_* and identical_read_count describe the current run of Read
    // calls; read_files holds every file read or written so far (canonical
    // path, modification time in nanoseconds) for the read-before-edit rule.
    std::mutex read_guard_mutex;
    std::string last_read_path;
    uint64_t last_read_hash = 0;
    int identical_read_count = 0;
    std::vector<std::pair<std::string, int64_t>> read_files;
};

// Set up the lock and the flags of a zero-initialised state; 0, or -1 for a
// missing state.
int conversation_state_init(ConversationState *state);
// Take the conversation lock (not recursive); 0, or -1 for a missing state or
// a failed lock. A state never initialised gets its lock set up first.
int conversation_state_lock(ConversationState *state);
// Release the lock taken by conversation_state_lock.
void conversation_state_unlock(ConversationState *state);

// Holds the conversation lock for one scope, so no return or exception can
// leave it taken. Check locked() before touching the state: taking it fails
// for a missing state. The lock is not recursive, so code holding one calls
// no other operation that locks; release() lets go early, before slow work.
class ConversationLock {
  public:
    explicit ConversationLock(ConversationState *state)
        : state_(state), locked_(conversation_state_lock(state) == 0) {}
    ~ConversationLock() { release(); }
    ConversationLock(const ConversationLock &) = delete;
    ConversationLock &operator=(const ConversationLock &) = delete;
    bool locked() const { return locked_; }
    void release() {
        if (locked_)
            conversation_state_unlock(state_);
        locked_ = false;
    }

  private:
    ConversationState *state_;
    bool locked_;
};

// Release what init set up. The owner stops and joins every thread that uses
// the state first; a second call does nothing. Messages stay (conversation_free).
void conversation_state_destroy(ConversationState *state);
// Drop every message.
void conversation_free(ConversationState *state);
// Drop every message except a system or compaction message at index 0, then
// reset the todo list through hooks.todo_reset.
void clear_conversation(ConversationState *state);
// Append a message with one text block holding a copy of text; 0, or -1 for a
// missing state or text, or a full list.
int add_system_message(ConversationState *state, const char *text);
int add_user_message(ConversationState *state, const char *text);
// Appends a message the caller built (an assistant reply parsed by a
// provider) under the lock; 0, or -1 for a missing state, a failed lock or a
// full list ("Maximum message count reached").
int conversation_append(ConversationState *state, InternalMessage message);
// Add tool_result/image blocks as one user message right after the assistant
// message whose call they answer; blocks answering no call are dropped. 0 (also
// when everything was dropped), or -1 for a missing state, a failed lock or a
// full list.
int add_tool_results(ConversationState *state, std::vector<InternalContent> results);
// Add an existing directory (relative paths are taken from working_dir) in
// canonical form to additional_dirs; 0, or -1 when missing, not a directory,
// the working directory itself, or already added.
int add_directory(ConversationState *state, const char *path);
// 1 when a result came from the TodoWrite tool, else 0.
int check_todo_write_executed(const std::vector<InternalContent> &results);
// Release what a block or a message holds and leave it empty; accept nullptr.
void free_content_block(InternalContent *block);
void free_internal_message(InternalMessage *message);
// Messages in the list, read under the lock (0 for a missing state).
size_t conversation_count(ConversationState *state);
// A copy of the list taken under the lock, for readers on other threads.
std::vector<InternalMessage> conversation_snapshot(ConversationState *state);

// Shows text to the user through hooks.notice, or logs it at ERROR when the
// state has no notice hook (or there is no state).
void conversation_notify(ConversationState *state, const char *text);
