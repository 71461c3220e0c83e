#include "http/http_client.hpp"

#include <curl/curl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/logger.hpp"
#include "http/ca_bundle.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;


static_assert(SSE_PARSER_DEFAULT_MAX_BYTES == HTTP_DEFAULT_MAX_BODY_BYTES,
              "an event-stream line and a collected body share one cap");

namespace {

struct CurlFree {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
struct SlistFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
struct MimeFree {
    void operator()(curl_mime *m) const { curl_mime_free(m); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeFree>;

constexpr int64_t DEFAULT_CONNECT_TIMEOUT_MS = 30000;
constexpr int64_t DEFAULT_TOTAL_TIMEOUT_MS = 300000;
constexpr size_t INITIAL_BODY_CAPACITY = 4096;

const char *const system_ca_candidates[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/ssl/ca-bundle.pem",
};

// Probed once per process; a function-local static also makes the first
// use from two threads at once safe.
const char *probe_system_ca() {
    static const char *const found = []() -> const char * {
        for (const char *path : system_ca_candidates)
            if (access(path, R_OK) == 0)
                return path;
        return nullptr;
    }();
    return found;
}

// Set only by tests, to reach the in-memory trust path on a machine that has
// a system bundle.
struct CaOverride {
    bool active = false;
    const char *system_path = nullptr;
    const char *pem = nullptr;
    size_t pem_size = 0;
};
std::mutex g_ca_override_mutex;
CaOverride g_ca_override;

CaOverride current_ca_override() {
    std::lock_guard<std::mutex> lock(g_ca_override_mutex);
    return g_ca_override;
}

const char *nonempty_env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// What a log line may show of a URL: no query string (some services take
// their key there) and no user information.
std::string url_for_log(const char *url) {
    std::string_view u(url);
    u = u.substr(0, u.find_first_of("?#"));
    size_t scheme = u.find("://");
    size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t path_start = u.find('/', host_start);
    size_t at = u.find('@', host_start);
    if (at != std::string_view::npos && (path_start == std::string_view::npos || at < path_start))
        return std::string(u.substr(0, host_start)) + std::string(u.substr(at + 1));
    return std::string(u);
}

bool header_name_is_secret(std::string_view name) {
    std::string lower;
    lower.reserve(name.size());
    for (char c : name)
        lower.push_back((char)tolower((unsigned char)c));
    static const char *const exact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    for (const char *e : exact)
        if (lower == e)
            return true;
    static const char *const parts[] = {"api-key", "apikey", "token", "secret"};
    for (const char *p : parts)
        if (lower.find(p) != std::string::npos)
            return true;
    return false;
}

// One header line as it may appear in the log: a credential-bearing value is
// replaced by its length.
std::string mask_header_line(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !header_name_is_secret(line.substr(0, colon)))
        return std::string(line);
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
        v++;
    return std::string(line.substr(0, colon)) + ": [REDACTED " + std::to_string(line.size() - v) + " bytes]";
}

void log_trace_lines(const char *marker, std::string_view text, bool headers) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty()) {
            std::string shown = headers ? mask_header_line(line) : std::string(line);
            LOG_DEBUG("[HTTP] %s %s", marker, shown.c_str());
        }
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

// libcurl's verbose trace, sent to the log instead of standard error.
// Bodies are logged by size only: they carry prompts and tokens.
int trace_to_log(CURL *, curl_infotype type, char *data, size_t size, void *) {
    try {
        std::string_view text(data, size);
        switch (type) {
        case CURLINFO_TEXT:
            log_trace_lines("*", text, false);
            break;
        case CURLINFO_HEADER_IN:
            log_trace_lines("<", text, true);
            break;
        case CURLINFO_HEADER_OUT:
            log_trace_lines(">", text, true);
            break;
        case CURLINFO_DATA_IN:
            LOG_DEBUG("[HTTP] < %zu bytes of body", size);
            break;
        case CURLINFO_DATA_OUT:
            LOG_DEBUG("[HTTP] > %zu bytes of body", size);
            break;
        default:
            break;
        }
    } catch (...) {
    }
    return 0;
}

// State shared by the callbacks of one transfer.
struct Transfer {
    CURL *handle = nullptr;
    std::string body;
    std::vector<std::string> headers;
    size_t max_body = HTTP_DEFAULT_MAX_BODY_BYTES;
    bool length_checked = false;
    bool body_over_limit = false;
    bool out_of_memory = false;

