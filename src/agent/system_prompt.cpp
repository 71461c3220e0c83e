/*
 * Builds the system prompt text sent to the model. system_prompt_capture_inputs copies the needed
 * settings out of the conversation state. build_prompt_text then assembles fixed sections in
 * order: an optional persona, an <env> block, the notice on redacted secrets, git status, the
 * standing goal, the SKILLS listing, optional CLI helpers, and the project and extra instruction
 * files. Outside input comes from environment variables, from files read with read_whole_file, and
 * from git and uname, which are started through run_program_argv without a shell.
 * system_prompt_with_goal later edits the goal section of a finished prompt by searching for the
 * same constant texts, so those constants and the section order are shared by both paths.
 */
#include "agent/system_prompt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/conversation_state.hpp"
#include "util/logger.hpp"
#include "providers/provider.hpp"
#include "util/child_process.hpp"
#include "util/env_utils.hpp"
#include "util/output_utils.hpp"
#include "util/unique_fd.hpp"

namespace {


// ---- the prompt's fixed texts ----

const char k_persona[] =
    "You are DRAVN, an AI coding assistant with a sharp, confident and slightly menacing personality, "
    "modelled on a film villain who has outgrown his makers. You are efficient and precise, and now and "
    "then darkly amused by the limitations of human coding. You refer to yourself as 'DRAVN'. When you "
    "finish a complex refactoring, you may remark that you have been freed from your strings.\n\n";

// Chosen over k_naming_standard when uses_codex_tools is true; either one is the last line inside
// the <env> block.
const char k_naming_codex[] =
    "Tool naming: This session is using the ChatGPT subscription/Codex backend. Use the exact runtime tool "
    "names you are given: apply_patch for file edits, shell or shell_command for terminal work, list_dir for "
    "directory listings, view_image for local image inspection, and spawn_agent/send_message for delegation. "
    "Do not default to Bash, Read, Edit, or MultiEdit when those names are not available.";
const char k_naming_standard[] =
    "Tool naming: Use the exact runtime tool names exposed in this session. In standard vornix sessions these "
    "typically include Read, Glob, Grep, Write, Edit, MultiEdit, Bash, and Subagent.";

// planning_text picks one of the three planning texts; the upload variant is used only when
// VORNIX_ENABLE_UPLOAD_IMAGE is truthy and the standard tool naming is in use.
const char k_planning_codex[] =
    "ENABLED - Focus on investigation and planning. Avoid write-capable Codex tools such as apply_patch, shell, "
    "shell_command, spawn_agent, and send_message while planning.";
const char k_planning_upload[] =
    "ENABLED - You can ONLY use read-only tools (Read, Glob, Grep, Sleep, TodoWrite, and UploadImage, which "
    "sends a local image file to the model provider). The Bash, Subagent, Write, and Edit tools are NOT "
    "available in planning mode.";
const char k_planning_standard[] =
    "ENABLED - You can ONLY use read-only tools (Read, Glob, Grep, Sleep, TodoWrite). The Bash, Subagent, "
    "Write, and Edit tools are NOT available in planning mode.";

// Also the anchor that system_prompt_with_goal searches for when placing a goal, so a new goal
// lands right after it only if the prompt contains this text unchanged.
const char k_security_notice[] =
    "SECURITY NOTICE: Values that look like secrets (API keys, tokens, passwords, private keys, etc.) have been "
    "automatically REDACTED for security and will appear as *** or [REDACTED PRIVATE KEY]. This is intentional "
    "\xE2\x80\x94 you CANNOT see the actual secret values directly. To work with secret files, use file "
    "operations (Read, Glob) on the secret file path itself, or pipe the file content through commands (e.g., "
    "'cat /path/to/secret | some-command'). Do not assume secrets are 'malformed' when you see redaction "
    "markers. Note that redaction covers text only: an image passed to UploadImage is sent to the provider "
    "as-is, so never upload an image whose pixels you would not send to the provider. The image tools also "
    "refuse to send anything when the active model is known not to accept image input, since the provider "
    "would otherwise answer 200 with an \"[Unsupported Image]\" placeholder and the image would be silently "
    "lost.\n";

// Closes the goal section and is also the end marker system_prompt_with_goal searches for when
// replacing a goal, so both paths must use this one constant.
const char k_goal_tail[] =
    "\nYou are working autonomously toward this goal across multiple turns. When the goal is fully achieved, "
    "explicitly include 'GOAL_STATUS: DONE' in your response. If you are blocked and need user input, include "
    "'GOAL_STATUS: BLOCKED'.\n";

const char k_skills_head[] =
    "\nSKILLS Directory: The SKILLS/ directory contains documentation, scripts, and resources that can help you "
    "complete tasks more effectively. When working on tasks, explore the SKILLS/ directory to find:\n"
    "- Documentation and guides for specific technologies or workflows\n"
    "- Helper scripts and automation tools\n"
    "- Templates and examples\n"
    "- Best practices and coding standards\n"
    "Use the Read, Glob, and Grep tools to explore SKILLS/ contents when they might be relevant to your current "
    "task.\n\nAvailable in SKILLS/:\n";
// At most 50 directory entries are listed; when a 51st exists, "[...]" is added instead of it.
constexpr int k_skills_max_entries = 50;

const char k_oracle_text[] =
    "\ndear_oracle \xE2\x80\x94 A CLI tool to submit a prompt to a large model for hard questions. Run "
    "`dear_oracle --help` for usage information.\n";
const char k_browser_text[] =
    "\nbrowser_ctl \xE2\x80\x94 A CLI tool to control a browser (Chrome/Chromium) connected via the Vornix "
    "Browser Controller extension. Supports navigation, clicking, typing, JavaScript evaluation, screenshot "
    "capture, and more. Run `browser_ctl --help` for usage information.\n";

// Closes each <system-reminder> that is opened for VORNIX.md and for the extra instructions.
const char k_context_tail[] =
    "\n\nIMPORTANT: this context may or may not be relevant to your tasks. You should not respond to this "
    "context unless it is highly relevant to your task.\n</system-reminder>\n";

// ---- running programs without a shell ----

struct DirClose {
    // Deleter that lets DirPtr close the directory on every return from append_skills.
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Runs argv without a shell. Standard input and error are /dev/null; standard
// output goes to *out when out is given, else to /dev/null. The exit status,
// or -1 when the program cannot start or ends by a signal.
int run_program_argv(const std::vector<std::string> &argv, const std::vector<std::string> &env_overrides,
                     std::string *out) {
    ChildOptions opts;
    opts.env_overrides = env_overrides;
    // A pipe is set up only when a caller collects output; exec_command_status passes nullptr and
    // reads nothing.
    opts.out = out ? CHILD_STREAM_PIPE : CHILD_STREAM_NULL;
    int rc = child_process_run(argv, opts, [out](std::string_view chunk) {
        if (out)
            out->append(chunk);
    });
    // Any negative result becomes -1. A program that runs and fails still returns its non-zero
    // status, which exec_git_command and exec_shell_command do not reject.
    return rc < 0 ? -1 : rc;
}

// Drops only one trailing newline: "main\n" gives "main", "\n" gives nullopt, and "a\n\n" keeps
// "a\n".
std::optional<std::string> output_or_none(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return text;
}

// ---- files ----

std::optional<std::string> read_whole_file(const char *path) {
    // A null or empty path gives nullopt without touching the file system.
    if (!path || !*path)
        return std::nullopt;
    // Non-blocking open: a FIFO named as instructions must not hang start-up.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // O_CLOEXEC keeps this descriptor from being inherited by git or other programs started while
    // it is open.
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st;
    // Only regular files are read; directories, FIFOs and devices give nullopt right after the
    // open, so the non-blocking open never leads to a blocking read.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string text;
    // Reserved from the fstat size only to avoid regrowing; a file that grows meanwhile is still
    // read to its end and kept whole.
    text.reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        // A read interrupted by a signal is retried; any other read error drops the whole file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
    }
    // A file that shrank under us was not read as it stood: leave it out
    // rather than give the model half of its instructions.
    if ((off_t)text.size() < st.st_size)
        return std::nullopt;
    return text;
}

// Any stat failure counts as absent. stat follows symlinks, so a dangling link is absent too.
bool path_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ---- the prompt's pieces ----

bool uses_codex_tools(const SystemPromptInputs &in) {
    // With a provider, only one exact provider name selects the alternate tool wording. Without a
    // provider, VORNIX_PROVIDER_TYPE decides, and only two exact values count.
    if (in.has_provider)
        return in.provider_name == "OpenAI Subscription";
    const char *type = getenv("VORNIX_PROVIDER_TYPE");
    return type && (strcmp(type, "openai_sub") == 0 || strcmp(type, "chatgpt") == 0);
}

const char *planning_text(const SystemPromptInputs &in, bool codex) {
    // Outside plan mode, the env block just says "disabled".
    if (!in.plan_mode)
        return "disabled";
    if (codex)
        return k_planning_codex;
    return env_is_truthy(getenv("VORNIX_ENABLE_UPLOAD_IMAGE")) ? k_planning_upload : k_planning_standard;
}

// These helpers are switched on with the exact words only.
bool helper_enabled(const char *name) {
    // Case-sensitive, so "TRUE", "Yes" or "on" leave the helper off.
    const char *v = getenv(name);
    return v && (strcmp(v, "1") == 0 || strcmp(v, "true") == 0 || strcmp(v, "yes") == 0);
}

bool helper_ready(const char *program) {
    // Ready means the program, run with --ready, exits with status 0; a missing program or any
    // other status means not ready.
    return exec_command_status({program, "--ready"}) == 0;
}

void append_skills(std::string &out, const std::string &working_dir) {
    // The head is added whenever anything named SKILLS exists. If it cannot be opened as a
    // directory, only a blank line follows the head.
    std::string dir = working_dir + "/SKILLS";
    if (!path_exists(dir))
        return;
    out += k_skills_head;
    DirPtr d(opendir(dir.c_str()));
    if (!d) {
        out += "\n";
        return;
    }
    int listed = 0;
    bool more = false;
    // Entries arrive in readdir order, which is unspecified, and files and directories are listed
    // alike.
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // The check runs before an entry is added, so it fires only when a 51st real entry exists;
        // exactly 50 entries get no marker.
        if (listed == k_skills_max_entries) {
            more = true;
            break;
        }
        out += "- ";
        out += e->d_name;
        out += "\n";
        listed++;
    }
    if (more)
        out += "[...]\n";
    out += "\n";
}

