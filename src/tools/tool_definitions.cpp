/*
 * Keeps the fixed table of built-in tools with the text of each tool's catalogue entry, and turns
 * table rows into JSON tool definitions in one of two layouts. The nested layout wraps name,
 * description and parameters in a "function" object; the flat layout puts them at the top level
 * and may use a row's separate flat description and schema. build_catalogue walks the rows in
 * position order, drops those row_offered refuses for the state, and builds the rest from schemas
 * parsed once into function-local statics. Whether a tool is disabled comes from the state's own
 * list when it has one, otherwise from a mutex-guarded process list and VORNIX_DISABLE_TOOLS.
 * tools_register installs get_tool_definitions as the state's hook.
 */
#include "tools/tool_definitions.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "providers/api_builder.hpp"
#include "util/logger.hpp"
#include "providers/openai_messages.hpp"
#include "providers/provider.hpp"
#include "util/env_utils.hpp"
#include "util/json_utils.hpp"

namespace {

// ---- catalogue texts ----

const ToolDefinitionText k_sleep = {
    "Pauses execution for specified duration (seconds)",
    R"JSON({"type": "object",
        "properties": {"duration": {"type": "integer", "description": "Duration to sleep in seconds"}},
        "required": ["duration"]})JSON",
    nullptr, nullptr};

// Fields in order: description, nested parameter schema, flat-layout description, flat-layout
// schema. A nullptr in either of the last two makes the flat layout reuse the nested text. Read
// gets a shorter flat description but shares its schema.
const ToolDefinitionText k_read = {
    "Reads a file from the filesystem with optional line range support. One call returns at most 2000 lines "
    "(configurable through VORNIX_READ_MAX_LINES) and at most 256 KiB of text. When the file is longer, the "
    "result is truncated and a 'notice' field gives the range returned and the start_line to use for the next "
    "call; a single line longer than 256 KiB is cut, and the notice says how to read the rest of it.",
    R"JSON({"type": "object",
        "properties": {
          "file_path": {"type": "string", "description": "The absolute path to the file"},
          "start_line": {"type": "integer", "description": "Optional: Starting line number (1-indexed, inclusive)"},
          "end_line": {"type": "integer", "description": "Optional: Ending line number (1-indexed, inclusive)"}},
        "required": ["file_path"]})JSON",
    "Reads a file from the filesystem with optional line range support", nullptr};

// The figures 30 and 12,228 here repeat BASH_DEFAULT_TIMEOUT and BASH_INLINE_BUDGET from
// tool_bash.hpp. Nothing ties them together, so these texts must change along with those
// constants. The flat description differs only in how the cut is worded.
const ToolDefinitionText k_bash = {
    "Executes bash commands. Stderr is redirected to stdout, so both land in 'output'. The default timeout is 30 "
    "seconds; override it with 'timeout', or set it to 0 for none. Output over 12,228 bytes is cut to its LAST "
    "bytes and a 'truncation_warning' field is added.",
    R"JSON({"type": "object",
        "properties": {
          "command": {"type": "string", "description": "The command to execute"},
          "timeout": {"type": "integer", "description": "Optional: Timeout in seconds. Default: 30 (from VORNIX_BASH_TIMEOUT env var). Set to 0 for no timeout. Commands that timeout will return exit code -2."}},
        "required": ["command"]})JSON",
    "Executes bash commands. Stderr is redirected to stdout, so both land in 'output'. The default timeout is 30 "
    "seconds; override it with 'timeout', or set it to 0 for none. Output over 12,228 bytes is truncated and a "
    "'truncation_warning' field is added.",
    nullptr};

// Held in its own constant and placed in the parameters slot of k_subagent. The flat layout has no
// schema of its own, so it gets the same parsed schema.
const char *const k_subagent_parameters =
    R"JSON({"type": "object",
        "properties": {
          "prompt": {"type": "string", "description": "The task for the subagent, with all the context it needs"},
          "timeout": {"type": "integer", "description": "Optional: Timeout in seconds. Default: 300 (5 minutes). Set to 0 for no timeout."},
          "tail_lines": {"type": "integer", "description": "Optional: Number of lines to return from the end of the log (default: 100)"},
          "provider": {"type": "string", "description": "Optional: Provider name from the configuration; inherited from this session when omitted"},
          "working_dir": {"type": "string", "description": "Optional: Working directory for the subagent. Must be an absolute path."}},
        "required": ["prompt"]})JSON";

