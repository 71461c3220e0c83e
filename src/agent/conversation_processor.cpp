#include "agent/conversation_processor.hpp"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/api_client.hpp"
#include "agent/compaction.hpp"
#include "util/logger.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_summary.hpp"
#include "providers/openai_chat_parser.hpp"

namespace {

constexpr int k_default_max_iterations = 2000;
constexpr int k_fallback_max_iterations = 1000;
constexpr int k_default_cancel_wait_ms = 10000;
// The waiting thread wakes this often to see an interrupt, even when no tool finishes.
constexpr auto k_wait_step = std::chrono::milliseconds(100);

std::atomic<ConversationToolRunnerFn> g_tool_runner{nullptr};
std::atomic<int> g_cancel_wait_ms{k_default_cancel_wait_ms};

// ---- small helpers ----

Json error_object(const std::string &text) {
    Json r = Json::object();
    r["error"] = text;
    return r;
}

InternalContent error_block(const std::string &id, const std::string &name, const std::string &text) {
    InternalContent b;
    b.type = CONTENT_TOOL_RESULT;
    b.tool_id = id;
    b.tool_name = name;
    b.tool_result = error_object(text);
    b.is_error = 1;
    return b;
}

// A call that never ran: it still answers its call, so the model sees why.
InternalContent cancelled_block(const ApiToolCall &call, const char *text) {
    return error_block(call.id.empty() ? "unknown" : call.id, call.name.empty() ? "tool" : call.name, text);
}

bool interrupt_requested(ProcessingContext *ctx) {
    return ctx && ctx->should_interrupt && ctx->should_interrupt(ctx->user_data) != 0;
}

void report_error(ProcessingContext *ctx, const char *message) {
    if (ctx && ctx->on_error)
        ctx->on_error(message, ctx->user_data);
}

void report_status(ProcessingContext *ctx, const char *message) {
    if (ctx && ctx->on_status)
        ctx->on_status(message, ctx->user_data);
}

Json run_tool(const char *name, const Json &input, ConversationState *state) {
    ConversationToolRunnerFn runner = g_tool_runner.load();
    return runner ? runner(name, input, state) : execute_tool(name, input, state);
}

// No result at all counts as a failure, like one that says so.
int result_is_error(const Json &result) { return !result.is_object() || result.contains("error") ? 1 : 0; }

std::string string_member(const Json &obj, const char *key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The block that carries a tool's result to the model: an image result
// becomes an image block (sent as a picture, not as JSON), anything else a
// tool_result.
InternalContent result_block(const std::string &id, const std::string &name, Json result, int is_error) {
    InternalContent b;
    b.tool_id = id;
    b.tool_name = name;
    if (result.is_object() && string_member(result, "content_type") == "image") {
        b.type = CONTENT_IMAGE;
        b.image_path = string_member(result, "file_path");
        b.mime_type = string_member(result, "mime_type");
        b.base64_data = string_member(result, "base64_data");
        auto size = result.find("file_size_bytes");
        if (size != result.end() && size->is_number_integer())
            b.image_size = size->get<int64_t>();
        else if (size != result.end() && size->is_number())
            b.image_size = static_cast<int64_t>(size->get<double>());
        b.is_error = 0;
        return b;
    }
    b.type = CONTENT_TOOL_RESULT;
    b.tool_result = std::move(result);
    b.is_error = is_error;
    return b;
}

std::string not_allowed_text(const std::string &name) {
    if (name == "web_search")
        return "ERROR: Tool 'web_search' is not a built-in tool. To search the web, use the Bash tool to invoke the "
               "CLI command instead. Example: Bash(command=\"web_search '<query>'\"). Run 'web_search --help' for "
               "usage information.";
    if (name == "web_fetch")
        return "ERROR: Tool 'web_fetch' is not a built-in tool. To fetch web pages, use the Bash tool to invoke the "
               "CLI command instead. Example: Bash(command=\"web_fetch '<url>'\"). Run 'web_fetch --help' for usage "
               "information.";
    if (name == "browser_ctl")
        return "ERROR: Tool 'browser_ctl' is not a built-in tool. To control a browser, use the Bash tool to invoke "
               "the CLI command instead. Example: Bash(command=\"browser_ctl '<action>' '<param>'\"). Run "
               "'browser_ctl --help' for usage information.";
    return "ERROR: Tool '" + name + "' does not exist or was not provided to you.";
}

// The checks before a call may run. Returns false with *block filled when it
// may not: a call without id (its block keeps no id, so the conversation drops
// it: there is no call to answer), without name, not offered to the model, or
// whose arguments were refused.
bool validate_call(const ApiToolCall &call, ConversationState *state, ProcessingContext *ctx,
                   InternalContent *block) {
    if (call.id.empty()) {
        LOG_ERROR("Tool call missing id (provider validation failed) - skipping malformed tool call");
        block->type = CONTENT_TOOL_RESULT;
        block->tool_name = call.name.empty() ? "tool" : call.name;
        return false;
    }
    if (call.name.empty()) {
        LOG_ERROR("Tool call missing name (provider validation failed)");
        *block = error_block(call.id, "tool", "Tool call missing name");
        return false;
    }
    if (!is_tool_allowed(call.name.c_str(), state)) {
        std::string text = not_allowed_text(call.name);
        *block = error_block(call.id, call.name, text);
        report_error(ctx, text.c_str());
        return false;
    }
    // Arguments the reader refused: the model is told why and may try again.
    if (!call.arguments_error.empty()) {
        *block = error_block(call.id, call.name, call.arguments_error);
        report_error(ctx, call.arguments_error.c_str());
        return false;
    }
    return true;
}

Json arguments_copy(const ApiToolCall &call) { return call.arguments.is_null() ? Json::object() : call.arguments; }

void notify_tool_start(ProcessingContext *ctx, const ApiToolCall &call, const Json &arguments,
                       const std::string &details) {
    if (!ctx)
        return;
    if (ctx->on_tool_start_ex)
        ctx->on_tool_start_ex(call.id.c_str(), call.name.c_str(), arguments, details.c_str(), call.reasoning.c_str(),
                              ctx->user_data);
    else if (ctx->on_tool_start)
        ctx->on_tool_start(call.name.c_str(), details.c_str(), ctx->user_data);
}

void notify_tool_complete(ProcessingContext *ctx, const std::string &id, const std::string &name, const Json *result,
                          int is_error) {
    if (!ctx)
        return;
    if (ctx->on_tool_complete_ex)
        ctx->on_tool_complete_ex(id.c_str(), name.c_str(), result, is_error, ctx->user_data);
    else if (ctx->on_tool_complete)
        ctx->on_tool_complete(name.c_str(), result, is_error, ctx->user_data);
}

// ---- parallel execution ----

// Shared by the caller and its tool threads. Every field is guarded by mutex.
struct ToolTracker {
    std::mutex mutex;
    std::condition_variable cv;
    int32_t total = 0;
    int32_t completed = 0;
    int32_t errors = 0;
    int32_t cancelled = 0;
    // Completion callbacks in flight. The caller does not return while one
    // runs, since the callback reads the caller's context.
    int32_t callbacks_running = 0;
    // Read by tool threads only while cancelled is 0.
    ProcessingContext *ctx = nullptr;
};

// One tool thread's own record. Shared between the thread and the caller, so
// a thread that outlives an interrupted batch still owns everything it
// writes; it never writes into the caller's results.
struct ToolThreadRecord {
    std::string id;
    std::string name;
    Json arguments;
    ConversationState *state = nullptr;
    std::shared_ptr<ToolTracker> tracker;
    InternalContent block;  // published under the tracker's mutex once done
    int done = 0;           // the result counts: the batch was not cancelled before it arrived
    int finished = 0;       // the thread has nothing left to do but return
};

void tool_thread_func(std::shared_ptr<ToolThreadRecord> rec) {
    pthread_setname_np(pthread_self(), "tool-worker");
    ToolTracker &tracker = *rec->tracker;
    Json result;
    try {
        result = run_tool(rec->name.c_str(), rec->arguments, rec->state);
    } catch (const std::exception &e) {
        LOG_ERROR("Tool thread for %s failed: %s", rec->name.c_str(), e.what());
        result = error_object("Tool execution failed with an internal error");
    }
    rec->arguments = Json();
    const int is_error = result_is_error(result);

    ProcessingContext *ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        if (tracker.cancelled) {
            // The caller has already given this call the cancellation result
            // and may be gone: touch nothing of its.
            rec->finished = 1;
            tracker.cv.notify_all();
            return;
        }
        rec->done = 1;
        tracker.callbacks_running++;
        ctx = tracker.ctx;
    }
    InternalContent block;
    try {
        notify_tool_complete(ctx, rec->id, rec->name, &result, is_error);
        block = result_block(rec->id, rec->name, std::move(result), is_error);
    } catch (const std::exception &e) {
        LOG_ERROR("Tool thread for %s failed: %s", rec->name.c_str(), e.what());
        block = error_block(rec->id, rec->name, "Tool execution failed with an internal error");
    }
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (block.is_error)
        tracker.errors++;
    rec->block = std::move(block);
    tracker.callbacks_running--;
    tracker.completed++;
    rec->finished = 1;
    tracker.cv.notify_all();
}

// Tool threads that did not stop within the bound after an interrupt.
struct Straggler {
    std::thread thread;
    std::shared_ptr<ToolThreadRecord> record;
};

class StragglerList {
  public:
    std::mutex mutex;
    std::vector<Straggler> items;
    // Reached only at process exit without a join: waiting here for a tool
    // that ignores interrupts could keep the process from ever ending.
    ~StragglerList() {
        for (Straggler &s : items)
            if (s.thread.joinable())
                s.thread.detach();
    }
};

StragglerList &stragglers() {
    static StragglerList list;
    return list;
}

bool record_finished(const std::shared_ptr<ToolThreadRecord> &rec) {
    std::lock_guard<std::mutex> lock(rec->tracker->mutex);
    return rec->finished != 0;
}

void stash_straggler(std::thread thread, std::shared_ptr<ToolThreadRecord> record) {
    std::vector<Straggler> done;
    {
        StragglerList &list = stragglers();
        std::lock_guard<std::mutex> lock(list.mutex);
        for (size_t i = 0; i < list.items.size();) {
            if (record_finished(list.items[i].record)) {
                done.push_back(std::move(list.items[i]));
                list.items.erase(list.items.begin() + (long)i);
            } else {
                i++;
            }
        }
        try {
            list.items.push_back(Straggler{std::move(thread), std::move(record)});
        } catch (const std::exception &) {
            // It owns all it touches; only a join at shut-down is lost.
            if (thread.joinable())
                thread.detach();
        }
    }
    for (Straggler &s : done)
        if (s.thread.joinable())
            s.thread.join();
}

// One batch of tool threads. The destructor settles whatever the code path
// left running, so no joinable std::thread is ever destroyed.
class ToolBatch {
  public:
    ToolBatch(ConversationState *state, ProcessingContext *ctx, int n)
        : state_(state), tracker_(std::make_shared<ToolTracker>()), records_(n), threads_(n) {
        tracker_->total = n;
        tracker_->ctx = ctx;
    }
    ToolBatch(const ToolBatch &) = delete;
    ToolBatch &operator=(const ToolBatch &) = delete;
    ~ToolBatch() {
        if (started_ > 0 && !settled_) {
            std::vector<InternalContent> ignored(records_.size());
            cancel_and_collect(&ignored);
        }
    }

