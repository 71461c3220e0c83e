// The scripted model server that provider and agent tests lean on: if its
// replies or faults are wrong, every test built on it proves nothing. Talks to
// it over plain libcurl so it is checked independently of Vornix's own client.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <curl/curl.h>

#include "support/model_server.hpp"

namespace {

// Outcome of one request: code is the libcurl transport result, and status is the HTTP code of
// whatever response arrived, which stays 0 if none did.
struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;  // raw header block, lower-cased
    std::string body;
};

// Used both as the body and as the header callback. It appends each piece to the std::string
// passed as user data; returning the full byte count tells libcurl that everything was taken, and
// any other count would abort the transfer.
size_t append_to(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// Sends a POST when body is given and a GET otherwise. It runs a fresh easy handle for each call,
// so no connection or state carries over between requests.
HttpResult http(const std::string &url, const std::string *body, const std::vector<std::string> &headers = {}) {
    HttpResult r;
    CURL *h = curl_easy_init();
    if (!h) {
        r.code = CURLE_FAILED_INIT;
        return r;
    }
    curl_slist *list = nullptr;
    for (const std::string &line : headers)
        list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // No proxy for any host, so a proxy set in the environment cannot intercept requests to the
    // local server.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    // Keeps libcurl from using signals for its timeout; this is needed because one test issues a
    // request from a second thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append_to);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)body->size());
    }
    r.code = curl_easy_perform(h);
    // The status is read even when the transfer failed, so a truncated reply still shows the 200
    // it started with.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    // Header names and values are lower-cased so that tests can search for fixed strings such as
    // "retry-after: 2\r\n" whatever case the server used.
    for (char &c : r.headers)
        c = (char)tolower((unsigned char)c);
    return r;
}

HttpResult post_json(const std::string &url, const Json &body, const std::vector<std::string> &extra = {}) {
    // Compact output, with invalid UTF-8 replaced rather than thrown on; the record test compares
    // the server's stored body against this same serialization.
    std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::vector<std::string> headers = {"Content-Type: application/json"};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http(url, &text, headers);
}

// The "data:" payloads of an event stream, in order.
std::vector<std::string> sse_data(const std::string &stream) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t end = stream.find('\n', pos);
        if (end == std::string::npos)
            end = stream.size();
        std::string line = stream.substr(pos, end - pos);
        if (line.rfind("data: ", 0) == 0)
            out.push_back(line.substr(6));
        // Skips past the newline; when the last line has none, end equals the size and the loop
        // stops. For example, "data: a\n\ndata: [DONE]\n" yields {"a", "[DONE]"}, and the blank
        // separator line is ignored.
        pos = end + 1;
    }
    return out;
}

// Parsing without exceptions returns a discarded value on bad input, so callers test is_object()
// instead of catching; the "[DONE]" marker parses to a non-object this way.
Json parse(const std::string &text) { return Json::parse(text, nullptr, false); }

const Json kChatRequest = {{"model", "test-model"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};

// The base chat request with streaming on; include_usage adds stream_options asking for a final
// usage chunk.
Json stream_request(bool include_usage) {
    Json req = kChatRequest;
    req["stream"] = true;
    if (include_usage)
        req["stream_options"] = {{"include_usage", true}};
    return req;
}

// Skips every test when python3 is missing; each test gets a new server, so no script or recorded
// request carries over from one test to the next.
class ModelServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (ModelServer::python3_path().empty())
            GTEST_SKIP() << "python3 not found on PATH; the model server needs it";
        server = std::make_unique<ModelServer>();
        ASSERT_TRUE(server->ok()) << server->error();
    }
    void load(const Json &script) { ASSERT_EQ(server->load_script(script), 0) << server->error(); }

    std::unique_ptr<ModelServer> server;
};

// Almost-JSON on purpose: a trailing comma the client's repair must handle.
const char *const kReadArgs = "{\"path\": \"src/main.cpp\", \"limit\": 40,}";
const char *const kBashArgs = "{\"command\": \"ls -la /tmp\"}";

