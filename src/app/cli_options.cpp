#include "app/cli_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace {

using Args = std::vector<std::string_view>;

// Index of the first argument (after the program name) equal to one of names, or -1.
int find_option(const Args &args, std::initializer_list<std::string_view> names) {
    for (size_t i = 1; i < args.size(); i++)
        for (std::string_view n : names)
            if (args[i] == n)
                return (int)i;
    return -1;
}

// The value after option i when one exists and does not look like an option.
const char *optional_value(const Args &args, char **argv, int i) {
    if (i < 0 || (size_t)i + 1 >= args.size())
        return nullptr;
    if (args[i + 1].starts_with("-"))
        return nullptr;
    return argv[i + 1];
}

// The web port argument counts only when it is a whole number from 1 to 65535.
int parse_port(const char *text) {
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 65535)
        return 0;
    return (int)v;
}

// "-l N": a negative number counts as 0, a non-numeric value parses as 0.
int parse_list_limit(const char *text) {
    if (!text)
        return 10;
    long v = strtol(text, nullptr, 10);
    if (v < 0)
        return 0;
    return v > 2147483647L ? 2147483647 : (int)v;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

// The options that take the next argument as their value, whatever it looks like.
bool takes_value(std::string_view s) { return is_one_of(s, {"-p", "--provider", "--model", "-m", "--sqlite-queue"}); }

std::string usage_hint(const char *prog) { return std::string("Try '") + prog + " --help' for usage information.\n"; }

void parse_single_command(const Args &args, CliOptions *o) {
    if (args.size() != 2)
        return;
    if (args[1] == "--version")
        o->command = CLI_COMMAND_VERSION;
    else if (args[1] == "--doctor")
        o->command = CLI_COMMAND_DOCTOR;
    else if (args[1] == "-h" || args[1] == "--help")
        o->command = CLI_COMMAND_HELP;
}

void parse_model_and_provider(const Args &args, char **argv, CliOptions *o) {
    int i = find_option(args, {"-m", "--model"});
    if (i > 0) {
        if ((size_t)i + 1 >= args.size()) {
            o->option_error.text = "Error: --model requires a model name\n"
                                   "Example: vornix --model gpt-5.4 \"your prompt\"\n";
            return;
        }
        o->model = argv[i + 1];
    }
    i = find_option(args, {"-p", "--provider"});
    if (i > 0) {
        if ((size_t)i + 1 >= args.size()) {
            o->option_error.text = "Error: --provider/-p flag requires a provider name\n";
            return;
        }
        o->provider = argv[i + 1];
    }
}

void parse_commands(const Args &args, char **argv, CliOptions *o) {
    for (size_t a = 1; a < args.size() && !o->dump_format; a++) {
        if (args[a] == "-d" || args[a] == "--dump-conversation")
            o->dump_format = "default";
        else if (args[a] == "-dj" || args[a] == "--dump-json")
            o->dump_format = "json";
        else if (args[a] == "-dm" || args[a] == "--dump-md")
            o->dump_format = "markdown";
        if (o->dump_format)
            o->dump_id = optional_value(args, argv, (int)a);
    }
    for (size_t a = 1; a < args.size(); a++) {
        if (args[a] == "--setup-providers")
            o->setup_providers = true;
        else if (args[a] == "--list-models")
            o->list_models = true;
        else if ((args[a] == "--provider-type" || args[a] == "--api-base") && a + 1 < args.size())
            a++;  // the value is consumed, even when it looks like an option
    }
}

// Each mode option is found by its own pass over the whole line.
void parse_mode_options(const Args &args, char **argv, CliOptions *o) {
    int i = find_option(args, {"-r", "--resume"});
    if (i > 0) {
        o->resume = true;
        o->resume_id = optional_value(args, argv, i);
    }
    i = find_option(args, {"-l", "--list-sessions"});
    if (i > 0) {
        o->list_sessions = true;
        o->list_limit = parse_list_limit(optional_value(args, argv, i));
    }
    o->auto_compact_flag = find_option(args, {"--auto-compact"}) > 0;
    o->perpetual_flag = find_option(args, {"--perpetual"}) > 0;
    i = find_option(args, {"--sqlite-queue"});
    if (i > 0) {
        if ((size_t)i + 1 >= args.size()) {
            o->mode_error.text = "Error: --sqlite-queue flag requires a database path\n";
            return;
        }
        o->queue_path = argv[i + 1];
    }
    for (size_t a = 1; a < args.size(); a++) {
        if (args[a] == "--web-server" && !o->web) {
            o->web = true;
            o->web_port = parse_port(optional_value(args, argv, (int)a));
        } else if (args[a] == "--web-bind" && !o->web_bind) {
            if (a + 1 < args.size())
                o->web_bind = argv[a + 1];
        } else if (args[a] == "--web-ui-dir" && !o->web_ui_dir) {
            if (a + 1 >= args.size() || args[a + 1].empty()) {
                o->mode_error.text = "Error: --web-ui-dir requires a directory path\n";
                return;
            }
            o->web_ui_dir = argv[a + 1];
        }
    }
}

// `-r [ID] "PROMPT"` continues the stored session with one more turn: the
// prompt is the first word that is neither an option nor an option's value.
void parse_resume_prompt(const Args &args, char **argv, CliOptions *o) {
    for (size_t a = 1; a < args.size(); a++) {
        std::string_view s = args[a];
        if (takes_value(s)) {
            a++;
            continue;
        }
        // The id is skipped only where it was taken from (the same argument,
        // not merely the same text).
        if ((s == "-r" || s == "--resume") && o->resume_id && a + 1 < args.size() && argv[a + 1] == o->resume_id) {
            a++;
            continue;
        }
        if (s.starts_with("-"))
            continue;
        o->prompt = argv[a];
        return;
    }
}

// Names what was wrong with a line that has too many arguments: the first
// option no pass knows, else the first word that is neither an option nor an
// option's value.
std::string surplus_message(const Args &args, char **argv) {
    const char *unknown = nullptr, *stray = nullptr;
    for (size_t a = 1; a < args.size(); a++) {
        std::string_view s = args[a];
        if (is_one_of(s, {"-p", "--provider", "-m", "--model", "--sqlite-queue", "--web-bind", "--web-ui-dir",
                          "--provider-type", "--api-base"})) {
            a++;
            continue;
        }
        if (is_one_of(s, {"--perpetual", "--auto-compact", "-h", "--help", "--version", "--doctor"}))
            continue;
        if (s.starts_with("-")) {
            unknown = argv[a];
            break;
        }
        if (!stray)
            stray = argv[a];
    }
    if (unknown)
        return std::string("Unknown option: ") + unknown + "\n";
    if (stray)
        return std::string("Unexpected argument: ") + stray + "\n";
    return {};
}

// Without -r the line is a prompt when exactly one argument is left once the
// options with their values are counted out; more than one is a usage error.
void parse_prompt(const Args &args, char **argv, CliOptions *o) {
    int remaining = (int)args.size();
    if (o->provider)
        remaining -= 2;
    if (o->model)
        remaining -= 2;
    if (o->queue_path)
        remaining -= 2;
    if (o->perpetual_flag)
        remaining -= 1;
    if (o->auto_compact_flag)
        remaining -= 1;
    if (remaining > 2) {
        o->usage_error.text = surplus_message(args, argv) + usage_hint(o->prog);
        o->usage_error.on_stdout = true;
        return;
    }
    if (remaining != 2)
        return;
    for (size_t a = 1; a < args.size(); a++) {
        std::string_view s = args[a];
        if (takes_value(s)) {
            a++;
            continue;
        }
        if (s == "--perpetual" || s == "--auto-compact")
            continue;
        o->prompt = argv[a];
        break;
    }
    if (o->prompt && strncmp(o->prompt, "--", 2) == 0) {
        o->usage_error.text = std::string("Unknown option: ") + o->prompt + "\n" + usage_hint(o->prog);
        o->usage_error.on_stdout = true;
        o->prompt = nullptr;
    }
}

}  // namespace

CliOptions cli_options_parse(int argc, char **argv) {
    CliOptions o;
    if (argc > 0 && argv && argv[0])
        o.prog = argv[0];
    if (argc < 1 || !argv)
        return o;
    Args args(argv, argv + argc);
    parse_single_command(args, &o);
    parse_model_and_provider(args, argv, &o);
    if (!o.option_error.text.empty())
        return o;
    parse_commands(args, argv, &o);
    parse_mode_options(args, argv, &o);
    if (!o.mode_error.text.empty())
        return o;
    if (o.resume)
        parse_resume_prompt(args, argv, &o);
    else
        parse_prompt(args, argv, &o);
    return o;
}
