/*
 * Sends one conversation turn to an OpenAI-compatible chat-completions endpoint and turns the
 * reply into an ApiResponse or a failure in ApiCallResult. call_api wraps call, which builds the
 * request, serializes it, and sends it either as an event stream or as a plain request. It then
 * sorts the outcome into a transport failure, an HTTP error, an error document, a cut-off stream,
 * or a reply for parse_reply. The provider's only state is its OpenAIConfig, which the creation
 * functions fill from arguments and environment variables and which the exported accessors reach
 * through a dynamic_cast.
 */
#include "providers/openai_provider.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "providers/api_builder.hpp"

#include "util/json_utils.hpp"
#include "util/logger.hpp"
#include "http/http_client.hpp"
#include "providers/openai_chat_parser.hpp"
#include "providers/openai_messages.hpp"
#include "providers/openai_streaming.hpp"
#include "providers/streaming_tool_accumulator.hpp"

namespace {

constexpr const char *DEFAULT_ENDPOINT = "https://api.openai.com/v1/chat/completions";
constexpr const char *DEFAULT_AUTH_TEMPLATE = "Authorization: Bearer %s";

// Each byte goes through unsigned char before std::tolower, because passing a negative char is
// undefined; multi-byte UTF-8 bytes come out unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

// The header name of a line, for logs: header values carry credentials.
std::string header_name(const std::string &line) {
    // Everything before the first colon, e.g. "X-Key: abc" gives "X-Key"; a line with no colon
    // gives "(no name)" so the value is never logged whole.
    size_t colon = line.find(':');
    return colon == std::string::npos ? std::string("(no name)") : line.substr(0, colon);
}

class OpenAIProvider : public Provider {
  public:
    OpenAIConfig config;

    OpenAIProvider() { name = "OpenAI"; }
    ~OpenAIProvider() override {
        LOG_DEBUG("OpenAI provider: cleaning up resources");
        config = OpenAIConfig();
        LOG_DEBUG("OpenAI provider: cleanup complete");
    }
    void call_api(ConversationState *state, ApiCallResult *result) override;
    std::string endpoint() const override { return config.base_url; }