    int started() const { return started_; }

    // 0, or -1 with *block filled when no thread could be started.
    int start(int i, const ApiToolCall &call, Json arguments, InternalContent *block) {
        std::shared_ptr<ToolThreadRecord> rec;
        try {
            rec = std::make_shared<ToolThreadRecord>();
            rec->id = call.id;
            rec->name = call.name;
            rec->arguments = std::move(arguments);
        } catch (const std::exception &) {
            LOG_ERROR("Failed to allocate tool thread record for %s", call.name.c_str());
            *block = error_block(call.id, call.name, "Failed to allocate memory for tool thread");
            return -1;
        }
        rec->state = state_;
        rec->tracker = tracker_;
        try {
            threads_[i] = std::thread(tool_thread_func, rec);
        } catch (const std::exception &) {
            // The threads already running are left to finish: stopping them
            // means the interrupt flag, which would end the user's whole turn.
            LOG_ERROR("Failed to create tool thread for %s", call.name.c_str());
            *block = error_block(call.id, call.name, "Failed to start tool thread");
            return -1;
        }
        records_[i] = std::move(rec);
        started_++;
        return 0;
    }

    // Waits in short steps until every thread finished or should_interrupt
    // fires; true when it fired.
    bool wait(ProcessingContext *ctx) {
        for (;;) {
            if (interrupt_requested(ctx))
                return true;
            std::unique_lock<std::mutex> lock(tracker_->mutex);
            if (tracker_->cancelled || tracker_->completed >= started_)
                return false;
            tracker_->cv.wait_for(lock, k_wait_step);
        }
    }

