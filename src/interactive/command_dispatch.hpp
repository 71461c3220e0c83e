#pragma once
// Where a submitted line that begins with ":", "/" or ";" goes: slash
// commands through the registry (";" stands for "/"), vim-style ":" commands
// here, among them ":!cmd", which hands the terminal to the user's shell, and
// ":re !cmd", which loads a command's output into the input line. Shell
// commands run under a time limit, and what they print is bounded.

#include <cstddef>
#include <string>
#include <string_view>

#include "tui/commands.hpp"

struct TuiState;

// ":re !" loads at most this much output into the input line.
inline constexpr size_t COMMAND_READ_OUTPUT_MAX = 4096;
inline constexpr int COMMAND_READ_TIMEOUT_SECONDS = 30;
// ":!" prints at most this much on the terminal, then stops the command.
inline constexpr size_t COMMAND_SHELL_OUTPUT_MAX = 1024 * 1024;
inline constexpr int COMMAND_SHELL_TIMEOUT_SECONDS = 300;

// What the dispatcher works with; the interface owns it.
struct CommandHost {
    ConversationState *state = nullptr;
    CommandOutput out;
    const CommandRegistry *registry = nullptr;
    // The shell ":!" and ":re !" run ("-c" and the command); empty: $SHELL
    // when it is an absolute path, else /bin/sh.
    std::string shell;
    // Time limits in seconds; tests shorten them.
    int read_timeout_seconds = COMMAND_READ_TIMEOUT_SECONDS;
    int shell_timeout_seconds = COMMAND_SHELL_TIMEOUT_SECONDS;
};

// Results of command_dispatch_submit, as the event loop's submit callback
// takes them.
enum { DISPATCH_CONTINUE = 0, DISPATCH_END_SESSION = 1, DISPATCH_KEEP_INPUT = -1 };

// 1 when text is a command line (begins with ":", "/" or ";").
int command_dispatch_is_command(const char *text);

// Runs one submitted command line: DISPATCH_END_SESSION to leave,
// DISPATCH_KEEP_INPUT when the input line now holds new text (":re !"), else
// DISPATCH_CONTINUE. *start_turn (may be nullptr) gets a user message the
// command added that should start a turn (a new goal), already shown; empty
// otherwise.
int command_dispatch_submit(CommandHost *host, const char *line, std::string *start_turn);

// One vim-style command (the text after ":"): 1 to leave the session, -1 when
// the input line was replaced, 0 otherwise.
int command_dispatch_vim(CommandHost *host, const char *command);

// Runs command through the shell with its output shown on the terminal
// (through out.write_terminal), standard input from /dev/null, Ctrl+C
// stopping it, at most COMMAND_SHELL_OUTPUT_MAX bytes shown and
// shell_timeout_seconds allowed. The exit status, -2 after the time-out, -3
// when the output bound stopped it, -1 when it could not run.
int command_dispatch_run_shell(CommandHost *host, const char *command);

// The screen the default output draws on; it must outlive the output.
struct TuiCommandTarget {
    TuiState *tui = nullptr;
    const char *version = "?";  // for the banner shown again after clearing
};

// Fills out with functions that draw on target's interface (lines, status,
// clearing, suspend and resume, the input line, the vim-fugitive probe).
// busy and config_apply stay for the owner to set.
void command_dispatch_output_for_tui(TuiCommandTarget *target, CommandOutput *out);