// A turn with text, reasoning, two tool calls and usage at once; the tests expect it to end with
// finish_reason "tool_calls" and to reproduce each field exactly.
const Json kFullTurn = {
    {"text", "Here is the file you asked for."},
    {"reasoning", "The user wants the file read first."},
    {"tool_calls", Json::array({{{"id", "call_1"}, {"name", "Read"}, {"arguments", kReadArgs}},
                                {{"id", "call_2"}, {"name", "Bash"}, {"arguments", kBashArgs}}})},
    {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}, {"total_tokens", 150}}}};

}  // namespace

TEST_F(ModelServerTest, PlainReplyHasChatCompletionShape) {
    load(Json::array({kFullTurn}));
    HttpResult r = post_json(server->chat_url(), kChatRequest);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("content-type: application/json"), std::string::npos);
    Json doc = parse(r.body);
    ASSERT_TRUE(doc.is_object()) << r.body;
    EXPECT_EQ(doc["object"], "chat.completion");
    EXPECT_EQ(doc["model"], "test-model");
    const Json &choice = doc["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    const Json &msg = choice["message"];
    EXPECT_EQ(msg["role"], "assistant");
    EXPECT_EQ(msg["content"], kFullTurn["text"]);
    EXPECT_EQ(msg["reasoning_content"], kFullTurn["reasoning"]);
    ASSERT_EQ(msg["tool_calls"].size(), 2u);
    EXPECT_EQ(msg["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(msg["tool_calls"][0]["type"], "function");
    EXPECT_EQ(msg["tool_calls"][0]["function"]["name"], "Read");
    EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], kReadArgs);  // raw string, unrepaired
    EXPECT_EQ(msg["tool_calls"][1]["function"]["arguments"], kBashArgs);
    EXPECT_EQ(doc["usage"], kFullTurn["usage"]);
}

