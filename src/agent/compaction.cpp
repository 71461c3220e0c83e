/*
 * Moves the older part of a conversation into the memory database and puts one notice message in
 * its place, holding a model-made summary and before/after figures. compaction_perform works in
 * three steps: under the conversation lock, make_plan picks the boundary and copies messages
 * 1..last; with the lock free, store_range writes those copies as event cards and
 * compaction_generate_summary asks for a summary through a side request; under the lock again, it
 * checks that the range is unchanged and rebuilds the list as system message, notice, then the
 * kept messages. Afterwards the config's token count and the API client's last prompt size are
 * reset. compaction_end_of_turn runs all this when compaction_should_trigger agrees, and a test
 * hook can replace the model call.
 */
#include "agent/compaction.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/api_client.hpp"
#include "util/logger.hpp"
#include "providers/model_capabilities.hpp"
#include "storage/memory_db.hpp"
#include "storage/persistence.hpp"

namespace {

// Test hook. When it is set, compaction_generate_summary hands it the transcript instead of
// calling a model. It is atomic so that the store in the setter and the load in a running
// compaction do not race.
std::atomic<CompactionSummaryCallFn> g_summary_call{nullptr};

// The system text of the summary request. summary_text's transcript is appended right after its
// closing blank lines.
constexpr const char k_summary_instruction[] =
    "You are summarizing a conversation segment that is being archived. This summary MUST capture the CURRENT "
    "STATE and OBJECTIVES above all else.\n\nREQUIRED - Include these sections:\n1. **CURRENT OBJECTIVE (MOST "
    "IMPORTANT)**: What is the user trying to accomplish RIGHT NOW?    This is the primary purpose of the current "
    "work. State it clearly and prominently.\n2. **What was being worked on**: Main activities, files modified, and "
    "tasks performed\n3. **Task state/progress**: What has been completed and what remains\n\nCRITICAL: The current "
    "objective is the MOST IMPORTANT part. Future context retrieval depends on it. Be specific about file names, "
    "function names, and technical details mentioned.\n\nHere is the conversation to summarize:\n\n";

constexpr const char k_summary_request[] = "Please provide a summary of the above conversation.";

// A text block longer than 2000 chars keeps its first 1000 and its last 500 chars, with a marker
// between them. For example, a 5000-char block keeps chars 0..999 and 4500..4999.
constexpr size_t k_truncate_over = 2000;
constexpr size_t k_truncate_head = 1000;
constexpr size_t k_truncate_tail = 500;

// True for an assistant message with at least one tool call block. fix_boundary never lets such a
// message be the last compacted one, since its results come after it.
bool is_assistant_with_calls(const InternalMessage &m) {
    if (m.role != MESSAGE_ROLE_ASSISTANT)
        return false;
    for (const InternalContent &b : m.contents)
        if (b.type == CONTENT_TOOL_CALL)
            return true;
    return false;
}

// The lowest index in 1..last holding a tool call that a message after last
// answers, or -1 when no call there is answered later.
int earliest_call_answered_after(const std::vector<InternalMessage> &m, int last) {
    // Ids answered after the boundary. Image blocks count too, because they can carry a tool id
    // like a result does.
    std::unordered_set<std::string> answered;
    for (size_t i = (size_t)last + 1; i < m.size(); i++)
        for (const InternalContent &b : m[i].contents)
            if ((b.type == CONTENT_TOOL_RESULT || b.type == CONTENT_IMAGE) && !b.tool_id.empty())
                answered.insert(b.tool_id);
    if (answered.empty())
        return -1;
    // Starts at 1 because message 0, the system prompt, is never compacted.
    for (int i = 1; i <= last; i++) {
        if (m[i].role != MESSAGE_ROLE_ASSISTANT)
            continue;
        for (const InternalContent &b : m[i].contents)
            if (b.type == CONTENT_TOOL_CALL && answered.count(b.tool_id))
                return i;
    }
    return -1;
}

// Moves the last compacted index down until no tool call is separated from
// its results: the model services reject a result whose call is gone.
int fix_boundary(const std::vector<InternalMessage> &m, int last) {
    // Repeats two moves until neither changes last. For example, with last=7 an assistant message
    // with calls, last becomes 6; if message 4 holds a call answered at 9, last becomes 3 and both
    // checks run again. Returns 0 when no message can be compacted.
    for (;;) {
        while (last > 0 && is_assistant_with_calls(m[last])) {
            LOG_DEBUG("Cannot compact message %d (assistant with tool calls), adjusting boundary", last);
            last--;
        }
        if (last <= 0)
            return 0;
        // Results normally follow their call at once; this covers any other
        // layout a resumed or repaired conversation may have.
        int call = earliest_call_answered_after(m, last);
        if (call < 0)
            return last;
        LOG_DEBUG("Compaction: message %d holds a tool call answered after the boundary, boundary moves to %d", call,
                  call - 1);
        last = call - 1;
    }
}

// Prefix of the memory card text, as in "assistant: ...". summary_header gives the capitalised
// form used in the transcript.
const char *role_label(MessageRole role) {
    switch (role) {
    case MESSAGE_ROLE_USER:
        return "user";
    case MESSAGE_ROLE_ASSISTANT:
        return "assistant";
    case MESSAGE_ROLE_SYSTEM:
        return "system";
    case MESSAGE_ROLE_AUTO_COMPACTION:
        return "auto_compaction";
    }
    return "unknown";
}

const char *summary_header(MessageRole role) {
    switch (role) {
    case MESSAGE_ROLE_USER:
        return "User";
    case MESSAGE_ROLE_ASSISTANT:
        return "Assistant";
    case MESSAGE_ROLE_SYSTEM:
        return "System";
    default:
        return "Unknown";
    }
}

// Builds the transcript for the summary request. Each message gets a bold role header, then its
// text blocks (shortened when long) and one "[Used tool: name]" line per call. Tool results and
// images are left out, and earlier compaction notices are skipped entirely.
std::string summary_text(const InternalMessage *messages, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        const InternalMessage &m = messages[i];
        if (m.role == MESSAGE_ROLE_AUTO_COMPACTION)
            continue;
        out += "**";
        out += summary_header(m.role);
        out += "**:\n";
        for (const InternalContent &b : m.contents) {
            if (b.type == CONTENT_TEXT && !b.text.empty()) {
                if (b.text.size() > k_truncate_over) {
                    out.append(b.text, 0, k_truncate_head);
                    out += "\n[... content truncated ...]\n";
                    // The tail is the final k_truncate_tail chars. This is safe here because the
                    // block is known to be over 2000 chars.
                    out.append(b.text, b.text.size() - k_truncate_tail, k_truncate_tail);
                } else {
                    out += b.text;
                }
                out += "\n";
            } else if (b.type == CONTENT_TOOL_CALL && !b.tool_name.empty()) {
                out += "[Used tool: " + b.tool_name + "]\n";
            }
        }
        out += "\n";
    }
    return out;
}

