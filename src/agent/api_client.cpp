/*
 * Sends one conversation turn to the configured model service and keeps trying until it gets a
 * response, a final error, an interrupt or the end of the retry time budget. call_api_with_retries
 * guards run_call. run_call waits for the system prompt, checks that there is a user or assistant
 * turn, and creates the provider on first use. It then loops: refresh memory context, call the
 * provider and record the attempt. On failure it either backs off with jitter and Retry-After, or
 * rewrites the newest tool result and tries again. Time, sleep and jitter go through replaceable
 * function pointers, and error text is scrubbed of the API key before it is logged, stored or
 * returned.
 */
#include "agent/api_client.hpp"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "providers/api_builder.hpp"
#include "agent/background_init.hpp"
#include "agent/compaction_tokens.hpp"
#include "agent/memory_injection.hpp"
#include "util/logger.hpp"
#include "providers/model_capabilities.hpp"
#include "providers/provider_factory.hpp"
#include "util/output_utils.hpp"
#include "util/redact_utils.hpp"
#include "util/json_utils.hpp"

namespace {

// Test hooks; while null, the real steady clock, sliced sleep and per-thread random jitter are
// used. They are atomic and loaded on every use, so a test may swap them while a call runs on
// another thread.
std::atomic<ApiClockNowFn> g_now{nullptr};
std::atomic<ApiClockSleepFn> g_sleep{nullptr};
std::atomic<ApiJitterFn> g_jitter{nullptr};

// Slices of the real back-off sleep: an interrupt ends the wait within this
// time instead of after a back-off of up to a minute.
constexpr int64_t kSleepSliceMs = 20;

// Uses the monotonic clock, so wall-clock changes cannot stretch or shorten the retry budget.
int64_t real_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Returns 1 if an interrupt ended the wait early and 0 once the full time has passed. Each pass
// sleeps at most kSleepSliceMs, so a 1000 ms wait checks the interrupt flag about 50 times.
int real_sleep_ms(ConversationState *state, int64_t ms) {
    int64_t deadline = real_now_ms() + ms;
    for (;;) {
        if (state && state->interrupt_requested.load())
            return 1;
        int64_t left = deadline - real_now_ms();
        if (left <= 0)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSleepSliceMs)));
    }
}

// Uniform over [0, bound-1]; jitter only calls this with bound above 0. Each thread seeds its own
// generator once, so no lock is needed.
int64_t real_jitter(int64_t bound) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen);
}

int64_t now_ms() {
    ApiClockNowFn fn = g_now.load();
    return fn ? fn() : real_now_ms();
}

int sleep_ms(ConversationState *state, int64_t ms) {
    ApiClockSleepFn fn = g_sleep.load();
    return fn ? fn(state, ms) : real_sleep_ms(state, ms);
}

// A hook's result is clamped into range as well, so a test returning a negative value cannot push
// the delay above the base back-off. Example: bound 250 always yields 0 to 249.
int64_t jitter(int64_t bound) {
    if (bound <= 0)
        return 0;
    ApiJitterFn fn = g_jitter.load();
    int64_t j = fn ? fn(bound) : real_jitter(bound);
    return std::clamp<int64_t>(j, 0, bound - 1);
}

// Bytes are cast to unsigned char first, since tolower takes only non-negative values or EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

bool contains(const std::string &haystack, const char *needle) {
    return haystack.find(needle) != std::string::npos;
}

// A response carrying only error text. run_call returns this for failures the caller must show,
// and nullptr where the user has already been told or nothing can be shown.
std::unique_ptr<ApiResponse> error_response(const std::string &text) {
    auto response = std::make_unique<ApiResponse>();
    response->error_message = text;
    return response;
}

// The conversation must hold something to answer: a request of nothing but
// system text is refused by every service.
bool has_turn_message(ConversationState *state, int *count) {
    // Scans newest to oldest, skipping system and auto-compaction entries; the first other message
    // decides. Example: [user, assistant, system] is true through the assistant, while a newest
    // entry of any other role gives false. count is the full message count, for the log only.
    ConversationLock lock(state);
    *count = (int)state->messages.size();
    for (auto it = state->messages.rbegin(); it != state->messages.rend(); ++it) {
        if (it->role == MESSAGE_ROLE_SYSTEM || it->role == MESSAGE_ROLE_AUTO_COMPACTION)
            continue;
        return it->role == MESSAGE_ROLE_USER || it->role == MESSAGE_ROLE_ASSISTANT;
    }
    return false;
}

