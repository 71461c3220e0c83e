#include "util/diff_utils.hpp"

#include "util/file_utils.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "util/child_process.hpp"
#include "util/logger.hpp"
#include "util/unique_fd.hpp"

namespace {

// Output lines longer than this are cut: a minified file can produce a
// single diff line of megabytes, which no screen can show.
constexpr size_t kMaxDiffLine = 1023;
// "+" plus at most this much of each line of a new file.
constexpr size_t kMaxCreatedLine = 1021;
constexpr const char *kReset = "\033[0m";
constexpr const char *kFallbackAdd = "\033[32m";
constexpr const char *kFallbackRemove = "\033[31m";

std::atomic<int> g_add_index {-1};
std::atomic<int> g_remove_index {-1};
std::once_flag g_add_fallback_logged;
std::once_flag g_remove_fallback_logged;
// One block of output (a whole diff) at a time, so that the diffs of two
// edits running on parallel tool threads do not interleave line by line.
std::mutex g_output_mutex;

std::string palette_escape(int index) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\033[38;5;%dm", index);
    return buf;
}

// Writes one line to standard output under the caller's g_output_mutex.
void console_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void emit_tool_line_locked(const char *prefix, const char *text, const ToolLineSink &sink) {
    prefix = prefix ? prefix : "";
    text = text ? text : "";
    if (sink.fn) {
        sink.fn(sink.ctx, prefix, text);
        return;
    }
    std::string line = prefix;
    if (*prefix && *text)
        line += ' ';
    line += text;
    console_line(line);
}

void emit_diff_line_locked(std::string_view line, const char *add_color, const char *remove_color,
                           const ToolLineSink &sink) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    std::string raw(line);
    if (sink.fn) {
        sink.fn(sink.ctx, "", raw.c_str());
        return;
    }
    const char *color = nullptr;
    if (line.size() >= 1 && line[0] == '+' && !(line.size() >= 2 && line[1] == '+'))
        color = add_color;
    else if (line.size() >= 1 && line[0] == '-' && !(line.size() >= 2 && line[1] == '-'))
        color = remove_color;
    std::string out = "  ";
    if (color) {
        out += color;
        out += raw;
        out += kReset;
    } else {
        out += raw;
    }
    console_line(out);
}

} // namespace

void diff_emit_tool_line(const char *prefix, const char *text, const ToolLineSink &sink) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    emit_tool_line_locked(prefix, text, sink);
}

void emit_diff_line(std::string_view line, const char *add_color, const char *remove_color,
                    const ToolLineSink &sink) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    emit_diff_line_locked(line, add_color ? add_color : "", remove_color ? remove_color : "", sink);
}

int diff_rgb_to_ansi256(int red, int green, int blue) {
    auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    red = clamp(red);
    green = clamp(green);
    blue = clamp(blue);
    int mean = (red + green + blue) / 3;
    auto near = [mean](int v) { return std::abs(v - mean) <= 10; };
    if (near(red) && near(green) && near(blue))
        return 232 + mean * 23 / 255;
    return 16 + 36 * (red / 51) + 6 * (green / 51) + blue / 51;
}

void diff_set_theme_colors(int add_index, int remove_index) {
    g_add_index.store(add_index >= 0 && add_index <= 255 ? add_index : -1);
    g_remove_index.store(remove_index >= 0 && remove_index <= 255 ? remove_index : -1);
}

std::string diff_add_color() {
    int index = g_add_index.load();
    if (index >= 0)
        return palette_escape(index);
    std::call_once(g_add_fallback_logged,
                   [] { LOG_WARN("Using fallback ANSI color for DIFF_ADD"); });
    return kFallbackAdd;
}

std::string diff_remove_color() {
    int index = g_remove_index.load();
    if (index >= 0)
        return palette_escape(index);
    std::call_once(g_remove_fallback_logged,
                   [] { LOG_WARN("Using fallback ANSI color for DIFF_REMOVE"); });
    return kFallbackRemove;
}

long diff_run_unified(std::string_view old_text, const char *path,
                      const std::function<void(std::string_view line)> &on_line) {
    if (!path || !*path)
        return -1;

    // The copy goes to the private temporary folder, not beside the edited
    // file: the model's path names that one file and nothing else, and a
    // stray copy in the user's tree would show up in their builds and status.
    PendingTemp temp;
    const char *tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vornix_diff.XXXXXX";
    UniqueFd tfd(::mkostemp(name.data(), O_CLOEXEC));
    if (tfd.get() < 0) {
        LOG_WARN("Failed to create temporary file for diff");
        return -1;
    }
    temp.set(name);
    if (write_all(tfd.get(), old_text) != 0) {
        LOG_WARN("Failed to write original content to temp file");
        return -1;
    }
    tfd.reset();

    // An argument vector, so that no byte of either path reaches a shell; "--"
    // so that neither is read as an option. diff's own complaints would land
    // on the interface's screen, so its standard error goes nowhere.
    ChildOptions opts;
    opts.out = CHILD_STREAM_PIPE;
    opts.err = CHILD_STREAM_NULL;
    long lines = 0;
    std::string pending;
    bool cut = false; // the rest of an over-long line is being skipped
    auto flush_line = [&](std::string_view piece) {
        on_line(piece);
        lines++;
    };
    auto on_output = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            size_t nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (!cut) {
                size_t room = kMaxDiffLine - pending.size();
                pending.append(part.substr(0, room));
                if (part.size() > room)
                    cut = true;
            }
            if (nl == std::string_view::npos)
                break;
            flush_line(pending);
            pending.clear();
            cut = false;
            chunk.remove_prefix(nl + 1);
        }
    };
    int status = child_process_run({"diff", "-u", "--", temp.path(), path}, opts, on_output);
    if (status == -1) {
        LOG_WARN("Failed to run diff command on %s", path);
        return -1;
    }
    if (!pending.empty())
        flush_line(pending);
    if (status != 0 && status != 1)
        LOG_WARN("[Diff] diff -u on %s ended with status %d", path, status);
    return lines;
}

void show_diff(const char *path, std::string_view old_text, const ToolLineSink &sink) {
    if (!path)
        return;
    std::string add = diff_add_color();
    std::string remove = diff_remove_color();
    std::lock_guard<std::mutex> lock(g_output_mutex);
    long lines = diff_run_unified(old_text, path, [&](std::string_view line) {
        emit_diff_line_locked(line, add.c_str(), remove.c_str(), sink);
    });
    if (lines == 0)
        emit_tool_line_locked(" ", "(No changes - files are identical)", sink);
}

void diff_show_created_file(const char *path, std::string_view content, const ToolLineSink &sink) {
    std::string add = diff_add_color();
    std::string remove = diff_remove_color();
    std::string header = "--- Created new file: ";
    header += path ? path : "";
    header += " ---";
    std::lock_guard<std::mutex> lock(g_output_mutex);
    emit_tool_line_locked(" ", header.c_str(), sink);
    std::string line;
    while (!content.empty()) {
        size_t nl = content.find('\n');
        std::string_view piece = content.substr(0, nl);
        line = "+";
        line.append(piece.substr(0, kMaxCreatedLine));
        emit_diff_line_locked(line, add.c_str(), remove.c_str(), sink);
        if (nl == std::string_view::npos)
            break;
        content.remove_prefix(nl + 1);
    }
}
