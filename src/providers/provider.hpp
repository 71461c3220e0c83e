#pragma once
// The provider: one record per model-service connection with one operation,
// "perform one model call for this conversation". Whatever protocol a kind
// speaks, the reply comes back in one shape: the chat-completion message
// (text, optional reasoning, tool calls with JSON arguments).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"

struct ApiToolCall {
    std::string id;
    std::string name;
    Json arguments = Json::object();  // absent or non-string arguments give {}
    std::string reasoning;            // reasoning attached to this call, or empty
};

// The reply in the common shape.
struct ApiResponse {
    std::optional<std::string> text;  // trimmed; nullopt when the reply had no string content
    std::string reasoning;            // reasoning_content, or empty
    std::vector<ApiToolCall> tool_calls;  // well-formed calls only, in reply order
    int streamed = 0;                 // text and reasoning were already shown live
    Json raw_json;                    // the whole reply in chat-completion shape
    std::string error_message;        // only on replies synthesised by the retry layer
};

// Everything one call produced; the caller owns it. What was already known
// (request, status, headers, raw body) stays even when the call failed.
struct ApiCallResult {
    std::unique_ptr<ApiResponse> response;  // nullptr on any failure
    std::string raw_response;   // body as received; for a stream the rebuilt chat-completion JSON
    std::string request_json;   // the exact request body sent
    std::string headers_json;   // response headers (http_headers_to_json); never request headers
    int64_t http_status = 0;    // 0 when no response arrived
    std::string error_message;  // empty on success
    int64_t duration_ms = 0;
    int is_retryable = 0;
    int auth_refreshed = 0;
};

// A connection to one model service. Used by one thread at a time.
struct Provider {
    const char *name = "";  // display name of the implementation
    int64_t timeout_ms = 0; // total timeout for model requests; 0 = the HTTP client default

    virtual ~Provider() = default;
    // Performs one complete model call; everything, errors included, goes into result.
    virtual void call_api(ConversationState *state, ApiCallResult *result) = 0;
    // The endpoint the provider talks to (for reports and logs).
    virtual std::string endpoint() const = 0;
};

// Frees a provider (the deleter stored in ConversationState::provider); accepts nullptr.
void provider_free(Provider *provider);
// Wraps a new provider for ConversationState::provider.
OwnedHandle<Provider> provider_handle(std::unique_ptr<Provider> provider);
