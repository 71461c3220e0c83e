#pragma once
// A standing goal for one conversation: the record and its operations, the
// "/goal" command language shared by the terminal interface and the queue
// daemon, the tool-less judge call with its lenient reply parser, the
// continuation prompt, the explicit status markers, and the goal loop the
// front ends run after each finished turn.
//
// Locking: the goal record is read and changed by the thread that runs the
// loop and by the thread that takes goal commands (the interface, or the
// daemon's reader). Every access to state->goal_state, the pointer and the
// fields behind it, goes through this module under one process-wide goal
// lock, so a record is never freed or changed while another thread reads it.
// Nothing here holds the goal lock while calling out (model calls, hooks) or
// while taking the conversation lock, so the two locks cannot deadlock. Other
// modules read the goal only through goal_snapshot; the judge works on such a
// copy, and the loop applies a verdict only if the goal it judged is still the
// current, active one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/conversation_state.hpp"

constexpr int GOAL_DEFAULT_TURN_BUDGET = 20;
// The judge sees at most this much of the goal and of the assistant's reply.
constexpr size_t GOAL_JUDGE_MAX_GOAL_BYTES = 2000;
constexpr size_t GOAL_JUDGE_MAX_RESPONSE_BYTES = 4000;
constexpr int GOAL_JUDGE_MAX_TOKENS = 512;

struct GoalState {
    std::string text;    // as typed, leading blanks removed; never empty
    std::string status;  // "active", "paused", "blocked" or "done"
    int32_t turns_used = 0;
    int32_t turn_budget = GOAL_DEFAULT_TURN_BUDGET;
    int64_t created_at = 0;      // seconds since the epoch
    int64_t last_judged_at = 0;  // 0 until the first verdict is recorded
    // "parse_failed", "schema_failed", "done", "blocked" or "continue".
    std::optional<std::string> last_verdict;
    std::optional<std::string> last_reason;
    // Distinguishes one goal from the next, so a verdict reached for a goal
    // that was replaced meanwhile is not applied to its successor.
    uint64_t id = 0;
};

struct GoalVerdict {
    bool done = false;
    bool blocked = false;
    std::string reason;
    bool parse_failed = false;   // nothing to judge, or the reply was empty or not JSON
    bool schema_failed = false;  // JSON without a usable status
};

// ---- the record ----

// A new active goal with turns_used 0; budget <= 0 becomes 20. Empty handle
// for an absent or empty text, or when memory runs out.
OwnedHandle<GoalState> goal_state_new(const char *text, int budget);
// Frees a record made by goal_state_new; accepts nullptr.
void goal_state_free(GoalState *goal);

// ---- operations on the conversation's goal (an absent state: nothing happens, 0 or nullopt) ----

// Replaces any goal with a new active one: 0, or -1 (empty text, no memory; the old goal stays).
int goal_set(ConversationState *state, const char *text, int budget);
// 1 when a goal exists with status "active", else 0.
int goal_is_active(ConversationState *state);
// 1 when a goal exists with status "active", "paused" or "blocked", else 0.
int goal_has_goal(ConversationState *state);
// A copy of the goal record taken under the goal lock, or nullopt when there is none.
std::optional<GoalState> goal_snapshot(ConversationState *state);
// The status line ("No active goal. ..." or "Goal (active, 3/20 turns): ..."), at most 511 bytes.
std::string goal_status_line(ConversationState *state);
// Status becomes "paused" (reason nullptr: "user-paused"); 0, or -1 without a goal.
int goal_pause(ConversationState *state, const char *reason);
// From "paused" or "blocked" back to "active"; reset_turns puts turns_used back
// to 0. 0, or -1 without a goal or from any other status (nothing changes).
int goal_resume(ConversationState *state, int reset_turns);
// Frees the goal; the field becomes empty.
void goal_clear(ConversationState *state);
// Status and last verdict become "done" / "blocked", last reason the reason
// (nullptr: none). 0, or -1 without a goal.
int goal_mark_done(ConversationState *state, const char *reason);
int goal_mark_blocked(ConversationState *state, const char *reason);
// Frees the goal at shut-down (after every thread using the state stopped).
void goal_shutdown(ConversationState *state);