// Creates the provider once and keeps it in state, so later calls return 0 at once. An empty model
// or key is passed as null rather than as an empty string. A model name reported by the provider
// replaces state->model, so capability lookups later use that name.
int ensure_provider(ConversationState *state) {
    if (state->provider)
        return 0;
    LOG_INFO("Initializing API provider in background context...");
    ProviderInitResult init;
    int rc = provider_init(state->model.empty() ? nullptr : state->model.c_str(),
                           state->api_key.empty() ? nullptr : state->api_key.c_str(), &init);
    if (rc != 0 || !init.provider) {
        // The init error may echo the configured key, so it is scrubbed before logging.
        std::string why = init.error_message.empty() ? "unknown error"
                                                     : api_client_scrub_secrets(init.error_message, state);
        LOG_ERROR("Provider initialization failed: %s", why.c_str());
        api_client_notify_user(state, "Failed to initialize API provider. Check configuration.");
        return -1;
    }
    state->provider = provider_handle(std::move(init.provider));
    state->api_url = init.api_url;
    if (!init.model.empty()) {
        state->model = init.model;
        LOG_DEBUG("Updated state->model from provider config: %s", state->model.c_str());
    }
    LOG_INFO("Provider initialized: %s, API URL: %s, Model: %s", state->provider->name, state->api_url.c_str(),
             state->model.c_str());
    return 0;
}

// Writes one history row per attempt, successful or not. tool_call_count is counted only for a
// success with a response; failures record zero.
void record_attempt(ConversationState *state, const ApiCallResult &result, bool success,
                    const std::string &error_text) {
    ApiAttemptRecord rec;
    rec.session_id = state->session_id;
    rec.api_url = state->api_url;
    rec.request_json = result.request_json.empty() ? std::string_view("(request not available)")
                                                   : std::string_view(result.request_json);
    rec.headers_json = result.headers_json;
    rec.raw_response = result.raw_response;
    rec.model = state->model;
    rec.status = success ? "success" : "error";
    rec.http_status = result.http_status;
    rec.error_message = error_text;
    rec.duration_ms = result.duration_ms;
    rec.tool_call_count = success && result.response ? (int)result.response->tool_calls.size() : 0;
    persistence_record_attempt(state, rec);
}

// Negative counts become 0 and values beyond int range become INT_MAX.
int clamp_to_int(int64_t v) {
    return (int)std::clamp<int64_t>(v, 0, INT_MAX);
}

// Reads usage.prompt_tokens, falling back to usage.input_tokens when the first is absent or not a
// number. Floats are truncated, and unsigned values are capped before the signed cast so a value
// above INT64_MAX cannot wrap negative. Example: {"usage":{"input_tokens":1234}} gives 1234; a
// body that is not a JSON object gives nullopt.
std::optional<int> prompt_tokens_from_usage(const std::string &raw) {
    Json doc = json_parse(raw);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    auto usage = doc.find("usage");
    if (usage == doc.end() || !usage->is_object())
        return std::nullopt;
    for (const char *key : {"prompt_tokens", "input_tokens"}) {
        auto it = usage->find(key);
        if (it == usage->end() || !it->is_number())
            continue;
        if (it->is_number_float())
            return clamp_to_int((int64_t)it->get<double>());
        if (it->is_number_unsigned())
            return clamp_to_int((int64_t)std::min<uint64_t>(it->get<uint64_t>(), INT_MAX));
        return clamp_to_int(it->get<int64_t>());
    }
    return std::nullopt;
}

// The value of a response header from the history form of the headers
// ([{"name", "value"}, ...]), names compared without case.
std::optional<std::string> header_value(const std::string &headers_json, const char *name) {
    if (headers_json.empty())
        return std::nullopt;
    Json doc = json_parse(headers_json);
    if (doc.is_discarded() || !doc.is_array())
        return std::nullopt;
    for (const Json &h : doc) {
        if (!h.is_object())
            continue;
        auto n = h.find("name");
        auto v = h.find("value");
        if (n == h.end() || v == h.end() || !n->is_string() || !v->is_string())
            continue;
        // The first header whose name matches wins; later duplicates are ignored.
        if (strcasecmp(n->get_ref<const std::string &>().c_str(), name) == 0)
            return v->get<std::string>();
    }
    return std::nullopt;
}

