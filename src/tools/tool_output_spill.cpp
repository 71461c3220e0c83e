/*
 * Keeps oversized tool output out of the conversation: tool_output_spill writes the full text to a
 * new private file in the data directory's "spill" folder and returns a shorter text made of the
 * head, a notice with the file's path, and the tail, which fits the caller's budget. Before each
 * spill, tool_output_spill_maintain runs tool_output_spill_sweep at most once per interval across
 * all threads, deleting spill files by age, count and total size. Files are named
 * label-pid-random.txt, and the sweep only touches names that tool_output_spill_is_spill_name
 * accepts. Every failure is logged and gives nullopt, so the caller keeps its own output.
 */
#include "tools/tool_output_spill.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/logger.hpp"
#include "util/env_utils.hpp"
#include "util/file_utils.hpp"

namespace {

// Labels are cut to this many bytes.
constexpr size_t kMaxLabel = 63;
// Keeps the path small enough that the 640-byte notice below always holds it with the fixed text.
constexpr size_t kMaxSpillPath = 400;
// Counts every directory entry read, spill file or not; the rest of a larger folder waits for a
// later sweep.
constexpr size_t kMaxSweepEntries = 50000;
// Seconds; the count and size limits never delete a file younger than this.
constexpr long kYoungestDeletable = 3600;

std::mutex g_maintain_mutex;
// False until the first sweep, so the first maintain call in a process sweeps at once; the steady
// clock keeps wall-clock changes from shortening or stretching the interval.
bool g_swept = false;
std::chrono::steady_clock::time_point g_last_sweep;

bool is_label_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Non-blocking getrandom, with random_device when it fails or returns short. Only name uniqueness
// rests on it, and a clash is retried through O_EXCL.
uint32_t random_u32() {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == (ssize_t)sizeof v)
        return v;
    std::random_device rd;
    return rd();
}

// The spill folder exists, is a directory and is ours alone (data_dir_ensure
// refuses a link or someone else's folder anywhere on the way): 0 or -1.
int ensure_spill_dir(std::string *dir) {
    if (data_dir_build_path(dir, "spill") != 0 || data_dir_ensure("spill") != 0) {
        LOG_WARN("Tool output spill: could not create the spill directory");
        return -1;
    }
    // A folder made by an older version, or by hand, may be readable by
    // others; what lands here is command output and stays private.
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_WARN("Tool output spill: could not create the spill directory");
        return -1;
    }
    // Only a folder owned by the effective user with group or other bits set is narrowed to 0700;
    // a failed chmod is only logged and the spill goes on.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir->c_str(), 0700) != 0)
        LOG_DEBUG("Tool output spill: cannot restrict mode of %s: %s", dir->c_str(), strerror(errno));
    return 0;
}

// Creates a new file 0600 named after label and writes text; the path, or
// empty on failure (nothing left behind).
std::string write_spill_file(const std::string &dir, const std::string &label, std::string_view text) {
    // Up to eight random names: EEXIST picks a new number, any other error stops. O_EXCL with
    // O_NOFOLLOW means an existing file or link at the name is never opened.
    for (int attempt = 0; attempt < 8; attempt++) {
        char name[128];
        std::snprintf(name, sizeof name, "%s-%ld-%u.txt", label.c_str(), (long)::getpid(), random_u32());
        std::string path = dir + "/" + name;
        // The label and directory stay the same on every attempt, so a path that is too long fails
        // at once.
        if (path.size() > kMaxSpillPath) {
            LOG_WARN("Tool output spill: spill path too long (%zu bytes)", path.size());
            return {};
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            LOG_WARN("Tool output spill: could not write %s", path.c_str());
            return {};
        }
        size_t done = 0;
        bool ok = true;
        // Short writes continue from where they stopped and EINTR is retried; a zero or failed
        // write ends the loop.
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // close can report a write error too, so its failure also fails the spill.
        if (::close(fd) != 0)
            ok = false;
        if (!ok) {
            LOG_WARN("Tool output spill: could not write %s", path.c_str());
            ::unlink(path.c_str());
            return {};
        }
        return path;
    }
    LOG_WARN("Tool output spill: could not write %s/%s-*.txt", dir.c_str(), label.c_str());
    return {};
}

struct SpillEntry {
    std::string name;
    time_t mtime = 0;
    uint64_t size = 0;
};

}  // namespace

// Keeps only letters, digits, _ and - up to 63 bytes, so the result passes
// tool_output_spill_is_spill_name: "Web Fetch!" gives "WebFetch", and nullptr or a label with no
// such character gives "tool".
std::string tool_output_spill_label(const char *label) {
    std::string out;
    for (const char *p = label; p && *p && out.size() < kMaxLabel; p++)
        if (is_label_char(static_cast<unsigned char>(*p)))
            out += *p;
    return out.empty() ? "tool" : out;
}

