#pragma once
// What the program knows about models without asking them: context window,
// largest output and image support, from a built-in table matched by model-name
// prefix. Sizes requests and compaction, and guards the image tools. The table
// is constant, so every lookup is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

enum ModelVision : int {
    MODEL_VISION_UNSPECIFIED = 0,
    MODEL_VISION_TEXT_ONLY = 1,
    MODEL_VISION_IMAGES = 2,
};

// One row of the table; 0 in a limit means "not known", the caller's default stays.
struct ModelCapability {
    const char *prefix;
    int32_t context_window;
    int32_t max_output;
    int32_t vision;  // ModelVision
};

struct ModelLimits {
    int context_window = 0;
    int max_output = 0;
};

// The defaults the program uses where a model is unknown.
constexpr int MODEL_DEFAULT_CONTEXT_WINDOW = 128000;
constexpr int MODEL_DEFAULT_MAX_OUTPUT = 16384;

// The limits of the first row (in table order) whose prefix begins the model
// name, letters compared without case; each limit the row leaves at 0, and
// every limit of an unknown, missing or empty model, is the given default.
ModelLimits get_model_capabilities(const char *model, int default_context, int default_max_output);
// The largest output of the model, or default_value.
int get_model_max_tokens(const char *model, int default_value);
// The context window of the model, or default_value.
int get_model_context_limit(const char *model, int default_value);
// Output tokens to ask for: requested, capped at the room the context window
// (default 128000) leaves after the prompt and safety_buffer; 0 when there is
// no room at all (callers that build requests must not send 0).
int get_safe_max_tokens(const char *model, int prompt_tokens, int requested_max_tokens, int safety_buffer);
// The image class (ModelVision) of the matching row with the longest prefix;
// 0 for no match or an empty name.
int model_vision_support(const char *model);
// The whole table in lookup order.
std::span<const ModelCapability> model_capabilities_table();
