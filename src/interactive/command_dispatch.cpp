/*
 * Routes lines typed in the full-screen mode: ":" lines go to vim-style commands (quit, clear,
 * help, shell, reading a command's output into the input line, vim, git) and "/" or ";" lines to
 * the command registry. Every effect goes through the host's CommandOutput callbacks;
 * command_dispatch_output_for_tui points them at a TuiState, and the helpers fall back to stdout
 * and stdin when a callback is unset. Shell commands run through process_run with the chosen
 * shell, the conversation's working directory and withheld variables, capped output, secret
 * redaction and a temporary Ctrl+C handler. Work that needs the terminal suspends the interface,
 * runs, asks for ENTER, then resumes it.
 */
#include "interactive/command_dispatch.hpp"

#include <curses.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/conversation_state.hpp"
#include "tools/process_utils.hpp"
#include "tui/indicators.hpp"
#include "tui/tui.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_core.hpp"
#include "tui/tui_input.hpp"
#include "util/logger.hpp"
#include "util/redact_utils.hpp"
#include "util/shell_utils.hpp"
#include "util/unique_fd.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    return s;
}

// Line ends count as blanks here, so "q\n" and "q " both compare equal to "q".
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

void add_line(const CommandOutput &out, const char *prefix, const std::string &text, int color) {
    if (out.add_line)
        out.add_line(out.user, prefix, text.c_str(), color);
}

void set_status(const CommandOutput &out, const std::string &text) {
    if (out.set_status)
        out.set_status(out.user, text.c_str());
}

bool host_busy(const CommandHost *host) { return host->out.busy && host->out.busy(host->out.user) != 0; }