// The name is taken apart from the right, since a label may contain dashes: "my-tool-42-7.txt" has
// label "my-tool"; ".txt", "x-1-.txt" and "-1-2.txt" are rejected.
bool tool_output_spill_is_spill_name(std::string_view name) {
    constexpr std::string_view ext = ".txt";
    if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext)
        return false;
    name.remove_suffix(ext.size());
    size_t dash2 = name.rfind('-');
    if (dash2 == std::string_view::npos || !all_digits(name.substr(dash2 + 1)))
        return false;
    name = name.substr(0, dash2);
    size_t dash1 = name.rfind('-');
    if (dash1 == std::string_view::npos || !all_digits(name.substr(dash1 + 1)))
        return false;
    std::string_view label = name.substr(0, dash1);
    return !label.empty() &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_label_char(c); });
}

std::optional<std::string> tool_output_spill(std::string_view text, const char *label,
                                             size_t budget) {
    // Nothing is spilled for a zero budget, empty text or text that already fits.
    if (budget == 0 || budget >= text.size() || text.empty())
        return std::nullopt;
    if (data_dir_is_no_storage_mode()) {
        LOG_DEBUG("Tool output spill: skipped (no-storage mode)");
        return std::nullopt;
    }
    try {
        std::string dir;
        if (ensure_spill_dir(&dir) != 0)
            return std::nullopt;
        // Old files are cleared before the new one is written.
        tool_output_spill_maintain();
        std::string path = write_spill_file(dir, tool_output_spill_label(label), text);
        if (path.empty())
            return std::nullopt;

        char notice[640];
        int nl = std::snprintf(notice, sizeof notice,
                               "[... %llu bytes omitted. Full output saved to: %.*s\n     Use Read "
                               "with offset/limit, or Grep on that path, to search the full text.]",
                               (unsigned long long)text.size(), (int)path.size(), path.c_str());
        size_t n = nl > 0 ? static_cast<size_t>(nl) : 0;
        // The 4 bytes are the two "\n\n" separators; together with the notice they must leave room
        // for some text.
        if (n + 4 >= budget) {
            LOG_WARN("Tool output spill: inline budget too small for a preview");
            return std::nullopt;
        }
        // Head gets half the room and tail the rest, each moved to a UTF-8 character start. Budget
        // 1000 with a 200-byte notice: room 796, head 398, tail 398; for 5000 bytes of text the
        // tail starts at 4602, and the result is 398+2+200+2+398 = 1000 bytes. Moving either cut
        // only shrinks its part, so the result never exceeds budget.
        size_t room = budget - n - 4;
        size_t head = room / 2;
        while (head > 0 && is_utf8_continuation(text[head]))
            head--;
        size_t tail = room - head;
        size_t tail_start = text.size() - std::min(tail, text.size());
        while (tail_start < text.size() && is_utf8_continuation(text[tail_start]))
            tail_start++;
        size_t inline_len = head + 2 + n + 2 + (text.size() - tail_start);
        // The result is returned only when head and tail do not overlap and it is shorter than the
        // input.
        if (tail_start < head || inline_len >= text.size()) {
            LOG_DEBUG("Tool output spill: preview would not be smaller, skipping");
            return std::nullopt;
        }
        std::string out;
        out.reserve(inline_len);
        out.append(text.substr(0, head));
        out += "\n\n";
        out.append(notice, n);
        out += "\n\n";
        out.append(text.substr(tail_start));
        LOG_INFO("Tool output spill: %zu bytes spilled to %s (%zu bytes inline)", text.size(),
                 path.c_str(), out.size());
        return out;
    } catch (const std::exception &) {
        LOG_WARN("Tool output spill: out of memory");
        return std::nullopt;
    }
}

// The interval comes from VORNIX_SPILL_MAINTENANCE_INTERVAL_S, default 300 seconds; below 1 turns
// maintenance off. The time is stamped under the lock before sweeping, so concurrent callers
// return at once instead of sweeping twice, and the sweep itself runs unlocked.
void tool_output_spill_maintain() {
    int interval = get_env_int_retry("VORNIX_SPILL_MAINTENANCE_INTERVAL_S", 300);
    if (interval < 1)
        return;
    {
        std::lock_guard<std::mutex> lock(g_maintain_mutex);
        auto now = std::chrono::steady_clock::now();
        if (g_swept && now - g_last_sweep < std::chrono::seconds(interval))
            return;
        g_swept = true;
        g_last_sweep = now;
    }
    tool_output_spill_sweep(nullptr, nullptr);
}