struct ToolCounts {
    int read = 0, write = 0, edit = 0, bash = 0;
};

// Only Write, Edit/MultiEdit, Bash and Read calls are counted; any other tool name skips the
// second log line.
void count_tools(const InternalMessage &m, int index, ToolCounts *counts) {
    for (size_t k = 0; k < m.contents.size(); k++) {
        const InternalContent &b = m.contents[k];
        LOG_DEBUG("compaction_perform:   content[%d]: type=%d, tool_name=%s", (int)k, (int)b.type,
                  b.tool_name.empty() ? "(null)" : b.tool_name.c_str());
        if (b.type != CONTENT_TOOL_CALL)
            continue;
        const std::string &name = b.tool_name;
        if (name == "Write")
            counts->write++;
        else if (name == "Edit" || name == "MultiEdit")
            counts->edit++;
        else if (name == "Bash")
            counts->bash++;
        else if (name == "Read")
            counts->read++;
        else
            continue;
        LOG_DEBUG("compaction_perform:   found tool call: %s", name.c_str());
    }
}

// What compaction_perform learned under the lock in its first pass.
struct CompactionPlan {
    // Message count at planning time. The commit step refuses a list that has shrunk below it.
    int count = 0;                       // messages at the time
    int last = 0;                        // last index compacted
    // The copies let storing and summarising run without holding the conversation lock.
    std::vector<InternalMessage> range;  // copies of messages 1..last
    // Identity of the range, to notice a list changed while the lock was free.
    const InternalContent *first_blocks = nullptr;
    const InternalContent *last_blocks = nullptr;
    // Estimated tokens after compaction: the system message, the notice allowance, and every kept
    // message.
    uint64_t after = 0;
};

