/*
 * Tests the event-stream parser through its C-style interface. A parser is made with
 * sse_parser_create from a callback and a context pointer, then fed raw bytes with
 * sse_parser_process_data or single lines with sse_parser_process_line. record_event copies every
 * delivered event into a Recorder, so whole event lists can be compared with EXPECT_EQ. Expected
 * results come from inline tables, from two hand-written dialect streams and from recorded streams
 * loaded from cases.json; those streams are also re-fed cut at every byte to check that chunking
 * does not change the output. Other tests cover classification by name and data, megabyte lines,
 * the byte cap, callback aborts, bad arguments, and what reaches the log file instead of the
 * terminal.
 */
#include "http/sse_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "util/logger.hpp"
#include "http/http_client.hpp"
#include "support/fd_capture.hpp"
#include "support/run_program.hpp"

namespace {

using Json = nlohmann::ordered_json;

// One delivered event, copied out of the callback.
struct Ev {
    // -1 lies outside the 0..9 range of event types, so an Ev that was never filled in does not
    // compare equal to a delivered one.
    int type = -1;
    std::string name;
    std::string data;
    std::optional<std::string> json;  // compact dump, or nullopt when none was given
    // The defaulted comparison checks all four fields member by member, which is what lets
    // EXPECT_EQ compare whole vectors of events.
    bool operator==(const Ev &) const = default;
};

// Lets gtest print an Ev in failure messages; PrintToString quotes and escapes name and data, so
// embedded CR and NUL bytes stay visible.
std::ostream &operator<<(std::ostream &os, const Ev &e) {
    return os << "{" << e.type << ", " << ::testing::PrintToString(e.name) << ", "
              << ::testing::PrintToString(e.data) << ", " << (e.json ? *e.json : std::string("<no json>")) << "}";
}

// Shared between a test and the callback through the void* context given to sse_parser_create.
struct Recorder {
    std::vector<Ev> events;
    int stop_at = -1;       // return stop_value from this event on (0-based)
    // The abort test sets this to 42 to check that the parser hands the callback's own value back
    // from process_data.
    int stop_value = 1;
};

// Copies every field of the event into an Ev at once instead of keeping the pointer. A null
// event_name is recorded as "<null>", so it stays distinct from an event whose name is "".
int record_event(const SseEvent *e, void *ctx) {
    auto *r = static_cast<Recorder *>(ctx);
    Ev ev;
    ev.type = e->type;
    ev.name = e->event_name ? e->event_name : "<null>";
    ev.data = std::string(e->raw_data);
    // Dumps compactly (indent -1) with ensure_ascii off, so UTF-8 stays as raw bytes. The replace
    // handler substitutes invalid UTF-8 instead of throwing inside the callback.
    if (e->json)
        ev.json = e->json->dump(-1, ' ', false, Json::error_handler_t::replace);
    r->events.push_back(ev);
    // Returns stop_value from the event with 0-based index stop_at onward. With stop_at 1, the
    // first call sees size 1 and returns 0; the second sees size 2 and returns stop_value.
    if (r->stop_at >= 0 && static_cast<int>(r->events.size()) > r->stop_at)
        return r->stop_value;
    return 0;
}

// Feeds the chunks in order through one parser; every chunk must be accepted.
std::vector<Ev> parse_chunks(const std::vector<std::string> &chunks) {
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    // EXPECT rather than ASSERT because gtest ASSERT macros only work in functions returning void;
    // the early return below handles the failure.
    EXPECT_NE(p, nullptr);
    if (!p)
        return {};
    // Each chunk must return 0, so a cap abort or a callback abort during any chunk is reported
    // here.
    for (const std::string &c : chunks)
        EXPECT_EQ(sse_parser_process_data(p.get(), c.data(), c.size()), 0);
    return rec.events;
}

// Feeds the whole stream as one chunk; the split test uses this result as its reference.
std::vector<Ev> parse_all(const std::string &stream) {
    return parse_chunks({stream});
}

Ev ev(int type, const std::string &name, const std::string &data, std::optional<std::string> json = std::nullopt) {
    return Ev{type, name, data, std::move(json)};
}

// One row of an inline table: a label for failure messages, the bytes to feed and the exact events
// expected.
struct StreamCase {
    const char *name;
    std::string input;
    std::vector<Ev> events;
};

// Streams as the two dialects really send them; also fed split every way below.
const std::string kAnthropicStream =
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"role\":\"assistant\","
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\r\n\r\n"
    "event: content_block_start\r\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\r\n\r\n"
    "event: ping\r\n"
    "data: {\"type\": \"ping\"}\r\n\r\n"
    "event: content_block_delta\r\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello, \"}}\r\n\r\n"
    "event: content_block_delta\r\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"w\xC3\xB6rld\"}}\r\n\r\n"
    "event: content_block_stop\r\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\r\n\r\n"
    "event: message_delta\r\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\r\n\r\n"
    "event: message_stop\r\n"
    "data: {\"type\":\"message_stop\"}\r\n\r\n";

// Starts with a comment line that must yield no event, and keeps \" escapes so the tool-call
// arguments decode to the fragment {"path":. It ends with the [DONE] marker, giving four chunk
// events and one done event.
const std::string kOpenAiStream =
    ": OPENROUTER PROCESSING\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
    "{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
    "\"function\":{\"name\":\"Read\",\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}],"
    "\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":3}}\n\n"
    "data: [DONE]\n\n";