// A whole non-negative decimal number that fits an int, or nullopt.
std::optional<int64_t> parse_whole_number(const std::string &text, int64_t max) {
    // Capping at twelve digits keeps v*10 far inside int64 before the max check. Example: "30"
    // with max 86400 gives 30, "100000" gives nullopt, and "-1", "1.5" or "" give nullopt.
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return std::nullopt;
    return v;
}

// Prefers the usage block of the body; only when it has no prompt count is the provider's
// prompt-token header read. A header that is not a whole number leaves last_prompt_tokens
// unchanged. context_limit is filled from model capabilities only while it is still 0, so a value
// set elsewhere is kept.
void update_token_counters(ConversationState *state, const ApiCallResult &result) {
    if (std::optional<int> tokens = prompt_tokens_from_usage(result.raw_response)) {
        state->last_prompt_tokens = *tokens;
        LOG_DEBUG("Updated last_prompt_tokens: %d", *tokens);
    } else if (std::optional<std::string> header = header_value(result.headers_json, "fireworks-prompt-tokens")) {
        if (std::optional<int64_t> v = parse_whole_number(*header, INT_MAX)) {
            state->last_prompt_tokens = (int)*v;
            LOG_DEBUG("Fireworks fallback: last_prompt_tokens=%d from header", (int)*v);
        }
    }
    if (state->context_limit == 0) {
        state->context_limit = get_model_capabilities(state->model.c_str(), MODEL_DEFAULT_CONTEXT_WINDOW,
                                                      MODEL_DEFAULT_MAX_OUTPUT)
                                   .context_window;
        LOG_DEBUG("Set context_limit from model capabilities: %d", state->context_limit);
    }
}

// Retry-After in whole seconds, as milliseconds; 0 when absent or in date form.
int64_t retry_after_ms(const ApiCallResult &result) {
    std::optional<std::string> value = header_value(result.headers_json, "retry-after");
    if (!value)
        return 0;
    // Values above 86400 seconds are refused like non-numbers, giving 0, so the normal back-off
    // applies instead.
    std::optional<int64_t> seconds = parse_whole_number(*value, 86400);
    if (!seconds) {
        LOG_DEBUG("Ignoring Retry-After '%s' (not a number of seconds)", value->c_str());
        return 0;
    }
    return *seconds * 1000;
}

// The first tool_result block of the newest user message that has one.
InternalContent *newest_tool_result(ConversationState *state) {
    // User messages are scanned newest first, and one without a tool result is passed over, so an
    // older message's block may be returned. The pointer is into state->messages, so the caller
    // must hold the conversation lock while using it.
    for (auto it = state->messages.rbegin(); it != state->messages.rend(); ++it) {
        if (it->role != MESSAGE_ROLE_USER)
            continue;
        for (InternalContent &block : it->contents)
            if (block.type == CONTENT_TOOL_RESULT)
                return &block;
    }
    return nullptr;
}

// The overflow came from one tool output too large to send: replace it with
// an error that tells the model to narrow its request. Under the conversation
// lock, since the interface may append a message meanwhile.
bool repair_context_overflow(ConversationState *state) {
    // If the lock cannot be taken, nothing is repaired and run_call goes on to return the error.
    ConversationLock lock(state);
    if (!lock.locked())
        return false;
    InternalContent *block = newest_tool_result(state);
    if (!block) {
        LOG_WARN("Context overflow recovery: No tool result found to replace");
        return false;
    }
    size_t size = json_dump(block->tool_result).size();
    // Four bytes per token, rounded up: 10001 bytes give 2501 tokens.
    size_t tokens = (size + 3) / 4;
    LOG_INFO("Context overflow recovery: Replacing tool result (tool=%s, id=%s, size=%zu bytes, ~%zu tokens)",
             block->tool_name.c_str(), block->tool_id.c_str(), size, tokens);
    std::string text = string_printf("Error: Context limit exceeded. Tool output was %zu bytes (approximately %zu "
                                     "tokens). Please try a different approach: use smaller ranges, apply filters, or "
                                     "use a different tool that produces less output.",
                                     size, tokens);
    // When replacement fails, false is returned, so no recovery attempt is counted.
    if (!replace_tool_result_with_error(block, text.c_str()))
        return false;
    // The last prompt size counted the output just removed; kept, it would cut
    // the next request's output budget to the floor for nothing.
    state->last_prompt_tokens = 0;
    LOG_INFO("Context overflow recovery: Successfully replaced tool result with error message");
    return true;
}