    SseParser *parser = nullptr;
    SseEventFn on_event = nullptr;
    void *event_ctx = nullptr;
    bool callback_aborted = false;
    bool parser_failed = false;
    bool shape_known = false;  // the first non-blank byte of a stream reply was seen
    bool plain_body = false;   // that reply is a JSON document, collected into body

    HttpProgressFn progress = nullptr;
    void *progress_ctx = nullptr;
};

// Storage that must outlive curl_easy_perform.
struct TransferResources {
    SlistPtr headers;
    MimePtr form;
};

std::string limit_text(size_t bytes) {
    constexpr size_t MIB = 1024 * 1024;
    if (bytes % MIB == 0)
        return std::to_string(bytes / MIB) + " MiB";
    return std::to_string(bytes) + " byte";
}

size_t write_body(char *ptr, size_t size, size_t nmemb, void *userdata) {
    Transfer *t = static_cast<Transfer *>(userdata);
    size_t chunk = size * nmemb;
    size_t needed = t->body.size() + chunk;
    try {
        // A declared length over the limit fails before anything is stored;
        // a known length within it is reserved once instead of by doubling.
        if (!t->length_checked) {
            t->length_checked = true;
            curl_off_t declared = -1;
            if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
                declared >= 0) {
                if ((uint64_t)declared > t->max_body) {
                    t->body_over_limit = true;
                    return 0;
                }
                if ((size_t)declared > t->body.capacity())
                    t->body.reserve((size_t)declared);
            }
        }
        if (needed > t->max_body) {
            t->body_over_limit = true;
            return 0;
        }
        if (needed > t->body.capacity()) {
            size_t grown = t->body.capacity() * 2;
            if (grown < needed)
                grown = needed;
            if (grown > t->max_body)
                grown = t->max_body;
            t->body.reserve(grown);
        }
        t->body.append(ptr, chunk);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate memory for HTTP response (needed: %zu)", needed + 1);
        t->out_of_memory = true;
        return 0;
    }
    return chunk;
}

int forward_event(const SseEvent *event, void *context) {
    Transfer *t = static_cast<Transfer *>(context);
    int rc;
    try {
        rc = t->on_event(event, t->event_ctx);
    } catch (...) {
        // Nothing may unwind through libcurl's C frames.
        LOG_ERROR("[HTTP] Event callback threw; stopping the stream");
        rc = -1;
    }
    if (rc != 0)
        t->callback_aborted = true;
    return rc;
}

// True when a reply to a stream request is one JSON document instead of an
// event stream: a service that ignores the stream flag, or one reporting an
// error (some label that error an event stream). An event-stream line starts
// with a field name or ':', never with a brace or bracket.
bool reply_is_plain_json(CURL *h, std::string_view first_bytes) {
    if (first_bytes.front() == '{' || first_bytes.front() == '[')
        return true;
    char *type = nullptr;
    return curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type &&
           std::string_view(type).find("json") != std::string_view::npos;
}

size_t write_stream(char *ptr, size_t size, size_t nmemb, void *userdata) {
    Transfer *t = static_cast<Transfer *>(userdata);
    size_t chunk = size * nmemb;
    if (t->plain_body)
        return write_body(ptr, size, nmemb, userdata);
    if (!t->shape_known) {
        // Blank space before the first byte says nothing; it goes to the parser,
        // where empty lines are no-ops.
        std::string_view bytes(ptr, chunk);
        size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos) {
            t->shape_known = true;
            if (reply_is_plain_json(t->handle, bytes.substr(first))) {
                t->plain_body = true;
                return write_body(ptr, size, nmemb, userdata);
            }
        }
    }
    if (t->callback_aborted || sse_parser_aborted(t->parser))
        return 0;
    if (sse_parser_process_data(t->parser, ptr, chunk) != 0) {
        if (!t->callback_aborted)
            t->parser_failed = true;
        return 0;
    }
    return chunk;
}

