#include "http/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "util/logger.hpp"
#include "http/ca_bundle.hpp"
#include "support/fd_capture.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "util/unique_fd.hpp"

namespace {

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string s) {
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// ---------------------------------------------------------------------------
// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for the tests.

struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool has(const std::string &name) const {
        for (const auto &[k, v] : headers)
            if (lower(k) == lower(name))
                return true;
        return false;
    }
    std::string header(const std::string &name) const {
        for (const auto &[k, v] : headers)
            if (lower(k) == lower(name))
                return v;
        return "";
    }
};

// The connection a handler answers; stop_fd turns readable when the server stops.
struct Conn {
    int fd;
    int stop_fd;

    // False once the peer is gone.
    bool send(std::string_view data) const {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix((size_t)n);
        }
        return true;
    }

    // Returns when the client closes the connection, the server stops, or after timeout_ms.
    void wait_for_peer_close(int timeout_ms = 10000) const {
        long long deadline = now_ms() + timeout_ms;
        char buf[4096];
        while (now_ms() < deadline) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(fds, 2, (int)(deadline - now_ms())) <= 0)
                return;
            if (fds[1].revents)
                return;
            if (recv(fd, buf, sizeof buf, 0) <= 0)
                return;
        }
    }
};

using Handler = std::function<void(const Conn &, const SeenRequest &)>;

std::string reply(int status, const std::string &reason, const std::string &body,
                  const std::vector<std::string> &extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string &h : extra)
        out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

void reply_ok(const Conn &c, const SeenRequest &) {
    c.send(reply(200, "OK", "ok"));
}

class TestServer {
  public:
    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return;
        stop_read_.reset(pipefd[0]);
        stop_write_.reset(pipefd[1]);
        listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_.get(), (sockaddr *)&addr, sizeof addr) != 0 || listen(listen_.get(), 16) != 0 ||
            getsockname(listen_.get(), (sockaddr *)&addr, &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        if (stop_write_.get() >= 0) {
            char b = 1;
            ssize_t ignored = write(stop_write_.get(), &b, 1);
            (void)ignored;
        }
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    // Reads more bytes into buf; false on close, error, stop or a 5 s silence.
    bool read_more(int fd, std::string *buf) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, 5000) <= 0 || fds[1].revents)
            return false;
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf->append(tmp, (size_t)n);
        return true;
    }

    bool read_request(const Conn &c, SeenRequest *req) {
        std::string buf;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(c.fd, &buf))
                return false;
        std::string head = buf.substr(0, end);
        std::string rest = buf.substr(end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req->method = first.substr(0, sp1);
        req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos)
                next = head.size();
            std::string line = head.substr(pos, next - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ')
                    v++;
                req->headers.emplace_back(line.substr(0, colon), line.substr(v));
            }
            pos = next + 2;
        }
        if (lower(req->header("Expect")) == "100-continue")
            c.send("HTTP/1.1 100 Continue\r\n\r\n");
        if (req->has("Content-Length")) {
            size_t want = std::stoul(req->header("Content-Length"));
            while (rest.size() < want)
                if (!read_more(c.fd, &rest))
                    return false;
            req->body = rest.substr(0, want);
        } else if (lower(req->header("Transfer-Encoding")) == "chunked") {
            std::string body;
            for (;;) {
                size_t crlf;
                while ((crlf = rest.find("\r\n")) == std::string::npos)
                    if (!read_more(c.fd, &rest))
                        return false;
                size_t size = std::stoul(rest.substr(0, crlf), nullptr, 16);
                while (rest.size() < crlf + 2 + size + 2)
                    if (!read_more(c.fd, &rest))
                        return false;
                if (size == 0)
                    break;
                body += rest.substr(crlf + 2, size);
                rest.erase(0, crlf + 2 + size + 2);
            }
            req->body = body;
        }
        return true;
    }

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            UniqueFd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0)
                continue;
            timeval send_timeout{5, 0};
            setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
            Conn c{conn.get(), stop_read_.get()};
            SeenRequest req;
            if (!read_request(c, &req))
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
            }
            handler_(c, req);
            shutdown(conn.get(), SHUT_WR);
        }
    }

    Handler handler_;
    UniqueFd listen_, stop_read_, stop_write_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

