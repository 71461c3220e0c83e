/*
 * Decides when a session gets a title and produces it. session_maybe_generate_title is the entry
 * point: it skips sessions that already have a stored title, then asks session_title_due whether
 * the session's token total in the persistence database has reached a threshold taken from the
 * environment. If so, it tries session_summary_title first. That function sends a one-off,
 * non-streamed request over a copy of the conversation with a naming instruction appended, and
 * cleans the reply with session_title_from_reply. When that gives nothing, session_generate_title
 * condenses the first user text instead. The chosen title is saved with
 * persistence_set_session_title.
 */
#include "agent/session_title.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/api_client.hpp"
#include "core/conversation_state.hpp"
#include "providers/provider.hpp"
#include "storage/persistence.hpp"
#include "storage/token_usage_db.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;

namespace {

// Appended as a final user message in the side request. The reply is still cleaned afterwards,
// because it may carry quotes, markdown or a label anyway.
constexpr const char *kNamingPrompt =
    "Name this conversation for a sidebar: a short phrase of at most six words describing what the work is "
    "about. Reply with the name only - no quotes, no trailing punctuation, no explanation, no tool call.";
// Replies with more words than this are treated as prose rather than a name, so the prompt's
// six-word limit is applied loosely: a 10-word reply is kept, while a 17-word one is rejected and
// the first user text is used instead.
constexpr int kTitleMaxWords = 16;
// Reply budget given to the side request as its max_tokens.
constexpr int kNamingMaxTokens = 64;
// Retry window of 15 seconds, set as max_retry_duration_ms so that a slow provider holds up naming
// only briefly.
constexpr int kNamingRetryBudgetMs = 15000;


// Includes form feed and vertical tab, but session_title_from_text uses this only for leading
// white space; later \f or \v bytes are kept as ordinary characters.
bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Compares byte by byte after tolower, and lengths must match, so "Title" equals "TITLE" but not
// "Titles". Bytes are cast to unsigned char because tolower is undefined for negative values other
// than EOF.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}


bool is_decoration(char c) {
    // strchr also matches the string's terminating NUL, so without the c != '\0' test a NUL byte
    // would count as decoration.
    return std::strchr(" \t\r\n\"#'*,-.:;=>_`", c) != nullptr && c != '\0';
}

// Trims decoration from both ends only and leaves inner characters alone: "**Fix the build.**"
// becomes "Fix the build", while "don't-panic" keeps its apostrophe and dash.
std::string_view strip_decoration(std::string_view s) {
    while (!s.empty() && is_decoration(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_decoration(s.back()))
        s.remove_suffix(1);
    return s;
}

// "Title: X" / "name - X" within the first 25 characters gives X.
std::string_view drop_label(std::string_view line) {
    // The label word must be letters, digits or underscores right after the leading blanks,
    // followed by optional blanks and then ':' or '-' at an index below 25. An empty word or any
    // other word returns the line unchanged, so "Fix: the build" stays as it is.
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    size_t word_start = i;
    while (i < line.size() && (std::isalnum((unsigned char)line[i]) || line[i] == '_'))
        i++;
    std::string_view word = line.substr(word_start, i - word_start);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i >= 25 || i >= line.size() || (line[i] != ':' && line[i] != '-'))
        return line;
    if (!iequals(word, "name") && !iequals(word, "title"))
        return line;
    // Steps past the separator; for example, "name - Build fixes" leaves "Build fixes" once the
    // blanks are skipped.
    i++;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    // "**Title:** Fixing the build" leaves "** Fixing..." after the label.
    return strip_decoration(line.substr(i));
}

// Counts runs of bytes above space. Control bytes split words and every byte of a UTF-8 character
// counts as visible, so "Fix the build" gives 3 and a multi-byte word counts once.
int count_words(std::string_view text) {
    int words = 0;
    bool in_word = false;
    for (char c : text) {
        bool visible = (unsigned char)c > ' ';
        if (visible && !in_word)
            words++;
        in_word = visible;
    }
    return words;
}

// Only plain decimal digits are accepted. "1500" gives 1500, while "", "-5", "1e3" or anything
// above 2147483647 fall back to SESSION_TITLE_DEFAULT_THRESHOLD. A value of 0 is returned as is,
// and session_title_due then never names the session.
int title_threshold() {
    const char *v = std::getenv("VORNIX_SESSION_TITLE_THRESHOLD");
    if (!v || !*v)
        return SESSION_TITLE_DEFAULT_THRESHOLD;
    long long n = 0;
    for (const char *c = v; *c; c++) {
        if (*c < '0' || *c > '9')
            return SESSION_TITLE_DEFAULT_THRESHOLD;
        n = n * 10 + (*c - '0');
        // Checked after each digit, so n is at most 2147483647 before the next multiplication by
        // 10 and cannot overflow long long.
        if (n > 2147483647LL)
            return SESSION_TITLE_DEFAULT_THRESHOLD;
    }
    return (int)n;
}

// Deleter that does nothing; it lets the side state hold the caller's provider without taking
// ownership of it.
void noop_provider_free(Provider *) {}

}  // namespace

