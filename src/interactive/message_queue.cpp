/*
 * Carries messages between the AI worker and the full-screen interface, and renders output on
 * whichever display exists. Both queues are fixed rings of slots under one mutex: a slot is found
 * as index % capacity, and write_index - read_index always equals count. The message queue never
 * blocks its poster. It merges stream chunks and evicts the oldest message when full, then wakes
 * one waiter. The instruction queue blocks its producer with a deadline and signals not_full on
 * each dequeue. The output layer tries the message queue first, then the interface record, then
 * stdout, and picks random status phrases from fixed lists.
 */
#include "interactive/message_queue.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string_view>

#include "tui/indicators.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "ui/print_helpers.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

// ---- message queue ----

int tui_msg_queue_init(TuiMsgQueue *queue, size_t capacity) {
    if (!queue || capacity == 0)
        return -1;
    // Holding the lock makes a re-init exclude any concurrent post or poll on the same queue.
    std::lock_guard<std::mutex> lock(queue->mutex);
    try {
        // Built in a local and swapped in, so a failed allocation leaves the old slots and indices
        // untouched.
        std::vector<TuiMessage> slots(capacity);
        queue->slots.swap(slots);
    } catch (const std::exception &) {
        return -1;
    }
    queue->capacity = capacity;
    // All three counters restart at zero together, which keeps write_index - read_index == count
    // from the first post.
    queue->write_index = queue->read_index = queue->count = 0;
    // Clears a shutdown left by an earlier life of the queue, so waits block again instead of
    // returning 0 at once.
    queue->shutdown = false;
    return 0;
}

namespace {

// Shared by both public posting functions: copies text (nullptr stays nullopt), merges stream
// chunks, evicts when full, stores, and then notifies outside the lock.
int post_message(TuiMsgQueue *queue, int kind, const char *text, int color_type) {
    if (!queue)
        return -1;
    // Copy before taking the lock: the worker's allocation must not hold up
    // the interface thread's poll.
    std::optional<std::string> copy;
    try {
        if (text)
            copy.emplace(text);
    } catch (const std::exception &) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // A freed or never initialised queue has capacity 0; this check also keeps the % capacity
        // below from dividing by zero.
        if (queue->capacity == 0)
            return -1;
        // Stream chunks join the chunk still waiting before them: a fast
        // model sends far more chunks than the screen takes messages, and a
        // dropped chunk would be a hole in the answer.
        if (kind == TUI_MSG_STREAM_APPEND && copy && queue->count > 0) {
            // count > 0 guarantees write_index >= 1, so write_index - 1 never wraps; it names the
            // slot written last.
            TuiMessage &newest = queue->slots[(queue->write_index - 1) % queue->capacity];
            // Only a waiting STREAM_APPEND is extended: an append posted after a STREAM_START or
            // STREAM_END starts a new slot. For example, "Hel" then "lo" arriving before a poll
            // leave one message "Hello".
            if (newest.kind == TUI_MSG_STREAM_APPEND && newest.text) {
                newest.text->append(*copy);
                // A merge takes no new slot, so it can never trigger the eviction below, and no
                // wake-up is sent because the waiting message already counted.
                return 0;
            }
        }
        if (queue->count == queue->capacity) {
            // The worker must never wait for the screen: the oldest message
            // is the one the user is least likely to miss.
            TuiMessage &oldest = queue->slots[queue->read_index % queue->capacity];
            LOG_DEBUG("[TUI] Message queue at capacity (%zu) - dropping oldest message (type=%d)", queue->capacity,
                      (int)oldest.kind);
            // Resetting the slot frees its string now rather than when the slot is reused.
            oldest = TuiMessage{};
            // Advancing read_index and lowering count together keeps the ring invariant. With
            // capacity 256, the 257th unread post drops message one and lands in its slot.
            queue->read_index++;
            queue->count--;
        }
        TuiMessage &slot = queue->slots[queue->write_index % queue->capacity];
        slot.kind = kind;
        slot.text = std::move(copy);
        // Every field is written, since the slot may hold values from an earlier message.
        slot.reserved = 0;
        slot.color_type = color_type;
        queue->write_index++;
        queue->count++;
    }
    // Notified after the lock is released, so the woken thread does not block at once on the
    // mutex.
    queue->not_empty.notify_one();
    return 0;
}