  private:
    void call(ConversationState *state, ApiCallResult *result);
    std::vector<std::string> request_headers() const;
};

// Dropping any response means a result never carries both an error message and a reply.
void fail(ApiCallResult *result, const std::string &message, int retryable) {
    result->error_message = message;
    result->is_retryable = retryable;
    result->response.reset();
}

// The string members of a service's {"error": {...}} object; a member of
// another type counts as absent.
struct ServiceError {
    std::string message;
    std::string type;
    std::string code;
};

ServiceError service_error_of(const Json &err) {
    ServiceError e;
    if (const std::string *m = json_str_ref(err, "message"))
        e.message = *m;
    if (const std::string *t = json_str_ref(err, "type"))
        e.type = *t;
    if (const std::string *c = json_str_ref(err, "code"))
        e.code = *c;
    return e;
}

// The message of a non-2xx reply, from its {"error": {...}} body when it has one.
void map_http_error(ApiCallResult *result, int64_t status, const std::string &body) {
    // An empty body parses to null, which is not an object, so the message stays empty and the
    // result is "HTTP <status>", e.g. "HTTP 503", with retryability taken from the status alone.
    Json doc = body.empty() ? Json() : openai_json_parse_lenient(body);
    ServiceError e;
    if (doc.is_object()) {
        auto err = doc.find("error");
        if (err != doc.end() && err->is_object())
            e = service_error_of(*err);
    }
    const std::string &message = e.message;
    const std::string &type = e.type;
    if (message.empty()) {
        fail(result, "HTTP " + std::to_string(status), is_http_error_retryable(status));
        return;
    }
    // A context-length failure is never retryable: resending the same messages would overflow the
    // window again, so the fixed message hands the call to the repair path instead.
    if (is_context_length_error(message.c_str(), type.empty() ? nullptr : type.c_str())) {
        fail(result, get_context_length_error_message(), 0);
        return;
    }
    fail(result, message, is_http_error_retryable(status));
}

// A 2xx reply whose document is {"error": {...}} instead of an answer: the
// service's own words are the failure. One about the context length goes to
// the repair path; a request the service calls invalid would be refused
// again; anything else (overload, a failed upstream) is worth another try.
bool fail_on_service_error(ApiCallResult *result, const Json &reply) {
    // find is only called on an object; a null "error" member counts as no error, so such a reply
    // is parsed as an answer.
    auto err = reply.is_object() ? reply.find("error") : reply.end();
    if (!reply.is_object() || err == reply.end() || err->is_null())
        return false;
    ServiceError e;
    if (err->is_object())
        e = service_error_of(*err);
    else if (err->is_string())
        e.message = err->get<std::string>();
    std::string &message = e.message;
    const std::string &type = e.type;
    const std::string &code = e.code;
    // With no message the code stands in, e.g. {"error":{"code":"rate_limit"}} fails with
    // "rate_limit" and, its type not being invalid_request_error, is retryable.
    if (message.empty())
        message = code.empty() ? std::string("the service reported an error without a message") : code;
    LOG_WARN("[OpenAI] The reply reports an error (type %s, code %s)", type.empty() ? "-" : type.c_str(),
             code.empty() ? "-" : code.c_str());
    if (code == "context_length_exceeded" ||
        is_context_length_error(message.c_str(), type.empty() ? nullptr : type.c_str())) {
        fail(result, get_context_length_error_message(), 0);
        return true;
    }
    fail(result, message, type == "invalid_request_error" ? 0 : 1);
    return true;
}

void log_auth_failure(const OpenAIConfig &config) {
    LOG_ERROR("[OpenAI Provider] Authentication failed (HTTP 401) - API key invalid or missing");
    LOG_ERROR("[OpenAI Provider] Endpoint: %s", config.base_url.c_str());
    // Length only: no part of a key ever goes to the log.
    if (config.api_key.empty())
        LOG_ERROR("[OpenAI Provider] API key is empty or NULL");
    else
        LOG_ERROR("[OpenAI Provider] API key available: length=%zu", config.api_key.size());
    LOG_ERROR("[OpenAI Provider] Check that your API key is set correctly in the environment variable");
}

// Fills result->response from a 2xx reply document.
void parse_reply(ApiCallResult *result, Json reply, bool streamed) {
    // A document that yields a Responses-style message is read in that format first; only
    // otherwise is it checked as a chat completion.
    std::unique_ptr<ApiResponse> response;
    std::optional<Json> responses_message = openai_message_from_responses_output(reply);
    if (responses_message) {
        LOG_DEBUG("Parsing Responses API format");
        try {
            response = std::make_unique<ApiResponse>();
            response->raw_json = std::move(reply);
        } catch (const std::exception &) {
            fail(result, "Failed to allocate ApiResponse from arena", 0);
            return;
        }
        if (openai_fill_api_response_from_message(response.get(), *responses_message, "OpenAI") != 0) {
            fail(result, "Failed to allocate response text or tool calls", 0);
            return;
        }
    } else {
        LOG_DEBUG("Parsing Chat Completions API format");
        // The shape is checked here so the parser only sees a non-empty choices array whose first
        // element holds a message object; a null return from the parser is then put down to
        // allocation.
        auto choices = reply.is_object() ? reply.find("choices") : reply.end();
        if (!reply.is_object() || choices == reply.end() || !choices->is_array() || choices->empty()) {
            fail(result, "Invalid response format: no choices or output", 0);
            return;
        }
        const Json &first = (*choices)[0];
        auto message = first.is_object() ? first.find("message") : first.end();
        if (!first.is_object() || message == first.end() || !message->is_object()) {
            fail(result, "Invalid response format: no message", 0);
            return;
        }
        response = openai_parse_chat_completion_response(std::move(reply), "OpenAI");
        if (!response) {
            fail(result, "Failed to allocate response text or tool calls", 0);
            return;
        }
    }
    // Set only after a response has been built, so the flag always matches the document that
    // produced it.
    response->streamed = streamed ? 1 : 0;
    result->response = std::move(response);
}

std::vector<std::string> OpenAIProvider::request_headers() const {
    std::vector<std::string> headers;
    // Order is fixed: content type, then the authorization line, then extra headers in their
    // configured order; two slots plus the extras avoid any regrowth.
    headers.reserve(2 + config.extra_headers.size());
    headers.emplace_back("Content-Type: application/json");
    LOG_DEBUG("[OpenAI] Building Authorization header with key length: %zu", config.api_key.size());
    headers.push_back(openai_auth_header(config.auth_header_template, config.api_key));
    LOG_DEBUG("[OpenAI] Added Authorization header to request");
    for (const std::string &line : config.extra_headers)
        headers.push_back(line);
    return headers;
}

// A null result gets nothing. Any std::exception thrown during the call, including bad_alloc from
// JSON building, becomes a non-retryable failure rather than escaping the provider interface.
void OpenAIProvider::call_api(ConversationState *state, ApiCallResult *result) {
    if (!result)
        return;
    try {
        call(state, result);
    } catch (const std::exception &e) {
        LOG_ERROR("[OpenAI] Model call failed: %s", e.what());
        fail(result, "Out of memory during the model call", 0);
    }
}

void OpenAIProvider::call(ConversationState *state, ApiCallResult *result) {
    // Credentials are checked before the state, so a provider without a key fails the same way
    // whatever it is given.
    if (config.api_key.empty() || config.base_url.empty()) {
        fail(result, "OpenAI config or credentials not initialized", 0);
        return;
    }
    if (!state) {
        LOG_ERROR("ConversationState is NULL");
        fail(result, "Failed to build request JSON", 0);
        return;
    }
    const bool streaming = is_streaming_enabled(state) != 0;
    const bool responses_format = openai_url_is_responses_api(config.base_url.c_str());

    std::optional<Json> request;
    // For a Responses URL the request stays nullopt, and the check below fails the call as "Failed
    // to build request JSON".
    if (responses_format) {
        LOG_INFO("OpenAI provider: detected responses API URL: %s", config.base_url.c_str());
        LOG_DEBUG("OpenAI provider: using Responses API format");
        // The Responses request format is not part of this build: say so
        // rather than send a chat-completions body the endpoint would reject.
        LOG_ERROR("[OpenAI] No Responses request builder is available for %s", config.base_url.c_str());
    } else {
        // Caching is always off here, which is why the log below prints "disabled" as a constant.
        request = build_openai_request_with_reasoning(state, false, config.reasoning_mode == OPENAI_REASONING_PRESERVE);
    }
    if (!request || !request->is_object()) {
        fail(result, "Failed to build request JSON", 0);
        return;
    }
    LOG_DEBUG("OpenAI: Built request with caching %s, format: %s", "disabled",
              responses_format ? "responses" : "chat_completions");
    // These two members use the room the builder reserved (OPENAI_REQUEST_EXTRA_MEMBERS), so the
    // message list is not copied.
    if (streaming) {
        (*request)["stream"] = true;
        (*request)["stream_options"] = Json::object({{"include_usage", true}});
        LOG_DEBUG("OpenAI provider: streaming enabled");
    }
    result->request_json = openai_json_compact(*request);
    // The JSON tree is freed once it is serialized, so only the compact text stays in memory
    // during the transfer.
    request.reset();
    LOG_DEBUG("OpenAI: Request serialized, length: %zu bytes", result->request_json.size());

    HttpRequest http;
    http.url = config.base_url.c_str();
    // http.url and http.body point into config and result->request_json; neither may change until
    // the HTTP call returns.
    http.body = result->request_json.c_str();
    http.headers = request_headers();
    http.total_timeout_ms = timeout_ms;

    OpenAIStreamContext stream;
    HttpResponsePtr response;
    if (streaming) {
        if (openai_streaming_accumulator_init(&stream, state) != 0) {
            fail(result, "Failed to execute HTTP request", 0);
            return;
        }
        response = http_client_execute_stream(&http, openai_streaming_event_handler, &stream,
                                              openai_progress_interrupt, state);
        // finish runs whether or not the transfer succeeded, so the accumulator's state is final
        // before any completeness check below.
        openai_streaming_finish(&stream);
    } else {
        response = http_client_execute(&http, openai_progress_interrupt, state);
    }
    if (!response) {
        fail(result, "Failed to execute HTTP request", 0);
        return;
    }

    // Status, timing and body are stored before any error check, so a failed call still keeps what
    // the service sent.
    result->http_status = response->status_code;
    result->duration_ms = response->duration_ms;
    result->raw_response = std::move(response->body);
    if (std::optional<std::string> headers = http_headers_to_json(response->headers))
        result->headers_json = std::move(*headers);

    // When the transport reports an error, the cause is chosen in order: the stream handler's own
    // reason first, then a user interrupt, then the transport's message and retryability.
    if (!response->error_message.empty()) {
        if (streaming && !stream.error.empty()) {
            // The stream handler stopped the transfer and said why.
            fail(result, stream.error, stream.error_retryable);
        } else if (state->interrupt_requested.load()) {
            fail(result, "Request interrupted by user", 0);
        } else {
            fail(result, response->error_message, response->is_retryable);
        }
        return;
    }
    if (response->status_code < 200 || response->status_code > 299) {
        if (response->status_code == 401)
            log_auth_failure(config);
        // A streamed call has a body only when the service answered with a
        // JSON document; an event stream leaves it empty.
        map_http_error(result, response->status_code, result->raw_response);
        return;
    }

    // A service that ignores the stream flag (or reports an error) answers
    // with one JSON document: it is read as the plain reply it is.
    const bool event_stream = streaming && result->raw_response.empty();
    if (streaming && !event_stream)
        LOG_WARN("[OpenAI] Asked for a stream, got a plain JSON reply (%zu bytes)", result->raw_response.size());
    Json reply;
    if (event_stream) {
        // A clean close without finish_reason or [DONE] is a retryable failure unless the stream
        // carried a service error, which is sorted like an error document.
        if (!openai_streaming_is_complete(&stream)) {
            // The connection closed cleanly but the reply never said it was
            // done: taking the fragment for the whole answer would hand the
            // loop a cut-off reply (or half a tool call) as a success.
            LOG_WARN("[OpenAI] Stream ended without finish_reason or [DONE] after %llu chunks",
                     (unsigned long long)stream.chunk_count);
            if (stream.service_error.empty())
                fail(result, "Stream ended before the reply was complete (no finish_reason or [DONE])", 1);
            else if (is_context_length_error(stream.service_error.c_str(), nullptr))
                fail(result, get_context_length_error_message(), 0);
            else
                fail(result, "Stream ended with an error: " + stream.service_error, 1);
            return;
        }
        LOG_DEBUG("Reconstructing OpenAI response from streaming context");
        // The rebuilt reply replaces the empty raw_response with its compact text, so a streamed
        // call leaves a document like a plain one.
        reply = openai_streaming_build_response(&stream, true);
        openai_streaming_context_free(&stream);
        result->raw_response = openai_json_compact(reply);
    } else {
        JsonParseError why = JSON_PARSE_OK;
        reply = openai_json_parse_lenient(result->raw_response, &why);
        // A discarded value means the parse failed; this is treated as retryable, and the headers
        // are cleared along with the response.
        if (reply.is_discarded()) {
            result->headers_json.clear();
            fail(result,
                 why == JSON_PARSE_TOO_DEEP ? "Failed to parse JSON response: " + json_depth_message()
                                            : std::string("Failed to parse JSON response"),
                 1);
            return;
        }
        if (fail_on_service_error(result, reply))
            return;
    }
    parse_reply(result, std::move(reply), event_stream);
}

// Null for any provider that is not an OpenAIProvider; each caller below checks for it.
OpenAIProvider *as_openai(Provider *provider) {
    return dynamic_cast<OpenAIProvider *>(provider);
}

const OpenAIProvider *as_openai(const Provider *provider) {
    return dynamic_cast<const OpenAIProvider *>(provider);
}

}  // namespace