bool suggests_bad_content(const std::string &error_text) {
    // Empty error text counts as bad content, so a 400 with no message still tries the repair.
    // Matching is on the lowercased text: "Invalid UTF-8 sequence" hits both "invalid" and "utf".
    if (error_text.empty())
        return true;
    std::string l = lower(error_text);
    for (const char *word : {"character", "utf", "encoding", "invalid", "binary", "parse", "malformed"})
        if (contains(l, word))
            return true;
    return false;
}

// A 400/422 that blames the content usually means a tool returned binary or
// non-UTF-8 bytes; replace that result once (never one already replaced).
bool repair_bad_tool_output(ConversationState *state, const ApiCallResult &result, const std::string &shown_error) {
    long status = (long)result.http_status;
    if (state->side_request || (status != 400 && status != 422))
        return false;
    // The test uses the unscrubbed service text; shown_error is used only in log lines.
    if (!suggests_bad_content(result.error_message)) {
        LOG_DEBUG("Bad tool output recovery: HTTP %ld error message does not suggest binary content issue — not "
                  "recovering: %s",
                  status, shown_error.c_str());
        return false;
    }
    ConversationLock lock(state);
    if (!lock.locked())
        return false;
    InternalContent *block = newest_tool_result(state);
    if (!block) {
        LOG_DEBUG("Bad tool output recovery: No tool result found to replace (HTTP %ld)", status);
        return false;
    }
    if (block->is_error) {
        LOG_DEBUG("Bad tool output recovery: Last tool result is already an error — not recovering again to avoid "
                  "loop (tool=%s, id=%s)",
                  block->tool_name.c_str(), block->tool_id.c_str());
        return false;
    }
    LOG_INFO("Bad tool output recovery: HTTP %ld detected — replacing tool result (tool=%s, id=%s, error_body: %s)",
             status, block->tool_name.c_str(), block->tool_id.c_str(), shown_error.c_str());
    std::string text = string_printf(
        "Error: The API rejected the request (HTTP %ld). This is likely because the tool output contained "
        "binary or non-UTF-8 content (e.g., from `cat` on a binary file). Use a different approach to inspect "
        "this file: use `file` to check the file type, `head -c` to read a small portion, or "
        "`xxd`/`hexdump` to view binary content.",
        status);
    if (!replace_tool_result_with_error(block, text.c_str()))
        return false;
    LOG_INFO("Bad tool output recovery: Successfully replaced tool result with error message");
    return true;
}

// Returns nullptr so the caller sees no response rather than an error to show again; the notice is
// what the user sees.
std::unique_ptr<ApiResponse> interrupted(ConversationState *state) {
    LOG_INFO("API call interrupted by user request");
    api_client_notify_user(state, "Operation interrupted by user");
    return nullptr;
}

// Names the last cause: "exceeded" alone leaves the user guessing whether the
// endpoint, the key or the service is at fault.
std::string budget_message(const std::string &last_error, int64_t last_status) {
    // Example: last_error "timeout" with status 503 gives "Maximum retry duration exceeded. Last
    // error: timeout (HTTP 503)".
    if (!last_error.empty() && last_status > 0)
        return string_printf("Maximum retry duration exceeded. Last error: %s (HTTP %ld)", last_error.c_str(),
                             (long)last_status);
    if (!last_error.empty())
        return "Maximum retry duration exceeded. Last error: " + last_error;
    return "Maximum retry duration exceeded";
}