// The flat-layout description adds the hint to read large logs with Read or Grep. Both layouts
// share k_subagent_parameters.
const ToolDefinitionText k_subagent = {
    "Spawns a new instance of vornix with the same configuration to work on a delegated task in a fresh context. "
    "Everything it prints goes to a log file, and the tail of that log (the last 100 lines by default) is "
    "returned. Use it when a task needs a fresh context, is independent of the current work, or would strain "
    "the context limits. The subagent has full tool access. Give it time to work before interrupting it.",
    k_subagent_parameters,
    "Spawns a new instance of vornix with the same configuration to work on a delegated task in a fresh context. "
    "Everything it prints goes to a log file, and the tail of that log (the last 100 lines by default) is "
    "returned; read large outputs from the log file with Read or Grep. Use it when a task needs a fresh "
    "context, is independent of the current work, or would strain the context limits. The subagent has full "
    "tool access. Give it time to work before interrupting it.",
    nullptr};

// The schema has no "required" array, so pid, log_file and tail_lines are all optional as far as
// the schema goes.
const ToolDefinitionText k_check_subagent = {
    "Checks the progress of a running subagent by reading its log file. Returns whether it is still running and "
    "the tail of its log. Check sparingly: every check costs tokens, so sleep longer between checks.",
    R"JSON({"type": "object",
        "properties": {
          "pid": {"type": "integer", "description": "Process ID of the subagent (from the Subagent result)"},
          "log_file": {"type": "string", "description": "Path to the subagent's log file (from the Subagent result)"},
          "tail_lines": {"type": "integer", "description": "Optional: Number of lines to read from end of log (default: 50)"}}})JSON",
    "Checks the progress of a running subagent by reading its log file.", nullptr};

// Unlike most rows, the flat-layout description here is a different text rather than a shortened
// one. The schema is shared.
const ToolDefinitionText k_interrupt_subagent = {
    "Interrupts and stops a running subagent. Use it only when the subagent is clearly stuck or no longer "
    "needed, after giving it adequate time to work.",
    R"JSON({"type": "object",
        "properties": {"pid": {"type": "integer", "description": "Process ID of the subagent to interrupt"}},
        "required": ["pid"]})JSON",
    "Use this to cancel a subagent that is stuck, taking too long, or no longer needed. You can interrupt a "
    "subagent at any time.",
    nullptr};

// Held in its own constant and used as k_write's only schema, because the last field of k_write is
// nullptr.
const char *const k_write_parameters =
    R"JSON({"type": "object",
        "properties": {
          "file_path": {"type": "string", "description": "The absolute path to the file"},
          "content": {"type": "string", "description": "The whole content to write to the file"}},
        "required": ["file_path", "content"]})JSON";

// The flat-layout description adds the advice to write large files in chunks and finish them with
// Edit.
const ToolDefinitionText k_write = {
    "Writes content to a file. Both 'file_path' and 'content' are required.", k_write_parameters,
    "Writes content to a file. Both 'file_path' and 'content' are required. For a large file, write it in "
    "chunks: create it with the first part, then add the rest with Edit.",
    nullptr};

// Both layouts get their own schema. The flat one has no replace_all property and describes
// first-occurrence replacement. Inside the raw string, the JSON escape \\r\\n reaches the model as
// the text \r\n.
const ToolDefinitionText k_edit = {
    "Performs simple string replacement in files. old_string must match exactly one place in the file unless "
    "replace_all is true. When old_string is not found but new_string is already present, the edit counts as "
    "already applied and nothing is changed. Matching ignores a byte-order mark and CRLF line endings, and the "
    "file keeps its own line endings. When old_string is not found, the error lists up to 3 similar lines with "
    "their whitespace shown. Prefer several small, precise edits to one large one.",
    R"JSON({"type": "object",
        "properties": {
          "file_path": {"type": "string", "description": "The absolute path to the file"},
          "old_string": {"type": "string", "description": "The exact text to replace. It must be unique in the file unless replace_all is true; \\r\\n in the file is treated as \\n."},
          "new_string": {"type": "string", "description": "The text to put in its place"},
          "replace_all": {"type": "boolean", "description": "Optional: Replace every occurrence. Replacement is non-overlapping, left to right: old 'aa' with new 'XX' turns 'aaaaa' into 'XXa'. Default: false."}},
        "required": ["file_path", "old_string", "new_string"]})JSON",
    "Performs simple string replacement in files. Replaces the first occurrence of old_string with new_string.",
    R"JSON({"type": "object",
        "properties": {
          "file_path": {"type": "string", "description": "The absolute path to the file"},
          "old_string": {"type": "string", "description": "Exact text to find and replace. Only simple string matching is supported."},
          "new_string": {"type": "string", "description": "Replacement text. Will replace the first occurrence of old_string."}},
        "required": ["file_path", "old_string", "new_string"]})JSON"};

