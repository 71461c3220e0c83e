#pragma once
// The tool catalogue: the built-in tool table (name, handler, rules), the
// definitions offered to the model in the two layouts the providers need, and
// the disabled-tools lists. The catalogue is rebuilt for every request and every
// check, so plan mode, the disabled lists and the environment always apply as
// they are at that moment.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/conversation_state.hpp"
#include "tools/tool_handlers.hpp"

using Json = nlohmann::ordered_json;

// Rules attached to a built-in tool.
enum ToolFlag : unsigned {
    TOOL_FLAG_NO_PLAN = 1u << 0,       // writes, runs programs or steers sub-agents: not in plan mode
    TOOL_FLAG_SUBAGENT = 1u << 1,      // steers sub-agents: not inside a sub-agent
    TOOL_FLAG_UPLOAD_IMAGE = 1u << 2,  // offered only when image upload is switched on
    TOOL_FLAG_MCP = 1u << 3,           // offered only when the state holds an MCP configuration
    TOOL_FLAG_EXPLORE = 1u << 4,       // nested catalogue only, and only in explore mode
    TOOL_FLAG_CACHE_MARK = 1u << 5,    // carries the prompt-caching mark when caching is asked for
    TOOL_FLAG_CODEX = 1u << 6,         // belongs to the Codex-compatible catalogue, not the main one
};

// The text of one catalogue entry. parameters is the JSON Schema object as JSON
// text; the responses_* members replace the nested wording in the flat
// (Responses API) catalogue when set.
struct ToolDefinitionText {
    const char *description;
    const char *parameters;
    const char *responses_description;  // nullptr: same as description
    const char *responses_parameters;   // nullptr: same as parameters
};

// One row of the built-in tool table. A tool whose handler is nullptr is not
// part of this build: it is never offered and a call to it is an unknown tool.
// Registering a tool is filling in its row.
struct ToolEntry {
    const char *name;
    ToolHandler handler;
    unsigned flags;                        // ToolFlag bits
    int position;                          // place in the catalogue (ascending); 0 = never offered
    const ToolDefinitionText *definition;  // nullptr: never offered
};

// The built-in table (lookup order) and its length (28).
const ToolEntry *get_registered_tools();
int get_num_registered_tools();
// The row named exactly name (case-sensitive), or nullptr.
const ToolEntry *find_tool_by_name(std::string_view name);

// Which catalogue a provider is sent.
enum ToolCatalogueKind : int {
    TOOL_CATALOGUE_CHAT = 0,       // nested form: chat completions and request assembly
    TOOL_CATALOGUE_RESPONSES = 1,  // flat form: the Responses API
    TOOL_CATALOGUE_CODEX = 2,      // the Codex-compatible set of the subscription provider
};
// The catalogue the state's provider is sent (chat completions without a provider).
ToolCatalogueKind tool_catalogue_kind_for_state(const ConversationState *state);

// The main catalogue in nested form for the state (may be nullptr): plan mode,
// sub-agent mode and the disabled lists applied. Never fails; an entry that
// cannot be built is left out.
Json get_tool_definitions(ConversationState *state, bool caching);
// The same catalogue in flat form, with the Responses wording.
Json get_tool_definitions_for_responses_api(ConversationState *state, bool caching);
// The Codex-compatible catalogue (flat form): the rows flagged as Codex tools
// that this build carries. Not affected by plan mode or the disabled lists.
Json get_codex_tool_definitions();
// The catalogue entry of one row whether or not this build carries the tool
// (flat 1 = flat form with the Responses wording, 0 = nested form), or null
// for a row without a definition.
Json get_tool_definition(const ToolEntry *tool, int flat, bool caching);
// Appends the memory tools that this build carries and the state does not
// disable; flat 1 = flat form, 0 = nested form.
void add_memory_tools(Json &array, int flat, const ConversationState *state);

// The name of a catalogue entry in either layout, or empty.
std::string tool_definition_name(const Json &entry);
// The first name that occurs twice in a catalogue array, or nullopt.
std::optional<std::string> detect_duplicate_tool_names(const Json &tools);

// 1 when name is an item of the comma-separated list: items are trimmed of
// blanks and tabs, empty items skipped, letters compared without case.
int tool_list_contains(std::string_view list, std::string_view name);
// 1 when the name is in the process-wide list or in VORNIX_DISABLE_TOOLS (read now).
int is_tool_disabled(const char *name);
// With a non-empty per-session list in the state only that list decides;
// otherwise as is_tool_disabled.
int is_tool_disabled_for_state(const char *name, const ConversationState *state);
// Replaces the process-wide list; nullptr or empty clears it.
void set_runtime_disabled_tools(const char *list);
// The same, under the module's name: what the settings command calls when the
// user changes the list.
void tool_definitions_set_disabled_tools(const char *list);
// A copy of the process-wide list.
std::string get_runtime_disabled_tools();
// The start-up rule: the configured list, replaced by VORNIX_DISABLE_TOOLS
// whenever that variable is set, even to the empty string (which clears it).
void set_runtime_disabled_tools_from_config(const char *configured);

// VORNIX_ENABLE_UPLOAD_IMAGE is truthy.
int is_upload_image_enabled();
// VORNIX_IS_SUBAGENT is truthy.
int tools_is_subagent();

// Connects the catalogue to the request builders and the settings command.
// Called once at start-up, before the first request.
void tools_register();
