#pragma once
// The two queues of the full-screen mode and the output layer the agent core
// writes through.
//
// The AI worker never touches the interface record: it posts small messages
// to a TuiMsgQueue, which the interface thread drains every frame. A full
// message queue drops its oldest message instead of blocking the worker.
// Instructions travel the other way through an AiQueue, whose producer (the
// interface thread) waits at most five seconds for room.
//
// ui_append_line and its siblings write to whichever display is present: the
// message queue when there is one, else the interface directly, else the
// plain console; a failed post falls back to the next.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"

// What a queued message asks the interface to do.
enum TuiMessageKind : int32_t {
    TUI_MSG_ADD_LINE = 0,      // text is the prefix and the body joined by one space
    TUI_MSG_SET_STATUS = 1,    // text is the status line (none: empty)
    TUI_MSG_CLEAR = 2,         // clear the conversation view
    TUI_MSG_ERROR = 3,         // an error line
    TUI_MSG_UNUSED = 4,        // ignored by the interface
    TUI_MSG_TODO_HIDE = 5,     // hide the todo banner
    TUI_MSG_STREAM_START = 6,  // start a streaming entry: text is the prefix, color_type its colour
    TUI_MSG_STREAM_APPEND = 7, // append text to the streaming entry
    TUI_MSG_STREAM_END = 8,    // end streaming
};

constexpr size_t TUI_MSG_QUEUE_CAPACITY = 256;
constexpr size_t AI_QUEUE_CAPACITY = 16;
// How long enqueue_instruction waits for room in a full instruction queue.
constexpr int AI_QUEUE_ENQUEUE_TIMEOUT_SECONDS = 5;

// Colour types the output layer chooses itself.
constexpr int UI_COLOR_ASSISTANT = 4;
constexpr int UI_COLOR_ERROR = 6;
constexpr int UI_COLOR_REASONING = 13;

struct TuiMessage {
    int32_t kind = TUI_MSG_ADD_LINE;
    // The queue's own copy; nullopt (none) differs from an empty text for the
    // interface: a line without text is an empty line of its own colour.
    std::optional<std::string> text;
    int32_t reserved = 0;
    int32_t color_type = 0;  // TUI_MSG_STREAM_START only
};

// A ring of `capacity` slots. Everything below `mutex` is guarded by it.
struct TuiMsgQueue {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::vector<TuiMessage> slots;
    size_t capacity = 0;
    uint64_t write_index = 0;
    uint64_t read_index = 0;
    uint64_t count = 0;
    bool shutdown = false;
};

// Prepares an empty queue of `capacity` slots; 0, or -1 for a missing queue,
// a capacity of 0 or a failed allocation.
int tui_msg_queue_init(TuiMsgQueue *queue, size_t capacity);
// Appends a copy of text (nullptr: no text). A full queue first drops its
// oldest message, so the poster never blocks. 0, or -1 for a missing or
// uninitialised queue or a failed copy.
int post_tui_message(TuiMsgQueue *queue, int kind, const char *text);
// post_tui_message with TUI_MSG_STREAM_START and the entry's colour type.
int post_tui_stream_start(TuiMsgQueue *queue, const char *text, int color_type);
// Moves the oldest message to out without blocking: 1, 0 when the queue is
// empty, -1 for a missing argument.
int poll_tui_message(TuiMsgQueue *queue, TuiMessage *out);
// As poll_tui_message, but waits while the queue is empty: 1 with a message,
// 0 once the queue is shut down and empty, -1 for a missing argument or a
// queue not initialised.
int wait_tui_message(TuiMsgQueue *queue, TuiMessage *out);
// Messages waiting, or -1 for a missing queue.
int tui_msg_queue_depth(TuiMsgQueue *queue);
// Wakes every waiter; waits return 0 once the queue is empty. Accepts nullptr.
void tui_msg_queue_shutdown(TuiMsgQueue *queue);
// Drops the remaining messages and the slots. Waiters must be gone (shut the
// queue down and join them first). Accepts nullptr.
void tui_msg_queue_free(TuiMsgQueue *queue);

// One instruction: the text typed by the user and what the submitter attached.
struct AiInstruction {
    std::string text;
    void *context = nullptr;
    int32_t reserved = 0;
};

// A ring of `capacity` instructions. Everything below `mutex` is guarded by it.
struct AiQueue {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::vector<AiInstruction> slots;
    size_t capacity = 0;
    uint64_t write_index = 0;
    uint64_t read_index = 0;
    uint64_t count = 0;
    bool shutdown = false;
};

// Prepares an empty queue; 0, or -1 for a missing queue, a capacity of 0 or a
// failed allocation.
int ai_queue_init(AiQueue *queue, size_t capacity);
// Stores a copy of text with context. While the queue is full it waits for
// room until five seconds after the call (monotonic clock). 0, or -1 for a
// missing argument, a failed copy, a time-out or a queue shut down before the
// instruction was stored.
int enqueue_instruction(AiQueue *queue, const char *text, void *context);
// Moves the oldest instruction to out, waiting while the queue is empty: 1,
// 0 once the queue is shut down and empty, -1 for a missing argument or a
// queue not initialised.
int dequeue_instruction(AiQueue *queue, AiInstruction *out);
// Wakes every producer and consumer; enqueues fail from now on. Accepts nullptr.
void ai_queue_shutdown(AiQueue *queue);
// Instructions waiting, or -1 for a missing queue.
int ai_queue_depth(AiQueue *queue);
// Drops the remaining instructions and the slots. Producers and consumers
// must be gone. Accepts nullptr.
void ai_queue_free(AiQueue *queue);

// Adds a conversation line: through the queue as prefix and text joined by one
// space; else to the interface with the colour type; else on the console
// ("[Assistant]", "[Tool...]" and "[Error]" prefixes get their printers).
// Any of tui, queue, prefix and text may be nullptr.
void ui_append_line(TuiState *tui, TuiMsgQueue *queue, const char *prefix, const char *text, int color_type);
// Sets the status line; on the console an empty text prints nothing.
void ui_set_status(TuiState *tui, TuiMsgQueue *queue, const char *text);
// Shows an error line; on the console it goes to the log only.
void ui_show_error(TuiState *tui, TuiMsgQueue *queue, const char *text);

// The status phrase lists of ui_set_status_varied.
enum UiStatusPhraseKind : int {
    UI_STATUS_API_CALL = 0,
    UI_STATUS_TOOL_RUNNING = 1,
    UI_STATUS_PROCESSING = 2,
    UI_STATUS_INITIALISING = 3,
    UI_STATUS_WAITING = 4,  // also any other kind
};
// The phrases a kind draws from.
std::span<const char *const> ui_status_phrases(int phrase_kind);
// The phrases shown while a tool runs: its own list for Bash, Read, Write,
// Edit (shared with MultiEdit), Grep and Glob, else the tool-running list.
// tool_name may be nullptr.
std::span<const char *const> ui_tool_status_phrases(const char *tool_name);
// Sets the status to a random phrase of the kind's list.
void ui_set_status_varied(TuiState *tui, TuiMsgQueue *queue, int phrase_kind);
// Sets the status to a random phrase for the tool about to run.
void ui_set_status_for_tool(TuiState *tui, TuiMsgQueue *queue, const char *tool_name);