size_t collect_header(char *buffer, size_t size, size_t nitems, void *userdata) {
    Transfer *t = static_cast<Transfer *>(userdata);
    size_t n = size * nitems;
    size_t keep = n;
    if (keep >= 2 && buffer[keep - 2] == '\r' && buffer[keep - 1] == '\n')
        keep -= 2;
    else if (keep >= 1 && buffer[keep - 1] == '\n')
        keep -= 1;
    try {
        t->headers.emplace_back(buffer, keep);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate memory for header");
        return 0;
    }
    return n;
}

int forward_progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    Transfer *t = static_cast<Transfer *>(clientp);
    // Any non-zero answer is an abort: libcurl reads one special value as
    // "draw your own progress meter", which would write to the terminal.
    return t->progress(t->progress_ctx, dltotal, dlnow, ultotal, ulnow) != 0 ? 1 : 0;
}

void apply_trust_store(CURL *h) {
    // libcurl reads neither variable by itself; the user who sets one expects
    // that file to be the trust store, so it is handed over explicitly.
    const char *from_env = nonempty_env("CURL_CA_BUNDLE");
    const char *env_name = "CURL_CA_BUNDLE";
    if (!from_env) {
        from_env = nonempty_env("SSL_CERT_FILE");
        env_name = "SSL_CERT_FILE";
    }
    if (from_env) {
        if (access(from_env, R_OK) != 0)
            LOG_WARN("[HTTP] %s names an unreadable CA file: %s", env_name, from_env);
        curl_easy_setopt(h, CURLOPT_CAINFO, from_env);
        return;
    }
    CaOverride test = current_ca_override();
    const char *system_path = test.active ? test.system_path : probe_system_ca();
    if (system_path) {
        curl_easy_setopt(h, CURLOPT_CAINFO, system_path);
        return;
    }
    curl_blob blob{};
    if (test.active) {
        blob.data = const_cast<char *>(test.pem);
        blob.len = test.pem_size;
        blob.flags = CURL_BLOB_COPY;
    } else {
        blob.data = const_cast<char *>(http_ca_bundle_pem);
        blob.len = http_ca_bundle_pem_size;
        blob.flags = CURL_BLOB_NOCOPY;  // static data outlives every handle
    }
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
}

// A multipart form, or nullptr when it could not be built (logged).
MimePtr build_form(CURL *h, const HttpRequest *request) {
    MimePtr form(curl_mime_init(h));
    if (!form) {
        LOG_ERROR("Failed to allocate multipart form");
        return nullptr;
    }
    for (size_t i = 0; i < request->form_part_count; i++) {
        const HttpFormPart &p = request->form_parts[i];
        curl_mimepart *part = curl_mime_addpart(form.get());
        if (!part) {
            LOG_ERROR("Failed to add multipart form part");
            return nullptr;
        }
        if (p.name)
            curl_mime_name(part, p.name);
        if (p.filename)
            curl_mime_filename(part, p.filename);
        if (p.content_type)
            curl_mime_type(part, p.content_type);
        if (p.data)
            curl_mime_data(part, static_cast<const char *>(p.data), p.data_length);
        else if (p.text)
            curl_mime_data(part, p.text, CURL_ZERO_TERMINATED);
    }
    return form;
}

