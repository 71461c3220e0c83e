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

#include "core/config.hpp"
#include "core/conversation_state.hpp"

struct ApiToolCall {
    std::string id;
    std::string name;
    Json arguments = Json::object();  // absent or non-string arguments give {}
    // Why the arguments were refused (nested too deeply), else empty: the
    // call then answers with this error instead of running.
    std::string arguments_error;
    std::string reasoning;            // reasoning attached to this call, or empty
};

// The reply in the common shape.
struct ApiResponse {
    std::optional<std::string> text;  // trimmed; nullopt when the reply had no string content
    std::string reasoning;            // reasoning_content, or empty
    std::vector<ApiToolCall> tool_calls;  // well-formed calls only, in reply order
    int streamed = 0;                 // text and reasoning were already shown live
    // The whole reply in chat-completion shape, except that a parsed reply's
    // message text lives in `text` alone (its "content" is left empty).
    Json raw_json;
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

// ---- the catalogue of provider kinds ----

// One row of the catalogue. Texts are static; nullptr means "none".
struct ProviderTypeInfo {
    const char *name;              // kind name, as in the configuration
    const char *display_name;      // shown in lists
    const char *default_api_base;  // full endpoint URL
    const char *api_key_env;       // the kind's own key variable
    int uses_oauth;                // logs in instead of using a key
    int needs_api_key;
    const char *icon;
    int kind;                      // ProviderKind
};

// Row at index (0..12, catalogue order), or nullptr.
const ProviderTypeInfo *config_provider_type_info_at(int index);
// Row whose name is exactly name (aliases are not catalogue names), or nullptr.
const ProviderTypeInfo *config_provider_type_info(const char *name);
// Row of a kind, or nullptr for a value outside the table.
const ProviderTypeInfo *provider_type_info_for_kind(int kind);
// The catalogue as the setup wizard and the web client read it: one object per
// row with "value", "label", "suggestedBase", "envVar", "oauth", "needsKey", "icon".
Json provider_catalogue_json();

// True for the login-based kinds (kimi_coding_plan, openai_sub, anthropic_sub).
bool provider_kind_is_oauth(int kind);
// True for the kinds that may fall back to OPENAI_API_KEY: they speak to
// OpenAI, or to an endpoint the user names (custom, auto). A vendor kind with
// its own key variable never gets the OpenAI key.
bool provider_kind_takes_openai_key(int kind);
// The variable a kind's key is read from when nothing names one: its catalogue
// variable, OPENAI_API_KEY for auto, nullptr for kinds without a key.
const char *provider_kind_key_env(int kind);

// Names of the environment variables that hold this program's own
// credentials: every kind's key variable, VORNIX_SETUP_API_KEY, the
// api_key_env of each entry, and the AWS credential variables when the kind
// in use is Bedrock (otherwise they are the user's, for their own tools).
// Each name once, in that order.
std::vector<std::string> provider_credential_env_names(const std::vector<ProviderEntry> &entries, int active_kind);

// Resets an entry to a kind: kind, provider_name (kind name), the catalogue
// endpoint when there is one; a login kind loses api_key and api_key_env.
// 0, or -1 for a kind outside the table.
int config_provider_config_init(ProviderEntry *entry, int kind);
// The catalogue endpoint of the kind, or nullopt.
std::optional<std::string> provider_default_base_url(int kind);
// The first non-empty of OPENAI_API_BASE, ANTHROPIC_API_URL, ANTHROPIC_BASE_URL, or nullopt.
std::optional<std::string> get_api_url_from_env();
// VORNIX_HTTP_TIMEOUT_MS when it is a whole number above 0, else the entry's
// timeout_ms when that is 0 or more, else 0 (= the HTTP client default).
int64_t provider_request_timeout_ms(const ProviderEntry *entry);

// Writes the provider settings to the log at info level. The key itself is
// never written, not even in part: only whether it is set, its length and
// where it came from.
void provider_log_config(const char *title, const char *provider_name, const char *kind_name, const char *model,
                         const char *api_base, const char *key, const char *key_source, int bedrock);

// Splits a comma-separated list of header lines; each piece is trimmed of
// blanks and tabs, empty pieces are dropped.
std::vector<std::string> provider_split_extra_headers(const char *text);
// The header names of such a list ("X-A, X-B"), for logs: values often carry
// credentials.
std::string provider_extra_header_names(const char *text);

// ---- error classification, shared by every kind and the retry layer ----

// True for 408, 429 and every status from 500 up.
bool is_http_error_retryable(int64_t status);
// True when a service's error text (and type, may be nullptr) says the
// request did not fit the model's context window.
bool is_context_length_error(const char *error_text, const char *error_type);
// The message providers show in place of the service's own for such errors.
std::string get_context_length_error_message();