// 1 with a plan, 0 when there is nothing to compact, -1 on failure.
int make_plan(ConversationState *state, const CompactionConfig *config, CompactionPlan *plan) {
    ConversationLock lock(state);
    if (!lock.locked())
        return -1;
    const std::vector<InternalMessage> &m = state->messages;
    const int n = (int)m.size();
    // A negative keep_recent counts as 0.
    const int keep = config->keep_recent > 0 ? config->keep_recent : 0;
    // Needs more than keep+2 messages. For example, with keep 4 and n=7 the first boundary is
    // 7-4-1=2.
    if (n <= keep + 2) {
        LOG_DEBUG("Not enough messages to compact: count=%d, need > %d", n, keep + 2);
        return 0;
    }
    // The first boundary leaves exactly keep messages after it. For example, n=10 and keep=3 gives
    // last=6, keeping messages 7..9.
    int last = fix_boundary(m, n - keep - 1);
    // Even with keep 0, the newest assistant message stays. If it lies inside the range, the
    // boundary moves just before it and is fixed again; for example, n=6 with an assistant message
    // at 5 gives last=4.
    if (last > 0 && keep == 0) {
        for (int a = n - 1; a >= 1; a--) {
            if (m[a].role != MESSAGE_ROLE_ASSISTANT)
                continue;
            if (a <= last) {
                last = a - 1;
                LOG_DEBUG("Compaction: preserving last assistant message at index %d (keep_recent=0)", a);
                last = last > 0 ? fix_boundary(m, last) : 0;
            }
            break;
        }
    }
    if (last <= 0) {
        LOG_INFO("Cannot compact - all candidate messages have pending tool calls");
        return 0;
    }

    plan->count = n;
    plan->last = last;
    // Copies messages 1..last, so range[k] is list index k+1.
    plan->range.assign(m.begin() + 1, m.begin() + last + 1);
    plan->first_blocks = m[1].contents.data();
    plan->last_blocks = m[last].contents.data();
    plan->after = compaction_estimate_message_tokens(&m[0]) + COMPACTION_NOTICE_TOKENS;
    for (int i = last + 1; i < n; i++)
        plan->after += compaction_estimate_message_tokens(&m[i]);
    return 1;
}

// Writes the messages of the range to the memory database as event cards.
ToolCounts store_range(MemoryDB *db, const CompactionPlan &plan, const char *session_id) {
    // The card entity is "session.<id>", or "conversation.history" without a session.
    std::string entity = (session_id && *session_id) ? std::string("session.") + session_id : "conversation.history";
    std::vector<MemoryNewCard> cards;
    std::vector<int> indexes;
    ToolCounts counts;
    // i is the index in the live list, hence range[i-1]. Cards are keyed "msg_<i>" by that index.
    for (int i = 1; i <= plan.last; i++) {
        const InternalMessage &m = plan.range[(size_t)i - 1];
        LOG_DEBUG("compaction_perform: Processing message %d: role=%d, content_count=%d", i, (int)m.role,
                  (int)m.contents.size());
        // Only a leading text block becomes a card. Tool usage is still counted for every
        // assistant message in the range, with or without a card.
        if (!m.contents.empty() && m.contents[0].type == CONTENT_TEXT && !m.contents[0].text.empty()) {
            cards.push_back({entity, "msg_" + std::to_string(i),
                             std::string(role_label(m.role)) + ": " + m.contents[0].text, MEMORY_KIND_EVENT,
                             MEMORY_RELATION_SETS});
            indexes.push_back(i);
        }
        if (m.role == MESSAGE_ROLE_ASSISTANT)
            count_tools(m, i, &counts);
    }
    // One transaction for the whole range: a commit per card would cost a
    // disk sync each.
    std::vector<int64_t> ids = memory_db_store_batch(db, cards);
    // Ids are matched to indexes by position. A missing or negative id is only logged, and
    // compaction goes on.
    for (size_t k = 0; k < indexes.size(); k++)
        if (k >= ids.size() || ids[k] < 0)
            LOG_WARN("Failed to store message %d to memory database", indexes[k]);
    LOG_DEBUG("compaction_perform: Tool usage counts: Read=%d, Write=%d, Edit=%d, Bash=%d", counts.read, counts.write,
              counts.edit, counts.bash);
    return counts;
}