void apply_body(CURL *h, const HttpRequest *request, TransferResources *res) {
    if (request->form_parts && request->form_part_count > 0) {
        res->form = build_form(h, request);
        if (res->form) {
            curl_easy_setopt(h, CURLOPT_MIMEPOST, res->form.get());
            return;
        }
    }
    const char *method = request->method;
    if (method && strcmp(method, "GET") == 0) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (method && strcmp(method, "PUT") == 0) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        if (request->body)
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request->body);
        return;
    }
    // A POST without fields would make libcurl read the body from standard
    // input; an absent body is sent as an empty one.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request->body ? request->body : "");
}

void apply_common_options(CURL *h, const HttpRequest *request, TransferResources *res) {
    curl_easy_setopt(h, CURLOPT_URL, request->url);
    apply_trust_store(h);
    apply_body(h, request, res);
    if (!request->headers.empty()) {
        curl_slist *list = nullptr;
        for (const std::string &line : request->headers) {
            curl_slist *grown = curl_slist_append(list, line.c_str());
            if (!grown) {
                LOG_ERROR("[HTTP] Failed to allocate header list");
                break;
            }
            list = grown;
        }
        res->headers.reset(list);
        if (list)
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    }
    if (request->user_agent)
        curl_easy_setopt(h, CURLOPT_USERAGENT, request->user_agent);
    int64_t connect_ms = request->connect_timeout_ms > 0 ? request->connect_timeout_ms : DEFAULT_CONNECT_TIMEOUT_MS;
    int64_t total_ms = request->total_timeout_ms > 0 ? request->total_timeout_ms : DEFAULT_TOTAL_TIMEOUT_MS;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, (long)connect_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)total_ms);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request->follow_redirects ? 1L : 0L);
    if (request->verbose) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, trace_to_log);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }
}

int64_t monotonic_elapsed_ms(const timespec &start, const timespec &end) {
    return (int64_t)(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
}

// Runs one transfer whose callbacks are already installed; fills status and timing.
CURLcode perform_timed(CURL *h, HttpResponse *response, char *error_buffer, const char *url) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    CURLcode rc = curl_easy_perform(h);
    clock_gettime(CLOCK_MONOTONIC, &end);
    response->duration_ms = monotonic_elapsed_ms(start, end);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response->status_code = status;
    if (rc != CURLE_OK && rc != CURLE_ABORTED_BY_CALLBACK)
        LOG_WARN("[HTTP] Transfer to %s failed after %lld ms: %s (%d: %s)", url_for_log(url).c_str(),
                 (long long)response->duration_ms, curl_easy_strerror(rc), (int)rc,
                 error_buffer[0] ? error_buffer : "no detail");
    return rc;
}

// "host:port" of a URL (the port defaulted from the scheme), without the
// user part or the path; "" when libcurl cannot take the URL apart.
std::string host_and_port(const char *url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME) != CURLUE_OK)
        return std::string();
    char *host = nullptr;
    char *port = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        out = host;
        if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
            out += std::string(":") + port;
    }
    curl_free(host);
    curl_free(port);
    return out;
}

// What went wrong, in words a user can act on: libcurl's own text for a
// refused or unreachable endpoint names neither the endpoint nor the cause.
void set_transport_error(HttpResponse *response, CURLcode rc, CURL *h, const char *url) {
    response->is_retryable = is_curl_error_retryable((int)rc);
    std::string where = (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) ? host_and_port(url)
                                                                                          : std::string();
    long os_errno = 0;
    if (h)
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_COULDNT_CONNECT && !where.empty()) {
        response->error_message = "could not connect to " + where + ": " +
                                  (os_errno != 0 ? std::string(strerror((int)os_errno))
                                                 : std::string(curl_easy_strerror(rc)));
        return;
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST && !where.empty()) {
        response->error_message = "could not resolve the host of " + where;
        return;
    }
    response->error_message = curl_easy_strerror(rc);
}

void install_progress(CURL *h, Transfer *t, HttpProgressFn progress, void *progress_ctx) {
    if (!progress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
        return;
    }
    t->progress = progress;
    t->progress_ctx = progress_ctx;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, forward_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

HttpResponsePtr allocate_response() {
    try {
        return std::make_unique<HttpResponse>();
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate HTTP response");
        return nullptr;
    }
}

}  // namespace

