/*
 * Reads, merges and writes the program's JSON settings: a global file (VORNIX_GLOBAL_CONFIG_PATH
 * or ~/.vornix/config.json) and a local config.json in the data directory are loaded in that order
 * into one AppConfig, and each file overrides the members it sets. Loading runs read_config_file,
 * parse_config_text, check_setting_types and load_document, which maps style names to indices
 * through NameList tables and cuts text to field sizes. An untrusted project's file may not set
 * where requests go. Saving starts from the file already at the path so unknown keys survive,
 * merges the record into it, and replaces the file whole with mode 0600. Provider entries carry an
 * origin and a dirty flag, and deletions are remembered in removed_provider_keys, so a local save
 * writes only the entries that belong to that file and still drops deleted ones.
 */
#include "core/config.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/logger.hpp"
#include "util/env_utils.hpp"
#include "util/file_utils.hpp"
#include "util/json_utils.hpp"

using Json = nlohmann::ordered_json;

namespace {

// config_global_path refuses a path whose length reaches this size, so a usable global path is at
// most 1023 bytes.
constexpr std::size_t CONFIG_PATH_SIZE = 1024;
// write_atomically needs the path plus ".tmp.XXXXXX" (11 bytes) to stay below this size, so a
// saved path can be at most 1188 bytes long.
constexpr std::size_t CONFIG_TEMP_PATH_SIZE = 1200;

// Per thread, so a failed save on one thread cannot overwrite the reason another thread is about
// to read; config_last_error hands out a reference to this string.
thread_local std::string t_last_error;
// Process-wide default scope used by config_load_current and config_save_current; atomic so it can
// be read and set from any thread without a lock.
std::atomic<int> g_scope{CONFIG_SCOPE_DEFAULT};

// ---------------------------------------------------------------- names

struct NameList {
    // Borrowed pointer to one of the static name arrays below; the position of a name in it is the
    // int the record stores for that setting.
    const char *const *names;
    int count;
    int fallback;  // value for an unknown name, and whose name an unknown value gets
};

// Order matters in every list here: a name's index is its stored value, so inserting a name in the
// middle shifts the value of every name after it.
const char *const k_input_styles[] = {"background", "border", "horizontal", "bland"};
const char *const k_response_styles[] = {"cat", "border", "caret", "robot", "bg"};
const char *const k_thinking_styles[] = {"wave", "pacman"};
const char *const k_mascot_styles[] = {"nyan", "classic"};
const char *const k_user_prompt_styles[] = {
    "terminal",          "quoted-card",  "signal-rail",        "role-ledger",       "diff-inbox",
    "baseline-marker",   "filled-reply", "filled-reply-plain", "filled-reply-soft", "composer-draft"};
const char *const k_tool_output_styles[] = {"full", "grouped", "summary", "text-only"};
const char *const k_waiting_spinners[] = {"dots", "pulse", "ring", "orbit", "bars", "bounce", "star"};
const char *const k_sans_fonts[] = {"source-sans-3", "inter",      "ibm-plex-sans", "work-sans",
                                    "noto-sans",     "manrope",    "system"};
const char *const k_mono_fonts[] = {"ibm-plex-mono",   "jetbrains-mono", "fira-code",
                                    "source-code-pro", "roboto-mono",    "cascadia-code",
                                    "system"};
// config_provider_type_from_string returns a position in this array as the kind, and the aliases
// use PROVIDER_KIND_* constants, so each name must sit at the index of its kind.
const char *const k_provider_kinds[] = {
    "auto",          "openai",           "anthropic",  "bedrock",        "deepseek",
    "moonshot",      "kimi_coding_plan", "openai_sub", "anthropic_sub",  "openai_responses",
    "zai_coding",    "minimax_coding",   "custom"};

// N is deduced from the array itself, so a list's count always matches the number of names it was
// built from.
template <std::size_t N>
constexpr NameList names_of(const char *const (&names)[N], int fallback) {
    return NameList{names, static_cast<int>(N), fallback};
}

// Fallback 3 is "bland": an unknown input box style name loads as bland, and an out-of-range value
// prints as "bland".
constexpr NameList k_input_list = names_of(k_input_styles, 3);
constexpr NameList k_response_list = names_of(k_response_styles, 0);
constexpr NameList k_thinking_list = names_of(k_thinking_styles, 0);
constexpr NameList k_mascot_list = names_of(k_mascot_styles, 0);
// Fallback 6 is "filled-reply"; every other list falls back to its first name.
constexpr NameList k_user_prompt_list = names_of(k_user_prompt_styles, 6);
constexpr NameList k_tool_output_list = names_of(k_tool_output_styles, 0);
constexpr NameList k_spinner_list = names_of(k_waiting_spinners, 0);
constexpr NameList k_sans_list = names_of(k_sans_fonts, 0);
constexpr NameList k_mono_list = names_of(k_mono_fonts, 0);

// Index of name in the list, or -1.
int name_index(const NameList &list, const char *name) {
    // A null name is treated like an unknown one, so the *_valid functions answer false and
    // from_string gives the fallback.
    if (!name)
        return -1;
    // Linear, exact and case-sensitive: "Border" does not match "border".
    for (int i = 0; i < list.count; i++)
        if (std::strcmp(list.names[i], name) == 0)
            return i;
    return -1;
}

// Never fails: for the input list, "border" gives 1 while "Border" or "" gives the fallback 3.
int name_to_value(const NameList &list, const char *name) {
    int i = name_index(list, name);
    return i >= 0 ? i : list.fallback;
}

// Out-of-range values, negative ones included, print as the fallback's name, so a record holding
// input style 9 writes "bland" to the file.
const char *value_to_name(const NameList &list, int v) {
    if (v < 0 || v >= list.count)
        return list.names[list.fallback];
    return list.names[v];
}

// ---------------------------------------------------------------- small helpers

// Cuts text to at most size - 1 bytes, backing off to the start of a UTF-8
// sequence so the kept part never ends in half a character.
void cut_to_field(std::string *s, std::size_t size) {
    // size counts a terminating byte the way a C buffer would, so at most size - 1 bytes are kept.
    // Example with size 4 and the bytes 61 62 C3 A9 7A ("abéz"): n starts at 3, byte A9 is a
    // continuation byte, n drops to 2 where C3 starts "é", and the result is "ab".
    if (s->size() <= size - 1)
        return;
    std::size_t n = size - 1;
    // The byte at n is the first one dropped; if it continues a sequence, that character straddles
    // the cut and is dropped whole.
    while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80)
        n--;
    s->resize(n);
}

// Gives an entry copied in from a caller the same field limits that loading applies member by
// member, so a saved file never holds more than a load would keep.
void clamp_entry(ProviderEntry *e) {
    cut_to_field(&e->key, CONFIG_PROVIDER_KEY_SIZE);
    cut_to_field(&e->provider_name, CONFIG_PROVIDER_NAME_SIZE);
    cut_to_field(&e->model, CONFIG_MODEL_SIZE);
    cut_to_field(&e->api_base, CONFIG_API_BASE_SIZE);
    cut_to_field(&e->api_key, CONFIG_API_KEY_SIZE);
    cut_to_field(&e->api_key_env, CONFIG_API_KEY_ENV_SIZE);
    cut_to_field(&e->api_key_file, CONFIG_API_KEY_FILE_SIZE);
    cut_to_field(&e->extra_headers, CONFIG_EXTRA_HEADERS_SIZE);
}

// Overwrites the whole buffer of a string that held a secret before it is freed.
void wipe_string(std::string *s) {
    // The whole capacity is cleared, not just size(): bytes of a longer earlier value can remain
    // past the current end. explicit_bzero is used because an ordinary memset on memory about to
    // be freed may be removed by the optimiser.
    if (s->capacity() > 0)
        explicit_bzero(s->data(), s->capacity());
    s->clear();
}

// Whole part of a JSON number as an int, saturating at the int range.
int json_whole_int(const Json &v) {
    // Integers saturate: 5000000000 gives INT_MAX and -5000000000 gives INT_MIN. Floating values
    // are cut toward zero, so 2.9 gives 2 and -0.7 gives 0; NaN gives 0.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<Json::number_unsigned_t>();
            return u > static_cast<Json::number_unsigned_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
        }
        auto i = v.get<Json::number_integer_t>();
        return static_cast<int>(std::clamp<Json::number_integer_t>(i, INT_MIN, INT_MAX));
    }
    // The range checks come before the cast because converting a double outside the int range to
    // int is undefined behaviour.
    double d = v.get<double>();
    if (std::isnan(d))
        return 0;
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

// Integer JSON values convert as well, so callers can compare any number against 0.0 or 0.5.
double json_double(const Json &v) { return v.get<double>(); }

// The message reads "<path>: <why>" and stays until the same thread's next save clears it.
void set_last_error(const std::string &path, const std::string &why) {
    t_last_error = path + ": " + why;
}

// ---------------------------------------------------------------- reading files

enum class FileRead { ok, missing, empty, bad };