// The flat layout gets a different description but the same schema, with the edits array of
// old_string/new_string objects.
const ToolDefinitionText k_multiedit = {
    "Performs multiple string replacements in a file in one call. Every old_string is matched against the file "
    "as it was before any edit; edits that overlap are rejected, and each old_string must be unique. The edits "
    "are applied from the end of the file upward. Nothing is written if any edit fails. An edit whose "
    "new_string is already present and whose old_string is gone counts as already applied. Matching ignores a "
    "byte-order mark and CRLF line endings; an old_string that is not found gets 'did you mean?' candidates.",
    R"JSON({"type": "object",
        "properties": {
          "file_path": {"type": "string", "description": "The absolute path to the file"},
          "edits": {"type": "array", "description": "The replacements to make",
                    "items": {"type": "object",
                              "properties": {
                                "old_string": {"type": "string", "description": "The exact text to replace"},
                                "new_string": {"type": "string", "description": "The text to put in its place"}},
                              "required": ["old_string", "new_string"]}}},
        "required": ["file_path", "edits"]})JSON",
    "Performs multiple string replacements in a file. Applies edits sequentially in the order provided. Each "
    "edit replaces the first occurrence of old_string with new_string. Returns counts of successful and failed "
    "edits.",
    nullptr};

// The third and fourth fields are nullptr, so both layouts send this description and schema
// unchanged.
const ToolDefinitionText k_glob = {
    "Finds files matching a pattern",
    R"JSON({"type": "object",
        "properties": {"pattern": {"type": "string", "description": "Glob pattern to match files against"}},
        "required": ["pattern"]})JSON",
    nullptr, nullptr};

// The flat-layout schema leaves out max_results, and its description points to
// VORNIX_GREP_MAX_RESULTS instead.
const ToolDefinitionText k_grep = {
    "Searches for patterns in files. Returns up to 100 matches by default; ask for more with max_results "
    "(values above 300 print a warning). Build directories, dependencies and binary files are excluded (.git, "
    "node_modules, build/, *.min.js and the like). The result holds match_count, total_matches and, when it "
    "was truncated, a warning. Long lines are clamped and end with a \"[line truncated]\" marker (configurable "
    "through VORNIX_GREP_LINE_MAX).",
    R"JSON({"type": "object",
        "properties": {
          "pattern": {"type": "string", "description": "The regular expression to search for"},
          "path": {"type": "string", "description": "Path to search in (default: .)"},
          "max_results": {"type": "integer", "description": "Optional: Maximum number of matches to return (default: 100). Values >300 will print a warning."}},
        "required": ["pattern"]})JSON",
    "Searches for patterns in files. Returns up to 100 matches (configurable through VORNIX_GREP_MAX_RESULTS). "
    "Build directories, dependencies and binary files are excluded (.git, node_modules, build/, *.min.js and "
    "the like). The result holds match_count, total_matches and, when it was truncated, a warning.",
    R"JSON({"type": "object",
        "properties": {
          "pattern": {"type": "string", "description": "The regular expression to search for"},
          "path": {"type": "string", "description": "Path to search in (default: .)"}},
        "required": ["pattern"]})JSON"};

// Only offered when the row's TOOL_FLAG_UPLOAD_IMAGE check in row_offered passes, which means
// VORNIX_ENABLE_UPLOAD_IMAGE is truthy.
const ToolDefinitionText k_upload_image = {
    "Uploads an image file so the model can see it. The file's bytes are sent to the model provider. Only real "
    "PNG, JPEG, GIF, WebP, BMP and TIFF images are accepted, recognised by their content (so SVG is refused). A "
    "model known to be text-only is refused. Images are not redacted.",
    R"JSON({"type": "object",
        "properties": {"file_path": {"type": "string", "description": "Path to the image file"}},
        "required": ["file_path"]})JSON",
    nullptr, nullptr};

const ToolDefinitionText k_todo_write = {
    "Creates and updates a task list to track progress on multi-step tasks",
    R"JSON({"type": "object",
        "properties": {
          "todos": {"type": "array", "description": "The whole task list; it replaces the previous one",
                    "items": {"type": "object",
                              "properties": {
                                "content": {"type": "string", "description": "Task description in imperative form (e.g., 'Run tests')"},
                                "activeForm": {"type": "string", "description": "Task description in present continuous form (e.g., 'Running tests')"},
                                "status": {"type": "string", "enum": ["pending", "in_progress", "completed"], "description": "Task status"}},
                              "required": ["content", "activeForm", "status"]}}},
        "required": ["todos"]})JSON",
    nullptr, nullptr};

// kind and relation are constrained by enums in the schema. relation is optional, and its
// description gives its default as sets.
const ToolDefinitionText k_memory_store = {
    "Store a memory about the user or project. Be proactive: store preferences, facts, project constraints, "
    "recurring patterns, and anything the user asks you to remember (\"remember that ...\"). Never store "
    "temporary context, secrets, transient state, or what the project instructions file VORNIX.md already "
    "says.",
    R"JSON({"type": "object",
        "properties": {
          "entity": {"type": "string", "description": "Who/what this is about (e.g., 'user', 'project.vornix', 'user.team')"},
          "slot": {"type": "string", "description": "The attribute being remembered (e.g., 'preferred_language', 'deploy_command')"},
          "value": {"type": "string", "description": "The value to remember"},
          "kind": {"type": "string", "enum": ["fact", "preference", "event", "profile", "relationship", "goal"], "description": "What kind of memory this is"},
          "relation": {"type": "string", "enum": ["sets", "updates", "extends", "retracts"], "description": "How this relates to existing values (default: sets)"},
          "memory_file": {"type": "string", "description": "Optional: path to another memory database"}},
        "required": ["entity", "slot", "value", "kind"]})JSON",
    nullptr, nullptr};