// Rebuilds the whole turn from the stream deltas and checks that text and each call's arguments
// arrived split over several chunks, not just that the joined result matches.
TEST_F(ModelServerTest, StreamSplitsEverythingAndReassembles) {
    load(Json::array({kFullTurn}));
    HttpResult r = post_json(server->chat_url(), stream_request(true));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("content-type: text/event-stream"), std::string::npos);
    std::vector<std::string> data = sse_data(r.body);
    ASSERT_GE(data.size(), 4u);
    EXPECT_EQ(data.back(), "[DONE]");

    std::string text, reasoning, finish;
    int text_deltas = 0;
    std::vector<Json> calls(2, Json::object());
    std::vector<int> arg_fragments(2, 0);
    std::vector<Json> chunks;
    // Stops one short of the end, so the final "[DONE]" payload is never parsed as a chunk.
    for (size_t i = 0; i + 1 < data.size(); i++) {
        Json chunk = parse(data[i]);
        ASSERT_TRUE(chunk.is_object()) << data[i];
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        chunks.push_back(chunk);
    }
    EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant");
    // Usage arrives alone in the last chunk, after finish_reason.
    const Json &last = chunks.back();
    EXPECT_TRUE(last["choices"].is_array() && last["choices"].empty());
    EXPECT_EQ(last["usage"], kFullTurn["usage"]);
    // Leaves out the usage-only last chunk, which has no choice to inspect.
    for (size_t i = 0; i + 1 < chunks.size(); i++) {
        const Json &chunk = chunks[i];
        EXPECT_TRUE(chunk["usage"].is_null());
        ASSERT_EQ(chunk["choices"].size(), 1u);
        const Json &choice = chunk["choices"][0];
        // The check runs before finish is set from this chunk, so it fails only for a chunk that
        // arrives after the one carrying finish_reason.
        EXPECT_TRUE(finish.empty()) << "a chunk followed finish_reason: " << chunk.dump();
        if (choice["finish_reason"].is_string())
            finish = choice["finish_reason"].get<std::string>();
        const Json &delta = choice["delta"];
        // Empty content strings are not counted, so text_deltas counts only real pieces of text;
        // the later check for more than one proves the text was split.
        if (delta.contains("content") && delta["content"].is_string() && !delta["content"].get<std::string>().empty()) {
            text += delta["content"].get<std::string>();
            text_deltas++;
        }
        if (delta.contains("reasoning_content"))
            reasoning += delta["reasoning_content"].get<std::string>();
        if (!delta.contains("tool_calls"))
            continue;
        for (const Json &frag : delta["tool_calls"]) {
            size_t index = frag["index"].get<size_t>();
            ASSERT_LT(index, calls.size());
            Json &call = calls[index];
            if (call.empty()) {  // the first fragment names the call
                ASSERT_TRUE(frag.contains("id")) << frag.dump();
                call = {{"id", frag["id"]}, {"name", frag["function"]["name"]}, {"arguments", ""}};
            } else {
                EXPECT_FALSE(frag.contains("id"));
                arg_fragments[index]++;
            }
            // The first fragment's arguments are appended as well, so the joined string holds
            // every piece. arg_fragments counts only the fragments after the naming one, so the
            // later check for more than one needs at least three fragments in all.
            call["arguments"] = call["arguments"].get<std::string>() + frag["function"]["arguments"].get<std::string>();
        }
    }
    EXPECT_GT(text_deltas, 1);
    EXPECT_EQ(text, kFullTurn["text"]);
    EXPECT_EQ(reasoning, kFullTurn["reasoning"]);
    EXPECT_EQ(finish, "tool_calls");
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(calls[i]["id"], kFullTurn["tool_calls"][i]["id"]);
        EXPECT_EQ(calls[i]["name"], kFullTurn["tool_calls"][i]["name"]);
        EXPECT_EQ(calls[i]["arguments"], kFullTurn["tool_calls"][i]["arguments"]);
        EXPECT_GT(arg_fragments[i], 1) << "arguments of call " << i << " came in one piece";
    }
}

// In each case the stream ending depends on the request and on the turn. Usage appears only when
// it is asked for or forced by usage_in_stream, and the no_done fault drops the closing marker
// while the transfer still ends cleanly.
TEST_F(ModelServerTest, StreamEndingsFollowRequestAndScript) {
    struct Case {
        const char *name;
        Json turn;
        bool include_usage;
        bool want_usage;
        bool want_done;
    };
    const Case cases[] = {
        {"usage only when asked for", {{"text", "hello"}}, false, false, true},
        {"usage forced by the turn", {{"text", "hello"}, {"usage_in_stream", true}}, false, true, true},
        {"no [DONE]", {{"text", "hello"}, {"fault", {{"no_done", true}}}}, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(Json::array({c.turn}));
        HttpResult r = post_json(server->chat_url(), stream_request(c.include_usage));
        ASSERT_EQ(r.code, CURLE_OK) << "a clean end is not a transport error";
        std::vector<std::string> data = sse_data(r.body);
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data.back() == "[DONE]", c.want_done);
        bool saw_usage = false;
        for (const std::string &d : data) {
            Json chunk = parse(d);
            // The "[DONE]" payload and any unparsable data are skipped here, since they do not
            // parse to an object.
            if (chunk.is_object() && chunk.contains("usage") && chunk["usage"].is_object())
                saw_usage = true;
        }
        EXPECT_EQ(saw_usage, c.want_usage);
    }
}