// Reads a config file whole. missing: no such file; empty: 0 bytes; bad: the
// file is there but cannot be used (*why says why).
FileRead read_config_file(const std::string &path, std::string *text, std::string *why) {
    // O_NONBLOCK keeps a FIFO placed at the path from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // Only ENOENT counts as missing; any other failure (permission, a loop of links) makes the
    // file bad, which loading reports and saving refuses to overwrite.
    if (fd < 0) {
        if (errno == ENOENT)
            return FileRead::missing;
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return FileRead::bad;
    }
    // Closes the descriptor on every return below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // fstat on the open descriptor examines the very file that will be read, not whatever the path
    // names a moment later.
    if (fstat(fd, &st) != 0) {
        *why = std::string("cannot be examined: ") + std::strerror(errno);
        return FileRead::bad;
    }
    // Directories, devices and FIFOs (which the non-blocking open let through) are turned away
    // here before any read.
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return FileRead::bad;
    }
    // Kept apart from missing so a load can warn about it, while a save treats an empty file like
    // an absent one and starts from an empty object.
    if (st.st_size == 0)
        return FileRead::empty;
    // Checked before the buffer below is sized from st_size, so a huge file is refused without
    // allocating for it.
    if (static_cast<unsigned long long>(st.st_size) > CONFIG_FILE_MAX_BYTES) {
        *why = "file is " + std::to_string(static_cast<long long>(st.st_size)) +
               " bytes; the limit is " + std::to_string(CONFIG_FILE_MAX_BYTES);
        return FileRead::bad;
    }
    text->assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Short reads continue where they stopped and EINTR is retried; a zero read means the file
    // ended early, for example because it shrank after fstat.
    while (got < text->size()) {
        ssize_t n = ::read(fd, text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("read failed: ") + std::strerror(errno);
            return FileRead::bad;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank is reported as bad instead of parsing a cut-off text.
    if (got != text->size()) {
        *why = "could not read the whole file";
        return FileRead::bad;
    }
    return FileRead::ok;
}

// Validating SAX handler that only remembers where parsing failed.
class ErrorPositionSax : public nlohmann::json_sax<Json> {
  public:
    // Byte offset the parser gives with its first error.
    std::size_t position = 0;
    bool failed = false;

    // Every event is accepted and dropped, so the second pass over a broken text builds nothing
    // and only locates the error.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops the parse at the first error, so position is where the text first goes
    // wrong.
    bool parse_error(std::size_t pos, const std::string &, const nlohmann::detail::exception &) override {
        position = pos;
        failed = true;
        return false;
    }
};

// Deeper documents than this are refused: printing them back would recurse
// once per level and could exhaust the stack.
constexpr int CONFIG_MAX_DEPTH = 256;

// The root counts as depth 1 and every child one more, scalars included: {"a":[[1]]} gives object
// 1, outer array 2, inner array 3, number 4. The first node deeper than 256 ends the walk.
bool nesting_too_deep(const Json &doc) {
    // Iterative walk so the check itself cannot overflow.
    std::vector<std::pair<const Json *, int>> stack{{&doc, 1}};
    // The order of the walk does not matter: the answer is whether any node is too deep.
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > CONFIG_MAX_DEPTH)
            return true;
        // Iterating an object yields its member values, so objects and arrays are walked the same
        // way.
        if (node->is_structured())
            for (const auto &child : *node)
                stack.emplace_back(&child, depth + 1);
    }
    return false;
}

// Parses a whole config text into a JSON object; false with *why when it is not one.
bool parse_config_text(const std::string &text, Json *out, std::string *why) {
    // The utility parse reports its own too-deep refusal through perr; it gets the same message as
    // the walk below.
    JsonParseError perr = JSON_PARSE_OK;
    Json doc = json_parse(text, &perr);
    if (perr == JSON_PARSE_TOO_DEEP) {
        *why = "nested more than " + std::to_string(CONFIG_MAX_DEPTH) + " levels deep";
        return false;
    }
    // A discarded value means the text did not parse; the second parse exists only to find where.
    if (doc.is_discarded()) {
        ErrorPositionSax sax;
        bool ok = false;
        // The SAX parse runs under a catch-all so that locating the error can never throw out of
        // loading or saving.
        try {
            ok = Json::sax_parse(text, &sax);
        } catch (...) {
            ok = false;
        }
        std::string where = "not valid JSON";
        if (!ok && sax.failed) {
            std::size_t upto = std::min(sax.position, text.size());
            auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
            where = "parse error at byte " + std::to_string(sax.position) + " (line " + std::to_string(line) + ")";
        }
        // A NUL byte marks binary data, and the message says so while still giving the position.
        if (text.find('\0') != std::string::npos)
            *why = "binary data, not JSON (" + where + ")";
        else
            *why = where;
        return false;
    }
    // type_name names the JSON type, so a file holding [] is refused with "the top level is array,
    // not a JSON object".
    if (!doc.is_object()) {
        *why = std::string("the top level is ") + doc.type_name() + ", not a JSON object";
        return false;
    }
    // A document the utility parse accepted is still walked, since printing it back on save
    // recurses once per level.
    if (nesting_too_deep(doc)) {
        *why = "nested more than " + std::to_string(CONFIG_MAX_DEPTH) + " levels deep";
        return false;
    }
    *out = std::move(doc);
    return true;
}

// Notes a file that exists but cannot be used: in the log, and for the caller
// that shows it to the user.
void note_unusable(const char *label, const std::string &path, const std::string &why,
                   std::string *problems) {
    // Logged every time; appended for the user only when the caller passed a string.
    LOG_WARN("[Config] Ignoring %s config file %s: %s", label, path.c_str(), why.c_str());
    if (!problems)
        return;
    // Problems are separated by newlines, with none before the first or after the last.
    if (!problems->empty())
        problems->push_back('\n');
    *problems += "ignoring " + path + ": " + why;
}

// ---------------------------------------------------------------- loading

// The settings that decide where requests go and with which credentials; an
// untrusted project's own file may not set them.
const char *const k_routing_settings[] = {"llm_provider", "providers", "active_provider"};

// Copies a string member into a field, cutting it to the field size.
bool load_text(const Json &obj, const char *name, std::string *field, std::size_t size) {
    // A member of another type (number, null) leaves the field as it was and returns false;
    // check_setting_types reports that mismatch separately.
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string())
        return false;
    *field = it->get<std::string>();
    cut_to_field(field, size);
    return true;
}

// Applies the members of one provider object (legacy section or named entry).
// provider_key is nullptr for the legacy section.
void load_provider_members(const Json &obj, ProviderEntry *e, const char *label, const char *provider_key,
                           int origin) {
    // Unknown names, in any case but the exact one, become PROVIDER_KIND_AUTO through
    // config_provider_type_from_string.
    auto it = obj.find("provider_type");
    if (it != obj.end() && it->is_string()) {
        std::string name = it->get<std::string>();
        e->provider_type = config_provider_type_from_string(name.c_str());
        LOG_DEBUG("[Config] Loaded provider_type from %s: %s", label, name.c_str());
    }
    if (load_text(obj, "provider_name", &e->provider_name, CONFIG_PROVIDER_NAME_SIZE))
        LOG_DEBUG("[Config] Loaded provider_name from %s: %s", label, e->provider_name.c_str());
    if (load_text(obj, "model", &e->model, CONFIG_MODEL_SIZE))
        LOG_DEBUG("[Config] Loaded model from %s: %s", label, e->model.c_str());
    // api_base and api_key record which file supplied them, since the same entry can be filled by
    // both files.
    if (load_text(obj, "api_base", &e->api_base, CONFIG_API_BASE_SIZE)) {
        e->api_base_origin = origin;
        LOG_DEBUG("[Config] Loaded api_base from %s: %s", label, e->api_base.c_str());
    }
    // The key is never written to the log, only the warning and the placeholder.
    if (load_text(obj, "api_key", &e->api_key, CONFIG_API_KEY_SIZE)) {
        e->api_key_origin = origin;
        if (provider_key)
            LOG_WARN("[Config] Loaded API key from %s config file for provider '%s' - consider using "
                     "environment variable for better security",
                     label, provider_key);
        else
            LOG_WARN("[Config] Loaded API key from %s config file - consider using environment "
                     "variable for better security",
                     label);
        LOG_DEBUG("[Config] Loaded api_key from %s: [REDACTED]", label);
    }
    if (load_text(obj, "api_key_env", &e->api_key_env, CONFIG_API_KEY_ENV_SIZE))
        LOG_DEBUG("[Config] Loaded api_key_env from %s: %s", label, e->api_key_env.c_str());
    if (load_text(obj, "api_key_file", &e->api_key_file, CONFIG_API_KEY_FILE_SIZE))
        LOG_DEBUG("[Config] Loaded api_key_file from %s: %s", label, e->api_key_file.c_str());
    // Extra headers often carry credentials, so only their size is logged.
    if (load_text(obj, "extra_headers", &e->extra_headers, CONFIG_EXTRA_HEADERS_SIZE))
        LOG_DEBUG("[Config] Loaded extra_headers from %s: %zu bytes", label, e->extra_headers.size());
    // Any non-zero number counts as true here, so 0.3 sets use_bedrock while load_flag would read
    // 0.3 as false; strings and other types leave it unchanged.
    it = obj.find("use_bedrock");
    if (it != obj.end()) {
        if (it->is_boolean())
            e->use_bedrock = it->get<bool>() ? 1 : 0;
        else if (it->is_number())
            e->use_bedrock = json_double(*it) != 0.0 ? 1 : 0;
    }
    // The whole part is used: 1500.9 gives 1500. Values that end up 0 or below, such as -5 or 0.5,
    // keep the earlier timeout and log a warning.
    it = obj.find("timeout_ms");
    if (it != obj.end() && it->is_number()) {
        int ms = json_whole_int(*it);
        if (ms > 0) {
            e->timeout_ms = ms;
        } else if (provider_key) {
            LOG_WARN("[Config] Ignoring non-positive timeout_ms for provider '%s' in %s", provider_key, label);
        } else {
            LOG_WARN("[Config] Ignoring non-positive timeout_ms in %s llm_provider", label);
        }
    }
}

