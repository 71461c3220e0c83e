#include "http/sse_parser.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "util/logger.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;

struct SseParser {
    SseEventFn callback = nullptr;
    void *callback_context = nullptr;
    std::string event_name;             // valid only while has_event_name
    bool has_event_name = false;
    std::string data;                   // the event being gathered
    std::string line_buffer;            // an incomplete line carried to the next chunk
    size_t max_bytes = SSE_PARSER_DEFAULT_MAX_BYTES;
    bool aborted = false;
    std::string error;                  // why the parser itself stopped the stream
};

namespace {

// Buffers keep their capacity between events so a stream of small events
// allocates once; one that grew for an unusually large event gives it back.
constexpr size_t kKeepCapacityBytes = 1u << 20;
// How much of undecodable data goes into the log.
constexpr size_t kLogSnippetBytes = 300;

const char *const kTypeNames[] = {
    "message_start", "content_block_start", "content_block_delta", "content_block_stop", "message_delta",
    "message_stop",  "error",               "ping",                "openai_chunk",       "openai_done",
};
// Names that a server may send in an event: field; the first eight rows above.
constexpr int kNamedTypeCount = 8;

void release_if_large(std::string &buffer) {
    if (buffer.capacity() > kKeepCapacityBytes)
        std::string().swap(buffer);
    else
        buffer.clear();
}

void reset_event(SseParser *p) {
    p->has_event_name = false;
    p->event_name.clear();
    release_if_large(p->data);
}

// A stream that passes the cap is broken beyond repair: drop what was gathered
// (its memory is the point of the cap) and stop the transfer.
int stop_over_cap(SseParser *p, const char *what) {
    LOG_ERROR("[SSE] %s exceeds the cap of %zu bytes; stopping the stream", what, p->max_bytes);
    try {
        p->error = std::string(what) + " exceeds the cap of " + std::to_string(p->max_bytes) + " bytes";
    } catch (const std::exception &) {
        // The stop matters more than its wording.
    }
    p->aborted = true;
    reset_event(p);
    std::string().swap(p->line_buffer);
    std::string().swap(p->data);
    return -1;
}

// Data may carry NUL bytes, so it is compared as a view, not as C text.
SseEventType classify(const char *name, std::optional<std::string_view> data) {
    if (name) {
        for (int i = 0; i < kNamedTypeCount; ++i) {
            if (std::strcmp(name, kTypeNames[i]) == 0)
                return static_cast<SseEventType>(i);
        }
    }
    if (!data)
        return SSE_EVENT_PING;
    if (*data == "[DONE]")
        return SSE_EVENT_OPENAI_DONE;
    if (name)
        return SSE_EVENT_PING;
    return data->empty() ? SSE_EVENT_PING : SSE_EVENT_OPENAI_CHUNK;
}

// A short, single-line excerpt for the log: cut on a UTF-8 boundary, control
// bytes escaped so a record stays one line.
std::string log_snippet(std::string_view data) {
    size_t cut = data.size();
    if (cut > kLogSnippetBytes) {
        cut = kLogSnippetBytes;
        while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80)
            --cut;
    }
    std::string out;
    out.reserve(cut + 32);
    for (size_t i = 0; i < cut; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char esc[8];
        if (c == '\n')
            std::memcpy(esc, "\\n", 3);
        else if (c == '\r')
            std::memcpy(esc, "\\r", 3);
        else if (c == '\t')
            std::memcpy(esc, "\\t", 3);
        else
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
        out += esc;
    }
    if (cut < data.size())
        out += "... (" + std::to_string(data.size()) + " bytes)";
    return out;
}

int dispatch(SseParser *p) {
    if (p->data.empty() && !p->has_event_name)
        return 0;
    if (!p->callback) {
        reset_event(p);
        return 0;
    }
    if (p->aborted) {
        reset_event(p);
        return -1;
    }
    const char *name = p->has_event_name ? p->event_name.c_str() : nullptr;
    SseEvent event;
    event.type = classify(name, std::string_view(p->data));
    event.event_name = name ? name : "message";
    event.raw_data = p->data;

    // Parsed once here and lent to the callback, which may read it but not keep it.
    Json doc;
    if (!p->data.empty() && p->data != "[DONE]") {
        doc = json_parse(p->data);
        if (doc.is_discarded())
            LOG_WARN("[SSE] Failed to parse SSE data as JSON: %s", log_snippet(p->data).c_str());
        else
            event.json = &doc;
    }
    int rc = p->callback(&event, p->callback_context);
    reset_event(p);
    if (rc != 0)
        p->aborted = true;
    return rc;
}

int append_data(SseParser *p, std::string_view text) {
    if (p->data.size() + text.size() > p->max_bytes)
        return stop_over_cap(p, "Event data");
    p->data.append(text);
    return 0;
}

