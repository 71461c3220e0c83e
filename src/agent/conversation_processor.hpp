#pragma once
// The agent loop shared by the front ends without a full screen (one-shot
// mode, the queue daemon): report the reply, append it, run the tools it asks
// for (one after another, or one thread per call), append their results, ask
// the model again, until a reply asks for no tool, an interrupt arrives, an
// error occurs or the iteration limit is reached. Front ends see the loop only
// through the callbacks of a ProcessingContext.
//
// Tool threads are never cancelled from outside: a cancelled thread would
// leave locks held, files half written and child processes orphaned. They are
// stopped through state->interrupt_requested, which every tool polls.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "providers/provider.hpp"

using Json = nlohmann::ordered_json;

struct CompactionOutcome;

// Callbacks between the loop and a front end; every callback may be nullptr
// and gets user_data back. In parallel mode the completion callbacks run on
// the tool threads, several at once, so a front end that fills them must make
// them thread-safe; every other callback runs on the thread that called the
// loop.
struct ProcessingContext {
    int32_t execution_mode = 0;   // 1: the tools of one reply in parallel; else one after another
    int32_t max_iterations = 2000;  // below 1 means 1000
    void *user_data = nullptr;
    // Before a tool runs, when on_tool_start_ex is absent.
    void (*on_tool_start)(const char *name, const char *details, void *ud) = nullptr;
    // After a tool ran, when on_tool_complete_ex is absent. result may be nullptr.
    void (*on_tool_complete)(const char *name, const Json *result, int is_error, void *ud) = nullptr;
    // Before a tool runs; reasoning is the empty string when the call has none.
    void (*on_tool_start_ex)(const char *id, const char *name, const Json &arguments, const char *details,
                             const char *reasoning, void *ud) = nullptr;
    // After a tool ran. result may be nullptr.
    void (*on_tool_complete_ex)(const char *id, const char *name, const Json *result, int is_error,
                                void *ud) = nullptr;
    // A reply carried text or reasoning; reasoning nullptr means none.
    void (*on_assistant_text)(const char *text, const char *reasoning, void *ud) = nullptr;
    // Kept for front ends written against it; the loop never calls it.
    void (*on_assistant_reasoning)(const char *reasoning, void *ud) = nullptr;
    // An error the user should see.
    void (*on_error)(const char *message, void *ud) = nullptr;
    // Polled; non-zero stops the loop.
    int (*should_interrupt)(void *ud) = nullptr;
    // Progress notes ("Calling AI...", "Processing tool results...").
    void (*on_status)(const char *message, void *ud) = nullptr;
    // After each batch of tool results was added to the conversation.
    void (*on_after_tool_results)(ConversationState *state, void *ud) = nullptr;
    // A turn that ended normally was followed by an automatic compaction; the
    // conversation was already replaced.
    void (*on_compaction)(ConversationState *state, const CompactionOutcome *outcome, void *ud) = nullptr;
    // A turn ended normally (an interrupt included), after the loop's own
    // end-of-turn work.
    void (*on_turn_end)(ConversationState *state, void *ud) = nullptr;
};

// Zeroes every field, then sets max_iterations to 2000. Accepts nullptr.
void processing_context_init(ProcessingContext *ctx);

// Adds text as a user message, asks the model and runs the turn: 0 when the
// turn ended normally (an interrupt included), -1 on a missing argument, a
// failed call, an error reply, an error in the turn or the iteration limit.
int process_user_instruction(ConversationState *state, const char *text, ProcessingContext *ctx);

// Asks the model about the conversation as it stands (the caller added what
// it should answer) and runs the turn; 0 or -1 as process_user_instruction.
int process_conversation_turn(ConversationState *state, ProcessingContext *ctx);

// How one model call for the conversation ended.
enum ModelCallStatus {
    MODEL_CALL_OK = 0,          // a usable reply
    MODEL_CALL_INTERRUPTED,     // no reply: the user interrupted the call
    MODEL_CALL_NO_REPLY,        // no reply: the retry layer gave up (it told the user why)
    MODEL_CALL_ERROR_REPLY,     // the reply carries an error; *error holds its text
};
// The one way every front end makes a model call outside a running turn: the
// retrying call, then the two places a reply can carry the service's error
// (the retry layer's message, or an "error" member of the raw reply, whose
// "message" is used, else "Unknown error"). *reply is set only for MODEL_CALL_OK.
ModelCallStatus conversation_call_model(ConversationState *state, std::unique_ptr<ApiResponse> *reply,
                                        std::string *error);

// Runs a turn from a reply the caller owns (replies fetched inside the loop
// are the loop's): 0 when it ended normally (an interrupt included), -1 on a
// missing argument, an error reply, a failure in the turn or the iteration
// limit.
int process_response_unified(ConversationState *state, const ApiResponse *response, ProcessingContext *ctx);

// Runs the calls in parallel when ctx->execution_mode is 1, else one after
// another. Fills *out with one block per call, in call order: the number of
// calls, or -1 for a missing argument or no call.
int execute_tools_collect_results(ConversationState *state, const std::vector<ApiToolCall> &calls,
                                  ProcessingContext *ctx, std::vector<InternalContent> *out);
// One call after another on the calling thread; the count or -1 as above.
int execute_tools_serial(ConversationState *state, const std::vector<ApiToolCall> &calls, ProcessingContext *ctx,
                         std::vector<InternalContent> *out);
// One thread ("tool-worker") per allowed call; the count or -1 as above. When
// should_interrupt fires while the tools run, state->interrupt_requested is
// set (and left set: the front end clears it when the next turn starts), every
// call not yet finished gets {"error": "Tool execution cancelled by user"},
// and the threads are joined. A tool that does not stop within the bound of
// conversation_processor_set_cancel_wait_ms is left to finish on its own: it
// owns what it writes and never touches *out or ctx again, and
// conversation_processor_join_stragglers joins it.
int execute_tools_parallel(ConversationState *state, const std::vector<ApiToolCall> &calls, ProcessingContext *ctx,
                           std::vector<InternalContent> *out);

// Joins every tool thread left running after an interrupt. Such a thread may
// still use its conversation state, so the owner calls this at shut-down
// before the state is destroyed. Safe to call at any time, from one thread.
void conversation_processor_join_stragglers();
// Tool threads still left running after an interrupt (finished ones are
// counted until the next join).
int conversation_processor_straggler_count();

// How long an interrupted batch waits for its tools to stop before leaving the
// stubborn ones behind; below 0 restores the default of 10000 ms.
void conversation_processor_set_cancel_wait_ms(int ms);

// Runs one tool call; execute_tool (tools/tool_executor) unless a test put
// another in its place, for tools that behave in ways no real tool does on
// demand (ignoring the interrupt flag, returning an image). nullptr restores it.
using ConversationToolRunnerFn = Json (*)(const char *name, const Json &input, ConversationState *state);
void conversation_processor_set_tool_runner_for_testing(ConversationToolRunnerFn fn);
