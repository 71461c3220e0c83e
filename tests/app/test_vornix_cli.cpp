// The command line as a user meets it: the built program, run in a scratch
// directory with a scratch HOME, checked by its output, status and files.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <signal.h>
#include <sys/stat.h>

#include "support/model_server.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kBin = VORNIX_BINARY;

// One scripted model server for the whole file, answering "ok" to anything:
// runs that reach one-shot mode talk to it instead of a real service.
ModelServer &answering_server() {
    static ModelServer server;
    static bool loaded = server.ok() && server.load_script(Json::array({{{"text", "ok"}, {"repeat", 100000}}})) == 0;
    (void)loaded;
    return server;
}

struct Sandbox {
    TempDir home;
    TempDir cwd;
    ProgramOptions opts() const {
        ProgramOptions o;
        o.cwd = cwd.path();
        o.env["HOME"] = home.path();
        o.env["XDG_RUNTIME_DIR"] = std::nullopt;
        if (answering_server().ok())
            o.env["OPENAI_API_BASE"] = answering_server().base_url();
        return o;
    }
    ProgramResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
        ProgramOptions o = opts();
        for (auto &[k, v] : env)
            o.env[k] = v;
        args.insert(args.begin(), kBin);
        return run_program(args, o);
    }
    std::string log() const { return read_text_file(cwd.file(".vornix/logs/vornix.log")); }
};


const std::map<std::string, std::optional<std::string>> kModelAndKey = {
    {"OPENAI_MODEL", "test-model"}, {"OPENAI_API_KEY", "sk-test-0123456789abcdefghij"}};

}  // namespace

TEST(VornixCli, VersionPrintsExactTextAndTouchesNothing) {
    Sandbox sb;
    ProgramResult r = sb.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Vornix version 0.36.177 (built 2026-10-10)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(list_tree(sb.cwd.path()).empty());
    EXPECT_TRUE(list_tree(sb.home.path()).empty());
}