// For each fault the status, an optional header and a body check are given. The check runs as a
// callback, so each case can test the body in its own way.
TEST_F(ModelServerTest, ErrorFaultsCarryStatusHeadersAndBody) {
    struct Case {
        const char *name;
        Json fault;
        bool stream;
        long status;
        const char *header;                        // expected in the lower-cased header block, or ""
        std::function<void(const std::string &)> check;
    };
    // Builds a body check that expects an error object with the given code and a message string;
    // an ASSERT inside it only ends that callback, not the test.
    auto error_code = [](const char *code) {
        return [code](const std::string &body) {
            Json doc = parse(body);
            ASSERT_TRUE(doc.is_object()) << body;
            EXPECT_EQ(doc["error"]["code"], code) << body;
            EXPECT_TRUE(doc["error"]["message"].is_string());
        };
    };
    // retry_after is given once as a string and once as a number, and both must come out as the
    // same header text; the 429 case also shows that an error fault wins over a request to stream.
    const Case cases[] = {
        {"429 with Retry-After", {{"status", 429}, {"retry_after", "2"}}, false, 429, "retry-after: 2\r\n",
         error_code("rate_limit_exceeded")},
        {"429 even when a stream was asked", {{"status", 429}, {"retry_after", 7}}, true, 429, "retry-after: 7\r\n",
         error_code("rate_limit_exceeded")},
        {"503 default body", {{"status", 503}}, false, 503, "",
         [](const std::string &body) { EXPECT_EQ(parse(body)["error"]["type"], "server_error") << body; }},
        {"scripted body", {{"status", 400}, {"body", {{"error", {{"message", "bad field"}}}}}}, false, 400, "",
         [](const std::string &body) { EXPECT_EQ(body, "{\"error\":{\"message\":\"bad field\"}}"); }},
        {"context overflow", {{"context_overflow", true}}, false, 400, "",
         [](const std::string &body) {
             Json doc = parse(body);
             EXPECT_EQ(doc["error"]["code"], "context_length_exceeded");
             EXPECT_NE(doc["error"]["message"].get<std::string>().find("maximum context length is 128000 tokens"),
                       std::string::npos);
         }},
        {"raw body", {{"raw_body", "<html>not json"}, {"content_type", "text/html"}}, false, 200,
         "content-type: text/html\r\n", [](const std::string &body) { EXPECT_EQ(body, "<html>not json"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads a one-turn script whose text is never sent, because the fault replaces
        // the reply.
        load(Json::array({{{"text", "unused"}, {"fault", c.fault}}}));
        HttpResult r = post_json(server->chat_url(), c.stream ? stream_request(true) : kChatRequest);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, c.status);
        // The header is checked only for cases that name one.
        if (*c.header) {
            EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
        }
        c.check(r.body);
    }
}

// Loads two turns. The first, streamed, closes after two chunks; the second, plain, closes after
// 10 bytes. Both must show up as transport errors and not as short but complete replies.
TEST_F(ModelServerTest, CloseMidReplyTruncatesTheTransfer) {
    load(Json::array({{{"text", "a long answer that never finishes"}, {"fault", {{"close_after_chunks", 2}}}},
                      {{"text", "a long answer that never finishes"}, {"fault", {{"close_after_chunks", 10}}}}}));
    HttpResult r = post_json(server->chat_url(), stream_request(true));
    EXPECT_NE(r.code, CURLE_OK) << "an unfinished chunked body must be a transport error";
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> data = sse_data(r.body);
    // Exactly the two chunks sent before the close arrive, and neither of them is the closing
    // marker.
    EXPECT_EQ(data.size(), 2u);
    for (const std::string &d : data)
        EXPECT_NE(d, "[DONE]");

    // A plain reply is cut after that many bytes of its announced length.
    r = post_json(server->chat_url(), kChatRequest);
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.body.size(), 10u);
}

// repeat 2 serves the same oversized turn to a plain request and then to a streamed one. In both,
// the body size counts every byte, including the event-stream framing, and the reply must still
// parse.
TEST_F(ModelServerTest, OversizedRepliesHaveExactSizeAndStayWellFormed) {
    const size_t size = 300000;
    load(Json::array({{{"fault", {{"oversized_bytes", size}}}, {"repeat", 2}}}));
    HttpResult plain = post_json(server->chat_url(), kChatRequest);
    ASSERT_EQ(plain.code, CURLE_OK);
    EXPECT_EQ(plain.body.size(), size);
    EXPECT_TRUE(parse(plain.body).is_object());

    HttpResult stream = post_json(server->chat_url(), stream_request(true));
    ASSERT_EQ(stream.code, CURLE_OK);
    EXPECT_EQ(stream.body.size(), size);
    std::vector<std::string> data = sse_data(stream.body);
    ASSERT_GT(data.size(), 2u);
    EXPECT_EQ(data.back(), "[DONE]");
    EXPECT_TRUE(parse(data.front()).is_object());
}

// A 2000 ms stall on the reply must not block the control API. Polling requests() succeeds within
// 1500 ms while the client thread still waits, and the total time of at least 1900 ms shows that
// the stall really happened.
TEST_F(ModelServerTest, StalledStreamDoesNotBlockControlApi) {
    load(Json::array({{{"text", "late"}, {"fault", {{"stall_ms", 2000}}}}}));
    HttpResult stalled;
    auto started = std::chrono::steady_clock::now();
    // The lambda captures by reference; stalled is written only on this thread and is read only
    // after join().
    std::thread client([&] { stalled = post_json(server->chat_url(), stream_request(true)); });

    // The stalled request is recorded before it stalls, and asking for it answers at once.
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
        std::optional<Json> reqs = server->requests();
        ASSERT_TRUE(reqs) << server->error();
        seen = reqs->size() == 1;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    auto finished = std::chrono::steady_clock::now();
    EXPECT_TRUE(seen) << "the control API must answer while a reply stalls";
    EXPECT_GE(finished - started, std::chrono::milliseconds(1900)) << "the stall must really hold the reply";
    ASSERT_EQ(stalled.code, CURLE_OK);
    std::vector<std::string> data = sse_data(stalled.body);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), "[DONE]");
}