// Recall needs both entity and slot. memory_file optionally points at another database.
const ToolDefinitionText k_memory_recall = {
    "Recall the current value for an entity's attribute from persistent memory. Use it when you know exactly "
    "which entity and attribute you need.",
    R"JSON({"type": "object",
        "properties": {
          "entity": {"type": "string", "description": "Who/what the memory is about (e.g., 'user', 'project.vornix')"},
          "slot": {"type": "string", "description": "The attribute to recall"},
          "memory_file": {"type": "string", "description": "Optional: path to another memory database"}},
        "required": ["entity", "slot"]})JSON",
    nullptr, nullptr};

// Only query is required. top_k and memory_file are optional.
const ToolDefinitionText k_memory_search = {
    "Search all memories by text query using FTS5 full-text search. The query may use plain words, quoted "
    "phrases, AND/OR, and field prefixes such as 'entity:project*' or 'slot:deploy'. Use it when you do not "
    "know the exact entity or attribute, and after a compaction to recover earlier context.",
    R"JSON({"type": "object",
        "properties": {
          "query": {"type": "string", "description": "The full-text search query"},
          "top_k": {"type": "integer", "description": "Number of results (default: 10)"},
          "memory_file": {"type": "string", "description": "Optional: path to another memory database"}},
        "required": ["query"]})JSON",
    nullptr, nullptr};

// The schema has no required properties; server only narrows the listing.
const ToolDefinitionText k_list_mcp_resources = {
    "Lists available resources from configured MCP servers. Each resource carries a 'server' field naming the "
    "server it came from.",
    R"JSON({"type": "object",
        "properties": {"server": {"type": "string", "description": "Optional: only list the resources of this server"}}})JSON",
    nullptr, nullptr};

// Both server and uri are required. This row is offered only when the state has an MCP config.
const ToolDefinitionText k_read_mcp_resource = {
    "Reads a specific resource from an MCP server, identified by server name and resource URI.",
    R"JSON({"type": "object",
        "properties": {
          "server": {"type": "string", "description": "The MCP server name (as in config)"},
          "uri": {"type": "string", "description": "The resource URI"}},
        "required": ["server", "uri"]})JSON",
    nullptr, nullptr};

// arguments is typed as an object but is not required, so a call may name only the server and the
// tool.
const ToolDefinitionText k_call_mcp_tool = {
    "Calls a specific MCP tool by server and tool name with JSON arguments.",
    R"JSON({"type": "object",
        "properties": {
          "server": {"type": "string", "description": "The MCP server name (as in config)"},
          "tool": {"type": "string", "description": "The tool name on that server"},
          "arguments": {"type": "object", "description": "Arguments object per the tool's JSON schema"}},
        "required": ["server", "tool"]})JSON",
    nullptr, nullptr};

// The stated maximum of 30 results lives only in this text.
const ToolDefinitionText k_web_search = {
    "Search the web using DuckDuckGo. Returns results with titles, URLs and snippets.",
    R"JSON({"type": "object",
        "properties": {
          "query": {"type": "string", "description": "The search query"},
          "max_results": {"type": "integer", "description": "Maximum number of results (default: 10, max: 30)"}},
        "required": ["query"]})JSON",
    nullptr, nullptr};

// The default max_length of 50000 is only stated in this text.
const ToolDefinitionText k_web_read = {
    "Navigate to a URL and extract the main text content. Navigation and ads are removed; the main content is "
    "returned with its citation.",
    R"JSON({"type": "object",
        "properties": {
          "url": {"type": "string", "description": "The URL to read"},
          "max_length": {"type": "integer", "description": "Maximum content length in characters (default: 50000)"}},
        "required": ["url"]})JSON",
    nullptr, nullptr};