// What this parser delivers for each recorded stream. Where its rules differ
// from the browser EventSource rules the recordings were written for, the row
// holds this parser's result: only "\n" ends a line (a lone CR stays in the
// line), data lines are joined with nothing between them, a line without a
// colon is data, "id" and "retry" are ignored, an event named "" keeps that
// name, and a leading byte-order mark makes the field name unknown.
const std::map<std::string, std::vector<Ev>> kRecordedExpectations = {
    {"ep-basic",
     {ev(8, "message", "0", "0"), ev(8, "message", "1", "1"), ev(8, "message", "2", "2"),
      ev(8, "message", "3", "3"), ev(8, "message", "4", "4"), ev(7, "done", "\u2714")}},
    {"ep-multiline", {ev(7, "stock", "YHOO+210"), ev(7, "stock", "GOOG-81881"), ev(7, "done", "\u2714")}},
    {"ep-heartbeats",
     {ev(8, "message", "A"), ev(8, "message", "B"), ev(8, "message", "C"), ev(8, "message", "D"),
      ev(8, "message", "E"), ev(7, "done", "\u2714")}},
    // Every CR stays inside one long line that only the LF of the last chunk ends.
    {"ep-cr", {ev(8, "message", "dog\rdata: bark\r\rdata: cat\rdata: meow\r\revent: done\u2714")}},
    {"ep-lf", {ev(8, "message", "cowmoo"), ev(8, "message", "horseneigh"), ev(7, "done", "\u2714")}},
    {"ep-crlf", {ev(8, "message", "sheepbleat"), ev(8, "message", "pigoink"), ev(7, "done", "\u2714")}},
    {"ep-comments",
     {ev(8, "message", "First"), ev(8, "message", "Second"), ev(8, "message", "Third"),
      ev(8, "message", "Fourth"), ev(7, "done", "\u2714")}},
    // "data:3" and "data:fail" sit behind a CR on comment lines; "data:5" is never ended.
    {"ep-mixed-comments", {ev(8, "message", std::string("1\r\r:\0" "2", 6)), ev(8, "message", "4", "4")}},
    {"ep-empty-event", {ev(7, "", "Hello 1"), ev(7, "", ""), ev(7, "done", "\u2714")}},
    {"ep-data-field", {ev(8, "message", "datadata"), ev(8, "message", "test"), ev(7, "done", "\u2714")}},
    {"ep-unknown-fields", {ev(8, "message", "abc datadatajustsometext123"), ev(7, "done", "\u2714")}},
    {"ep-cr-split-chunks", {ev(8, "message", "ABC")}},
    {"ep-id-null", {ev(8, "message", "hello")}},
    {"ep-bom", {ev(8, "message", "bomless 3"), ev(7, "done", "\u2714")}},
    {"ep-multibyte-empty-lines",
     {ev(8, "message", "\u6211\u73fe\u5728\u90fd\u770b\u5be6\u6cc1\u4e0d\u73a9\u904a\u6232"),
      ev(7, "done", "\u2714")}},
    {"ep-invalid-retry", {ev(8, "message", "x")}},
    {"wpt-field-data", {ev(8, "message", "datadata"), ev(8, "message", "test")}},
    {"wpt-data-before-final-empty-line", {ev(8, "message", "test1")}},
};

// One recorded stream: its id keys kRecordedExpectations, and its chunks are fed in the recorded
// order.
struct RecordedCase {
    std::string id;
    std::vector<std::string> chunks;
};

