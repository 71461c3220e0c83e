#pragma once
// Server-sent events: cuts a byte stream into events and hands each to a callback.
// One classification serves both dialects in use: named Anthropic-style events
// and unnamed OpenAI-style "data:" chunks ending with "[DONE]".

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

enum SseEventType : int {
    SSE_EVENT_MESSAGE_START = 0,
    SSE_EVENT_CONTENT_BLOCK_START = 1,
    SSE_EVENT_CONTENT_BLOCK_DELTA = 2,
    SSE_EVENT_CONTENT_BLOCK_STOP = 3,
    SSE_EVENT_MESSAGE_DELTA = 4,
    SSE_EVENT_MESSAGE_STOP = 5,
    SSE_EVENT_ERROR = 6,
    SSE_EVENT_PING = 7,
    SSE_EVENT_OPENAI_CHUNK = 8,
    SSE_EVENT_OPENAI_DONE = 9,
};

// One event, valid only during the callback.
struct SseEvent {
    SseEventType type = SSE_EVENT_PING;
    const char *event_name = "message";              // the event: name, or "message"
    const nlohmann::ordered_json *json = nullptr;    // parsed data, or nullptr
    std::string_view raw_data;                       // the gathered data text
};

// 0 continues; any other value aborts the stream.
using SseEventFn = int (*)(const SseEvent *event, void *context);

struct SseParser;
struct SseParserFree {
    void operator()(SseParser *p) const;
};
using SseParserPtr = std::unique_ptr<SseParser, SseParserFree>;

// Default cap on one line and on one event's gathered data, so that a server
// that never ends a line or an event cannot exhaust memory. Equal to
// HTTP_DEFAULT_MAX_BODY_BYTES (checked where both are visible).
constexpr size_t SSE_PARSER_DEFAULT_MAX_BYTES = 64u * 1024 * 1024;

// A parser for one transfer, or nullptr when it cannot be allocated.
SseParserPtr sse_parser_create(SseEventFn callback, void *context);
// Sets the cap on one line and on one event's data; 0 restores the default.
// 0, or -1 for a missing parser.
int sse_parser_set_max_bytes(SseParser *parser, size_t max_bytes);
// Feeds one received chunk. 0, or non-zero: -1 for bad arguments or a line or
// event over the size cap (the parser is then aborted), else the callback's
// non-zero result (the parser is then aborted too).
int sse_parser_process_data(SseParser *parser, const char *bytes, size_t length);
// Processes one line without its line end; 0 or non-zero as above.
int sse_parser_process_line(SseParser *parser, const char *line, size_t length);
// True once a callback asked to stop or a size cap was passed (never cleared).
bool sse_parser_aborted(const SseParser *parser);
// Why the parser stopped the stream by itself (a line or an event over the
// cap), or "" when it did not.
const std::string &sse_parser_error(const SseParser *parser);
void sse_parser_free(SseParser *parser);
SseEventType sse_event_name_to_type(const char *event_name, const char *data);
const char *sse_event_type_to_name(int type);