// A port on which nothing listens (bound once, then released).
int dead_port() {
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(s.get(), (sockaddr *)&addr, sizeof addr) != 0 || getsockname(s.get(), (sockaddr *)&addr, &len) != 0)
        return 1;
    return ntohs(addr.sin_port);
}

int progress_on_flag(void *context, int64_t, int64_t, int64_t, int64_t) {
    return static_cast<std::atomic<bool> *>(context)->load() ? 1 : 0;
}

// Every test starts from an environment without proxy or trust-store settings.
class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(http_client_init(), 0); }
    void SetUp() override {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
            env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    HttpRequest get(const std::string &url) {
        urls_.push_back(std::make_unique<std::string>(url));
        HttpRequest r;
        r.url = urls_.back()->c_str();
        r.method = "GET";
        r.total_timeout_ms = 10000;
        return r;
    }

    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::vector<std::unique_ptr<std::string>> urls_;
};

// ---------------------------------------------------------------------------

TEST_F(HttpClientTest, MethodRulesDecideVerbAndBody) {
    TestServer server(reply_ok);
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char *name;
        const char *method;
        const char *body;
        const char *seen_method;
        const char *seen_body;
        bool has_length;
    };
    const Case cases[] = {
        {"no method is POST", nullptr, "{\"a\":1}", "POST", "{\"a\":1}", true},
        {"GET ignores the body", "GET", "ignored", "GET", "", false},
        {"PUT sends the body", "PUT", "put-body", "PUT", "put-body", true},
        {"DELETE goes out as POST", "DELETE", "del-body", "POST", "del-body", true},
        {"POST without a body sends an empty one", nullptr, nullptr, "POST", "", true},
    };
    std::string url = server.url("/m");
    for (const Case &c : cases) {
        HttpRequest r;
        r.url = url.c_str();
        r.method = c.method;
        r.body = c.body;
        r.total_timeout_ms = 10000;
        HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
        ASSERT_TRUE(resp) << c.name;
        EXPECT_EQ(resp->error_message, "") << c.name;
        EXPECT_EQ(resp->status_code, 200) << c.name;
        EXPECT_EQ(resp->body, "ok") << c.name;
        std::vector<SeenRequest> seen = server.requests();
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen.back().method, c.seen_method) << c.name;
        EXPECT_EQ(seen.back().body, c.seen_body) << c.name;
        EXPECT_EQ(seen.back().has("Content-Length"), c.has_length) << c.name;
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(HttpClientTest, FormPartsReplaceMethodAndBody) {
    TestServer server(reply_ok);
    std::string url = server.url("/upload");
    const char binary[] = {'A', '\0', 'B', '\xff'};
    HttpFormPart parts[2];
    parts[0].name = "model";
    parts[0].text = "whisper-1";
    parts[1].name = "file";
    parts[1].data = binary;
    parts[1].data_length = sizeof binary;
    parts[1].filename = "audio.wav";
    parts[1].content_type = "audio/wav";
    HttpRequest r;
    r.url = url.c_str();
    r.method = "GET";
    r.body = "ignored-body";
    r.form_parts = parts;
    r.form_part_count = 2;
    r.total_timeout_ms = 10000;
    HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "");
    EXPECT_EQ(resp->status_code, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    SeenRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(seen.body.find("Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"),
              std::string::npos);
    EXPECT_NE(seen.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" +
                             std::string(binary, sizeof binary) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(seen.body.find("ignored-body"), std::string::npos);
}

TEST_F(HttpClientTest, HeadersTravelBothWays) {
    TestServer server([](const Conn &c, const SeenRequest &) {
        c.send("HTTP/1.1 201 Created\r\nX-Reply:  two\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    });
    HttpRequest r = get(server.url("/h"));
    r.headers = {"X-Custom: one", "Accept: application/json"};
    r.user_agent = "vornix/1.0";
    HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 201);
    EXPECT_EQ(resp->body, "hi");
    EXPECT_GE(resp->duration_ms, 0);
    const std::vector<std::string> expected = {"HTTP/1.1 201 Created", "X-Reply:  two", "Content-Length: 2",
                                               "Connection: close", ""};
    EXPECT_EQ(resp->headers, expected);
    SeenRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.header("X-Custom"), "one");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("User-Agent"), "vornix/1.0");

    // Without one, no User-Agent is made up.
    HttpRequest plain = get(server.url("/h"));
    ASSERT_TRUE(http_client_execute(&plain, nullptr, nullptr));
    EXPECT_FALSE(server.requests().at(1).has("User-Agent"));
}

TEST_F(HttpClientTest, HttpErrorStatusesAreNotTransportErrors) {
    TestServer server([](const Conn &c, const SeenRequest &req) {
        int status = std::stoi(req.target.substr(1));
        c.send(reply(status, "Status", "{\"error\":" + std::to_string(status) + "}"));
    });
    for (int status : {200, 400, 404, 429, 500, 503}) {
        HttpRequest r = get(server.url("/" + std::to_string(status)));
        HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
        ASSERT_TRUE(resp) << status;
        EXPECT_EQ(resp->status_code, status);
        EXPECT_EQ(resp->error_message, "") << status;
        EXPECT_EQ(resp->body, "{\"error\":" + std::to_string(status) + "}");
        EXPECT_FALSE(resp->headers.empty());
    }
}

TEST_F(HttpClientTest, TransportFailuresCarryTextAndRetryHint) {
    TestServer hang([](const Conn &c, const SeenRequest &) { c.wait_for_peer_close(); });
    TestServer silent([](const Conn &, const SeenRequest &) {});  // closes without answering
    struct Case {
        const char *name;
        std::string url;
        const char *message;
        int retryable;
        long long min_ms, max_ms;
    };
    const int refused = dead_port();
    const std::string refused_text =
        "could not connect to 127.0.0.1:" + std::to_string(refused) + ": Connection refused";
    const Case cases[] = {
        {"refused port", "http://127.0.0.1:" + std::to_string(refused) + "/", refused_text.c_str(), 1, 0, 5000},
        {"total timeout", hang.url(), "Timeout was reached", 1, 250, 5000},
        {"empty reply", silent.url(), "Server returned nothing (no headers, no data)", 1, 0, 5000},
    };
    for (const Case &c : cases) {
        HttpRequest r = get(c.url);
        r.total_timeout_ms = 300;
        long long start = now_ms();
        HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
        long long took = now_ms() - start;
        ASSERT_TRUE(resp) << c.name;
        EXPECT_EQ(resp->error_message, c.message) << c.name;
        EXPECT_EQ(resp->is_retryable, c.retryable) << c.name;
        EXPECT_EQ(resp->status_code, 0) << c.name;
        EXPECT_EQ(resp->body, "") << c.name;
        EXPECT_TRUE(resp->headers.empty()) << c.name;
        EXPECT_GE(resp->duration_ms, c.min_ms) << c.name;
        EXPECT_LE(resp->duration_ms, took + 1) << c.name;
    }
}

TEST_F(HttpClientTest, InterruptAbortsAHangingRequestPromptly) {
    TestServer hang([](const Conn &c, const SeenRequest &) { c.wait_for_peer_close(); });
    for (bool streamed : {false, true}) {
        std::atomic<bool> interrupted{false};
        std::thread interrupter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            interrupted = true;
        });
        HttpRequest r = get(hang.url());
        r.total_timeout_ms = 20000;
        HttpResponsePtr resp =
            streamed ? http_client_execute_stream(
                           &r, [](const SseEvent *, void *) { return 0; }, nullptr, progress_on_flag, &interrupted)
                     : http_client_execute(&r, progress_on_flag, &interrupted);
        interrupter.join();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->error_message, "Request interrupted by user") << streamed;
        EXPECT_EQ(resp->is_retryable, 0);
        EXPECT_EQ(resp->status_code, 0);
        EXPECT_EQ(resp->body, "");
        // Without the interrupt the transfer would end by its 20 s time-out,
        // with "Timeout was reached" instead of the message checked above.
    }
}