// Three requests are sent: a faulted JSON POST with a query string, custom headers and a UTF-8
// body, a POST whose body is not JSON, and a GET of the model list. All three must be recorded in
// order, with method, full path, headers and raw body.
TEST_F(ModelServerTest, RecordsEveryRequestAsReceived) {
    load(Json::array({{{"fault", {{"status", 500}}}}, {{"text", "ok"}, {"repeat", 2}}}));
    Json body = kChatRequest;
    body["messages"][0]["content"] = "caf\xc3\xa9";
    post_json(server->chat_url() + "?api-version=1", body, {"X-Test-Header: abc", "Authorization: Bearer sk-test"});
    std::string not_json = "this is {not json";
    http(server->chat_url(), &not_json, {"Content-Type: text/plain"});
    http(server->base_url() + "/models", nullptr);

    std::optional<Json> reqs = server->requests();
    ASSERT_TRUE(reqs) << server->error();
    ASSERT_EQ(reqs->size(), 3u) << reqs->dump();
    const Json &first = (*reqs)[0];  // the faulted one is recorded too
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["path"], "/v1/chat/completions?api-version=1");
    EXPECT_EQ(first["headers"]["X-Test-Header"], "abc");
    EXPECT_EQ(first["headers"]["Authorization"], "Bearer sk-test");
    EXPECT_EQ(first["headers"]["Content-Type"], "application/json");
    // The stored body must match byte for byte the serialization post_json sent, including the
    // UTF-8 é.
    EXPECT_EQ(first["body"], body.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(first["json"], body);
    const Json &second = (*reqs)[1];
    EXPECT_EQ(second["body"], not_json);
    // The parsed json field is present only when the body parsed; the not-JSON request has the raw
    // body alone.
    EXPECT_FALSE(second.contains("json"));
    EXPECT_EQ((*reqs)[2]["method"], "GET");
    // The recorded path shows that base_url() ends in /v1.
    EXPECT_EQ((*reqs)[2]["path"], "/v1/models");

    // reset() clears the recorded requests.
    ASSERT_EQ(server->reset(), 0) << server->error();
    reqs = server->requests();
    ASSERT_TRUE(reqs);
    EXPECT_TRUE(reqs->empty());
}