// The flush puts the text on screen before a prompt is read or another program starts.
void write_terminal(const CommandOutput &out, std::string_view text) {
    if (out.write_terminal) {
        out.write_terminal(out.user, text);
        return;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// Returns -1 only when input ends with nothing read: "ls" followed by end of input yields "ls" and
// 0, and only the next call returns -1.
int read_line(const CommandOutput &out, std::string *line) {
    if (out.read_line)
        return out.read_line(out.user, line);
    line->clear();
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n')
        line->push_back(char(c));
    return (c == EOF && line->empty()) ? -1 : 0;
}

// A $SHELL that is not an absolute, executable path is skipped: SHELL=zsh gives "/bin/sh".
std::string host_shell(const CommandHost *host) {
    if (!host->shell.empty())
        return host->shell;
    const char *shell = getenv("SHELL");
    if (shell && shell[0] == '/' && access(shell, X_OK) == 0)
        return shell;
    return "/bin/sh";
}

// working_dir points into the conversation's string and interrupt is borrowed, so the options must
// not outlive either.
ProcessRunOptions run_options(const CommandHost *host, int timeout, const std::atomic<int> *interrupt) {
    ProcessRunOptions opts;
    if (host->state && !host->state->working_dir.empty())
        opts.working_dir = host->state->working_dir.c_str();
    opts.timeout_seconds = timeout;
    opts.stderr_mode = PROCESS_STDERR_MERGE;
    opts.interrupt_flag = interrupt;
    // The program's own credentials stay out of commands typed here as they
    // do for the model's: ":re !" output goes on to the model.
    if (host->state)
        opts.env_remove = host->state->tool_env_withheld;
    return opts;
}

// Ctrl+C while the terminal is handed over: the shell command runs in a
// group of its own, so the key's signal reaches only this process; it stops
// the command instead of ending the program.
std::atomic<int> g_shell_interrupt{0};

// Only records the key; process_run sees it through the interrupt_flag that run_options passes.
void on_shell_interrupt(int) { g_shell_interrupt.store(1); }

class ShellInterruptGuard {
  public:
    // Cleared first so a Ctrl+C from an earlier command does not stop this one; the previous
    // handler is restored only if installing this one succeeded.
    ShellInterruptGuard() {
        g_shell_interrupt.store(0);
        struct sigaction sa {};
        sa.sa_handler = on_shell_interrupt;
        sigemptyset(&sa.sa_mask);
        ok_ = sigaction(SIGINT, &sa, &old_) == 0;
    }
    ~ShellInterruptGuard() {
        if (ok_)
            sigaction(SIGINT, &old_, nullptr);
    }
    ShellInterruptGuard(const ShellInterruptGuard &) = delete;
    ShellInterruptGuard &operator=(const ShellInterruptGuard &) = delete;

  private:
    bool ok_ = false;
    struct sigaction old_ {};
};

// Standard output and error go to /dev/null for one scope: a handler that
// prints would write over the full screen.
class StdioSilence {
  public:
    // Flushing first lets text written before this scope still reach the real terminal; when
    // /dev/null cannot be opened nothing is redirected, and each stream is redirected only if its
    // copy was saved, so the destructor restores exactly what was replaced.
    StdioSilence() {
        fflush(stdout);
        fflush(stderr);
        UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (null_fd.get() < 0)
            return;
        saved_out_.reset(dup(STDOUT_FILENO));
        saved_err_.reset(dup(STDERR_FILENO));
        if (saved_out_.get() >= 0)
            dup2(null_fd.get(), STDOUT_FILENO);
        if (saved_err_.get() >= 0)
            dup2(null_fd.get(), STDERR_FILENO);
    }
    // Flushing before the restore sends text buffered during the scope to /dev/null, not to the
    // terminal.
    ~StdioSilence() {
        fflush(stdout);
        fflush(stderr);
        if (saved_out_.get() >= 0)
            dup2(saved_out_.get(), STDOUT_FILENO);
        if (saved_err_.get() >= 0)
            dup2(saved_err_.get(), STDERR_FILENO);
    }
    StdioSilence(const StdioSilence &) = delete;
    StdioSilence &operator=(const StdioSilence &) = delete;

  private:
    UniqueFd saved_out_, saved_err_;
};

// "Press ENTER" after a program had the terminal: a line typed there runs
// through the shell too, until an empty line or the end of input.
void enter_prompt(CommandHost *host) {
    // Each non-blank line runs as another shell command and the prompt comes back; a blank line,
    // end of input or a read error ends it.
    while (true) {
        write_terminal(host->out, "\nPress ENTER or type command to continue\n");
        std::string line;
        if (read_line(host->out, &line) != 0) {
            LOG_INFO("EOF or error reading from stdin after shell command");
            return;
        }
        std::string_view cmd = trim_end(skip_blanks(line));
        if (cmd.empty())
            return;
        command_dispatch_run_shell(host, std::string(cmd).c_str());
    }
}

// Runs work with the terminal handed over, then takes it back.
template <class Work>
void with_terminal(CommandHost *host, Work work) {
    // A missing suspend callback counts as success; if suspending fails the work is not run at
    // all, while a failed resume is only reported.
    if (host->out.suspend && host->out.suspend(host->out.user) != 0) {
        commands_error(&host->out, "Failed to suspend TUI for shell command");
        return;
    }
    work();
    enter_prompt(host);
    if (host->out.resume && host->out.resume(host->out.user) != 0)
        commands_error(&host->out, "Failed to resume TUI after shell command");
}

int vim_shell(CommandHost *host, std::string_view cmd) {
    cmd = skip_blanks(cmd);
    if (cmd.empty()) {
        commands_error(&host->out, "No command specified after :!");
        return 0;
    }
    std::string command(cmd);
    // The status shows the command with secrets masked, never as typed.
    set_status(host->out, "Executing: " + commands_mask_secrets(command));
    with_terminal(host, [&] { command_dispatch_run_shell(host, command.c_str()); });
    set_status(host->out, "");
    return 0;
}

int vim_read(CommandHost *host, std::string_view cmd) {
    cmd = skip_blanks(cmd);
    if (cmd.empty()) {
        commands_error(&host->out, "No command specified after :re !");
        return 0;
    }
    std::string command(cmd);
    set_status(host->out, "Reading output from: " + commands_mask_secrets(command));
    // Memory stays bounded whatever the command prints: one byte past the
    // limit tells a cut from an exact fit.
    std::string output;
    size_t total = 0;
    // A flag nothing ever raises: this command can only be ended early by the timeout.
    std::atomic<int> never{0};
    int timed_out = 0;
    std::string shell = host_shell(host);
    int rc = process_run(shell.c_str(), {shell, "-c", command},
                         run_options(host, host->read_timeout_seconds, &never),
                         [&](std::string_view chunk) {
                             total += chunk.size();
                             // With a limit of 10, chunks of 8 and 8 leave 8 and then 11 bytes,
                             // one past the limit; later chunks are dropped while total keeps
                             // counting.
                             if (output.size() <= COMMAND_READ_OUTPUT_MAX)
                                 output.append(chunk.substr(0, COMMAND_READ_OUTPUT_MAX + 1 - output.size()));
                             return 0;
                         },
                         &timed_out);
    if (timed_out) {
        commands_error(&host->out, "Command timed out after " + std::to_string(host->read_timeout_seconds) +
                                       " seconds");
        return 0;
    }
    if (rc < 0) {
        LOG_WARN("[TUI] Failed to run command for :re !");
        commands_error(&host->out, "Failed to run command: " + commands_mask_secrets(command));
        return 0;
    }
    if (rc != 0) {
        commands_error(&host->out, "Command failed with exit code " + std::to_string(rc));
        return 0;
    }
    // The trailing newline goes only when all output was kept: 10 characters plus "\n" makes total
    // 11, the newline is removed and the 10 characters fit without a cut message.
    if (total <= COMMAND_READ_OUTPUT_MAX + 1 && !output.empty() && output.back() == '\n')
        output.pop_back();
    if (output.empty()) {
        set_status(host->out, "Command produced no output");
        return 0;
    }
    if (output.size() > COMMAND_READ_OUTPUT_MAX) {
        output = truncate_utf8(output, COMMAND_READ_OUTPUT_MAX);
        commands_status(&host->out, "Command output truncated to " + std::to_string(output.size()) + " chars");
    }
    // The input line is shown and then sent to the model.
    if (std::optional<std::string> redacted = redact_sensitive_text(output))
        output = std::move(*redacted);
    if (!host->out.set_input || host->out.set_input(host->out.user, output.c_str()) != 0) {
        commands_error(&host->out, "Failed to load the command output into the input line");
        return 0;
    }
    set_status(host->out, "Command output (" + std::to_string(output.size()) + " chars) loaded into input buffer");
    // -1 becomes DISPATCH_KEEP_INPUT in command_dispatch_submit, so the output just loaded stays
    // in the input line.
    return -1;
}

int vim_clear(CommandHost *host) {
    if (!host->state) {
        commands_error(&host->out, "Failed to clear conversation: no state available");
        return 0;
    }
    // Refused while busy reports a reply in progress; with no busy callback the check passes.
    if (host_busy(host)) {
        commands_error(&host->out,
                       ":clear changes the conversation; wait for the reply to finish or press Ctrl+C first");
        return 0;
    }
    clear_conversation(host->state);
    if (host->out.clear_view)
        host->out.clear_view(host->out.user);
    add_line(host->out, "[Status]", "Conversation cleared", 7);
    return 0;
}

int vim_editor(CommandHost *host, const std::vector<std::string> &argv, const std::string &status) {
    set_status(host->out, status);
    with_terminal(host, [&] {
        int rc = commands_run_on_terminal(argv);
        if (rc != 0)
            LOG_WARN("[Commands] %s ended with status %d", argv[0].c_str(), rc);
    });
    set_status(host->out, "");
    return 0;
}

int vim_git(CommandHost *host) {
    // -1 means not yet known: vim is probed once and the answer stored through set_vim_fugitive,
    // so later :git calls skip the probe.
    int available = host->out.get_vim_fugitive ? host->out.get_vim_fugitive(host->out.user) : -1;
    if (available < 0) {
        set_status(host->out, "Checking vim-fugitive availability...");
        std::atomic<int> never{0};
        int timed_out = 0;
        ProcessRunOptions opts = run_options(host, 5, &never);
        opts.stderr_mode = PROCESS_STDERR_DISCARD;
        int rc = process_run("vim",
                             {"vim", "-c", "if exists(':Git') | q | else | cquit 1 | endif", "-c", "q"}, opts,
                             [](std::string_view) { return 0; }, &timed_out);
        // Only exit status 0 from the probe counts as available; vim exits 1 when :Git is missing.
        available = rc == 0 ? 1 : 0;
        if (host->out.set_vim_fugitive)
            host->out.set_vim_fugitive(host->out.user, available);
    }
    if (available == 1)
        return vim_editor(host, {"vim", "-c", "Git"}, "Opening vim-fugitive: vim -c Git");
    static const char *const info[] = {
        "vim-fugitive plugin is not available",
        "Install it with your vim plugin manager:",
        "  vim-plug: Plug 'tpope/vim-fugitive'",
        "  Vundle:   Plugin 'tpope/vim-fugitive'",
        "  Pathogen: git clone https://github.com/tpope/vim-fugitive.git ~/.vim/bundle/vim-fugitive",
    };
    for (const char *line : info)
        add_line(host->out, "[Info]", line, 7);
    set_status(host->out, "");
    return 0;
}

// Callbacks of command_dispatch_output_for_tui.
TuiState *target_tui(void *user) { return static_cast<TuiCommandTarget *>(user)->tui; }
void tui_out_add_line(void *user, const char *prefix, const char *text, int color) {
    tui_add_conversation_line(target_tui(user), prefix, text, color);
}
void tui_out_set_status(void *user, const char *text) { tui_update_status(target_tui(user), text); }
void tui_out_clear_view(void *user) {
    auto *t = static_cast<TuiCommandTarget *>(user);
    tui_clear_conversation(t->tui, t->version, nullptr, nullptr);
}
int tui_out_suspend(void *user) { return tui_suspend(target_tui(user)); }
int tui_out_resume(void *user) { return tui_resume(target_tui(user)); }
int tui_out_show_help(void *user) { return tui_open_help(target_tui(user)); }
// A new theme: pairs from its colours, and every cached drawing dropped so
// the next frame draws the whole view with them.
void tui_out_theme_applied(void *user) {
    TuiState *tui = target_tui(user);
    if (!tui)
        return;
    tui_reload_colors(tui);
    tui_virtual_invalidate_heights(tui);
    // Marks the whole screen stale so the next refresh repaints every cell in the new colours.
    clearok(curscr, TRUE);
}
int tui_out_set_input(void *user, const char *text) {
    TuiState *tui = target_tui(user);
    if (!tui)
        return -1;
    // The input line's contents are replaced, not added to.
    tui_input_clear(&tui->input);
    tui_input_insert(&tui->input, text);
    return 0;
}
int tui_out_get_fugitive(void *user) { return tui_get_vim_fugitive_available(target_tui(user)); }
void tui_out_set_fugitive(void *user, int available) {
    TuiState *tui = target_tui(user);
    if (!tui)
        return;
    // Created on first use; both fields change under the probe's mutex, so a reader holding it
    // sees available and started set together.
    if (!tui->fugitive)
        tui->fugitive = std::make_shared<FugitiveProbe>();
    std::lock_guard<std::mutex> lock(tui->fugitive->mutex);
    tui->fugitive->available = available;
    tui->fugitive->started = true;
}

}  // namespace

int command_dispatch_is_command(const char *text) {
    // A null line, or one starting with any other character, is not a command.
    return text && (text[0] == ':' || text[0] == '/' || text[0] == ';') ? 1 : 0;
}

// Results, checked in this order: -3 for the output limit, -2 for a timeout, the exit status or -1
// after Ctrl+C, -1 when the command could not run, otherwise the exit status.
int command_dispatch_run_shell(CommandHost *host, const char *command) {
    if (!host || !command)
        return -1;
    ShellInterruptGuard interrupt;
    size_t shown = 0;
    bool stopped = false;
    int timed_out = 0;
    // Output goes out whole lines at a time (or in pieces of a few KB when a
    // line runs on), through the secret patterns: a credential a command
    // prints is not left on the screen.
    std::string pending;
    // Without all, writes up to and including the last newline: pending "ab\ncd" writes "ab\n" and
    // keeps "cd". Text with no newline waits until it reaches COMMAND_READ_OUTPUT_MAX bytes, then
    // goes out whole.
    auto flush = [&](bool all) {
        size_t cut = all ? pending.size() : pending.rfind('\n');
        if (cut == std::string::npos) {
            if (pending.size() < COMMAND_READ_OUTPUT_MAX)
                return;
            cut = pending.size();
        } else if (!all) {
            ++cut;
        }
        // Reached on the final flush when nothing is pending.
        if (cut == 0)
            return;
        std::string_view part(pending.data(), cut);
        std::optional<std::string> redacted = redact_sensitive_text(part);
        write_terminal(host->out, redacted ? std::string_view(*redacted) : part);
        pending.erase(0, cut);
    };
    std::string shell = host_shell(host);
    int rc = process_run(shell.c_str(), {shell, "-c", command},
                         run_options(host, host->shell_timeout_seconds, &g_shell_interrupt),
                         [&](std::string_view chunk) {
                             // shown never exceeds the cap, so room cannot wrap: with a cap of
                             // 100, shown 90 and a chunk of 20, 10 bytes are kept and the command
                             // is stopped.
                             size_t room = COMMAND_SHELL_OUTPUT_MAX - shown;
                             size_t take = std::min(room, chunk.size());
                             pending.append(chunk.substr(0, take));
                             shown += take;
                             flush(false);
                             // A command that floods the terminal is stopped
                             // rather than left printing unseen.
                             stopped = chunk.size() > room;
                             return stopped ? -1 : 0;
                         },
                         &timed_out);
    // Writes a last line that had no newline.
    flush(true);
    if (stopped) {
        write_terminal(host->out, "\n[Output limit of " + std::to_string(COMMAND_SHELL_OUTPUT_MAX) +
                                      " bytes reached; command stopped]\n");
        return -3;
    }
    if (timed_out) {
        write_terminal(host->out, "\n[Command timed out after " + std::to_string(host->shell_timeout_seconds) +
                                      " seconds]\n");
        return -2;
    }
    if (g_shell_interrupt.load()) {
        write_terminal(host->out, "\n[Interrupted]\n");
        // An interrupted command that still exited with 0 returns -1, so callers do not take it
        // for success.
        return rc == 0 ? -1 : rc;
    }
    if (rc < 0) {
        write_terminal(host->out, "\n[Failed to run command]\n");
        return -1;
    }
    if (rc != 0)
        write_terminal(host->out, "\nshell returned " + std::to_string(rc) + "\n");
    return rc;
}

namespace {

// /help asked for the overlay: it opens once the command is done.
void open_help_after(CommandHost *host, const CommandCall &call) {
    if (call.open_help && host->out.show_help && host->out.show_help(host->out.user) != 0)
        commands_error(&host->out, "The help overlay does not fit on this screen: make the terminal larger");
}

}  // namespace

int command_dispatch_vim(CommandHost *host, const char *command) {
    if (!host || !command)
        return 0;
    std::string_view cmd = trim_end(command);
    // 1 becomes DISPATCH_END_SESSION in command_dispatch_submit.
    if (cmd == "q" || cmd == "quit" || cmd == "wq" || cmd == "q!")
        return 1;
    if (cmd == "clear")
        return vim_clear(host);
    if (cmd == "help") {
        // :help runs the registry's /help with a call of its own, then opens the overlay if that
        // call asked for it.
        CommandCall call;
        call.state = host->state;
        call.out = &host->out;
        call.registry = host->registry;
        commands_execute(host->registry, &call, "/help", nullptr);
        open_help_after(host, call);
        return 0;
    }
    if (!cmd.empty() && cmd[0] == '!')
        return vim_shell(host, cmd.substr(1));
    // substr clamps to the string's length, so shorter input simply fails to match.
    if (cmd.substr(0, 4) == "re !")
        return vim_read(host, cmd.substr(4));
    if (cmd == "vim")
        return vim_editor(host, {"vim"}, "Executing: vim");
    if (cmd == "git")
        return vim_git(host);
    commands_error(&host->out, "Unknown vim command: " + std::string(cmd));
    return 0;
}

int command_dispatch_submit(CommandHost *host, const char *line, std::string *start_turn) {
    if (start_turn)
        start_turn->clear();
    if (!host || !command_dispatch_is_command(line))
        return DISPATCH_CONTINUE;
    // The masked form is the only one that reaches the screen and the log.
    std::string masked = commands_mask_secrets(line);
    if (line[0] == ':') {
        add_line(host->out, tui_icon_command(), masked, 7);
        int rc = command_dispatch_vim(host, line + 1);
        // 1 ends the session, -1 keeps the input line, any other value continues.
        return rc == 1 ? DISPATCH_END_SESSION : rc == -1 ? DISPATCH_KEEP_INPUT : DISPATCH_CONTINUE;
    }
    LOG_INFO("[Commands] Running %s", masked.c_str());
    // ";" is rewritten as "/" so the registry sees one form; the name runs to the first blank, so
    // ";help me" looks up "help".
    std::string text = line;
    text[0] = '/';
    size_t end = 1;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    std::string_view name = std::string_view(text).substr(1, end - 1);
    const CommandDefinition *def = commands_lookup(host->registry, name);
    if (!def) {
        // The echoed name is cut to COMMAND_NAME_MAX characters.
        std::string shown(name.substr(0, COMMAND_NAME_MAX));
        commands_error(&host->out, "Unknown command: /" + shown + " (type /help for available commands)");
        return DISPATCH_CONTINUE;
    }
    CommandCall call;
    call.state = host->state;
    call.out = &host->out;
    call.registry = host->registry;
    int rc;
    // A command that needs the terminal gets it through suspend and resume; any other runs with
    // stdout and stderr silenced so its prints cannot overwrite the screen.
    if (def->needs_terminal) {
        if (host->out.suspend && host->out.suspend(host->out.user) != 0) {
            commands_error(&host->out, "Failed to suspend TUI for command");
            return DISPATCH_CONTINUE;
        }
        rc = commands_execute(host->registry, &call, text.c_str(), nullptr);
        if (host->out.resume && host->out.resume(host->out.user) != 0)
            commands_error(&host->out, "Failed to resume TUI after command");
    } else {
        {
            StdioSilence quiet;
            rc = commands_execute(host->registry, &call, text.c_str(), nullptr);
        }
        // What the command drew while the terminal was silenced went
        // nowhere, though curses counts it as shown: the next refresh paints
        // the whole screen again.
        if (!isendwin())
            clearok(curscr, TRUE);
    }
    // An exit request ends the session before any clearing, help or new turn is handled.
    if (rc == COMMAND_EXIT)
        return DISPATCH_END_SESSION;
    if (call.cleared && host->out.clear_view)
        host->out.clear_view(host->out.user);
    open_help_after(host, call);
    // Text a command asks to send is shown as the user's line and handed back to the caller
    // through start_turn.
    if (!call.start_turn.empty()) {
        add_line(host->out, tui_icon_user(), call.start_turn, 3);
        if (start_turn)
            *start_turn = call.start_turn;
    }
    return DISPATCH_CONTINUE;
}

void command_dispatch_output_for_tui(TuiCommandTarget *target, CommandOutput *out) {
    if (!out)
        return;
    *out = CommandOutput{};
    out->user = target;
    out->add_line = tui_out_add_line;
    out->set_status = tui_out_set_status;
    out->clear_view = tui_out_clear_view;
    out->suspend = tui_out_suspend;
    out->resume = tui_out_resume;
    out->set_input = tui_out_set_input;
    out->get_vim_fugitive = tui_out_get_fugitive;
    out->set_vim_fugitive = tui_out_set_fugitive;
    out->show_help = tui_out_show_help;
    out->theme_applied = tui_out_theme_applied;
}
