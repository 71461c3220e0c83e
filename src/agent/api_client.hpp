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

// The reply, or an error reply whose error_message is meant for the user (a
// refusal, or a spent retry budget naming the last cause), or nullptr (no
// provider, nothing to send, interrupted). Each retry is announced through
// the notice hook as one line: the cause, the wait and the attempt number.
std::unique_ptr<ApiResponse> call_api_with_retries(ConversationState *state);

// Forgets the prompt size of the last reply. Compaction calls it: the output
// budget of the next request is cut from that size, and a stale, near-full
// count would otherwise keep every later request small.
void api_client_reset_prompt_tokens(ConversationState *state);

// A copy of text without the state's key, Authorization / x-api-key header
// values and bearer tokens, then through the secret redaction; for error
// texts that go to the log, the user or the history.
std::string api_client_scrub_secrets(std::string_view text, const ConversationState *state);

// Every attempt is recorded in the state's history database while one is open
// (never for side requests), through persistence_record_attempt.

// Shows text to the user through state->hooks.notice (or the log at ERROR).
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
