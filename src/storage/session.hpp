#pragma once
// Sessions: the runs of API calls that share one session id in the API-call
// history. Lists them, rebuilds a conversation from a stored session so it
// can be resumed, names sessions (titles), and prints a stored session as a
// console report, JSON or Markdown. Nothing here writes api_calls.
//
// Rows are read in the order they were recorded: by created_at, and by id
// among rows of the same second, so "the final call" of a session is always
// the one inserted last.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ConversationState;
struct PersistenceDB;

// Longest title kept, in bytes.
inline constexpr size_t SESSION_TITLE_MAX = 125;
// Prompt and completion tokens a session needs before it is named.
inline constexpr int SESSION_TITLE_DEFAULT_THRESHOLD = 1000;
// The system message of a resumed conversation that had none.
inline constexpr const char *SESSION_DEFAULT_SYSTEM_PROMPT = "You are a helpful AI assistant.";

struct SessionMetadata {
    std::string start_time;  // earliest timestamp text of the session
    std::string model;       // model of the session's first call
    int message_count = 0;   // calls x 2
};

// ---- listing ----

// Session ids, newest activity first; at most limit of them (limit < 1: all).
// nullopt when there is no handle or the query fails.
std::optional<std::vector<std::string>> session_get_list(PersistenceDB *p, int limit);
// 0 with *out filled, or -1 (no such session, no handle, query failure).
int session_get_metadata(PersistenceDB *p, const char *session_id, SessionMetadata *out);
// Prints the session table on standard output (a session without a title is
// given its first user message as title). 0, or -1 for a missing handle or a
// failed query.
int session_list_sessions(PersistenceDB *p, int limit);
// `vornix -l [N]`: opens the history database, lists, closes it. The process
// exit status: 0, or 1 when the database does not open or listing fails.
int session_list_command(int limit);

// ---- resumption ----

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

// ---- dumps ----

// `vornix -d/-dj/-dm [ID]`: prints the session (nullptr or empty id: the
// latest) on standard output; format "json", "markdown" or "md", anything
// else (nullptr too) the console report. Opens and closes its own handle.
// The process exit status: 0, or 1 with the reason on standard error.
int session_dump_conversation(const char *session_id, const char *format);

// ---- titles ----

// Names the session after a turn when it has no title yet and is due: from a
// short tool-less side request, else from the first user text. 0 when named
// (or nothing to do yet), -1 when nothing could be named or saved.
int session_maybe_generate_title(ConversationState *state);
// 1 when a title should be made now, 0 when not yet (below
// VORNIX_SESSION_TITLE_THRESHOLD tokens, or the threshold is 0), -1 without a
// history handle or session id.
int session_title_due(ConversationState *state);
// A title from a naming request to the model over the conversation so far;
// nullopt when summaries are off, there is no provider or conversation, or
// the call or its reply is unusable.
std::optional<std::string> session_summary_title(ConversationState *state);
// A title from the first text of the first user message, or nullopt.
std::optional<std::string> session_generate_title(ConversationState *state);
// text condensed to one line: leading white space dropped, each run of
// blanks and line ends one space, at most SESSION_TITLE_MAX bytes (never
// splitting a UTF-8 character), no trailing space; nullopt when empty.
std::optional<std::string> session_title_from_text(std::string_view text);
// The title in a model's naming reply (decoration and a "Title:" label
// removed); nullopt when empty or longer than 16 words.
std::optional<std::string> session_title_from_reply(std::string_view reply);
// 0 when VORNIX_SESSION_TITLE_SUMMARY is 0/false/no/off (any case), else 1.
int session_title_summary_enabled();