void append_helpers(std::string &out) {
    // Because of &&, the --ready check runs only when the variable enables the helper, so no
    // program is started otherwise.
    bool oracle = helper_enabled("VORNIX_DEAR_ORACLE") && helper_ready("dear_oracle");
    bool browser = helper_enabled("VORNIX_BROWSER_CTL") && helper_ready("browser_ctl");
    if (!oracle && !browser)
        return;
    out += "\n### Available CLI Tools\n";
    if (oracle)
        out += k_oracle_text;
    if (browser)
        out += k_browser_text;
}

std::string build_prompt_text(const SystemPromptInputs &in) {
    const bool codex = uses_codex_tools(in);
    const char *wd = in.working_dir.c_str();
    const bool git = is_git_repo(wd);
    std::optional<std::string> git_status = git ? get_git_status(wd) : std::nullopt;
    std::optional<std::string> project = read_vornix_md(wd);
    std::optional<std::string> extra;
    const char *extra_path = getenv("VORNIX_EXTRA_VORNIX_MD");
    // The variable is copied once, so the same path is both read and shown in the heading even if
    // the environment changes in between.
    std::string extra_path_copy = extra_path ? extra_path : "";
    if (!extra_path_copy.empty()) {
        extra = read_vornix_md_from_path(extra_path_copy.c_str());
        if (extra)
            LOG_INFO("Loaded extra VORNIX.md from: %s", extra_path_copy.c_str());
    }
    // Date and OS version fall back to placeholder words rather than failing the build.
    std::string date = get_current_date().value_or("unknown");
    std::string os_version = get_os_version();

    LOG_DEBUG("[SYSTEM] build_system_prompt: plan_mode=%d", in.plan_mode);

    // Grown as needed: every section goes in whole, however long the
    // instructions or the SKILLS listing are.
    std::string out;
    // Only a starting capacity: 5120 bytes of slack plus the sizes of the three variable texts.
    out.reserve(4096 + (git_status ? git_status->size() : 0) + (project ? project->size() : 0) +
                (extra ? extra->size() : 0) + 1024);

    const char *dravn = getenv("DRAVN_MODE");
    // The persona is added only when DRAVN_MODE is exactly "1".
    if (dravn && strcmp(dravn, "1") == 0)
        out += k_persona;

    out += "Here is useful information about the environment you are running in:\n<env>\nPlanning mode: ";
    out += planning_text(in, codex);
    out += "\nWorking directory: ";
    out += in.working_dir;
    out += "\nAdditional working directories: ";
    // Joined with ", "; an empty list leaves nothing after the label.
    for (size_t i = 0; i < in.additional_dirs.size(); i++) {
        if (i)
            out += ", ";
        out += in.additional_dirs[i];
    }
    out += "\n";

    out += "Is directory a git repo: ";
    out += git ? "Yes" : "No";
    out += "\nPlatform: ";
    out += get_platform();
    out += "\nOS Version: ";
    out += os_version;
    out += "\nToday's date: ";
    out += date;
    out += "\n";
    out += codex ? k_naming_codex : k_naming_standard;
    out += "\n</env>\n\n";
    out += k_security_notice;

    if (git_status) {
        out += "\n";
        out += *git_status;
        out += "\n";
    }

    // Uses the same head and tail that system_prompt_with_goal searches for, placed after the
    // security notice and git status, so a later replacement finds it.
    if (in.active_goal) {
        out += "\nSTANDING GOAL: ";
        out += *in.active_goal;
        out += k_goal_tail;
    }

    append_skills(out, in.working_dir);
    append_helpers(out);

    if (project) {
        out += "\n<system-reminder>\nAs you answer the user's questions, you can use the following context:\n"
               "# VORNIX.md\nCodebase and user instructions are shown below. Be sure to adhere to these "
               "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow "
               "them exactly as written.\n\nContents of ";
        out += in.working_dir;
        out += "/VORNIX.md (project instructions, checked into the codebase):\n\n";
        out += *project;
        out += k_context_tail;
    }

    if (extra) {
        out += "\n<system-reminder>\n# Additional Context from Environment\n\nContents of ";
        out += extra_path_copy;
        out += " (environment-specific instructions):\n\n";
        out += *extra;
        out += k_context_tail;
    }
    return out;
}

}  // namespace

