// /themes as a user meets it: the real binary in a real terminal (tmux)
// opens the explorer, a key moves the preview, Enter applies the theme and
// the user's configuration file keeps it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/tmux_session.hpp"

namespace {

// A single wait limit, shared by every wait_for below.
const int kWait = 15000;

}  // namespace

TEST(ThemeExplorerE2E, ChoosingAThemeAppliesAndSavesIt) {
    if (TmuxSession::tmux_path().empty())
        GTEST_SKIP() << "tmux is not installed: the full-screen tests need a terminal";
    if (ModelServer::python3_path().empty())
        GTEST_SKIP() << "python3 not found on PATH: no scripted model server";
    ModelServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    // HOME is a fresh directory, so the saved configuration can only be the file read back below.
    TempDir home;
    std::string work = home.path() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    std::map<std::string, std::string> env = {
        {"HOME", home.path()},
        {"OPENAI_API_BASE", server.base_url()},
        {"OPENAI_API_KEY", "test-key"},
        {"OPENAI_MODEL", "test-model"},
        {"VORNIX_NO_NERD_FONT", "1"},
        {"LANG", "C.UTF-8"},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
    // After the binary ends, the shell prints EXIT=$?, so its exit status shows up in the pane.
    // Each part is quoted on its own, and then the whole command is quoted for sh -c.
    std::string command = "sh -c " + TmuxSession::shell_quote("cd " + TmuxSession::shell_quote(work) + " && " +
                                                              TmuxSession::shell_quote(VORNIX_BINARY) +
                                                              "; echo EXIT=$?");
    TmuxSession tmux(command, env, 100, 30);
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    // The test waits for "Tip: " before typing, so keystrokes do not arrive before the interface
    // is ready.
    ASSERT_TRUE(tmux.wait_for("Tip: ", kWait)) << tmux.capture();

    tmux.send_literal("/themes");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Theme Explorer", kWait)) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for("Preview: dracula", kWait)) << tmux.capture();
    tmux.send_literal("j");
    // The test waits for the new preview before pressing Enter, so Enter applies gruvbox-dark and
    // not dracula.
    ASSERT_TRUE(tmux.wait_for("Preview: gruvbox-dark", kWait)) << tmux.capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("Theme applied successfully", kWait)) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("Theme Explorer"), std::string::npos) << "the explorer is gone\n"
                                                                       << tmux.capture();
    std::string saved = read_text_file(home.path() + "/.vornix/config.json");
    // With no callback and exceptions turned off, bad JSON parses to a value that is not an
    // object, so the assertion fails and prints the file.
    nlohmann::json doc = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << saved;
    EXPECT_EQ(doc["theme"], "gruvbox-dark") << saved;

    tmux.send_literal(":q");
    tmux.send_keys({"Enter"});
    // EXIT=0 shows that ":q" ended the program with status 0.
    EXPECT_TRUE(tmux.wait_for("EXIT=0", kWait)) << tmux.capture();
}