// The recorded streams, or an empty list with the reason in *why.
std::vector<RecordedCase> load_recorded(std::string *why) {
    std::string path = std::string(VORNIX_TESTDATA_DIR) + "/sse/cases.json";
    std::string text = read_text_file(path);
    // Passing false turns exceptions off, so bad JSON yields a discarded value that the check
    // below catches instead of a throw.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("cases") || !doc["cases"].is_array()) {
        *why = "no readable recorded streams at " + path;
        return {};
    }
    std::vector<RecordedCase> out;
    for (const Json &c : doc["cases"]) {
        // Malformed entries are skipped silently and non-string chunks are dropped. The first test
        // then reports a skipped entry as an expectation row whose id was not seen.
        if (!c.is_object() || !c.contains("id") || !c["id"].is_string() || !c.contains("chunks") ||
            !c["chunks"].is_array())
            continue;
        RecordedCase rc;
        rc.id = c["id"].get<std::string>();
        for (const Json &chunk : c["chunks"])
            if (chunk.is_string())
                rc.chunks.push_back(chunk.get<std::string>());
        out.push_back(std::move(rc));
    }
    return out;
}

// Rebuilds the single byte string that the split test cuts afresh, ignoring the recorded chunk
// boundaries.
std::string join(const std::vector<std::string> &chunks) {
    std::string s;
    for (const std::string &c : chunks)
        s += c;
    return s;
}

// Every recorded stream must have a row and every row must match a recorded stream, so adding or
// removing a case on only one side fails here.
TEST(SseParserRecorded, RecordedStreamsGiveTheDocumentedEvents) {
    std::string why;
    std::vector<RecordedCase> cases = load_recorded(&why);
    // The streams are part of the repository (tests/data/sse): missing is a fault.
    ASSERT_FALSE(cases.empty()) << why;
    std::set<std::string> seen;
    for (const RecordedCase &c : cases) {
        SCOPED_TRACE(c.id);
        seen.insert(c.id);
        auto it = kRecordedExpectations.find(c.id);
        // Stops at the first stream with no row, since there is nothing to compare it with.
        ASSERT_NE(it, kRecordedExpectations.end()) << "a recorded stream has no expectation row";
        EXPECT_EQ(parse_chunks(c.chunks), it->second);
    }
    // The reverse check, which catches a row whose stream is no longer loaded.
    for (const auto &[id, events] : kRecordedExpectations)
        EXPECT_TRUE(seen.count(id)) << id << " is no longer among the recorded streams";
}

// However the network cuts a stream, the same events come out: every split
// into two chunks, and one byte per chunk.
TEST(SseParserRecorded, EverySplitOfAStreamGivesTheSameEvents) {
    // Nothing is asserted on the load here: if it fails, only the two inline streams are checked,
    // and the first test reports the failure.
    std::string why;
    std::vector<RecordedCase> cases = load_recorded(&why);
    std::vector<std::pair<std::string, std::string>> streams;
    for (const RecordedCase &c : cases)
        streams.emplace_back(c.id, join(c.chunks));
    streams.emplace_back("anthropic", kAnthropicStream);
    streams.emplace_back("openai", kOpenAiStream);
    for (const auto &[id, whole] : streams) {
        SCOPED_TRACE(id);
        std::vector<Ev> reference = parse_all(whole);
        // A stream that yields no events would make every split trivially equal, so it is refused.
        ASSERT_FALSE(reference.empty());
        // cut runs up to whole.size() inclusive, which covers an empty first chunk and an empty
        // second chunk. process_data must therefore accept a zero-length chunk. The total work is
        // quadratic in stream length.
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            std::vector<Ev> got = parse_chunks({whole.substr(0, cut), whole.substr(cut)});
            ASSERT_EQ(got, reference) << "split at byte " << cut;
        }
        // One byte per chunk puts every CR, LF and multi-byte UTF-8 sequence across a chunk
        // boundary.
        std::vector<std::string> bytes;
        for (char c : whole)
            bytes.emplace_back(1, c);
        EXPECT_EQ(parse_chunks(bytes), reference) << "one byte per chunk";
    }
}