// An unknown name does not keep the old value: it becomes the list's fallback, so
// "input_box_style": "Border" loads as bland.
void load_named_style(const Json &doc, const char *key, const NameList &list, int *field, const char *label) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return;
    std::string name = it->get<std::string>();
    *field = name_to_value(list, name.c_str());
    LOG_DEBUG("[Config] Loaded %s from %s: %s", key, label, name.c_str());
}

// Unlike load_named_style, an unknown name keeps the value the record already had (default or the
// global file's) and the warning lists what is supported.
void load_checked_style(const Json &doc, const char *key, const NameList &list, int *field, const char *label,
                        const char *supported) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return;
    std::string name = it->get<std::string>();
    int i = name_index(list, name.c_str());
    if (i < 0) {
        LOG_WARN("[Config] Ignoring unknown %s '%s' in %s (supported: %s)", key, name.c_str(), label, supported);
        return;
    }
    *field = i;
}

// The number is cut first, then checked against 80-160 inclusive: 79.9 becomes 79 and is refused,
// 160.7 becomes 160 and is kept.
void load_percent(const Json &doc, const char *key, int *field, const char *label) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number())
        return;
    int v = json_whole_int(*it);
    if (!config_pad_font_percent_valid(v)) {
        LOG_WARN("[Config] Ignoring %s %d in %s (supported: %d-%d)", key, v, label, 80, 160);
        return;
    }
    *field = v;
}

// A boolean, or a number read as true above 0.5 (and, when either_sign, below -0.5).
void load_flag(const Json &doc, const char *key, int *field, bool either_sign) {
    // Strings and other types are ignored. Numbers use a strict threshold: 0.7 gives 1, 0.5 gives
    // 0, and -1 gives 1 only for the two flags loaded with either_sign.
    auto it = doc.find(key);
    if (it == doc.end())
        return;
    if (it->is_boolean()) {
        *field = it->get<bool>() ? 1 : 0;
    } else if (it->is_number()) {
        double d = json_double(*it);
        *field = (d > 0.5 || (either_sign && d < -0.5)) ? 1 : 0;
    }
}

// True when the member is there and says something (not null, not empty).
bool has_setting(const Json &doc, const char *key) {
    // Numbers and booleans always count as set, 0 and false included, because empty() is false for
    // them; "", {} and [] do not count.
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return false;
    if (it->is_string())
        return !it->get_ref<const std::string &>().empty();
    return !it->empty();
}

// routing_allowed is false for the file of a project the user has not
// trusted: a cloned repository must not choose the endpoint that receives the
// conversation (and whose replies run commands), so the settings that do are
// left out and named in cfg->ignored_project_settings.
void load_document(AppConfig *cfg, const Json &doc, const char *label, bool routing_allowed) {
    // Each loader touches only its own member, and absent members leave the record's current
    // value, which is what lets the local file override the global one key by key.
    load_named_style(doc, "input_box_style", k_input_list, &cfg->input_box_style, label);
    load_named_style(doc, "response_style", k_response_list, &cfg->response_style, label);
    load_named_style(doc, "thinking_style", k_thinking_list, &cfg->thinking_style, label);
    load_named_style(doc, "mascot_style", k_mascot_list, &cfg->mascot_style, label);
    load_named_style(doc, "user_prompt_style", k_user_prompt_list, &cfg->user_prompt_style, label);
    load_percent(doc, "pad_font_percent", &cfg->pad_font_percent, label);
    load_percent(doc, "pad_mono_font_percent", &cfg->pad_mono_font_percent, label);
    load_checked_style(doc, "tool_output", k_tool_output_list, &cfg->tool_output, label,
                       "full, grouped, summary, text-only");
    load_checked_style(doc, "waiting_spinner", k_spinner_list, &cfg->waiting_spinner, label,
                       "dots, pulse, ring, orbit, bars, bounce, star");
    load_checked_style(doc, "font_sans", k_sans_list, &cfg->font_sans, label,
                       "inter, ibm-plex-sans, source-sans-3, work-sans, noto-sans, manrope, system");
    load_checked_style(doc, "font_mono", k_mono_list, &cfg->font_mono, label,
                       "jetbrains-mono, fira-code, source-code-pro, roboto-mono, ibm-plex-mono, cascadia-code, "
                       "system");
    load_flag(doc, "wrap_enabled", &cfg->wrap_enabled, false);
    load_flag(doc, "streaming_enabled", &cfg->streaming_enabled, true);
    load_flag(doc, "auto_compact_enabled", &cfg->auto_compact_enabled, true);

    // Values are cut to whole numbers and kept only within 1-100: 100.9 gives 100, 0.5 gives 0 and
    // is ignored silently.
    auto it = doc.find("compaction_threshold_percent");
    if (it != doc.end() && it->is_number()) {
        int v = json_whole_int(*it);
        if (v >= 1 && v <= 100)
            cfg->compaction_threshold_percent = v;
    }

    // Longer lists are cut at a character boundary and logged as an error, and what fits still
    // replaces the earlier value.
    it = doc.find("disabled_tools");
    if (it != doc.end() && it->is_string()) {
        std::string v = it->get<std::string>();
        if (v.size() > CONFIG_DISABLED_TOOLS_SIZE - 1)
            LOG_ERROR("[Config] disabled_tools in %s is %zu bytes but the field holds %zu; keeping only the "
                      "part that fits",
                      label, v.size(), CONFIG_DISABLED_TOOLS_SIZE - 1);
        cut_to_field(&v, CONFIG_DISABLED_TOOLS_SIZE);
        cfg->disabled_tools = std::move(v);
    }
    it = doc.find("theme");
    if (it != doc.end() && it->is_string()) {
        std::string v = it->get<std::string>();
        if (v.size() > CONFIG_THEME_SIZE - 1)
            LOG_ERROR("[Config] theme in %s is %zu bytes but the field holds %zu; keeping only the part that "
                      "fits",
                      label, v.size(), CONFIG_THEME_SIZE - 1);
        else
            LOG_DEBUG("[Config] Loaded theme from %s: %s", label, v.c_str());
        cut_to_field(&v, CONFIG_THEME_SIZE);
        cfg->theme = std::move(v);
    }

    // Only the exact label "local" marks local origin; any other label, including one passed to
    // config_load_from_file, counts as global.
    const int origin = std::strcmp(label, "local") == 0 ? CONFIG_ORIGIN_LOCAL : CONFIG_ORIGIN_GLOBAL;
    // The names are appended for config_ignored_project_notice; load_both starts from defaults, so
    // the list holds only what this load skipped.
    if (!routing_allowed) {
        for (const char *key : k_routing_settings)
            if (has_setting(doc, key)) {
                cfg->ignored_project_settings.emplace_back(key);
                LOG_DEBUG("[Config] Ignoring %s in %s config: the project is not trusted", key, label);
            }
    }
    it = doc.find("llm_provider");
    // The legacy section loads only when routing is allowed and it is an object.
    if (routing_allowed && it != doc.end() && it->is_object())
        load_provider_members(*it, &cfg->llm_provider, label, nullptr, origin);

    // Trust is the user's decision: a project's own file cannot grant it.
    it = doc.find("trusted_projects");
    // A local file's trusted_projects is refused whatever its type. From the global file an array
    // replaces the whole list rather than adding to it, dropping empty strings and non-strings.
    if (it != doc.end() && origin == CONFIG_ORIGIN_LOCAL) {
        LOG_WARN("[Config] Ignoring trusted_projects in %s config: only the global file can trust a project", label);
    } else if (it != doc.end() && it->is_array()) {
        cfg->trusted_projects.clear();
        for (const Json &p : *it)
            if (p.is_string() && !p.get<std::string>().empty())
                cfg->trusted_projects.push_back(p.get<std::string>());
        LOG_DEBUG("[Config] Loaded %zu trusted project(s) from %s", cfg->trusted_projects.size(), label);
    }
    // Providers merge by key: an entry the global file created gets only the members the local
    // file names overridden, and keeps the rest.
    it = routing_allowed ? doc.find("providers") : doc.end();
    if (it != doc.end() && it->is_object()) {
        // ordered_json keeps the file's order, so new entries are appended in the order they
        // appear.
        for (const auto &[name, member] : it->items()) {
            if (name.empty()) {
                LOG_WARN("[Config] Skipping provider with empty key in %s", label);
                continue;
            }
            if (!member.is_object()) {
                LOG_WARN("[Config] Skipping provider '%s' in %s: not an object", name.c_str(), label);
                continue;
            }
            std::string key = name;
            // The key is cut before the lookup so it finds the entry it would be stored as; two
            // long names that agree on their first bytes end up as one entry.
            cut_to_field(&key, CONFIG_PROVIDER_KEY_SIZE);
            ProviderEntry *e = config_get_provider_mutable(cfg, key.c_str());
            if (e) {
                LOG_DEBUG("[Config] Overriding provider '%s' with %s config", key.c_str(), label);
            } else {
                // The cap applies only to new entries; overriding an existing one is always
                // allowed.
                if (static_cast<int>(cfg->providers.size()) >= CONFIG_MAX_PROVIDERS) {
                    LOG_WARN("[Config] Maximum number of providers (%d) reached, skipping '%s' from %s",
                             CONFIG_MAX_PROVIDERS, key.c_str(), label);
                    continue;
                }
                cfg->providers.emplace_back();
                e = &cfg->providers.back();
                e->key = key;
            }
            load_provider_members(member, e, label, key.c_str(), origin);
            // The origin becomes the last file that touched the entry, and dirty is cleared
            // because the entry now matches what the files say.
            e->origin = origin;
            e->dirty = 0;
            LOG_DEBUG("[Config] Loaded provider '%s' from %s", key.c_str(), label);
        }
    }

    // The name is not checked against the providers here; config_get_active_provider returns
    // nullptr when it names nothing.
    it = routing_allowed ? doc.find("active_provider") : doc.end();
    if (it != doc.end() && it->is_string()) {
        cfg->active_provider = it->get<std::string>();
        cut_to_field(&cfg->active_provider, CONFIG_ACTIVE_PROVIDER_SIZE);
        LOG_DEBUG("[Config] Loaded active_provider from %s: '%s'", label, cfg->active_provider.c_str());
    } else {
        LOG_DEBUG("[Config] No active_provider found in %s config", label);
    }
}