// Takes the oldest message; the caller holds the lock and has checked count.
void take_message(TuiMsgQueue *queue, TuiMessage *out) {
    // The caller has checked count > 0, so this slot holds the oldest unread message.
    TuiMessage &slot = queue->slots[queue->read_index % queue->capacity];
    *out = std::move(slot);
    // The moved-from slot is reset explicitly so no stale kind or text survives in the ring.
    slot = TuiMessage{};
    queue->read_index++;
    queue->count--;
}

}  // namespace

// Plain posts carry colour type 0; only stream starts have a colour of their own.
int post_tui_message(TuiMsgQueue *queue, int kind, const char *text) { return post_message(queue, kind, text, 0); }

int post_tui_stream_start(TuiMsgQueue *queue, const char *text, int color_type) {
    return post_message(queue, TUI_MSG_STREAM_START, text, color_type);
}

int poll_tui_message(TuiMsgQueue *queue, TuiMessage *out) {
    if (!queue || !out)
        return -1;
    // Takes the lock but never waits, so the interface thread can call it every frame.
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->count == 0)
        return 0;
    take_message(queue, out);
    return 1;
}

int wait_tui_message(TuiMsgQueue *queue, TuiMessage *out) {
    if (!queue || !out)
        return -1;
    std::unique_lock<std::mutex> lock(queue->mutex);
    // A queue never initialised would never be posted to: waiting on it
    // would hang the caller for good.
    if (queue->capacity == 0)
        return -1;
    // The predicate guards against spurious wake-ups. After shutdown, messages still queued are
    // handed out one per call, and 0 comes only once the ring is empty.
    queue->not_empty.wait(lock, [queue] { return queue->count > 0 || queue->shutdown; });
    if (queue->count == 0)
        return 0;
    take_message(queue, out);
    return 1;
}

int tui_msg_queue_depth(TuiMsgQueue *queue) {
    if (!queue)
        return -1;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // The cast to int is safe here because count never exceeds capacity.
    return (int)queue->count;
}

void tui_msg_queue_shutdown(TuiMsgQueue *queue) {
    if (!queue)
        return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // The flag is set under the lock, so a waiter cannot check its predicate between the flag
        // and the notify and then miss the wake-up.
        queue->shutdown = true;
    }
    // notify_all rather than notify_one, since every waiter must see the shutdown.
    queue->not_empty.notify_all();
}

void tui_msg_queue_free(TuiMsgQueue *queue) {
    if (!queue)
        return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Swapping with an empty vector releases the storage itself, which clear() would keep; the
    // remaining messages are destroyed with it.
    std::vector<TuiMessage>().swap(queue->slots);
    // Capacity 0 makes later posts and waits return -1 until the queue is initialised again;
    // shutdown stays as it was.
    queue->capacity = 0;
    queue->write_index = queue->read_index = queue->count = 0;
}

// ---- instruction queue ----

int ai_queue_init(AiQueue *queue, size_t capacity) {
    if (!queue || capacity == 0)
        return -1;
    // Same scheme as tui_msg_queue_init: the ring is built aside, swapped in, and then the
    // counters and shutdown are reset.
    std::lock_guard<std::mutex> lock(queue->mutex);
    try {
        std::vector<AiInstruction> slots(capacity);
        queue->slots.swap(slots);
    } catch (const std::exception &) {
        return -1;
    }
    queue->capacity = capacity;
    queue->write_index = queue->read_index = queue->count = 0;
    queue->shutdown = false;
    return 0;
}

int enqueue_instruction(AiQueue *queue, const char *text, void *context) {
    if (!queue || !text)
        return -1;
    // The copy is made before the lock, so a slow allocation does not delay the consumer.
    std::string copy;
    try {
        copy = text;
    } catch (const std::exception &) {
        return -1;
    }
    // An absolute deadline on the monotonic clock: a wake-up that finds the
    // queue full again does not restart the wait, and a change of the wall
    // clock does not stretch or cut it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(AI_QUEUE_ENQUEUE_TIMEOUT_SECONDS);
    {
        std::unique_lock<std::mutex> lock(queue->mutex);
        if (queue->capacity == 0)
            return -1;
        // wait_until with a predicate returns the predicate's value at the deadline, so false
        // means the queue was still full and not shut down.
        bool room = queue->not_full.wait_until(
            lock, deadline, [queue] { return queue->count < queue->capacity || queue->shutdown; });
        // Shutdown is checked before room, so an instruction is refused after shutdown even when a
        // slot is free.
        if (queue->shutdown)
            return -1;
        if (!room) {
            LOG_WARN("enqueue_instruction timed out after %d seconds (queue full)", AI_QUEUE_ENQUEUE_TIMEOUT_SECONDS);
            return -1;
        }
        AiInstruction &slot = queue->slots[queue->write_index % queue->capacity];
        // The moved copy replaces whatever the slot held, and context is stored as given; the
        // queue never dereferences it.
        slot.text = std::move(copy);
        slot.context = context;
        slot.reserved = 0;
        queue->write_index++;
        queue->count++;
    }
    queue->not_empty.notify_one();
    return 0;
}