TEST(SseParser, LineEndsFieldsAndDispatch) {
    // The type numbers follow the name table in ClassificationAndTypeNames: 2 content_block_delta,
    // 5 message_stop, 6 error, 7 ping, 8 the chunk type, 9 the done type. An unnamed event reports
    // the name "message". The json column is set only where the data parses as JSON, so "x", "a\r"
    // and "[DONE]" have none. In the error body, "{", "  }" and "}" have no colon and are data,
    // while the quoted-key lines are unknown fields, giving "{" + "  }" + "}" = "{  }}".
    const StreamCase cases[] = {
        {"LF, unnamed JSON object", "data: {\"a\":1}\n\n", {ev(8, "message", "{\"a\":1}", "{\"a\":1}")}},
        {"CRLF, named delta", "event: content_block_delta\r\ndata: {\"i\":0}\r\n\r\n",
         {ev(2, "content_block_delta", "{\"i\":0}", "{\"i\":0}")}},
        {"LF and CRLF mixed in one event", "event: message_stop\r\ndata: {}\n\r\n", {ev(5, "message_stop", "{}", "{}")}},
        {"lone CR is not a line end", "data: a\rdata: b\n\n", {ev(8, "message", "a\rdata: b")}},
        {"only one CR is taken from a line end", "data: a\r\r\n\n", {ev(8, "message", "a\r")}},
        {"a line that is a single CR ends the event", "data: {}\n\r\r\ndata: 2\n\n",
         {ev(8, "message", "{}", "{}"), ev(8, "message", "2", "2")}},
        {"comments ignored", ": ping\n:\ndata: x\n: between\n\n", {ev(8, "message", "x")}},
        {"no blank after the colon", "data:{\"v\":1}\n\n", {ev(8, "message", "{\"v\":1}", "{\"v\":1}")}},
        {"two blanks keep one", "data:  x\n\n", {ev(8, "message", " x")}},
        {"event name loses one blank too", "event:  ping\ndata: 1\n\n", {ev(7, " ping", "1", "1")}},
        {"data lines joined with no separator", "data: {\"a\":\ndata: 1}\n\n",
         {ev(8, "message", "{\"a\":1}", "{\"a\":1}")}},
        {"blank lines between events are harmless", "\n\n\ndata: 1\n\n\n\ndata: 2\n\n\n",
         {ev(8, "message", "1", "1"), ev(8, "message", "2", "2")}},
        {"a name alone is an event", "event: ping\n\n", {ev(7, "ping", "")}},
        {"the last event line wins", "event: ping\nevent: message_stop\ndata: {}\n\n",
         {ev(5, "message_stop", "{}", "{}")}},
        {"name and data reset after each event", "event: error\ndata: {}\n\ndata: {}\n\n",
         {ev(6, "error", "{}", "{}"), ev(8, "message", "{}", "{}")}},
        {"id, retry and unknown fields ignored", "id: 7\nretry: 10\nfoo: bar\ndata: 1\n\n",
         {ev(8, "message", "1", "1")}},
        {"[DONE] has no JSON", "data: [DONE]\n\n", {ev(9, "message", "[DONE]")}},
        {"dotted name is a ping", "event: response.output_text.delta\ndata: {\"d\":1}\n\n",
         {ev(7, "response.output_text.delta", "{\"d\":1}", "{\"d\":1}")}},
        {"dotted name with [DONE] is done", "event: response.completed\ndata: [DONE]\n\n",
         {ev(9, "response.completed", "[DONE]")}},
        {"known name wins over [DONE]", "event: ping\ndata: [DONE]\n\n", {ev(7, "ping", "[DONE]")}},
        // A JSON error body sent in place of a stream: colon-free lines are data,
        // "key": lines are unknown fields.
        {"JSON error body", "{\n  \"error\": {\n    \"message\": \"overloaded\"\n  }\n}\n\n",
         {ev(8, "message", "{  }}")}},
        {"unterminated last event delivers nothing", "data: 1\n\ndata: tail", {ev(8, "message", "1", "1")}},
        {"event without its empty line delivers nothing", "data: 1\n", {}},
    };
    // For "data: a\r\r\n" only the CR next to the LF is removed, leaving "a\r". The row with
    // "\r\r\n" expects that line to end the first event rather than join its data, so two events
    // come out.
    for (const StreamCase &c : cases)
        EXPECT_EQ(parse_all(c.input), c.events) << c.name;
}

