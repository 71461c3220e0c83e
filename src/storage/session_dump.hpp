#pragma once
// Prints a stored session of the API-call history on standard output: as a
// console report, as JSON or as Markdown, call by call in the order the calls
// were recorded, with each request's messages and each reply's text and tool
// calls.

// `vornix -d/-dj/-dm [ID]`: prints the session (nullptr or empty id: the
// latest; otherwise a full id or a prefix); format "json", "markdown" or "md",
// anything else (nullptr too) the console report. Opens and closes its own
// history handle. The process exit status: 0, or 1 with the reason on
// standard error.
int session_dump_conversation(const char *session_id, const char *format);