int dequeue_instruction(AiQueue *queue, AiInstruction *out) {
    if (!queue || !out)
        return -1;
    {
        std::unique_lock<std::mutex> lock(queue->mutex);
        if (queue->capacity == 0)
            return -1;
        // As in wait_tui_message, queued instructions are still delivered after shutdown until the
        // ring is empty.
        queue->not_empty.wait(lock, [queue] { return queue->count > 0 || queue->shutdown; });
        if (queue->count == 0)
            return 0;
        AiInstruction &slot = queue->slots[queue->read_index % queue->capacity];
        *out = std::move(slot);
        // Resetting the slot drops its string and its context pointer, so the ring keeps no stale
        // references.
        slot = AiInstruction{};
        queue->read_index++;
        queue->count--;
    }
    // One slot was freed, so one blocked producer is woken, after the lock is released.
    queue->not_full.notify_one();
    return 1;
}

void ai_queue_shutdown(AiQueue *queue) {
    if (!queue)
        return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->shutdown = true;
    }
    queue->not_empty.notify_all();
    // Both condition variables are notified: blocked producers return -1 and idle consumers return
    // 0.
    queue->not_full.notify_all();
}

int ai_queue_depth(AiQueue *queue) {
    if (!queue)
        return -1;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return (int)queue->count;
}

void ai_queue_free(AiQueue *queue) {
    if (!queue)
        return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Same release as tui_msg_queue_free; any context pointers left in the slots are dropped
    // without further action.
    std::vector<AiInstruction>().swap(queue->slots);
    queue->capacity = 0;
    queue->write_index = queue->read_index = queue->count = 0;
}

// ---- output layer ----