// The rows show the rules of sse_event_name_to_type. An exact known name wins whatever the data.
// Otherwise, data exactly "[DONE]" gives the done type, named or not. Otherwise, an unnamed event
// with non-empty data is a chunk, while a named one, or one with null or empty data, is a ping.
// The "[DONE] " row shows the marker is matched exactly.
TEST(SseParser, ClassificationAndTypeNames) {
    struct Row {
        const char *name;
        const char *data;
        SseEventType type;
    } rows[] = {
        {"message_start", "{}", SSE_EVENT_MESSAGE_START},
        {"content_block_start", nullptr, SSE_EVENT_CONTENT_BLOCK_START},
        {"content_block_delta", "", SSE_EVENT_CONTENT_BLOCK_DELTA},
        {"content_block_stop", "{}", SSE_EVENT_CONTENT_BLOCK_STOP},
        {"message_delta", "{}", SSE_EVENT_MESSAGE_DELTA},
        {"message_stop", "[DONE]", SSE_EVENT_MESSAGE_STOP},
        {"error", "{}", SSE_EVENT_ERROR},
        {"ping", "{}", SSE_EVENT_PING},
        {"Message_start", "{}", SSE_EVENT_PING},  // compared exactly
        {"x", nullptr, SSE_EVENT_PING},
        {"x", "[DONE]", SSE_EVENT_OPENAI_DONE},
        {nullptr, nullptr, SSE_EVENT_PING},
        {nullptr, "[DONE]", SSE_EVENT_OPENAI_DONE},
        {nullptr, "[DONE] ", SSE_EVENT_OPENAI_CHUNK},
        {nullptr, "{}", SSE_EVENT_OPENAI_CHUNK},
        {nullptr, "", SSE_EVENT_PING},
    };
    for (const Row &r : rows)
        EXPECT_EQ(sse_event_name_to_type(r.name, r.data), r.type)
            << (r.name ? r.name : "<none>") << " / " << (r.data ? r.data : "<none>");

    // The index into this array is the numeric type used by the ev() rows throughout the file.
    const char *names[] = {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
                           "message_delta", "message_stop",        "error",               "ping",
                           "openai_chunk",  "openai_done"};
    for (int t = 0; t < 10; ++t)
        EXPECT_STREQ(sse_event_type_to_name(t), names[t]);
    // Values just outside the range on either side both give "unknown".
    EXPECT_STREQ(sse_event_type_to_name(-1), "unknown");
    EXPECT_STREQ(sse_event_type_to_name(10), "unknown");
}

TEST(SseParser, AnthropicStreamEventsInOrder) {
    std::vector<Ev> got = parse_all(kAnthropicStream);
    std::vector<int> types;
    std::string text;
    for (const Ev &e : got) {
        types.push_back(e.type);
        // Every event in this stream has a known name, so the reported name equals its type's
        // name.
        EXPECT_EQ(e.name, sse_event_type_to_name(e.type));
        // All eight data lines parse as JSON, including the ping whose object has a space after
        // the colon.
        ASSERT_TRUE(e.json) << e;
        Json j = Json::parse(*e.json, nullptr, false);
        // The delta texts of the two events are joined in order. The second holds non-ASCII bytes,
        // which checks that dump left them unescaped.
        if (e.type == SSE_EVENT_CONTENT_BLOCK_DELTA)
            text += j["delta"]["text"].get<std::string>();
    }
    // The ping (7) sits between content_block_start and the two deltas, as it does in the stream.
    EXPECT_EQ(types, (std::vector<int>{0, 1, 7, 2, 2, 3, 4, 5}));
    EXPECT_EQ(text, "Hello, w\xC3\xB6rld");
    ASSERT_FALSE(got.empty());
    // The first event's JSON keeps the nested message object.
    EXPECT_EQ(Json::parse(*got[0].json)["message"]["id"], "msg_01");
}

TEST(SseParser, OpenAiStreamChunksThenDone) {
    std::vector<Ev> got = parse_all(kOpenAiStream);
    // The leading comment line yields no event, which leaves four chunks and the done marker.
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].type, SSE_EVENT_OPENAI_CHUNK);
        EXPECT_EQ(got[i].name, "message");
        ASSERT_TRUE(got[i].json);
    }
    EXPECT_EQ(Json::parse(*got[1].json)["choices"][0]["delta"]["content"], "Hi");
    // arguments stays a plain string value of the outer object even though it holds an incomplete
    // JSON fragment.
    EXPECT_EQ(Json::parse(*got[2].json)["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"],
              "{\"path\":");
    EXPECT_EQ(got[4], ev(SSE_EVENT_OPENAI_DONE, "message", "[DONE]"));
}

