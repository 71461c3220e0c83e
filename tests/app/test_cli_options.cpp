// The command line read into its record: a table of argument vectors and
// what each must give, the error texts exactly as the program prints them.

#include "app/cli_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Parses args (the program name first) from writable copies, as main gets them.
struct Parsed {
    // Owns the argument text; argv below holds pointers into these strings' buffers. storage is
    // declared first, filled once by the constructor and never resized afterwards, which keeps
    // those pointers valid for the life of the object.
    std::vector<std::string> storage;
    std::vector<char *> argv;
    CliOptions opts;
    explicit Parsed(std::vector<std::string> args) : storage(std::move(args)) {
        for (std::string &a : storage)
            argv.push_back(a.data());
        // The closing null pointer mirrors main's argv, where argv[argc] is null. It is not
        // counted in the argc passed below.
        argv.push_back(nullptr);
        // argc is storage.size(), so for {"vx", "-h"} it is 2 while argv holds three entries.
        opts = cli_options_parse((int)storage.size(), argv.data());
    }
};

// Maps a null pointer to the text "(null)" so pointer fields can be compared as strings. Every
// "(null)" in the tables below therefore means the field is expected to be null.
std::string str(const char *s) { return s ? s : "(null)"; }

// This is the closing line of every usage error; the cases append it after their own message.
const std::string kHint = "Try 'vx --help' for usage information.\n";

TEST(CliOptions, SingleArgumentCommands) {
    struct Case {
        std::vector<std::string> args;
        CliCommand command;
    } cases[] = {
        {{"vx", "--version"}, CLI_COMMAND_VERSION},
        {{"vx", "-h"}, CLI_COMMAND_HELP},
        {{"vx", "--help"}, CLI_COMMAND_HELP},
        {{"vx", "--doctor"}, CLI_COMMAND_DOCTOR},
        {{"vx", "--help", "more"}, CLI_COMMAND_NONE},  // only when alone
        {{"vx", "-V"}, CLI_COMMAND_NONE},
        {{"vx"}, CLI_COMMAND_NONE},
    };
    // Each case also checks that prog is the first argument as given. With "--help" followed by
    // another word the command stays NONE, and the same vector reappears in the prompt test as a
    // usage error.
    for (const Case &c : cases) {
        Parsed p(c.args);
        EXPECT_EQ(p.opts.command, c.command) << c.args.back();
        EXPECT_EQ(str(p.opts.prog), "vx");
    }
    // No argument vector at all still gives a usable record.
    CliOptions empty = cli_options_parse(0, nullptr);
    // With argc of zero and no vector, prog falls back to "vornix", and the prompt and usage error
    // stay empty.
    EXPECT_EQ(str(empty.prog), "vornix");
    EXPECT_EQ(empty.prompt, nullptr);
    EXPECT_TRUE(empty.usage_error.text.empty());
}

// -m and -p consume the next argument even when it starts with a dash. Short and long forms fill
// the same fields, and the first -m wins over a later --model.
TEST(CliOptions, ModelAndProviderTakeTheNextArgumentWhateverItIs) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string model, provider, error;
    } cases[] = {
        {"short forms", {"vx", "-m", "gpt-x", "-p", "work"}, "gpt-x", "work", ""},
        {"long forms", {"vx", "--provider", "work", "--model", "gpt-x"}, "gpt-x", "work", ""},
        // "-p" is the model's value and also a provider option without a value.
        {"value that looks like an option", {"vx", "-m", "-p"}, "-p", "(null)",
         "Error: --provider/-p flag requires a provider name\n"},
        {"value taken even from an option", {"vx", "-m", "--perpetual", "hi"}, "--perpetual", "(null)", ""},
        {"first occurrence wins", {"vx", "-m", "a", "--model", "b"}, "a", "(null)", ""},
        {"model without name", {"vx", "hello", "-m"}, "(null)", "(null)",
         "Error: --model requires a model name\nExample: vornix --model gpt-5.4 \"your prompt\"\n"},
        {"provider without name", {"vx", "hello", "--provider"}, "(null)", "(null)",
         "Error: --provider/-p flag requires a provider name\n"},
        {"model error before provider error", {"vx", "-p", "-m"}, "(null)", "(null)",
         "Error: --model requires a model name\nExample: vornix --model gpt-5.4 \"your prompt\"\n"},
    };
    // When an option error is expected, the cases assert that no prompt was taken and no usage
    // error was raised, so the parse ends at the error. For {"vx", "-p", "-m"} only the model
    // message is recorded, and neither value is set.
    for (const Case &c : cases) {
        Parsed p(c.args);
        EXPECT_EQ(str(p.opts.model), c.model) << c.name;
        EXPECT_EQ(str(p.opts.provider), c.provider) << c.name;
        EXPECT_EQ(p.opts.option_error.text, c.error) << c.name;
        // In none of these cases is an option error marked for standard output.
        EXPECT_FALSE(p.opts.option_error.on_stdout) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(p.opts.prompt, nullptr) << c.name << ": nothing after the error is read";
            EXPECT_TRUE(p.opts.usage_error.text.empty()) << c.name;
        }
    }
}

