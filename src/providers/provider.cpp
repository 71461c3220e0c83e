/*
 * Holds the static catalogue of provider kinds and the lookups over it by index, name and kind. It
 * also reads environment settings, resets configuration entries to a kind, logs settings without
 * the key, splits extra-header lists and classifies service errors. The catalogue functions share
 * only k_catalogue and scan it linearly, returning the first match. No call order is needed:
 * nothing here keeps state between calls.
 */
#include "providers/provider.hpp"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <iterator>

#include "util/logger.hpp"
#include "util/env_utils.hpp"

namespace {

// Catalogue order is the order of every list shown to users and of the
// environment key scan, so rows are listed here, not derived from kind values.
const ProviderTypeInfo k_catalogue[] = {
    {"auto", "Auto-detect", nullptr, nullptr, 0, 0, nullptr, PROVIDER_KIND_AUTO},
    {"openai", "OpenAI API", "https://api.openai.com/v1/chat/completions", "OPENAI_API_KEY", 0, 1, "openai",
     PROVIDER_KIND_OPENAI},
    {"anthropic", "Anthropic API", "https://api.anthropic.com/v1/messages", "ANTHROPIC_API_KEY", 0, 1, "anthropic",
     PROVIDER_KIND_ANTHROPIC},
    {"openai_responses", "OpenAI Responses API", "https://api.openai.com/v1/responses", "OPENAI_API_KEY", 0, 1,
     "openai", PROVIDER_KIND_OPENAI_RESPONSES},
    {"bedrock", "AWS Bedrock", nullptr, nullptr, 0, 0, "bedrock", PROVIDER_KIND_BEDROCK},
    {"deepseek", "DeepSeek", "https://api.deepseek.com/v1/chat/completions", "DEEPSEEK_API_KEY", 0, 1, "deepseek",
     PROVIDER_KIND_DEEPSEEK},
    {"moonshot", "Moonshot / Kimi", "https://api.moonshot.ai/v1/chat/completions", "MOONSHOT_API_KEY", 0, 1,
     "moonshot", PROVIDER_KIND_MOONSHOT},
    {"openai_sub", "ChatGPT subscription", nullptr, nullptr, 1, 0, "openai", PROVIDER_KIND_OPENAI_SUB},
    {"anthropic_sub", "Claude subscription", nullptr, nullptr, 1, 0, "claude", PROVIDER_KIND_ANTHROPIC_SUB},
    {"kimi_coding_plan", "Kimi Coding Plan", nullptr, nullptr, 1, 0, "kimi", PROVIDER_KIND_KIMI_CODING_PLAN},
    {"zai_coding", "Z.AI GLM Coding Plan", "https://api.z.ai/api/coding/paas/v4/chat/completions",
     "ZAI_API_KEY_CODING_PLAN", 0, 1, "zai", PROVIDER_KIND_ZAI_CODING},
    {"minimax_coding", "MiniMax Coding Plan", nullptr, "MINIMAX_CODING_PLAN_API_KEY", 0, 1, "minimax",
     PROVIDER_KIND_MINIMAX_CODING},
    {"custom", "Custom (OpenAI-compatible)", nullptr, "OPENAI_API_KEY", 0, 1, nullptr, PROVIDER_KIND_CUSTOM},
};

// With the 13 rows above, config_provider_type_info_at accepts indices 0 to 12.
constexpr int k_catalogue_size = static_cast<int>(std::size(k_catalogue));

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A plain decimal number above 0 with nothing around it; -1 otherwise.
int64_t parse_positive_ms(const char *text) {
    int64_t value = 0;
    const char *p = text;
    if (!*p)
        return -1;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        // Refuses before multiplying, so value * 10 + 9 can never pass INT64_MAX. This is slightly
        // stricter than needed near the limit.
        if (value > (INT64_MAX - 9) / 10)
            return -1;
        value = value * 10 + (*p - '0');
    }
    // Zero is refused too: "000" parses to 0 and gives -1, while "1500" gives 1500.
    return value > 0 ? value : -1;
}

}  // namespace

// default_delete calls delete, which does nothing for nullptr.
void provider_free(Provider *provider) { std::default_delete<Provider>()(provider); }

OwnedHandle<Provider> provider_handle(std::unique_ptr<Provider> provider) {
    // release hands ownership to the handle, which frees the provider later through provider_free.
    return OwnedHandle<Provider>(provider.release(), provider_free);
}

const ProviderTypeInfo *config_provider_type_info_at(int index) {
    if (index < 0 || index >= k_catalogue_size)
        return nullptr;
    return &k_catalogue[index];
}