// An event far larger than one network read: a 1 MB data line in 16 KB reads,
// twice in a row so the second reuses the parser's buffers.
TEST(SseParser, EventLargerThanOneRead) {
    // Marks every 997th byte with a letter from b to u (i % 20). For example, position 0 gets 'b'
    // and position 997 gets 's'. A dropped, duplicated or reordered piece of the buffer therefore
    // changes the payload.
    std::string payload(1 << 20, 'a');
    for (size_t i = 0; i < payload.size(); i += 997)
        payload[i] = static_cast<char>('b' + i % 20);
    std::string event = "data: {\"text\":\"" + payload + "\"}\n\n";
    std::string stream = event + event;
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    const size_t kRead = 16 * 1024;
    for (size_t off = 0; off < stream.size(); off += kRead) {
        size_t n = std::min(kRead, stream.size() - off);
        ASSERT_EQ(sse_parser_process_data(p.get(), stream.data() + off, n), 0);
        // Only reads that end before the first event's last byte are checked. That byte is the LF
        // of its blank line, so up to it nothing may be delivered.
        if (off + n < event.size()) {
            EXPECT_TRUE(rec.events.empty()) << "delivered before its empty line";
        }
    }
    // Both events arrive, the second after the parser has already handled one 1 MB event.
    ASSERT_EQ(rec.events.size(), 2u);
    for (const Ev &e : rec.events) {
        ASSERT_TRUE(e.json);
        EXPECT_EQ(Json::parse(*e.json)["text"], payload);
    }
}

// Byte-at-a-time feeding of a 1 MB line, and 5 MB of comments in one read.
// A parser that rescans or shifts its whole buffer per line or per read takes
// minutes on these and runs into the test time-out; speed itself is measured
// in the stream benchmark, not here.
TEST(SseParser, LongLinesAndManyLinesStayLinear) {
    // The quotes make the value a JSON string of (1 << 20) + 2 bytes, which is the size checked
    // below.
    std::string line = "data: \"" + std::string(1 << 20, 'z') + "\"\n\n";
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    // One call per byte means about a million calls, each adding one byte to the open line.
    for (char c : line)
        ASSERT_EQ(sse_parser_process_data(p.get(), &c, 1), 0);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].data.size(), (1u << 20) + 2);

    // 5 MB of keep-alive comments and one event, in a single read.
    std::string many;
    // Each ":\n" is a two-byte comment line, so about 2.6 million of them precede the single
    // event.
    while (many.size() < 5 * 1024 * 1024)
        many += ":\n";
    many += "data: {\"end\":true}\n\n";
    Recorder rec2;
    SseParserPtr p2 = sse_parser_create(record_event, &rec2);
    ASSERT_NE(p2, nullptr);
    ASSERT_EQ(sse_parser_process_data(p2.get(), many.data(), many.size()), 0);
    EXPECT_EQ(rec2.events, (std::vector<Ev>{ev(8, "message", "{\"end\":true}", "{\"end\":true}")}));
}

TEST(SseParser, CallbackAbortStopsTheStream) {
    Recorder rec;
    // The second event's callback returns 42, process_data hands that value back, and the third
    // event in the same read is not delivered.
    rec.stop_at = 1;
    rec.stop_value = 42;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    std::string stream = "data: 1\n\ndata: 2\n\ndata: 3\n\n";
    EXPECT_EQ(sse_parser_process_data(p.get(), stream.data(), stream.size()), 42);
    EXPECT_TRUE(sse_parser_aborted(p.get()));
    EXPECT_EQ(rec.events.size(), 2u) << "the event after the abort was delivered";

    std::string more = "data: 4\n\n";
    // After an abort, input that would dispatch an event returns -1 and runs no callback.
    EXPECT_EQ(sse_parser_process_data(p.get(), more.data(), more.size()), -1);
    // A line that only adds data still returns 0; the empty line that would dispatch returns -1.
    EXPECT_EQ(sse_parser_process_line(p.get(), "data: 5", 7), 0);
    EXPECT_EQ(sse_parser_process_line(p.get(), "", 0), -1);
    EXPECT_EQ(rec.events.size(), 2u) << "a callback ran after the abort";
    EXPECT_TRUE(sse_parser_aborted(p.get()));
}

