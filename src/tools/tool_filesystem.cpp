#include "tools/tool_filesystem.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "util/logger.hpp"
#include "util/diff_utils.hpp"
#include "util/file_utils.hpp"
#include "util/output_utils.hpp"
#include "util/redact_utils.hpp"
#include "util/shell_utils.hpp"
#include "util/unique_fd.hpp"
#include "util/json_utils.hpp"

namespace {

constexpr long long kDefaultReadMaxLines = 2000;
// Beyond the byte cap Read keeps this much more of the text it was asked for,
// so that a secret running across the cap is masked whole before the cut.
constexpr size_t kReadRedactMargin = 64 * 1024;
constexpr uint64_t kHashStart = 1469598103934665603ULL;
constexpr size_t kSuggestionLineBytes = 96;
constexpr size_t kNeedleBytes = 64;
constexpr int kSuggestionMaxLines = 20000;
constexpr size_t kMaxSuggestions = 3;
constexpr size_t kWhitespaceRenderBytes = 288;
constexpr size_t kAmbiguityListed = 5;
constexpr size_t kSnippetBefore = 40;
constexpr size_t kSnippetAfter = 60;
constexpr size_t kSnippetBytes = 159;
constexpr const char *kBom = "\xEF\xBB\xBF";

constexpr const char *kStaleWarning =
    "This file was modified on disk since it was last Read (mtime changed). The edit was applied "
    "to the current content, but if the result looks unexpected, re-Read the file to confirm its "
    "actual state.";
constexpr const char *kAlreadyAppliedMessage =
    "old_string was not found, but new_string is already present in the file, so this edit "
    "appears to have been applied already. No changes were made; do not re-send this edit.";

const Json *member(const Json &args, const char *key) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

const std::string *string_member(const Json &args, const char *key) {
    const Json *v = member(args, key);
    return v && v->is_string() ? &v->get_ref<const std::string &>() : nullptr;
}

// A numeric argument as a whole number clamped to int; nullopt when absent or
// not a number (a model sending "10" as text gets the default behaviour).
std::optional<long long> int_member(const Json &args, const char *key) {
    const Json *v = member(args, key);
    if (!v || !v->is_number())
        return std::nullopt;
    double d;
    if (v->is_number_unsigned())
        d = static_cast<double>(v->get<uint64_t>());
    else if (v->is_number_integer())
        d = static_cast<double>(v->get<int64_t>());
    else
        d = v->get<double>();
    if (d > INT_MAX)
        return INT_MAX;
    if (d < INT_MIN)
        return INT_MIN;
    return static_cast<long long>(d);
}

int tool_verbosity() {
    const char *v = std::getenv("VORNIX_TOOL_VERBOSE");
    if (!v || !*v)
        return 0;
    long n = std::strtol(v, nullptr, 10);
    return n < 0 ? 0 : (n > 2 ? 2 : static_cast<int>(n));
}

long long read_max_lines() {
    const char *v = std::getenv("VORNIX_READ_MAX_LINES");
    if (!v || !*v)
        return kDefaultReadMaxLines;
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    if (errno != 0 || end == v || n < 1)
        return kDefaultReadMaxLines;
    return std::min<long long>(n, INT_MAX);
}

const char *working_dir_of(const ConversationState *state) {
    return state && !state->working_dir.empty() ? state->working_dir.c_str() : nullptr;
}

bool is_special(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

int64_t mtime_ns(const struct stat &st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::optional<std::string> canonical(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

// ---- per-file lock --------------------------------------------------------

// Tool calls of one reply may run on parallel threads (and side conversations
// share the process), so a read-modify-write of a file is done under a lock
// for that file: two edits of it apply one after the other, neither lost.
struct PathLockEntry {
    std::mutex mutex;
    int users = 0; // guarded by g_path_locks_mutex
};
std::mutex g_path_locks_mutex;
std::map<std::string, PathLockEntry> g_path_locks; // guarded by g_path_locks_mutex

class PathLock {
  public:
    explicit PathLock(std::string key) : key_(std::move(key)) {
        {
            std::lock_guard<std::mutex> table(g_path_locks_mutex);
            entry_ = &g_path_locks[key_]; // map nodes stay put while others come and go
            entry_->users++;
        }
        entry_->mutex.lock();
    }
    ~PathLock() {
        entry_->mutex.unlock();
        std::lock_guard<std::mutex> table(g_path_locks_mutex);
        if (--entry_->users == 0)
            g_path_locks.erase(key_);
    }
    PathLock(const PathLock &) = delete;
    PathLock &operator=(const PathLock &) = delete;

  private:
    std::string key_;
    PathLockEntry *entry_ = nullptr;
};

// The name two spellings of one file share: its canonical path, or for a file
// not created yet the canonical folder and the name.
std::string path_lock_key(const std::string &resolved) {
    if (auto real = canonical(resolved))
        return *real;
    size_t slash = resolved.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return resolved;
    if (auto dir = canonical(resolved.substr(0, slash)))
        return *dir + resolved.substr(slash);
    return resolved;
}

// ---- read guard -----------------------------------------------------------

// Caller holds state->read_guard_mutex.
void remember_locked(ConversationState *state, const std::string &path, int64_t mtime) {
    for (auto &entry : state->read_files) {
        if (entry.first == path) {
            entry.second = mtime;
            return;
        }
    }
    state->read_files.emplace_back(path, mtime);
}

// The modification time recorded for path, or nullopt when the conversation
// has neither read nor written it.
std::optional<int64_t> remembered_mtime(ConversationState *state, const std::string &path) {
    std::lock_guard<std::mutex> lock(state->read_guard_mutex);
    for (const auto &entry : state->read_files)
        if (entry.first == path)
            return entry.second;
    return std::nullopt;
}

// ---- reading --------------------------------------------------------------

struct FileText {
    std::string bytes;
    int64_t mtime = 0; // nanoseconds, taken after reading
};

// The whole of a regular file. On failure *err holds the reason ("Is a
// directory", "No such file or directory", ...).
bool read_regular_file(const std::string &path, FileText *out, std::string *err) {
    // O_NONBLOCK: a FIFO put in place of the file must not hang the tool.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        *err = strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = "not a regular file (device, FIFO, or socket)";
        return false;
    }
    out->bytes.clear();
    if (st.st_size > 0)
        out->bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        out->bytes.append(buf, static_cast<size_t>(n));
    }
    if (::fstat(fd.get(), &st) == 0)
        out->mtime = mtime_ns(st);
    return true;
}

struct LineRange {
    std::string text;    // lines first..last_wanted, each with its own ending
    long long total = 0; // lines in the file
    size_t bytes = 0;    // size of the file
    int64_t mtime = 0;   // nanoseconds, after reading
    bool interrupted = false;
    bool clipped = false; // text stopped at keep_bytes before the range ended
};

// Streams the file, keeping only lines first..last_wanted (and of them no more
// than keep_bytes) and counting the rest, so that what Read holds is bounded
// by what it returns however large the file or a line of it is. 0, or the
// errno value of the failure (EISDIR for a folder, EINVAL for a special file).
int read_line_range(const std::string &path, long long first, long long last_wanted,
                    size_t keep_bytes, const ConversationState *state, LineRange *out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    long long line = 1; // the line the next byte belongs to
    char last = '\n';
    char buf[65536];
    for (;;) {
        if (state && state->interrupt_requested.load()) {
            out->interrupted = true;
            return 0;
        }
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        out->bytes += static_cast<size_t>(n);
        last = buf[n - 1];
        const char *p = buf;
        const char *end = buf + n;
        while (p < end) {
            if (line > last_wanted) {
                // Past the range: only count what is left.
                line += std::count(p, end, '\n');
                break;
            }
            const char *nl =
                static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = nl ? nl + 1 : end;
            if (line >= first && !out->clipped) {
                size_t piece = static_cast<size_t>(stop - p);
                size_t room = keep_bytes - out->text.size();
                out->clipped = piece > room;
                out->text.append(p, std::min(piece, room));
            }
            if (nl)
                line++;
            p = stop;
        }
    }
    out->total = line - 1 + ((out->bytes > 0 && last != '\n') ? 1 : 0);
    if (::fstat(fd.get(), &st) == 0)
        out->mtime = mtime_ns(st);
    return 0;
}

// Cuts text, lines first.. of a file each with its line end, after the last
// whole line within max bytes; the number of the last line kept, or first - 1
// (text untouched) when line first alone is longer than max.
long long cut_to_whole_lines(std::string *text, size_t max, long long first) {
    size_t nl = max == 0 ? std::string::npos : text->rfind('\n', max - 1);
    if (nl == std::string::npos)
        return first - 1;
    text->resize(nl + 1);
    return first + static_cast<long long>(std::count(text->begin(), text->end(), '\n')) - 1;
}

// What the model is told when one line is longer than a Read result may be:
// Read cannot go further into a line, so name the tools that can.
std::string long_line_notice(const std::string &path, long long line, size_t shown, long long total) {
    std::string quoted = shell_quote(path);
    std::string msg = string_printf(
        "[Line %lld alone is longer than the %zu bytes a Read result may hold; only its first "
        "%zu bytes are shown. Read cannot show the rest of this line: search it with Grep, or take "
        "it in pieces with Bash, e.g. sed -n '%lldp' %s | cut -b %zu-%zu (head -c and tail -c cut "
        "the whole file by bytes).",
        line, READ_RESULT_MAX_BYTES, shown, line, quoted.c_str(), shown + 1,
        shown + READ_RESULT_MAX_BYTES);
    if (line < total)
        msg += string_printf(" Use start_line=%lld to continue with the next line.", line + 1);
    msg += "]";
    return msg;
}

std::string binary_message(const std::string &path) {
    std::string m =
        "This file appears to be binary (contains null bytes or non-printable characters). "
        "Reading binary files can cause errors with API providers. To inspect this file, use Bash "
        "instead. For example:";
    m += "\n  - file " + path + " (identify the file type)";
    m += "\n  - xxd " + path + " | head -20 (hex dump of the first bytes)";
    m += "\n  - strings " + path + " (printable strings inside it)";
    m += "\n  - head -c 500 " + path + " (the first 500 raw bytes)";
    m += "\n  - od -c " + path + " | head -20 (bytes shown as characters)";
    return m;
}

Json read_impl(const Json &args, ConversationState *state) {
    const std::string *file_path = string_member(args, "file_path");
    if (!file_path)
        return json_error_result("Missing 'file_path' parameter");
    std::optional<long long> start = int_member(args, "start_line");
    std::optional<long long> end = int_member(args, "end_line");
    if (start && *start < 1)
        return json_error_result("start_line must be >= 1");
    if (end && *end < 1)
        return json_error_result("end_line must be >= 1");
    if (start && end && *end < *start)
        return json_error_result("start_line must be <= end_line");

    std::optional<std::string> resolved = resolve_path(*file_path, working_dir_of(state));
    if (!resolved)
        return json_error_result("Failed to resolve path");
    if (tool_verbosity() >= 1)
        LOG_DEBUG("[TOOL VERBOSE] Read tool reading file: %s", resolved->c_str());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0 && is_special(st.st_mode))
        return json_error_result("Refusing to read special file (device, FIFO, or socket). Use Bash "
                            "instead to inspect it.");
    const char *allow_binary = std::getenv("VORNIX_ALLOW_BINARY_READ");
    bool binary_ok = allow_binary && std::strcmp(allow_binary, "1") == 0;
    if (!binary_ok && is_binary_file(resolved->c_str()) == 1)
        return json_error_result(binary_message(*resolved));

    const long long cap = read_max_lines();
    const long long first = start.value_or(1);
    long long last_wanted = first + cap - 1;
    if (end)
        last_wanted = std::min(last_wanted, *end);
    LineRange range;
    if (int err = read_line_range(*resolved, first, last_wanted,
                                  READ_RESULT_MAX_BYTES + kReadRedactMargin, state, &range)) {
        if (err == EINVAL)
            return json_error_result("Refusing to read special file (device, FIFO, or socket). Use "
                                "Bash instead to inspect it.");
        return json_error_result(string_printf("Failed to read file: %s", strerror(err)));
    }
    if (range.interrupted)
        return json_error_result("Operation interrupted by user");

    if (range.bytes == 0) {
        if (state) {
            std::lock_guard<std::mutex> lock(state->read_guard_mutex);
            remember_locked(state, *resolved, range.mtime);
        }
        Json out = Json::object();
        out["content"] = "";
        out["total_lines"] = 0;
        out["notice"] = "File is empty (0 bytes).";
        return out;
    }
    const long long total = range.total;
    if (first > total)
        return json_error_result(string_printf(
            "start_line %lld is beyond end of file (%lld lines total). Retry with start_line <= "
            "%lld.",
            first, total, total));
    const long long last = std::min(total, last_wanted);
    const bool truncated = last == first + cap - 1 && last < total && (!end || last < *end);

    size_t escaped = 0;
    std::string text = sanitize_utf8_text(range.text, &escaped);
    std::string().swap(range.text);
    // The byte cap: every later request carries the result, so one long line
    // must not make it megabytes. The cut falls after the last whole line that
    // fits, so start_line continues exactly; only a line longer than the cap
    // on its own is cut inside, on a character boundary, after redaction has
    // seen the text around the cut.
    long long shown_last = last;
    bool byte_capped = false;
    bool line_cut = false;
    if (text.size() > READ_RESULT_MAX_BYTES) {
        byte_capped = true;
        shown_last = cut_to_whole_lines(&text, READ_RESULT_MAX_BYTES, first);
        line_cut = shown_last < first;
    }
    if (std::optional<std::string> redacted = redact_sensitive_text(text))
        text = std::move(*redacted);
    if (!line_cut && text.size() > READ_RESULT_MAX_BYTES) { // a mask longer than its secret
        byte_capped = true;
        shown_last = cut_to_whole_lines(&text, READ_RESULT_MAX_BYTES, first);
        line_cut = shown_last < first;
    }
    if (line_cut) {
        text.resize(utf8_head(text, READ_RESULT_MAX_BYTES).size());
        shown_last = first;
    }

    int identical = 1;
    if (state) {
        uint64_t hash = read_guard_hash(text);
        std::lock_guard<std::mutex> lock(state->read_guard_mutex);
        if (state->last_read_path == *resolved && state->last_read_hash == hash) {
            identical = ++state->identical_read_count;
        } else {
            state->last_read_path = *resolved;
            state->last_read_hash = hash;
            state->identical_read_count = 1;
        }
        remember_locked(state, *resolved, range.mtime);
    }
    if (identical > 3)
        return json_error_result(
            "This is the 4th consecutive identical Read of the same file content. Re-reading "
            "unchanged bytes is wasteful. If you expected the file to change, use Bash (e.g. 'ls "
            "-la', 'git diff', or 'stat') to check whether it was modified before reading again.");

    Json out = Json::object();
    out["content"] = std::move(text);
    out["total_lines"] = total;
    if (escaped > 0)
        out["utf8_warning"] = string_printf(
            "[warning: file contained %zu non-UTF-8/control byte(s); replaced with \\xNN escapes]",
            escaped);
    if (start || end || truncated || byte_capped) {
        out["start_line"] = first;
        out["end_line"] = shown_last;
    }
    if (line_cut) {
        out["truncated"] = true;
        out["notice"] = long_line_notice(*resolved, first, text.size(), total);
    } else if (byte_capped) {
        out["truncated"] = true;
        out["notice"] = string_printf("[Showing lines %lld-%lld of %lld: a Read result holds at "
                                      "most %zu bytes. Use start_line=%lld to continue reading.]",
                                      first, shown_last, total, READ_RESULT_MAX_BYTES,
                                      shown_last + 1);
    } else if (truncated) {
        out["truncated"] = true;
        out["notice"] = string_printf(
            "[Showing lines %lld-%lld of %lld. Use start_line=%lld to continue reading.]", first,
            last, total, last + 1);
    }
    if (identical == 3)
        out["warning"] =
            "This is the 3rd consecutive identical Read of the same file content. If you are "
            "looping, verify with Bash that the file has actually changed before reading again.";
    return out;
}

// ---- writing --------------------------------------------------------------

// After a successful write the conversation knows the file's content, so it
// may be edited without another Read, and the stale check starts afresh.
// The front end's line sink for the state (its hooks.tool_line), or the
// console when it has none.
ToolLineSink line_sink_of(ConversationState *state) {
    ToolLineSink sink;
    if (state && state->hooks.tool_line) {
        sink.ctx = state;
        sink.fn = [](void *ctx, const char *prefix, const char *text) {
            auto *s = static_cast<ConversationState *>(ctx);
            s->hooks.tool_line(s, prefix, text);
        };
    }
    return sink;
}

void remember_written(ConversationState *state, const std::string &path) {
    if (!state)
        return;
    std::string key = canonical(path).value_or(path);
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0)
        return;
    std::lock_guard<std::mutex> lock(state->read_guard_mutex);
    remember_locked(state, key, mtime_ns(st));
}

