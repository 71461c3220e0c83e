#pragma once
// The OpenAI chat-completions provider: the default kind, and the base of the
// vendor kinds (DeepSeek, Moonshot, Z.ai, MiniMax), which are this provider
// under another name, endpoint and reasoning mode. Sends the conversation
// plainly or as a stream and returns the reply in the common shape.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider.hpp"

// Reasoning modes: whether earlier reasoning_content is sent back to the model.
enum OpenAIReasoningMode : int {
    OPENAI_REASONING_DISCARD = 0,
    OPENAI_REASONING_PRESERVE = 1,
};

// The provider's private settings. Holds the key: never log or print it.
struct OpenAIConfig {
    std::string api_key;
    std::string base_url;                    // the full endpoint URL
    std::string auth_header_template;        // empty: "Authorization: Bearer %s"
    std::vector<std::string> extra_headers;  // complete header lines, in order
    int reasoning_mode = OPENAI_REASONING_DISCARD;
};

// A provider for the key and endpoint (base_url nullptr or empty: the OpenAI
// endpoint), reasoning discarded; nullptr with *error set (when given) for a
// missing key or exhausted memory. Reads OPENAI_AUTH_HEADER and OPENAI_EXTRA_HEADERS.
std::unique_ptr<Provider> openai_provider_create(const char *api_key, const char *base_url, std::string *error);
// The same with a reasoning mode (OpenAIReasoningMode).
std::unique_ptr<Provider> openai_provider_create_with_reasoning_mode(const char *api_key, const char *base_url,
                                                                     int reasoning_mode, std::string *error);
// The reasoning mode of an OpenAI chat-completions provider; 0 for any other provider.
int openai_provider_get_reasoning_mode(const Provider *provider);
// Replaces the extra header lines of an OpenAI chat-completions provider (a
// configuration entry's extra_headers win over OPENAI_EXTRA_HEADERS); 0, or -1
// for any other provider.
int openai_provider_set_extra_headers(Provider *provider, const std::vector<std::string> &lines);
// The private settings of an OpenAI chat-completions provider, or nullptr.
const OpenAIConfig *openai_provider_config(const Provider *provider);

// The endpoint for a base URL: an API root ending in /v1 to /v4 (trailing
// slashes ignored) gets "/chat/completions"; a URL with a version path inside
// is the endpoint itself; any other gets "/v1/chat/completions"; empty gives
// the OpenAI endpoint.
std::string openai_endpoint_from_base(const char *base_url);
// True when the URL's path holds "/responses" (any letter case) followed by
// its end, "/", "?" or "#": such an endpoint speaks the Responses format.
bool openai_url_is_responses_api(const char *url);
// The authentication header line: the template with its first "%s" replaced
// by the key, literally (the template is never used as a format string); a
// template without "%s" unchanged; an empty template means "Authorization: Bearer %s".
std::string openai_auth_header(const std::string &header_template, const std::string &api_key);

// The progress function of model transfers: aborts (1) once the conversation
// state given as context has its interrupt flag set.
int openai_progress_interrupt(void *context, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