// ---------------------------------------------------------------- setting types

// What a setting must hold. Flags also take a number (0 or 1), as older files
// wrote them.
enum class SettingType { text, number, flag, object, list };

struct SettingRule {
    const char *name;
    SettingType type;
};

// Only these keys are type-checked; keys missing from the table pass without a message.
constexpr SettingRule k_setting_rules[] = {
    {"input_box_style", SettingType::text},     {"response_style", SettingType::text},
    {"thinking_style", SettingType::text},      {"mascot_style", SettingType::text},
    {"user_prompt_style", SettingType::text},   {"tool_output", SettingType::text},
    {"waiting_spinner", SettingType::text},     {"font_sans", SettingType::text},
    {"font_mono", SettingType::text},           {"disabled_tools", SettingType::text},
    {"theme", SettingType::text},               {"active_provider", SettingType::text},
    {"pad_font_percent", SettingType::number},  {"pad_mono_font_percent", SettingType::number},
    {"compaction_threshold_percent", SettingType::number},
    {"wrap_enabled", SettingType::flag},        {"streaming_enabled", SettingType::flag},
    {"auto_compact_enabled", SettingType::flag}, {"llm_provider", SettingType::object},
    {"providers", SettingType::object},         {"trusted_projects", SettingType::list},
};

constexpr SettingRule k_provider_rules[] = {
    {"provider_type", SettingType::text}, {"provider_name", SettingType::text}, {"model", SettingType::text},
    {"api_base", SettingType::text},      {"api_key", SettingType::text},       {"api_key_env", SettingType::text},
    {"api_key_file", SettingType::text},  {"extra_headers", SettingType::text}, {"use_bedrock", SettingType::flag},
    {"timeout_ms", SettingType::number},
};

// A flag takes a number too, matching load_flag and the number form older files wrote.
bool has_type(const Json &v, SettingType type) {
    switch (type) {
    case SettingType::text:
        return v.is_string();
    case SettingType::number:
        return v.is_number();
    case SettingType::flag:
        return v.is_boolean() || v.is_number();
    case SettingType::object:
        return v.is_object();
    case SettingType::list:
        return v.is_array();
    }
    return false;
}

const char *type_wanted(SettingType type) {
    switch (type) {
    case SettingType::text:
        return "a string";
    case SettingType::number:
        return "a number";
    case SettingType::flag:
        return "true or false";
    case SettingType::object:
        return "an object";
    case SettingType::list:
        return "an array";
    }
    return "?";
}

// Booleans are tested before numbers so true is reported as a boolean; anything else falls through
// to "null".
const char *type_found(const Json &v) {
    if (v.is_string())
        return "a string";
    if (v.is_boolean())
        return "a boolean";
    if (v.is_number())
        return "a number";
    if (v.is_object())
        return "an object";
    if (v.is_array())
        return "an array";
    return "null";
}

// In the file's order, so the lines read down the file.
template <size_t N>
void check_types(const Json &obj, const SettingRule (&rules)[N], const std::string &prefix, const std::string &path,
                 std::string *problems) {
    // For "streaming_enabled": "yes" this produces the line: path: "streaming_enabled" should be
    // true or false, not a string; the setting is ignored.
    for (const auto &[name, value] : obj.items()) {
        const SettingRule *rule = nullptr;
        for (const SettingRule &r : rules)
            if (name == r.name)
                rule = &r;
        // null is how a file says "not set".
        if (!rule || value.is_null() || has_type(value, rule->type))
            continue;
        const std::string line = path + ": \"" + prefix + name + "\" should be " + type_wanted(rule->type) +
                                 ", not " + type_found(value) + "; the setting is ignored";
        LOG_WARN("[Config] %s", line.c_str());
        if (!problems)
            continue;
        if (!problems->empty())
            problems->push_back('\n');
        *problems += line;
    }
}

// One line per setting of the wrong type (the loaders skip those silently,
// which would leave the user wondering why "streaming_enabled": "yes" does
// nothing). Unknown keys are not checked: other versions may write them.
void check_setting_types(const Json &doc, const std::string &path, std::string *problems) {
    // Top-level settings are checked first, then llm_provider and each providers entry with a
    // prefix such as "providers.work.".
    check_types(doc, k_setting_rules, "", path, problems);
    auto legacy = doc.find("llm_provider");
    if (legacy != doc.end() && legacy->is_object())
        check_types(*legacy, k_provider_rules, "llm_provider.", path, problems);
    auto providers = doc.find("providers");
    if (providers != doc.end() && providers->is_object())
        for (const auto &[name, entry] : providers->items())
            if (entry.is_object())
                check_types(entry, k_provider_rules, "providers." + name + ".", path, problems);
}

// 0 only when the file was read and parsed; -1 for missing, empty, unreadable or invalid files.
// Settings of the wrong type do not make the load fail, they are only reported.
int load_file(AppConfig *cfg, const std::string &path, const char *label, std::string *problems,
              bool routing_allowed = true) {
    std::string text;
    std::string why;
    switch (read_config_file(path, &text, &why)) {
    case FileRead::missing:
        LOG_DEBUG("[Config] No %s config file found at %s", label, path.c_str());
        return -1;
    case FileRead::empty:
        // An empty file gets both the size warning and a line in the problem report.
        LOG_WARN("[Config] Invalid %s config file size: %ld", label, 0L);
        note_unusable(label, path, "the file is empty", problems);
        return -1;
    case FileRead::bad:
        note_unusable(label, path, why, problems);
        return -1;
    case FileRead::ok:
        break;
    }
    Json doc;
    if (!parse_config_text(text, &doc, &why)) {
        LOG_WARN("[Config] Failed to parse %s config file as JSON", label);
        note_unusable(label, path, why, problems);
        return -1;
    }
    check_setting_types(doc, path, problems);
    // routing_allowed defaults to true, so only load_both's local load can be restricted.
    load_document(cfg, doc, label, routing_allowed);
    LOG_INFO("[Config] Configuration loaded from %s (%s)", path.c_str(), label);
    return 0;
}

// Local config path: config.json in the data directory.
int local_path(std::string *out) { return data_dir_build_path(out, "config.json"); }

// The local file is the project's own, which a cloned repository may have
// put there, unless VORNIX_DATA_DIR names a folder outside the working
// directory: only the user can have chosen that one.
bool local_file_in_project() {
    // Unset or empty VORNIX_DATA_DIR means the data directory is taken as the project's own.
    const char *env = std::getenv("VORNIX_DATA_DIR");
    if (!env || !*env)
        return true;
    // Both sides are real paths, so a symbolic link cannot make a folder inside the project look
    // outside it; an unresolvable directory counts as inside.
    const std::string here = config_current_project_path();
    char real[PATH_MAX];
    if (here.empty() || !::realpath(env, real))
        return true;  // cannot tell: take the careful side
    const std::string dir = real;
    // With the project at /w/proj, /w/proj/.data is inside while /w/projx is not, thanks to the
    // added "/"; a project at "/" contains every directory.
    return here == "/" || dir == here || dir.starts_with(here + "/");
}