// ---- the built-in table ----
//
// Lookup is by name, so the order here means nothing; `position` orders the
// catalogue. A handler of nullptr keeps a tool out of this build entirely; a
// row without a definition (the Codex set and ViewImage) is offered by no
// builder here.
const ToolEntry k_tools[] = {
    {"Sleep", tool_sleep, TOOL_FLAG_CACHE_MARK, 10, &k_sleep},
    {"Bash", tool_bash, TOOL_FLAG_NO_PLAN, 30, &k_bash},
    {"Subagent", nullptr, TOOL_FLAG_NO_PLAN | TOOL_FLAG_SUBAGENT, 31, &k_subagent},
    {"CheckSubagentProgress", nullptr, TOOL_FLAG_NO_PLAN | TOOL_FLAG_SUBAGENT, 32, &k_check_subagent},
    {"InterruptSubagent", nullptr, TOOL_FLAG_NO_PLAN | TOOL_FLAG_SUBAGENT, 33, &k_interrupt_subagent},
    {"Read", tool_read, 0, 20, &k_read},
    {"Write", tool_write, TOOL_FLAG_NO_PLAN, 34, &k_write},
    {"Edit", tool_edit, TOOL_FLAG_NO_PLAN, 35, &k_edit},
    {"MultiEdit", tool_multiedit, TOOL_FLAG_NO_PLAN, 36, &k_multiedit},
    {"Glob", tool_glob, 0, 40, &k_glob},
    {"Grep", tool_grep, 0, 41, &k_grep},
    {"TodoWrite", nullptr, TOOL_FLAG_CACHE_MARK, 60, &k_todo_write},
    {"UploadImage", nullptr, TOOL_FLAG_UPLOAD_IMAGE, 50, &k_upload_image},
    {"ViewImage", nullptr, 0, 0, nullptr},
    {"MemoryStore", tool_memory_store, 0, 70, &k_memory_store},
    {"MemoryRecall", tool_memory_recall, 0, 71, &k_memory_recall},
    {"MemorySearch", tool_memory_search, 0, 72, &k_memory_search},
    {"web_search", nullptr, TOOL_FLAG_EXPLORE, 90, &k_web_search},
    {"web_read", nullptr, TOOL_FLAG_EXPLORE, 91, &k_web_read},
    {"apply_patch", nullptr, TOOL_FLAG_CODEX | TOOL_FLAG_NO_PLAN, 0, nullptr},
    {"shell", nullptr, TOOL_FLAG_CODEX | TOOL_FLAG_NO_PLAN, 0, nullptr},
    {"shell_command", nullptr, TOOL_FLAG_CODEX | TOOL_FLAG_NO_PLAN, 0, nullptr},
    {"list_dir", nullptr, TOOL_FLAG_CODEX, 0, nullptr},
    {"view_image", nullptr, TOOL_FLAG_CODEX, 0, nullptr},
    {"spawn_agent", nullptr, TOOL_FLAG_CODEX | TOOL_FLAG_NO_PLAN, 0, nullptr},
    {"ListMcpResources", nullptr, TOOL_FLAG_MCP, 80, &k_list_mcp_resources},
    {"ReadMcpResource", nullptr, TOOL_FLAG_MCP, 81, &k_read_mcp_resource},
    {"CallMcpTool", nullptr, TOOL_FLAG_MCP, 82, &k_call_mcp_tool},
};
// Row count of k_tools. Every per-row vector and index loop in this file is sized by it.
constexpr int k_num_tools = (int)(sizeof(k_tools) / sizeof(k_tools[0]));

// Compares the exact, case-sensitive names of the three memory rows. Renaming one of them in
// k_tools silently takes it out of add_memory_tools.
bool is_memory_tool(const ToolEntry &t) {
    return std::strcmp(t.name, "MemoryStore") == 0 || std::strcmp(t.name, "MemoryRecall") == 0 ||
           std::strcmp(t.name, "MemorySearch") == 0;
}

// Parsed parameter schemas, one pair per row, made once: the texts are fixed,
// so parsing them for every request would only cost time.
struct ParsedSchemas {
    // Nested-layout schema per row, indexed like k_tools. It stays null for rows without a
    // definition or whose text failed to parse.
    std::vector<Json> nested;
    // Flat-layout schema per row. It is a copy of the nested one when the row has no flat schema
    // text.
    std::vector<Json> flat;
};

// Returns a null Json both for a missing text and for a text that is not a JSON object.
// build_entry treats either as "cannot build", so a bad schema drops only its own tool.
Json parse_schema(const char *name, const char *text) {
    if (!text)
        return Json();
    Json doc = json_parse(text);
    if (doc.is_discarded() || !doc.is_object()) {
        LOG_ERROR("[TOOLS] Parameter schema of '%s' does not parse; the tool is left out", name);
        return Json();
    }
    // Only a parsed object reaches here, which is the one case build_entry accepts.
    return doc;
}

// Function-local static, so the parse runs once, on the first call. The language makes that first
// initialisation thread-safe.
const ParsedSchemas &parsed_schemas() {
    static const ParsedSchemas schemas = [] {
        ParsedSchemas s;
        // Sized to the table before the loop, so row i and schema i always line up, even for rows
        // that are skipped.
        s.nested.resize(k_num_tools);
        s.flat.resize(k_num_tools);
        for (int i = 0; i < k_num_tools; i++) {
            const ToolDefinitionText *d = k_tools[i].definition;
            // Rows such as ViewImage and the Codex set have no definition and keep null schemas.
            if (!d)
                continue;
            s.nested[i] = parse_schema(k_tools[i].name, d->parameters);
            // Without a flat text, the already parsed nested schema is copied, so a bad nested
            // text also leaves the flat layout null.
            s.flat[i] = d->responses_parameters ? parse_schema(k_tools[i].name, d->responses_parameters) : s.nested[i];
        }
        return s;
    }();
    return schemas;
}

