/*
 * Checks the model capability lookup: the context window, output limit and image class for model
 * names as users type them, and the caller's defaults when nothing matches. It also checks the row
 * count and uniqueness of the prefix table and the clamped output size for a given prompt. Every
 * limit case passes 128000 and 16384 as defaults, so an expected pair of exactly those values
 * marks a name the table leaves to the defaults.
 */
#include "providers/model_capabilities.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

struct LimitCase {
    const char *model;
    int context;
    int max_output;
    int vision;
};

// Lookups by the names users type, checked against the published limits and
// image classes the rest of the program relies on.
TEST(ModelCapabilities, KnownModelsResolveToTheirLimits) {
    // Matching ignores letter case and works by prefix. The annotated rows show that limits come
    // from the first matching row, while the image class can follow a longer, more specific match.
    const LimitCase cases[] = {
        {"GPT-4O-MINI", 128000, 16384, MODEL_VISION_IMAGES},          // letters compared without case
        {"gpt-5.4-nano-2026-03-01", 1050000, 128000, MODEL_VISION_IMAGES},  // first match: gpt-5.4
        {"gpt-5.4", 1050000, 128000, MODEL_VISION_IMAGES},
        {"gpt-5.1-chat-latest", 400000, 128000, MODEL_VISION_IMAGES},  // gpt-5.1 comes first
        {"gpt-5-chat-latest", 128000, 16384, MODEL_VISION_IMAGES},
        {"gpt-4.1-mini", 1047576, 32768, MODEL_VISION_IMAGES},
        {"gpt-4o-search-preview", 128000, 16384, MODEL_VISION_UNSPECIFIED},
        {"gpt-4-0613", 8191, 4096, MODEL_VISION_TEXT_ONLY},
        {"o3-mini", 200000, 100000, MODEL_VISION_TEXT_ONLY},
        {"o4-mini-deep-research", 200000, 100000, MODEL_VISION_UNSPECIFIED},  // longest match decides vision
        {"claude-sonnet-4.5", 1000000, 64000, MODEL_VISION_IMAGES},
        {"claude-opus-4.5", 200000, 64000, MODEL_VISION_IMAGES},
        {"claude-3.5-haiku-20241022", 200000, 8192, MODEL_VISION_UNSPECIFIED},
        {"gemini-2.5-flash", 1048576, 65535, MODEL_VISION_IMAGES},
        {"kimi-k2.6", 131072, 131072, MODEL_VISION_IMAGES},  // kimi-k2 limits, own image class
        {"kimi-k2-0905", 131072, 131072, MODEL_VISION_TEXT_ONLY},
        {"glm-4.6v", 131072, 32768, MODEL_VISION_IMAGES},
        {"glm-4.6", 204800, 204800, MODEL_VISION_TEXT_ONLY},
        {"deepseek-r1", 64000, 16000, MODEL_VISION_TEXT_ONLY},
        {"deepseek-chat", 163840, 163840, MODEL_VISION_TEXT_ONLY},
        {"qwen3-coder", 262000, 262000, MODEL_VISION_TEXT_ONLY},
        {"accounts/fireworks/models/glm-5p2", 128000, 16384, MODEL_VISION_TEXT_ONLY},  // no limits: defaults
        {"minimax-m3", 128000, 16384, MODEL_VISION_IMAGES},
        {"llama-3-70b", 128000, 16384, MODEL_VISION_UNSPECIFIED},  // unknown: defaults
    };
    for (const LimitCase &c : cases) {
        ModelLimits got = get_model_capabilities(c.model, 128000, 16384);
        EXPECT_EQ(got.context_window, c.context) << c.model;
        EXPECT_EQ(got.max_output, c.max_output) << c.model;
        EXPECT_EQ(model_vision_support(c.model), c.vision) << c.model;
    }
}

TEST(ModelCapabilities, MissingModelKeepsTheCallersDefaults) {
    // A null name and an empty name both keep the given defaults and report an unspecified image
    // class.
    for (const char *model : {(const char *)nullptr, ""}) {
        ModelLimits got = get_model_capabilities(model, 32000, 4000);
        EXPECT_EQ(got.context_window, 32000);
        EXPECT_EQ(got.max_output, 4000);
        EXPECT_EQ(model_vision_support(model), MODEL_VISION_UNSPECIFIED);
    }
    // The single-value getters return their default for an unknown name and ignore it for a known
    // one.
    EXPECT_EQ(get_model_max_tokens("nobody-knows-me", 777), 777);
    EXPECT_EQ(get_model_context_limit("nobody-knows-me", 9999), 9999);
    EXPECT_EQ(get_model_max_tokens("gpt-4o", 777), 16384);
    EXPECT_EQ(get_model_context_limit("gpt-4", 9999), 8191);
}

TEST(ModelCapabilities, TableHasUniquePrefixes) {
    auto table = model_capabilities_table();
    // The count and both end rows are pinned, so adding or dropping rows, or moving the first or
    // last, fails here first.
    ASSERT_EQ(table.size(), 173u);
    EXPECT_STREQ(table.front().prefix, "o4-mini-high");
    EXPECT_STREQ(table.back().prefix, "minimax-m3");
    // Pairwise check over all rows: with 173 rows that is 173 × 172 / 2 = 14878 comparisons.
    for (size_t i = 0; i < table.size(); i++)
        for (size_t j = i + 1; j < table.size(); j++)
            EXPECT_STRNE(table[i].prefix, table[j].prefix) << "rows " << i << " and " << j;
}

struct SafeCase {
    const char *name;
    const char *model;
    int prompt;
    int requested;
    int buffer;
    int expected;
};

TEST(ModelCapabilities, SafeMaxTokens) {
    // Each expected value is window − prompt − buffer, capped at the request and floored at 0. For
    // example, 128000 − 100000 − 500 = 27500 and 8191 − 7690 − 500 = 1. With INT_MAX as both
    // prompt and buffer, a plain int sum would overflow, and the expected 0 requires the result to
    // stay non-positive.
    const SafeCase cases[] = {
        {"context full", "gpt-4o", 127600, 16384, 500, 0},
        {"exactly full", "gpt-4o", 127500, 16384, 500, 0},
        {"capped to room", "gpt-4o", 100000, 32000, 500, 27500},
        {"fits", "gpt-4o", 1000, 4000, 500, 4000},
        {"unknown model uses 128000", "mystery", 100000, 32000, 500, 27500},
        {"huge prompt does not wrap", "gpt-4o", INT_MAX, 1000, INT_MAX, 0},
        {"one token of room", "gpt-4", 7690, 4096, 500, 1},
    };
    // The unknown name "mystery" gets 128000 as its window, the same as gpt-4o here.
    for (const SafeCase &c : cases)
        EXPECT_EQ(get_safe_max_tokens(c.model, c.prompt, c.requested, c.buffer), c.expected) << c.name;
}

}  // namespace