// repeat 2 counts as two turns in remaining_turns. Once both are used, even a streaming request
// gets a plain 500 naming the exhausted script, not a normal reply.
TEST_F(ModelServerTest, ExhaustedScriptFailsLoudly) {
    load(Json::array({{{"text", "once"}, {"repeat", 2}}}));
    EXPECT_EQ(server->remaining_turns(), 2);
    for (int i = 0; i < 2; i++) {
        HttpResult r = post_json(server->chat_url(), kChatRequest);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(parse(r.body)["choices"][0]["message"]["content"], "once");
    }
    EXPECT_EQ(server->remaining_turns(), 0);
    HttpResult r = post_json(server->chat_url(), stream_request(true));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("script exhausted"), std::string::npos) << r.body;
}

TEST_F(ModelServerTest, ScriptCarriesModelsAndRejectsTypos) {
    // The object form of a script carries turns and a model list; /models returns the list in the
    // order given.
    load({{"turns", Json::array({{{"text", "x"}}})}, {"models", Json::array({"gpt-test", "other-model"})}});
    HttpResult r = http(server->base_url() + "/models", nullptr);
    Json doc = parse(r.body);
    EXPECT_EQ(doc["object"], "list");
    ASSERT_EQ(doc["data"].size(), 2u) << r.body;
    EXPECT_EQ(doc["data"][1]["id"], "other-model");

    // A misspelt key must not silently turn into a plain reply.
    EXPECT_EQ(server->load_script(Json::array({{{"text", "x"}, {"fault", {{"stal_ms", 10}}}}})), -1);
    EXPECT_NE(server->error().find("stal_ms"), std::string::npos) << server->error();
    // Malformed script text is refused as well; remaining_turns still being 1 shows that neither
    // refused script replaced the loaded one.
    EXPECT_EQ(server->load_script_text("[{"), -1);
    EXPECT_EQ(server->remaining_turns(), 1) << "a refused script leaves the old one in place";
}

// The first server is stopped explicitly: a second stop() fails and ok() turns false. The second
// server is only destroyed. Afterwards, kill(pid, 0) must fail with ESRCH for both, showing that
// each child exited and was reaped.
TEST(ModelServerLifecycle, StopsCleanlyAndLeavesNoChild) {
    if (ModelServer::python3_path().empty())
        GTEST_SKIP() << "python3 not found on PATH; the model server needs it";
    pid_t stopped, dropped;
    {
        ModelServer server;
        ASSERT_TRUE(server.ok()) << server.error();
        stopped = server.pid();
        // Exit status 0 means it shut itself down on SIGTERM instead of being killed.
        EXPECT_EQ(server.stop(), 0);
        EXPECT_FALSE(server.ok());
        EXPECT_EQ(server.stop(), -1);
    }
    {
        ModelServer server;
        ASSERT_TRUE(server.ok()) << server.error();
        dropped = server.pid();
        // Signal 0 only probes whether the process exists; it sends nothing.
        EXPECT_EQ(kill(dropped, 0), 0);
    }
    // Reaped, not a zombie: neither pid exists any more.
    for (pid_t pid : {stopped, dropped}) {
        // errno is cleared so that the check reads the errno set by this kill() call alone.
        errno = 0;
        EXPECT_EQ(kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// A source directory that cannot be read must fail construction with a "not readable" error, not
// start a server that never answers; any later load_script then returns -1.
TEST(ModelServerLifecycle, MissingScriptIsReportedNotHung) {
    if (ModelServer::python3_path().empty())
        GTEST_SKIP() << "python3 not found on PATH; the model server needs it";
    ModelServer server("/nonexistent-source-dir");
    EXPECT_FALSE(server.ok());
    EXPECT_NE(server.error().find("not readable"), std::string::npos) << server.error();
    EXPECT_EQ(server.load_script(Json::array()), -1);
}