// The entry for row i in the chosen layout, or null when it cannot be built.
Json build_entry(int i, bool flat, bool caching) {
    // Expects 0 <= i < k_num_tools. Every caller gets i from a table loop, catalogue_order, or a
    // pointer range check.
    const ToolEntry &t = k_tools[i];
    const ToolDefinitionText *d = t.definition;
    if (!d)
        return Json();
    const ParsedSchemas &schemas = parsed_schemas();
    const Json &parameters = flat ? schemas.flat[i] : schemas.nested[i];
    // Also covers a schema whose text did not parse, so such rows return null and callers drop
    // them.
    if (!parameters.is_object())
        return Json();
    // The flat layout prefers responses_description; the nested layout always uses description.
    const char *description = flat && d->responses_description ? d->responses_description : d->description;
    Json entry = Json::object();
    entry["type"] = "function";
    // Flat example: {"type":"function","name":"Read","description":...,"parameters":...}. Nested
    // example: {"type":"function","function":{"name":"Read",...}}.
    if (flat) {
        entry["name"] = t.name;
        entry["description"] = description;
        entry["parameters"] = parameters;
    } else {
        Json fn = Json::object();
        fn["name"] = t.name;
        fn["description"] = description;
        fn["parameters"] = parameters;
        entry["function"] = std::move(fn);
    }
    if (caching && (t.flags & TOOL_FLAG_CACHE_MARK))
        add_cache_control(entry);
    return entry;
}

// Row indexes of the main catalogue in catalogue order.
const std::vector<int> &catalogue_order() {
    // Computed once, from fixed data only. State-dependent filtering happens later in row_offered.
    static const std::vector<int> order = [] {
        std::vector<int> v;
        // Position 0, no definition, or the Codex flag keeps a row out of the main catalogue. That
        // excludes ViewImage and every Codex row.
        for (int i = 0; i < k_num_tools; i++)
            if (k_tools[i].position > 0 && k_tools[i].definition && !(k_tools[i].flags & TOOL_FLAG_CODEX))
                v.push_back(i);
        // Sorted by position, not table order. Read (20) therefore comes before Bash (30), and
        // Write (34) after InterruptSubagent (33). A stable sort keeps table order for equal
        // positions.
        std::stable_sort(v.begin(), v.end(),
                         [](int a, int b) { return k_tools[a].position < k_tools[b].position; });
        return v;
    }();
    return order;
}

// Read from the environment on every call, so changes to VORNIX_EXPLORE_MODE take effect on the
// next catalogue.
int explore_mode_enabled() { return env_is_truthy(std::getenv("VORNIX_EXPLORE_MODE")); }

// Whether the row is offered to this state now (layout-independent rules).
bool row_offered(const ToolEntry &t, const ConversationState *state, bool plan_mode, bool subagent, bool flat) {
    if (!t.handler)
        return false;
    // Plan mode drops every row marked TOOL_FLAG_NO_PLAN (Bash, Write, Edit, MultiEdit and the
    // subagent rows). Read, Glob and Grep stay available.
    if (plan_mode && (t.flags & TOOL_FLAG_NO_PLAN))
        return false;
    if (subagent && (t.flags & TOOL_FLAG_SUBAGENT))
        return false;
    if ((t.flags & TOOL_FLAG_UPLOAD_IMAGE) && !is_upload_image_enabled())
        return false;
    if ((t.flags & TOOL_FLAG_MCP) && !(state && state->mcp_config))
        return false;
    // Explore rows are never offered in the flat layout. In the nested layout they are offered
    // only while VORNIX_EXPLORE_MODE is truthy.
    if ((t.flags & TOOL_FLAG_EXPLORE) && (flat || !explore_mode_enabled()))
        return false;
    // Checked last, so the log line appears only for tools that passed every other rule. It is
    // written again each time a catalogue is built.
    if (is_tool_disabled_for_state(t.name, state)) {
        LOG_INFO("Tool '%s' is disabled via VORNIX_DISABLE_TOOLS", t.name);
        return false;
    }
    return true;
}

