#pragma once
// The one way the program asks a model for the next turn: make sure a
// provider exists, call it, retry transient failures with back-off inside a
// time budget, repair the two kinds of rejected request that a single tool
// result causes, record every attempt, and keep the token counters current.
// Also the error classification the providers use to fill the fields read here.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/conversation_state.hpp"
#include "providers/provider.hpp"
#include "storage/persistence.hpp"

// Back-off policy.
constexpr int API_RETRY_INITIAL_BACKOFF_MS = 1000;
constexpr int API_RETRY_MAX_BACKOFF_MS = 60000;
constexpr int API_RETRY_DEFAULT_MAX_DURATION_MS = 600000;
// Step-backward repairs allowed before the conversation is declared stuck.
constexpr int API_MAX_RECOVERY_ATTEMPTS = 5;

// The reply, or an error reply whose error_message is meant for the user, or
// nullptr (no provider, nothing to send, interrupted, retry budget spent).
std::unique_ptr<ApiResponse> call_api_with_retries(ConversationState *state);

// True for 408, 429 and every status from 500 up.
bool is_http_error_retryable(int64_t status);
// True when a service's error text (and type, may be nullptr) says the
// request did not fit the model's context window.
bool is_context_length_error(const char *error_text, const char *error_type);
// The message providers show in place of the service's own for such errors.
std::string get_context_length_error_message();

// Forgets the prompt size of the last reply. Compaction calls it: the output
// budget of the next request is cut from that size, and a stale, near-full
// count would otherwise keep every later request small.
void api_client_reset_prompt_tokens(ConversationState *state);

// A copy of text without the state's key, Authorization / x-api-key header
// values and bearer tokens, then through the secret redaction; for error
// texts that go to the log, the user or the history.
std::string api_client_scrub_secrets(std::string_view text, const ConversationState *state);

// ---- hooks: modules above this one plug in here; each is a no-op when unset ----

// Called for each attempt while a history database is open (never for side requests).
using ApiAttemptRecorderFn = void (*)(ConversationState *state, const ApiAttemptRecord &record);
void api_client_set_attempt_recorder(ApiAttemptRecorderFn fn);

// Waits for the background system prompt and puts it into the conversation.
using ApiSystemPromptWaitFn = void (*)(ConversationState *state);
void api_client_set_system_prompt_wait(ApiSystemPromptWaitFn fn);

// Refreshes the remembered context in the system prompt before each attempt; 0 or -1.
using ApiMemoryRefreshFn = int (*)(ConversationState *state);
void api_client_set_memory_refresh(ApiMemoryRefreshFn fn);

// Updates the compaction token count after a recorded success (compaction on).
using ApiCompactionCountFn = void (*)(ConversationState *state);
void api_client_set_compaction_counter(ApiCompactionCountFn fn);

// Shows a message to the user (errors, retry notices). Unset: the log at ERROR.
using ApiUserNoticeFn = void (*)(ConversationState *state, const char *text);
void api_client_set_user_notice(ApiUserNoticeFn fn);
// Sends text through that hook (or to the log).
void api_client_notify_user(ConversationState *state, const char *text);

// ---- time, replaceable by tests so they never wait for real back-off ----

// Milliseconds of a monotonic clock.
using ApiClockNowFn = int64_t (*)();
// Waits ms milliseconds; returns early (1) once the state's interrupt flag is set, else 0.
using ApiClockSleepFn = int (*)(ConversationState *state, int64_t ms);
// nullptr restores the real clock or sleep.
void api_client_set_clock_for_testing(ApiClockNowFn now, ApiClockSleepFn sleep);
// Jitter source: a uniform number in [0, bound); nullptr restores the default generator.
using ApiJitterFn = int64_t (*)(int64_t bound);
void api_client_set_jitter_for_testing(ApiJitterFn fn);