Json write_impl(const Json &args, ConversationState *state) {
    const std::string *file_path = string_member(args, "file_path");
    if (!file_path)
        return json_error_result("Missing 'file_path' parameter");
    const std::string *content = string_member(args, "content");
    if (!content)
        return json_error_result("Missing required 'content' parameter. Write tool requires both "
                            "'file_path' and 'content' parameters.");
    std::optional<std::string> resolved = resolve_path(*file_path, working_dir_of(state));
    if (!resolved)
        return json_error_result("Failed to resolve path");
    int verbose = tool_verbosity();
    if (verbose >= 1)
        LOG_DEBUG("[TOOL VERBOSE] Write tool writing file: %s", resolved->c_str());
    if (verbose >= 2)
        LOG_DEBUG("[TOOL VERBOSE] Write content length: %zu, preview: %.200s", content->size(),
                  content->c_str());

    PathLock lock(path_lock_key(*resolved));
    struct stat st {};
    bool exists = ::stat(resolved->c_str(), &st) == 0;
    if (exists && is_special(st.st_mode))
        return json_error_result("Refusing to write to special file (device, FIFO, or socket). Use "
                            "Bash instead to inspect it.");
    if (exists && S_ISDIR(st.st_mode))
        return json_error_result(string_printf("Failed to write file: %s", strerror(EISDIR)));

    std::optional<std::string> old_text;
    if (exists && ::access(resolved->c_str(), R_OK) == 0) {
        FileText old;
        std::string err;
        if (!read_regular_file(*resolved, &old, &err))
            return json_error_result("Failed to read existing file for diff comparison");
        old_text = std::move(old.bytes);
    }
    if (write_file(resolved->c_str(), *content) != 0)
        return json_error_result(string_printf("Failed to write file: %s", strerror(errno)));
    remember_written(state, *resolved);
    if (old_text)
        show_diff(resolved->c_str(), *old_text, line_sink_of(state));
    else
        diff_show_created_file(resolved->c_str(), *content, line_sink_of(state));
    Json out = Json::object();
    out["status"] = "success";
    return out;
}

