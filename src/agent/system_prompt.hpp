#pragma once
// The first message of every conversation: the environment (working
// directories, git state, platform, date), the tool-naming and planning rules
// for the active provider, the secret-redaction notice, the standing goal, the
// SKILLS directory, optional command-line helpers and the project
// instructions (VORNIX.md and an extra file named by the environment).
//
// Also the small process helpers the prompt needs. Every program here runs
// from an argument vector, never through a shell, so nothing in a path or a
// repository can be read as a command.

#include <optional>
#include <string>
#include <vector>

struct ConversationState;

// What the prompt is built from. Copied from the state by the thread that
// owns the state, so a builder on another thread never reads the live state
// while start-up (or the provider set-up of the first call) writes it.
struct SystemPromptInputs {
    std::string working_dir;
    std::vector<std::string> additional_dirs;
    int plan_mode = 0;
    int has_provider = 0;
    std::string provider_name;               // when has_provider
    std::optional<std::string> active_goal;  // the goal text while a goal is active
};

// The inputs of the state as they are now; call it on the thread that owns
// the state. An empty record for a missing state.
SystemPromptInputs system_prompt_capture_inputs(ConversationState *state);
// A new system prompt for the state; nullopt when the state is missing or
// memory runs out.
std::optional<std::string> build_system_prompt(ConversationState *state);
// The same from captured inputs; nullopt when memory runs out. Safe on any
// thread (it reads the environment, the file system and runs git).
std::optional<std::string> build_system_prompt_from(const SystemPromptInputs &inputs);

// prompt with its standing-goal paragraph replaced by one for goal, or
// removed when goal is nullopt; a prompt without one gets it where a prompt
// built with the goal would hold it (after the notice on secrets).
std::string system_prompt_with_goal(const std::string &prompt, const std::optional<std::string> &goal);

// True when "<dir>/.git" exists; false for a missing or empty dir.
bool is_git_repo(const char *dir);
// The git snapshot block for dir, or nullopt when dir is not a repository.
std::optional<std::string> get_git_status(const char *dir);
// Runs "git <args>" on the repository at dir (or the current directory when
// dir is nullptr or empty) with the repository's ability to start programs
// turned off (fsmonitor, pager, optional locks). The whole standard output
// with one trailing newline removed; nullopt when git cannot start or
// printed nothing.
std::optional<std::string> exec_git_command(const char *dir, const std::vector<std::string> &args);
// Runs argv[0] (looked up in PATH) with the rest as its arguments, no shell;
// standard input and error are /dev/null. The whole standard output with one
// trailing newline removed; nullopt when it cannot start or printed nothing.
std::optional<std::string> exec_shell_command(const std::vector<std::string> &argv);
// The exit status of argv run the same way with its output discarded; -1 when
// it cannot start or ends by a signal.
int exec_command_status(const std::vector<std::string> &argv);
// "linux".
const char *get_platform();
// The first line of "uname -sr", or "Unknown".
std::string get_os_version();

// The whole of "<dir>/VORNIX.md", or nullopt when it cannot be read completely.
std::optional<std::string> read_vornix_md(const char *dir);
// The whole of the file at path, or nullopt when it cannot be read completely.
std::optional<std::string> read_vornix_md_from_path(const char *path);