// Shared by both public catalogue builders; flat selects the layout and the row rules that depend
// on it.
Json build_catalogue(ConversationState *state, bool caching, bool flat) {
    // Side requests (session titles, compaction summaries) want text only: a
    // tool call in their reply would be answered by nobody.
    if (state && state->side_request)
        return Json::array();
    // The state's plan_mode is atomic and read once here, so one catalogue sees a single value for
    // every row.
    bool plan_mode = state && state->plan_mode.load() != 0;
    // Subagent status comes from the process environment, not from the state.
    bool subagent = tools_is_subagent() != 0;
    LOG_DEBUG("[TOOLS] %s: plan_mode=%d, is_subagent=%d",
              flat ? "get_tool_definitions_for_responses_api" : "get_tool_definitions", plan_mode ? 1 : 0,
              subagent ? 1 : 0);
    Json tools = Json::array();
    // Iterates in position order, so the output array is ordered by position, with rows left out
    // where row_offered or build_entry refuse them.
    for (int i : catalogue_order()) {
        const ToolEntry &t = k_tools[i];
        if (!row_offered(t, state, plan_mode, subagent, flat))
            continue;
        Json entry = build_entry(i, flat, caching);
        // build_entry returns null for a schema that failed to parse, and that tool is silently
        // skipped here.
        if (!entry.is_null())
            tools.push_back(std::move(entry));
    }
    return tools;
}

// The process-wide disabled list. Written by the settings thread, read by
// request builders and tool threads at the same time, so it is guarded.
std::mutex g_runtime_disabled_mutex;
// Comma-separated tool names; empty means no runtime list. Read and written only under
// g_runtime_disabled_mutex.
std::string g_runtime_disabled_tools;

// Case-insensitive only for ASCII letters. Bytes of 128 and above must match exactly, and strings
// of different length never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        // Folds A–Z into a–z by offset, so "Bash" and "BASH" compare equal.
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// Returns the static table itself. It lives for the whole program, and get_num_registered_tools
// gives its length.
const ToolEntry *get_registered_tools() { return k_tools; }

int get_num_registered_tools() { return k_num_tools; }

// Exact, case-sensitive match returning the first row with that name. The disabled lists, by
// contrast, compare names case-insensitively.
const ToolEntry *find_tool_by_name(std::string_view name) {
    for (const ToolEntry &t : k_tools)
        if (name == t.name)
            return &t;
    return nullptr;
}

// A null state, a null provider or a provider without a name all fall back to the chat catalogue.
ToolCatalogueKind tool_catalogue_kind_for_state(const ConversationState *state) {
    if (!state || !state->provider || !state->provider->name)
        return TOOL_CATALOGUE_CHAT;
    std::string_view name = state->provider->name;
    if (name == "OpenAI Subscription")
        return TOOL_CATALOGUE_CODEX;
    // Prefix match on the first 16 characters, so any provider name starting with "OpenAI
    // Responses" counts. substr simply returns the shorter text for shorter names.
    if (name.substr(0, 16) == "OpenAI Responses")
        return TOOL_CATALOGUE_RESPONSES;
    return TOOL_CATALOGUE_CHAT;
}

Json get_tool_definitions(ConversationState *state, bool caching) { return build_catalogue(state, caching, false); }

Json get_tool_definitions_for_responses_api(ConversationState *state, bool caching) {
    return build_catalogue(state, caching, true);
}

// Builds the definition of a single row. flat is an int where any non-zero value selects the flat
// layout.
Json get_tool_definition(const ToolEntry *tool, int flat, bool caching) {
    // Pointers outside k_tools are refused, so tool must come from get_registered_tools or
    // find_tool_by_name.
    if (!tool || tool < k_tools || tool >= k_tools + k_num_tools)
        return Json();
    return build_entry((int)(tool - k_tools), flat != 0, caching);
}

// Always builds in the flat layout without cache marks, and ignores position, state and disabled
// lists.
Json get_codex_tool_definitions() {
    Json tools = Json::array();
    for (int i = 0; i < k_num_tools; i++) {
        const ToolEntry &t = k_tools[i];
        // Needs the Codex flag, a handler and a definition. In the table as shown, the Codex rows
        // have neither of the last two, so this returns an empty array.
        if (!(t.flags & TOOL_FLAG_CODEX) || !t.handler || !t.definition)
            continue;
        Json entry = build_entry(i, true, false);
        if (!entry.is_null())
            tools.push_back(std::move(entry));
    }
    return tools;
}

// Appends the memory tools to an existing array in table order. Plan mode, subagent status and
// position are not consulted here; only the handler and the disabled lists are.
void add_memory_tools(Json &array, int flat, const ConversationState *state) {
    if (!array.is_array())
        return;
    for (int i = 0; i < k_num_tools; i++) {
        const ToolEntry &t = k_tools[i];
        // All three memory rows have handlers, so only the disabled check below can drop one.
        if (!is_memory_tool(t) || !t.handler)
            continue;
        // Uses the same per-state rule as row_offered, so a tool disabled there stays out of the
        // appended tools too.
        if (is_tool_disabled_for_state(t.name, state)) {
            LOG_INFO("Tool '%s' is disabled via VORNIX_DISABLE_TOOLS", t.name);
            continue;
        }
        // Never adds cache marks, whatever the row's flags say.
        Json entry = build_entry(i, flat != 0, false);
        if (!entry.is_null())
            array.push_back(std::move(entry));
    }
}

