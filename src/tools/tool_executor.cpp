/*
 * Runs one tool call from the model: it finds the built-in row, refuses calls that are disabled,
 * barred in plan mode or recursive inside a sub-agent, runs the handler with exceptions caught,
 * redacts sensitive text from the result and logs the timing. Control goes from execute_tool to
 * dispatch, then refuse_call, then run_handler, and then tool_result_redact; every failure comes
 * back as an error result object rather than an exception. is_tool_allowed works apart from this
 * path and checks a name against the catalogue the state's provider would be sent, rebuilt on each
 * call.
 */
#include "tools/tool_executor.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "util/logger.hpp"
#include "tools/tool_definitions.hpp"
#include "tools/tool_handlers.hpp"
#include "util/redact_utils.hpp"
#include "util/json_utils.hpp"

namespace {

// The log cuts every record to 4 KiB; there is no point building more.
constexpr int k_log_json_bytes = 3500;

// Reads VORNIX_TOOL_VERBOSE on every call and clamps it to 0..2; non-numeric text parses as 0, so
// "5" gives 2, "-1" gives 0 and "abc" gives 0.
int tool_verbosity() {
    const char *v = std::getenv("VORNIX_TOOL_VERBOSE");
    if (!v || !*v)
        return 0;
    long n = std::strtol(v, nullptr, 10);
    return n < 0 ? 0 : n > 2 ? 2 : (int)n;
}

std::string dump_compact(const Json &j) { return json_dump(j); }

std::string dump_pretty(const Json &j) { return json_dump(j, 2); }

// A string counts as a data URL when it starts with "data:" and contains ";base64," anywhere; such
// strings are skipped by redaction so their encoded bytes stay unchanged.
bool is_data_url(const std::string &s) {
    return s.compare(0, 5, "data:") == 0 && s.find(";base64,") != std::string::npos;
}

// Recurses through arrays and object values and replaces each non-empty string when
// redact_sensitive_text returns a replacement; object keys, numbers, booleans and null are never
// changed.
void redact_value(Json &value) {
    if (value.is_string()) {
        std::string &s = value.get_ref<std::string &>();
        if (s.empty() || is_data_url(s))
            return;
        if (std::optional<std::string> red = redact_sensitive_text(s))
            s = std::move(*red);
        return;
    }
    if (value.is_array()) {
        for (Json &item : value)
            redact_value(item);
        return;
    }
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            redact_value(it.value());
}

// Calls the handler; an exception (which no handler should let out) becomes
// an error result instead of unwinding through the agent loop.
Json run_handler(const ToolEntry &tool, const Json &input, ConversationState *state) {
    try {
        return tool.handler(input, state);
    } catch (const std::exception &e) {
        LOG_ERROR("execute_tool: Tool '%s' threw: %s", tool.name, e.what());
    } catch (...) {
        LOG_ERROR("execute_tool: Tool '%s' threw a non-standard exception", tool.name);
    }
    return json_error_result(std::string("Tool '") + tool.name + "' failed with an internal error");
}

// The checks every call passes before a handler runs; an error result, or
// null when the call may go ahead.
Json refuse_call(const char *name, const ToolEntry *tool, ConversationState *state) {
    // The sub-agent check comes first, so inside a sub-agent a disabled sub-agent tool reports
    // recursion rather than the settings message. The disabled check also runs when tool is
    // nullptr, so a disabled unknown name gets the disabled message, not "Unknown tool".
    if (tool && (tool->flags & TOOL_FLAG_SUBAGENT) && tools_is_subagent())
        return json_error_result("Subagent-related tools are disabled when running as a subagent to prevent recursion");
    if (is_tool_disabled_for_state(name, state)) {
        LOG_INFO("Tool '%s' execution blocked - disabled via runtime settings", name);
        return json_error_result("This tool has been disabled in settings");
    }
    // The catalogue leaves these tools out in plan mode; a model that calls
    // one anyway must not get to change anything.
    if (tool && (tool->flags & TOOL_FLAG_NO_PLAN) && state && state->plan_mode.load()) {
        LOG_INFO("Tool '%s' execution blocked - plan mode", name);
        return json_error_result(std::string("ERROR: Tool '") + name +
                            "' is not available in planning mode. You are currently in PLANNING MODE which only "
                            "allows read-only tools: Read, Glob, Grep, Sleep, UploadImage, TodoWrite, "
                            "ListMcpResources, ReadMcpResource. Please reformulate your request using only these "
                            "available tools.");
    }
    // A null value, not an error object, is the signal that the call may go ahead.
    return Json();
}

Json dispatch(const char *name, const Json &input, ConversationState *state) {
    const ToolEntry *tool = find_tool_by_name(name);
    // A row without a handler is a tool this build does not carry.
    if (tool && !tool->handler)
        tool = nullptr;
    Json refused = refuse_call(name, tool, state);
    if (!refused.is_null())
        return refused;
    if (!tool) {
        LOG_WARN("execute_tool: No result generated for tool '%s'", name);
        return json_error_result("Unknown tool");
    }
    // Null input stands for no arguments and is replaced by an empty object; an array, string or
    // number is rejected before any handler sees it.
    if (!input.is_null() && !input.is_object())
        return json_error_result(std::string("Invalid arguments for tool '") + name +
                            "': expected a JSON object of named parameters");
    LOG_DEBUG("execute_tool: Found built-in tool '%s'", name);
    static const Json k_no_arguments = Json::object();
    Json result = run_handler(*tool, input.is_null() ? k_no_arguments : input, state);
    // A handler that returns anything but an object, null included, is reported the same way as a
    // missing tool.
    if (!result.is_object()) {
        LOG_WARN("execute_tool: No result generated for tool '%s'", name);
        return json_error_result("Unknown tool");
    }
    return result;
}

} // namespace