std::string openai_endpoint_from_base(const char *base_url) {
    if (!base_url || !*base_url)
        return DEFAULT_ENDPOINT;
    std::string url(base_url);
    // The size check keeps a lone "/" from being emptied.
    while (url.size() > 1 && url.back() == '/')
        url.pop_back();
    static const char *const versions[] = {"/v1", "/v2", "/v3", "/v4"};
    // The usual way to name a service is its API root ("https://host/v1"):
    // appending the whole path again would give /v1/v1 and a 404 on every call.
    for (const char *v : versions) {
        size_t n = strlen(v);
        if (url.size() >= n && url.compare(url.size() - n, n, v) == 0) {
            url += "/chat/completions";
            LOG_INFO("OpenAI provider: appended endpoint path to base URL: %s", url.c_str());
            return url;
        }
    }
    for (const char *v : versions) {
        if (url.find(std::string(v) + "/") != std::string::npos)
            return base_url;
    }
    url += "/v1/chat/completions";
    LOG_INFO("OpenAI provider: appended endpoint path to base URL: %s", url.c_str());
    return url;
}

bool openai_url_is_responses_api(const char *url) {
    if (!url)
        return false;
    std::string u = lower(url);
    const std::string needle = "/responses";
    for (size_t pos = u.find(needle); pos != std::string::npos; pos = u.find(needle, pos + 1)) {
        size_t end = pos + needle.size();
        if (end == u.size() || u[end] == '/' || u[end] == '?' || u[end] == '#')
            return true;
    }
    return false;
}