// Blank runs are collapsed lazily: pending_space emits one space only before the next visible
// byte, so trailing blanks never reach out. For example, "  Fix\n\n the   build \n" gives "Fix the
// build".
std::optional<std::string> session_title_from_text(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && is_white(text[i]))
        i++;
    bool pending_space = false;
    // The loop stops only once out exceeds SESSION_TITLE_MAX, so it gathers one byte more than is
    // kept and the cut below can back off to a character boundary.
    for (; i < text.size() && out.size() <= SESSION_TITLE_MAX; i++) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pending_space = true;
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        out += c;
    }
    // Per the header, utf8_head keeps at most SESSION_TITLE_MAX bytes without splitting a
    // character. The cut may end on a space, which the loop below removes.
    out.resize(utf8_head(out, SESSION_TITLE_MAX).size());
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out.empty())
        return std::nullopt;
    return out;
}

// Takes the first line that is still non-empty after decoration is trimmed, looking only at its
// first 1024 bytes; later lines are never examined.
std::optional<std::string> session_title_from_reply(std::string_view reply) {
    std::string_view chosen;
    size_t pos = 0;
    // Using <= lets an empty reply, or one ending in '\n', pass once more over the empty tail,
    // which is then skipped.
    while (pos <= reply.size()) {
        size_t nl = reply.find('\n', pos);
        size_t end = nl == std::string_view::npos ? reply.size() : nl;
        std::string_view line = reply.substr(pos, std::min<size_t>(end - pos, 1024));
        line = strip_decoration(line);
        if (!line.empty()) {
            chosen = line;
            break;
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    if (chosen.empty())
        return std::nullopt;
    // The label is dropped only after decoration trimming, and the rest is then condensed like a
    // prompt. For example, "**Title:** Fixing the build" becomes "Title:** Fixing the build" and
    // then "Fixing the build".
    std::optional<std::string> title = session_title_from_text(drop_label(chosen));
    if (!title)
        return std::nullopt;
    int words = count_words(*title);
    if (words > kTitleMaxWords) {
        LOG_INFO("Session title: reply is not a name (%d words), using the prompt instead", words);
        return std::nullopt;
    }
    return title;
}

// Unset or empty means on. Only "0" and the words false, no and off, in any case, turn it off, so
// "1", "yes" or a typo leave it on.
int session_title_summary_enabled() {
    const char *v = std::getenv("VORNIX_SESSION_TITLE_SUMMARY");
    if (!v || !*v)
        return 1;
    if (std::strcmp(v, "0") == 0 || iequals(v, "false") || iequals(v, "no") || iequals(v, "off"))
        return 0;
    return 1;
}

// Reads under ConversationLock, and returns nullopt if the lock cannot be taken. Only the first
// user message is used: its first text block gives the title, and if that message has no text
// block the result is nullopt even when later user messages contain text.
std::optional<std::string> session_generate_title(ConversationState *state) {
    if (!state)
        return std::nullopt;
    ConversationLock lock(state);
    if (!lock.locked())
        return std::nullopt;
    for (const InternalMessage &m : state->messages) {
        if (m.role != MESSAGE_ROLE_USER)
            continue;
        for (const InternalContent &block : m.contents)
            if (block.type == CONTENT_TEXT)
                return session_title_from_text(block.text);
        return std::nullopt;
    }
    return std::nullopt;
}

// The total is prompt plus completion tokens; cached tokens are not added. With the default of
// 1000, 700 prompt and 250 completion tokens give 950 and return 0; a later turn that brings the
// sum to 1000 returns 1.
int session_title_due(ConversationState *state) {
    if (!state || !state->persistence_db || state->session_id.empty())
        return -1;
    int threshold = title_threshold();
    if (threshold == 0)
        return 0;
    int64_t prompt = 0, completion = 0, cached = 0;
    // Without the token database the totals cannot be read at all, which the
    // forwarder would report as zero tokens: a session would then never be named.
    if (persistence_get_session_token_totals(state->persistence_db, state->session_id.c_str(), &prompt, &completion,
                                             &cached) != 0) {
        LOG_INFO("Could not read session token totals; naming anyway");
        return 1;
    }
    long long used = (long long)(prompt + completion);
    if (used < threshold) {
        LOG_DEBUG("Session tokens (%lld) below title threshold (%d), not naming yet", used, threshold);
        return 0;
    }
    return 1;
}

std::optional<std::string> session_summary_title(ConversationState *state) {
    if (!state || !state->provider || !session_title_summary_enabled())
        return std::nullopt;
    size_t count = conversation_count(state);
    // Requires at least one message and at most MAX_MESSAGES - 1, which leaves room for the naming
    // prompt appended below.
    if (count < 1 || count > (size_t)MAX_MESSAGES - 1)
        return std::nullopt;
    try {
        // A side call over the conversation so far: the caller's messages, the
        // same provider, a tiny reply budget, not streamed and not recorded.
        ConversationState side;
        conversation_state_init(&side);
        // The side state works on a snapshot, so the naming prompt and its reply never enter the
        // caller's conversation.
        side.messages = conversation_snapshot(state);
        InternalMessage ask;
        ask.role = MESSAGE_ROLE_USER;
        InternalContent &block = ask.contents.emplace_back();
        block.type = CONTENT_TEXT;
        block.text = kNamingPrompt;
        side.messages.push_back(std::move(ask));
        side.api_key = state->api_key;
        side.api_url = state->api_url;
        side.model = state->model;
        side.max_tokens = kNamingMaxTokens;
        side.context_limit = state->context_limit;
        side.working_dir = state->working_dir;
        side.additional_dirs = state->additional_dirs;
        side.session_id = state->session_id;
        side.max_retry_duration_ms = kNamingRetryBudgetMs;
        side.streaming_enabled = 0;
        side.disabled_tools = state->disabled_tools;
        side.side_request = 1;
        // Borrowed: the provider stays the caller's.
        side.provider = OwnedHandle<Provider>(state->provider.get(), noop_provider_free);

        std::unique_ptr<ApiResponse> reply = call_api_with_retries(&side);
        // The borrowed handle is released before the side state is destroyed; its deleter does
        // nothing, so the caller's provider stays intact.
        side.provider.reset();
        conversation_state_destroy(&side);
        if (!reply) {
            LOG_WARN("Session title: naming call failed");
            return std::nullopt;
        }
        // A reply carrying an error message counts as a failure even if it also has text.
        if (!reply->error_message.empty()) {
            LOG_WARN("Session title: naming call failed: %s", reply->error_message.c_str());
            return std::nullopt;
        }
        TokenUsageCounts usage;
        if (!reply->raw_json.is_null() &&
            token_usage_extract_from_response(json_dump(reply->raw_json).c_str(), &usage) == 0) {
            LOG_INFO("Session title: prompt=%lld cached=%lld completion=%lld", (long long)usage.prompt,
                     (long long)usage.cached, (long long)usage.completion);
            // Diagnostic only: 512 or more prompt tokens with none cached means the snapshot did
            // not reuse the provider's prompt cache. The title does not depend on this.
            if (usage.prompt >= 512 && usage.cached == 0)
                LOG_WARN("Session title: %lld prompt tokens sent and none were served from the provider's cache",
                         (long long)usage.prompt);
        }
        // A reply without text gives no title, and the caller then falls back to the first user
        // text.
        if (!reply->text)
            return std::nullopt;
        std::optional<std::string> title = session_title_from_reply(*reply->text);
        if (title)
            LOG_INFO("Session title: named from the conversation: %s", title->c_str());
        return title;
    } catch (const std::exception &e) {
        LOG_WARN("Session title: naming call failed: %s", e.what());
        return std::nullopt;
    }
}

// Returns 0 without any request when a title is already stored. Otherwise a -1 from
// session_title_due (no database or no session id) is passed through, which also means p is
// non-null by the time the title is saved.
int session_maybe_generate_title(ConversationState *state) {
    if (!state)
        return -1;
    PersistenceDB *p = state->persistence_db;
    if (p && !state->session_id.empty() && persistence_get_session_title(p, state->session_id.c_str()))
        return 0;
    int due = session_title_due(state);
    if (due < 0)
        return -1;
    if (due == 0)
        return 0;
    // The model-written name is preferred. The first user text is the fallback when summaries are
    // off, when the call fails, or when the reply gives no usable name.
    std::optional<std::string> title = session_summary_title(state);
    if (!title)
        title = session_generate_title(state);
    if (!title) {
        LOG_WARN("Could not generate session title from conversation");
        return -1;
    }
    if (persistence_set_session_title(p, state->session_id.c_str(), title->c_str()) != 0) {
        LOG_ERROR("Failed to save session title to database");
        return -1;
    }
    LOG_INFO("Generated session title: %s", title->c_str());
    return 0;
}