struct Collected {
    std::vector<int> types;
    std::vector<std::string> names;
    std::vector<std::string> data;
    int abort_after = -1;  // return non-zero on this event index
};

int collect_event(const SseEvent *event, void *context) {
    Collected *c = static_cast<Collected *>(context);
    c->types.push_back(event->type);
    c->names.push_back(event->event_name);
    c->data.emplace_back(event->raw_data);
    return (int)c->types.size() - 1 == c->abort_after ? 1 : 0;
}

TEST_F(HttpClientTest, StreamFeedsEventsAndKeepsNoBody) {
    TestServer server([](const Conn &c, const SeenRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        c.send("data: {\"n\":1}\n\n");
        c.send("event: ping\ndata: {}\n\n");
        c.send("data: [DONE]\n\n");
    });
    HttpRequest r = get(server.url("/s"));
    r.method = nullptr;
    r.body = "{\"stream\":true}";
    Collected events;
    HttpResponsePtr resp = http_client_execute_stream(&r, collect_event, &events, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "");
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body, "");
    ASSERT_FALSE(resp->headers.empty());
    EXPECT_EQ(resp->headers[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(events.types, (std::vector<int>{SSE_EVENT_OPENAI_CHUNK, SSE_EVENT_PING, SSE_EVENT_OPENAI_DONE}));
    EXPECT_EQ(events.data, (std::vector<std::string>{"{\"n\":1}", "{}", "[DONE]"}));
    EXPECT_EQ(server.requests().at(0).body, "{\"stream\":true}");
}

TEST_F(HttpClientTest, StreamedErrorStatusKeepsStatusAndHeaders) {
    TestServer server([](const Conn &c, const SeenRequest &) {
        c.send(reply(401, "Unauthorized", "{\"error\":{\"message\":\"bad key\"}}", {"X-Request-Id: r-1"}));
    });
    HttpRequest r = get(server.url("/s"));
    Collected events;
    HttpResponsePtr resp = http_client_execute_stream(&r, collect_event, &events, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 401);
    EXPECT_EQ(resp->error_message, "");
    // A JSON document instead of an event stream is kept whole for the caller
    // to read the service's message from; no event was made of it.
    EXPECT_EQ(resp->body, "{\"error\":{\"message\":\"bad key\"}}");
    EXPECT_TRUE(events.types.empty());
    ASSERT_GE(resp->headers.size(), 2u);
    EXPECT_EQ(resp->headers[0], "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(resp->headers[1], "X-Request-Id: r-1");
}

TEST_F(HttpClientTest, EventCallbackStopsTheStream) {
    TestServer server([](const Conn &c, const SeenRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        c.send("data: {\"n\":1}\n\n");
        c.wait_for_peer_close();  // then hang: only the abort can end the transfer
    });
    HttpRequest r = get(server.url("/s"));
    r.total_timeout_ms = 20000;
    Collected events;
    events.abort_after = 0;
    HttpResponsePtr resp = http_client_execute_stream(&r, collect_event, &events, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "Stream aborted by callback");
    EXPECT_EQ(resp->is_retryable, 0);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_FALSE(resp->headers.empty());
    EXPECT_EQ(events.types.size(), 1u);
}

// A line past the cap stops the stream with the parser's own reason, not
// libcurl's "Failed writing received data"; the same reply would fail again.
TEST_F(HttpClientTest, StreamLinePastTheCapSaysSo) {
    TestServer server([](const Conn &c, const SeenRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        c.send("data: {\"n\":1}\n\n");
        c.send("data: " + std::string(5000, 'x'));
    });
    HttpRequest r = get(server.url("/s"));
    r.max_body_bytes = 1000;
    Collected events;
    HttpResponsePtr resp = http_client_execute_stream(&r, collect_event, &events, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "Event-stream line exceeds the cap of 1000 bytes");
    EXPECT_EQ(resp->is_retryable, 0);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(events.data, (std::vector<std::string>{"{\"n\":1}"}));
}

TEST_F(HttpClientTest, InvalidRequestsGetNoResponse) {
    HttpRequest no_url;
    EXPECT_FALSE(http_client_execute(nullptr, nullptr, nullptr));
    EXPECT_FALSE(http_client_execute(&no_url, nullptr, nullptr));
    HttpRequest r = get("http://127.0.0.1:1/");
    EXPECT_FALSE(http_client_execute_stream(&r, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(http_client_execute_stream(&no_url, collect_event, nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Body size cap

TEST_F(HttpClientTest, BodyCapBoundary) {
    // The path says how many bytes to send and whether to declare the length.
    TestServer server([](const Conn &c, const SeenRequest &req) {
        size_t n = std::stoul(req.target.substr(3));
        std::string body(n, 'b');
        if (req.target[1] == 'L')
            c.send(reply(200, "OK", body));
        else
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    });
    struct Case {
        const char *path;
        bool ok;
    };
    const Case cases[] = {{"/L/1000", true}, {"/L/1001", false}, {"/C/1000", true}, {"/C/1001", false}};
    for (const Case &c : cases) {
        HttpRequest r = get(server.url(c.path));
        r.max_body_bytes = 1000;
        HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
        ASSERT_TRUE(resp) << c.path;
        if (c.ok) {
            EXPECT_EQ(resp->error_message, "") << c.path;
            EXPECT_EQ(resp->body.size(), 1000u) << c.path;
        } else {
            EXPECT_EQ(resp->error_message, "Response body exceeds 1000 byte limit") << c.path;
            EXPECT_EQ(resp->is_retryable, 0) << c.path;
            EXPECT_EQ(resp->status_code, 200) << c.path;
            EXPECT_EQ(resp->body, "") << c.path;
        }
    }
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Sends 100 MB (declaring the length or not) until the client hangs up.
void send_huge_body(const Conn &c, bool declare_length) {
    constexpr size_t total = 100u * 1000 * 1000;
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (declare_length)
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    if (!c.send(head + "\r\n"))
        return;
    std::string block(64 * 1024, 'x');
    for (size_t sent = 0; sent < total; sent += block.size())
        if (!c.send(block))
            return;
}

TEST_F(HttpClientTest, HugeBodyStopsAtTheCapWithoutTakingTheMemory) {
    TestServer server([](const Conn &c, const SeenRequest &req) { send_huge_body(c, req.target == "/declared"); });
    long before_kb = peak_rss_kb();

    HttpRequest r = get(server.url("/undeclared"));
    r.max_body_bytes = 1024 * 1024;
    HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "Response body exceeds 1 MiB limit");
    EXPECT_EQ(resp->is_retryable, 0);
    EXPECT_EQ(resp->body, "");

    // The default cap; the declared length refuses the body before any of it is kept.
    HttpRequest d = get(server.url("/declared"));
    resp = http_client_execute(&d, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "Response body exceeds 64 MiB limit");
    EXPECT_EQ(resp->is_retryable, 0);

    // Keeping the 100 MB would cost at least that much; sanitizer shadow
    // memory and thread start-up account for some tens of MB.
    long grown_mb = (peak_rss_kb() - before_kb) / 1024;
    EXPECT_LT(grown_mb, 64) << "peak memory grew by " << grown_mb << " MB for a capped body";
}

// ---------------------------------------------------------------------------
// Proxy: libcurl's own reading of the environment applies.

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsUsed) {
    TestServer proxy([](const Conn &c, const SeenRequest &) { c.send(reply(200, "OK", "via proxy")); });
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    HttpRequest r = get("http://vornix-proxy-test.invalid/models");
    HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->error_message, "");
    EXPECT_EQ(resp->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://vornix-proxy-test.invalid/models");
}

TEST_F(HttpClientTest, NoProxyBypassesADeadProxy) {
    TestServer server(reply_ok);
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(dead_port()));
    HttpRequest r = get(server.url());
    HttpResponsePtr through_dead_proxy = http_client_execute(&r, nullptr, nullptr);
    ASSERT_TRUE(through_dead_proxy);
    EXPECT_NE(through_dead_proxy->error_message, "") << "the proxy variable was not read";

    ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    HttpResponsePtr direct = http_client_execute(&r, nullptr, nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->error_message, "");
    EXPECT_EQ(direct->body, "ok");
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Verbose trace goes to the log, masked; nothing reaches stdout or stderr.

TEST_F(HttpClientTest, VerboseTraceGoesToTheLogWithSecretsMasked) {
    TestServer server([](const Conn &c, const SeenRequest &) {
        c.send(reply(200, "OK", "{\"access_token\":\"BODYTOKEN42\"}", {"Set-Cookie: sid=SETCOOKIE000"}));
    });
    // The log's own redaction is switched off so that only the client's masking is tested.
    LogCapture capture(LOG_LEVEL_DEBUG);
    ASSERT_TRUE(capture.ok());

    HttpRequest r = get(server.url("/trace"));
    r.method = nullptr;
    r.body = "{\"refresh_token\":\"BODYSECRET77\"}";
    r.verbose = 1;
    r.headers = {"Authorization: Bearer sk-test-SECRETVALUE123", "x-api-key: KEYVALUE456",
                 "Cookie: session=COOKIEVALUE789", "X-Visible: shown-value"};

    FdCapture out(1), err(2);
    HttpResponsePtr resp = http_client_execute(&r, nullptr, nullptr);
    std::string printed = out.text() + err.text();
    std::string log = capture.text();

    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(printed, "");
    EXPECT_NE(log.find("> POST /trace HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("X-Visible: shown-value"), std::string::npos);
    EXPECT_NE(log.find("Authorization: [REDACTED"), std::string::npos);
    for (const char *secret : {"SECRETVALUE123", "KEYVALUE456", "COOKIEVALUE789", "SETCOOKIE000", "BODYTOKEN42",
                               "BODYSECRET77"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
}

// ---------------------------------------------------------------------------
// TLS trust

std::string find_program(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        pos = end + 1;
    }
    return "";
}

// openssl s_server -www on 127.0.0.1, killed and reaped by the destructor.
class TlsServer {
  public:
    TlsServer(const std::string &openssl, const std::string &cert, const std::string &key) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        out_.reset(out[0]);
        UniqueFd write_end(out[1]);
        std::vector<std::string> args = {openssl, "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                         "-key",  key,        "-www"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(write_end.get(), 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        write_end.reset();
        // "ACCEPT 127.0.0.1:PORT" once it listens.
        std::string seen;
        long long deadline = now_ms() + 10000;
        while (now_ms() < deadline && port_ == 0) {
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, (int)(deadline - now_ms())) <= 0)
                break;
            char buf[512];
            ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, (size_t)n);
            size_t at = seen.find("ACCEPT 127.0.0.1:");
            size_t eol = at == std::string::npos ? at : seen.find('\n', at);
            if (eol != std::string::npos)
                port_ = std::stoi(seen.substr(at + 17, eol - at - 17));
        }
    }
    ~TlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    pid_t pid_ = -1;
    UniqueFd out_;  // kept open: the server writes a line per connection
    int port_ = 0;
};

// A test CA, an unrelated CA, and two server certificates signed by the test
// CA: one for 127.0.0.1/localhost, one for another host name.
class TlsTest : public HttpClientTest {
  protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        openssl_ = find_program("openssl");
        if (openssl_.empty())
            GTEST_SKIP() << "the openssl command is not installed";
        make_ca("ca", "Vornix Test CA");
        make_ca("other", "Unrelated Test CA");
        make_server_cert("good", "DNS:localhost,IP:127.0.0.1", 1);
        make_server_cert("wrong", "DNS:wrong.example", 2);
    }
    void run_openssl(std::vector<std::string> args) {
        args.insert(args.begin(), openssl_);
        ProgramResult r = run_program(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void make_ca(const std::string &name, const std::string &cn) {
        run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     dir_.file(name + ".key"), "-out", dir_.file(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn,
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
    }
    void make_server_cert(const std::string &name, const std::string &san, int serial) {
        write_text_file(dir_.file(name + ".ext"), "subjectAltName=" + san +
                                                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     dir_.file(name + ".key"), "-out", dir_.file(name + ".csr"), "-subj", "/CN=" + name});
        run_openssl({"x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", dir_.file("ca.pem"), "-CAkey",
                     dir_.file("ca.key"), "-set_serial", std::to_string(serial), "-days", "2", "-extfile",
                     dir_.file(name + ".ext"), "-out", dir_.file(name + ".pem")});
    }
    HttpResponsePtr fetch(const TlsServer &server) {
        HttpRequest r = get(server.url());
        r.connect_timeout_ms = 5000;
        return http_client_execute(&r, nullptr, nullptr);
    }

    std::string openssl_;
    TempDir dir_;
};

TEST_F(TlsTest, TrustStoreChoice) {
    TlsServer server(openssl_, dir_.file("good.pem"), dir_.file("good.key"));
    ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
    std::string ca = dir_.file("ca.pem"), other = dir_.file("other.pem");
    struct Case {
        const char *name;
        const char *curl_ca_bundle;
        const char *ssl_cert_file;
        bool ok;
    };
    const Case cases[] = {
        {"verification is on by default", nullptr, nullptr, false},
        {"SSL_CERT_FILE is honoured", nullptr, ca.c_str(), true},
        {"CURL_CA_BUNDLE is honoured", ca.c_str(), nullptr, true},
        {"CURL_CA_BUNDLE comes first", ca.c_str(), other.c_str(), true},
        {"CURL_CA_BUNDLE comes first, untrusting", other.c_str(), ca.c_str(), false},
    };
    for (const Case &c : cases) {
        ScopedEnv bundle("CURL_CA_BUNDLE", c.curl_ca_bundle);
        ScopedEnv cert_file("SSL_CERT_FILE", c.ssl_cert_file);
        HttpResponsePtr resp = fetch(server);
        ASSERT_TRUE(resp) << c.name;
        if (c.ok) {
            EXPECT_EQ(resp->error_message, "") << c.name;
            EXPECT_EQ(resp->status_code, 200) << c.name;
        } else {
            EXPECT_NE(resp->error_message, "") << c.name;
            EXPECT_EQ(resp->status_code, 0) << c.name;
            EXPECT_EQ(resp->is_retryable, 0) << c.name << ": " << resp->error_message;
        }
    }
}

TEST_F(TlsTest, CertificateForAnotherHostFails) {
    TlsServer server(openssl_, dir_.file("wrong.pem"), dir_.file("wrong.key"));
    ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
    ScopedEnv cert_file("SSL_CERT_FILE", dir_.file("ca.pem"));
    HttpResponsePtr resp = fetch(server);
    ASSERT_TRUE(resp);
    EXPECT_NE(resp->error_message, "");
    EXPECT_EQ(resp->status_code, 0);
}

TEST_F(TlsTest, InMemoryStoreIsUsedWhenNoSystemFileIsReadable) {
    TlsServer server(openssl_, dir_.file("good.pem"), dir_.file("good.key"));
    ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
    std::string ca = read_text_file(dir_.file("ca.pem"));
    std::string other = read_text_file(dir_.file("other.pem"));

    http_client_set_ca_sources_for_testing(true, nullptr, ca.data(), ca.size());
    HttpResponsePtr trusted = fetch(server);
    http_client_set_ca_sources_for_testing(true, nullptr, other.data(), other.size());
    HttpResponsePtr untrusted = fetch(server);
    http_client_set_ca_sources_for_testing(false, nullptr, nullptr, 0);

    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->error_message, "");
    EXPECT_EQ(trusted->status_code, 200);
    ASSERT_TRUE(untrusted);
    EXPECT_NE(untrusted->error_message, "");
}

TEST(HttpCaBundle, CompiledInStoreIsValidPem) {
    ASSERT_EQ(http_embedded_ca_bundle_size(), strlen(http_ca_bundle_pem));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(http_ca_bundle_pem, (int)http_embedded_ca_bundle_size()), BIO_free);
    ASSERT_TRUE(bio);
    int parsed = 0;
    while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_free(cert);
        parsed++;
    }
    EXPECT_EQ(parsed, http_ca_bundle_cert_count);
    EXPECT_GE(parsed, 100);

    // The probe takes the first readable file of its list.
    if (access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
        EXPECT_STREQ(http_system_ca_bundle(), "/etc/ssl/certs/ca-certificates.crt");
    }
}

// ---------------------------------------------------------------------------

TEST(HttpHeadersToJson, DescribesEachLine) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {"empty list", {}, std::nullopt},
        {"status, header, separator",
         {"HTTP/1.1 200 OK", "Content-Type: application/json", ""},
         R"([{"line":"HTTP/1.1 200 OK"},{"name":"Content-Type","value":"application/json"},{"line":""}])"},
        {"blanks and tabs skipped, first colon splits",
         {"X-T:\t \tv a l ", "Date: 10:20:30", "Empty:", ":odd"},
         R"([{"name":"X-T","value":"v a l "},{"name":"Date","value":"10:20:30"},{"name":"Empty","value":""},)"
         R"({"name":"","value":"odd"}])"},
        {"invalid UTF-8 is replaced", {"X: a\xff"}, "[{\"name\":\"X\",\"value\":\"a\xef\xbf\xbd\"}]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_headers_to_json(c.lines), c.json) << c.name;
}

TEST(HttpRetryHint, CurlCodes) {
    for (int code : {7, 16, 28, 35, 52, 55, 56, 92})
        EXPECT_EQ(is_curl_error_retryable(code), 1) << code;
    for (int code : {-1, 0, 1, 3, 6, 22, 23, 42, 47, 51, 58, 60, 63, 77, 91, 93, 1000})
        EXPECT_EQ(is_curl_error_retryable(code), 0) << code;
}

}  // namespace