// The next maintain call sweeps whatever the interval.
void tool_output_spill_reset_maintenance() {
    std::lock_guard<std::mutex> lock(g_maintain_mutex);
    g_swept = false;
}

// Counters are zeroed first, so early returns report nothing reclaimed. -1 only when the path
// cannot be built; an unchecked or unreadable folder gives 0.
int tool_output_spill_sweep(size_t *bytes_reclaimed, size_t *files_reclaimed) {
    if (bytes_reclaimed)
        *bytes_reclaimed = 0;
    if (files_reclaimed)
        *files_reclaimed = 0;
    std::string dir;
    if (data_dir_build_path(&dir, "spill") != 0)
        return -1;
    // Only a spill folder that is really ours is swept: through a planted
    // link the sweep would delete files somewhere else.
    if (data_dir_check("spill") != 0)
        return 0;

    // A limit of 0 or less turns that limit off; defaults are 3 days, 256 MB and 2000 files.
    const int max_age_days = get_env_int_retry("VORNIX_SPILL_MAX_AGE_DAYS", 3);
    const int max_total_mb = get_env_int_retry("VORNIX_SPILL_MAX_TOTAL_MB", 256);
    const int max_files = get_env_int_retry("VORNIX_SPILL_MAX_FILES", 2000);

    std::vector<SpillEntry> entries;
    try {
        std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
        if (!d)
            return 0;
        size_t seen = 0;
        while (struct dirent *e = ::readdir(d.get())) {
            if (++seen > kMaxSweepEntries)
                break;
            if (!tool_output_spill_is_spill_name(e->d_name))
                continue;
            struct stat st {};
            // Stat relative to the open directory without following links; links and anything not
            // a regular file are skipped.
            if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            entries.push_back({e->d_name, st.st_mtime, static_cast<uint64_t>(st.st_size)});
        }
    } catch (const std::exception &) {
        LOG_WARN("Spill retention: out of memory while listing %s", dir.c_str());
        return 0;
    }
    // Oldest first, with the name breaking ties so the order is fixed.
    std::sort(entries.begin(), entries.end(), [](const SpillEntry &a, const SpillEntry &b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
    });

    const time_t now = ::time(nullptr);
    size_t removed_files = 0;
    uint64_t removed_bytes = 0;
    size_t first = 0;
    // A file already gone (ENOENT) is neither counted nor logged.
    auto remove_entry = [&](const SpillEntry &e) {
        std::string path = dir + "/" + e.name;
        if (::unlink(path.c_str()) == 0) {
            removed_files++;
            removed_bytes += e.size;
        } else if (errno != ENOENT) {
            LOG_DEBUG("Spill retention: cannot remove %s: %s", path.c_str(), strerror(errno));
        }
    };

    // Deletes from the oldest until the first file younger than the limit (3 days is 259200
    // seconds); first then marks where the kept files begin.
    if (max_age_days > 0) {
        const int64_t max_age = int64_t(max_age_days) * 86400;
        for (; first < entries.size(); first++) {
            if (int64_t(now - entries[first].mtime) < max_age)
                break;
            remove_entry(entries[first]);
        }
    }
    // Goes on from first, oldest first, until both limits hold: 2003 files against a limit of 2000
    // removes the three oldest. Reaching a file younger than an hour stops the pass even over a
    // limit, since every later file is younger still.
    if (max_files > 0 || max_total_mb > 0) {
        size_t count = entries.size() - first;
        uint64_t bytes = 0;
        for (size_t i = first; i < entries.size(); i++)
            bytes += entries[i].size;
        const uint64_t max_bytes = uint64_t(max_total_mb) * 1048576;
        for (size_t i = first; i < entries.size(); i++) {
            bool too_many = max_files > 0 && count > static_cast<size_t>(max_files);
            bool too_big = max_total_mb > 0 && bytes > max_bytes;
            if (!too_many && !too_big)
                break;
            // The newest files may still be read by the model that was just
            // told about them.
            if (int64_t(now - entries[i].mtime) < kYoungestDeletable)
                break;
            remove_entry(entries[i]);
            count--;
            bytes -= entries[i].size;
        }
    }
    if (removed_files > 0)
        LOG_INFO("Spill retention: reclaimed %zu file(s), %zu KB from %s", removed_files,
                 static_cast<size_t>(removed_bytes / 1024), dir.c_str());
    if (bytes_reclaimed)
        *bytes_reclaimed = static_cast<size_t>(removed_bytes);
    if (files_reclaimed)
        *files_reclaimed = removed_files;
    return 0;
}
