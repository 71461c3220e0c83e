#pragma once
// Resuming a stored session: the conversation is rebuilt from the last
// request of the session in the API-call history (in the chat-completions
// layout, so that request alone holds the whole history), plus the reply to
// it when that call succeeded.
//
// Rows are read in the order they were recorded: by created_at, and by id
// among rows of the same second, so "the final call" of a session is always
// the one inserted last.

struct ConversationState;
struct PersistenceDB;

// The system message of a resumed conversation that had none.
inline constexpr const char *SESSION_DEFAULT_SYSTEM_PROMPT = "You are a helpful AI assistant.";

// The most stored messages a resumed conversation takes (the conversation
// holds 10,000): the rest leaves room for the turns that follow. A longer
// session is resumed from its newest messages, with a notice to the user and
// to the model; the older ones are never parsed.
inline constexpr int SESSION_RESUME_MAX_MESSAGES = 9000;

// Replaces the conversation's messages with those of the stored session
// (session_id: a full id or a prefix; nullptr or empty: the latest session)
// and sets state->session_id to it. 0 when the conversation was rebuilt, or
// left with only its system message because no call stored a request; -1 when
// no session could be chosen or its final request is unusable (the reason for
// an unresolved id goes to standard error).
int session_load_from_db(PersistenceDB *p, const char *session_id, ConversationState *state);
// `vornix -r [ID]` once start-up has the history database (nullptr when it is
// not available): loads the session into state and hands its id to the log.
// The process exit status: 0 when resumed, else 1 with the reason on standard error.
int session_resume_command(ConversationState *state, PersistenceDB *p, const char *session_id);
