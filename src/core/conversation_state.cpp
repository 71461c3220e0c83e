#include "core/conversation_state.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "util/logger.hpp"

namespace {

bool list_is_full(const ConversationState *state) {
    return state->messages.size() >= (size_t)MAX_MESSAGES;
}

const char *or_placeholder(const std::string &s, const char *placeholder) {
    return s.empty() ? placeholder : s.c_str();
}

int add_text_message(ConversationState *state, MessageRole role, const char *text) {
    if (!state)
        return -1;
    if (!text) {
        LOG_WARN("[Conversation] Refused a message without text (role %d)", (int)role);
        return -1;
    }
    ConversationLock lock(state);
    if (!lock.locked())
        return -1;
    if (list_is_full(state)) {
        LOG_ERROR("Maximum message count reached");
        return -1;
    }
    try {
        InternalMessage message;
        message.role = role;
        InternalContent &block = message.contents.emplace_back();
        block.type = CONTENT_TEXT;
        block.text = text;
        state->messages.push_back(std::move(message));
    } catch (const std::exception &) {
        // push_back leaves the list as it was when it throws.
        LOG_ERROR("Failed to allocate memory for message content");
        return -1;
    }
    return 0;
}

// Index of the newest assistant message holding a tool call with this id, or -1.
int find_assistant_with_call(const std::vector<InternalMessage> &messages, const std::string &id) {
    for (size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role != MESSAGE_ROLE_ASSISTANT)
            continue;
        for (const InternalContent &block : messages[i].contents) {
            if (block.type == CONTENT_TOOL_CALL && block.tool_id == id)
                return (int)i;
        }
    }
    return -1;
}

bool answers_a_call(const std::vector<InternalMessage> &messages, const InternalContent &result) {
    if (result.type != CONTENT_TOOL_RESULT && result.type != CONTENT_IMAGE)
        return false;
    if (result.tool_id.empty())
        return false;
    return find_assistant_with_call(messages, result.tool_id) >= 0;
}

std::optional<std::string> canonical_path(const std::string &path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return std::nullopt;
    return std::string(resolved);
}

}  // namespace

int conversation_state_init(ConversationState *state) {
    if (!state)
        return -1;
    // A std::mutex is ready once constructed; the flag records that the owner
    // has set the state up, so that destroy runs once.
    state->conv_mutex_initialized = 1;
    state->interrupt_requested.store(0);
    state->compaction_config.reset();
    state->streaming_enabled = 0;
    state->disabled_tools.clear();
    return 0;
}

int conversation_state_lock(ConversationState *state) {
    if (!state)
        return -1;
    if (!state->conv_mutex_initialized)
        state->conv_mutex_initialized = 1;
    try {
        state->conv_mutex.lock();
    } catch (const std::system_error &) {
        LOG_ERROR("Failed to lock conversation mutex");
        return -1;
    }
    return 0;
}

void conversation_state_unlock(ConversationState *state) {
    if (!state || !state->conv_mutex_initialized)
        return;
    state->conv_mutex.unlock();
}

void conversation_state_destroy(ConversationState *state) {
    if (!state || !state->conv_mutex_initialized)
        return;
    // The owner stops and joins every thread that uses the state before this
    // call. Should one still be inside an operation, its lock is reported and
    // then waited for: tearing the state down under a holder would let it
    // touch freed settings and unlock a lock that no longer exists. The caller
    // must not hold the lock itself.
    if (!state->conv_mutex.try_lock()) {
        LOG_WARN("Mutex may be locked by another thread during destroy (result=%d)", EBUSY);
        try {
            state->conv_mutex.lock();
        } catch (const std::system_error &) {
            LOG_ERROR("Failed to lock conversation mutex");
            return;
        }
    }
    state->compaction_config.reset();
    state->disabled_tools.clear();
    state->conv_mutex_initialized = 0;
    state->conv_mutex.unlock();
}