// A result that is not an object is redacted whole. For an object, content_type picks one field to
// skip: "image" skips base64_data, "binary" skips content, and every other field is redacted,
// content_type included.
void tool_result_redact(Json &result) {
    if (!result.is_object()) {
        redact_value(result);
        return;
    }
    // Base64 payloads are binary data: a pattern matching inside one would
    // corrupt the image and protect nothing.
    auto ct = result.find("content_type");
    std::string content_type = ct != result.end() && ct->is_string() ? ct->get<std::string>() : std::string();
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (content_type == "image" && it.key() == "base64_data")
            continue;
        if (content_type == "binary" && it.key() == "content")
            continue;
        redact_value(it.value());
    }
}

Json execute_tool(const char *name, const Json &input, ConversationState *state) {
    auto start = std::chrono::steady_clock::now();
    int verbose = tool_verbosity();
    // A null or empty name is refused before anything else, because name is later printed with %s
    // and passed to strcmp.
    if (!name || !*name) {
        LOG_WARN("execute_tool: Called without a tool name");
        return json_error_result("Unknown tool");
    }
    {
        std::string in = input.is_null() ? std::string("null") : dump_compact(input);
        LOG_DEBUG("execute_tool: Attempting to execute tool '%s' with input: %.*s", name, k_log_json_bytes,
                  in.c_str());
    }
    if (verbose >= 1)
        LOG_DEBUG("[TOOL VERBOSE] Executing tool: %s", name);
    if (verbose >= 2)
        LOG_DEBUG("[TOOL VERBOSE] Input parameters:\n%.*s", k_log_json_bytes, dump_pretty(input).c_str());

    Json result = dispatch(name, input, state);
    // Redaction runs on every result, error results included, so the logged result and the
    // returned result are both the redacted one.
    tool_result_redact(result);

    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    LOG_DEBUG("execute_tool: Tool '%s' executed in %ld ms, result: %.*s", name, ms, k_log_json_bytes,
              dump_compact(result).c_str());
    LOG_INFO("Tool '%s' executed in %ld ms", name, ms);
    if (verbose >= 1)
        LOG_DEBUG("[TOOL VERBOSE] Tool '%s' completed in %ld ms", name, ms);
    if (verbose >= 2)
        LOG_DEBUG("[TOOL VERBOSE] Result:\n%.*s", k_log_json_bytes, dump_pretty(result).c_str());

    // Any call other than Read ends a run of consecutive reads.
    if (state && std::strcmp(name, "Read") != 0)
        read_guard_reset(state);
    return result;
}

int is_tool_allowed(const char *name, ConversationState *state) {
    if (!name || !*name)
        return 0;
    // Caching is off because the caching mark does not change entry names. A name passes only if
    // it matches exactly, case-sensitively, a name that tool_definition_name gives for the current
    // catalogue.
    Json tools;
    switch (tool_catalogue_kind_for_state(state)) {
    case TOOL_CATALOGUE_CODEX:
        tools = get_codex_tool_definitions();
        break;
    case TOOL_CATALOGUE_RESPONSES:
        tools = get_tool_definitions_for_responses_api(state, false);
        break;
    case TOOL_CATALOGUE_CHAT:
    default:
        tools = get_tool_definitions(state, false);
        break;
    }
    for (const Json &entry : tools)
        if (tool_definition_name(entry) == name)
            return 1;
    LOG_WARN("Tool validation failed: '%s' was not in any provided tools list (possible model hallucination)", name);
    return 0;
}
