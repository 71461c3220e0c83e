#pragma once
// Every HTTP exchange goes through this one client over libcurl: one transfer
// per call on a fresh easy handle, never retried here (callers own retry policy).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/sse_parser.hpp"

struct HttpFormPart {
    const char *name = nullptr;
    const char *text = nullptr;         // NUL-terminated value, or nullptr
    const void *data = nullptr;         // wins over text when set
    size_t data_length = 0;
    const char *filename = nullptr;
    const char *content_type = nullptr;
};

// Filled by the caller; the client only reads it. Pointers are borrowed.
struct HttpRequest {
    const char *url = nullptr;                  // required
    const char *method = nullptr;               // nullptr = POST; "GET", "PUT"; anything else POST
    const char *body = nullptr;                 // sent as-is
    std::vector<std::string> headers;           // complete header lines
    int64_t connect_timeout_ms = 0;             // <= 0: 30000
    int64_t total_timeout_ms = 0;               // <= 0: 300000
    int follow_redirects = 0;
    int verbose = 0;
    const HttpFormPart *form_parts = nullptr;   // non-empty: replaces method and body
    size_t form_part_count = 0;
    const char *user_agent = nullptr;
    size_t max_body_bytes = 0;                  // 0: HTTP_DEFAULT_MAX_BODY_BYTES; a longer body fails the transfer
};

struct HttpResponse {
    std::string body;                   // whole body; empty for event streams and failed transfers
    int64_t status_code = 0;            // 0 when no response arrived
    std::vector<std::string> headers;   // every received header line, line end removed
    int64_t duration_ms = 0;
    std::string error_message;          // empty on transport success
    int is_retryable = 0;               // meaningful only with error_message
};
using HttpResponsePtr = std::unique_ptr<HttpResponse>;

// libcurl's transfer-information shape; non-zero aborts the transfer.
using HttpProgressFn = int (*)(void *context, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

// The default cap on a collected body and on one event-stream line.
constexpr size_t HTTP_DEFAULT_MAX_BODY_BYTES = 64u * 1024 * 1024;

int http_client_init();
void http_client_cleanup();
// One plain transfer; nullptr only when the request is invalid or nothing could be allocated.
HttpResponsePtr http_client_execute(const HttpRequest *request, HttpProgressFn progress, void *progress_ctx);
// One streamed transfer: every chunk goes to an SSE parser calling on_event.
// The response carries status, headers, timing and error; a body only when
// the reply was one JSON document instead of an event stream (a service that
// ignores the stream flag, or an error reply), collected under the body cap
// without reaching on_event.
HttpResponsePtr http_client_execute_stream(const HttpRequest *request, SseEventFn on_event, void *event_ctx,
                                           HttpProgressFn progress, void *progress_ctx);
// Compact JSON array describing header lines, or nullopt for an empty list.
std::optional<std::string> http_headers_to_json(const std::vector<std::string> &headers);
// The first readable system CA file (probed once per process), or nullptr.
const char *http_system_ca_bundle();
// Bytes of PEM in the compiled-in root store used when no system file is readable.
size_t http_embedded_ca_bundle_size();
// Transport-error classification shared with the retry layer: 1 when a
// libcurl result code is worth retrying.
int is_curl_error_retryable(int curl_code);
// Test hook: when active, the trust choice uses system_path (nullptr: no
// readable system file) and this PEM text in place of the probe and the
// compiled-in store. Both are borrowed until the next call; CURL_CA_BUNDLE
// and SSL_CERT_FILE still come first.
void http_client_set_ca_sources_for_testing(bool active, const char *system_path, const char *pem, size_t pem_size);