TEST(SseParser, DirectLinesNoCallbackAndBadArguments) {
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    // 20 and 8 are the exact lengths of these literals; lines are passed without a terminator.
    EXPECT_EQ(sse_parser_process_line(p.get(), "event: message_delta", 20), 0);
    EXPECT_EQ(sse_parser_process_line(p.get(), "data: {}", 8), 0);
    EXPECT_TRUE(rec.events.empty());
    // A line holding only a CR counts as the empty line and dispatches the gathered event.
    EXPECT_EQ(sse_parser_process_line(p.get(), "\r", 1), 0);
    EXPECT_EQ(rec.events, (std::vector<Ev>{ev(4, "message_delta", "{}", "{}")}));

    // Without a callback events are gathered and dropped, never a failure.
    SseParserPtr quiet = sse_parser_create(nullptr, nullptr);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(sse_parser_process_data(quiet.get(), kOpenAiStream.data(), kOpenAiStream.size()), 0);
    EXPECT_FALSE(sse_parser_aborted(quiet.get()));

    // A null parser is refused.
    EXPECT_EQ(sse_parser_process_data(nullptr, "data: 1\n\n", 9), -1);
    // A null data pointer is refused even with length 0, while an empty non-null buffer is
    // accepted.
    EXPECT_EQ(sse_parser_process_data(p.get(), nullptr, 0), -1);
    EXPECT_EQ(sse_parser_process_data(p.get(), "", 0), 0);
    EXPECT_EQ(sse_parser_process_line(nullptr, "", 0), -1);
    EXPECT_EQ(sse_parser_process_line(p.get(), nullptr, 0), -1);
    // The null-parser forms of the other calls: set_max_bytes fails, aborted reports false, and
    // free must simply return.
    EXPECT_EQ(sse_parser_set_max_bytes(nullptr, 10), -1);
    EXPECT_FALSE(sse_parser_aborted(nullptr));
    sse_parser_free(nullptr);
    // None of the calls after the first event reached rec.
    EXPECT_EQ(rec.events.size(), 1u);
}

// Points the logger at a file in a fresh temporary directory for each test, so log checks see only
// that test's records.
class SseParserLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Closes any logger left open by earlier code before initialising it on the new path.
        log_shutdown();
        ASSERT_EQ(log_init_with_path(dir.file("vornix.log").c_str()), 0);
    }
    void TearDown() override { log_shutdown(); }
    std::string log_text() {
        // Flushes first so that buffered records are in the file before it is read.
        log_flush();
        return read_text_file(dir.file("vornix.log"));
    }
    TempDir dir;
};

// Data that is not JSON still reaches the callback; the failure goes to the
// log, cut short, and nothing goes to the terminal.
TEST_F(SseParserLogTest, NonJsonDataIsDeliveredAndLoggedNotPrinted) {
    // Repeats a sixteen-byte phrase until it reaches at least 5000 bytes: 313 copies, 5008 bytes.
    // That count must appear in the log record.
    std::string long_data;
    while (long_data.size() < 5000)
        long_data += "not json at all ";
    std::string stream = "data: {broken\n\ndata: " + long_data + "\n\n";
    std::vector<Ev> got;
    std::string out, err;
    {
        FdCapture cap_out(1);
        FdCapture cap_err(2);
        got = parse_all(stream);
        out = cap_out.text();
        err = cap_err.text();
    }
    // Both non-JSON payloads are still delivered, each without JSON.
    EXPECT_EQ(got, (std::vector<Ev>{ev(8, "message", "{broken"), ev(8, "message", long_data)}));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");

    std::string log = log_text();
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to parse SSE data as JSON: {broken"), std::string::npos) << log;
    size_t at = log.find("Failed to parse SSE data as JSON: not json");
    ASSERT_NE(at, std::string::npos) << log;
    // The record runs to the end of its line. Staying under 600 characters shows the 5008 bytes
    // were cut, and it must still state the full size.
    std::string record = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(record.size(), 600u) << "the raw data was not cut";
    EXPECT_NE(record.find(std::to_string(long_data.size()) + " bytes"), std::string::npos) << record;
}

TEST_F(SseParserLogTest, LineOverTheCapStopsTheStream) {
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(sse_parser_set_max_bytes(p.get(), 1024), 0);

    // A line of exactly the cap is fine.
    std::string fits = "data: \"" + std::string(1024 - 8, 'a') + "\"\n\n";
    // The line is 7 + 1016 + 1 = 1024 bytes before its LF. It is split at byte 600 so that it
    // crosses two reads.
    ASSERT_EQ(sse_parser_process_data(p.get(), fits.data(), 600), 0);
    ASSERT_EQ(sse_parser_process_data(p.get(), fits.data() + 600, fits.size() - 600), 0);
    ASSERT_EQ(rec.events.size(), 1u);

    // A line that never ends is refused once it passes the cap.
    std::string endless(700, 'x');
    // The first 700 bytes stay under the cap; the second read takes the open line to 1400 and is
    // refused.
    EXPECT_EQ(sse_parser_process_data(p.get(), endless.data(), endless.size()), 0);
    EXPECT_EQ(sse_parser_process_data(p.get(), endless.data(), endless.size()), -1);
    EXPECT_TRUE(sse_parser_aborted(p.get()));
    std::string next = "\n\ndata: 1\n\n";
    // After the abort, even the line end and a new event are refused, and no further event is
    // delivered.
    EXPECT_EQ(sse_parser_process_data(p.get(), next.data(), next.size()), -1);
    EXPECT_EQ(rec.events.size(), 1u);

    // Also when the whole over-long line arrives in one read.
    Recorder rec2;
    SseParserPtr p2 = sse_parser_create(record_event, &rec2);
    ASSERT_EQ(sse_parser_set_max_bytes(p2.get(), 1024), 0);
    // A 2006-byte line in a single read is refused before any event is delivered.
    std::string big = "data: " + std::string(2000, 'y') + "\n\n";
    EXPECT_EQ(sse_parser_process_data(p2.get(), big.data(), big.size()), -1);
    EXPECT_TRUE(rec2.events.empty());

    // And when one read ends with more than the cap of an unfinished line.
    Recorder rec3;
    SseParserPtr p3 = sse_parser_create(record_event, &rec3);
    ASSERT_EQ(sse_parser_set_max_bytes(p3.get(), 1024), 0);
    // The first event is dispatched before the tail. The 1025 unfinished bytes are one over the
    // cap, so the refusal comes at the end of the read.
    std::string open_tail = "data: 1\n\n" + std::string(1025, 'w');
    EXPECT_EQ(sse_parser_process_data(p3.get(), open_tail.data(), open_tail.size()), -1);
    EXPECT_TRUE(sse_parser_aborted(p3.get()));
    EXPECT_EQ(rec3.events, (std::vector<Ev>{ev(8, "message", "1", "1")}));

    // All three refusals write to the same log file at error level.
    std::string log = log_text();
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("Event-stream line exceeds the cap of 1024 bytes"), std::string::npos) << log;
}

