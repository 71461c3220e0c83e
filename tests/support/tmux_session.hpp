#pragma once
// A real terminal for tests of the full-screen interface: a private tmux
// server (its own socket, no user configuration) running one command in a
// pane of a chosen size. Keys go in with send-keys, the screen comes back with
// capture-pane, exactly as a user's terminal would show it.
//
//   TmuxSession tmux("vornix", {{"HOME", home}});
//   ASSERT_TRUE(tmux.ok()) << tmux.error();
//   ASSERT_TRUE(tmux.wait_for(">>> ", 5000)) << tmux.capture();
//   tmux.send_literal("hello");
//   tmux.send_keys({"Enter"});
//
// Tests skip when tmux is missing: if (TmuxSession::tmux_path().empty()) GTEST_SKIP() << "...".

#include <map>
#include <optional>
#include <string>
#include <vector>

class TmuxSession {
  public:
    // Starts command (a shell command line) in a detached session of cols x
    // rows with env added to the pane's environment. The pane stays after the
    // command ends, so its last screen and exit status can be read.
    TmuxSession(const std::string &command, const std::map<std::string, std::string> &env, int cols = 100,
                int rows = 30);
    ~TmuxSession();
    TmuxSession(const TmuxSession &) = delete;
    TmuxSession &operator=(const TmuxSession &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    // tmux key names ("Enter", "C-c", "Escape", "PageUp"); 0 or -1.
    int send_keys(const std::vector<std::string> &keys);
    // Text typed as it is (send-keys -l); 0 or -1.
    int send_literal(const std::string &text);
    // The visible screen; with escapes, its colours and attributes too.
    std::string capture(bool escapes = false);
    // The screen and the lines scrolled off above it.
    std::string capture_history();
    // Waits until the screen contains needle; false after timeout_ms.
    bool wait_for(const std::string &needle, int timeout_ms);
    // Waits until the pane's command has ended; its exit status, or nullopt.
    std::optional<int> wait_exit(int timeout_ms);
    int resize(int cols, int rows);
    // The process id of the pane's command (the shell that runs the test's
    // command line), or -1.
    int pane_pid();

    static std::string tmux_path();
    // text quoted for a POSIX shell.
    static std::string shell_quote(const std::string &text);

  private:
    int tmux(const std::vector<std::string> &args, std::string *out = nullptr);
    std::string socket_;
    bool ok_ = false;
    std::string error_;
};