namespace {

bool has_text(const char *s) { return s && *s; }

// The tool name of a "[Tool: name]" prefix: what follows the colon (and one
// blank) up to the last "]"; "tool" when there is no colon, no closing
// bracket after it, or a name too long for the console's tag.
std::string tool_name_from_prefix(std::string_view prefix) {
    // Counted in bytes; a longer name falls back to "tool".
    constexpr size_t MAX_TOOL_NAME = 126;
    // Trace "[Tool: Bash]": the colon is at 5, the blank at 6 is skipped so start is 7, the last
    // "]" is at 11, and the result is "Bash".
    size_t colon = prefix.find(':');
    if (colon == std::string_view::npos)
        return "tool";
    size_t start = colon + 1;
    if (start < prefix.size() && prefix[start] == ' ')
        start++;
    // rfind picks the last bracket, so a name that itself contains "]" stays whole up to the final
    // one.
    size_t close = prefix.rfind(']');
    if (close == std::string_view::npos || close < start || close - start > MAX_TOOL_NAME)
        return "tool";
    return std::string(prefix.substr(start, close - start));
}

void console_append_line(const char *prefix, const char *text) {
    const char *body = text ? text : "";
    // Exact matches go to their dedicated printers, and any prefix starting "[Tool" goes to
    // print_tool; every other line, prefix included, passes through terminal_safe_text before it
    // is written.
    if (prefix && std::strcmp(prefix, "[Assistant]") == 0) {
        print_assistant(body);
        return;
    }
    if (prefix && std::strncmp(prefix, "[Tool", 5) == 0) {
        print_tool(tool_name_from_prefix(prefix).c_str(), body);
        return;
    }
    if (prefix && std::strcmp(prefix, "[Error]") == 0) {
        print_error(body);
        return;
    }
    std::string safe = terminal_safe_text(body);
    std::string line = has_text(prefix) ? string_printf("%s %s\n", terminal_safe_text(prefix).c_str(), safe.c_str())
                                        : safe + "\n";
    // fwrite with an explicit size, then a flush so the line shows at once even when stdout is
    // buffered.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A thread-safe pick from a phrase list; the generator is seeded once from
// the clock, as the phrases only need to vary between turns.
const char *pick_phrase(std::span<const char *const> phrases) {
    // Function-local statics are initialised once in a thread-safe way; the mutex then serialises
    // generator(), which keeps state between calls and is shared by all threads.
    static std::mutex mutex;
    static std::minstd_rand generator((unsigned)std::time(nullptr));
    std::lock_guard<std::mutex> lock(mutex);
    // The modulo maps the raw draw onto the list, with a slight bias toward the first entries.
    return phrases[generator() % phrases.size()];
}

// The phrase lists handed out by ui_status_phrases and ui_tool_status_phrases; each array's length
// becomes its span's size.
const char *const API_CALL_PHRASES[] = {
    "Waiting for API response...",     "Consulting the AI oracle...",    "Channeling artificial wisdom...",
    "Brewing some intelligence...",    "Asking the machine spirits...",  "Summoning digital insight...",
    "Loading neural pathways...",      "Querying the cloud mind...",     "Awakening the algorithm...",
    "Invoking GPT magic...",           "Streaming tokens of wisdom...",  "Decoding AI thoughts...",
    "Fetching bits of brilliance...",  "Mining the data mines...",       "Consulting the silicon sage...",
    "Downloading enlightenment...",    "Waiting for the machine to think...", "Processing quantum uncertainty...",
    "Calibrating language models...",  "Pondering the prompt...",
};
const char *const TOOL_RUNNING_PHRASES[] = {
    "Executing tool...",          "Running command...",         "Turning the gears...",
    "Spinning up the engines...", "Crunching the numbers...",   "Working the magic...",
    "Processing your request...", "Executing operations...",    "Running the machinery...",
    "Performing dark rituals...", "Invoking system calls...",   "Manipulating bits and bytes...",
    "Engaging hyperdrive...",     "Activating tool protocol...", "Deploying code ninjas...",
    "Launching thought missiles...", "Executing order 66...",   "Running hamster wheel...",
    "Summoning subprocess...",    "Forking reality...",
};
const char *const PROCESSING_PHRASES[] = {
    "Processing...",       "Computing results...",  "Analyzing data...",     "Synthesizing information...",
    "Cooking up results...", "Grinding the data...", "Churning the bits...", "Calculating outcomes...",
    "Processing thoughts...", "Compiling insights...", "Distilling wisdom...", "Generating output...",
    "Building response...", "Assembling answer...",  "Crafting reply...",
};
const char *const INITIALISING_PHRASES[] = {
    "Initializing...",       "Setting up...",     "Warming up engines...", "Calibrating systems...",
    "Preparing environment...", "Booting subsystems...", "Loading modules...", "Priming the pumps...",
    "Spinning up services...", "Activating protocols...",
};
const char *const WAITING_PHRASES[] = {
    "Please wait...",    "Hold tight...",   "One moment...",          "Just a sec...",
    "Almost there...",   "Working on it...", "In progress...",        "Hang on...",
    "Stand by...",       "Patience, grasshopper...", "Loading awesomeness...", "Reticulating splines...",
    "Herding cats...",   "Counting backwards from infinity...", "Dividing by zero...",
};
const char *const BASH_PHRASES[] = {
    "Running bash command...",      "Executing in shell...",        "Bash is bashing...",
    "Commanding the terminal...",   "Invoking the shell spirits...", "Running wild in the shell...",
    "Executing terminal wizardry...", "Bash scripting in progress...", "Shell shocked and running...",
    "Terminal velocity achieved...",
};
const char *const READ_PHRASES[] = {
    "Reading file...",        "Scanning document...",     "Absorbing text...",
    "Ingesting bytes...",     "Devouring content...",     "Speed reading enabled...",
    "Parsing the literature...", "Reading between the lines...", "Consuming file content...",
    "Scanning the pages...",
};
const char *const WRITE_PHRASES[] = {
    "Writing file...",      "Inscribing to disk...",   "Committing bytes...",  "Etching data...",
    "Burning to storage...", "Scribbling furiously...", "Carving into filesystem...", "Stamping the bits...",
    "Persisting changes...", "Flushing to disk...",
};
const char *const EDIT_PHRASES[] = {
    "Editing file...",       "Modifying content...",   "Applying changes...",   "Refactoring reality...",
    "Tweaking the source...", "Performing surgery...", "Massaging the code...", "Editing with precision...",
    "Applying text alchemy...", "Transforming content...",
};
const char *const GREP_PHRASES[] = {
    "Searching files...",      "Grepping through code...", "Pattern hunting...",    "Scanning the codebase...",
    "Looking for needles...",  "Searching high and low...", "Following the trail...", "Sifting through files...",
    "Pattern matching engaged...", "Hunting for matches...",
};
const char *const GLOB_PHRASES[] = {
    "Finding files...",        "Globbing patterns...",     "Discovering paths...",   "Enumerating matches...",
    "Traversing directories...", "Exploring the filesystem...", "Collecting file paths...",
    "Scanning directory tree...", "Gathering file list...", "Mapping the terrain...",
};

// One row of the tool lookup table in ui_tool_status_phrases.
struct ToolPhrases {
    const char *tool;
    std::span<const char *const> phrases;
};

}  // namespace

// The queue path joins prefix and text and drops color_type; only the direct interface path uses
// the colour.
void ui_append_line(TuiState *tui, TuiMsgQueue *queue, const char *prefix, const char *text, int color_type) {
    if (queue) {
        std::string joined;
        bool built = true;
        try {
            // For example, prefix "[Error]" and text "x" become "[Error] x". When either part is
            // missing or empty, only the other is used, and when both are, the result is "".
            if (has_text(prefix) && has_text(text))
                joined = std::string(prefix) + " " + text;
            else
                joined = has_text(prefix) ? prefix : (text ? text : "");
        } catch (const std::bad_alloc &) {
            LOG_ERROR("Failed to allocate memory for TUI message");
            built = false;
        }
        // joined.c_str() is never nullptr, so a queued line always carries text, possibly empty,
        // and never none.
        if (built && post_tui_message(queue, TUI_MSG_ADD_LINE, joined.c_str()) == 0)
            return;
        // After an allocation failure the error is logged already; a failed post on an
        // uninitialised queue gets its own warning. Either way the line still reaches a display
        // below.
        if (built)
            LOG_WARN("Failed to enqueue TUI message, falling back to direct render");
    }
    if (tui) {
        tui_add_conversation_line(tui, prefix, text, color_type);
        return;
    }
    console_append_line(prefix, text);
}

void ui_set_status(TuiState *tui, TuiMsgQueue *queue, const char *text) {
    if (queue) {
        // text is passed unchanged, so nullptr posts a status with no text.
        if (post_tui_message(queue, TUI_MSG_SET_STATUS, text) == 0)
            return;
        LOG_WARN("Failed to enqueue status update, falling back to direct render");
    }
    if (tui) {
        tui_update_status(tui, text);
        return;
    }
    if (has_text(text))
        print_status(text);
}

void ui_show_error(TuiState *tui, TuiMsgQueue *queue, const char *text) {
    if (queue) {
        if (post_tui_message(queue, TUI_MSG_ERROR, text) == 0)
            return;
        LOG_WARN("Failed to enqueue error message, falling back to direct render");
    }
    if (tui) {
        // Uses the error icon as the prefix and the error colour.
        tui_add_conversation_line(tui, tui_icon_error(), text, UI_COLOR_ERROR);
        return;
    }
    print_error(text);
}

std::span<const char *const> ui_status_phrases(int phrase_kind) {
    // Any kind outside the four listed falls to the waiting list.
    switch (phrase_kind) {
    case UI_STATUS_API_CALL:
        return API_CALL_PHRASES;
    case UI_STATUS_TOOL_RUNNING:
        return TOOL_RUNNING_PHRASES;
    case UI_STATUS_PROCESSING:
        return PROCESSING_PHRASES;
    case UI_STATUS_INITIALISING:
        return INITIALISING_PHRASES;
    default:
        return WAITING_PHRASES;
    }
}

std::span<const char *const> ui_tool_status_phrases(const char *tool_name) {
    static const ToolPhrases table[] = {
        {"Bash", BASH_PHRASES},  {"Read", READ_PHRASES},           {"Write", WRITE_PHRASES},
        {"Edit", EDIT_PHRASES},  {"MultiEdit", EDIT_PHRASES},      {"Grep", GREP_PHRASES},
        {"Glob", GLOB_PHRASES},
    };
    // The comparison is exact and case-sensitive, so "bash" gets the generic tool-running list,
    // and so does a nullptr name.
    if (tool_name)
        for (const ToolPhrases &row : table)
            if (std::strcmp(row.tool, tool_name) == 0)
                return row.phrases;
    return TOOL_RUNNING_PHRASES;
}

void ui_set_status_varied(TuiState *tui, TuiMsgQueue *queue, int phrase_kind) {
    ui_set_status(tui, queue, pick_phrase(ui_status_phrases(phrase_kind)));
}

void ui_set_status_for_tool(TuiState *tui, TuiMsgQueue *queue, const char *tool_name) {
    ui_set_status(tui, queue, pick_phrase(ui_tool_status_phrases(tool_name)));
}