// Only the first "%s" is replaced by the key, e.g. "X-Api-Key: %s" gives "X-Api-Key: abc". A
// template without "%s" is sent as it stands, with no key in it. An empty template means the
// default Bearer line.
std::string openai_auth_header(const std::string &header_template, const std::string &api_key) {
    const std::string &tmpl = header_template.empty() ? std::string(DEFAULT_AUTH_TEMPLATE) : header_template;
    size_t pos = tmpl.find("%s");
    if (pos == std::string::npos)
        return tmpl;
    std::string line;
    line.reserve(tmpl.size() + api_key.size());
    line.append(tmpl, 0, pos);
    line.append(api_key);
    line.append(tmpl, pos + 2, std::string::npos);
    return line;
}

// The HTTP client aborts the transfer when this returns nonzero; a null context never aborts. The
// transfer sizes are ignored.
int openai_progress_interrupt(void *context, int64_t, int64_t, int64_t, int64_t) {
    auto *state = static_cast<ConversationState *>(context);
    if (state && state->interrupt_requested.load(std::memory_order_relaxed)) {
        LOG_DEBUG("Progress callback: interrupt requested, aborting HTTP request");
        return 1;
    }
    return 0;
}

// Any reasoning_mode other than PRESERVE is stored as DISCARD. The two environment variables are
// read once, here, and only header names go to the log, since their values can hold credentials.
std::unique_ptr<Provider> openai_provider_create_with_reasoning_mode(const char *api_key, const char *base_url,
                                                                     int reasoning_mode, std::string *error) {
    auto set_error = [&](const char *text) {
        LOG_ERROR("%s", text);
        if (error)
            *error = text;
    };
    if (!api_key || !*api_key) {
        set_error("OpenAI provider: API key is required");
        return nullptr;
    }
    // Allocation and config filling each catch their own exceptions, so a failure reports which
    // step failed and returns null with *error set when error is given.
    std::unique_ptr<OpenAIProvider> provider;
    try {
        provider = std::make_unique<OpenAIProvider>();
    } catch (const std::exception &) {
        set_error("OpenAI provider: failed to allocate provider");
        return nullptr;
    }
    try {
        OpenAIConfig &config = provider->config;
        config.api_key = api_key;
        config.base_url = openai_endpoint_from_base(base_url);
        config.reasoning_mode = reasoning_mode == OPENAI_REASONING_PRESERVE ? OPENAI_REASONING_PRESERVE
                                                                            : OPENAI_REASONING_DISCARD;
        const char *tmpl = getenv("OPENAI_AUTH_HEADER");
        if (tmpl && *tmpl) {
            config.auth_header_template = tmpl;
            LOG_INFO("OpenAI provider: using custom auth header template: %s",
                     header_name(config.auth_header_template).c_str());
        }
        const char *extra = getenv("OPENAI_EXTRA_HEADERS");
        if (extra && *extra) {
            config.extra_headers = provider_split_extra_headers(extra);
            LOG_INFO("OpenAI provider: loaded %d extra headers (%s)", (int)config.extra_headers.size(),
                     provider_extra_header_names(extra).c_str());
        }
    } catch (const std::exception &) {
        set_error("OpenAI provider: failed to allocate config");
        return nullptr;
    }
    LOG_INFO("OpenAI provider created successfully (base URL: %s, reasoning_mode=%d)",
             provider->config.base_url.c_str(), provider->config.reasoning_mode);
    return provider;
}