int http_client_init() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        LOG_ERROR("Failed to initialize libcurl: %s", curl_easy_strerror(rc));
        return -1;
    }
    return 0;
}

void http_client_cleanup() {
    curl_global_cleanup();
}

namespace {

// A fresh easy handle; nullptr (logged) when libcurl cannot make one.
CurlPtr new_handle() {
    CurlPtr handle(curl_easy_init());
    if (!handle)
        LOG_ERROR("Failed to initialize CURL handle");
    return handle;
}

using CurlWriteFn = size_t (*)(char *ptr, size_t size, size_t nmemb, void *userdata);

// Sets what every transfer shares, with writer taking the body, and runs it;
// what the code means differs between a plain reply and a stream.
CURLcode run_transfer(CURL *h, const HttpRequest *request, Transfer *t, CurlWriteFn writer, HttpProgressFn progress,
                      void *progress_ctx, HttpResponse *response) {
    TransferResources res;
    apply_common_options(h, request, &res);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
    install_progress(h, t, progress, progress_ctx);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    CURLcode rc = perform_timed(h, response, error_buffer, request->url);
    // The buffer goes with this frame; the handle lives on until the caller is done.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    return rc;
}

HttpResponsePtr execute_plain(const HttpRequest *request, HttpProgressFn progress, void *progress_ctx) {
    HttpResponsePtr response = allocate_response();
    CurlPtr handle = response ? new_handle() : nullptr;
    if (!handle)
        return nullptr;
    Transfer t;
    t.handle = handle.get();
    t.max_body = request->max_body_bytes > 0 ? request->max_body_bytes : HTTP_DEFAULT_MAX_BODY_BYTES;
    try {
        t.body.reserve(INITIAL_BODY_CAPACITY);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate memory buffer");
        return nullptr;
    }
    CURLcode rc = run_transfer(handle.get(), request, &t, write_body, progress, progress_ctx, response.get());
    if (rc == CURLE_OK) {
        response->body = std::move(t.body);
        response->headers = std::move(t.headers);
        return response;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        response->error_message = "Request interrupted by user";
        response->is_retryable = 0;
    } else if (t.body_over_limit) {
        // The cap keeps one oversized or endless reply from taking the
        // process's memory; a repeat would meet the same reply.
        response->error_message = "Response body exceeds " + limit_text(t.max_body) + " limit";
        response->is_retryable = 0;
        LOG_WARN("[HTTP] %s from %s", response->error_message.c_str(), url_for_log(request->url).c_str());
    } else {
        set_transport_error(response.get(), rc, handle.get(), request->url);
    }
    return response;
}

HttpResponsePtr execute_stream(const HttpRequest *request, SseEventFn on_event, void *event_ctx,
                               HttpProgressFn progress, void *progress_ctx) {
    HttpResponsePtr response = allocate_response();
    CurlPtr handle = response ? new_handle() : nullptr;
    if (!handle)
        return nullptr;
    Transfer t;
    t.handle = handle.get();
    t.on_event = on_event;
    t.event_ctx = event_ctx;
    t.max_body = request->max_body_bytes > 0 ? request->max_body_bytes : HTTP_DEFAULT_MAX_BODY_BYTES;
    // The parser calls forward_event, which notes whether it was the event
    // callback (and not a parser failure) that stopped the stream.
    SseParserPtr parser = sse_parser_create(forward_event, &t);
    if (!parser) {
        LOG_ERROR("Failed to allocate SSE parser");
        return nullptr;
    }
    t.parser = parser.get();
    // One event-stream line is held whole, so the body cap bounds it too.
    sse_parser_set_max_bytes(t.parser, request->max_body_bytes);
    CURLcode rc = run_transfer(handle.get(), request, &t, write_stream, progress, progress_ctx, response.get());
    response->headers = std::move(t.headers);
    if (rc == CURLE_OK) {
        if (t.plain_body)
            response->body = std::move(t.body);
        return response;
    }
    // An event callback stops the stream through the writer, which libcurl
    // reports as a write error; it is the caller's own decision, not a fault.
    if (t.callback_aborted && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) {
        response->error_message = "Stream aborted by callback";
        response->is_retryable = 0;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        response->error_message = "Request interrupted by user";
        response->is_retryable = 0;
    } else if (t.body_over_limit) {
        response->error_message = "Response body exceeds " + limit_text(t.max_body) + " limit";
        response->is_retryable = 0;
        LOG_WARN("[HTTP] %s from %s", response->error_message.c_str(), url_for_log(request->url).c_str());
    } else if (t.parser_failed && !sse_parser_error(t.parser).empty()) {
        // The parser stopped the transfer (a line over the cap): its reason is
        // the cause, not libcurl's "Failed writing received data". The same
        // reply would meet the same cap again.
        LOG_WARN("[HTTP] The event-stream parser refused data from %s", url_for_log(request->url).c_str());
        response->error_message = sse_parser_error(t.parser);
        response->is_retryable = 0;
    } else {
        if (t.parser_failed)
            LOG_WARN("[HTTP] The event-stream parser refused data from %s", url_for_log(request->url).c_str());
        set_transport_error(response.get(), rc, handle.get(), request->url);
    }
    return response;
}

}  // namespace

