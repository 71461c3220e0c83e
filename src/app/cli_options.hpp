#pragma once
// The command line read into one record, and nothing else: no printing, no
// environment, no exit. The entry point acts on the record in its start-up
// order; the errors are the exact texts it prints, each found at the point
// of start-up that reports it.

#include <string>

// A command that answers when it is the only argument, before anything loads.
enum CliCommand {
    CLI_COMMAND_NONE = 0,
    CLI_COMMAND_VERSION,  // --version
    CLI_COMMAND_HELP,     // -h, --help
    CLI_COMMAND_DOCTOR,   // --doctor
};

// A message for the user: empty text means none.
struct CliError {
    std::string text;        // whole lines, each ending in a newline
    bool on_stdout = false;  // usage errors go to standard output, the rest to standard error
};

// Pointers point into the argv given to cli_options_parse.
struct CliOptions {
    const char *prog = "vornix";  // argv[0]
    CliCommand command = CLI_COMMAND_NONE;

    // -m/--model and -p/--provider, first occurrence; their value is the next
    // argument whatever it looks like.
    const char *model = nullptr;
    const char *provider = nullptr;
    // A model or provider option without its value; reported before the
    // configuration is read.
    CliError option_error;

    // -d/-dj/-dm and their long forms: the first one on the line wins.
    const char *dump_format = nullptr;  // "default", "json" or "markdown"
    const char *dump_id = nullptr;      // the session id after it, when one follows
    bool setup_providers = false;       // --setup-providers
    bool list_models = false;           // --list-models

    bool resume = false;  // -r/--resume [ID]
    const char *resume_id = nullptr;
    bool list_sessions = false;  // -l/--list-sessions [N]
    int list_limit = 10;
    bool auto_compact_flag = false;  // --auto-compact
    bool perpetual_flag = false;     // --perpetual
    const char *queue_path = nullptr;  // --sqlite-queue PATH
    bool web = false;                  // --web-server [PORT]
    int web_port = 0;                  // 0 when no valid port followed
    const char *web_bind = nullptr;    // --web-bind ADDR
    const char *web_ui_dir = nullptr;  // --web-ui-dir DIR
    // --sqlite-queue or --web-ui-dir without its value.
    CliError mode_error;

    // Outside queue mode (the queue database may also come from the
    // environment, which is not read here): the one-shot prompt, or the
    // message for arguments that fit no mode (with the usage hint).
    const char *prompt = nullptr;
    CliError usage_error;
};

// Reads argv[0..argc-1]. Never fails: what is wrong is in the error fields.
CliOptions cli_options_parse(int argc, char **argv);