    // Every thread finished: move the results into out and join.
    void collect(std::vector<InternalContent> *out) {
        {
            std::lock_guard<std::mutex> lock(tracker_->mutex);
            for (size_t i = 0; i < records_.size(); i++)
                if (records_[i])
                    (*out)[i] = std::move(records_[i]->block);
            LOG_DEBUG("Tool batch finished: %d of %d completed, %d error(s)", tracker_->completed, tracker_->total,
                      tracker_->errors);
        }
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
        settled_ = true;
    }

    // The interrupt path: ask every tool to stop, give each started call that
    // has not finished the cancellation result (other blocks of out are left
    // alone), join what stops within the bound and leave the rest as
    // stragglers.
    void cancel_and_collect(std::vector<InternalContent> *out) {
        settled_ = true;
        if (state_)
            state_->interrupt_requested.store(1);
        const int wait_ms = g_cancel_wait_ms.load();
        std::vector<bool> finished(records_.size(), false);
        int still_running = 0;
        {
            std::unique_lock<std::mutex> lock(tracker_->mutex);
            tracker_->cancelled = 1;
            tracker_->cv.notify_all();
            // A completion callback in flight reads the caller's context.
            tracker_->cv.wait(lock, [this] { return tracker_->callbacks_running == 0; });
            auto all_finished = [this] {
                for (const auto &rec : records_)
                    if (rec && !rec->finished)
                        return false;
                return true;
            };
            tracker_->cv.wait_for(lock, std::chrono::milliseconds(wait_ms), all_finished);
            for (size_t i = 0; i < records_.size(); i++) {
                const std::shared_ptr<ToolThreadRecord> &rec = records_[i];
                if (!rec)
                    continue;
                finished[i] = rec->finished != 0;
                if (!finished[i])
                    still_running++;
                if (rec->done)
                    (*out)[i] = std::move(rec->block);
                else
                    (*out)[i] = error_block(rec->id, rec->name, "Tool execution cancelled by user");
            }
        }
        if (still_running > 0)
            LOG_WARN("Only %d/%d tool threads stopped within %d ms of the interrupt, leaving the rest to finish "
                     "on their own",
                     started_ - still_running, started_, wait_ms);
        for (size_t i = 0; i < threads_.size(); i++) {
            if (!threads_[i].joinable())
                continue;
            if (finished[i])
                threads_[i].join();
            else
                stash_straggler(std::move(threads_[i]), records_[i]);
        }
    }