void conversation_free(ConversationState *state) {
    ConversationLock lock(state);
    if (!lock.locked())
        return;
    // swap rather than clear(): a finished conversation gives its memory back.
    std::vector<InternalMessage>().swap(state->messages);
}

void clear_conversation(ConversationState *state) {
    {
        ConversationLock lock(state);
        if (!lock.locked())
            return;
        std::vector<InternalMessage> &messages = state->messages;
        size_t keep = 0;
        if (!messages.empty() && (messages[0].role == MESSAGE_ROLE_SYSTEM ||
                                  messages[0].role == MESSAGE_ROLE_AUTO_COMPACTION))
            keep = 1;
        messages.erase(messages.begin() + (std::ptrdiff_t)keep, messages.end());
    }
    // Outside the conversation lock: the todo module guards its own list, and
    // a hook that read the conversation would deadlock on the held lock.
    auto reset = state->hooks.todo_reset;
    TodoList *todo = state->todo_list.get();
    if (!reset || !todo)
        return;
    if (reset(todo) != 0) {
        LOG_ERROR("Failed to reinitialize todo list after clear - todo operations may fail");
        return;
    }
    LOG_DEBUG("Todo list cleared and reinitialized");
}

int add_system_message(ConversationState *state, const char *text) {
    return add_text_message(state, MESSAGE_ROLE_SYSTEM, text);
}

int add_user_message(ConversationState *state, const char *text) {
    return add_text_message(state, MESSAGE_ROLE_USER, text);
}

int conversation_append(ConversationState *state, InternalMessage message) {
    if (!state)
        return -1;
    ConversationLock lock(state);
    if (!lock.locked())
        return -1;
    if (list_is_full(state)) {
        LOG_ERROR("Maximum message count reached");
        return -1;
    }
    try {
        state->messages.push_back(std::move(message));
    } catch (const std::exception &) {
        LOG_ERROR("Failed to duplicate message text");
        return -1;
    }
    return 0;
}

void conversation_notify(ConversationState *state, const char *text) {
    if (!text)
        return;
    if (state && state->hooks.notice) {
        state->hooks.notice(state, text);
        return;
    }
    LOG_ERROR("%s", text);
}

int add_tool_results(ConversationState *state, std::vector<InternalContent> results) {
    const int n = (int)results.size();
    LOG_DEBUG("add_tool_results: Adding %d tool results to conversation", n);
    if (!state)
        return -1;
    ConversationLock lock(state);
    if (!lock.locked()) {
        LOG_ERROR("add_tool_results: Failed to acquire conversation lock");
        return -1;
    }
    std::vector<InternalMessage> &messages = state->messages;
    if (list_is_full(state)) {
        LOG_ERROR("add_tool_results: Cannot add results - maximum message count (%d) reached",
                  MAX_MESSAGES);
        return -1;
    }
    if (n < 1) {
        LOG_WARN("add_tool_results: All %d tool result(s) dropped, nothing added to conversation", n);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        const InternalContent &r = results[(size_t)i];
        LOG_DEBUG("add_tool_results: result[%d]: tool_id=%s, tool_name=%s, is_error=%d", i,
                  or_placeholder(r.tool_id, "NULL"), or_placeholder(r.tool_name, "NULL"), r.is_error);
    }

    // A result that answers no call in the list would make every later request
    // fail with HTTP 400, so it is dropped here. Kept results stay in order.
    size_t kept = 0;
    for (size_t i = 0; i < results.size(); i++) {
        if (!answers_a_call(messages, results[i])) {
            LOG_WARN("add_tool_results: Dropping tool result with id='%s' (no matching assistant "
                     "tool call in conversation) - keeping it would make every subsequent API "
                     "request fail with HTTP 400",
                     or_placeholder(results[i].tool_id, "(null)"));
            continue;
        }
        if (kept != i)
            results[kept] = std::move(results[i]);
        kept++;
    }
    if (kept == 0) {
        LOG_WARN("add_tool_results: All %d tool result(s) dropped, nothing added to conversation", n);
        return 0;
    }
    results.resize(kept);

    // Every kept result matched above, so the first one finds its assistant message.
    int assistant_index = find_assistant_with_call(messages, results[0].tool_id);
    LOG_DEBUG("add_tool_results: Found matching assistant message at index %d for tool_id=%s",
              assistant_index, results[0].tool_id.c_str());
    size_t insert_at = (size_t)assistant_index + 1;
    try {
        InternalMessage message;
        message.role = MESSAGE_ROLE_USER;
        message.contents = std::move(results);
        if (insert_at == messages.size()) {
            messages.push_back(std::move(message));
            LOG_INFO("add_tool_results: Successfully added %d tool results as msg[%d]", (int)kept,
                     (int)insert_at);
            return 0;
        }
        // Moves the later message records up one slot; their blocks stay put.
        messages.insert(messages.begin() + (std::ptrdiff_t)insert_at, std::move(message));
        LOG_INFO("add_tool_results: Inserted %d tool results at msg[%d] (after assistant msg[%d])",
                 (int)kept, (int)insert_at, assistant_index);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate memory for message content");
        return -1;
    }
    return 0;
}