// The comparison is exact and case-sensitive, so "OpenAI" finds no row.
const ProviderTypeInfo *config_provider_type_info(const char *name) {
    if (!name || !*name)
        return nullptr;
    for (const ProviderTypeInfo &row : k_catalogue)
        if (std::strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

const ProviderTypeInfo *provider_type_info_for_kind(int kind) {
    for (const ProviderTypeInfo &row : k_catalogue)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

Json provider_catalogue_json() {
    Json rows = Json::array();
    // Missing texts become JSON null rather than "", so a reader can tell "none" from an empty
    // value.
    auto text_or_null = [](const char *s) { return s ? Json(s) : Json(nullptr); };
    for (const ProviderTypeInfo &row : k_catalogue) {
        rows.push_back({{"value", row.name},
                        {"label", row.display_name},
                        {"suggestedBase", text_or_null(row.default_api_base)},
                        {"envVar", text_or_null(row.api_key_env)},
                        {"oauth", row.uses_oauth != 0},
                        {"needsKey", row.needs_api_key != 0},
                        {"icon", text_or_null(row.icon)}});
    }
    return rows;
}

bool provider_kind_is_oauth(int kind) {
    return kind == PROVIDER_KIND_KIMI_CODING_PLAN || kind == PROVIDER_KIND_OPENAI_SUB ||
           kind == PROVIDER_KIND_ANTHROPIC_SUB;
}

bool provider_kind_takes_openai_key(int kind) {
    return kind == PROVIDER_KIND_AUTO || kind == PROVIDER_KIND_OPENAI || kind == PROVIDER_KIND_OPENAI_RESPONSES ||
           kind == PROVIDER_KIND_CUSTOM;
}

// The auto row has no key variable, so it must be answered here; the row lookup would give
// nullptr.
const char *provider_kind_key_env(int kind) {
    if (kind == PROVIDER_KIND_AUTO)
        return "OPENAI_API_KEY";
    const ProviderTypeInfo *row = provider_type_info_for_kind(kind);
    return row ? row->api_key_env : nullptr;
}

std::vector<std::string> provider_credential_env_names(const std::vector<ProviderEntry> &entries, int active_kind) {
    std::vector<std::string> names;
    // Skips empty names and duplicates, keeping first-seen order: OPENAI_API_KEY appears in
    // several catalogue rows but is listed once, first.
    auto add = [&names](const std::string &name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    add("OPENAI_API_KEY");
    add("VORNIX_SETUP_API_KEY");
    for (const ProviderTypeInfo &row : k_catalogue)
        if (row.api_key_env)
            add(row.api_key_env);
    for (const ProviderEntry &e : entries)
        add(e.api_key_env);
    // The AWS names are added only for Bedrock, so for any other kind they stay out of the list.
    if (active_kind == PROVIDER_KIND_BEDROCK)
        for (const char *aws : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
            add(aws);
    return names;
}

int config_provider_config_init(ProviderEntry *entry, int kind) {
    const ProviderTypeInfo *row = provider_type_info_for_kind(kind);
    if (!entry || !row)
        return -1;
    entry->provider_type = kind;
    entry->provider_name = row->name;
    // Caps the name at CONFIG_PROVIDER_NAME_SIZE - 1 characters.
    if (entry->provider_name.size() > CONFIG_PROVIDER_NAME_SIZE - 1)
        entry->provider_name.resize(CONFIG_PROVIDER_NAME_SIZE - 1);
    // A kind without a catalogue endpoint (bedrock, custom, the login kinds) leaves the entry's
    // api_base and its origin untouched.
    if (row->default_api_base) {
        entry->api_base = row->default_api_base;
        entry->api_base_origin = CONFIG_ORIGIN_NONE;
    }
    // Key kinds keep whatever api_key and api_key_env the entry already had.
    if (row->uses_oauth) {
        entry->api_key.clear();
        entry->api_key_origin = CONFIG_ORIGIN_NONE;
        entry->api_key_env.clear();
    }
    return 0;
}

std::optional<std::string> provider_default_base_url(int kind) {
    const ProviderTypeInfo *row = provider_type_info_for_kind(kind);
    if (!row || !row->default_api_base)
        return std::nullopt;
    LOG_DEBUG("Using the catalogue's endpoint for the %s provider: %s", row->name, row->default_api_base);
    return std::string(row->default_api_base);
}

std::optional<std::string> get_api_url_from_env() {
    // The order sets precedence: when both OPENAI_API_BASE and ANTHROPIC_BASE_URL are set, the
    // OpenAI one wins.
    for (const char *name : {"OPENAI_API_BASE", "ANTHROPIC_API_URL", "ANTHROPIC_BASE_URL"}) {
        if (const char *v = env_nonempty(name)) {
            LOG_DEBUG("Using API URL from environment: %s", v);
            return std::string(v);
        }
    }
    return std::nullopt;
}

int64_t provider_request_timeout_ms(const ProviderEntry *entry) {
    // The environment wins over the entry. "30s" is logged as a warning and the entry is used. An
    // empty value falls through silently.
    if (const char *v = std::getenv("VORNIX_HTTP_TIMEOUT_MS")) {
        int64_t ms = parse_positive_ms(v);
        if (ms > 0)
            return ms;
        if (*v)
            LOG_WARN("[Provider] Ignoring invalid VORNIX_HTTP_TIMEOUT_MS='%s'", v);
    }
    // A negative timeout_ms in the entry is passed over, giving 0.
    if (entry && entry->timeout_ms >= 0)
        return entry->timeout_ms;
    return 0;
}

void provider_log_config(const char *title, const char *provider_name, const char *kind_name, const char *model,
                         const char *api_base, const char *key, const char *key_source, int bedrock) {
    // Null and empty strings both get the fallback text.
    auto or_default = [](const char *s, const char *fallback) { return (s && *s) ? s : fallback; };
    LOG_INFO("[Provider] === %s ===", or_default(title, "Provider Configuration"));
    LOG_INFO("[Provider]   Provider: %s", or_default(provider_name, "(default)"));
    LOG_INFO("[Provider]   Type: %s", or_default(kind_name, "auto"));
    LOG_INFO("[Provider]   Model: %s", or_default(model, "(not set)"));
    LOG_INFO("[Provider]   API Base: %s", or_default(api_base, "(not set)"));
    // No part of a key is ever written: a prefix and a suffix together are
    // enough to confirm a guess, and logs get shared in bug reports.
    if (key && *key)
        LOG_INFO("[Provider]   API Key: set (%zu chars, source: %s)", std::strlen(key),
                 or_default(key_source, "unknown"));
    else
        LOG_INFO("[Provider]   API Key: (not set)");
    if (bedrock)
        LOG_INFO("[Provider]   Bedrock: enabled");
}

std::vector<std::string> provider_split_extra_headers(const char *text) {
    std::vector<std::string> out;
    if (!text)
        return out;
    std::string_view rest = text;
    // Each round takes the text up to the next comma. For example, "X-A: 1, ,\tX-B: 2" gives
    // ["X-A: 1", "X-B: 2"]. A comma inside a header value splits it too.
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        while (!piece.empty() && is_blank(piece.front()))
            piece.remove_prefix(1);
        while (!piece.empty() && is_blank(piece.back()))
            piece.remove_suffix(1);
        if (!piece.empty())
            out.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::string provider_extra_header_names(const char *text) {
    std::string names;
    for (const std::string &line : provider_split_extra_headers(text)) {
        // Only the part before the first colon is kept, so no value reaches the log. For example,
        // "X-Key : abc, token" gives "X-Key, (malformed)".
        std::size_t colon = line.find(':');
        // A piece without a colon is no header line; it may be a bare token.
        std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
        while (!name.empty() && is_blank(name.back()))
            name.pop_back();
        if (!names.empty())
            names += ", ";
        names += name.empty() ? "(malformed)" : name;
    }
    return names;
}

bool is_http_error_retryable(int64_t status) {
    // 408 (request timeout), 429 (too many requests) and all 5xx count as temporary. Every other
    // 4xx means the request itself must change.
    return status >= 500 || status == 429 || status == 408;
}

bool is_context_length_error(const char *error_text, const char *error_type) {
    if (!error_text)
        return false;
    // A lowercased copy makes the phrase match ignore case. The unsigned char cast keeps tolower
    // defined for bytes above 127.
    std::string l = error_text;
    for (char &c : l)
        c = (char)std::tolower((unsigned char)c);
    static const char *const phrases[] = {
        "maximum context length", "context length exceeded",     "too many tokens",
        "exceeded model token limit", "token limit",             "contextwindowexceedederror",
        "context window error",   "input is too long",
    };
    for (const char *p : phrases)
        if (l.find(p) != std::string::npos)
            return true;
    // Catches wordings that split the two words apart, such as "context length is 8192 tokens".
    if (l.find("context length") != std::string::npos && l.find("tokens") != std::string::npos)
        return true;
    // The type alone is not enough, because invalid_request_error covers many mistakes; the text
    // must also mention tokens.
    return error_type && strcasecmp(error_type, "invalid_request_error") == 0 && l.find("tokens") != std::string::npos;
}

std::string get_context_length_error_message() {
    return "Context length exceeded. The conversation has grown too large for the model's memory. Try starting a "
           "new conversation or reduce the amount of code/files being discussed.";
}