// The record starts from defaults, then the global file, then the local one; -1 only when neither
// file loaded, and the record then holds pure defaults.
int load_both(AppConfig *cfg, std::string *problems) {
    config_init_defaults(cfg);
    bool any = false;
    std::string path;
    if (config_global_path(&path) == 0 && load_file(cfg, path, "global", problems) == 0)
        any = true;
    // Only the global file and the environment can trust the project, so the
    // question is settled before its own file is read.
    const bool routing_allowed = config_local_providers_allowed(cfg);
    if (local_path(&path) == 0 && load_file(cfg, path, "local", problems, routing_allowed) == 0)
        any = true;
    if (!any) {
        LOG_DEBUG("[Config] No config files found, using defaults");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- saving

// A string setting already in the file is replaced in place; a missing one is
// added only when it differs from the default.
void put_string_setting(Json &root, const char *key, const char *value, bool differs) {
    // A key already in the file is overwritten even when the value is back to default, keeping its
    // place; a missing key is added only when it differs, so files stay sparse.
    auto it = root.find(key);
    if (it != root.end()) {
        *it = value;
        return;
    }
    if (differs)
        root[key] = value;
}

// Numbers and flags move to the end of the object when rewritten.
void put_scalar_setting(Json &root, const char *key, Json value, bool differs) {
    // Erasing and inserting again puts the key last in the ordered object; it is written when it
    // was there before or when it differs from the default.
    bool had = root.erase(key) > 0;
    if (had || differs)
        root[key] = std::move(value);
}

void save_display_settings(Json &root, const AppConfig &cfg) {
    // A default-built record supplies the defaults every setting is compared against.
    const AppConfig def;
    put_string_setting(root, "input_box_style", config_input_style_to_string(cfg.input_box_style),
                       cfg.input_box_style != def.input_box_style);
    put_string_setting(root, "response_style", config_response_style_to_string(cfg.response_style),
                       cfg.response_style != def.response_style);
    put_string_setting(root, "thinking_style", config_thinking_style_to_string(cfg.thinking_style),
                       cfg.thinking_style != def.thinking_style);
    put_string_setting(root, "mascot_style", config_mascot_style_to_string(cfg.mascot_style),
                       cfg.mascot_style != def.mascot_style);
    put_string_setting(root, "user_prompt_style", config_user_prompt_style_to_string(cfg.user_prompt_style),
                       cfg.user_prompt_style != def.user_prompt_style);
    put_scalar_setting(root, "pad_font_percent", cfg.pad_font_percent,
                       cfg.pad_font_percent != def.pad_font_percent);
    put_scalar_setting(root, "pad_mono_font_percent", cfg.pad_mono_font_percent,
                       cfg.pad_mono_font_percent != def.pad_mono_font_percent);
    put_string_setting(root, "tool_output", config_tool_output_style_to_string(cfg.tool_output),
                       cfg.tool_output != def.tool_output);
    put_string_setting(root, "waiting_spinner", config_waiting_spinner_to_string(cfg.waiting_spinner),
                       cfg.waiting_spinner != def.waiting_spinner);
    put_string_setting(root, "font_sans", config_sans_font_to_string(cfg.font_sans), cfg.font_sans != def.font_sans);
    put_string_setting(root, "font_mono", config_mono_font_to_string(cfg.font_mono), cfg.font_mono != def.font_mono);
    // Flags are written as JSON booleans and compared by truth, so a stored 2 and 1 count as the
    // same.
    put_scalar_setting(root, "wrap_enabled", cfg.wrap_enabled != 0,
                       (cfg.wrap_enabled != 0) != (def.wrap_enabled != 0));
    put_scalar_setting(root, "streaming_enabled", cfg.streaming_enabled != 0,
                       (cfg.streaming_enabled != 0) != (def.streaming_enabled != 0));
    put_scalar_setting(root, "auto_compact_enabled", cfg.auto_compact_enabled != 0,
                       (cfg.auto_compact_enabled != 0) != (def.auto_compact_enabled != 0));
    put_scalar_setting(root, "compaction_threshold_percent", cfg.compaction_threshold_percent,
                       cfg.compaction_threshold_percent != def.compaction_threshold_percent);
}

bool legacy_differs_from_default(const ProviderEntry &p) {
    return p.provider_type != PROVIDER_KIND_AUTO || p.provider_name != "auto" || !p.model.empty() ||
           !p.api_base.empty() || !p.api_key.empty() || !p.api_key_env.empty() || p.use_bedrock != 0 ||
           p.timeout_ms != 0;
}

void save_legacy_provider(Json &root, const AppConfig &cfg) {
    const ProviderEntry &p = cfg.llm_provider;
    auto it = root.find("llm_provider");
    bool present = it != root.end() && it->is_object();
    // With no section in the file and nothing set away from these defaults, no llm_provider
    // section is created.
    if (!present && !legacy_differs_from_default(p))
        return;
    if (!present)
        root["llm_provider"] = Json::object();
    Json &obj = root["llm_provider"];
    // provider_type is rewritten when the file already has it, or when it is no longer auto.
    if (obj.contains("provider_type") || p.provider_type != PROVIDER_KIND_AUTO)
        obj["provider_type"] = config_provider_type_to_string(p.provider_type);
    if (!p.provider_name.empty())
        obj["provider_name"] = p.provider_name;
    if (!p.model.empty())
        obj["model"] = p.model;
    if (!p.api_base.empty())
        obj["api_base"] = p.api_base;
    if (!p.api_key.empty()) {
        LOG_WARN("[Config] Saving API key to config file - consider using environment variable for better "
                 "security");
        obj["api_key"] = p.api_key;
    }
    if (!p.api_key_env.empty())
        obj["api_key_env"] = p.api_key_env;
    // An existing use_bedrock is rewritten as 0 or 1; a missing one is added only when set.
    if (obj.contains("use_bedrock"))
        obj["use_bedrock"] = p.use_bedrock ? 1 : 0;
    else if (p.use_bedrock)
        obj["use_bedrock"] = 1;
    // A non-positive timeout removes the member rather than writing 0.
    if (p.timeout_ms > 0)
        obj["timeout_ms"] = p.timeout_ms;
    else
        obj.erase("timeout_ms");
}

// The members entry_object owns: they are erased from the old object and written afresh, so a
// member cleared in the record leaves the file while members the program does not know stay.
const char *const k_entry_members[] = {"provider_type", "provider_name", "model",         "api_base",
                                       "api_key",       "api_key_env",   "api_key_file",  "extra_headers",
                                       "use_bedrock",   "timeout_ms"};

// The file object of one entry: members the program does not know are kept from
// the entry's previous object, the owned ones are written afresh.
Json entry_object(const ProviderEntry &e, const Json *previous) {
    // The previous object is copied, so unknown members keep their values and their order.
    Json obj = (previous && previous->is_object()) ? *previous : Json::object();
    for (const char *m : k_entry_members)
        obj.erase(m);
    // Unlike the legacy section, each entry always names its provider_type, auto included.
    obj["provider_type"] = config_provider_type_to_string(e.provider_type);
    if (!e.provider_name.empty())
        obj["provider_name"] = e.provider_name;
    if (!e.model.empty())
        obj["model"] = e.model;
    if (!e.api_base.empty())
        obj["api_base"] = e.api_base;
    if (!e.api_key.empty()) {
        LOG_WARN("[Config] Saving API key to config file for provider '%s' - consider using environment "
                 "variable for better security",
                 e.key.c_str());
        obj["api_key"] = e.api_key;
    }
    if (!e.api_key_env.empty())
        obj["api_key_env"] = e.api_key_env;
    if (!e.api_key_file.empty())
        obj["api_key_file"] = e.api_key_file;
    if (!e.extra_headers.empty())
        obj["extra_headers"] = e.extra_headers;
    if (e.use_bedrock)
        obj["use_bedrock"] = 1;
    if (e.timeout_ms > 0)
        obj["timeout_ms"] = e.timeout_ms;
    return obj;
}

// Exact key match over the record's providers.
bool record_has_key(const AppConfig &cfg, const std::string &key) {
    for (const ProviderEntry &e : cfg.providers)
        if (e.key == key)
            return true;
    return false;
}

// The global file's providers object is rebuilt from the record in record order: entries not in
// the record leave the file, and each kept entry keeps its unknown members.
void save_providers_global(Json &root, const AppConfig &cfg) {
    Json previous = Json::object();
    auto it = root.find("providers");
    if (it != root.end()) {
        if (it->is_object())
            previous = std::move(*it);
        // Erased first so the rebuilt object is added last in the file.
        root.erase("providers");
    }
    Json rebuilt = Json::object();
    for (const ProviderEntry &e : cfg.providers) {
        auto prev = previous.find(e.key);
        rebuilt[e.key] = entry_object(e, prev != previous.end() ? &*prev : nullptr);
    }
    root["providers"] = std::move(rebuilt);
}

void save_providers_local(Json &root, const AppConfig &cfg) {
    auto it = root.find("providers");
    const bool have_object = it != root.end() && it->is_object();
    // With no providers in the record no object is created, but keys deleted in this session still
    // leave an existing one.
    if (cfg.providers.empty()) {
        // Nothing of ours to write, but a deletion must still reach the file.
        if (have_object)
            for (const std::string &k : cfg.removed_provider_keys)
                it->erase(k);
        return;
    }
    if (!have_object)
        root["providers"] = Json::object();
    Json &obj = root["providers"];
    // A removed key that was added back later stays, since the record holds it again.
    for (const std::string &k : cfg.removed_provider_keys)
        if (!record_has_key(cfg, k))
            obj.erase(k);

    // The entries the record holds are taken out of the object first so the second pass writes
    // them back in record order; file entries the record lacks stay untouched ahead of them.
    std::vector<bool> was_in_file(cfg.providers.size(), false);
    std::vector<Json> previous(cfg.providers.size());
    for (std::size_t i = 0; i < cfg.providers.size(); i++) {
        auto p = obj.find(cfg.providers[i].key);
        if (p == obj.end())
            continue;
        was_in_file[i] = true;
        previous[i] = std::move(*p);
        obj.erase(cfg.providers[i].key);
    }
    for (std::size_t i = 0; i < cfg.providers.size(); i++) {
        const ProviderEntry &e = cfg.providers[i];
        // An entry the merged record only holds because the global file has it
        // stays out of the project's file, unless the user changed it here.
        if (!was_in_file[i] && e.origin == CONFIG_ORIGIN_GLOBAL && !e.dirty) {
            LOG_DEBUG("[Config] Local save: not copying global-only provider '%s' into local config", e.key.c_str());
            continue;
        }
        obj[e.key] = entry_object(e, was_in_file[i] ? &previous[i] : nullptr);
    }
}

// A set name is always written. An empty one erases the file's value on a global save, but on a
// local save only when the file names a key deleted in this session.
void save_active_provider(Json &root, const AppConfig &cfg, bool global_save) {
    if (!cfg.active_provider.empty()) {
        root["active_provider"] = cfg.active_provider;
        LOG_DEBUG("[Config] config_save: saving active_provider='%s'", cfg.active_provider.c_str());
        return;
    }
    auto it = root.find("active_provider");
    bool present = it != root.end();
    // A local file that named an entry just deleted from it would otherwise
    // keep pointing at it.
    bool names_removed = present && it->is_string() &&
                         std::find(cfg.removed_provider_keys.begin(), cfg.removed_provider_keys.end(),
                                   it->get<std::string>()) != cfg.removed_provider_keys.end();
    if (present && (global_save || names_removed)) {
        root.erase("active_provider");
        LOG_DEBUG("[Config] config_save: cleared active_provider");
        return;
    }
    LOG_DEBUG("[Config] config_save: active_provider is empty, not saving");
}

// Replaces path with data so a reader sees the old file or the new one, never
// a part; the file is private (0600) because it can hold keys.
int write_atomically(const std::string &path, const std::string &data) {
    // sizeof counts the terminating byte, hence the - 1.
    if (path.size() + sizeof(".tmp.XXXXXX") - 1 >= CONFIG_TEMP_PATH_SIZE) {
        LOG_ERROR("[Config] Config path too long for temp file");
        set_last_error(path, "path too long");
        return -1;
    }
    WriteFileOptions opts;
    opts.force_mode = true;
    opts.mode = 0600;
    opts.make_parents = false;  // the caller decides which folders may be made
    if (write_file_with(path.c_str(), data, opts) != 0) {
        // errno is copied before logging, which may change it.
        int err = errno;
        LOG_ERROR("[Config] Failed to write %s: %s", path.c_str(), std::strerror(err));
        set_last_error(path, std::string("write failed: ") + std::strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- public: names

const char *config_input_style_to_string(int v) { return value_to_name(k_input_list, v); }
// Each pair wraps the same list: from_string never fails and falls back, to_string prints
// out-of-range values as the fallback name, so an unknown name comes back as the fallback's name.
int config_input_style_from_string(const char *name) { return name_to_value(k_input_list, name); }
const char *config_response_style_to_string(int v) { return value_to_name(k_response_list, v); }
int config_response_style_from_string(const char *name) { return name_to_value(k_response_list, name); }
const char *config_thinking_style_to_string(int v) { return value_to_name(k_thinking_list, v); }
int config_thinking_style_from_string(const char *name) { return name_to_value(k_thinking_list, name); }
const char *config_mascot_style_to_string(int v) { return value_to_name(k_mascot_list, v); }
int config_mascot_style_from_string(const char *name) { return name_to_value(k_mascot_list, name); }
const char *config_user_prompt_style_to_string(int v) { return value_to_name(k_user_prompt_list, v); }
int config_user_prompt_style_from_string(const char *name) { return name_to_value(k_user_prompt_list, name); }
const char *config_tool_output_style_to_string(int v) { return value_to_name(k_tool_output_list, v); }
int config_tool_output_style_from_string(const char *name) { return name_to_value(k_tool_output_list, name); }
const char *config_waiting_spinner_to_string(int v) { return value_to_name(k_spinner_list, v); }
int config_waiting_spinner_from_string(const char *name) { return name_to_value(k_spinner_list, name); }
const char *config_sans_font_to_string(int v) { return value_to_name(k_sans_list, v); }
int config_sans_font_from_string(const char *name) { return name_to_value(k_sans_list, name); }
const char *config_mono_font_to_string(int v) { return value_to_name(k_mono_list, v); }
int config_mono_font_from_string(const char *name) { return name_to_value(k_mono_list, name); }

// Exact matches only; unlike from_string there is no fallback.
bool config_tool_output_style_valid(const char *name) { return name_index(k_tool_output_list, name) >= 0; }
bool config_waiting_spinner_valid(const char *name) { return name_index(k_spinner_list, name) >= 0; }
bool config_sans_font_valid(const char *name) { return name_index(k_sans_list, name) >= 0; }
bool config_mono_font_valid(const char *name) { return name_index(k_mono_list, name) >= 0; }
bool config_user_prompt_style_valid(const char *name) { return name_index(k_user_prompt_list, name) >= 0; }
// 80 and 160 are both allowed.
bool config_pad_font_percent_valid(int percent) { return percent >= 80 && percent <= 160; }

// Out-of-range kinds print as "auto".
const char *config_provider_type_to_string(int kind) {
    if (kind < 0 || kind >= config_provider_type_count())
        return "auto";
    return k_provider_kinds[kind];
}

// Canonical names first, then aliases, all case-sensitive: "chatgpt" gives
// PROVIDER_KIND_OPENAI_SUB, while "ChatGPT", an unknown name or null give PROVIDER_KIND_AUTO.
int config_provider_type_from_string(const char *name) {
    if (!name)
        return PROVIDER_KIND_AUTO;
    for (int i = 0; i < config_provider_type_count(); i++)
        if (std::strcmp(k_provider_kinds[i], name) == 0)
            return i;
    static const struct {
        const char *alias;
        int kind;
    } aliases[] = {
        {"kimi", PROVIDER_KIND_MOONSHOT},          {"chatgpt", PROVIDER_KIND_OPENAI_SUB},
        {"claude_sub", PROVIDER_KIND_ANTHROPIC_SUB}, {"zai", PROVIDER_KIND_ZAI_CODING},
        {"glm_coding", PROVIDER_KIND_ZAI_CODING},  {"minimax", PROVIDER_KIND_MINIMAX_CODING},
    };
    for (const auto &a : aliases)
        if (std::strcmp(a.alias, name) == 0)
            return a.kind;
    return PROVIDER_KIND_AUTO;
}

// Counted from the array, so adding a kind updates the count.
int config_provider_type_count() { return static_cast<int>(std::size(k_provider_kinds)); }

// ---------------------------------------------------------------- public: record

void config_init_defaults(AppConfig *cfg) {
    // The record is replaced whole, so providers, removed keys, trusted projects and ignored
    // settings are emptied too.
    if (!cfg)
        return;
    *cfg = AppConfig{};
}

// Same merge as config_load_report, with problems only in the log.
int config_load(AppConfig *cfg) {
    if (!cfg)
        return -1;
    return load_both(cfg, nullptr);
}

int config_load_report(AppConfig *cfg, std::string *problems) {
    // Cleared before the null check, so the caller never sees an earlier call's text.
    if (problems)
        problems->clear();
    if (!cfg)
        return -1;
    return load_both(cfg, problems);
}

// Global file alone, over defaults; its routing settings are always loaded.
int config_load_global(AppConfig *cfg) {
    if (!cfg)
        return -1;
    config_init_defaults(cfg);
    std::string path;
    if (config_global_path(&path) != 0)
        return -1;
    return load_file(cfg, path, "global", nullptr);
}

// Local file alone over defaults; load_file's routing_allowed default applies here, so no trust
// check is made.
int config_load_local(AppConfig *cfg) {
    if (!cfg)
        return -1;
    config_init_defaults(cfg);
    std::string path;
    if (local_path(&path) != 0)
        return -1;
    return load_file(cfg, path, "local", nullptr);
}

// Without a label the file counts as local, which load_document also uses to set the origin of
// what it loads.
int config_load_from_file(AppConfig *cfg, const char *path, const char *label) {
    if (!cfg || !path || !*path)
        return -1;
    return load_file(cfg, path, label ? label : "local", nullptr);
}

// Empty after a successful save; reflects the calling thread only.
const std::string &config_last_error() { return t_last_error; }

// local_save and global_save choose how providers and the active provider are merged; with both 0
// the providers object is left as it is.
int config_save_to_path(const char *path_c, const AppConfig &cfg, int local_save, int global_save) {
    t_last_error.clear();
    // Empty or null path: the reason is set and nothing is read or written.
    if (!path_c || !*path_c) {
        t_last_error = "no configuration path";
        return -1;
    }
    const std::string path = path_c;

    // Start from the file as it is, so keys this program does not own survive.
    // A file that is there but unusable is never replaced: the user's settings
    // in it would be lost.
    Json root = Json::object();
    std::string text;
    std::string why;
    // A missing or empty file starts from an empty object; a bad one stops the save with the file
    // untouched.
    switch (read_config_file(path, &text, &why)) {
    case FileRead::missing:
    case FileRead::empty:
        break;
    case FileRead::bad:
        LOG_ERROR("[Config] Not saving: %s %s; the file was left unchanged", path.c_str(), why.c_str());
        set_last_error(path, why + "; the file was left unchanged");
        return -1;
    case FileRead::ok:
        if (!parse_config_text(text, &root, &why)) {
            LOG_ERROR("[Config] Not saving: %s cannot be parsed (%s); the file was left unchanged", path.c_str(),
                      why.c_str());
            set_last_error(path, why + "; fix or move the file - it was left unchanged");
            return -1;
        }
        break;
    }

    save_display_settings(root, cfg);
    // disabled_tools is erased in any save when empty; an empty theme is erased only on a global
    // save and stays in a local file.
    if (!cfg.disabled_tools.empty())
        root["disabled_tools"] = cfg.disabled_tools;
    else
        root.erase("disabled_tools");
    if (!cfg.theme.empty())
        root["theme"] = cfg.theme;
    else if (global_save)
        root.erase("theme");
    // The legacy section is merged in every save; the providers object is rebuilt in a global save
    // and merged in a local one.
    save_legacy_provider(root, cfg);
    if (global_save)
        save_providers_global(root, cfg);
    else if (local_save)
        save_providers_local(root, cfg);
    // Runs after the provider merge so it sees the file's current active_provider.
    save_active_provider(root, cfg, global_save != 0);
    // Only the global file holds trust. A record without the list (a fresh one)
    // leaves the file's list as it is rather than withdrawing trust.
    if (global_save && !cfg.trusted_projects.empty())
        root["trusted_projects"] = cfg.trusted_projects;

    std::string out;
    try {
        // Two-space indent; any exception while printing ends the save before anything is written.
        out = json_dump(root, 2);
    } catch (...) {
        LOG_ERROR("[Config] Failed to serialize config to JSON");
        set_last_error(path, "cannot print the configuration");
        return -1;
    }
    // The file ends with a newline.
    out.push_back('\n');
    if (write_atomically(path, out) != 0)
        return -1;
    LOG_DEBUG("[Config] Configuration saved to %s", path.c_str());
    return 0;
}

// data_dir_file_path both builds the path and prepares the directory; its errno tells a name that
// is too long apart from a directory that cannot be used.
int config_save(const AppConfig &cfg) {
    t_last_error.clear();
    // The saved file replaces whatever is at its name through its real path,
    // so a link planted there (or on the data directory) is refused first.
    std::string path;
    if (data_dir_file_path(&path, "config.json") != 0) {
        int err = errno;
        if (err == ENAMETOOLONG) {
            LOG_ERROR("[Config] Failed to build config path");
            t_last_error = "the configuration path is too long";
        } else {
            LOG_ERROR("[Config] Failed to create data directory");
            t_last_error = "cannot use the data directory " + data_dir_get_base() + ": " + std::strerror(err);
        }
        return -1;
    }
    return config_save_to_path(path.c_str(), cfg, 1, 0);
}

// Only the last folder (~/.vornix by default) is created, mode 0700; an existing folder is
// accepted and parents are not made.
int config_save_global(const AppConfig &cfg) {
    t_last_error.clear();
    std::string path;
    if (config_global_path(&path) != 0) {
        LOG_ERROR("[Config] Failed to build global config path");
        t_last_error = "no global configuration path (HOME is not set)";
        return -1;
    }
    // slash > 0 skips making a folder for a file directly under "/".
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            int err = errno;
            LOG_ERROR("[Config] Failed to create %s: %s", dir.c_str(), std::strerror(err));
            t_last_error = "cannot create " + dir + ": " + std::strerror(err);
            return -1;
        }
    }
    return config_save_to_path(path.c_str(), cfg, 0, 1);
}

// A non-empty VORNIX_GLOBAL_CONFIG_PATH wins; otherwise HOME/.vornix/config.json. Either is
// refused at 1024 bytes or more.
int config_global_path(std::string *out) {
    if (!out)
        return -1;
    const char *env = std::getenv("VORNIX_GLOBAL_CONFIG_PATH");
    if (env && *env) {
        if (std::strlen(env) >= CONFIG_PATH_SIZE)
            return -1;
        *out = env;
        return 0;
    }
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        LOG_DEBUG("[Config] HOME environment variable not set");
        return -1;
    }
    std::string path = std::string(home) + "/" + ".vornix" + "/" + "config.json";
    if (path.size() >= CONFIG_PATH_SIZE)
        return -1;
    *out = std::move(path);
    return 0;
}

// ---------------------------------------------------------------- public: scope

int config_scope_get() { return g_scope.load(); }

// Out-of-range values are ignored and leave the scope as it was.
void config_scope_set(int scope) {
    if (scope < CONFIG_SCOPE_DEFAULT || scope > CONFIG_SCOPE_GLOBAL)
        return;
    g_scope.store(scope);
}

// An explicit local or global is kept; anything else asks VORNIX_CONFIG_SCOPE, where "Project"
// gives local and "both" logs a warning and gives global. Unset means global.
int config_scope_resolve(int scope) {
    if (scope == CONFIG_SCOPE_LOCAL || scope == CONFIG_SCOPE_GLOBAL)
        return scope;
    const char *env = std::getenv("VORNIX_CONFIG_SCOPE");
    if (!env || !*env)
        return CONFIG_SCOPE_GLOBAL;
    int s = config_scope_from_string(env);
    if (s == CONFIG_SCOPE_LOCAL || s == CONFIG_SCOPE_GLOBAL)
        return s;
    LOG_WARN("[Config] Ignoring invalid %s='%s' (use local or global)", "VORNIX_CONFIG_SCOPE", env);
    return CONFIG_SCOPE_GLOBAL;
}

// Case-insensitive with aliases: "PROJECT" is local, "account" is global; null or unknown text is
// DEFAULT.
int config_scope_from_string(const char *text) {
    if (!text)
        return CONFIG_SCOPE_DEFAULT;
    if (strcasecmp(text, "local") == 0 || strcasecmp(text, "project") == 0)
        return CONFIG_SCOPE_LOCAL;
    if (strcasecmp(text, "global") == 0 || strcasecmp(text, "user") == 0 || strcasecmp(text, "account") == 0)
        return CONFIG_SCOPE_GLOBAL;
    return CONFIG_SCOPE_DEFAULT;
}

const char *config_scope_to_string(int scope) {
    switch (scope) {
    case CONFIG_SCOPE_LOCAL:
        return "local";
    case CONFIG_SCOPE_GLOBAL:
        return "global";
    default:
        return "default";
    }
}

// Resolves the scope first, so DEFAULT follows the environment.
int config_scope_path(int scope, std::string *out) {
    if (!out)
        return -1;
    if (config_scope_resolve(scope) == CONFIG_SCOPE_LOCAL)
        return local_path(out);
    return config_global_path(out);
}

// "global (path)" when the path can be built, otherwise just the scope name.
std::string config_describe_target(int scope) {
    int resolved = config_scope_resolve(scope);
    std::string path;
    if (config_scope_path(resolved, &path) != 0)
        return config_scope_to_string(resolved);
    return std::string(config_scope_to_string(resolved)) + " (" + path + ")";
}

// Loads one file alone, not the merged pair that config_load gives.
int config_load_scoped(AppConfig *cfg, int scope) {
    if (config_scope_resolve(scope) == CONFIG_SCOPE_LOCAL)
        return config_load_local(cfg);
    return config_load_global(cfg);
}

// Local saves through config_save, which prepares the data directory; global through
// config_save_global.
int config_save_scoped(const AppConfig &cfg, int scope) {
    if (config_scope_resolve(scope) == CONFIG_SCOPE_LOCAL)
        return config_save(cfg);
    return config_save_global(cfg);
}

// Uses the scope set with config_scope_set, resolved against the environment.
int config_load_current(AppConfig *cfg) { return config_load_scoped(cfg, config_scope_get()); }

int config_save_current(const AppConfig &cfg) { return config_save_scoped(cfg, config_scope_get()); }

// ---------------------------------------------------------------- public: providers

const ProviderEntry *config_find_provider(const AppConfig *cfg, const char *key) {
    // The record is not changed through the mutable pointer; the lookup only reads it.
    return config_get_provider_mutable(const_cast<AppConfig *>(cfg), key);
}

// Linear, exact match; a null record or a null or empty key returns nullptr without searching.
ProviderEntry *config_get_provider_mutable(AppConfig *cfg, const char *key) {
    if (!cfg || !key || !*key) {
        LOG_DEBUG("[Config] config_find_provider: NULL config or NULL/empty key");
        return nullptr;
    }
    LOG_DEBUG("[Config] config_find_provider: looking for key='%s' in %d providers", key,
              static_cast<int>(cfg->providers.size()));
    for (std::size_t i = 0; i < cfg->providers.size(); i++) {
        LOG_DEBUG("[Config] config_find_provider: checking provider[%d].key='%s'", static_cast<int>(i),
                  cfg->providers[i].key.c_str());
        if (cfg->providers[i].key == key) {
            LOG_DEBUG("[Config] config_find_provider: found match at index %d", static_cast<int>(i));
            return &cfg->providers[i];
        }
    }
    LOG_WARN("[Config] config_find_provider: key='%s' not found in any provider", key);
    return nullptr;
}

// nullptr when no provider is active or the name matches no entry.
const ProviderEntry *config_get_active_provider(const AppConfig *cfg) {
    if (!cfg) {
        LOG_DEBUG("[Config] config_get_active_provider: config is NULL");
        return nullptr;
    }
    if (cfg->active_provider.empty()) {
        LOG_DEBUG("[Config] config_get_active_provider: active_provider is not set (empty string)");
        return nullptr;
    }
    LOG_DEBUG("[Config] config_get_active_provider: looking for provider '%s'", cfg->active_provider.c_str());
    const ProviderEntry *e = config_find_provider(cfg, cfg->active_provider.c_str());
    if (!e) {
        LOG_WARN("[Config] config_get_active_provider: provider '%s' not found in config providers",
                 cfg->active_provider.c_str());
        return nullptr;
    }
    LOG_DEBUG("[Config] config_get_active_provider: found provider '%s'", cfg->active_provider.c_str());
    return e;
}

// The key is cut to its field; an existing entry is replaced but keeps its origin, and dirty is
// set so a local save writes it.
int config_set_provider(AppConfig *cfg, const char *key, const ProviderEntry &settings) {
    if (!cfg || !key || !*key)
        return -1;
    // Copied first: settings may be an entry of this very record, which the
    // append below can move.
    ProviderEntry copy = settings;
    std::string k = key;
    cut_to_field(&k, CONFIG_PROVIDER_KEY_SIZE);
    ProviderEntry *e = config_get_provider_mutable(cfg, k.c_str());
    if (!e) {
        if (static_cast<int>(cfg->providers.size()) >= CONFIG_MAX_PROVIDERS) {
            LOG_ERROR("[Config] Maximum number of providers (%d) reached", CONFIG_MAX_PROVIDERS);
            wipe_string(&copy.api_key);
            return -1;
        }
        cfg->providers.emplace_back();
        e = &cfg->providers.back();
    }
    // A changed global-only entry keeps its global origin; dirty alone is what brings it into the
    // local file.
    const int origin = e->origin;
    // The old key is wiped before the assignment frees or reuses its buffer.
    wipe_string(&e->api_key);
    *e = std::move(copy);
    e->key = k;
    e->origin = origin;
    e->dirty = 1;
    // Cuts every text field to its size, as loading does.
    clamp_entry(e);
    auto &removed = cfg->removed_provider_keys;
    // Setting a key undoes an earlier removal of it, so a later local save does not delete it.
    removed.erase(std::remove(removed.begin(), removed.end(), k), removed.end());
    return 0;
}

// -1 when the key is absent. Later entries shift down by move, keeping the order that saves
// follow.
int config_remove_provider(AppConfig *cfg, const char *key) {
    if (!cfg || !key || !*key)
        return -1;
    auto &v = cfg->providers;
    std::size_t idx = v.size();
    for (std::size_t i = 0; i < v.size(); i++)
        if (v[i].key == key) {
            idx = i;
            break;
        }
    if (idx == v.size())
        return -1;
    // Copied before the shift overwrites the slot holding it.
    std::string removed_key = v[idx].key;
    wipe_string(&v[idx].api_key);
    for (std::size_t i = idx; i + 1 < v.size(); i++)
        v[i] = std::move(v[i + 1]);
    // The vacated last slot may still hold bytes of a moved key.
    wipe_string(&v.back().api_key);
    v.pop_back();
    // An active provider that no longer exists is cleared.
    if (cfg->active_provider == removed_key)
        cfg->active_provider.clear();
    // Each key is recorded once, for the next save to delete from the file.
    if (std::find(cfg->removed_provider_keys.begin(), cfg->removed_provider_keys.end(), removed_key) ==
        cfg->removed_provider_keys.end())
        cfg->removed_provider_keys.push_back(removed_key);
    return 0;
}

// The key must name an existing entry; an empty key finds none and fails.
int config_set_active_provider(AppConfig *cfg, const char *key) {
    if (!cfg || !key)
        return -1;
    if (!config_find_provider(cfg, key)) {
        LOG_ERROR("[Config] Provider '%s' not found", key);
        return -1;
    }
    cfg->active_provider = key;
    return 0;
}

// 0 for 1 to CONFIG_PROVIDER_KEY_SIZE - 1 bytes with no space, control byte or DEL; bytes from 128
// up are allowed. "work-2" passes, "my key" fails.
int config_provider_key_valid(const char *key) {
    if (!key)
        return -1;
    std::size_t n = std::strlen(key);
    if (n < 1 || n > CONFIG_PROVIDER_KEY_SIZE - 1)
        return -1;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 33 || c == 127)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- public: project trust

std::string config_current_project_path() {
    // Empty when the directory cannot be read; the unresolved directory when realpath fails.
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf))
        return {};
    char real[PATH_MAX];
    if (!::realpath(buf, real))
        return buf;
    return real;
}