TEST_F(SseParserLogTest, EventDataOverTheCapStopsTheStream) {
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(sse_parser_set_max_bytes(p.get(), 1024), 0);
    // Short lines, each well under the cap, that add up past it in one event.
    std::string line = "data: " + std::string(400, 'd') + "\n";
    EXPECT_EQ(sse_parser_process_data(p.get(), line.data(), line.size()), 0);
    EXPECT_EQ(sse_parser_process_data(p.get(), line.data(), line.size()), 0);
    // The third line brings the gathered data to 1200 bytes, past the 1024 cap, while each line
    // alone stays under it.
    EXPECT_EQ(sse_parser_process_data(p.get(), line.data(), line.size()), -1);
    EXPECT_TRUE(sse_parser_aborted(p.get()));
    EXPECT_EQ(sse_parser_process_data(p.get(), "\n", 1), 0) << "nothing gathered is left to deliver";
    EXPECT_TRUE(rec.events.empty());
    std::string log = log_text();
    EXPECT_NE(log.find("Event data exceeds the cap of 1024 bytes"), std::string::npos) << log;
}

// The cap a parser has without being told: the client's body cap.
TEST_F(SseParserLogTest, DefaultCapIsTheBodyCap) {
    // The two constants must be equal.
    EXPECT_EQ(SSE_PARSER_DEFAULT_MAX_BYTES, HTTP_DEFAULT_MAX_BODY_BYTES);
    Recorder rec;
    SseParserPtr p = sse_parser_create(record_event, &rec);
    ASSERT_NE(p, nullptr);
    std::string chunk(1 << 20, 'q');
    size_t fed = 0;
    // Feeds one open line of 'q' in 1 MiB chunks while the total stays within the cap, then a
    // single extra byte must be refused. That byte exceeds the cap only if the loop filled it
    // exactly, so the test assumes the body cap is a whole number of MiB.
    while (fed + chunk.size() <= HTTP_DEFAULT_MAX_BODY_BYTES) {
        ASSERT_EQ(sse_parser_process_data(p.get(), chunk.data(), chunk.size()), 0) << fed;
        fed += chunk.size();
    }
    EXPECT_EQ(sse_parser_process_data(p.get(), "q", 1), -1);
    EXPECT_TRUE(sse_parser_aborted(p.get()));
}

}  // namespace
