#include "storage/history_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/logger.hpp"
#include "util/file_utils.hpp"
#include "util/redact_utils.hpp"

namespace {

constexpr size_t kMaxPatternPath = 4095;
constexpr const char *kMask = "***";

const char *non_empty_env(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? (char)(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? (char)(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Reads the next blank-separated word of text from *pos on.
std::string_view next_word(std::string_view text, size_t *pos) {
    size_t i = *pos;
    while (i < text.size() && is_blank(text[i]))
        i++;
    size_t start = i;
    while (i < text.size() && !is_space(text[i]))
        i++;
    *pos = i;
    return text.substr(start, i - start);
}

// Names whose value is a credential: "key", "api_key", "apiKey", "api-key",
// "token", "secret", "password", "headers" and the like. A distinctive word
// counts at the end of any name ("GITHUB_TOKEN", "client_secret"); a short
// one only as the whole name or after "_", "-" or ".", so that "monkey" or
// "oauth" stay what they are. The name of a variable or a file that holds a
// key ("api_key_env", "api_key_file") is not itself secret.
bool is_secret_name(std::string_view name) {
    while (!name.empty() && name.front() == '-')
        name.remove_prefix(1);
    if (name.empty())
        return false;
    static const std::string_view kAnywhere[] = {"apikey",     "token",       "secret",  "password",
                                                 "passwd",     "passphrase",  "credential", "credentials",
                                                 "headers",    "authorization", "cookie"};
    static const std::string_view kWhole[] = {"key", "auth", "pwd", "pass", "bearer", "header"};
    for (std::string_view w : kAnywhere)
        if (iends_with(name, w))
            return true;
    for (std::string_view w : kWhole) {
        if (iequals(name, w))
            return true;
        if (name.size() > w.size() && iends_with(name, w) &&
            std::strchr("_-.", name[name.size() - w.size() - 1]) != nullptr)
            return true;
    }
    return false;
}

// "/provider edit NAME FIELD VALUE" (or ";provider ...") at the start of the
// text or of a word: when FIELD names a credential, VALUE, the rest of its
// line, becomes "***". "-" clears a field: nothing secret to hide.
std::string mask_provider_commands(std::string_view text) {
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if ((text[i] != '/' && text[i] != ';') || (i > 0 && !is_space(text[i - 1])))
            continue;
        size_t pos = i + 1;
        if (!iequals(next_word(text, &pos), "provider") || !iequals(next_word(text, &pos), "edit") ||
            next_word(text, &pos).empty())
            continue;
        std::string_view field = next_word(text, &pos);
        if (!is_secret_name(field))
            continue;
        while (pos < text.size() && is_blank(text[pos]))
            pos++;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view value = text.substr(pos, end - pos);
        while (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        if (value.empty() || value == "-")
            continue;
        out.append(text.substr(copied, pos - copied));
        out += kMask;
        copied = pos + value.size();
        i = copied;
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// The end of a value that begins at pos: a quoted value runs to its closing
// quote (or to the end of the text), any other to the next blank, line end
// or quote. *quoted tells which.
size_t value_end(std::string_view text, size_t pos, bool *quoted) {
    *quoted = pos < text.size() && (text[pos] == '"' || text[pos] == '\'');
    if (*quoted) {
        size_t close = text.find(text[pos], pos + 1);
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    size_t end = pos;
    while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'')
        end++;
    return end;
}

// Appends the mask of text[pos, end): a quoted value keeps its quotes.
void append_masked_value(std::string &out, std::string_view text, size_t pos, size_t end, bool quoted) {
    if (!quoted) {
        out += kMask;
        return;
    }
    out += text[pos];
    out += kMask;
    if (end - pos >= 2 && text[end - 1] == text[pos])
        out += text[pos];
}

// "NAME=VALUE" words ("api_key=VALUE", "--api-key=VALUE", "GITHUB_TOKEN=VALUE",
// "password='a b'") and "--NAME VALUE" options ("--api-key VALUE") whose name
// carries a credential: the value becomes "***".
std::string mask_key_assignments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            out += text[i++];
            continue;
        }
        size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            i++;
        std::string_view word = text.substr(start, i - start);
        size_t eq = word.find('=');
        if (eq != std::string_view::npos && eq > 0 && eq + 1 < word.size() && is_secret_name(word.substr(0, eq))) {
            bool quoted = false;
            size_t vpos = start + eq + 1;
            size_t end = value_end(text, vpos, &quoted);
            out.append(text.substr(start, eq + 1));
            append_masked_value(out, text, vpos, end, quoted);
            i = end;
            continue;
        }
        out.append(word);
        if (eq != std::string_view::npos || word.size() < 3 || word.compare(0, 2, "--") != 0 ||
            !is_secret_name(word))
            continue;
        // "--api-key VALUE": the next word on the same line is the value.
        size_t vpos = i;
        while (vpos < text.size() && is_blank(text[vpos]))
            vpos++;
        if (vpos >= text.size() || is_space(text[vpos]) || text[vpos] == '-')
            continue;
        bool quoted = false;
        size_t end = value_end(text, vpos, &quoted);
        out.append(text.substr(i, vpos - i));
        append_masked_value(out, text, vpos, end, quoted);
        i = end;
    }
    return out;
}

// Creates each missing folder of path's directory part; stops quietly at the
// first failure, since opening the file then reports the problem.
void make_parent_dirs(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    std::string dir = path.substr(0, slash);
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        // The history is the user's own typing: private like the rest of the data directory.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

std::string unescape_entry(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
            out += '\n';
            i++;
            continue;
        }
        out += line[i];
    }
    return out;
}

}  // namespace

std::string history_file_default_path() {
    if (const char *p = non_empty_env("VORNIX_HISTORY_FILE_PATH"))
        return p;
    std::string path;
    if (data_dir_file_path(&path, "input_history.txt") == 0)
        return path;
    if (const char *xdg = non_empty_env("XDG_DATA_HOME")) {
        path = std::string(xdg) + "/vornix/input_history.txt";
        if (path.size() <= kMaxPatternPath)
            return path;
    }
    if (const char *home = non_empty_env("HOME")) {
        path = std::string(home) + "/.local/share/vornix/input_history.txt";
        if (path.size() <= kMaxPatternPath)
            return path;
    }
    return "./input_history.txt";
}

std::unique_ptr<HistoryFile> history_file_open(const char *path) {
    try {
        auto h = std::make_unique<HistoryFile>();
        h->path = (path && *path) ? std::string(path) : history_file_default_path();
        make_parent_dirs(h->path);
        // O_NOFOLLOW: a symbolic link at the name would take what is typed
        // wherever it points.
        int fd = ::open(h->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            LOG_WARN("[HIST] Failed to open history file for append: %s: %s", h->path.c_str(), strerror(errno));
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            LOG_WARN("[HIST] Refusing history file %s: not a regular file of this user", h->path.c_str());
            ::close(fd);
            return nullptr;
        }
        // A file left readable by others by an older run becomes private now.
        if ((st.st_mode & 077) != 0)
            ::fchmod(fd, st.st_mode & 0700);
        FILE *f = ::fdopen(fd, "a");
        if (!f) {
            ::close(fd);
            LOG_WARN("[HIST] Failed to open history file for append: %s", h->path.c_str());
            return nullptr;
        }
        h->file.reset(f);
        setvbuf(f, nullptr, _IOLBF, 0);
        return h;
    } catch (const std::exception &) {
        LOG_WARN("[HIST] Failed to open history file for append: %s", path ? path : "(default)");
        return nullptr;
    }
}

void history_file_close(std::unique_ptr<HistoryFile> file) {
    file.reset();
}

int history_file_append(HistoryFile *file, const char *text) {
    if (!file || !file->file || !text || !*text)
        return 0;
    std::string line;
    try {
        std::string masked = history_file_mask_secrets(text);
        line.reserve(masked.size() + 8);
        for (char c : masked) {
            if (c == '\n')
                line += "\\n";
            else
                line += c;
        }
        line += '\n';
    } catch (const std::exception &) {
        LOG_WARN("[HIST] Failed to escape text for history");
        return -1;
    }
    FILE *f = file->file.get();
    if (fwrite(line.data(), 1, line.size(), f) != line.size() || fflush(f) != 0) {
        LOG_WARN("[HIST] Failed to append to history file: %s", file->path.c_str());
        clearerr(f);
        return -1;
    }
    return 0;
}

std::vector<std::string> history_file_load_recent(HistoryFile *file, int max_count) {
    std::vector<std::string> out;
    if (!file || max_count <= 0)
        return out;
    std::optional<std::string> content = read_file(file->path.c_str());
    if (!content || content->empty())
        return out;
    try {
        std::string_view text = *content;
        size_t lines = 0;
        for (char c : text)
            if (c == '\n')
                lines++;
        if (text.back() != '\n')
            lines++;
        size_t skip = lines > (size_t)max_count ? lines - (size_t)max_count : 0;
        size_t pos = 0;
        for (size_t n = 0; n < lines && pos <= text.size(); n++) {
            size_t nl = text.find('\n', pos);
            size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            if (n < skip)
                continue;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                continue;
            // A file written by an older version may hold values it did not
            // mask; history browsing and search show what the file would
            // hold now.
            out.push_back(history_file_mask_secrets(unescape_entry(line)));
        }
    } catch (const std::exception &) {
        LOG_WARN("[HIST] Out of memory loading history from %s", file->path.c_str());
        out.clear();
    }
    return out;
}

int history_file_max_entries() {
    const char *v = std::getenv("VORNIX_HISTORY_MAX");
    if (!v || !*v)
        return HISTORY_FILE_DEFAULT_MAX;
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < 1 || n > 99999)
        return HISTORY_FILE_DEFAULT_MAX;
    return (int)n;
}

std::string history_file_mask_secrets(std::string_view text) {
    std::string masked = mask_key_assignments(mask_provider_commands(text));
    if (std::optional<std::string> redacted = redact_sensitive_text_whole(masked))
        return *redacted;
    return masked;
}
