/*
 * Exercises two bounded ring queues and the output layer that sits on top of them. TuiMsgQueue
 * carries interface messages to the interface thread: posts do not block, a full queue drops its
 * oldest entry, and stream appends merge. Poll and wait hand messages out in post order, and
 * shutdown wakes every waiter. AiQueue carries instructions with an opaque context pointer the
 * other way: enqueue waits up to five seconds for room, dequeue waits for work, and shutdown
 * refuses new work but still drains what is queued. For each call the ui_ functions pick the queue
 * when one is given and accepts the post, else the interface record, else the console (stdout
 * through the printers, or the log for errors).
 */
#include "interactive/message_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tui/indicators.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "support/fd_capture.hpp"
#include "support/log_capture.hpp"
#include "ui/print_helpers.hpp"

namespace {

// An interface record with no terminal behind it: lines and the status land
// in its conversation view and status text, which the tests read back.
TuiState &direct_tui() {
    // One record for the whole test binary, so a test that reads its lines or status calls
    // direct_reset first to start from only what it writes itself.
    static TuiState tui;
    return tui;
}

// One visible conversation line as the tests compare it: prefix, body and the colour code passed
// to the output call.
struct DirectLine {
    std::string prefix;
    std::string text;
    int color_type;
};

// The lines the interface holds, without the spacing entries between them.
std::vector<DirectLine> direct_lines() {
    std::vector<DirectLine> out;
    for (const ConversationEntry &e : direct_tui().conv.entries)
        if (!(e.prefix.empty() && e.text.empty()))
            out.push_back({e.prefix, e.text, e.color_type});
    return out;
}

// Empties the conversation entries and updates the status with null, so later reads see only what
// the current test writes.
void direct_reset() {
    tui_conversation_free_entries(&direct_tui());
    tui_update_status(&direct_tui(), nullptr);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Any non-null pointer stands for an interface: the output layer never looks inside.
TuiState *fake_tui() { return &direct_tui(); }

// Polls until the result is anything but 1: 0 means empty and -1 an error, so a broken queue ends
// the loop rather than spinning.
std::vector<TuiMessage> drain(TuiMsgQueue *q) {
    std::vector<TuiMessage> out;
    TuiMessage m;
    while (poll_tui_message(q, &m) == 1)
        out.push_back(m);
    return out;
}

// Pins the return convention: -1 for a null or uninitialised queue or a null destination, 0 for an
// empty poll, 1 for a message; a null text also stays distinct from an empty one through the round
// trip.
TEST(TuiMsgQueue, PostsAndPollsInOrderKeepingNoneApartFromEmpty) {
    TuiMsgQueue q;
    TuiMessage m;
    EXPECT_EQ(tui_msg_queue_init(nullptr, 4), -1);
    EXPECT_EQ(tui_msg_queue_init(&q, 0), -1);
    // Not initialised: refused, not a division by a zero capacity.
    EXPECT_EQ(post_tui_message(&q, TUI_MSG_ADD_LINE, "x"), -1);
    EXPECT_EQ(wait_tui_message(&q, &m), -1) << "waited on a queue nobody can post to";
    EXPECT_EQ(post_tui_message(nullptr, TUI_MSG_ADD_LINE, "x"), -1);
    EXPECT_EQ(tui_msg_queue_depth(nullptr), -1);
    ASSERT_EQ(tui_msg_queue_init(&q, 4), 0);
    EXPECT_EQ(poll_tui_message(&q, nullptr), -1);
    EXPECT_EQ(poll_tui_message(nullptr, &m), -1);
    // A fresh queue polls as empty (0), not as an error.
    EXPECT_EQ(poll_tui_message(&q, &m), 0);

    ASSERT_EQ(post_tui_message(&q, TUI_MSG_ADD_LINE, "first"), 0);
    // A null status and an empty status are posted as different messages: got[1] has no text,
    // got[2] an empty string.
    ASSERT_EQ(post_tui_message(&q, TUI_MSG_SET_STATUS, nullptr), 0);
    ASSERT_EQ(post_tui_message(&q, TUI_MSG_SET_STATUS, ""), 0);
    // Stream start carries its own colour, while plain line posts leave color_type at 0, as got[0]
    // shows below.
    ASSERT_EQ(post_tui_stream_start(&q, "[Assistant]", UI_COLOR_REASONING), 0);
    EXPECT_EQ(tui_msg_queue_depth(&q), 4);

    std::vector<TuiMessage> got = drain(&q);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, TUI_MSG_ADD_LINE);
    EXPECT_EQ(got[0].text, std::optional<std::string>("first"));
    EXPECT_EQ(got[1].kind, TUI_MSG_SET_STATUS);
    EXPECT_FALSE(got[1].text.has_value());
    EXPECT_EQ(got[2].text, std::optional<std::string>(""));
    EXPECT_EQ(got[3].kind, TUI_MSG_STREAM_START);
    EXPECT_EQ(got[3].text, std::optional<std::string>("[Assistant]"));
    EXPECT_EQ(got[3].color_type, UI_COLOR_REASONING);
    EXPECT_EQ(got[0].color_type, 0);
    EXPECT_EQ(tui_msg_queue_depth(&q), 0);

    // The ring wraps: more posts than slots over time, never more than fit at once.
    for (int round = 0; round < 3; round++) {
        // Capacity 4 with three posts per round, after four were already drained, so the read and
        // write positions pass the end of the ring in later rounds; round 1 must still read back
        // 10, 11, 12 in that order.
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(post_tui_message(&q, TUI_MSG_ADD_LINE, std::to_string(round * 10 + i).c_str()), 0);
        got = drain(&q);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(*got[2].text, std::to_string(round * 10 + 2));
    }
    tui_msg_queue_free(&q);
    // After free, posts fail with -1, and a second free or a free of null must return without
    // failing the test.
    EXPECT_EQ(post_tui_message(&q, TUI_MSG_ADD_LINE, "after free"), -1);
    tui_msg_queue_free(&q);
    tui_msg_queue_free(nullptr);
}

TEST(TuiMsgQueue, FullQueueDropsTheOldestAndLogsIt) {
    LogCapture log(LOG_LEVEL_DEBUG);
    TuiMsgQueue q;
    // TUI_MSG_QUEUE_CAPACITY is 256 here, as the depth and the log line below show: one status
    // plus 256 lines is 257 posts, one more than fit.
    ASSERT_EQ(tui_msg_queue_init(&q, TUI_MSG_QUEUE_CAPACITY), 0);
    ASSERT_EQ(post_tui_message(&q, TUI_MSG_SET_STATUS, "message 0"), 0);
    for (int i = 1; i <= 256; i++)
        ASSERT_EQ(post_tui_message(&q, TUI_MSG_ADD_LINE, ("message " + std::to_string(i)).c_str()), 0);
    // Still full after the overflow: the drop made room for the newest message and did not shrink
    // the queue.
    EXPECT_EQ(tui_msg_queue_depth(&q), 256);

    std::vector<TuiMessage> got = drain(&q);
    ASSERT_EQ(got.size(), 256u);
    // message 0, the oldest, is the one dropped, so what comes out starts at message 1.
    EXPECT_EQ(*got.front().text, "message 1");
    EXPECT_EQ(*got.back().text, "message 256");
    std::string logged = log.text();
    // type=1 is the kind of the dropped message, the single status post.
    EXPECT_NE(logged.find("[TUI] Message queue at capacity (256) - dropping oldest message (type=1)"),
              std::string::npos)
        << logged;
    tui_msg_queue_free(&q);
}

TEST(TuiMsgQueue, WaitBlocksUntilAPostOrShutdown) {
    TuiMsgQueue q;
    ASSERT_EQ(tui_msg_queue_init(&q, 8), 0);
    std::atomic<int> result{-2};
    TuiMessage got;
    // The waiter stores its result from its own thread; -2 means it has not returned yet.
    std::thread waiter([&] { result = wait_tui_message(&q, &got); });
    // The sleep gives the waiter time to block, so a premature return would show as something
    // other than -2.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.load(), -2) << "wait returned on an empty queue";
    // The post alone must wake the blocked waiter, which then returns 1 with this message.
    ASSERT_EQ(post_tui_message(&q, TUI_MSG_ERROR, "boom"), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(got.kind, TUI_MSG_ERROR);
    EXPECT_EQ(*got.text, "boom");

    // Shutdown wakes every waiter; what is still queued is handed out first.
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0}, zeros{0};
    // Two waiters block on an empty queue; only shutdown can release them, and each must see 0.
    for (int i = 0; i < 2; i++)
        waiters.emplace_back([&] {
            TuiMessage m;
            if (wait_tui_message(&q, &m) == 0)
                zeros++;
            woken++;
        });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken.load(), 0);
    // Shutdown has to wake all blocked waiters, not just one, or one of the joins below would
    // hang.
    tui_msg_queue_shutdown(&q);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(zeros.load(), 2);

