#pragma once
// Sessions: the runs of API calls that share one session id in the API-call
// history. Lists them with their metadata and titles. Nothing here writes
// api_calls. Printing a stored session is session_dump's; rebuilding one to
// resume it and naming it are the agent's (agent/session_resume,
// agent/session_title).
//
// Rows are read in the order they were recorded: by created_at, and by id
// among rows of the same second.

#include <optional>
#include <string>
#include <vector>

struct PersistenceDB;

struct SessionMetadata {
    std::string start_time;  // earliest timestamp text of the session
    std::string model;       // model of the session's first call
    int message_count = 0;   // calls x 2
};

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

// A line of n copies of c ending in a newline: the rules of the listing and the dumps.
std::string session_rule(char c, int n);