// For example, 150000 tokens of a 200000 window gives 75.0. A window of 0 or less gives 0 instead
// of dividing.
double percent_of(uint64_t tokens, int window) { return window > 0 ? (double)tokens / window * 100.0 : 0.0; }

// 0 when done or when there was nothing to compact (result then stays reset, performed 0); -1 on
// failure.
int perform(ConversationState *state, CompactionConfig *config, const char *session_id, CompactionOutcome *result) {
    CompactionPlan plan;
    int planned = make_plan(state, config, &plan);
    if (planned <= 0)
        return planned;
    const int last = plan.last;
    const int keep = config->keep_recent > 0 ? config->keep_recent : 0;
    LOG_INFO("Compacting messages %d-%d (keeping last %d messages)", 1, last, keep);

    // The cards are stored before the summary and the final check. A later -1 leaves them stored
    // while the conversation keeps its messages.
    std::shared_ptr<MemoryDB> db = memory_db_get_global();
    if (!db) {
        LOG_ERROR("Memory database not available for compaction");
        return -1;
    }
    ToolCounts counts = store_range(db.get(), plan, session_id);

    const uint64_t before = config->current_tokens;
    const uint64_t after = plan.after;
    // The figure every report gives, the notice to the model and the queue
    // client's event alike: the difference of the two totals shown with it.
    const uint64_t freed = before > after ? before - after : 0;
    const double before_pct = percent_of(before, config->context_window);
    const double after_pct = percent_of(after, config->context_window);
    const int goal_active = state->goal_state ? 1 : 0;

    LOG_DEBUG("compaction_perform: calling summarization API for %d messages (session=%s, goal_active=%d)", last,
              session_id && *session_id ? session_id : "(none)", goal_active);
    // Runs with no lock held, on the copies; the model call can take as long as the retry budget
    // allows.
    std::optional<std::string> summary = compaction_generate_summary(state, plan.range.data(), last);
    LOG_DEBUG("compaction_perform: summarization API returned (summary_len=%zu)", summary ? summary->size() : 0);
    if (!summary || summary->empty()) {
        LOG_WARN("Failed to generate compaction summary, using fallback notice");
        summary = COMPACTION_FALLBACK_SUMMARY;
    }

    // The notice and its block are made before anything is released, so a
    // failure here leaves the conversation whole.
    char stored[512];
    std::snprintf(stored, sizeof stored,
                  "%d earlier messages have been stored in memory. Use MemorySearch to retrieve relevant past "
                  "context if needed.\n\n",
                  last);
    char figures[512];
    std::snprintf(figures, sizeof figures,
                  "\n\n---\n**Session**: %s\n**Messages compacted**: %d-%d\n**Tools used**: Read (%d), Write (%d), "
                  "Edit (%d), Bash (%d)\n**Tokens**: %" PRIu64 " \u2192 %" PRIu64 " (freed ~%" PRIu64
                  " tokens)\n**Context usage**: %.1f%% \u2192 %.1f%% of %d token limit\n",
                  session_id && *session_id ? session_id : "(no session)", 1, last, counts.read, counts.write,
                  counts.edit, counts.bash, before, after, freed, before_pct, after_pct, config->context_window);
    InternalMessage notice;
    notice.role = MESSAGE_ROLE_AUTO_COMPACTION;
    notice.contents.resize(1);
    notice.contents[0].type = CONTENT_TEXT;
    // Order of the notice: heading, the "stored in memory" line, summary heading, summary, then
    // the figures block.
    notice.contents[0].text =
        std::string("## Context Compaction Notice\n\n") + stored + "### Summary of Compacted Context\n\n" + *summary +
        figures;

    std::vector<InternalMessage> old;
    int new_count = 0;
    int last_role = -1;
    {
        ConversationLock lock(state);
        if (!lock.locked())
            return -1;
        std::vector<InternalMessage> &m = state->messages;
        // Messages may have been appended meanwhile (they are kept); anything
        // else means the range is no longer what was stored and summarised.
        if ((int)m.size() < plan.count || m[1].contents.data() != plan.first_blocks ||
            m[last].contents.data() != plan.last_blocks) {
            LOG_WARN("Compaction: conversation changed while the summary was made; left as it was");
            return -1;
        }
        std::vector<InternalMessage> rebuilt;
        // Room for system + notice + the size-last-1 kept messages, which is size-last+1.
        rebuilt.reserve(m.size() - (size_t)last + 1);
        rebuilt.push_back(std::move(m[0]));
        rebuilt.push_back(std::move(notice));
        for (size_t i = (size_t)last + 1; i < m.size(); i++)
            rebuilt.push_back(std::move(m[i]));
        // After the swap, rebuilt holds the old list with its moved-from entries. Moving it into
        // old lets it be destroyed after the lock is released.
        m.swap(rebuilt);
        old = std::move(rebuilt);
        new_count = (int)m.size();
        // -1 when only the system message and the notice remain.
        last_role = new_count > 2 ? (int)m.back().role : -1;
    }
    // The compacted messages are released here, outside the lock.
    old.clear();

    // The index refers to the list as it was before compaction.
    config->last_compacted_index = last;
    config->current_tokens = after;
    // The output budget of the next request is cut from the last prompt size;
    // the pre-compaction figure would keep it needlessly small.
    api_client_reset_prompt_tokens(state);

    // Filled only on success. The summary is moved in last, after the notice already holds its own
    // copy.
    if (result) {
        result->performed = 1;
        result->compacted_count = last;
        result->before_tokens = before;
        result->after_tokens = after;
        result->freed_tokens = freed;
        result->before_percent = before_pct;
        result->after_percent = after_pct;
        result->summary = std::move(*summary);
    }
    LOG_INFO("Compaction complete. Messages: %d (system+notice+%d recent), Tokens: %" PRIu64
             " (%.1f%% of limit), goal_active=%d, last_msg_role=%d",
             new_count, new_count - 2, after, after_pct, goal_active, last_role);
    return 0;
}