// The retry notice is one line whatever the service wrote.
std::string one_line(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

// Heads the retry notice. Every status of 500 and above shares one label, and any status not named
// here shows as Error.
const char *retry_label(int64_t status) {
    if (status == 429)
        return "Rate limit";
    if (status == 408)
        return "Request timeout";
    if (status >= 500)
        return "Server error";
    return "Error";
}

std::unique_ptr<ApiResponse> run_call(ConversationState *state) {
    await_system_prompt_ready(state);

    int count = 0;
    if (!has_turn_message(state, &count)) {
        LOG_ERROR("call_api_with_retries: no user/assistant message in state (count=%d) — refusing to send invalid "
                  "request",
                  count);
        return nullptr;
    }
    LOG_DEBUG("[API] call_api_with_retries: plan_mode=%d", state->plan_mode.load());

    if (ensure_provider(state) != 0)
        return nullptr;

    const int64_t start = now_ms();
    // A negative configured duration counts as 0. The first attempt still runs, but a retryable
    // failure then ends at once, because its delay is cut to the budget left, which is at most 0.
    const int64_t budget = std::max(0, state->max_retry_duration_ms);
    LOG_DEBUG("Starting API call (provider: %s, model: %s)", state->provider->name, state->model.c_str());
    if (state->interrupt_requested.load())
        return interrupted(state);

    int attempt = 1;
    // Back-off doubles after each retryable failure, up to API_RETRY_MAX_BACKOFF_MS. Repairs
    // change neither it nor attempt, so retries after a repair are bounded by
    // API_MAX_RECOVERY_ATTEMPTS and not by the budget check below.
    int64_t backoff = API_RETRY_INITIAL_BACKOFF_MS;
    std::string last_error;
    int64_t last_status = 0;

    for (;;) {
        int64_t elapsed = now_ms() - start;
        // The first attempt always runs whatever the budget; later ones stop once elapsed time
        // reaches it.
        if (attempt > 1 && elapsed >= budget) {
            LOG_ERROR("Maximum retry duration (%d ms) exceeded after %d attempts", (int)budget, attempt - 1);
            // The caller shows the returned error; a notice too would say it twice.
            return error_response(budget_message(last_error, last_status));
        }
        LOG_DEBUG("API call attempt %d (elapsed: %ld ms)", attempt, (long)elapsed);

        // Memory context is refreshed before every attempt, so a retry after a long wait carries
        // the current memory; side calls keep the chain's prompt unchanged.
        if (state->side_request) {
            LOG_DEBUG("Side call: keeping the chain's system prompt as-is");
        } else {
            if (inject_memory_context(state) != 0)
                LOG_WARN("Memory context injection/refresh failed");
            else
                LOG_DEBUG("Memory context injection/refresh completed");
        }

        ApiCallResult result;
        state->provider->call_api(state, &result);
        // Side requests and conversations without a database record nothing and leave the token
        // counters alone.
        const bool db_open = state->persistence_db != nullptr && !state->side_request;

        if (result.response) {
            LOG_INFO("API call succeeded (duration: %ld ms, provider duration: %ld ms, attempts: %d, auth_refreshed: "
                     "%s, plan_mode: %s)",
                     (long)(now_ms() - start), (long)result.duration_ms, attempt,
                     result.auth_refreshed ? "yes" : "no", state->plan_mode.load() ? "yes" : "no");
            // Token counts and compaction figures update only on a recorded success with a raw
            // body; otherwise last_prompt_tokens keeps its earlier value.
            if (db_open && !result.raw_response.empty()) {
                record_attempt(state, result, true, std::string());
                if (state->compaction_config)
                    compaction_update_token_count(state, state->compaction_config.get());
                update_token_counters(state, result);
            }
            // Only a success clears the repair count, so the limit applies to repairs made since
            // the last good response, across calls.
            state->recovery_attempts = 0;
            return std::move(result.response);
        }

        // Service texts can echo what was sent; nothing below may show a key.
        std::string shown = api_client_scrub_secrets(result.error_message, state);
        LOG_WARN("API call failed (attempt %d): %s (HTTP %ld, retryable: %s)", attempt,
                 shown.empty() ? "(unknown)" : shown.c_str(), (long)result.http_status,
                 result.is_retryable ? "yes" : "no");
        if (db_open)
            record_attempt(state, result, false, shown);
        // Kept for budget_message, so a budget failure names the last cause.
        last_error = shown;
        last_status = result.http_status;

        // An interrupted transfer is the user's answer: neither wait nor repair.
        if (state->interrupt_requested.load())
            return interrupted(state);

        if (result.is_retryable) {
            // Example: backoff 1000 gives jitter 0 to 249 and a delay of 751 to 1000 ms. A
            // Retry-After of 5 seconds raises it to 5000 ms, and with 3000 ms of budget left it is
            // cut to 3000.
            int64_t delay = backoff - jitter(backoff / 4);
            int64_t asked = retry_after_ms(result);
            if (asked > delay) {
                LOG_INFO("Service asked to retry after %ld ms", (long)asked);
                delay = asked;
            }
            int64_t now_elapsed = now_ms() - start;
            int64_t left = budget - now_elapsed;
            if (left < delay)
                delay = left;
            // Under 1 ms left means the budget is spent; giving up now avoids a wait that the next
            // loop check would end in refusal anyway.
            if (delay < 1) {
                LOG_ERROR("Maximum retry duration (%d ms) exceeded", (int)budget);
                return error_response(budget_message(last_error, last_status));
            }
            // Incremented before the notice, so the notice shows the number of the attempt about
            // to be made.
            attempt++;
            std::string cause = shown.empty() ? std::string() : ": " + one_line(shown);
            api_client_notify_user(state, string_printf("%s - retrying in %d ms... (attempt %d)%s",
                                                        retry_label(result.http_status), (int)delay, attempt,
                                                        cause.c_str())
                                              .c_str());
            LOG_INFO("Retrying after %d ms (elapsed: %ld ms, remaining: %ld ms)", (int)delay, (long)now_elapsed,
                     (long)left);
            // An interrupt cuts the wait short; the flag is tested again right after, so the
            // return value is not needed here.
            sleep_ms(state, delay);
            backoff = std::min<int64_t>(backoff * 2, API_RETRY_MAX_BACKOFF_MS);
            if (state->interrupt_requested.load())
                return interrupted(state);
            continue;
        }

        // Only non-retryable failures get here. A context-length error is repaired only when
        // auto-compaction is configured. If that is off, the error is of another kind, or the
        // repair fails, a 400 or 422 that blames the content may still replace the newest tool
        // result.
        bool repaired = false;
        if (!result.error_message.empty()) {
            if (!state->compaction_config) {
                LOG_DEBUG("Context overflow detected but auto-compaction disabled - not recovering");
            } else if (is_context_length_error(result.error_message.c_str(), "invalid_request_error")) {
                LOG_INFO("Context overflow error detected with auto-compaction enabled");
                repaired = repair_context_overflow(state);
            }
        }
        if (!repaired)
            repaired = repair_bad_tool_output(state, result, shown);

        if (repaired) {
            state->recovery_attempts++;
            // The count rises before the test, so API_MAX_RECOVERY_ATTEMPTS repairs are retried
            // and the next one gives up. The repair that exceeds the limit has already rewritten
            // the conversation and stays.
            if (state->recovery_attempts <= API_MAX_RECOVERY_ATTEMPTS) {
                LOG_INFO("Step-backward recovery applied (attempt %d/%d) - retrying API call",
                         state->recovery_attempts, API_MAX_RECOVERY_ATTEMPTS);
                if (state->interrupt_requested.load())
                    return interrupted(state);
                continue;
            }
            LOG_ERROR("Step-backward recovery failed after %d attempts - giving up", API_MAX_RECOVERY_ATTEMPTS);
            std::string msg = string_printf("API call recovery failed after %d attempts. The conversation may have "
                                            "unrecoverable state. Please start a new conversation.",
                                            API_MAX_RECOVERY_ATTEMPTS);
            return error_response(msg);
        }

        // Returned, not announced: every caller that talks to a person shows
        // the error it gets back, and a notice as well would say it twice.
        std::string why = shown.empty() ? "unknown error" : shown;
        LOG_ERROR("API call failed: %s (HTTP %ld)", why.c_str(), (long)result.http_status);
        return error_response(why);
    }
}

}  // namespace

