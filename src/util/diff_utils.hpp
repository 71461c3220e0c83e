#pragma once
// The change a file tool shows after it writes: a unified diff of the old text
// against the file now on disk (from the system's `diff -u`), coloured on the
// console, handed raw to a front end that draws its own screen, or dropped.

#include <functional>
#include <string>
#include <string_view>

// Where lines of tool output go. fn receives each line (prefix and text are
// never nullptr; diff lines arrive with an empty prefix and their "+", "-" or
// " " still in front) with ctx; without fn they are printed on standard
// output. A front end that must keep standard output clean (one-shot mode)
// passes one that drops them, one that draws its own screen one that posts them.
struct ToolLineSink {
    void (*fn)(void *ctx, const char *prefix, const char *text) = nullptr;
    void *ctx = nullptr;
};

// Emits one line of tool output: prefix, a space and text (or whichever of the
// two is non-empty), to the sink or, without one, to standard output.
void diff_emit_tool_line(const char *prefix, const char *text, const ToolLineSink &sink = {});

// Emits one diff line without its trailing CR and LF. With a sink the raw line
// goes to it; on the console a line starting with "+" (not "++") is printed in
// add_color, one starting with "-" (not "--") in remove_color, all indented by
// two spaces.
void emit_diff_line(std::string_view line, const char *add_color, const char *remove_color,
                    const ToolLineSink &sink = {});

// The 256-colour palette entry closest to an RGB colour: a grey (232..255)
// when the three parts lie within 10 of their mean, else the 6x6x6 cube.
int diff_rgb_to_ansi256(int red, int green, int blue);
// Sets the theme's diff colours as palette entries; -1 for either falls back to
// plain green / red. Any thread.
void diff_set_theme_colors(int add_index, int remove_index);
// The escape sequences used for added and removed lines now.
std::string diff_add_color();
std::string diff_remove_color();

// Runs `diff -u -- <copy of old_text> <path>` as an argument vector (no shell,
// so no file name is ever interpreted) and calls on_line for each output line
// without its line ending, a line longer than 1023 bytes cut there. The copy of
// old_text lives in a private temporary file under $TMPDIR (else /tmp) and is
// removed before returning. The number of lines, or -1 (logged) when the copy
// cannot be made or diff cannot be started.
long diff_run_unified(std::string_view old_text, const char *path,
                      const std::function<void(std::string_view line)> &on_line);

// Shows how the file at path differs from old_text, line by line through
// emit_diff_line; " (No changes - files are identical)" when diff prints
// nothing. Failures are logged and show nothing.
void show_diff(const char *path, std::string_view old_text, const ToolLineSink &sink = {});

// Shows a newly created file: "--- Created new file: <path> ---", then every
// line of content with "+" in front (cut to 1021 bytes), as added lines.
void diff_show_created_file(const char *path, std::string_view content, const ToolLineSink &sink = {});