  private:
    ConversationState *state_;
    std::shared_ptr<ToolTracker> tracker_;
    std::vector<std::shared_ptr<ToolThreadRecord>> records_;
    std::vector<std::thread> threads_;
    int started_ = 0;
    bool settled_ = false;
};

// ---- the loop ----

const char *skip_leading_space(const std::string &s) {
    const char *p = s.c_str();
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

// "choices"[0] of a chat-completion reply, or nullptr.
const Json *first_choice(const Json &raw) {
    if (!raw.is_object())
        return nullptr;
    auto choices = raw.find("choices");
    if (choices == raw.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        return nullptr;
    return &(*choices)[0];
}

const Json *first_message(const Json &raw) {
    const Json *choice = first_choice(raw);
    if (!choice)
        return nullptr;
    auto msg = choice->find("message");
    return msg != choice->end() && msg->is_object() ? &*msg : nullptr;
}

void report_assistant_text(const ApiResponse *response, ProcessingContext *ctx) {
    if (!ctx->on_assistant_text)
        return;
    std::string reasoning = response->reasoning;
    if (reasoning.empty())
        if (const Json *msg = first_message(response->raw_json))
            reasoning = string_member(*msg, "reasoning_content");
    const std::string text = response->text ? *response->text : std::string();
    const char *t = skip_leading_space(text);
    const char *r = skip_leading_space(reasoning);
    if (*t)
        ctx->on_assistant_text(t, *r ? r : nullptr, ctx->user_data);
    else if (*r)
        ctx->on_assistant_text("", r, ctx->user_data);
}

void add_assistant_reply(ConversationState *state, const ApiResponse *response) {
    const Json *choice = first_choice(response->raw_json);
    if (!choice)
        return;
    if (string_member(*choice, "finish_reason") == "length")
        LOG_WARN("API response stopped due to token limit");
    auto msg = choice->find("message");
    if (msg != choice->end() && msg->is_object())
        add_assistant_message_openai(state, *msg, response->text ? &*response->text : nullptr);
}

int iteration_limit_reached(ProcessingContext *ctx, int max_iterations) {
    LOG_WARN("Reached maximum iterations (%d)", max_iterations);
    report_error(ctx, "Maximum iteration limit reached");
    return -1;
}

void end_of_turn(ConversationState *state, ProcessingContext *ctx) {
    CompactionOutcome outcome;
    if (compaction_end_of_turn(state, &outcome) && ctx->on_compaction)
        ctx->on_compaction(state, &outcome, ctx->user_data);
    if (ctx->on_turn_end)
        ctx->on_turn_end(state, ctx->user_data);
}

// Asks the model for the next reply, telling the user status first. nullptr
// when no reply came (logged as log_text, shown as shown_text) or the reply is
// an error (its message shown): the turn ends there either way.
std::unique_ptr<ApiResponse> ask_model(ConversationState *state, ProcessingContext *ctx, const char *status,
                                       const char *log_text, const char *shown_text) {
    report_status(ctx, status);
    std::unique_ptr<ApiResponse> reply;
    std::string error;
    ModelCallStatus st = conversation_call_model(state, &reply, &error);
    if (st == MODEL_CALL_OK)
        return reply;
    if (st == MODEL_CALL_INTERRUPTED || (st == MODEL_CALL_NO_REPLY && interrupt_requested(ctx))) {
        // The user stopped the call: the turn ends, nothing failed.
        LOG_INFO("Model call interrupted by user; ending the turn");
        return nullptr;
    }
    if (st == MODEL_CALL_NO_REPLY) {
        LOG_ERROR("%s", log_text);
        report_error(ctx, shown_text);
        return nullptr;
    }
    report_error(ctx, error.c_str());
    return nullptr;
}

int process_response_impl(ConversationState *state, const ApiResponse *response, ProcessingContext *ctx) {
    if (!state || !response || !ctx) {
        LOG_ERROR("process_response_unified: NULL argument");
        return -1;
    }
    if (!response->error_message.empty()) {
        LOG_DEBUG("process_response_unified: Error response: %s", response->error_message.c_str());
        report_error(ctx, response->error_message.c_str());
        return -1;
    }
    const int max_iterations = ctx->max_iterations < 1 ? k_fallback_max_iterations : ctx->max_iterations;
    const ApiResponse *current = response;
    std::unique_ptr<ApiResponse> owned;  // replies fetched here; the first is the caller's

    for (int i = 1;; i++) {
        if (interrupt_requested(ctx)) {
            LOG_INFO("Processing interrupted at iteration %d", i);
            if (i >= max_iterations)
                return iteration_limit_reached(ctx, max_iterations);
            break;
        }
        report_assistant_text(current, ctx);
        add_assistant_reply(state, current);

        if (current->tool_calls.empty()) {
            if (i >= max_iterations)
                return iteration_limit_reached(ctx, max_iterations);
            break;
        }
        LOG_INFO("Processing %d tool call(s) in iteration %d", (int)current->tool_calls.size(), i);
        std::vector<InternalContent> results;
        if (execute_tools_collect_results(state, current->tool_calls, ctx, &results) < 0 || results.empty()) {
            LOG_ERROR("Tool execution failed");
            report_error(ctx, "Tool execution failed");
            return -1;
        }
        if (add_tool_results(state, std::move(results)) != 0) {
            LOG_ERROR("Failed to add tool results to conversation");
            return -1;
        }
        if (ctx->on_after_tool_results)
            ctx->on_after_tool_results(state, ctx->user_data);
        if (interrupt_requested(ctx)) {
            LOG_INFO("Interrupt requested after tool results — ending AI turn without follow-up API call");
            return 0;
        }
        std::unique_ptr<ApiResponse> next = ask_model(state, ctx, "Processing tool results...",
                                                      "API call failed after tool execution",
                                                      "API call failed after tool execution");
        if (!next)
            return interrupt_requested(ctx) || state->interrupt_requested.load() ? 0 : -1;
        if (i >= max_iterations)
            return iteration_limit_reached(ctx, max_iterations);
        owned = std::move(next);
        current = owned.get();
    }
    end_of_turn(state, ctx);
    return 0;
}

// Asks the model about the conversation as it stands and runs the turn.
int conversation_turn(ConversationState *state, ProcessingContext *ctx) {
    std::unique_ptr<ApiResponse> response =
        ask_model(state, ctx, "Calling AI...", "API call failed", "Failed to get response from API");
    if (!response)
        return interrupt_requested(ctx) || state->interrupt_requested.load() ? 0 : -1;
    return process_response_impl(state, response.get(), ctx);
}

// One tool-result slot per call, in call order; false when they cannot be had.
bool make_result_slots(size_t n, std::vector<InternalContent> *results) {
    try {
        results->resize(n);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("Failed to allocate tool results array");
        return false;
    }
    for (InternalContent &b : *results)
        b.type = CONTENT_TOOL_RESULT;
    return true;
}

enum class CallStart { Run, Skip, Interrupted };

// What happens to call i before it runs, the same whether the calls run one
// by one or together: an interrupt cancels it and every later one; a call
// that fails validation has its error result and is skipped; otherwise the
// user is told it starts and *arguments holds what it runs with.
CallStart begin_call(const std::vector<ApiToolCall> &calls, int i, ConversationState *state,
                     ProcessingContext *ctx, std::vector<InternalContent> *results, Json *arguments) {
    if (interrupt_requested(ctx)) {
        LOG_INFO("Tool execution interrupted before starting tool %d", i + 1);
        for (size_t j = (size_t)i; j < calls.size(); j++)
            (*results)[j] = cancelled_block(calls[j], "Tool execution cancelled before start");
        return CallStart::Interrupted;
    }
    const ApiToolCall &call = calls[i];
    if (!validate_call(call, state, ctx, &(*results)[i]))
        return CallStart::Skip;
    *arguments = arguments_copy(call);
    std::string details = get_tool_details(call.name.c_str(), *arguments);
    notify_tool_start(ctx, call, *arguments, details);
    return CallStart::Run;
}

int execute_serial_impl(ConversationState *state, const std::vector<ApiToolCall> &calls, ProcessingContext *ctx,
                        std::vector<InternalContent> *out) {
    if (!state || !out || calls.empty())
        return -1;
    const int n = (int)calls.size();
    std::vector<InternalContent> results;
    if (!make_result_slots(calls.size(), &results))
        return -1;

    for (int i = 0; i < n; i++) {
        const ApiToolCall &call = calls[i];
        Json arguments;
        CallStart start = begin_call(calls, i, state, ctx, &results, &arguments);
        if (start == CallStart::Interrupted)
            break;
        if (start == CallStart::Skip)
            continue;
        Json result = run_tool(call.name.c_str(), arguments, state);
        const int is_error = result_is_error(result);
        notify_tool_complete(ctx, call.id, call.name, &result, is_error);
        results[i] = result_block(call.id, call.name, std::move(result), is_error);

        if (interrupt_requested(ctx)) {
            LOG_INFO("Tool execution interrupted after completing tool %d (%s), cancelling remaining", i + 1,
                     call.name.c_str());
            for (int j = i + 1; j < n; j++)
                results[j] = cancelled_block(calls[j], "Tool execution cancelled: operation interrupted by user");
            break;
        }
    }
    *out = std::move(results);
    return n;
}

int execute_parallel_impl(ConversationState *state, const std::vector<ApiToolCall> &calls, ProcessingContext *ctx,
                          std::vector<InternalContent> *out) {
    if (!state || !out || calls.empty())
        return -1;
    const int n = (int)calls.size();
    std::vector<InternalContent> results;
    if (!make_result_slots(calls.size(), &results))
        return -1;

    ToolBatch batch(state, ctx, n);
    bool cancelled = false;
    for (int i = 0; i < n; i++) {
        Json arguments;
        CallStart start = begin_call(calls, i, state, ctx, &results, &arguments);
        if (start == CallStart::Interrupted) {
            cancelled = true;
            break;
        }
        if (start == CallStart::Skip)
            continue;
        batch.start(i, calls[i], std::move(arguments), &results[i]);
    }

    if (batch.started() > 0) {
        if (!cancelled)
            cancelled = batch.wait(ctx);
        if (cancelled) {
            LOG_INFO("Tool execution interrupted by user request");
            batch.cancel_and_collect(&results);
        } else {
            batch.collect(&results);
        }
    }
    *out = std::move(results);
    return n;
}

template <class F>
int guarded(const char *what, F &&body) {
    try {
        return body();
    } catch (const std::exception &e) {
        LOG_ERROR("%s failed: %s", what, e.what());
    } catch (...) {
        LOG_ERROR("%s failed with an unknown exception", what);
    }
    return -1;
}

} // namespace

void processing_context_init(ProcessingContext *ctx) {
    if (!ctx)
        return;
    *ctx = ProcessingContext{};
    ctx->execution_mode = 0;
    ctx->max_iterations = k_default_max_iterations;
}

int process_user_instruction(ConversationState *state, const char *text, ProcessingContext *ctx) {
    return guarded("process_user_instruction", [&]() -> int {
        if (!state || !text || !ctx)
            return -1;
        // Asking the model without the instruction would answer the wrong question.
        if (add_user_message(state, text) != 0) {
            LOG_ERROR("Failed to add user message to conversation");
            report_error(ctx, "Failed to add user message to conversation");
            return -1;
        }
        return conversation_turn(state, ctx);
    });
}

int process_conversation_turn(ConversationState *state, ProcessingContext *ctx) {
    return guarded("process_conversation_turn", [&]() -> int {
        if (!state || !ctx)
            return -1;
        return conversation_turn(state, ctx);
    });
}

ModelCallStatus conversation_call_model(ConversationState *state, std::unique_ptr<ApiResponse> *reply,
                                        std::string *error) {
    reply->reset();
    std::unique_ptr<ApiResponse> r = call_api_with_retries(state);
    if (!r)
        return state->interrupt_requested.load() ? MODEL_CALL_INTERRUPTED : MODEL_CALL_NO_REPLY;
    // A reply may carry the service's error either as the retry layer's
    // message or as an "error" member of the raw reply; both end the turn.
    if (!r->error_message.empty()) {
        *error = r->error_message;
        return MODEL_CALL_ERROR_REPLY;
    }
    auto err = r->raw_json.is_object() ? r->raw_json.find("error") : r->raw_json.end();
    if (r->raw_json.is_object() && err != r->raw_json.end() && !err->is_null()) {
        auto message = err->is_object() ? err->find("message") : err->end();
        if (err->is_object() && message != err->end() && message->is_string())
            *error = message->get<std::string>();
        else
            *error = "Unknown error";
        return MODEL_CALL_ERROR_REPLY;
    }
    *reply = std::move(r);
    return MODEL_CALL_OK;
}

int process_response_unified(ConversationState *state, const ApiResponse *response, ProcessingContext *ctx) {
    return guarded("process_response_unified", [&] { return process_response_impl(state, response, ctx); });
}

int execute_tools_collect_results(ConversationState *state, const std::vector<ApiToolCall> &calls,
                                  ProcessingContext *ctx, std::vector<InternalContent> *out) {
    if (!ctx)
        return -1;
    if (ctx->execution_mode == 1)
        return execute_tools_parallel(state, calls, ctx, out);
    return execute_tools_serial(state, calls, ctx, out);
}

int execute_tools_serial(ConversationState *state, const std::vector<ApiToolCall> &calls, ProcessingContext *ctx,
                         std::vector<InternalContent> *out) {
    return guarded("execute_tools_serial", [&] { return execute_serial_impl(state, calls, ctx, out); });
}

int execute_tools_parallel(ConversationState *state, const std::vector<ApiToolCall> &calls, ProcessingContext *ctx,
                           std::vector<InternalContent> *out) {
    return guarded("execute_tools_parallel", [&] { return execute_parallel_impl(state, calls, ctx, out); });
}

void conversation_processor_join_stragglers() {
    std::vector<Straggler> items;
    {
        StragglerList &list = stragglers();
        std::lock_guard<std::mutex> lock(list.mutex);
        items.swap(list.items);
    }
    if (!items.empty())
        LOG_INFO("Joining %zu tool thread(s) left running after an interrupt", items.size());
    for (Straggler &s : items)
        if (s.thread.joinable())
            s.thread.join();
}

int conversation_processor_straggler_count() {
    StragglerList &list = stragglers();
    std::lock_guard<std::mutex> lock(list.mutex);
    return (int)list.items.size();
}

void conversation_processor_set_cancel_wait_ms(int ms) {
    g_cancel_wait_ms.store(ms < 0 ? k_default_cancel_wait_ms : ms);
}


void conversation_processor_set_tool_runner_for_testing(ConversationToolRunnerFn fn) { g_tool_runner.store(fn); }