    // Posting still works after shutdown: wait hands that message out with 1, then returns 0 on
    // the empty shut-down queue instead of blocking.
    ASSERT_EQ(post_tui_message(&q, TUI_MSG_ADD_LINE, "late"), 0);
    TuiMessage m;
    EXPECT_EQ(wait_tui_message(&q, &m), 1);
    EXPECT_EQ(wait_tui_message(&q, &m), 0);
    // A null destination is refused even on a shut-down, empty queue.
    EXPECT_EQ(wait_tui_message(&q, nullptr), -1);
    tui_msg_queue_free(&q);
}

// Same return convention as the interface queue, plus a context pointer that must come back as the
// same address.
TEST(AiQueue, EnqueueDequeueInOrderWithContext) {
    AiQueue q;
    AiInstruction out;
    // Zero capacity is refused, so q still counts as uninitialised for the enqueue and dequeue
    // that follow.
    EXPECT_EQ(ai_queue_init(&q, 0), -1);
    EXPECT_EQ(enqueue_instruction(&q, "x", nullptr), -1);  // not initialised
    EXPECT_EQ(dequeue_instruction(&q, &out), -1);
    ASSERT_EQ(ai_queue_init(&q, 3), 0);
    EXPECT_EQ(enqueue_instruction(&q, nullptr, nullptr), -1);
    EXPECT_EQ(enqueue_instruction(nullptr, "x", nullptr), -1);
    EXPECT_EQ(dequeue_instruction(&q, nullptr), -1);
    EXPECT_EQ(ai_queue_depth(nullptr), -1);

    int ctx_a = 0, ctx_b = 0;
    for (int round = 0; round < 2; round++) {  // the second round wraps the ring
        ASSERT_EQ(enqueue_instruction(&q, "first", &ctx_a), 0);
        ASSERT_EQ(enqueue_instruction(&q, "second", &ctx_b), 0);
        EXPECT_EQ(ai_queue_depth(&q), 2);
        ASSERT_EQ(dequeue_instruction(&q, &out), 1);
        EXPECT_EQ(out.text, "first");
        // The context is compared as a pointer: the queue must hand back exactly the address it
        // was given.
        EXPECT_EQ(out.context, &ctx_a);
        ASSERT_EQ(dequeue_instruction(&q, &out), 1);
        EXPECT_EQ(out.text, "second");
        EXPECT_EQ(out.context, &ctx_b);
        EXPECT_EQ(ai_queue_depth(&q), 0);
    }

    // Shut down: no more enqueues, what is queued is still handed out, then 0.
    ASSERT_EQ(enqueue_instruction(&q, "left over", nullptr), 0);
    // Shutdown refuses new enqueues at once but leaves the queued item to be dequeued; only after
    // that does dequeue report 0.
    ai_queue_shutdown(&q);
    EXPECT_EQ(enqueue_instruction(&q, "too late", nullptr), -1);
    ASSERT_EQ(dequeue_instruction(&q, &out), 1);
    EXPECT_EQ(out.text, "left over");
    EXPECT_EQ(dequeue_instruction(&q, &out), 0);
    ai_queue_free(&q);
    ai_queue_free(nullptr);
}