TEST(CliOptions, DumpAndCatalogueCommands) {
    struct Case {
        std::vector<std::string> args;
        std::string format, id;
        bool setup, list_models;
    } cases[] = {
        {{"vx", "-d"}, "default", "(null)", false, false},
        {{"vx", "--dump-conversation", "ab12"}, "default", "ab12", false, false},
        {{"vx", "-dj", "-x"}, "json", "(null)", false, false},  // an option is not an id
        {{"vx", "--dump-md", "id1", "-dj", "id2"}, "markdown", "id1", false, false},
        {{"vx", "--setup-providers"}, "(null)", "(null)", true, false},
        {{"vx", "--list-models", "--provider-type", "openai"}, "(null)", "(null)", false, true},
        // The value of --api-base is consumed even when it reads like an option.
        {{"vx", "--api-base", "--setup-providers"}, "(null)", "(null)", false, false},
    };
    // The first dump option fixes both format and id: "--dump-md id1 -dj id2" keeps markdown and
    // id1. Unlike -m and -p, a dump option does not take "-x" as its id, so "-dj -x" leaves the id
    // null.
    for (const Case &c : cases) {
        Parsed p(c.args);
        EXPECT_EQ(str(p.opts.dump_format), c.format) << c.args[1];
        EXPECT_EQ(str(p.opts.dump_id), c.id) << c.args[1];
        EXPECT_EQ(p.opts.setup_providers, c.setup) << c.args[1];
        EXPECT_EQ(p.opts.list_models, c.list_models) << c.args[1];
    }
}

TEST(CliOptions, ModeOptions) {
    {
        Parsed p({"vx", "-r", "abc", "-l", "-3", "--auto-compact", "--perpetual"});
        EXPECT_TRUE(p.opts.resume);
        EXPECT_EQ(str(p.opts.resume_id), "abc");
        EXPECT_TRUE(p.opts.list_sessions);
        EXPECT_EQ(p.opts.list_limit, 10) << "-3 looks like an option, so the default stands";
        EXPECT_TRUE(p.opts.auto_compact_flag);
        EXPECT_TRUE(p.opts.perpetual_flag);
    }
    struct LimitCase {
        const char *value;
        int limit;
    } limits[] = {{"5", 5}, {"abc", 0}, {"99999999999", 2147483647}, {"0", 0}};
    // The limit is read as an integer. "abc" gives 0, "99999999999" is clamped to 2147483647 (the
    // largest int), and "0" stays 0 rather than falling back to the default of 10.
    for (const LimitCase &c : limits)
        EXPECT_EQ(Parsed({"vx", "--list-sessions", c.value}).opts.list_limit, c.limit) << c.value;
    // A -r followed by an option sets resume but leaves resume_id null.
    EXPECT_EQ(Parsed({"vx", "-r", "--auto-compact"}).opts.resume_id, nullptr);

    struct WebCase {
        std::vector<std::string> args;
        int port;
        std::string bind, ui_dir;
    } webs[] = {
        {{"vx", "--web-server"}, 0, "(null)", "(null)"},
        {{"vx", "--web-server", "9000", "--web-bind", "0.0.0.0"}, 9000, "0.0.0.0", "(null)"},
        {{"vx", "--web-server", "70000"}, 0, "(null)", "(null)"},
        {{"vx", "--web-server", "80x"}, 0, "(null)", "(null)"},
        {{"vx", "--web-server", "--web-ui-dir", "ui", "--web-ui-dir", ""}, 0, "(null)", "ui"},
    };
    // A port above 65535, or one with trailing characters, leaves web_port at 0 without any mode
    // error. A later empty --web-ui-dir keeps the earlier "ui" instead of failing, as it does when
    // it is the only one.
    for (const WebCase &c : webs) {
        Parsed p(c.args);
        EXPECT_TRUE(p.opts.web);
        EXPECT_EQ(p.opts.web_port, c.port) << c.args.back();
        EXPECT_EQ(str(p.opts.web_bind), c.bind) << c.args.back();
        EXPECT_EQ(str(p.opts.web_ui_dir), c.ui_dir) << c.args.back();
        EXPECT_TRUE(p.opts.mode_error.text.empty()) << c.args.back();
    }

    // The queue path is taken whatever it looks like, even with a leading dash.
    Parsed queue({"vx", "--sqlite-queue", "-weird.db"});
    EXPECT_EQ(str(queue.opts.queue_path), "-weird.db");
    struct ErrorCase {
        std::vector<std::string> args;
        std::string error;
    } errors[] = {
        {{"vx", "--sqlite-queue"}, "Error: --sqlite-queue flag requires a database path\n"},
        {{"vx", "--web-ui-dir"}, "Error: --web-ui-dir requires a directory path\n"},
        {{"vx", "--web-ui-dir", ""}, "Error: --web-ui-dir requires a directory path\n"},
        {{"vx", "--web-ui-dir", "", "--sqlite-queue"}, "Error: --sqlite-queue flag requires a database path\n"},
    };
    // A missing or empty value gives a mode error that is not marked for standard output. When an
    // empty --web-ui-dir is followed by a bare --sqlite-queue, the recorded text is the queue
    // message. The argument count is streamed to tell the cases apart.
    for (const ErrorCase &c : errors) {
        Parsed p(c.args);
        EXPECT_EQ(p.opts.mode_error.text, c.error) << c.args.size();
        EXPECT_FALSE(p.opts.mode_error.on_stdout);
    }
}