// ---- editing --------------------------------------------------------------

// The file an edit works on, loaded under its path lock.
struct EditTarget {
    std::string path;
    std::string original; // the bytes on disk, for the diff
    std::string working;  // what old_string is matched against
    bool has_crlf = false;
    bool has_bom = false;
    bool stale = false;
};

// Loads the file and applies the read-before-edit rule; an error message, or
// nullopt when the target is ready.
std::optional<std::string> load_edit_target(ConversationState *state, EditTarget *t) {
    FileText file;
    std::string err;
    if (!read_regular_file(t->path, &file, &err))
        return "Failed to read file: " + err;
    if (state) {
        std::optional<int64_t> seen = remembered_mtime(state, t->path);
        // The edit must rest on what the model has actually seen; an old_string
        // recalled from elsewhere may match text it never looked at.
        if (!seen)
            return "File has not been read yet: " + t->path +
                   ". Read it with the Read tool first, then retry the edit.";
        t->stale = *seen != file.mtime;
    }
    t->original = std::move(file.bytes);
    t->has_crlf = t->original.find("\r\n") != std::string::npos;
    t->has_bom = t->original.compare(0, 3, kBom) == 0;
    t->working = (t->has_crlf || t->has_bom) ? normalize_line_endings(t->original) : t->original;
    return std::nullopt;
}