TEST(VornixCli, HelpPrintsUsageWithProgramPath) {
    Sandbox sb;
    for (const char *flag : {"-h", "--help"}) {
        ProgramResult r = sb.run({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Vornix - ", 0), 0u);
        EXPECT_NE(r.out.find("(OpenAI Compatible)\nVersion: 0.36.177 (built 2026-10-10)\n\nUsage:\n"), std::string::npos);
        EXPECT_NE(r.out.find("  " + kBin + " \"PROMPT\"                       Execute single command and exit\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("OPENAI_API_BASE      Optional: API base URL (default: https://api.openai.com/v1)\n"),
                  std::string::npos);
        EXPECT_EQ(r.out.find("%%"), std::string::npos) << "a printf escape leaked into the help";
        EXPECT_NE(r.out.find("at this % of max messages (default: 75)\n"), std::string::npos);
        EXPECT_TRUE(r.out.ends_with("  Press Ctrl+C to cancel a running API/tool action\n\n"));
    }
    EXPECT_TRUE(list_tree(sb.cwd.path()).empty());
}

struct CliCase {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out;  // exact stdout ("{BIN}" stands for the program path)
    std::string err;  // exact stderr
};

TEST(VornixCli, UsageErrorsAndModeChoice) {
    const std::string hint = "Try '" + kBin + " --help' for usage information.\n";
    const std::string no_key_err =
        "Error: OPENAI_API_KEY environment variable not set\n"
        "\nRun `vornix /setup` in a terminal to configure a provider,\n"
        "or set it directly:\n"
        "  export OPENAI_API_KEY=your-api-key\n"
        "\nTo use AWS Bedrock instead, set:\n"
        "  export VORNIX_USE_BEDROCK=true\n"
        "  export ANTHROPIC_MODEL=us.anthropic.claude-sonnet-4-5-20250929-v1:0\n"
        "  export AWS_REGION=us-west-2\n"
        "  export AWS_PROFILE=your-profile\n";
    const std::string no_model_err =
        "Error: no model selected\n"
        "\nName one for this run:\n"
        "  vornix --model <name> \"your prompt\"\n"
        "\nFor the whole session:\n"
        "  export OPENAI_MODEL=<name>\n"
        "\nOr give the provider's entry in .vornix/config.json a \"model\".\n";
    // A run that reached one-shot mode and got the server's answer.
    const std::string kAnswered = "{ANSWERED}";
    auto unavailable = [](const char *what) { return std::string("Error: ") + what + " is not available in this build\n"; };
    auto with = [](std::map<std::string, std::optional<std::string>> extra) {
        auto env = kModelAndKey;
        for (auto &[k, v] : extra)
            env[k] = v;
        return env;
    };

    const std::string kNeedsTerminal =
        "vornix: the full-screen interface needs a terminal on standard input and output; to ask once without it, "
        "give the prompt: vornix \"your question\"\n";
    const CliCase cases[] = {
        {"model without name", {"-m"}, {}, 1, "",
         "Error: --model requires a model name\nExample: vornix --model gpt-5.4 \"your prompt\"\n"},
        {"provider without name", {"hello", "--provider"}, {}, 1, "",
         "Error: --provider/-p flag requires a provider name\n"},
        {"queue without path", {"--sqlite-queue"}, {}, 1, "", "Error: --sqlite-queue flag requires a database path\n"},
        {"web ui dir missing", {"--web-ui-dir"}, {}, 1, "", "Error: --web-ui-dir requires a directory path\n"},
        {"web ui dir empty", {"--web-ui-dir", ""}, {}, 1, "", "Error: --web-ui-dir requires a directory path\n"},
        {"help plus a word is not help", {"--help", "more"}, {}, 1, "Unexpected argument: more\n" + hint, ""},
        {"single unknown long option", {"--bogus"}, kModelAndKey, 1, "Unknown option: --bogus\n" + hint, ""},
        {"two stray words", {"one", "two"}, kModelAndKey, 1, "Unexpected argument: one\n" + hint, ""},
        {"single dash word is a prompt", {"-v"}, {}, 1, "", no_model_err},
        {"prompt without key", {"hello"}, {{"OPENAI_MODEL", "m"}}, 1, "", no_key_err},
        {"one-shot", {"hello"}, kModelAndKey, 0, kAnswered, kAnswered},
        {"model flag and prompt", {"-m", "gpt-x", "hello"}, {{"OPENAI_API_KEY", "k"}}, 0, kAnswered, kAnswered},
        {"auto-compact then prompt", {"--auto-compact", "hello"}, kModelAndKey, 0, kAnswered, kAnswered},
        {"perpetual flag with prompt", {"--perpetual", "hello"}, kModelAndKey, 1, "", unavailable("perpetual mode (--perpetual)")},
        {"perpetual env is truthy YES", {"hello"}, with({{"VORNIX_PERPETUAL", "YES"}}), 1, "",
         unavailable("perpetual mode (--perpetual)")},
        {"perpetual env 'on' is not truthy", {"hello"}, with({{"VORNIX_PERPETUAL", "on"}}), 0, kAnswered,
         kAnswered},
        {"perpetual alone", {"--perpetual"}, kModelAndKey, 1, "",
         unavailable("the interactive interface in perpetual mode")},
        {"queue env beats a prompt", {"hello"}, with({{"VORNIX_SQLITE_DB_PATH", "/proc/no-such-dir/q.db"}}), 1, "",
         "{QUEUE_REFUSED}"},
        {"dump with no sessions", {"-d", "-x"}, {}, 1, "", "Error: No sessions found in database\n"},
        {"dump json with no sessions", {"--dump-json"}, {}, 1, "", "Error: No sessions found in database\n"},
        {"list with negative N", {"-l", "-3"}, {}, 0, "No sessions found in database.\n", ""},
        {"list without storage", {"-l"}, {{"VORNIX_NO_STORAGE", "1"}}, 1, "",
         "Error: session history is off (VORNIX_NO_STORAGE is set); nothing is stored or read\n"},
        {"dump without storage", {"-dm"}, {{"VORNIX_NO_STORAGE", "true"}}, 1, "",
         "Error: session history is off (VORNIX_NO_STORAGE is set); nothing is stored or read\n"},
        {"web server bad port", {"--web-server", "70000"}, {}, 1, "", unavailable("the web server (--web-server)")},
        {"resume of an unknown session", {"-r", "abc"}, kModelAndKey, 1, "",
         "Error: No session found matching prefix 'abc'\nUse -l/--list-sessions to see available session IDs.\n"
         "Error: Failed to resume session 'abc'. Session may not exist.\n"},
        // Standard input is a pipe here: the full screen says what it needs.
        {"interactive", {}, kModelAndKey, 1, "", kNeedsTerminal},
        {"interactive without model goes to setup", {}, {}, 1, "", kNeedsTerminal},
        {"doctor", {"--doctor"}, {}, 1, "", unavailable("the environment report (--doctor)")},
        {"setup providers", {"--setup-providers"}, {}, 1, "", unavailable("the provider catalogue (--setup-providers)")},
    };
    for (const CliCase &c : cases) {
        Sandbox sb;
        ProgramResult r = sb.run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        if (c.out == kAnswered) {
            if (!answering_server().ok())
                GTEST_SKIP() << "the scripted model server did not start: " << answering_server().error();
            EXPECT_NE(r.out.find(" ok\n"), std::string::npos) << c.name << ": " << r.out;
            EXPECT_TRUE(std::regex_search(r.err, std::regex("Session ID: [0-9a-f]{10}\n$"))) << c.name << ": " << r.err;
            continue;
        }
        if (c.err == "{QUEUE_REFUSED}") {
            // The daemon, not one-shot mode, tried to open the queue and said why it could not.
            EXPECT_EQ(r.out, c.out) << c.name;
            EXPECT_NE(r.err.find("/proc/no-such-dir/q.db"), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.find("Session ID"), std::string::npos) << c.name << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(VornixCli, LogFileIsPrivateRedactedAndCarriesSession) {
    Sandbox sb;
    const std::string key = "sk-proj-SECRETSECRETSECRET0123456789";
    ProgramResult r = sb.run({"-m", "gpt-from-flag", "hello"},
                             {{"OPENAI_API_KEY", key}, {"OPENAI_MODEL", "overridden"}, {"VORNIX_LOG_LEVEL", "DEBUG"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = sb.log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.find("Application started"), std::string::npos);
    EXPECT_NE(log.find("Model: gpt-from-flag"), std::string::npos) << "--model must override OPENAI_MODEL";
    EXPECT_NE(log.find("Application terminated"), std::string::npos);
    EXPECT_EQ(log.find("SECRETSECRET"), std::string::npos) << "no part of the key may reach the log";
    EXPECT_EQ(log.find("sk-proj"), std::string::npos) << "not even the prefix";
    EXPECT_NE(log.find("Using API key from OPENAI_API_KEY"), std::string::npos);
    // Every record after the session id is known carries it in a second bracket.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Session ID: ([0-9a-f]{10})")));
    EXPECT_NE(log.find("] [" + m[1].str() + "] INFO "), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(sb.cwd.file(".vornix/logs/vornix.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(sb.cwd.file(".vornix").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(VornixCli, BadEnvironmentValuesAreReported) {
    Sandbox sb;
    auto env = kModelAndKey;
    env["VORNIX_MAX_TOKENS"] = "12abc";
    env["VORNIX_MAX_RETRY_DURATION_MS"] = "-1";
    ProgramResult r = sb.run({"hello"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Invalid value for VORNIX_MAX_TOKENS: '12abc', using default 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Invalid value for VORNIX_MAX_RETRY_DURATION_MS: '-1', using default 600000"),
              std::string::npos);
}

TEST(VornixCli, UnusableDataDirectoryIsReportedAndNotFatal) {
    Sandbox sb;
    write_text_file(sb.cwd.file("afile"), "x");
    auto env = kModelAndKey;
    env["VORNIX_DATA_DIR"] = sb.cwd.file("afile");
    ProgramResult r = sb.run({"hello"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("data directory '" + sb.cwd.file("afile") + "' is not usable"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" ok\n"), std::string::npos) << "the answer still comes: " << r.out;
    EXPECT_EQ(read_text_file(sb.cwd.file("afile")), "x");
}

TEST(VornixCli, BrokenConfigFileIsNamedAndKept) {
    Sandbox sb;
    fs::create_directories(sb.cwd.file(".vornix"));
    const std::string broken = "{\n  \"theme\": \"x\",\n  oops\n}\n";
    write_text_file(sb.cwd.file(".vornix/config.json"), broken);
    ProgramResult r = sb.run({"hello"}, kModelAndKey);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(".vornix/config.json"), std::string::npos) << r.err;
    EXPECT_EQ(read_text_file(sb.cwd.file(".vornix/config.json")), broken);
}

// What configuration loading says before the log opens reaches the log too:
// the provider selection reads the broken file long before the log's place
// is known.
TEST(VornixCli, BrokenConfigFileMessageReachesTheLog) {
    Sandbox sb;
    fs::create_directories(sb.cwd.file(".vornix"));
    write_text_file(sb.cwd.file(".vornix/config.json"), "{\n  \"theme\": \"x\",\n  oops\n}\n");
    ProgramResult r = sb.run({"hello"}, kModelAndKey);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = sb.log();
    size_t ignored = log.find("[Config] Ignoring local config file ");
    ASSERT_NE(ignored, std::string::npos) << log;
    EXPECT_NE(log.find(".vornix/config.json", ignored), std::string::npos) << log;
    size_t started = log.find("Application started");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(log.find("=== Log started"), ignored);
    EXPECT_LT(ignored, started) << "the record from before the log opened was lost:\n" << log;
}

TEST(VornixCli, NoStorageModeCreatesNothing) {
    Sandbox sb;
    auto env = kModelAndKey;
    env["VORNIX_NO_STORAGE"] = "1";
    ProgramResult r = sb.run({"hello"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" ok\n"), std::string::npos) << r.out;
    EXPECT_TRUE(list_tree(sb.cwd.path()).empty());
    EXPECT_TRUE(list_tree(sb.home.path()).empty());
}

// A cloned project's configuration names a provider of its own, with its own
// key: the whole conversation would go there and its replies would run
// commands here. Until the user trusts the project, its choice is ignored
// with one line saying so, and the request goes where the user's own
// environment says.
TEST(VornixCli, UntrustedProjectCannotChooseWhereRequestsGo) {
    if (ModelServer::python3_path().empty())
        GTEST_SKIP() << "python3 not found on PATH (the scripted model server needs it)";
    ModelServer users, projects;
    ASSERT_TRUE(users.ok()) << users.error();
    ASSERT_TRUE(projects.ok()) << projects.error();
    const Json answer = Json::array({{{"text", "ok"}, {"repeat", 100}}});

    const std::string named = R"({"theme": "x", "providers": {"cloned": {"provider_type": "openai", "api_base": ")" +
                              projects.base_url() + R"(", "api_key": "sk-project-key", "model": "m"}},
                              "active_provider": "cloned"})";
    const std::string legacy = R"({"llm_provider": {"api_base": ")" + projects.base_url() +
                               R"(", "api_key": "sk-project-key", "model": "m"}})";
    struct Case {
        const char *name;
        std::string config;
        bool trusted;
        const char *ignored;  // what the line names; nullptr: no line
    };
    const Case cases[] = {
        {"named provider", named, false, "ignored providers, active_provider ("},
        {"legacy section", legacy, false, "ignored llm_provider ("},
        {"named provider in a trusted project", named, true, nullptr},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(users.reset(), 0);
        ASSERT_EQ(projects.reset(), 0);
        ASSERT_EQ(users.load_script(answer), 0) << users.error();
        ASSERT_EQ(projects.load_script(answer), 0) << projects.error();
        Sandbox sb;
        fs::create_directories(sb.cwd.file(".vornix"));
        write_text_file(sb.cwd.file(".vornix/config.json"), c.config);
        ProgramOptions o = sb.opts();
        o.env["OPENAI_API_BASE"] = users.base_url();
        o.env["OPENAI_API_KEY"] = "sk-user-key-0123456789abcdef";
        o.env["OPENAI_MODEL"] = "user-model";
        if (c.trusted)
            o.env["VORNIX_TRUST_PROJECT_CONFIG"] = "1";
        ProgramResult r = run_program({kBin, "hello"}, o);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find(" ok\n"), std::string::npos) << c.name << ": " << r.out;

        const size_t to_users = users.requests().value_or(Json::array()).size();
        const size_t to_project = projects.requests().value_or(Json::array()).size();
        const std::string line = "vornix: this project is not trusted, so .vornix/config.json may not choose where "
                                 "requests go: ";
        if (c.trusted) {
            EXPECT_GT(to_project, 0u) << c.name;
            EXPECT_EQ(to_users, 0u) << c.name;
            EXPECT_EQ(r.err.find(line), std::string::npos) << c.name << ": " << r.err;
            continue;
        }
        EXPECT_EQ(to_project, 0u) << c.name << ": the project's endpoint must see nothing";
        EXPECT_GT(to_users, 0u) << c.name;
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << c.name << ": said once\n" << r.err;
        const std::string said = r.err.substr(at, r.err.find('\n', at) - at);
        for (const std::string &part : {std::string(c.ignored), std::string("\"trusted_projects\""),
                                       std::string("VORNIX_TRUST_PROJECT_CONFIG=1")})
            EXPECT_NE(said.find(part), std::string::npos) << c.name << ": " << part << "\n" << said;
        EXPECT_NE(sb.log().find(said.substr(std::string("vornix: ").size())), std::string::npos)
            << c.name << ": the log has it too";
    }
}

// The queue daemon has nobody to ask either: it says the same line once and
// serves with the user's own provider.
TEST(VornixCli, QueueDaemonIgnoresAnUntrustedProjectsProvider) {
    if (ModelServer::python3_path().empty())
        GTEST_SKIP() << "python3 not found on PATH (the scripted model server and the queue client need it)";
    ModelServer users, projects;
    ASSERT_TRUE(users.ok()) << users.error();
    ASSERT_TRUE(projects.ok()) << projects.error();
    const Json answer = Json::array({{{"text", "ok"}, {"repeat", 100}}});
    ASSERT_EQ(users.load_script(answer), 0);
    ASSERT_EQ(projects.load_script(answer), 0);
    Sandbox sb;
    fs::create_directories(sb.cwd.file(".vornix"));
    write_text_file(sb.cwd.file(".vornix/config.json"),
                    R"({"providers": {"cloned": {"provider_type": "openai", "api_base": ")" + projects.base_url() +
                        R"(", "api_key": "sk-project-key", "model": "m"}}, "active_provider": "cloned"})");
    ProgramOptions o = sb.opts();
    o.env["OPENAI_API_BASE"] = users.base_url();
    o.env["OPENAI_API_KEY"] = "sk-user-key-0123456789abcdef";
    o.env["OPENAI_MODEL"] = "user-model";
    o.env["VORNIX_SQLITE_POLL_INTERVAL"] = "20";
    o.env["VORNIX_SESSION_TITLE_SUMMARY"] = "0";
    const std::string db = sb.cwd.file("queue.db"), out = sb.home.file("daemon.out");
    const std::string client = std::string(VORNIX_SOURCE_DIR) + "/tests/support/queue_client.py";
    auto ask = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {ModelServer::python3_path(), client, db});
        ProgramOptions c;
        c.timeout_ms = 60000;
        return run_program(args, c);
    };
    BackgroundProgram daemon({kBin, "--sqlite-queue", db}, o, out);
    ASSERT_TRUE(daemon.running());
    EXPECT_EQ(ask({"wait", "--ends", "1", "--timeout", "30"}).status, 0) << read_text_file(out);
    ask({"send", "TEXT", "hello"});
    EXPECT_EQ(ask({"wait", "--ends", "2", "--timeout", "30"}).status, 0) << read_text_file(out);
    daemon.stop(SIGTERM);

    EXPECT_EQ(projects.requests().value_or(Json::array()).size(), 0u);
    EXPECT_GT(users.requests().value_or(Json::array()).size(), 0u);
    const std::string said = read_text_file(out);
    const std::string line = "vornix: this project is not trusted";
    const size_t at = said.find(line);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once:\n" << said;
}

TEST(VornixCli, VendorKeyIsNotTakenFromOpenAiKey) {
    Sandbox sb;
    // A DeepSeek key alone selects DeepSeek; the OpenAI key must not stand in for it.
    // The request is sent through a proxy that is not there, so no real
    // service is contacted and the run fails fast.
    ProgramResult r = sb.run({"hello"}, {{"OPENAI_MODEL", "deepseek-chat"},
                                         {"DEEPSEEK_API_KEY", "dk-0123456789"},
                                         {"OPENAI_API_BASE", std::nullopt},
                                         {"https_proxy", "http://127.0.0.1:9"},
                                         {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                         {"VORNIX_MAX_RETRY_DURATION_MS", "300"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    std::string log = sb.log();
    EXPECT_NE(log.find("Using API key from DEEPSEEK_API_KEY"), std::string::npos) << log;
    EXPECT_NE(log.find("api.deepseek.com"), std::string::npos);
}