// What is left once the options and their values are counted out is the
// prompt; anything more is a usage error on standard output with the hint.
TEST(CliOptions, PromptAndUsageErrors) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string prompt;
        std::string usage;  // exact text, hint included
    } cases[] = {
        {"no arguments", {"vx"}, "(null)", ""},
        {"a prompt", {"vx", "hello world"}, "hello world", ""},
        {"single dash word is a prompt", {"vx", "-v"}, "-v", ""},
        {"options around the prompt", {"vx", "-m", "gpt", "--auto-compact", "hi", "--perpetual"}, "hi", ""},
        {"provider value is not the prompt", {"vx", "-p", "work", "hi"}, "hi", ""},
        {"only options", {"vx", "-m", "gpt", "--perpetual"}, "(null)", ""},
        {"unknown long option", {"vx", "--bogus"}, "(null)", "Unknown option: --bogus\n" + kHint},
        {"two words", {"vx", "one", "two"}, "(null)", "Unexpected argument: one\n" + kHint},
        {"unknown option named before a stray word", {"vx", "one", "--bad", "two"}, "(null)",
         "Unknown option: --bad\n" + kHint},
        {"help with a word", {"vx", "--help", "more"}, "(null)", "Unexpected argument: more\n" + kHint},
        {"web bind value is skipped", {"vx", "--web-bind", "x", "y"}, "(null)", "Unexpected argument: y\n" + kHint},
        {"options only, too many", {"vx", "--version", "--doctor"}, "(null)", kHint},
        {"resume continues with a prompt", {"vx", "-r", "abc", "go on"}, "go on", ""},
        {"resume id is not the prompt", {"vx", "--resume", "abc"}, "(null)", ""},
        {"resume takes the first word", {"vx", "-r", "-m", "gpt", "x", "y"}, "x", ""},
        {"resume is never a usage error", {"vx", "-r", "a", "b", "c", "--bogus"}, "b", ""},
    };
    // on_stdout is true exactly when a usage text is expected. With two bare words the first is
    // reported, and an unknown option is named ahead of stray words. Two single-argument commands
    // together give the hint alone, with no message line.
    for (const Case &c : cases) {
        Parsed p(c.args);
        // After a resume id, the first remaining word becomes the prompt, and later words or
        // unknown options raise no usage error. For example, "-r a b c --bogus" gives prompt "b".
        EXPECT_EQ(str(p.opts.prompt), c.prompt) << c.name;
        EXPECT_EQ(p.opts.usage_error.text, c.usage) << c.name;
        EXPECT_EQ(p.opts.usage_error.on_stdout, !c.usage.empty()) << c.name;
    }
    // The prompt points into the caller's vector, not at a copy.
    Parsed p({"vx", "hello"});
    // The pointer equality shows that the prompt points into argv's own storage, so it stays valid
    // only while the strings in that vector live.
    EXPECT_EQ(p.opts.prompt, p.argv[1]);
}

}  // namespace