HttpResponsePtr http_client_execute(const HttpRequest *request, HttpProgressFn progress, void *progress_ctx) {
    if (!request || !request->url) {
        LOG_ERROR("Invalid HTTP request: NULL request or URL");
        return nullptr;
    }
    try {
        return execute_plain(request, progress, progress_ctx);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate HTTP response");
        return nullptr;
    }
}

HttpResponsePtr http_client_execute_stream(const HttpRequest *request, SseEventFn on_event, void *event_ctx,
                                           HttpProgressFn progress, void *progress_ctx) {
    if (!request || !request->url || !on_event) {
        LOG_ERROR("Invalid streaming HTTP request: NULL request, URL, or stream callback");
        return nullptr;
    }
    try {
        return execute_stream(request, on_event, event_ctx, progress, progress_ctx);
    } catch (const std::exception &) {
        LOG_ERROR("Failed to allocate HTTP response");
        return nullptr;
    }
}

std::optional<std::string> http_headers_to_json(const std::vector<std::string> &headers) {
    if (headers.empty())
        return std::nullopt;
    try {
        Json list = Json::array();
        for (const std::string &line : headers) {
            Json entry = Json::object();
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                entry["line"] = line;
            } else {
                size_t v = colon + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                    v++;
                entry["name"] = line.substr(0, colon);
                entry["value"] = line.substr(v);
            }
            list.push_back(std::move(entry));
        }
        return json_dump(list);
    } catch (const std::exception &) {
        LOG_ERROR("[HTTP] Failed to describe %zu header lines as JSON", headers.size());
        return std::nullopt;
    }
}

const char *http_system_ca_bundle() {
    return probe_system_ca();
}

size_t http_embedded_ca_bundle_size() {
    return http_ca_bundle_pem_size;
}

int is_curl_error_retryable(int curl_code) {
    switch (curl_code) {
    case CURLE_COULDNT_CONNECT:        // 7
    case CURLE_HTTP2:                  // 16
    case CURLE_OPERATION_TIMEDOUT:     // 28
    case CURLE_SSL_CONNECT_ERROR:      // 35
    case CURLE_GOT_NOTHING:            // 52
    case CURLE_SEND_ERROR:             // 55
    case CURLE_RECV_ERROR:             // 56
    case CURLE_HTTP2_STREAM:           // 92
        return 1;
    default:
        return 0;
    }
}

void http_client_set_ca_sources_for_testing(bool active, const char *system_path, const char *pem, size_t pem_size) {
    std::lock_guard<std::mutex> lock(g_ca_override_mutex);
    g_ca_override = CaOverride{active, system_path, pem, pem_size};
}