// Writes the edited working text back with the file's own line endings, shows
// the change and fills in the stale warning; an error message or nullopt.
std::optional<std::string> store_edit(ConversationState *state, const EditTarget &t,
                                      const std::string &edited, Json *result) {
    std::string bytes =
        (t.has_crlf || t.has_bom) ? restore_line_endings(edited, t.has_crlf, t.has_bom) : edited;
    if (write_file(t.path.c_str(), bytes) != 0)
        return string_printf("Failed to write file: %s", strerror(errno));
    remember_written(state, t.path);
    show_diff(t.path.c_str(), t.original, line_sink_of(state));
    if (t.stale)
        (*result)["warning"] = kStaleWarning;
    return std::nullopt;
}

std::string cr_stripped(const std::string &s) {
    std::optional<std::string> stripped = strip_cr_for_match(s);
    return stripped ? std::move(*stripped) : s;
}

bool has_alnum(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// Whether old_s and new_s keep some whole line of text in common around what
// they change: the lines both begin with (up to a line end they share) or the
// lines both end with (from a line start they share). That context names the
// place of the edit even once old_s is gone. A line of blanks or braces alone
// names nothing, so the context must hold a letter or digit.
bool edit_has_line_context(std::string_view old_s, std::string_view new_s) {
    size_t common = 0;
    while (common < old_s.size() && common < new_s.size() && old_s[common] == new_s[common])
        common++;
    size_t lead = old_s.substr(0, common).rfind('\n');
    lead = lead == std::string_view::npos ? 0 : lead + 1;
    if (has_alnum(old_s.substr(0, lead)))
        return true;
    // The shared tail, not reaching back into the shared head.
    size_t tail = 0;
    while (tail < old_s.size() - lead && tail < new_s.size() - lead &&
           old_s[old_s.size() - 1 - tail] == new_s[new_s.size() - 1 - tail])
        tail++;
    size_t from = old_s.size() - tail;
    size_t new_from = new_s.size() - tail;
    bool line_start_in_both = (from == 0 || old_s[from - 1] == '\n') &&
                              (new_from == 0 || new_s[new_from - 1] == '\n');
    if (!line_start_in_both) {
        size_t nl = old_s.find('\n', from);
        if (nl == std::string_view::npos)
            return false;
        from = nl + 1;
    }
    return has_alnum(old_s.substr(from));
}

// Whether a missing old_string may be reported as an edit made earlier rather
// than as a miss the model must correct. The file holding new_string is not
// enough: a mistyped old_string ("retrun None" for "return None") is absent too,
// and new_string may sit elsewhere in the file for reasons of its own, so
// answering "applied" would drop the edit without a word. The edit counts as
// applied only when the file holds its whole result where it aimed:
//  - new_string must bring text of its own. One that is empty or lies inside
//    old_string (a deletion, a shortened line) is in the file whether or not
//    the edit was made.
//  - the edit must keep a line of context (edit_has_line_context), and the
//    file must hold new_string with that context. Context and changed text
//    side by side exactly as the edit leaves them show the edit was made at the
//    place the context names; a single-line change carries no such mark, so
//    its miss is an error, whose "did you mean" lines let the model see that
//    its change is already there.
bool looks_already_applied(std::string_view working, std::string_view old_s,
                           std::string_view new_s) {
    if (new_s.empty() || old_s.find(new_s) != std::string_view::npos)
        return false;
    if (!edit_has_line_context(old_s, new_s))
        return false;
    return working.find(new_s) != std::string_view::npos;
}

bool replace_all_flag(const Json &args) {
    const Json *v = member(args, "replace_all");
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0.0;
    return false;
}

Json edit_impl(const Json &args, ConversationState *state) {
    static const char *kMissing =
        "Missing required '%s' parameter. Edit tool requires 'file_path', 'old_string', and "
        "'new_string'.";
    const std::string *file_path = string_member(args, "file_path");
    if (!file_path)
        return json_error_result(string_printf(kMissing, "file_path"));
    const std::string *old_arg = string_member(args, "old_string");
    if (!old_arg)
        return json_error_result(string_printf(kMissing, "old_string"));
    const std::string *new_arg = string_member(args, "new_string");
    if (!new_arg)
        return json_error_result(string_printf(kMissing, "new_string"));
    std::optional<std::string> resolved = resolve_path(*file_path, working_dir_of(state));
    if (!resolved)
        return json_error_result("Failed to resolve path");

    PathLock lock(path_lock_key(*resolved));
    EditTarget t;
    t.path = *resolved;
    if (std::optional<std::string> err = load_edit_target(state, &t))
        return json_error_result(*err);
    const bool replace_all = replace_all_flag(args);
    if (old_arg->empty())
        return json_error_result("old_string must not be empty");
    const std::string old_s = cr_stripped(*old_arg);
    const std::string new_s = cr_stripped(*new_arg);

    const size_t count = count_occurrences(t.working, old_s);
    if (count == 0) {
        if (looks_already_applied(t.working, old_s, new_s)) {
            Json out = Json::object();
            out["status"] = "success";
            out["replacements"] = 0;
            out["already_applied"] = true;
            out["message"] = kAlreadyAppliedMessage;
            return out;
        }
        std::optional<std::string> msg = build_not_found_message(t.working, old_s);
        return json_error_result(msg ? *msg : "String not found in file");
    }
    if (count > 1 && !replace_all)
        return json_error_result(build_ambiguity_message(t.working, old_s, count));

    std::string edited;
    size_t replacements = 0;
    if (replace_all && count > 1) {
        edited.reserve(t.working.size());
        size_t pos = 0;
        for (;;) {
            size_t hit = t.working.find(old_s, pos);
            if (hit == std::string::npos)
                break;
            edited.append(t.working, pos, hit - pos);
            edited += new_s;
            pos = hit + old_s.size();
            replacements++;
        }
        edited.append(t.working, pos, std::string::npos);
    } else {
        size_t hit = t.working.find(old_s);
        edited = t.working;
        edited.replace(hit, old_s.size(), new_s);
        replacements = 1;
    }
    Json out = Json::object();
    out["status"] = "success";
    out["replacements"] = replacements;
    if (std::optional<std::string> err = store_edit(state, t, edited, &out))
        return json_error_result(*err);
    return out;
}

// MultiEdit's short form of the suggestions: "; did you mean L3: text, L9: text?".
std::string multiedit_not_found(std::string_view working, std::string_view old_s) {
    std::string_view needle = old_s.substr(0, old_s.find('\n')).substr(0, kNeedleBytes);
    std::vector<EditSuggestion> sugg;
    if (!needle.empty())
        sugg = collect_suggestions(working, needle);
    if (sugg.empty())
        return "old_string not found in file";
    std::string msg = "old_string not found in file; did you mean";
    for (size_t i = 0; i < sugg.size(); i++)
        msg +=
            string_printf("%s L%d: %.60s", i == 0 ? "" : ",", sugg[i].line, sugg[i].text.c_str());
    msg += "?";
    return msg;
}

struct PlannedEdit {
    size_t index = 0;
    size_t pos = 0;
    size_t len = 0;
    std::string replacement;
};

std::string multiedit_failure(const std::vector<std::pair<size_t, std::string>> &errors) {
    std::string msg = string_printf(
        "MultiEdit failed (%zu error(s)); no changes were written. Errors:", errors.size());
    for (const auto &e : errors)
        msg += string_printf("\nedits[%zu]: %s", e.first, e.second.c_str());
    return msg;
}

Json multiedit_impl(const Json &args, ConversationState *state) {
    const std::string *file_path = string_member(args, "file_path");
    if (!file_path)
        return json_error_result("Missing required 'file_path' parameter. MultiEdit requires "
                            "'file_path' (string) and 'edits' (array).");
    const Json *edits = member(args, "edits");
    if (!edits || !edits->is_array())
        return json_error_result("Missing required 'edits' parameter. MultiEdit requires 'file_path' "
                            "(string) and 'edits' (array of {old_string, new_string}).");
    std::optional<std::string> resolved = resolve_path(*file_path, working_dir_of(state));
    if (!resolved)
        return json_error_result("Failed to resolve path");

    PathLock lock(path_lock_key(*resolved));
    EditTarget t;
    t.path = *resolved;
    if (std::optional<std::string> err = load_edit_target(state, &t))
        return json_error_result(*err);
    if (edits->empty())
        return json_error_result("edits array must not be empty");

    std::vector<std::pair<size_t, std::string>> errors;
    std::vector<PlannedEdit> planned;
    size_t already = 0;
    for (size_t i = 0; i < edits->size(); i++) {
        const Json &item = (*edits)[i];
        if (!item.is_object()) {
            errors.emplace_back(i, "edit item is not an object");
            continue;
        }
        const std::string *o = string_member(item, "old_string");
        const std::string *n = string_member(item, "new_string");
        if (!o || !n) {
            errors.emplace_back(i, "missing 'old_string' or 'new_string'");
            continue;
        }
        if (o->empty()) {
            errors.emplace_back(i, "old_string must not be empty");
            continue;
        }
        std::string old_s = cr_stripped(*o);
        std::string new_s = cr_stripped(*n);
        size_t count = count_occurrences(t.working, old_s);
        if (count == 0) {
            if (looks_already_applied(t.working, old_s, new_s))
                already++;
            else
                errors.emplace_back(i, multiedit_not_found(t.working, old_s));
            continue;
        }
        if (count > 1) {
            errors.emplace_back(i, build_ambiguity_message(t.working, old_s, count));
            continue;
        }
        PlannedEdit p;
        p.index = i;
        p.pos = t.working.find(old_s);
        p.len = old_s.size();
        p.replacement = std::move(new_s);
        planned.push_back(std::move(p));
    }
    if (!errors.empty())
        return json_error_result(multiedit_failure(errors));

    for (size_t a = 0; a < planned.size(); a++) {
        for (size_t b = a + 1; b < planned.size(); b++) {
            const PlannedEdit &x = planned[a];
            const PlannedEdit &y = planned[b];
            if (x.pos < y.pos + y.len && y.pos < x.pos + x.len) {
                errors.emplace_back(
                    x.index,
                    string_printf("edits[%zu] and edits[%zu] overlap in the original file. Merge "
                                  "them into a single edit.",
                                  x.index, y.index));
                return json_error_result(multiedit_failure(errors));
            }
        }
    }

    Json out = Json::object();
    out["status"] = "success";
    out["total_replacements"] = planned.size();
    out["already_applied"] = already;
    out["failed_edits"] = 0;
    if (planned.empty())
        return out;

    // The ranges do not overlap, so splicing them in file order in one pass
    // gives what applying them from the end of the file upward would.
    std::sort(planned.begin(), planned.end(),
              [](const PlannedEdit &x, const PlannedEdit &y) { return x.pos < y.pos; });
    std::string edited;
    edited.reserve(t.working.size());
    size_t pos = 0;
    for (const PlannedEdit &p : planned) {
        edited.append(t.working, pos, p.pos - pos);
        edited += p.replacement;
        pos = p.pos + p.len;
    }
    edited.append(t.working, pos, std::string::npos);
    if (std::optional<std::string> err = store_edit(state, t, edited, &out))
        return json_error_result(*err);
    return out;
}

// ---- matching helpers -----------------------------------------------------

std::string_view trim_right_blanks(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string_view trim_left_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

int score_line(std::string_view line, std::string_view needle, bool *whitespace_only) {
    *whitespace_only = false;
    if (line == needle)
        return 100;
    if (trim_right_blanks(line) == trim_right_blanks(needle)) {
        *whitespace_only = true;
        return 96;
    }
    if (trim_left_blanks(line) == trim_left_blanks(needle)) {
        *whitespace_only = true;
        return 90;
    }
    if (line.size() <= needle.size() ? needle.find(line) != std::string_view::npos
                                     : line.find(needle) != std::string_view::npos)
        return 82;
    size_t prefix = 0;
    while (prefix < line.size() && prefix < needle.size() && line[prefix] == needle[prefix])
        prefix++;
    std::string_view a = line.substr(prefix);
    std::string_view b = needle.substr(prefix);
    size_t suffix = 0;
    while (suffix < a.size() && suffix < b.size() &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        suffix++;
    return static_cast<int>((prefix + suffix) * 200 / (needle.size() + line.size()));
}

// Tabs as "→" and spaces as "·", at most 288 bytes.
std::string render_blanks(std::string_view s) {
    std::string out;
    for (char c : s) {
        std::string_view piece =
            c == '\t' ? "\xE2\x86\x92" : (c == ' ' ? "\xC2\xB7" : std::string_view(&c, 1));
        if (out.size() + piece.size() > kWhitespaceRenderBytes)
            break;
        out.append(piece);
    }
    return out;
}

Json guarded(const char *tool, Json (*impl)(const Json &, ConversationState *), const Json &args,
             ConversationState *state) {
    try {
        return impl(args, state);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[Tools] %s ran out of memory", tool);
    } catch (const std::length_error &) {
        LOG_ERROR("[Tools] %s: text too large", tool);
    } catch (const std::exception &e) {
        LOG_ERROR("[Tools] %s failed: %s", tool, e.what());
        Json out = Json::object();
        out["error"] = std::string(tool) + " failed: " + e.what();
        return out;
    }
    Json out = Json::object();
    out["error"] = "Out of memory";
    return out;
}

} // namespace

uint64_t read_guard_hash(std::string_view text) { return fnv1a_64(text, kHashStart); }

void read_guard_reset(ConversationState *state) {
    if (!state)
        return;
    std::lock_guard<std::mutex> lock(state->read_guard_mutex);
    state->last_read_path.clear();
    state->last_read_hash = 0;
    state->identical_read_count = 0;
}

void read_guard_remember(ConversationState *state, const std::string &path) {
    try {
        remember_written(state, path);
    } catch (const std::exception &e) {
        LOG_WARN("[Tools] Could not note %s as read: %s", path.c_str(), e.what());
    }
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
    if (needle.empty())
        return 0;
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + 1))
        count++;
    return count;
}