std::unique_ptr<ApiResponse> call_api_with_retries(ConversationState *state) {
    // A null state gives nullptr. Any std::exception thrown during the call is logged and turned
    // into nullptr, so it does not cross this boundary.
    if (!state) {
        LOG_ERROR("Invalid conversation state");
        return nullptr;
    }
    try {
        return run_call(state);
    } catch (const std::exception &e) {
        LOG_ERROR("[API] call_api_with_retries failed: %s", e.what());
        return nullptr;
    }
}

void api_client_reset_prompt_tokens(ConversationState *state) {
    // Clears the prompt-token count; a null state is ignored.
    if (state)
        state->last_prompt_tokens = 0;
}

std::string api_client_scrub_secrets(std::string_view text, const ConversationState *state) {
    // Redacts credentials, including this conversation's own API key when a state is given; with a
    // null state only the generic redaction applies.
    return redact_credentials(text, state ? std::string_view(state->api_key) : std::string_view());
}


void api_client_notify_user(ConversationState *state, const char *text) { conversation_notify(state, text); }

// Passing null restores the real clock or sleep. The hooks are process-wide, so they apply to
// every conversation.
void api_client_set_clock_for_testing(ApiClockNowFn now, ApiClockSleepFn sleep) {
    g_now.store(now);
    g_sleep.store(sleep);
}

// A null fn restores real random jitter; any value a hook returns is still clamped by jitter.
void api_client_set_jitter_for_testing(ApiJitterFn fn) { g_jitter.store(fn); }