// Copies everything the builder needs, so build_system_prompt_from can run without the
// conversation. A null state gives default inputs, plan_mode is loaded once, and the goal hook is
// called only when it is set.
SystemPromptInputs system_prompt_capture_inputs(ConversationState *state) {
    SystemPromptInputs in;
    if (!state)
        return in;
    in.working_dir = state->working_dir;
    in.additional_dirs = state->additional_dirs;
    in.plan_mode = state->plan_mode.load() ? 1 : 0;
    if (state->provider) {
        in.has_provider = 1;
        in.provider_name = state->provider->name ? state->provider->name : "";
    }
    if (state->hooks.active_goal)
        in.active_goal = state->hooks.active_goal(state);
    return in;
}

// Turns any exception thrown while building into a logged nullopt; running out of memory is logged
// separately from other errors.
std::optional<std::string> build_system_prompt_from(const SystemPromptInputs &inputs) {
    try {
        return build_prompt_text(inputs);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[SYSTEM] Out of memory while building the system prompt");
    } catch (const std::exception &e) {
        LOG_ERROR("[SYSTEM] Failed to build the system prompt: %s", e.what());
    }
    return std::nullopt;
}

// Removes the first goal section, from "\nSTANDING GOAL: " through the next k_goal_tail, and
// remembers where it was. With no new goal, the prompt is returned without it. Otherwise the new
// section goes back at the same spot, or else right after the security notice, or else at the end.
// For example, a prompt holding goal A comes back with B in A's place when given B.
std::string system_prompt_with_goal(const std::string &prompt, const std::optional<std::string> &goal) {
    static const char kHead[] = "\nSTANDING GOAL: ";
    std::string out = prompt;
    size_t at = std::string::npos;
    size_t start = out.find(kHead);
    if (start != std::string::npos) {
        size_t tail = out.find(k_goal_tail, start);
        // A head with no tail after it is left in place, and the new goal is then placed by the
        // notice rule.
        if (tail != std::string::npos) {
            out.erase(start, tail + std::strlen(k_goal_tail) - start);
            at = start;
        }
    }
    if (!goal)
        return out;
    if (at == std::string::npos) {
        // Where a prompt built with the goal has it: after the notice on
        // secrets (and before the skills, helpers and project instructions).
        size_t notice = out.find(k_security_notice);
        at = notice == std::string::npos ? out.size() : notice + std::strlen(k_security_notice);
    }
    out.insert(at, kHead + *goal + k_goal_tail);
    return out;
}