// Reads the name from either layout. For a non-object, or an entry with no string name, it returns
// an empty string.
std::string tool_definition_name(const Json &entry) {
    if (!entry.is_object())
        return std::string();
    // The nested layout is checked first. An entry that has both forms reports the name inside
    // "function".
    auto fn = entry.find("function");
    if (fn != entry.end() && fn->is_object()) {
        auto n = fn->find("name");
        if (n != fn->end() && n->is_string())
            return n->get<std::string>();
    }
    // Falls back to the flat layout's top-level name.
    auto n = entry.find("name");
    if (n != entry.end() && n->is_string())
        return n->get<std::string>();
    return std::string();
}

// Returns the first name seen a second time, scanning in array order. Entries without a readable
// name are ignored, and a non-array yields nullopt.
std::optional<std::string> detect_duplicate_tool_names(const Json &tools) {
    if (!tools.is_array())
        return std::nullopt;
    std::unordered_set<std::string> seen;
    for (const Json &entry : tools) {
        std::string name = tool_definition_name(entry);
        if (name.empty())
            continue;
        // insert reports false when the name is already in the set, so the repeated name is
        // returned at once.
        if (!seen.insert(name).second)
            return name;
    }
    return std::nullopt;
}

// Checks name against a comma-separated list whose items are trimmed of spaces and tabs and
// compared without ASCII case. Example: list " bash , Grep" with name "BASH" matches the first
// item and returns 1.
int tool_list_contains(std::string_view list, std::string_view name) {
    if (name.empty())
        return 0;
    size_t pos = 0;
    // Uses <= so that the last item, after the final comma, is still read. After the last item pos
    // passes size() and the loop ends. An empty list runs once with an empty item and returns 0.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos)
            comma = list.size();
        std::string_view item = list.substr(pos, comma - pos);
        // Only spaces and tabs are trimmed; other whitespace stays part of the item.
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        // Empty items, as from ",," or a trailing comma, never match.
        if (!item.empty() && ascii_iequal(item, name))
            return 1;
        // After the last item comma equals size(), so pos becomes size()+1 and the loop stops.
        pos = comma + 1;
    }
    return 0;
}

// Returns a copy taken under the lock, so callers can read it without holding the mutex while a
// setter replaces the list.
std::string get_runtime_disabled_tools() {
    std::lock_guard<std::mutex> lock(g_runtime_disabled_mutex);
    return g_runtime_disabled_tools;
}

// An empty or null name is never disabled.
int is_tool_disabled(const char *name) {
    if (!name || !*name)
        return 0;
    // The runtime list is checked first; either source alone is enough to disable a tool.
    if (tool_list_contains(get_runtime_disabled_tools(), name))
        return 1;
    // The environment is read on every call, so changes to VORNIX_DISABLE_TOOLS apply at once.
    const char *env = std::getenv("VORNIX_DISABLE_TOOLS");
    return env && tool_list_contains(env, name) ? 1 : 0;
}

// A state with its own non-empty list uses that list alone, ignoring both the runtime list and
// VORNIX_DISABLE_TOOLS.
int is_tool_disabled_for_state(const char *name, const ConversationState *state) {
    // In that branch a null name returns 0 rather than consulting the global sources.
    if (state && !state->disabled_tools.empty())
        return name && tool_list_contains(state->disabled_tools, name) ? 1 : 0;
    return is_tool_disabled(name);
}

// A null list clears the runtime list. The lock keeps readers from seeing a half-assigned string.
void set_runtime_disabled_tools(const char *list) {
    std::lock_guard<std::mutex> lock(g_runtime_disabled_mutex);
    g_runtime_disabled_tools = list ? list : "";
}

// VORNIX_DISABLE_TOOLS, when set even to an empty value, replaces the configured list.
void set_runtime_disabled_tools_from_config(const char *configured) {
    if (const char *env = std::getenv("VORNIX_DISABLE_TOOLS"))
        set_runtime_disabled_tools(env);
    else
        set_runtime_disabled_tools(configured);
}

// Read on every call, so UploadImage follows the environment as it is when each catalogue is
// built.
int is_upload_image_enabled() { return env_is_truthy(std::getenv("VORNIX_ENABLE_UPLOAD_IMAGE")); }

// Truthy VORNIX_IS_SUBAGENT makes build_catalogue leave out every TOOL_FLAG_SUBAGENT row.
int tools_is_subagent() { return env_is_truthy(std::getenv("VORNIX_IS_SUBAGENT")); }

// Installs the nested-layout builder as the state's tool_definitions hook. A null state is
// ignored.
void tools_register(ConversationState *state) {
    if (state)
        state->hooks.tool_definitions = &get_tool_definitions;
}