std::vector<EditSuggestion> collect_suggestions(std::string_view text, std::string_view needle) {
    std::vector<EditSuggestion> best;
    if (needle.empty())
        return best;
    const int threshold = needle.size() < 3 ? 90 : 55;
    size_t pos = 0;
    for (int lineno = 1; lineno <= kSuggestionMaxLines && pos <= text.size(); lineno++) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos).substr(0, kSuggestionLineBytes);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty()) {
            bool ws = false;
            int score = score_line(line, needle, &ws);
            if (score >= threshold) {
                size_t at = 0;
                while (at < best.size() && best[at].score >= score)
                    at++;
                if (at < kMaxSuggestions) {
                    EditSuggestion s;
                    s.line = lineno;
                    s.score = score;
                    s.whitespace_only = ws;
                    s.text.assign(line);
                    best.insert(best.begin() + static_cast<long>(at), std::move(s));
                    if (best.size() > kMaxSuggestions)
                        best.pop_back();
                }
            }
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return best;
}

std::optional<std::string> build_not_found_message(std::string_view text,
                                                   std::string_view old_string) {
    std::string_view needle = old_string.substr(0, old_string.find('\n')).substr(0, kNeedleBytes);
    if (needle.empty())
        return std::nullopt;
    std::vector<EditSuggestion> sugg = collect_suggestions(text, needle);
    if (sugg.empty())
        return std::nullopt;
    std::string msg = "old_string not found in file. Did you mean one of these?";
    for (const EditSuggestion &s : sugg)
        msg += string_printf("\n  L%d: %s", s.line, s.text.c_str());
    if (sugg.front().whitespace_only) {
        msg += "\nWhitespace difference detected (\xE2\x86\x92 = tab, \xC2\xB7 = space):";
        msg += "\n  file has: " + render_blanks(sugg.front().text);
        msg += "\n  you sent: " + render_blanks(needle);
    }
    return msg;
}

