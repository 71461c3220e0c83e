/*
 * Runs a Python model-server script as a child process for tests and drives it over loopback HTTP.
 * The constructor finds python3 on PATH and forks the script with port 0. It keeps the write end
 * of the child's stdin and waits for a "PORT <n>" line on the child's stdout; any failure leaves a
 * message in error_ and stops the child. control() sends a libcurl request to a /__control path
 * and counts only HTTP 200 as success; the script, reset, request-list and status calls are thin
 * wrappers over it. stop() closes stdin, sends SIGTERM, and escalates to SIGKILL after a grace
 * period; the destructor calls it.
 */
#include "support/model_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

namespace {

// How long the child has to print its port line.
constexpr int kStartTimeoutMs = 15000;
// Time between SIGTERM and SIGKILL in stop().
constexpr int kStopGraceMs = 3000;
// Total time limit for one control request.
constexpr long kControlTimeoutMs = 10000;

struct CurlFree {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Monotonic milliseconds, so a wall-clock change cannot stretch or cut the deadlines.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sets fd to -1 after closing, so a second call does nothing.
void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// libcurl write callback. Returning the full byte count tells curl all data was taken; anything
// less would abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// Case-insensitive: "1", "true", "YES" count, while "on" or an unset variable do not.
bool env_truthy(const char *name) {
    const char *v = getenv(name);
    if (!v)
        return false;
    std::string s(v);
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s == "1" || s == "true" || s == "yes";
}

// With no source directory, the script is looked up beside this source file's compile-time path.
std::string server_script(const std::string &source_dir) {
    if (!source_dir.empty())
        return source_dir + "/tests/support/model_server.py";
    return (std::filesystem::path(__FILE__).parent_path() / "model_server.py").string();
}

// Reads the child's first stdout line, "PORT <n>"; 0 when it does not come in time.
int read_port_line(int fd, std::string *error) {
    std::string line;
    long long deadline = now_ms() + kStartTimeoutMs;
    char c;
    while (line.size() < 64) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            *error = "model server did not print its port within " + std::to_string(kStartTimeoutMs) + " ms";
            return 0;
        }
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *error = "model server exited before printing its port (see its stderr above)";
            return 0;
        }
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (line.rfind("PORT ", 0) != 0) {
        *error = "model server printed \"" + line + "\" instead of its port";
        return 0;
    }
    int port = atoi(line.c_str() + 5);
    if (port <= 0 || port > 65535) {
        *error = "model server printed a bad port: " + line;
        return 0;
    }
    return port;
}

}  // namespace

// Splits PATH on ':' and skips empty entries, returning the first executable python3. For "/a::/b"
// it tries /a and then /b. An unset or empty PATH uses a fixed default list. After the last entry,
// start becomes size+1, which ends the loop. Returns "" when none is found.
std::string ModelServer::python3_path() {
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/python3";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

ModelServer::ModelServer(const std::string &source_dir) {
    static std::once_flag curl_once;
    // curl global setup runs once per process, however many servers are made.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string python = python3_path();
    if (python.empty()) {
        error_ = "python3 not found on PATH";
        return;
    }
    std::string script = server_script(source_dir);
    if (access(script.c_str(), R_OK) != 0) {
        error_ = "model server script not readable: " + script;
        return;
    }
    std::vector<std::string> args = {python, script, "--port", "0", "--watch-stdin"};
    if (env_truthy("VORNIX_MODEL_SERVER_VERBOSE"))
        args.push_back("--verbose");
    // These pointers point into args, which must stay alive until execv.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Both pipes close on exec in every other child this process starts, so
    // only the server holds the far end of its stdin.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The signal mask survives exec, so it is cleared; a SIGTERM blocked in the test process
        // would otherwise be blocked in the server too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 leaves the new descriptors 0 and 1 without close-on-exec, so only these two pipe
        // ends survive execv.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        // A failed exec ends the child at once. The parent then sees end-of-file before any port
        // line.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    pid_ = pid;
    stdin_fd_ = in[1];
    // On failure read_port_line has already written error_.
    port_ = read_port_line(out[0], &error_);
    // Nothing else comes on stdout; the server logs to stderr, which it shares with the test.
    ::close(out[0]);
    // Kills and reaps the child, leaving pid_ at -1 and port_ at 0.
    if (port_ == 0)
        stop();
}

ModelServer::~ModelServer() { stop(); }

// Returns the child's exit code when it exits by itself in time. Otherwise, and when nothing is
// running, it returns -1. Repeated calls are harmless.
int ModelServer::stop() {
    close_fd(stdin_fd_);
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    long long deadline = now_ms() + kStopGraceMs;
    int status = 0;
    int result = -1;
    for (;;) {
        // Polls every 10 ms without blocking. An error other than EINTR, such as an already reaped
        // child, gives up the wait.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        // Past the grace period it sends SIGKILL and waits, blocking and retrying on EINTR; result
        // stays -1.
        if (now_ms() >= deadline) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    port_ = 0;
    return result;
}

std::string ModelServer::root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ModelServer::base_url() const { return root_url() + "/v1"; }

std::string ModelServer::chat_url() const { return base_url() + "/chat/completions"; }

// Returns 0 only when the transfer succeeds and the status is 200. The body is appended to reply,
// so callers pass an empty string. On a non-200 status, error_ includes the body.
int ModelServer::control(const char *method, const std::string &path, const std::string &body, std::string *reply) {
    if (!ok()) {
        error_ = "model server is not running";
        return -1;
    }
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        error_ = "curl_easy_init failed";
        return -1;
    }
    std::string url = root_url() + path;
    SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // A proxy from the environment must never see loopback test traffic.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
    // Keeps curl from using signals for its timeouts.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, reply);
    // Only "POST" sends a JSON body. Any other method goes out as curl's default GET, and the
    // header list is then built but not attached.
    if (strcmp(method, "POST") == 0) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, (long)body.size());
    }
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        error_ = std::string("control request ") + method + " " + path + " failed: " + curl_easy_strerror(rc);
        return -1;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        error_ = std::string("control request ") + method + " " + path + " got HTTP " + std::to_string(status) +
                 ": " + *reply;
        return -1;
    }
    return 0;
}

int ModelServer::load_script_text(const std::string &json_text) {
    std::string reply;
    return control("POST", "/__control/script", json_text, &reply);
}

// Compact dump that replaces invalid UTF-8 instead of throwing.
int ModelServer::load_script(const Json &script) {
    return load_script_text(script.dump(-1, ' ', false, Json::error_handler_t::replace));
}

int ModelServer::reset() {
    std::string reply;
    return control("POST", "/__control/reset", "", &reply);
}

// nullopt when the request fails or the reply is not a JSON array; the non-throwing parse marks
// bad text as discarded.
std::optional<Json> ModelServer::requests() {
    std::string reply;
    if (control("GET", "/__control/requests", "", &reply) != 0)
        return std::nullopt;
    Json doc = Json::parse(reply, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
        error_ = "model server sent a request list that is not a JSON array";
        return std::nullopt;
    }
    return doc;
}

// -1 means either a failed request or a status reply whose "remaining" member is missing or not an
// integer.
int ModelServer::remaining_turns() {
    std::string reply;
    if (control("GET", "/__control/status", "", &reply) != 0)
        return -1;
    Json doc = Json::parse(reply, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("remaining") || !doc["remaining"].is_number_integer())
        return -1;
    return doc["remaining"].get<int>();
}
