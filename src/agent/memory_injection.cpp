/*
 * Adds remembered facts to a conversation in two ways. After a compaction, a search built from the
 * compaction summary and the first user message is inserted as a system note just before that
 * message. Separately, the marked memory section of the system prompt is rebuilt from user
 * preferences, task or goal facts and facts about the current project. Facts come from the memory
 * database's global functions unless a test installed another MemoryContextSource. The
 * conversation lock is held only to read and to write, never while the source is queried, so each
 * write checks the conversation again. inject_memory_context runs the recall first, then the
 * prompt refresh.
 */
#include "agent/memory_injection.hpp"

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"

namespace {

const MemoryContextSource k_memory_db = {memory_db_global_available, memory_db_global_entity_facts,
                                         memory_db_global_search_facts};
// A test source set here takes precedence over k_memory_db; nullptr means the database. It is
// atomic so a test may swap it while other threads read it.
std::atomic<const MemoryContextSource *> g_test_source{nullptr};

constexpr int k_entity_limit = 10;
constexpr int k_search_limit = 10;
constexpr int k_task_limit = 5;
constexpr size_t k_project_name_max = 255;
constexpr const char k_summary_heading[] = "### Summary of Compacted Context";
constexpr const char k_recall_open[] =
    "<memory-context>\n[System note: The following is recalled memory context from compacted conversation "
    "history. This is NOT new user input. Use it to maintain continuity with the user's prior work.]\n\n";
constexpr const char k_recall_close[] = "</memory-context>\n";

// nullptr when the chosen source has no available function or that function reports false.
const MemoryContextSource *open_source() {
    const MemoryContextSource *src = g_test_source.load();
    if (!src)
        src = &k_memory_db;
    if (!src->available || !src->available())
        return nullptr;
    return src;
}

// Appends piece only when the whole of it still fits in limit bytes: a
// half-written fact would read as a different fact.
void append_if_fits(std::string &out, const std::string &piece, size_t limit = MEMORY_CONTEXT_MAX_BYTES) {
    if (out.size() + piece.size() <= limit)
        out += piece;
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Trailing slashes are dropped, then the last path component is kept and cut to 255 bytes:
// "/home/a/proj/" gives "proj", "/" gives "", and nullptr gives "".
std::string project_name_of(const char *working_dir) {
    std::string dir = working_dir ? working_dir : "";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (name.size() > k_project_name_max)
        name.resize(k_project_name_max);
    return name;
}

// At most 10 facts are listed, and facts with an empty slot or value are skipped without counting.
// A fact that did not fit still counts toward the 10.
void append_facts(std::string &out, const std::vector<MemoryFact> &facts) {
    int listed = 0;
    for (const MemoryFact &f : facts) {
        if (listed == k_entity_limit)
            break;
        if (f.slot.empty() || f.value.empty())
            continue;
        append_if_fits(out, "- " + f.slot + ": " + f.value + "\n");
        listed++;
    }
}

// A source without that function yields no facts rather than failing.
std::vector<MemoryFact> entity_memories(const MemoryContextSource *src, const std::string &entity) {
    if (!src->entity_memories)
        return {};
    return src->entity_memories(entity.c_str());
}

// nullopt means the source has no search function, which differs from a search that found nothing.
std::optional<std::vector<MemoryFact>> search(const MemoryContextSource *src, const std::string &query, int limit) {
    if (!src->search)
        return std::nullopt;
    return src->search(query.c_str(), limit);
}

const std::string *first_text(const InternalMessage &m) {
    for (const InternalContent &c : m.contents)
        if (c.type == CONTENT_TEXT && !c.text.empty())
            return &c.text;
    return nullptr;
}

// An image carrying a tool id counts as a tool result, so a user message that only returns tool
// output never triggers recall.
bool has_tool_results(const InternalMessage &m) {
    for (const InternalContent &c : m.contents)
        if (c.type == CONTENT_TOOL_RESULT || (c.type == CONTENT_IMAGE && !c.tool_id.empty()))
            return true;
    return false;
}

bool is_memory_context_message(const InternalMessage &m) {
    if (m.role != MESSAGE_ROLE_SYSTEM)
        return false;
    const std::string *text = first_text(m);
    return text && text->find("<memory-context>") != std::string::npos;
}

// The search query for recalled memories when the conversation has just been
// compacted (the last message is the first user message after the compaction
// notice); nullopt when no recall is due.
std::optional<std::string> recall_query(const std::vector<InternalMessage> &msgs) {
    const size_t n = msgs.size();
    if (n <= 1)
        return std::nullopt;
    const InternalMessage &last = msgs[n - 1];
    if (last.role != MESSAGE_ROLE_USER || has_tool_results(last))
        return std::nullopt;
    // A recall note already sits directly before the last message, so injecting again would
    // duplicate it.
    if (is_memory_context_message(msgs[n - 2]))
        return std::nullopt;
    const InternalMessage *notice = nullptr;
    // Walks back from the message before the last one. An assistant reply met before the
    // compaction notice means the turn has already moved past the compaction.
    for (size_t i = n - 1; i-- > 0;) {
        if (msgs[i].role == MESSAGE_ROLE_ASSISTANT)
            return std::nullopt;
        if (msgs[i].role == MESSAGE_ROLE_AUTO_COMPACTION) {
            notice = &msgs[i];
            break;
        }
    }
    if (!notice)
        return std::nullopt;
    const std::string *notice_text = first_text(*notice);
    if (!notice_text)
        return std::nullopt;
    // The summary runs from after the heading, with leading whitespace skipped, up to "\n---\n",
    // else "\n---", else the end, and trailing whitespace is trimmed. "### Summary of Compacted
    // Context\n  Fixed parser\n---\n..." gives "Fixed parser".
    size_t at = notice_text->find(k_summary_heading);
    if (at == std::string::npos)
        return std::nullopt;
    size_t begin = at + strlen(k_summary_heading);
    while (begin < notice_text->size() && isspace((unsigned char)(*notice_text)[begin]))
        begin++;
    size_t end = notice_text->find("\n---\n", begin);
    if (end == std::string::npos)
        end = notice_text->find("\n---", begin);
    if (end == std::string::npos)
        end = notice_text->size();
    std::string summary = notice_text->substr(begin, end - begin);
    while (!summary.empty() && isspace((unsigned char)summary.back()))
        summary.pop_back();
    if (summary.empty())
        return std::nullopt;
    if (summary.size() >= 4095) {
        LOG_DEBUG("Memory context injection: compaction summary too long for recall (%zu bytes)", summary.size());
        return std::nullopt;
    }
    // For example "Fixed parser user: now add tests". Without user text the summary alone is the
    // query.
    if (const std::string *user = first_text(last))
        return summary + " user: " + *user;
    return summary;
}

void recall_after_compaction(ConversationState *state, const MemoryContextSource *src) {
    std::optional<std::string> query;
    {
        ConversationLock lock(state);
        if (!lock.locked())
            return;
        // If the lock cannot be taken, recall is skipped silently.
        query = recall_query(state->messages);
    }
    if (!query)
        return;

    // The search runs without the conversation lock, so the interface can
    // add a message meanwhile; the insertion below checks again.
    std::optional<std::vector<MemoryFact>> results = search(src, *query, k_search_limit);
    if (!results || results->empty())
        return;
    std::string text = k_recall_open;
    // The closing tag is reserved out of the byte limit, so it is always appended whole after the
    // facts that fit.
    const size_t room = MEMORY_CONTEXT_MAX_BYTES - strlen(k_recall_close);
    int listed = 0;
    for (const MemoryFact &f : *results) {
        if (listed == k_search_limit)
            break;
        append_if_fits(text, f.value + "\n", room);
        listed++;
    }
    text += k_recall_close;

    ConversationLock lock(state);
    if (!lock.locked())
        return;
    std::vector<InternalMessage> &msgs = state->messages;
    // Comparing with a fresh query catches a new message, a new compaction, or a note another
    // caller inserted meanwhile.
    if (recall_query(msgs) != query) {
        lock.release();
        LOG_DEBUG("Memory context injection: conversation changed during recall, not injected");
        return;
    }
    if (msgs.size() >= (size_t)MAX_MESSAGES) {
        lock.release();
        LOG_WARN("Memory context injection: Compaction memory injection failed");
        return;
    }
    InternalMessage note;
    note.role = MESSAGE_ROLE_SYSTEM;
    note.contents.emplace_back();
    note.contents.back().type = CONTENT_TEXT;
    note.contents.back().text = text;
    // The note goes just before the last message, so the user message stays last. With 5 messages
    // it lands at index 4 and the user message moves to index 5.
    const int position = (int)msgs.size() - 1;
    msgs.insert(msgs.begin() + position, std::move(note));
    lock.release();
    LOG_INFO("Injected compaction memory context (%zu bytes) at position %d", text.size(), position);
}

// Checks that the first message is a system message with text; logs why not.
bool has_system_text(const std::vector<InternalMessage> &msgs) {
    if (msgs.empty() || msgs[0].role != MESSAGE_ROLE_SYSTEM) {
        LOG_WARN("Memory context injection: No system message found");
        return false;
    }
    if (msgs[0].contents.empty() || msgs[0].contents[0].type != CONTENT_TEXT || msgs[0].contents[0].text.empty()) {
        LOG_WARN("Memory context injection: System message has no text content");
        return false;
    }
    return true;
}

// prompt without the Background Knowledge section; *removed gets the bytes cut.
std::string strip_memory_section(const std::string &prompt, size_t *removed) {
    *removed = 0;
    size_t start = prompt.find(MEMORY_CONTEXT_START_MARKER);
    if (start == std::string::npos)
        return prompt;
    std::string out = prompt.substr(0, start);
    size_t end = prompt.find(MEMORY_CONTEXT_END_MARKER, start + strlen(MEMORY_CONTEXT_START_MARKER));
    if (end == std::string::npos)
        LOG_WARN("Memory context: Found start marker but no end marker, removing to end");
    else
        out += prompt.substr(end + strlen(MEMORY_CONTEXT_END_MARKER));
    *removed = prompt.size() - out.size();
    LOG_DEBUG("Memory context removed from prompt (%zu bytes removed)", *removed);
    return out;
}

// 0, or -1 when memory runs out.
int refresh_background_knowledge(ConversationState *state) {
    std::string working_dir;
    {
        ConversationLock lock(state);
        if (!lock.locked() || !has_system_text(state->messages))
            return 0;
        working_dir = state->working_dir;
    }

    // Built without the lock: the database reads may wait on SQLite.
    std::optional<std::string> context = build_memory_context(working_dir.c_str());

    ConversationLock lock(state);
    if (!lock.locked() || !has_system_text(state->messages))
        return 0;
    std::string &prompt = state->messages[0].contents[0].text;
    size_t removed = 0;
    std::string stripped;
    try {
        stripped = strip_memory_section(prompt, &removed);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Memory context removal: Failed to allocate memory");
        return -1;
    }
    // With no new context, a previously injected section is still removed so stale facts do not
    // linger.
    if (!context) {
        if (removed > 0) {
            prompt = std::move(stripped);
            lock.release();
            LOG_DEBUG("Memory context removed, no new memories to inject");
            return 0;
        }
        lock.release();
        LOG_DEBUG("Memory context: no memories available, prompt unchanged");
        return 0;
    }
    std::string updated;
    try {
        updated = stripped + MEMORY_CONTEXT_START_MARKER + *context + MEMORY_CONTEXT_END_MARKER;
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Memory context injection: Failed to allocate memory for new prompt");
        return -1;
    }
    // Rebuilding the same section leaves the prompt string untouched.
    if (updated == prompt) {
        lock.release();
        LOG_DEBUG("Memory context: unchanged, system prompt left as-is");
        return 0;
    }
    prompt = std::move(updated);
    lock.release();
    LOG_INFO("Memory context injected into system prompt (%zu bytes added)",
             context->size() + strlen(MEMORY_CONTEXT_START_MARKER) + strlen(MEMORY_CONTEXT_END_MARKER));
    return 0;
}

}  // namespace

void memory_injection_set_source_for_testing(const MemoryContextSource *source) { g_test_source.store(source); }

// Builds up to three sections in a fixed order (user preferences, active tasks, project
// knowledge), each headed only when its lookup returned facts. Every piece goes through
// append_if_fits, so the result never exceeds MEMORY_CONTEXT_MAX_BYTES. Returns nullopt when
// nothing was added or memory ran out.
std::optional<std::string> build_memory_context(const char *working_dir) {
    const MemoryContextSource *src = open_source();
    if (!src) {
        LOG_DEBUG("Memory context: No memory database handle available");
        return std::nullopt;
    }
    try {
        const std::string project = project_name_of(working_dir);
        std::string out;

        std::vector<MemoryFact> user = entity_memories(src, "user");
        if (!user.empty()) {
            append_if_fits(out, "### User Preferences\n");
            append_facts(out, user);
            append_if_fits(out, "\n");
        }

        // The query "task goal" returns up to 10 facts. Only those whose entity starts with
        // "task:" or "goal:" and that have a value are listed, and at most 5 of them. The heading
        // is written even when none of them qualify.
        std::optional<std::vector<MemoryFact>> tasks = search(src, "task goal", k_search_limit);
        if (tasks && !tasks->empty()) {
            append_if_fits(out, "### Active Tasks\n");
            int listed = 0;
            for (const MemoryFact &f : *tasks) {
                if (listed == k_task_limit)
                    break;
                if ((!starts_with(f.entity, "task:") && !starts_with(f.entity, "goal:")) || f.value.empty())
                    continue;
                append_if_fits(out, "- " + f.value + "\n");
                listed++;
            }
            if (listed > 0)
                append_if_fits(out, "\n");
        }

        // Project facts are looked up under the entity "project." followed by the last component
        // of working_dir.
        std::vector<MemoryFact> known = entity_memories(src, "project." + project);
        if (!known.empty()) {
            append_if_fits(out, "### Project Knowledge (" + project + ")\n");
            append_facts(out, known);
            append_if_fits(out, "\n");
        }

        if (out.empty()) {
            LOG_DEBUG("Memory context: No relevant memories found");
            return std::nullopt;
        }
        LOG_DEBUG("Memory context: Built context with %zu bytes", out.size());
        return out;
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Memory context: Out of memory while building context");
        return std::nullopt;
    }
}

// Returns -1 only for a null state, or when the refresh runs out of memory or fails. An
// unavailable source returns 0 with no change. A failed recall is only logged, so the prompt
// refresh still runs.
int inject_memory_context(ConversationState *state) {
    if (!state)
        return -1;
    const MemoryContextSource *src = open_source();
    if (!src) {
        LOG_DEBUG("Memory context injection: Memory database not available");
        return 0;
    }
    try {
        recall_after_compaction(state, src);
    } catch (const std::bad_alloc &) {
        LOG_WARN("Memory context injection: Compaction memory injection failed");
    }
    try {
        return refresh_background_knowledge(state);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Memory context injection: Failed to duplicate prompt");
        return -1;
    }
}