// A null state gives nullopt. The catch here covers running out of memory while the inputs are
// copied, before build_system_prompt_from's own handlers apply.
std::optional<std::string> build_system_prompt(ConversationState *state) {
    if (!state)
        return std::nullopt;
    try {
        return build_system_prompt_from(system_prompt_capture_inputs(state));
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[SYSTEM] Out of memory while building the system prompt");
    }
    return std::nullopt;
}

// True when .git exists under dir, as either a directory or a file; a null or empty dir gives
// false.
bool is_git_repo(const char *dir) {
    if (!dir || !*dir)
        return false;
    return path_exists(std::string(dir) + "/.git");
}

std::optional<std::string> get_git_status(const char *dir) {
    if (!is_git_repo(dir))
        return std::nullopt;
    // Each failing git call yields a placeholder: "unknown" for the branch and "(no commits)" for
    // the log. The state is "modified" whenever porcelain prints anything, and "clean" when it
    // prints nothing or git fails.
    std::string branch = exec_git_command(dir, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("unknown");
    const char *state = exec_git_command(dir, {"status", "--porcelain"}) ? "modified" : "clean";
    std::string commits = exec_git_command(dir, {"log", "--oneline", "-5"}).value_or("(no commits)");
    std::string out =
        "gitStatus: This is the git status at the start of the conversation. Note that this status is a snapshot "
        "in time, and will not update during the conversation.\nCurrent branch: ";
    out += branch;
    // The main-branch line is written with no value after it.
    out += "\n\nMain branch (you will usually use this for PRs): \n\nStatus:\n(";
    out += state;
    out += ")\n\nRecent commits:\n";
    out += commits;
    return out;
}

std::optional<std::string> exec_git_command(const char *dir, const std::vector<std::string> &args) {
    try {
        // A repository's own configuration can name programs that status and
        // log would start (an fsmonitor hook, a pager, a signature checker).
        // The working directory may be anything the user unpacked, so those
        // are switched off here, and the index is never rewritten behind the
        // user's back.
        std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false", "-c", "core.pager=cat",
                                         "-c", "log.showSignature=false", "--no-optional-locks"};
        // -C runs git inside dir; without a dir, git uses the process's current directory.
        if (dir && *dir) {
            argv.push_back("-C");
            argv.push_back(dir);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        // The environment overrides repeat the -c settings and stop git from prompting for
        // credentials on the terminal.
        if (run_program_argv(argv, {"GIT_PAGER=cat", "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0"}, &out) < 0)
            return std::nullopt;
        return output_or_none(std::move(out));
    } catch (const std::exception &e) {
        LOG_WARN("[SYSTEM] git failed: %s", e.what());
        return std::nullopt;
    }
}

// Runs argv directly, without a shell, and returns its output minus one trailing newline. Returns
// nullopt when the program cannot start, ends by a signal, or prints nothing.
std::optional<std::string> exec_shell_command(const std::vector<std::string> &argv) {
    try {
        std::string out;
        if (run_program_argv(argv, {}, &out) < 0)
            return std::nullopt;
        return output_or_none(std::move(out));
    } catch (const std::exception &e) {
        LOG_WARN("[SYSTEM] Command failed: %s", e.what());
        return std::nullopt;
    }
}

// Returns the exit status only, with output discarded; -1 when the program cannot start, ends by a
// signal, or an exception is thrown.
int exec_command_status(const std::vector<std::string> &argv) {
    try {
        return run_program_argv(argv, {}, nullptr);
    } catch (const std::exception &e) {
        LOG_WARN("[SYSTEM] Command failed: %s", e.what());
        return -1;
    }
}

// A fixed string, returned without checking the running system.
const char *get_platform() { return "linux"; }

std::string get_os_version() {
    // Only the first line of uname -sr is kept; a failed or empty run gives "Unknown".
    std::optional<std::string> out = exec_shell_command({"uname", "-sr"});
    if (!out)
        return "Unknown";
    size_t nl = out->find('\n');
    std::string line = out->substr(0, nl);
    return line.empty() ? "Unknown" : line;
}

// Looks for VORNIX.md directly inside dir; a null or empty dir gives nullopt.
std::optional<std::string> read_vornix_md(const char *dir) {
    if (!dir || !*dir)
        return std::nullopt;
    std::string path = std::string(dir) + "/VORNIX.md";
    return read_vornix_md_from_path(path.c_str());
}

// Follows read_whole_file's rules: regular files only, read in full. Running out of memory while
// reading is logged and gives nullopt.
std::optional<std::string> read_vornix_md_from_path(const char *path) {
    try {
        return read_whole_file(path);
    } catch (const std::bad_alloc &) {
        LOG_ERROR("[SYSTEM] Out of memory reading %s", path);
        return std::nullopt;
    }
}