std::unique_ptr<Provider> openai_provider_create(const char *api_key, const char *base_url, std::string *error) {
    return openai_provider_create_with_reasoning_mode(api_key, base_url, OPENAI_REASONING_DISCARD, error);
}

// 0 when the provider is not an OpenAI one.
int openai_provider_get_reasoning_mode(const Provider *provider) {
    const OpenAIProvider *p = as_openai(provider);
    return p ? p->config.reasoning_mode : 0;
}

// Replaces all extra headers, including those loaded from OPENAI_EXTRA_HEADERS at creation.
// Returns -1 for a provider of another kind or a failed copy, otherwise 0.
int openai_provider_set_extra_headers(Provider *provider, const std::vector<std::string> &lines) {
    OpenAIProvider *p = as_openai(provider);
    if (!p)
        return -1;
    try {
        p->config.extra_headers = lines;
    } catch (const std::exception &) {
        return -1;
    }
    std::string names;
    for (const std::string &line : lines)
        names += (names.empty() ? "" : ", ") + header_name(line);
    LOG_INFO("OpenAI provider: using %d extra headers from the configuration (%s)", (int)lines.size(),
             names.c_str());
    return 0;
}

// The pointer is into the provider itself and stays valid only while the provider lives; null for
// a provider of another kind.
const OpenAIConfig *openai_provider_config(const Provider *provider) {
    const OpenAIProvider *p = as_openai(provider);
    return p ? &p->config : nullptr;
}