int add_directory(ConversationState *state, const char *path) {
    if (!state || !path)
        return -1;
    ConversationLock lock(state);
    if (!lock.locked())
        return -1;
    try {
        std::string wanted = path;
        if (wanted.empty() || wanted[0] != '/') {
            const std::string base = state->working_dir.empty() ? "." : state->working_dir;
            wanted = base + "/" + wanted;
        }
        // Refuse rather than cut: a shortened path could name another directory.
        if (wanted.size() >= 4096) {
            LOG_INFO("[Conversation] Directory path too long (%zu bytes)", wanted.size());
            return -1;
        }
        std::optional<std::string> resolved = canonical_path(wanted);
        struct stat st;
        if (!resolved || stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            LOG_INFO("[Conversation] Not an existing directory: %s", wanted.c_str());
            return -1;
        }
        // working_dir may be spelled through a symlink or with a trailing
        // slash; compare canonical forms so the directory itself is caught.
        std::optional<std::string> working = canonical_path(state->working_dir);
        if (*resolved == state->working_dir || (working && *resolved == *working)) {
            LOG_INFO("[Conversation] %s is the working directory", resolved->c_str());
            return -1;
        }
        for (const std::string &dir : state->additional_dirs) {
            if (dir == *resolved) {
                LOG_INFO("[Conversation] Directory already added: %s", resolved->c_str());
                return -1;
            }
        }
        if (state->additional_dirs.capacity() == 0)
            state->additional_dirs.reserve(4);
        state->additional_dirs.push_back(std::move(*resolved));
    } catch (const std::exception &) {
        LOG_ERROR("[Conversation] Out of memory adding a directory");
        return -1;
    }
    return 0;
}

int check_todo_write_executed(const std::vector<InternalContent> &results) {
    for (const InternalContent &r : results) {
        if (r.tool_name == "TodoWrite")
            return 1;
    }
    return 0;
}

void free_content_block(InternalContent *block) {
    if (block)
        *block = InternalContent{};
}

void free_internal_message(InternalMessage *message) {
    if (message)
        std::vector<InternalContent>().swap(message->contents);
}

size_t conversation_count(ConversationState *state) {
    ConversationLock lock(state);
    if (!lock.locked())
        return 0;
    return state->messages.size();
}

std::vector<InternalMessage> conversation_snapshot(ConversationState *state) {
    ConversationLock lock(state);
    if (!lock.locked())
        return {};
    try {
        return state->messages;
    } catch (const std::exception &) {
        LOG_ERROR("[Conversation] Out of memory copying the conversation");
        return {};
    }
}