std::string build_ambiguity_message(std::string_view text, std::string_view needle, size_t count) {
    std::string msg = string_printf(
        "old_string is not unique: found %zu occurrences in the file. Each old_string must be "
        "unique; add more surrounding context to target a single location.",
        count);
    msg += " Matches at:";
    size_t listed = 0;
    size_t pos = 0;
    size_t line = 1;
    size_t counted_to = 0; // LFs before this offset are in line
    while (listed < kAmbiguityListed && !needle.empty()) {
        size_t hit = text.find(needle, pos);
        if (hit == std::string_view::npos)
            break;
        line += static_cast<size_t>(std::count(text.begin() + static_cast<long>(counted_to),
                                               text.begin() + static_cast<long>(hit), '\n'));
        counted_to = hit;
        size_t line_start = 0;
        if (hit > 0) {
            size_t nl = text.rfind('\n', hit - 1);
            if (nl != std::string_view::npos)
                line_start = nl + 1;
        }
        size_t start = std::max(line_start, hit >= kSnippetBefore ? hit - kSnippetBefore : 0);
        size_t match_end = hit + needle.size();
        size_t line_end = text.find('\n', match_end);
        if (line_end == std::string_view::npos)
            line_end = text.size();
        size_t stop = std::min(line_end, match_end + kSnippetAfter);
        std::string snippet(text.substr(start, std::min(stop - start, kSnippetBytes)));
        std::replace(snippet.begin(), snippet.end(), '\n', ' ');
        msg += string_printf("\n  L%zu: %s", line, snippet.c_str());
        listed++;
        pos = match_end;
    }
    if (listed < count)
        msg += "\n  ... (additional occurrences)";
    return msg;
}

Json tool_read(const Json &args, ConversationState *state) {
    return guarded("Read", read_impl, args, state);
}

Json tool_write(const Json &args, ConversationState *state) {
    return guarded("Write", write_impl, args, state);
}

Json tool_edit(const Json &args, ConversationState *state) {
    return guarded("Edit", edit_impl, args, state);
}

Json tool_multiedit(const Json &args, ConversationState *state) {
    return guarded("MultiEdit", multiedit_impl, args, state);
}
