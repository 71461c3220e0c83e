/*
 * Maps model names to a context window, an output limit and an image-support class through one
 * constant prefix table, searched case-insensitively. get_model_capabilities takes the first
 * matching row and falls back to the caller's defaults for a missing name, no match or a zero
 * field. get_model_max_tokens and get_model_context_limit each read one field of that result, and
 * get_safe_max_tokens caps a requested output budget to the room left after the prompt.
 * model_vision_support scans the same table but keeps the longest matching prefix, so the two
 * lookups can settle on different rows for one name.
 */
#include "providers/model_capabilities.hpp"

#include <strings.h>

#include <cstring>

#include "util/logger.hpp"

namespace {

// One-letter aliases keep each table row short: unspecified, text only, images.
constexpr int32_t U = MODEL_VISION_UNSPECIFIED;
constexpr int32_t T = MODEL_VISION_TEXT_ONLY;
constexpr int32_t I = MODEL_VISION_IMAGES;

// Order matters: the limits come from the first row whose prefix matches, so
// a more specific name must precede a shorter prefix of it when its limits
// differ ("gpt-4o-mini" before "gpt-4o"). A specific row placed after its
// shorter prefix ("gpt-5.4-nano" after "gpt-5.4") deliberately inherits the
// shorter row's limits and contributes only its image class, which the
// longest match decides.
const ModelCapability kCapabilities[] = {
    // OpenAI reasoning models share one set of limits.
    {"o4-mini-high", 200000, 100000, I},
    {"o4-mini", 200000, 100000, I},
    {"o4-mini-deep-research", 200000, 100000, U},
    {"o3-pro", 200000, 100000, I},
    {"o3-deep-research", 200000, 100000, U},
    {"o3", 200000, 100000, I},
    {"o1-pro", 200000, 100000, I},
    {"o1", 200000, 100000, I},
    {"o3-mini-high", 200000, 100000, T},
    {"o3-mini", 200000, 100000, T},
    {"o1-mini", 200000, 100000, T},
    // GPT-5 family.
    {"gpt-5.4-pro", 1050000, 128000, I},
    {"gpt-5.4", 1050000, 128000, I},
    {"gpt-5.4-nano", 400000, 128000, I},
    {"gpt-5.4-mini", 400000, 128000, I},
    {"gpt-5.3-codex", 400000, 128000, I},
    {"gpt-5.3-chat", 128000, 16384, I},
    {"gpt-5.2-pro", 400000, 128000, I},
    {"gpt-5.2-codex", 400000, 128000, I},
    {"gpt-5.2-chat", 128000, 16384, I},
    {"gpt-5.2", 400000, 128000, I},
    {"gpt-5.1-codex-max", 400000, 128000, I},
    {"gpt-5.1-codex-mini", 400000, 128000, I},
    {"gpt-5.1-codex", 400000, 128000, I},
    {"gpt-5.1", 400000, 128000, I},
    {"gpt-5.1-chat", 128000, 16384, I},
    {"gpt-5-image", 400000, 128000, I},
    {"gpt-5-image-mini", 400000, 128000, I},
    {"gpt-5-pro", 400000, 272000, I},
    {"gpt-5-codex", 400000, 128000, I},
    {"gpt-5-chat", 128000, 16384, I},
    {"gpt-5-mini", 400000, 128000, I},
    {"gpt-5-nano", 400000, 128000, I},
    {"gpt-5", 400000, 128000, I},
    // GPT-4 family.
    {"gpt-4.1", 1047576, 32768, I},
    {"gpt-4.1-mini", 1047576, 32768, I},
    {"gpt-4.1-nano", 1047576, 32768, I},
    {"gpt-4o-2024-11-20", 128000, 16384, I},
    {"gpt-4o-2024-08-06", 128000, 16384, I},
    {"gpt-4o-2024-05-13", 128000, 4096, I},
    {"gpt-4o:extended", 128000, 64000, I},
    {"gpt-4o-search-preview", 128000, 16384, U},
    {"gpt-4o-mini-search-preview", 128000, 16384, U},
    {"gpt-4o-mini", 128000, 16384, I},
    {"gpt-4o-mini-2024-07-18", 128000, 16384, I},
    {"gpt-4o", 128000, 16384, I},
    {"gpt-4-turbo-preview", 128000, 4096, T},
    {"gpt-4-turbo-2024-04-29", 128000, 4096, I},
    {"gpt-4-turbo", 128000, 4096, I},
    {"gpt-4-1106-preview", 128000, 4096, T},
    {"gpt-4-32k", 32767, 4096, T},
    {"gpt-4", 8191, 4096, T},
    // Anthropic.
    {"claude-opus-4.6", 1000000, 128000, I},
    {"claude-sonnet-4.6", 1000000, 128000, I},
    {"claude-opus-4.5", 200000, 64000, I},
    {"claude-sonnet-4.5", 1000000, 64000, I},
    {"claude-haiku-4.5", 200000, 64000, I},
    {"claude-opus-4", 200000, 32000, I},
    {"claude-sonnet-4", 200000, 64000, I},
    {"claude-3.7-sonnet", 200000, 64000, I},
    {"claude-3.5-sonnet", 200000, 8192, I},
    {"claude-3.5-haiku", 200000, 8192, U},
    {"claude-3-haiku", 200000, 4096, I},
    {"claude-opus-4.1", 200000, 32000, I},
    // Google.
    {"gemini-3.1-pro-preview-customtools", 1048576, 65536, I},
    {"gemini-3.1-pro-preview", 1048576, 65536, I},
    {"gemini-3.1-flash-lite-preview", 1048576, 65536, I},
    {"gemini-3.1-flash-image-preview", 65536, 32768, I},
    {"gemini-3-flash-preview", 1048576, 65536, I},
    {"gemini-3-pro-image-preview", 65536, 32768, I},
    {"gemini-2.5-pro-preview-05-06", 1048576, 65535, I},
    {"gemini-2.5-pro-preview", 1048576, 65536, I},
    {"gemini-2.5-pro", 1048576, 65536, I},
    {"gemini-2.5-flash-lite-preview-09-2025", 1048576, 65535, I},
    {"gemini-2.5-flash-lite", 1048576, 65535, I},
    {"gemini-2.5-flash-image", 32768, 32768, I},
    {"gemini-2.5-flash", 1048576, 65535, I},
    {"gemini-2.0-flash-001", 1048576, 8192, I},
    {"gemini-2.0-flash-lite-001", 1048576, 8192, I},
    // Moonshot / Kimi.
    {"kimi-k2.5", 262144, 262144, I},
    {"kimi-k2", 131072, 131072, T},
    {"kimi-k3", 0, 0, U},
    {"accounts/fireworks/models/kimi-k3", 0, 0, U},
    {"kimi-for-coding", 128000, 16384, U},
    // MiniMax.
    {"minimax-m2.7", 204800, 131072, T},
    {"minimax-m2.5", 204800, 131072, T},
    {"minimax-m2", 196608, 196608, T},
    {"minimax-m1", 1000000, 40000, T},
    {"minimax-01", 1000192, 1000192, T},
    {"minimax-m2-her", 65536, 2048, T},
    // Z.ai GLM.
    {"glm-5-turbo", 202752, 131072, T},
    {"glm-5", 202752, 131072, T},
    {"glm-4.7", 202752, 131072, T},
    {"glm-4.6v", 131072, 32768, I},
    {"glm-4.6", 204800, 204800, T},
    {"glm-4.5v", 65536, 16384, I},
    {"glm-4.5-air", 131072, 98304, T},
    {"glm-4.5", 131072, 98304, T},
    // DeepSeek.
    {"deepseek-v4-pro", 0, 0, T},
    {"deepseek-flash", 0, 0, T},
    {"deepseek-v4-flash", 0, 0, T},
    {"accounts/fireworks/models/deepseek-v4-flash", 0, 0, T},
    {"accounts/fireworks/models/deepseek-v4-pro", 0, 0, T},
    {"deepseek-v3.2-speciale", 163840, 65536, T},
    {"deepseek-v3.1-nex-n1", 131072, 32768, T},
    {"deepseek-chat-v3.1", 163840, 163840, T},
    {"deepseek-r1-0528", 163840, 163840, T},
    {"deepseek-r1-distill-qwen-32b", 131072, 16384, T},
    {"deepseek-r1-distill-llama-70b", 131072, 16384, T},
    {"deepseek-r1", 64000, 16000, T},
    {"deepseek-chat", 163840, 163840, T},
    // Qwen.
    {"qwen3-max", 262144, 65536, T},
    {"qwen3-coder-30b-a3b-instruct", 262144, 65536, T},
    {"qwen3-30b-a3b-instruct-2507", 131072, 32768, T},
    {"qwen3-30b-a3b", 131072, 32768, T},
    {"qwen3-235b-a22b", 131072, 32768, T},
    {"qwen3-max-thinking", 262144, 65536, T},
    {"qwen3-coder-next", 262144, 65536, T},
    {"qwen3-coder-plus", 1000000, 65536, T},
    {"qwen3-coder-flash", 1000000, 65536, T},
    {"qwen3-coder", 262000, 262000, T},
    {"qwen3-plus-2025-07-28:thinking", 1000000, 32768, T},
    {"qwen3-plus-2025-07-28", 1000000, 32768, T},
    {"qwen3-8b", 131072, 32768, T},
    {"qwen3-14b", 131072, 32768, T},
    {"qwen3-32b", 131072, 32768, T},
    {"qwen3-vl-235b-a22b-thinking", 262144, 32768, I},
    {"qwen3-vl-30b-a3b-thinking", 131072, 32768, I},
    {"qwen3-vl-30b-a3b-instruct", 131072, 32768, I},
    {"qwen3-vl-32b-instruct", 131072, 32768, I},
    {"qwen3-vl-8b-thinking", 131072, 32768, I},
    {"qwen3-vl-8b-instruct", 131072, 32768, I},
    {"qwen3-35b-a3b", 262144, 65536, U},
    {"qwen3-27b", 262144, 65536, U},
    {"qwen3-122b-a10b", 262144, 65536, U},
    {"qwen3-397b-a17b", 262144, 65536, U},
    {"qwen3-flash-02-23", 1000000, 65536, U},
    {"qwen3-plus-02-15", 1000000, 65536, U},
    {"qwen3.5-flash-02-23", 1000000, 65536, I},
    {"qwen3.5-9b", 262144, 65536, I},
    {"qwen3.5-35b-a3b", 262144, 65536, I},
    {"qwen3.5-27b", 262144, 65536, I},
    {"qwen3.5-122b-a10b", 262144, 65536, I},
    {"qwen3.5-397b-a17b", 262144, 65536, I},
    {"qwen3.5-plus-02-15", 1000000, 65536, I},
    {"qwen-2.5-7b-instruct", 32768, 8192, T},
    {"qwen-2.5-72b-instruct", 32768, 8192, T},
    {"qwen-2.5-vl-72b-instruct", 32768, 8192, I},
    {"qwen-turbo", 1000000, 8192, T},
    {"qwen-max", 32768, 8192, T},
    {"qwen-plus", 131072, 8192, T},
    {"qwen-vl-plus", 131072, 8192, I},
    {"qwen-vl-max", 131072, 8192, I},
    {"qwq-32b", 131072, 32768, T},
    // Mistral.
    {"mistral-small-4-119b-2603", 0, 0, U},
    {"mistral-small-3.1-24b-instruct", 131072, 32768, I},
    {"mistral-small-24b-instruct-2501", 32768, 32768, T},
    {"mistral-small", 32768, 32768, U},
    {"mistral-nemo", 131072, 16384, T},
    {"mixtral-8x7b-instruct", 32768, 16384, T},
    // Amazon.
    {"nova-premier", 1000000, 32000, I},
    {"nova-2-lite-v1", 1000000, 65535, I},
    // Newer hosted models whose limits are not published yet: only their
    // image class is known, the caller's defaults size them.
    {"accounts/fireworks/models/glm-5p2", 0, 0, T},
    {"accounts/fireworks/models/glm-5p3-flash", 0, 0, I},
    {"accounts/fireworks/models/kimi-k2p6", 0, 0, I},
    {"accounts/fireworks/models/kimi-k2p7-code", 0, 0, I},
    {"deepseek-v4-flash-vision-exp", 0, 0, I},
    {"deepseek-v4.1-flash", 0, 0, I},
    {"glm-5.3-flash", 0, 0, I},
    {"glm-5v-turbo", 0, 0, I},
    {"kimi-k2.6", 0, 0, I},
    {"kimi-k2.7-code", 0, 0, I},
    {"minimax-m3", 0, 0, I},
};

// Pins the row count at 173; adding or removing a row fails to compile until this number is
// updated with it.
static_assert(sizeof(kCapabilities) / sizeof(kCapabilities[0]) == 173);

// Case-insensitive prefix test over the prefix's full length. "GPT-4O-Mini" matches "gpt-4o", but
// "gpt-4" against "gpt-4o" fails because the name's terminator differs from the prefix's next
// character.
bool starts_with_nocase(const char *name, const char *prefix) {
    return strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Exposes the whole table in declaration order, the order get_model_capabilities depends on.
std::span<const ModelCapability> model_capabilities_table() {
    return kCapabilities;
}

ModelLimits get_model_capabilities(const char *model, int default_context, int default_max_output) {
    // Starts from the caller's defaults; a matching row overwrites only the fields it sets above
    // zero.
    ModelLimits limits{default_context, default_max_output};
    // Null or empty names return the defaults unchanged. Every path logs the values it returns at
    // debug level.
    if (!model || !*model) {
        LOG_DEBUG("model_capabilities: null or empty model, using defaults ctx=%d max_out=%d",
                  default_context, default_max_output);
        return limits;
    }
    // The first match wins and ends the search. Example: "o4-mini-deep-research" first meets the
    // "o4-mini" row listed above it, so it gets 200000 and 100000 from that row, and its own row
    // never decides the limits.
    for (const ModelCapability &row : kCapabilities) {
        if (!starts_with_nocase(model, row.prefix))
            continue;
        // A zero in the row means the limit is unknown, so the default stays. "minimax-m3-pro"
        // matches only the "minimax-m3" row, whose zeros return both defaults as given.
        if (row.context_window > 0)
            limits.context_window = row.context_window;
        if (row.max_output > 0)
            limits.max_output = row.max_output;
        LOG_DEBUG("model_capabilities: model '%s' matched '%s', ctx=%d max_out=%d", model, row.prefix,
                  limits.context_window, limits.max_output);
        return limits;
    }
    LOG_DEBUG("model_capabilities: no match for model '%s', using defaults ctx=%d max_out=%d", model,
              default_context, default_max_output);
    return limits;
}

// Only max_output is read, so the context default passed here has no effect on the result.
int get_model_max_tokens(const char *model, int default_value) {
    return get_model_capabilities(model, MODEL_DEFAULT_CONTEXT_WINDOW, default_value).max_output;
}

// Only the context window is read, so the output default passed here has no effect on the result.
int get_model_context_limit(const char *model, int default_value) {
    return get_model_capabilities(model, default_value, MODEL_DEFAULT_MAX_OUTPUT).context_window;
}

int get_safe_max_tokens(const char *model, int prompt_tokens, int requested_max_tokens, int safety_buffer) {
    // Unknown models are measured against MODEL_DEFAULT_CONTEXT_WINDOW.
    int limit = get_model_context_limit(model, MODEL_DEFAULT_CONTEXT_WINDOW);
    // In 64 bits: a huge prompt count or buffer must not wrap into "plenty of room".
    int64_t room = (int64_t)limit - prompt_tokens - safety_buffer;
    // Example: limit 128000, prompt 120000 and buffer 4000 give room 4000, so a request of 16384
    // is cut to 4000. A prompt of 125000 leaves room -1000, so 0 is returned.
    if (room <= 0) {
        LOG_WARN("model_capabilities: context full (prompt=%d, limit=%d, buffer=%d), setting max_tokens=0",
                 prompt_tokens, limit, safety_buffer);
        return 0;
    }
    // When this branch runs, room is positive and below requested_max_tokens, so the cast to int
    // cannot overflow.
    if (requested_max_tokens > room) {
        LOG_INFO("model_capabilities: capping max_tokens %d -> %d (prompt=%d, limit=%d, buffer=%d)",
                 requested_max_tokens, (int)room, prompt_tokens, limit, safety_buffer);
        return (int)room;
    }
    // A request within the room, including zero or a negative value, is passed through unchanged.
    return requested_max_tokens;
}

// Returns one of the MODEL_VISION_* values; null or empty names give unspecified without logging.
int model_vision_support(const char *model) {
    if (!model || !*model)
        return MODEL_VISION_UNSPECIFIED;
    // best stays null when no row matches, which maps to unspecified below.
    const ModelCapability *best = nullptr;
    size_t best_len = 0;
    // The longest matching prefix wins regardless of row order, and a tie in length keeps the
    // earlier row because the comparison is strict. Example: "o4-mini-deep-research-x" matches
    // "o4-mini" (7 characters) and "o4-mini-deep-research" (21), so it is unspecified even though
    // its limits came from "o4-mini".
    for (const ModelCapability &row : kCapabilities) {
        size_t len = std::strlen(row.prefix);
        // Length is checked before the string compare, so rows no longer than the current best
        // skip the compare.
        if (len > best_len && starts_with_nocase(model, row.prefix)) {
            best = &row;
            best_len = len;
        }
    }
    int vision = best ? best->vision : MODEL_VISION_UNSPECIFIED;
    LOG_DEBUG("model_capabilities: model '%s' vision support = %d", model, vision);
    return vision;
}
