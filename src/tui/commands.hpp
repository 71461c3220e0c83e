#pragma once
// The slash commands typed into the input line: one table row per command
// (name, usage, help line, argument rule, handler), the registry that holds
// the rows in help order, the line parser that picks a row, and the handlers
// themselves. Handlers never draw: they speak to the screen through
// CommandOutput, which the interface fills and a test fills with recorders.

#include <string>
#include <string_view>
#include <vector>

struct ConversationState;

// What a command may do to the screen. Every member may be nullptr: a line or
// status with nowhere to go is only logged; an unset suspend/resume means
// there is no terminal to hand over; an unset busy means "idle".
struct CommandOutput {
    void *user = nullptr;
    // A line in the conversation view (colour types as the view uses them).
    void (*add_line)(void *user, const char *prefix, const char *text, int color_type) = nullptr;
    // The status line's text ("" empties it).
    void (*set_status)(void *user, const char *text) = nullptr;
    // Empties the view and shows the start-up banner again.
    void (*clear_view)(void *user) = nullptr;
    // Hand the terminal to a child program and take it back; 0 or -1.
    int (*suspend)(void *user) = nullptr;
    int (*resume)(void *user) = nullptr;
    // Non-zero while a model turn runs or waits in the queue: commands that
    // change the conversation are refused then.
    int (*busy)(void *user) = nullptr;
    // Replaces the text of the input line; 0 or -1.
    int (*set_input)(void *user, const char *text) = nullptr;
    // Text for the terminal while it is handed over; unset: standard output.
    void (*write_terminal)(void *user, std::string_view text) = nullptr;
    // One line typed on the handed-over terminal (without its line end);
    // 0, or -1 at end of input. Unset: standard input.
    int (*read_line)(void *user, std::string *line) = nullptr;
    // The vim-fugitive probe's answer (-1 unknown, 0 no, 1 yes) and storing
    // one found synchronously.
    int (*get_vim_fugitive)(void *user) = nullptr;
    void (*set_vim_fugitive)(void *user, int available) = nullptr;
    // Opens the help overlay over the interface; 0 or -1. Unset: /help
    // lists the commands into the view instead.
    int (*show_help)(void *user) = nullptr;
    // The /config command's setting change, owned by the layer that owns the
    // settings file; 0 or -1 with *status saying what happened. Unset: /config
    // says it is not available.
    int (*config_apply)(ConversationState *state, const char *setting, const char *value,
                        std::string *status) = nullptr;
    // After /themes loaded a new theme: the interface builds its colour
    // pairs again and draws every entry anew, since cached drawings carry
    // the old theme.
    void (*theme_applied)(void *user) = nullptr;
};

struct CommandRegistry;

// One command run: what the handler works on, and what it leaves for the
// dispatcher.
struct CommandCall {
    ConversationState *state = nullptr;
    const CommandOutput *out = nullptr;
    const CommandRegistry *registry = nullptr;
    // Set by a handler that appended a user message which should start a
    // turn (the goal text of /goal); the dispatcher shows and submits it.
    std::string start_turn;
    // Set by /clear: the dispatcher empties the view and shows the banner.
    bool cleared = false;
    // Set by /help with an interface to draw on: the dispatcher opens the
    // help overlay once the command is done.
    bool open_help = false;
};

// Handler results.
enum { COMMAND_OK = 0, COMMAND_FAILED = -1, COMMAND_EXIT = -2 };

using CommandHandler = int (*)(CommandCall *call, const char *args);
// Candidates for the argument being typed (input line, cursor byte offset).
using CommandCompleter = std::vector<std::string> (*)(const char *input, int cursor);

// What a command accepts after its name.
enum CommandArgs {
    COMMAND_ARGS_NONE = 0,      // extra words are refused with the usage
    COMMAND_ARGS_OPTIONAL = 1,  // any text, also none
    COMMAND_ARGS_REQUIRED = 2,  // blanks only are refused with the usage
};

struct CommandDefinition {
    const char *name;         // the word after "/", compared exactly
    const char *usage;        // shown in help lists and usage errors
    const char *description;  // one line of help
    CommandHandler handler;
    CommandCompleter completer;  // nullptr: no argument completion
    int needs_terminal;          // 1: the interface is suspended around the handler
    CommandArgs args;
    // 1: the command changes the conversation, so it is refused while a
    // turn runs (the worker holds the conversation then).
    int changes_conversation;
};

inline constexpr int COMMAND_REGISTRY_MAX = 32;
inline constexpr size_t COMMAND_NAME_MAX = 63;

struct CommandRegistry {
    const CommandDefinition *defs[COMMAND_REGISTRY_MAX] = {};
    int count = 0;
};

// Fills the registry with the built-in commands in help order.
void commands_init(CommandRegistry *registry);
// Appends a definition; 0, or -1 when the registry is full (logged) or an
// argument is missing.
int commands_register(CommandRegistry *registry, const CommandDefinition *def);
// The definition whose name is exactly name, or nullptr.
const CommandDefinition *commands_lookup(const CommandRegistry *registry, std::string_view name);
// Runs a "/name args" line: the handler's result (COMMAND_OK, COMMAND_FAILED,
// COMMAND_EXIT), or COMMAND_FAILED when the line does not begin with "/" or
// names no command (*matched stays nullptr then), when the arguments break
// the command's rule, or when it would change the conversation while a turn
// runs. matched may be nullptr. Suspending the terminal is the caller's job.
int commands_execute(const CommandRegistry *registry, CommandCall *call, const char *line,
                     const CommandDefinition **matched);
// Tab completion of a "/" line: the arguments' completer when the cursor is
// past the command word, else every command name with the typed prefix as "/name".
std::vector<std::string> commands_tab_completer(const CommandRegistry *registry, const char *input, int cursor);
// The directories matching the text after the first blank (a file-name
// pattern with "*" appended), each ending in "/", sorted.
std::vector<std::string> commands_dir_completer(const char *input, int cursor);

// The line as it may be kept in the history, the log or the screen: values
// typed for credentials ("/provider edit NAME key VALUE", headers, /config
// settings named like a key or token) become "***", and the rest goes through
// the secret patterns. Never fails: the text comes back unchanged only when
// it holds nothing to mask.
std::string commands_mask_secrets(std::string_view line);

// Writes the conversation as Markdown to path (secrets masked), replacing
// the file; 0, or -1 when it cannot be written.
int commands_write_dump(ConversationState *state, const char *path);

// Where a program's name resolves on PATH, or empty when it is not there.
std::string commands_find_program(const char *name);
// Runs a program that owns the terminal (vim) and waits for it: standard
// input and output stay the terminal's, Ctrl+C goes to the program only. The
// exit status, 128 + signal number, or -1 when it could not start.
int commands_run_on_terminal(const std::vector<std::string> &argv);

// Messages of a command: a line on screen and a line in the log.
void commands_status(const CommandOutput *out, const std::string &text);
void commands_error(const CommandOutput *out, const std::string &text);
