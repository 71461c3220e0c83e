#pragma once
// Naming sessions: once a session has spent enough tokens it is given a short
// title, from a small side request to the model over the conversation so far,
// or failing that from the first user text, and the title is saved in the
// API-call history's sessions table.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct ConversationState;

// Longest title kept, in bytes.
inline constexpr size_t SESSION_TITLE_MAX = 125;
// Prompt and completion tokens a session needs before it is named.
inline constexpr int SESSION_TITLE_DEFAULT_THRESHOLD = 1000;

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
