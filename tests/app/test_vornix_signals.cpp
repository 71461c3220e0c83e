// What a shell command run for the model may see, and what happens to it
// when Vornix is stopped: the built program against the scripted model
// server, with real commands, real signals and the process table as judge.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/checks.hpp"
#include "support/model_server.hpp"
#include "support/run_program.hpp"

namespace {

const std::string kBin = VORNIX_BINARY;
const std::string kClient = std::string(VORNIX_SOURCE_DIR) + "/tests/support/queue_client.py";
const std::string kKey = "sk-signals-0123456789abcdefghij";

Json bash_turn(const std::string &id, const std::string &command) {
    return {{"tool_calls",
             Json::array({{{"id", id}, {"name", "Bash"}, {"arguments", Json{{"command", command}}.dump()}}})}};
}

// The content of the first tool message among the requests the server got.
std::string first_tool_result(ModelServer &server) {
    std::optional<Json> all = server.requests();
    if (!all)
        return "";
    for (const Json &r : *all)
        if (r.contains("json") && r["json"].contains("messages"))
            for (const Json &m : r["json"]["messages"])
                if (m.value("role", "") == "tool" && m.contains("content"))
                    return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return "";
}

// The pid a command wrote to path, once it is there (up to 30 s), else -1.
pid_t wait_pid_file(const std::string &path) {
    for (int i = 0; i < 3000; i++) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0)
            return (pid_t)pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

class VornixSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        MODEL_SERVER_START_OR_SKIP(server);
        run_program({"git", "init", "-q", work.path()});
    }
    ProgramOptions options(std::map<std::string, std::optional<std::string>> extra = {}) {
        ProgramOptions o;
        o.cwd = work.path();
        o.env = model_run_env(home.path(), server->base_url(), kKey);
        o.env["VORNIX_DATA_DIR"] = home.file("data");
        o.env["VORNIX_GLOBAL_CONFIG_PATH"] = home.file("none.json");
        o.env["VORNIX_PROVIDER_TYPE"] = "openai";
        o.env["VORNIX_SESSION_TITLE_SUMMARY"] = "0";
        o.env["VORNIX_SQLITE_POLL_INTERVAL"] = "20";
        for (auto &[k, v] : extra)
            o.env[k] = v;
        return o;
    }
    // A command that leaves a background job behind it and then waits: what
    // a build or a server started by the model looks like.
    std::string lingering_command() const {
        return "sleep 300 & echo $! > " + work.file("bg.pid") + "; sleep 300";
    }

    // Once the lingering command has started, stops vornix with sig: it ends
    // by that signal, and the command's background job is gone with it.
    void stop_and_check_job(BackgroundProgram &vornix, int sig, const std::string &output_path) {
        pid_t bg = wait_pid_file(work.file("bg.pid"));
        ASSERT_GT(bg, 0) << "the command never started: " << read_text_file(output_path);
        EXPECT_EQ(vornix.stop(sig), 128 + sig);
        EXPECT_TRUE(wait_gone(bg)) << "the tool's background job outlived Vornix";
        if (!process_gone(bg))
            ::kill(bg, SIGKILL);
    }

    TempDir home, work;
    std::unique_ptr<ModelServer> server;
};

// Stopped by Ctrl+C (SIGINT), SIGTERM or a closed terminal (SIGHUP) during a
// one-shot tool call, the program takes the tool's whole process group with
// it and ends by the signal.
TEST_F(VornixSignals, OneshotStopEndsTheToolGroup) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ::unlink(work.file("bg.pid").c_str());
        ASSERT_EQ(server->load_script(Json::array({bash_turn("call_1", lingering_command()), {{"text", "done"}}})), 0)
            << server->error();
        BackgroundProgram run({kBin, "please build it"}, options(), work.file("oneshot.out"));
        ASSERT_TRUE(run.running());
        stop_and_check_job(run, sig, work.file("oneshot.out"));
    }
}

// The queue daemon is stopped with SIGTERM (that is how a supervisor ends
// it): the command it was running goes with it.
TEST_F(VornixSignals, QueueDaemonStopEndsTheToolGroup) {
    ASSERT_EQ(server->load_script(Json::array({bash_turn("call_1", lingering_command()), {{"text", "done"}}})), 0);
    std::string db = work.file("queue.db");
    BackgroundProgram daemon({kBin, "--sqlite-queue", db}, options(), work.file("daemon.out"));
    ASSERT_TRUE(daemon.running());
    ProgramOptions co;
    co.timeout_ms = 60000;
    ProgramResult sent = run_program({ModelServer::python3_path(), kClient, db, "send", "TEXT", "build it"}, co);
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    stop_and_check_job(daemon, SIGTERM, work.file("daemon.out"));
}

// A command the model writes does not see the variables that hold Vornix's
// own credentials, so it cannot print them back into the conversation; the
// user's other variables pass unchanged, and the user may opt back in.
TEST_F(VornixSignals, ShellCommandsDoNotInheritCredentials) {
    const std::string probe =
        "echo \"openai=${OPENAI_API_KEY-withheld} anthropic=${ANTHROPIC_API_KEY-withheld} "
        "other=${VORNIX_TEST_OTHER-missing}\"";
    struct Case {
        const char *pass;  // VORNIX_BASH_PASS_CREDENTIALS
        std::string expect;
    } cases[] = {
        {nullptr, "openai=withheld anthropic=withheld other=visible"},
        {"1", "openai=present anthropic=present other=visible"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pass ? c.pass : "default");
        ASSERT_EQ(server->reset(), 0);
        // With the variables passed, the command only says whether it saw
        // them: printing a key would put it in the conversation.
        std::string command = c.pass ? "echo \"openai=${OPENAI_API_KEY:+present} "
                                       "anthropic=${ANTHROPIC_API_KEY:+present} other=$VORNIX_TEST_OTHER\""
                                     : probe;
        ASSERT_EQ(server->load_script(Json::array({bash_turn("call_1", command), {{"text", "done"}}})), 0);
        std::map<std::string, std::optional<std::string>> extra = {
            {"ANTHROPIC_API_KEY", "sk-ant-signals-0123456789abcdef"}, {"VORNIX_TEST_OTHER", "visible"}};
        if (c.pass)
            extra["VORNIX_BASH_PASS_CREDENTIALS"] = c.pass;
        ProgramResult r = run_program({kBin, "what is set?"}, options(extra));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(first_tool_result(*server).find(c.expect), std::string::npos) << first_tool_result(*server);
    }
}

}  // namespace