// Who else is told about an end-of-turn compaction (the queue daemon's client).
}  // namespace

// Resets result first, so every early return leaves performed at 0. An exception from any step,
// such as an allocation failure, becomes -1.
int compaction_perform(ConversationState *state, CompactionConfig *config, const char *session_id,
                       CompactionOutcome *result) {
    if (result)
        compaction_result_free(result);
    if (!state || !config)
        return -1;
    try {
        return perform(state, config, session_id, result);
    } catch (const std::exception &e) {
        LOG_ERROR("Compaction failed: %s", e.what());
        return -1;
    }
}

// The summary text, or nullopt for bad arguments, a missing key or URL, a failed call, an error
// reply or an empty text.
std::optional<std::string> compaction_generate_summary(ConversationState *state, const InternalMessage *messages,
                                                       int n) {
    if (!state || !messages || n <= 0) {
        LOG_WARN("compaction_generate_summary: invalid parameters");
        return std::nullopt;
    }
    try {
        if (state->api_key.empty() || state->api_url.empty()) {
            LOG_WARN("compaction_generate_summary: API URL or key not initialized");
            return std::nullopt;
        }
        LOG_INFO("Generating compaction summary for %d messages", n);
        std::string text = summary_text(messages, n);

        // An empty string from the hook is treated like no summary.
        if (CompactionSummaryCallFn fn = g_summary_call.load()) {
            std::optional<std::string> s = fn(text);
            return s && !s->empty() ? s : std::nullopt;
        }

        // A state of its own: no session, no history record, its own
        // interrupt flag (an interrupt of the conversation does not stop the
        // summary), and as a side request no memory injection and no streaming.
        auto tmp = std::make_unique<ConversationState>();
        // Only what the request needs is copied; messages, session and hooks of the conversation
        // are not.
        tmp->api_key = state->api_key;
        tmp->api_url = state->api_url;
        tmp->model = state->model;
        tmp->max_tokens = state->max_tokens;
        tmp->working_dir = state->working_dir;
        tmp->max_retry_duration_ms = state->max_retry_duration_ms;
        // Borrowed: the conversation keeps owning its provider.
        if (state->provider)
            tmp->provider = OwnedHandle<Provider>(state->provider.get(), [](Provider *) {});
        tmp->side_request = 1;
        // Two messages: the system text with the instruction plus the transcript, and a user
        // message asking for the summary.
        tmp->messages.resize(2);
        tmp->messages[0].role = MESSAGE_ROLE_SYSTEM;
        tmp->messages[0].contents.resize(1);
        tmp->messages[0].contents[0].text = std::string(k_summary_instruction) + text;
        tmp->messages[1].role = MESSAGE_ROLE_USER;
        tmp->messages[1].contents.resize(1);
        tmp->messages[1].contents[0].text = k_summary_request;

        LOG_DEBUG("Making summarization API call via call_api_with_retries");
        std::unique_ptr<ApiResponse> response = call_api_with_retries(tmp.get());
        // The temporary state goes away before the reply is examined; the reply does not depend on
        // it.
        tmp.reset();
        if (!response) {
            LOG_ERROR("Summarization API call failed");
            return std::nullopt;
        }
        if (!response->error_message.empty()) {
            LOG_ERROR("Summarization API error: %s", response->error_message.c_str());
            return std::nullopt;
        }
        if (!response->text || response->text->empty()) {
            LOG_ERROR("Failed to extract summary from API response (no text content)");
            return std::nullopt;
        }
        LOG_INFO("Successfully generated compaction summary (%zu chars)", response->text->size());
        return std::move(*response->text);
    } catch (const std::exception &e) {
        LOG_ERROR("Failed to create temporary conversation state for summarization: %s", e.what());
        return std::nullopt;
    }
}