// A truthy VORNIX_TRUST_PROJECT_CONFIG trusts any project. Otherwise an entry matches when its
// real path equals the real working directory; an entry whose folder is gone fails realpath and
// never matches.
bool config_project_is_trusted(const AppConfig *cfg) {
    if (env_is_truthy(std::getenv("VORNIX_TRUST_PROJECT_CONFIG")))
        return true;
    if (!cfg || cfg->trusted_projects.empty())
        return false;
    const std::string here = config_current_project_path();
    if (here.empty())
        return false;
    for (const std::string &p : cfg->trusted_projects) {
        // A relative entry would mean a different project from every directory.
        if (p.empty() || p[0] != '/') {
            LOG_WARN("[Config] Ignoring trusted_projects entry '%s': not an absolute path", p.c_str());
            continue;
        }
        char real[PATH_MAX];
        if (::realpath(p.c_str(), real) && here == real)
            return true;
    }
    return false;
}

// Routing settings from the local file are allowed when that file lies outside the project or the
// project is trusted.
bool config_local_providers_allowed(const AppConfig *cfg) {
    return !local_file_in_project() || config_project_is_trusted(cfg);
}

// Empty when nothing was skipped; otherwise one message naming the skipped settings, joined with
// ", ", and both ways to trust the project, with placeholders for paths that cannot be built.
std::string config_ignored_project_notice(const AppConfig &cfg) {
    if (cfg.ignored_project_settings.empty())
        return {};
    std::string names;
    for (const std::string &n : cfg.ignored_project_settings)
        names += (names.empty() ? "" : ", ") + n;
    std::string local;
    if (local_path(&local) != 0)
        local = "the project's config.json";
    std::string global;
    if (config_global_path(&global) != 0)
        global = "~/.vornix/config.json";
    std::string project = config_current_project_path();
    if (project.empty())
        project = "<project path>";
    return "this project is not trusted, so " + local + " may not choose where requests go: ignored " + names +
           " (your own configuration and environment are used instead). To trust the project, add \"" + project +
           "\" to \"trusted_projects\" in " + global + ", or set VORNIX_TRUST_PROJECT_CONFIG=1.";
}

// The global file is loaded on its own, so only it changes and the caller's record is not touched.
// A project already listed, by its text or its resolved path, returns 0 without saving; a global
// file that cannot be used makes the save refuse and this return -1.
int config_trust_current_project() {
    const std::string here = config_current_project_path();
    if (here.empty()) {
        LOG_WARN("[Config] Cannot trust the project: the working directory cannot be resolved");
        return -1;
    }
    AppConfig g;
    config_load_global(&g);
    for (const std::string &p : g.trusted_projects) {
        char real[PATH_MAX];
        if (p == here || (!p.empty() && p[0] == '/' && ::realpath(p.c_str(), real) && here == real))
            return 0;
    }
    g.trusted_projects.push_back(here);
    if (config_save_global(g) != 0) {
        LOG_WARN("[Config] Failed to add %s to trusted_projects: %s", here.c_str(), config_last_error().c_str());
        return -1;
    }
    LOG_INFO("[Config] Trusted project %s (its own config may now name endpoints for your keys)", here.c_str());
    return 0;
}