TEST(AiQueue, FullQueueRefusesAfterFiveSecondsOnTheMonotonicClock) {
    LogCapture log(LOG_LEVEL_DEBUG);
    AiQueue q;
    // Capacity 1, already filled, so the next enqueue can only wait out its timeout.
    ASSERT_EQ(ai_queue_init(&q, 1), 0);
    ASSERT_EQ(enqueue_instruction(&q, "occupant", nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(enqueue_instruction(&q, "refused", nullptr), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // The bounds allow for scheduling: at least 4.9 s shows the wait was not cut short, under 8 s
    // shows it ended. steady_clock keeps wall-clock changes out of the measurement.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
    // The refused item was not stored: depth stays at the occupant alone.
    EXPECT_EQ(ai_queue_depth(&q), 1);
    std::string logged = log.text();
    EXPECT_NE(logged.find("enqueue_instruction timed out after 5 seconds (queue full)"), std::string::npos)
        << logged;
    ai_queue_free(&q);
}

TEST(AiQueue, BlockedProducerAndConsumerWake) {
    AiQueue q;
    ASSERT_EQ(ai_queue_init(&q, 1), 0);
    ASSERT_EQ(enqueue_instruction(&q, "occupant", nullptr), 0);

    // Room made while a producer waits: it stores at once instead of timing out.
    std::atomic<int> rc{-2};
    auto start = std::chrono::steady_clock::now();
    // This enqueue blocks on the full queue until the dequeue below frees the slot.
    std::thread producer([&] { rc = enqueue_instruction(&q, "second", nullptr); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rc.load(), -2) << "enqueue did not wait on a full queue";
    AiInstruction out;
    ASSERT_EQ(dequeue_instruction(&q, &out), 1);
    producer.join();
    EXPECT_EQ(rc.load(), 0);
    // Well under the five-second timeout, so the producer woke because a slot was freed, not
    // because it timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_EQ(dequeue_instruction(&q, &out), 1);
    EXPECT_EQ(out.text, "second");

    // A consumer waiting on an empty queue wakes with 0 on shutdown, and a
    // producer waiting on a full one with -1.
    std::atomic<int> consumer_rc{-2};
    // q is empty here, so this dequeue blocks until shutdown.
    std::thread consumer([&] {
        AiInstruction o;
        consumer_rc = dequeue_instruction(&q, &o);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(consumer_rc.load(), -2);
    ai_queue_shutdown(&q);
    consumer.join();
    EXPECT_EQ(consumer_rc.load(), 0);

    // A second queue is needed because q is shut down now and would refuse the enqueue outright
    // instead of blocking.
    AiQueue full;
    ASSERT_EQ(ai_queue_init(&full, 1), 0);
    ASSERT_EQ(enqueue_instruction(&full, "occupant", nullptr), 0);
    rc = -2;
    start = std::chrono::steady_clock::now();
    std::thread blocked([&] { rc = enqueue_instruction(&full, "waiting", nullptr); });
    std::this_thread::sleep_for(50ms);
    // Shutdown releases the blocked producer with -1 long before its five-second limit, as the 3 s
    // bound checks.
    ai_queue_shutdown(&full);
    blocked.join();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ai_queue_free(&q);
    ai_queue_free(&full);
}

// ---- output layer ----

struct QueuePathCase {
    // prefix and text are passed as they stand, possibly null; joined is the one message text the
    // queue must receive.
    const char *prefix;
    const char *text;
    const char *joined;
};

TEST(UiOutput, QueuePathPostsOneMessagePerCall) {
    TuiMsgQueue q;
    ASSERT_EQ(tui_msg_queue_init(&q, 16), 0);
    direct_reset();
    // The joining rule these cases show: a null part counts as empty, and one space goes between
    // the parts only when both are non-empty. Neither part is trimmed, so "two  spaces" plus "
    // kept" keeps both double spaces.
    const QueuePathCase cases[] = {
        {"[Assistant]", "hello there", "[Assistant] hello there"},
        {"", "body only", "body only"},
        {nullptr, "body only", "body only"},
        {"[System]", "", "[System]"},
        {"[System]", nullptr, "[System]"},
        {nullptr, nullptr, ""},
        {"two  spaces", " kept", "two  spaces  kept"},
    };
    for (const QueuePathCase &c : cases) {
        // The interface is given too: the queue still wins.
        ui_append_line(fake_tui(), &q, c.prefix, c.text, 4);
        TuiMessage m;
        ASSERT_EQ(poll_tui_message(&q, &m), 1) << c.joined;
        EXPECT_EQ(m.kind, TUI_MSG_ADD_LINE) << c.joined;
        EXPECT_EQ(m.text, std::optional<std::string>(c.joined));
    }
    // Status and error posts take no prefix; a null status travels as a message without text.
    ui_set_status(nullptr, &q, "Thinking");
    ui_set_status(nullptr, &q, nullptr);
    ui_show_error(nullptr, &q, "it broke");
    std::vector<TuiMessage> got = drain(&q);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, TUI_MSG_SET_STATUS);
    EXPECT_EQ(*got[0].text, "Thinking");
    EXPECT_EQ(got[1].kind, TUI_MSG_SET_STATUS);
    EXPECT_FALSE(got[1].text.has_value());
    EXPECT_EQ(got[2].kind, TUI_MSG_ERROR);
    EXPECT_EQ(*got[2].text, "it broke");
    // Nothing reached the interface record, although fake_tui() was passed with every line.
    EXPECT_TRUE(direct_lines().empty());
    tui_msg_queue_free(&q);
}

TEST(UiOutput, DirectPathAndFallBackFromAFailedPost) {
    LogCapture log(LOG_LEVEL_DEBUG);
    direct_reset();
    // With no queue, the line goes straight into the interface record with its own colour, 5.
    ui_append_line(fake_tui(), nullptr, "[Tool: Bash]", "ls", 5);
    ui_set_status(fake_tui(), nullptr, "Running");
    // A status update sets only the status text and adds no conversation line, as the expected
    // list below shows.
    EXPECT_EQ(direct_tui().status.text, "Running");
    ui_show_error(fake_tui(), nullptr, "bad");

    // A queue that refuses posts (never initialised) falls back to the interface.
    TuiMsgQueue dead;
    ui_append_line(fake_tui(), &dead, "[Assistant]", "hi", 4);
    ui_set_status(fake_tui(), &dead, "s");
    EXPECT_EQ(direct_tui().status.text, "s");
    ui_show_error(fake_tui(), &dead, "e");

    // Errors become lines with the tui_icon_error() prefix and UI_COLOR_ERROR; fallback lines keep
    // the same order and form as direct ones.
    const DirectLine expected[] = {
        {"[Tool: Bash]", "ls", 5},
        {tui_icon_error(), "bad", UI_COLOR_ERROR},
        {"[Assistant]", "hi", 4},
        {tui_icon_error(), "e", UI_COLOR_ERROR},
    };
    std::vector<DirectLine> got = direct_lines();
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].prefix, expected[i].prefix);
        EXPECT_EQ(got[i].text, expected[i].text);
        EXPECT_EQ(got[i].color_type, expected[i].color_type);
    }
    std::string logged = log.text();
    // Each failed post logs its own warning, one for each kind of call.
    for (const char *warn : {"Failed to enqueue TUI message, falling back to direct render",
                             "Failed to enqueue status update, falling back to direct render",
                             "Failed to enqueue error message, falling back to direct render"})
        EXPECT_NE(logged.find(warn), std::string::npos) << warn;
}

struct ConsoleCase {
    const char *prefix;
    const char *text;
    const char *printed;
};

TEST(UiOutput, ConsolePathPrintsThroughThePrinters) {
    // 127 and 126 characters sit on either side of the longest tool name the console printer
    // keeps: 126 is printed, and 127 falls back to "tool".
    const std::string long_name(127, 'n');
    const std::string long_prefix = "[Tool: " + long_name + "]";
    const std::string max_name(126, 'm');
    const std::string max_prefix = "[Tool: " + max_name + "]";
    const std::string max_printed = "\033[36m\u25cf " + max_name + "\033[0m\n";
    // Rendering the cases pin down: [Assistant] in blue; tool prefixes as a cyan bullet and name,
    // taken up to the last ']' with or without a space after the colon; a missing, unclosed or
    // over-long name becomes "tool". [Error] prints nothing on stdout, other prefixes print
    // uncoloured, and body text is white.
    const ConsoleCase cases[] = {
        {"[Assistant]", "hello", "\033[34m[Assistant]\033[0m \033[37mhello\033[0m\n"},
        {"[Tool: Bash]", "ls -la", "\033[36m\u25cf Bash\033[0m \033[37mls -la\033[0m\n"},
        {"[Tool:Read]", "", "\033[36m\u25cf Read\033[0m\n"},
        {"[Tool]", "x", "\033[36m\u25cf tool\033[0m \033[37mx\033[0m\n"},
        {"[Tool: a]b]", "", "\033[36m\u25cf a]b\033[0m\n"},
        {"[Tool: unclosed", "", "\033[36m\u25cf tool\033[0m\n"},
        {long_prefix.c_str(), "", "\033[36m\u25cf tool\033[0m\n"},
        {max_prefix.c_str(), "", max_printed.c_str()},
        {"[Error]", "secret failure", ""},
        {"[System]", "note", "[System] note\n"},
        {"", "plain", "plain\n"},
        {nullptr, nullptr, "\n"},
        // Model text cannot drive the terminal: the title-setting sequence goes.
        {"[Assistant]", "a\033]0;pwned\007b", "\033[34m[Assistant]\033[0m \033[37mab\033[0m\n"},
        {nullptr, "x\033[2Jy", "xy\n"},
    };
    for (const ConsoleCase &c : cases) {
        // Stdout is captured for this case alone, so output from one case cannot spill into the
        // next comparison.
        FdCapture out(1);
        // With neither interface nor queue, the line is printed to stdout.
        ui_append_line(nullptr, nullptr, c.prefix, c.text, 4);
        EXPECT_EQ(out.text(), c.printed) << (c.prefix ? c.prefix : "(null)");
    }

    LogCapture log(LOG_LEVEL_DEBUG);
    {
        FdCapture out(1);
        ui_set_status(nullptr, nullptr, "Working");
        // Empty and null statuses print nothing, and the error goes to the log rather than stdout,
        // so only the Working line is captured.
        ui_set_status(nullptr, nullptr, "");
        ui_set_status(nullptr, nullptr, nullptr);
        ui_show_error(nullptr, nullptr, "disk full");
        EXPECT_EQ(out.text(), "\033[36m[Status]\033[0m Working\n");
    }
    EXPECT_NE(log.text().find("disk full"), std::string::npos);
}

TEST(UiOutput, PrintersUseThemeColoursWhenGiven) {
    PrintColors colors;
    // Theme colours replace the defaults: assistant for the [Assistant] tag, foreground for body
    // text, and status for both the tool bullet and the [Status] tag.
    colors.assistant = "\033[38;5;110m";
    colors.foreground = "\033[38;5;252m";
    colors.status = "\033[38;5;179m";
    FdCapture out(1);
    print_assistant("hi", &colors);
    print_tool("Grep", "pat", &colors);
    print_status("ok", &colors);
    EXPECT_EQ(out.text(), "\033[38;5;110m[Assistant]\033[0m \033[38;5;252mhi\033[0m\n"
                          "\033[38;5;179m\u25cf Grep\033[0m \033[38;5;252mpat\033[0m\n"
                          "\033[38;5;179m[Status]\033[0m ok\n");
}

// True when text equals one of the phrases, compared as strings rather than as pointers.
bool contains(std::span<const char *const> list, const std::string &text) {
    return std::any_of(list.begin(), list.end(), [&](const char *p) { return text == p; });
}

struct PhraseCase {
    int kind;
    size_t size;
    const char *first;
};

TEST(UiOutput, VariedStatusDrawsFromTheKindsList) {
    // Kinds outside the known set, such as 99 and -1, fall back to the waiting list of 15 phrases.
    const PhraseCase cases[] = {
        {UI_STATUS_API_CALL, 20, "Waiting for API response..."},
        {UI_STATUS_TOOL_RUNNING, 20, "Executing tool..."},
        {UI_STATUS_PROCESSING, 15, "Processing..."},
        {UI_STATUS_INITIALISING, 10, "Initializing..."},
        {UI_STATUS_WAITING, 15, "Please wait..."},
        {99, 15, "Please wait..."},
        {-1, 15, "Please wait..."},
    };
    TuiMsgQueue q;
    ASSERT_EQ(tui_msg_queue_init(&q, 64), 0);
    for (const PhraseCase &c : cases) {
        SCOPED_TRACE(c.kind);
        std::span<const char *const> list = ui_status_phrases(c.kind);
        ASSERT_EQ(list.size(), c.size);
        EXPECT_STREQ(list[0], c.first);
        // Twenty draws per kind, and each has to be one of that kind's phrases, whichever is
        // picked.
        for (int i = 0; i < 20; i++) {
            ui_set_status_varied(nullptr, &q, c.kind);
            TuiMessage m;
            ASSERT_EQ(poll_tui_message(&q, &m), 1);
            EXPECT_EQ(m.kind, TUI_MSG_SET_STATUS);
            EXPECT_TRUE(contains(list, *m.text)) << *m.text;
        }
    }
    tui_msg_queue_free(&q);
}

struct ToolPhraseCase {
    const char *tool;
    const char *first;
    const char *last;
};

TEST(UiOutput, ToolStatusDrawsFromTheToolsList) {
    // Lookup is by exact tool name: lower-case "bash" and unknown tools get the same generic list
    // as null, and MultiEdit shares Edit's list.
    const ToolPhraseCase cases[] = {
        {"Bash", "Running bash command...", "Terminal velocity achieved..."},
        {"Read", "Reading file...", "Scanning the pages..."},
        {"Write", "Writing file...", "Flushing to disk..."},
        {"Edit", "Editing file...", "Transforming content..."},
        {"MultiEdit", "Editing file...", "Transforming content..."},
        {"Grep", "Searching files...", "Hunting for matches..."},
        {"Glob", "Finding files...", "Mapping the terrain..."},
        {"bash", "Executing tool...", "Forking reality..."},
        {"WebFetch", "Executing tool...", "Forking reality..."},
        {nullptr, "Executing tool...", "Forking reality..."},
    };
    direct_reset();
    for (const ToolPhraseCase &c : cases) {
        SCOPED_TRACE(c.tool ? c.tool : "(null)");
        std::span<const char *const> list = ui_tool_status_phrases(c.tool);
        EXPECT_STREQ(list.front(), c.first);
        EXPECT_STREQ(list.back(), c.last);
        // Direct path: the chosen phrase lands in the interface status and is checked against the
        // same list.
        ui_set_status_for_tool(fake_tui(), nullptr, c.tool);
        EXPECT_TRUE(contains(list, direct_tui().status.text)) << direct_tui().status.text;
    }
    EXPECT_EQ(ui_tool_status_phrases("Bash").size(), 10u);
    EXPECT_EQ(ui_tool_status_phrases("Edit").size(), 10u);
}

}  // namespace

// A flood of stream chunks never loses text: chunks join the one waiting
// before them instead of pushing older messages out.
TEST(TuiMsgQueue, StreamChunksJoinInsteadOfDropping) {
    // Capacity 4 is far below the 1002 posts, so without merging the start message and most chunks
    // would be dropped.
    TuiMsgQueue q;
    ASSERT_EQ(tui_msg_queue_init(&q, 4), 0);
    ASSERT_EQ(post_tui_stream_start(&q, "[Assistant]", 4), 0);
    std::string sent;
    for (int i = 0; i < 1000; i++) {
        std::string chunk = std::to_string(i) + ",";
        sent += chunk;
        // Each append joins the append already waiting at the tail, so the queue holds only start,
        // one append and end.
        ASSERT_EQ(post_tui_message(&q, TUI_MSG_STREAM_APPEND, chunk.c_str()), 0);
    }
    ASSERT_EQ(post_tui_message(&q, TUI_MSG_STREAM_END, nullptr), 0);
    std::vector<TuiMessage> got = drain(&q);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, TUI_MSG_STREAM_START);
    EXPECT_EQ(got[1].kind, TUI_MSG_STREAM_APPEND);
    // The single append carries every chunk in order: "0,1,2,", and so on up to "999,".
    EXPECT_EQ(*got[1].text, sent);
    EXPECT_EQ(got[2].kind, TUI_MSG_STREAM_END);
    tui_msg_queue_free(&q);
}