// Restores default values, which drops any held summary string.
void compaction_result_free(CompactionOutcome *result) {
    if (result)
        *result = CompactionOutcome();
}

// Creates the config on first use, sized from the state's model. enabled is always overwritten,
// while a threshold outside 1..100 (such as 0) keeps the current one.
int compaction_ensure_config(ConversationState *state, int enabled, int threshold_percent) {
    if (!state)
        return -1;
    if (!state->compaction_config) {
        state->compaction_config = compaction_config_new(enabled, state->model.c_str());
        if (!state->compaction_config)
            return -1;
    }
    state->compaction_config->enabled = enabled;
    if (threshold_percent >= 1 && threshold_percent <= 100)
        state->compaction_config->threshold_percent = threshold_percent;
    return 0;
}

// 1 only when compaction ran. No trigger or a failure gives 0, and a failure is only logged, so
// the turn goes on.
int compaction_end_of_turn(ConversationState *state, CompactionOutcome *outcome) {
    CompactionConfig *config = state ? state->compaction_config.get() : nullptr;
    if (!config || !outcome || !compaction_should_trigger(state, config))
        return 0;
    LOG_INFO("Context compaction triggered at end of AI turn");
    // Copied so that the pointer handed on does not depend on the state's string while compaction
    // runs.
    std::string session = state->session_id;
    if (compaction_perform(state, config, session.c_str(), outcome) != 0) {
        LOG_WARN("Compaction failed at end of AI turn");
        return 0;
    }
    return outcome->performed ? 1 : 0;
}

// nullptr restores the real model call.
void compaction_set_summary_call_for_testing(CompactionSummaryCallFn fn) { g_summary_call.store(fn); }