// ---- the command language ----

// Runs one "/goal" argument (what follows the command word; nullptr means
// empty) and returns the reply to show. *start_goal (may be nullptr) becomes 1
// only when a new goal was set: the caller then adds the argument, leading
// blanks and tabs skipped, as a user message and starts a turn. nullopt only
// for an absent state or when the reply cannot be allocated.
std::optional<std::string> goal_apply_command(ConversationState *state, const char *argument, int *start_goal);

// ---- the judge ----

// Asks a tool-less side request whether the goal is met by assistant_text.
// Works on a copy of the goal; never fails: a failed call answers "continue"
// (fail open), an empty or unusable reply sets parse_failed / schema_failed.
GoalVerdict goal_judge(ConversationState *state, const char *assistant_text);
// Turns the judge's reply text into a verdict (fence stripping, JSON or the
// first {...} in prose, "status" or the older "done" member). Never fails.
GoalVerdict goal_judge_parse_reply(const char *reply_text);
// Records now as last_judged_at, and the verdict's text and reason.
void goal_update_after_judge(ConversationState *state, const GoalVerdict &verdict);
// "parse_failed", "schema_failed", "done", "blocked" or "continue".
const char *goal_verdict_text(const GoalVerdict &verdict);
// The system prompt of the judge call.
const char *goal_judge_prompt();

// ---- continuation and markers ----

// The user message that starts a continuation turn ("Continue working." without a goal).
std::string goal_build_continuation_prompt(const GoalState *goal);
// The newest non-empty text block of the newest assistant message that has
// one (a copy taken under the conversation lock); empty when there is none.
std::string goal_get_last_assistant_text(ConversationState *state);
// 1 when the text's last line is exactly "GOAL_STATUS: DONE", -1 for
// "GOAL_STATUS: BLOCKED", else 0 (also for nullptr).
int goal_check_explicit_markers(const char *text);
// A copy of at most n bytes of text; the empty text for nullptr.
std::string strndup_safe(const char *text, size_t n);

// ---- the goal loop ----

// What the front end provides to the loop; every member may be nullptr.
struct GoalLoopHooks {
    void *user_data = nullptr;
    // Non-zero when a new user instruction waits: the loop yields to it.
    int (*should_yield)(void *ud) = nullptr;
    // Adds prompt as a user message and runs one whole turn (model call and
    // tools): 0, or -1 when the call failed. Required for continuations: the
    // loop ends with "turn failed" without it.
    int (*run_turn)(ConversationState *state, const char *prompt, void *ud) = nullptr;
    // Just before a continuation turn runs, with the count after the increment.
    void (*on_continuation)(ConversationState *state, int turns_used, int turn_budget, const char *goal_text,
                            void *ud) = nullptr;
    // The loop stopped the goal: "Goal achieved", "Goal paused - blocked",
    // "Goal paused - judge failure", "Goal blocked - waiting for input" or
    // "Goal paused - turn budget exhausted".
    void (*on_status)(const char *status_text, void *ud) = nullptr;
};

enum GoalLoopEnd : int {
    GOAL_LOOP_NO_GOAL = 0,      // no active goal (also: cleared or paused from outside)
    GOAL_LOOP_YIELDED = 1,      // an instruction waits or the interrupt flag is set
    GOAL_LOOP_STOPPED = 2,      // the loop ended the goal (on_status was called)
    GOAL_LOOP_TURN_FAILED = 3,  // a continuation turn failed; the goal stays active
};

// Runs the goal loop after a finished turn: markers, judge, verdict,
// continuation under the turn budget, repeated while the goal stays active.
GoalLoopEnd goal_run_loop(ConversationState *state, const GoalLoopHooks *hooks);