int process_line(SseParser *p, std::string_view line) {
    if (line.empty() || line == "\r")
        return dispatch(p);
    if (line.size() > p->max_bytes)
        return stop_over_cap(p, "Event-stream line");
    if (line.front() == ':')
        return 0;
    size_t colon = line.find(':');
    // A line with no colon at all is kept as data: a plain JSON error body
    // sent in place of a stream then reaches the callback nearly whole.
    if (colon == std::string_view::npos)
        return append_data(p, line);
    std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    if (field == "data")
        return append_data(p, value);
    if (field == "event") {
        p->event_name.assign(value);
        p->has_event_name = true;
    }
    return 0;
}

// A line cut at "\n" loses one "\r" directly before it; a lone "\r" elsewhere
// stays in the line.
int process_terminated_line(SseParser *p, const char *start, size_t length) {
    if (length > 0 && start[length - 1] == '\r')
        --length;
    return process_line(p, std::string_view(start, length));
}

// After a stop the bytes not yet cut into lines stay buffered, as they would
// in a parser that only ever consumed from the front.
int stop_with_rest(SseParser *p, int rc, const char *rest, size_t rest_length) {
    p->aborted = true;
    if (rest_length <= p->max_bytes)
        p->line_buffer.assign(rest, rest_length);
    return rc;
}

// Lines are cut straight out of the chunk; only a line still open at the end
// of the chunk is copied, so each byte is copied at most once however the
// stream is split, and nothing is ever erased from the front of a buffer.
int process_chunk(SseParser *p, const char *bytes, size_t length) {
    size_t pos = 0;
    if (!p->line_buffer.empty()) {
        const void *nl = std::memchr(bytes, '\n', length);
        size_t take = nl ? static_cast<size_t>(static_cast<const char *>(nl) - bytes) : length;
        if (p->line_buffer.size() + take > p->max_bytes)
            return stop_over_cap(p, "Event-stream line");
        p->line_buffer.append(bytes, take);
        if (!nl)
            return 0;
        int rc = process_terminated_line(p, p->line_buffer.data(), p->line_buffer.size());
        release_if_large(p->line_buffer);
        pos = take + 1;
        if (rc != 0)
            return stop_with_rest(p, rc, bytes + pos, length - pos);
    }
    while (pos < length) {
        const void *nl = std::memchr(bytes + pos, '\n', length - pos);
        if (!nl)
            break;
        size_t end = static_cast<size_t>(static_cast<const char *>(nl) - bytes);
        int rc = process_terminated_line(p, bytes + pos, end - pos);
        pos = end + 1;
        if (rc != 0)
            return stop_with_rest(p, rc, bytes + pos, length - pos);
    }
    if (length - pos > p->max_bytes)
        return stop_over_cap(p, "Event-stream line");
    p->line_buffer.assign(bytes + pos, length - pos);
    return 0;
}

// Out of memory, or an exception thrown by the callback: libcurl is C and
// must not see it, so the transfer stops instead.
template <typename Fn>
int guarded(SseParser *p, Fn &&work) {
    try {
        return work();
    } catch (const std::exception &e) {
        LOG_ERROR("[SSE] Stopping the stream: %s", e.what());
    } catch (...) {
        LOG_ERROR("[SSE] Stopping the stream after an unknown exception");
    }
    p->aborted = true;
    return -1;
}

}  // namespace

void SseParserFree::operator()(SseParser *p) const {
    sse_parser_free(p);
}

SseParserPtr sse_parser_create(SseEventFn callback, void *context) {
    try {
        auto parser = std::make_unique<SseParser>();
        parser->callback = callback;
        parser->callback_context = context;
        return SseParserPtr(parser.release());
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[SSE] Out of memory creating a parser");
        return nullptr;
    }
}

int sse_parser_set_max_bytes(SseParser *parser, size_t max_bytes) {
    if (!parser)
        return -1;
    parser->max_bytes = max_bytes ? max_bytes : SSE_PARSER_DEFAULT_MAX_BYTES;
    return 0;
}

int sse_parser_process_data(SseParser *parser, const char *bytes, size_t length) {
    if (!parser || !bytes)
        return -1;
    return guarded(parser, [&] { return process_chunk(parser, bytes, length); });
}

int sse_parser_process_line(SseParser *parser, const char *line, size_t length) {
    if (!parser || !line)
        return -1;
    return guarded(parser, [&] { return process_line(parser, std::string_view(line, length)); });
}

bool sse_parser_aborted(const SseParser *parser) {
    return parser && parser->aborted;
}

const std::string &sse_parser_error(const SseParser *parser) {
    static const std::string none;
    return parser ? parser->error : none;
}

void sse_parser_free(SseParser *parser) {
    std::unique_ptr<SseParser> owned(parser);
}

SseEventType sse_event_name_to_type(const char *event_name, const char *data) {
    std::optional<std::string_view> view;
    if (data)
        view = std::string_view(data);
    return classify(event_name, view);
}

const char *sse_event_type_to_name(int type) {
    if (type < 0 || type >= static_cast<int>(sizeof kTypeNames / sizeof kTypeNames[0]))
        return "unknown";
    return kTypeNames[type];
}
