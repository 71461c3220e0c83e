/*
 * Tests for building the system prompt from SystemPromptInputs or a ConversationState: the
 * environment block, the persona, tool-naming and planning text chosen from the provider and
 * environment switches, the project and extra instruction files, the SKILLS listing, the
 * command-line helper probes and the git status snapshot. SystemPromptTest clears the steering
 * variables for each test and gives it a fresh working directory; GitStatusTest adds a skip when
 * git is missing. The k_ strings are exact prompt fragments that the tests look for with their
 * neighbouring newlines. The memory tests swap in FakeMemory through
 * memory_injection_set_source_for_testing, reset its static state in SetUp, and put the real
 * source back in TearDown.
 */
#include "agent/system_prompt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "agent/memory_injection.hpp"
#include "providers/provider.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "util/output_utils.hpp"

namespace {

// The naming line for ordinary providers, which closes the env block.
const char k_naming_standard[] =
    "Tool naming: Use the exact runtime tool names exposed in this session. In standard vornix sessions these "
    "typically include Read, Glob, Grep, Write, Edit, MultiEdit, Bash, and Subagent.";
// The naming line used for the "chatgpt" or "openai_sub" provider type, or for a provider named
// "OpenAI Subscription".
const char k_naming_codex[] =
    "Tool naming: This session is using the ChatGPT subscription/Codex backend. Use the exact runtime tool "
    "names you are given: apply_patch for file edits, shell or shell_command for terminal work, list_dir for "
    "directory listings, view_image for local image inspection, and spawn_agent/send_message for delegation. "
    "Do not default to Bash, Read, Edit, or MultiEdit when those names are not available.";
// The planning text for the Codex-backed sessions that k_naming_codex covers.
const char k_plan_codex[] =
    "ENABLED - Focus on investigation and planning. Avoid write-capable Codex tools such as apply_patch, shell, "
    "shell_command, spawn_agent, and send_message while planning.";
// The planning text once image uploads are switched on.
const char k_plan_upload[] =
    "ENABLED - You can ONLY use read-only tools (Read, Glob, Grep, Sleep, TodoWrite, and UploadImage, which "
    "sends a local image file to the model provider). The Bash, Subagent, Write, and Edit tools are NOT "
    "available in planning mode.";
const char k_plan_standard[] =
    "ENABLED - You can ONLY use read-only tools (Read, Glob, Grep, Sleep, TodoWrite). The Bash, Subagent, "
    "Write, and Edit tools are NOT available in planning mode.";
// Every system-reminder block ends with this text, so a prompt whose last section is instructions
// ends with it too.
const char k_context_tail[] =
    "\n\nIMPORTANT: this context may or may not be relevant to your tasks. You should not respond to this "
    "context unless it is highly relevant to your task.\n</system-reminder>\n";

// The full path of a program in PATH (run_program does not search), or "".
std::string which(const std::string &name) {
    const char *path = getenv("PATH");
    // An unset PATH falls back to the two usual system directories.
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The loop test is <= so that the text after the last colon is still tried. For "a:b" (size
    // 3), it tries "a", then "b"; start then becomes 4 and the loop stops. An empty entry yields
    // "/" + name.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // The first executable match wins, in PATH order.
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

bool have_git() { return !which("git").empty(); }

// The shebang and the 0755 mode let the script be run directly as a program.
void write_script(const std::string &path, const std::string &body) {
    write_text_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Runs git in dir with a fixed identity; fails the test when git does.
void git(const std::string &dir, std::vector<std::string> args) {
    // The identity is passed with -c so commits succeed without any user git configuration. The
    // full path is used because run_program does not search PATH.
    std::vector<std::string> argv = {which("git"), "-C", dir, "-c", "user.name=Test", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run_program(argv);
    // A fatal assertion here returns only from this helper; the calling test goes on, marked as
    // failed.
    ASSERT_EQ(r.status, 0) << r.err;
}

// The variables that steer the prompt, cleared for the length of a test.
class SystemPromptTest : public ::testing::Test {
  protected:
    ScopedEnv dravn_{"DRAVN_MODE", nullptr};
    ScopedEnv type_{"VORNIX_PROVIDER_TYPE", nullptr};
    ScopedEnv upload_{"VORNIX_ENABLE_UPLOAD_IMAGE", nullptr};
    ScopedEnv extra_{"VORNIX_EXTRA_VORNIX_MD", nullptr};
    ScopedEnv oracle_{"VORNIX_DEAR_ORACLE", nullptr};
    ScopedEnv browser_{"VORNIX_BROWSER_CTL", nullptr};
    // A new empty directory for each test: no VORNIX.md, no SKILLS and no repository unless the
    // test creates them.
    TempDir wd_;

    // Only the working directory is set; every other input keeps its default.
    SystemPromptInputs inputs() const {
        SystemPromptInputs in;
        in.working_dir = wd_.path();
        return in;
    }
    // A failed build is recorded with EXPECT and yields "", so the checks that follow fail instead
    // of the test stopping.
    std::string build(const SystemPromptInputs &in) const {
        std::optional<std::string> p = build_system_prompt_from(in);
        EXPECT_TRUE(p.has_value());
        return p.value_or("");
    }
};

TEST_F(SystemPromptTest, EnvironmentBlockOutsideARepository) {
    SystemPromptInputs in = inputs();
    // Extra directories are listed in the order given, joined by ", ".
    in.additional_dirs = {"/srv/a", "/srv/b"};
    std::string p = build(in);

    std::string os = get_os_version();
    // get_os_version is expected to begin with "Linux "; the prompt repeats its value verbatim.
    EXPECT_EQ(os.rfind("Linux ", 0), 0u) << os;
    std::string expected_env = "Here is useful information about the environment you are running in:\n<env>\n"
                               "Planning mode: disabled\nWorking directory: " + wd_.path() +
                               "\nAdditional working directories: /srv/a, /srv/b\n"
                               "Is directory a git repo: No\nPlatform: linux\nOS Version: " + os +
                               "\nToday's date: " + get_current_date().value() + "\n" + k_naming_standard +
                               "\n</env>\n\nSECURITY NOTICE: Values that look like secrets";
    // rfind with position 0 tests whether the prompt starts with the whole env block and the
    // opening of the security notice.
    EXPECT_EQ(p.rfind(expected_env, 0), 0u) << p.substr(0, 800);
    // The end of the image-handling paragraph that follows the security notice.
    EXPECT_NE(p.find("\"[Unsupported Image]\" placeholder and the image would be silently lost.\n"),
              std::string::npos);
    // Outside a repository, without a goal, SKILLS, enabled helpers, instruction files or persona,
    // none of these sections appears.
    for (const char *absent : {"gitStatus:", "STANDING GOAL", "SKILLS Directory", "Available CLI Tools",
                               "<system-reminder>", "DRAVN"})
        EXPECT_EQ(p.find(absent), std::string::npos) << absent;
}

TEST_F(SystemPromptTest, PersonaOnlyForExactlyOne) {
    {
        // Only the exact value "1" turns the persona on; "true" below does not.
        ScopedEnv on("DRAVN_MODE", "1");
        std::string p = build(inputs());
        EXPECT_EQ(p.rfind("You are DRAVN", 0), 0u);
        size_t env = p.find("Here is useful information");
        ASSERT_NE(env, std::string::npos);
        // The persona text is separated from the env block by one blank line.
        EXPECT_EQ(p.substr(env - 2, 2), "\n\n");
    }
    ScopedEnv other("DRAVN_MODE", "true");
    EXPECT_EQ(build(inputs()).rfind("Here is useful information", 0), 0u);
}

TEST_F(SystemPromptTest, ToolNamingAndPlanningFollowProviderAndSwitches) {
    struct Case {
        const char *name;
        // A null provider means has_provider stays false and provider_name stays empty.
        const char *provider;  // nullptr: no provider yet
        const char *type_env;
        int plan_mode;
        const char *upload_env;
        const char *naming;
        const char *planning;
    };
    // The provider type must match exactly ("ChatGPT" does not). A named provider decides over the
    // type variable, so "OpenAI" with type "chatgpt" still gets the standard text. The upload
    // switch accepts "TRUE", but "0" turns it off.
    const Case cases[] = {
        {"defaults", nullptr, nullptr, 0, nullptr, k_naming_standard, "disabled"},
        {"plan mode", nullptr, nullptr, 1, nullptr, k_naming_standard, k_plan_standard},
        {"plan with uploads", nullptr, nullptr, 1, "TRUE", k_naming_standard, k_plan_upload},
        {"uploads off", nullptr, nullptr, 1, "0", k_naming_standard, k_plan_standard},
        {"chatgpt type", nullptr, "chatgpt", 1, "1", k_naming_codex, k_plan_codex},
        {"openai_sub type", nullptr, "openai_sub", 0, nullptr, k_naming_codex, "disabled"},
        {"type must match exactly", nullptr, "ChatGPT", 0, nullptr, k_naming_standard, "disabled"},
        {"subscription provider", "OpenAI Subscription", nullptr, 1, nullptr, k_naming_codex, k_plan_codex},
        {"provider wins over type", "OpenAI", "chatgpt", 1, nullptr, k_naming_standard, k_plan_standard},
    };
    for (const Case &c : cases) {
        // Both variables are set, or unset when the case holds nullptr, only for this iteration.
        ScopedEnv type("VORNIX_PROVIDER_TYPE", c.type_env);
        ScopedEnv upload("VORNIX_ENABLE_UPLOAD_IMAGE", c.upload_env);
        SystemPromptInputs in = inputs();
        in.plan_mode = c.plan_mode;
        in.has_provider = c.provider != nullptr;
        in.provider_name = c.provider ? c.provider : "";
        std::string p = build(in);
        // The planning text must sit between "Planning mode: " and the working-directory line.
        EXPECT_NE(p.find(std::string("\nPlanning mode: ") + c.planning + "\nWorking directory: "), std::string::npos)
            << c.name;
        // The naming text must be the last line before </env>.
        EXPECT_NE(p.find(std::string("\n") + c.naming + "\n</env>\n\n"), std::string::npos) << c.name;
    }
}

TEST_F(SystemPromptTest, StateInputsReachThePrompt) {
    // A null state yields no prompt.
    EXPECT_FALSE(build_system_prompt(nullptr).has_value());

    // A minimal provider: only its name matters to the prompt, so the two required virtuals do
    // nothing.
    struct NamedProvider : Provider {
        void call_api(ConversationState *, ApiCallResult *) override {}
        std::string endpoint() const override { return ""; }
    };
    auto provider = std::make_unique<NamedProvider>();
    provider->name = "OpenAI Subscription";

    ConversationState state;
    conversation_state_init(&state);
    state.working_dir = wd_.path();
    state.additional_dirs = {"/x"};
    state.plan_mode = 1;
    // The unique_ptr is moved into the handle, so provider must not be used after this line.
    state.provider = provider_handle(std::move(provider));
    // The active_goal hook supplies the goal text that becomes the STANDING GOAL paragraph.
    state.hooks.active_goal = [](ConversationState *) -> std::optional<std::string> { return "ship it"; };
    std::optional<std::string> p = build_system_prompt(&state);
    // The prompt is a value held in p, so the state can be destroyed before the checks.
    conversation_state_destroy(&state);

    ASSERT_TRUE(p.has_value());
    EXPECT_NE(p->find(std::string("Planning mode: ") + k_plan_codex), std::string::npos);
    EXPECT_NE(p->find("Working directory: " + wd_.path() + "\nAdditional working directories: /x\n"),
              std::string::npos);
    EXPECT_NE(p->find(k_naming_codex), std::string::npos);
    EXPECT_NE(p->find("\nSTANDING GOAL: ship it\nYou are working autonomously toward this goal across multiple "
                      "turns. When the goal is fully achieved, explicitly include 'GOAL_STATUS: DONE' in your "
                      "response. If you are blocked and need user input, include 'GOAL_STATUS: BLOCKED'.\n"),
              std::string::npos);
}

// A goal set, changed or ended after the prompt was built: the paragraph is
// put in, replaced in place or taken out, and the rest of the prompt is kept.
TEST_F(SystemPromptTest, GoalParagraphFollowsTheGoal) {
    ConversationState state;
    ASSERT_EQ(conversation_state_init(&state), 0);
    state.working_dir = wd_.path();
    // The same state is built once without and once with a goal, so the two prompts differ only by
    // the goal paragraph.
    std::optional<std::string> plain = build_system_prompt(&state);
    state.hooks.active_goal = [](ConversationState *) -> std::optional<std::string> { return "ship it"; };
    std::optional<std::string> with_goal = build_system_prompt(&state);
    conversation_state_destroy(&state);
    ASSERT_TRUE(plain && with_goal);
    // Stands in for text appended after the prompt, to show that goal edits leave whatever follows
    // alone.
    const std::string memory = "\n<memory>kept</memory>\n";

    std::string set = system_prompt_with_goal(*plain + memory, std::string("ship it"));
    // Adding a goal to a built prompt gives the same text as building it with the goal.
    EXPECT_EQ(set, *with_goal + memory);
    std::string changed = system_prompt_with_goal(set, std::string("write docs"));
    EXPECT_EQ(changed.find("STANDING GOAL: ship it"), std::string::npos);
    EXPECT_NE(changed.find("\nSTANDING GOAL: write docs\nYou are working autonomously"), std::string::npos);
    // "write docs" is 10 bytes against 7 for "ship it", so a size change of exactly 3 shows that
    // only the goal text was swapped.
    EXPECT_EQ(changed.size(), set.size() + 3);
    // nullopt removes the paragraph; on a prompt that has none, it changes nothing.
    EXPECT_EQ(system_prompt_with_goal(changed, std::nullopt), *plain + memory);
    EXPECT_EQ(system_prompt_with_goal(*plain, std::nullopt), *plain);
}

TEST_F(SystemPromptTest, ProjectAndExtraInstructions) {
    write_text_file(wd_.file("VORNIX.md"), "Use tabs.\nNever push.");
    write_text_file(wd_.file("extra.md"), "Staging is down.");
    ScopedEnv extra("VORNIX_EXTRA_VORNIX_MD", wd_.file("extra.md"));
    std::string p = build(inputs());

    // The project block opens with the fixed preamble, names the file by its full path and ends
    // with k_context_tail.
    std::string project =
        "\n<system-reminder>\nAs you answer the user's questions, you can use the following context:\n# VORNIX.md\n"
        "Codebase and user instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: These "
        "instructions OVERRIDE any default behavior and you MUST follow them exactly as written.\n\nContents of " +
        wd_.path() + "/VORNIX.md (project instructions, checked into the codebase):\n\nUse tabs.\nNever push." +
        k_context_tail;
    std::string extra_block = "\n<system-reminder>\n# Additional Context from Environment\n\nContents of " +
                              wd_.file("extra.md") +
                              " (environment-specific instructions):\n\nStaging is down." + k_context_tail;
    size_t at = p.find(project);
    ASSERT_NE(at, std::string::npos) << p;
    // The extra block follows the project block directly and is the last text of the prompt.
    EXPECT_EQ(p.substr(at + project.size()), extra_block);

    // An extra file that is missing, or an empty name, adds nothing.
    for (const char *path : {"", "/nonexistent/extra.md"}) {
        // An empty path, or one naming a file that does not exist, adds no extra block; only the
        // project block remains.
        ScopedEnv e("VORNIX_EXTRA_VORNIX_MD", path);
        std::string q = build(inputs());
        EXPECT_EQ(count_of(q, "<system-reminder>"), 1u) << path;
        EXPECT_EQ(q.find("Additional Context from Environment"), std::string::npos);
    }
}

TEST_F(SystemPromptTest, InstructionsThatCannotBeReadAreLeftOut) {
    // Neither a directory without VORNIX.md nor a null directory yields instructions.
    EXPECT_FALSE(read_vornix_md(wd_.path().c_str()).has_value());
    EXPECT_FALSE(read_vornix_md(nullptr).has_value());
    // A directory in its place cannot be read as a file.
    ASSERT_EQ(mkdir(wd_.file("VORNIX.md").c_str(), 0755), 0);
    // A directory named VORNIX.md is not read, and the prompt then has no system-reminder block at
    // all.
    EXPECT_FALSE(read_vornix_md(wd_.path().c_str()).has_value());
    EXPECT_EQ(build(inputs()).find("<system-reminder>"), std::string::npos);
    // A FIFO must neither block nor count as instructions.
    ASSERT_EQ(mkfifo(wd_.file("fifo").c_str(), 0600), 0);
    // If opening the FIFO blocked, this call would hang the test.
    EXPECT_FALSE(read_vornix_md_from_path(wd_.file("fifo").c_str()).has_value());
    // Bytes come back as they are, NULs included.
    write_text_file(wd_.file("bin.md"), std::string("a\0b", 3));
    // The file is written with an explicit length of 3 so the NUL is kept, and the read returns
    // all three bytes.
    EXPECT_EQ(read_vornix_md_from_path(wd_.file("bin.md").c_str()), std::string("a\0b", 3));
}

TEST_F(SystemPromptTest, LongSectionsAreNeverCut) {
    // Sixty long SKILLS names and many long extra directories used to eat the
    // fixed slack of the prompt buffer, so the instructions at the end were cut.
    ASSERT_EQ(mkdir(wd_.file("SKILLS").c_str(), 0755), 0);
    // Sixty names of about 202 bytes each; the letter cycles with i and the number keeps each name
    // distinct.
    for (int i = 0; i < 60; i++)
        write_text_file(wd_.file("SKILLS/" + std::string(200, 'a' + i % 26) + std::to_string(i)), "");
    SystemPromptInputs in = inputs();
    // Forty directories of about 302 bytes each.
    for (int i = 0; i < 40; i++)
        in.additional_dirs.push_back("/" + std::string(300, 'd') + std::to_string(i));
    // About 20,000 lines of instructions, with "LAST RULE" at the very end.
    std::string body;
    for (int i = 0; i < 20000; i++)
        body += "rule " + std::to_string(i) + "\n";
    body += "LAST RULE";
    write_text_file(wd_.file("VORNIX.md"), body);

    std::string p = build(in);
    // The whole body appears once, uncut, between its blank line and the context tail.
    EXPECT_NE(p.find("\n\n" + body + "\n\nIMPORTANT: this context"), std::string::npos);
    EXPECT_TRUE(p.ends_with("LAST RULE" + std::string(k_context_tail))) << p.substr(p.size() - 200);
    // The last extra directory is listed in full.
    EXPECT_NE(p.find(in.additional_dirs.back() + "\n"), std::string::npos);
    // The SKILLS listing is capped: sixty entries end in the "[...]" marker.
    EXPECT_NE(p.find("\n[...]\n\n"), std::string::npos);
}

TEST_F(SystemPromptTest, SkillsListing) {
    const std::string head_end = "Available in SKILLS/:\n";
    struct Case {
        const char *name;
        int entries;
        bool hidden;
        size_t listed;
        bool more;
    };
    // At most fifty entries are listed. Hidden files count (3 + .hidden = 4), and "." and ".."
    // never do. More than fifty ends the listing with "[...]".
    const Case cases[] = {
        {"few, hidden included", 3, true, 4, false},
        {"exactly fifty", 50, false, 50, false},
        {"sixty", 60, false, 50, true},
    };
    for (const Case &c : cases) {
        // A fresh directory per case keeps the listings from mixing.
        TempDir wd;
        ASSERT_EQ(mkdir((wd.path() + "/SKILLS").c_str(), 0755), 0);
        for (int i = 0; i < c.entries; i++)
            write_text_file(wd.path() + "/SKILLS/skill" + std::to_string(i) + ".md", "");
        if (c.hidden)
            write_text_file(wd.path() + "/SKILLS/.hidden", "");
        SystemPromptInputs in;
        in.working_dir = wd.path();
        std::string p = build(in);
        size_t at = p.find("\nSKILLS Directory: The SKILLS/ directory contains documentation");
        ASSERT_NE(at, std::string::npos) << c.name;
        std::string listing = p.substr(p.find(head_end, at) + head_end.size());
        // Each listed entry starts with "- ", and none of the names contains that pair.
        EXPECT_EQ(count_of(listing, "- "), c.listed) << c.name;
        EXPECT_EQ(listing.find("- .\n"), std::string::npos);
        EXPECT_EQ(listing.find("- ..\n"), std::string::npos);
        EXPECT_EQ(listing.find("- .hidden\n") != std::string::npos, c.hidden) << c.name;
        // Nothing follows the listing in this prompt, so it is the tail.
        EXPECT_TRUE(listing.ends_with(c.more ? "\n[...]\n\n" : ".md\n\n") ||
                    (!c.more && listing.ends_with(".hidden\n\n")))
            << c.name;
        EXPECT_EQ(listing.find("[...]") != std::string::npos, c.more) << c.name;
    }

    // A SKILLS that is not a readable directory gets the heading and one blank line.
    write_text_file(wd_.file("SKILLS"), "not a directory");
    std::string p = build(inputs());
    EXPECT_TRUE(p.ends_with(head_end + "\n")) << p.substr(p.size() - 100);
}

TEST_F(SystemPromptTest, CommandLineHelpersAreProbedWithoutAShell) {
    TempDir bin;
    // The fake dear_oracle writes its arguments to a file and succeeds; the fake browser_ctl fails
    // its probe.
    write_script(bin.file("dear_oracle"), "echo \"$@\" > '" + bin.file("oracle-args") + "'\nexit 0\n");
    write_script(bin.file("browser_ctl"), "exit 1\n");
    // The fake helpers' directory is put first, so they shadow any real programs of the same
    // names.
    ScopedEnv path("PATH", bin.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));

    const char *oracle_text =
        "\n### Available CLI Tools\n\ndear_oracle \xE2\x80\x94 A CLI tool to submit a prompt to a large model for "
        "hard questions. Run `dear_oracle --help` for usage information.\n";
    {
        // "1" and "yes" switch the helpers on. browser_ctl is on but exits with 1, so it is left
        // out.
        ScopedEnv o("VORNIX_DEAR_ORACLE", "1");
        ScopedEnv b("VORNIX_BROWSER_CTL", "yes");
        std::string p = build(inputs());
        EXPECT_NE(p.find(oracle_text), std::string::npos);
        EXPECT_EQ(p.find("browser_ctl \xE2\x80\x94"), std::string::npos);  // probe failed
        // The probe ran dear_oracle with the single argument --ready.
        EXPECT_EQ(read_text_file(bin.file("oracle-args")), "--ready\n");
    }
    {
        // Only the exact lower-case words switch a helper on.
        ScopedEnv o("VORNIX_DEAR_ORACLE", "TRUE");
        EXPECT_EQ(build(inputs()).find("Available CLI Tools"), std::string::npos);
    }
    // Now the probe succeeds. The oracle variable is back to unset, so only browser_ctl is listed.
    write_script(bin.file("browser_ctl"), "exit 0\n");
    ScopedEnv b("VORNIX_BROWSER_CTL", "true");
    std::string p = build(inputs());
    EXPECT_NE(p.find("\n### Available CLI Tools\n\nbrowser_ctl \xE2\x80\x94 A CLI tool to control a browser"),
              std::string::npos);
    EXPECT_EQ(p.find("dear_oracle"), std::string::npos);
}

TEST(ExecShellCommand, RunsAnArgumentVector) {
    TempDir dir;
    // Shell syntax in an argument stays text.
    std::string marker = dir.file("marker");
    // The argument reaches printf as one string; no shell runs it, so the marker file is never
    // created.
    EXPECT_EQ(exec_shell_command({"printf", "%s", "a; touch " + marker}), "a; touch " + marker);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // printf prints "a" and two newlines, and only the last newline is dropped.
    EXPECT_EQ(exec_shell_command({"printf", "a\\n\\n"}), "a\n");  // one trailing newline removed
    EXPECT_FALSE(exec_shell_command({"true"}).has_value());      // printed nothing
    // A program that cannot be started, or an empty argument vector, yields no output.
    EXPECT_FALSE(exec_shell_command({"/nonexistent/program"}).has_value());
    EXPECT_FALSE(exec_shell_command({}).has_value());
    // Only standard output is returned, and a non-zero exit status still returns it.
    EXPECT_EQ(exec_shell_command({"sh", "-c", "echo out; echo err >&2; exit 3"}), "out");
    EXPECT_EQ(exec_command_status({"sh", "-c", "exit 3"}), 3);
    // exec_command_status returns the exit code, or -1 when the program cannot be started.
    EXPECT_EQ(exec_command_status({"/nonexistent/program"}), -1);
    EXPECT_STREQ(get_platform(), "linux");
}

// Adds the git check to SystemPromptTest's variables and working directory.
class GitStatusTest : public SystemPromptTest {
  protected:
    void SetUp() override {
        if (!have_git())
            GTEST_SKIP() << "git is not installed";
    }
};

TEST_F(GitStatusTest, SnapshotOfARepository) {
    const std::string dir = wd_.path();
    // -b main fixes the branch name whatever the user's git default.
    git(dir, {"init", "-q", "-b", "main"});
    EXPECT_TRUE(is_git_repo(dir.c_str()));

    // No commits yet: git names HEAD itself, and the log is empty.
    std::optional<std::string> empty = get_git_status(dir.c_str());
    ASSERT_TRUE(empty.has_value());
    EXPECT_NE(empty->find("Current branch: HEAD\n"), std::string::npos) << *empty;
    EXPECT_NE(empty->find("\n\nRecent commits:\n(no commits)"), std::string::npos) << *empty;

    write_text_file(wd_.file("a.txt"), "a");
    git(dir, {"add", "a.txt"});
    // Six commits, so only "commit 2" to "commit 6" belong in a five-entry log.
    for (int i = 1; i <= 6; i++)
        git(dir, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
    std::string log = run_program({which("git"), "-C", dir, "log", "--oneline", "-5"}).out;
    // Drops git's trailing newline so the log matches the end of the status text.
    log.pop_back();

    std::optional<std::string> clean = get_git_status(dir.c_str());
    ASSERT_TRUE(clean.has_value());
    // The main-branch line stays empty, and a repository without changes shows "(clean)".
    EXPECT_EQ(*clean,
              "gitStatus: This is the git status at the start of the conversation. Note that this status is a "
              "snapshot in time, and will not update during the conversation.\nCurrent branch: main\n\nMain branch "
              "(you will usually use this for PRs): \n\nStatus:\n(clean)\n\nRecent commits:\n" + log);
    EXPECT_EQ(count_of(*clean, "commit "), 5u);
    EXPECT_EQ(clean->find("commit 1"), std::string::npos);

    // An untracked file turns the status into "(modified)".
    write_text_file(wd_.file("b.txt"), "untracked");
    std::string p = build(inputs());
    EXPECT_NE(p.find("Is directory a git repo: Yes\n"), std::string::npos);
    // The git block follows the image paragraph after one blank line.
    EXPECT_NE(p.find("lost.\n\ngitStatus: "), std::string::npos);
    EXPECT_NE(p.find("Status:\n(modified)\n\nRecent commits:\n" + log + "\n"), std::string::npos);

    // A path that does not exist gives no status, and an empty path is not a repository.
    EXPECT_FALSE(get_git_status((dir + "/none").c_str()).has_value());
    EXPECT_FALSE(is_git_repo(""));
}

TEST_F(GitStatusTest, UntrustedRepositoryCannotStartPrograms) {
    const std::string dir = wd_.path();
    TempDir outside;
    const std::string marker = outside.file("ran");
    const std::string hook = outside.file("hook.sh");
    write_script(hook, "touch '" + marker + "'\n");

    git(dir, {"init", "-q", "-b", "main"});
    write_text_file(wd_.file("tracked.txt"), "v1");
    git(dir, {"add", "tracked.txt"});
    git(dir, {"commit", "-q", "-m", "first"});
    // Both settings point at a script outside the repository that leaves a marker when it runs.
    git(dir, {"config", "core.fsmonitor", hook});
    git(dir, {"config", "core.pager", hook});
    // A changed file makes a plain status refresh (and rewrite) the index.
    write_text_file(wd_.file("tracked.txt"), "v2");
    // The index bytes are saved before the status run, to show it does not rewrite the index.
    const std::string index_before = read_text_file(wd_.file(".git/index"));

    std::optional<std::string> status = get_git_status(dir.c_str());
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("(modified)"), std::string::npos);
    std::string p = build(inputs());
    EXPECT_NE(p.find("gitStatus: "), std::string::npos);
    // No marker means neither configured program ran during the status or the build.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the repository's fsmonitor hook ran";
    EXPECT_EQ(read_text_file(wd_.file(".git/index")), index_before) << "the index was rewritten";

    // The same repository does start the hook under a plain git, so the
    // check above is meaningful.
    run_program({which("git"), "-C", dir, "status", "--porcelain"});
    if (access(marker.c_str(), F_OK) != 0)
        GTEST_SKIP() << "this git does not run fsmonitor hooks; the check above proves nothing";
}

// ---- remembered context ----

struct FakeMemory {
    // The state is static so that the plain function pointers in source can reach it; SetUp resets
    // it before each test.
    static inline std::map<std::string, std::vector<MemoryFact>> entities;
    static inline std::vector<MemoryFact> results;
    static inline std::vector<std::string> queries;
    static inline bool open = true;

    static bool available() { return open; }
    static std::vector<MemoryFact> entity_memories(const char *entity) { return entities[entity]; }
    // Records each query and returns at most limit of the stored results.
    static std::optional<std::vector<MemoryFact>> search(const char *query, int limit) {
        queries.push_back(query);
        std::vector<MemoryFact> out = results;
        if ((int)out.size() > limit)
            out.resize((size_t)limit);
        return out;
    }
    // The three callbacks are given in the order available, entity lookup, search.
    static constexpr MemoryContextSource source = {&available, &entity_memories, &search};
};

class MemoryContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeMemory::entities.clear();
        FakeMemory::results.clear();
        FakeMemory::queries.clear();
        FakeMemory::open = true;
        memory_injection_set_source_for_testing(&FakeMemory::source);
        conversation_state_init(&state_);
        // The last path part, myproj, names the "project.myproj" entity that the context reads.
        state_.working_dir = "/home/dev/myproj";
    }
    void TearDown() override {
        memory_injection_set_source_for_testing(nullptr);
        conversation_free(&state_);
        conversation_state_destroy(&state_);
    }
    // The first part of the first message; a test must add a message before calling it.
    const std::string &system_text() { return state_.messages[0].contents[0].text; }
    void add(MessageRole role, const std::string &text) {
        InternalMessage m;
        m.role = role;
        m.contents.emplace_back();
        m.contents.back().text = text;
        state_.messages.push_back(std::move(m));
    }
    ConversationState state_;
};

TEST_F(MemoryContextTest, SectionsOfTheContext) {
    for (int i = 0; i < 12; i++)
        FakeMemory::entities["user"].push_back({"user", "pref" + std::to_string(i), "v" + std::to_string(i)});
    // A fact with an empty slot is put first; it is skipped, so the listing still starts at pref0.
    FakeMemory::entities["user"].insert(FakeMemory::entities["user"].begin(), {"user", "", "no slot"});
    FakeMemory::entities["project.myproj"] = {{"project.myproj", "build", "ninja"}};
    // Only results whose entity starts with "task:" or "goal:" and whose text is not empty become
    // active tasks.
    FakeMemory::results = {{"task:1", "s", "write tests"}, {"note", "s", "not a task"}, {"goal:x", "s", "ship"},
                           {"task:2", "s", ""}};

    // The trailing slash does not change the project name.
    std::optional<std::string> ctx = build_memory_context("/home/dev/myproj/");
    ASSERT_TRUE(ctx.has_value());
    std::string expected = "### User Preferences\n";
    // Only ten of the twelve preferences are listed.
    for (int i = 0; i < 10; i++)
        expected += "- pref" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
    expected += "\n### Active Tasks\n- write tests\n- ship\n\n### Project Knowledge (myproj)\n- build: ninja\n\n";
    EXPECT_EQ(*ctx, expected);
    // One search is made, for "task goal".
    EXPECT_EQ(FakeMemory::queries, std::vector<std::string>{"task goal"});

    FakeMemory::entities.clear();
    FakeMemory::results.clear();
    // Nothing found yields no context.
    EXPECT_FALSE(build_memory_context("/home/dev/myproj").has_value());
    FakeMemory::open = false;
    FakeMemory::entities["user"] = {{"user", "a", "b"}};
    // With the memory store closed, stored facts are not read.
    EXPECT_FALSE(build_memory_context("/home/dev/myproj").has_value());
}

TEST_F(MemoryContextTest, ContextStaysWithinItsBoundWithoutHalfFacts) {
    // The 3000-byte fact fits, the 2000-byte one would pass the bound and is left out whole, and
    // the small one after it is still added.
    FakeMemory::entities["user"] = {{"user", "big", std::string(3000, 'x')},
                                    {"user", "bigger", std::string(2000, 'y')},
                                    {"user", "small", "fits"}};
    std::optional<std::string> ctx = build_memory_context("/p");
    ASSERT_TRUE(ctx.has_value());
    EXPECT_LE(ctx->size(), MEMORY_CONTEXT_MAX_BYTES);
    EXPECT_NE(ctx->find("- big: " + std::string(3000, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(ctx->find('y'), std::string::npos);
    EXPECT_NE(ctx->find("- small: fits\n"), std::string::npos);
}

TEST_F(MemoryContextTest, RefreshReplacesTheSectionAndIsStable) {
    add(MESSAGE_ROLE_SYSTEM, "BASE PROMPT");
    add(MESSAGE_ROLE_USER, "hi");

    // No memories: nothing changes.
    ASSERT_EQ(inject_memory_context(&state_), 0);
    EXPECT_EQ(system_text(), "BASE PROMPT");

    FakeMemory::entities["user"] = {{"user", "editor", "vim"}};
    ASSERT_EQ(inject_memory_context(&state_), 0);
    const std::string first = system_text();
    // The block is appended between the start and end markers.
    EXPECT_EQ(first, std::string("BASE PROMPT") + MEMORY_CONTEXT_START_MARKER +
                         "### User Preferences\n- editor: vim\n\n" + MEMORY_CONTEXT_END_MARKER);
    ASSERT_EQ(inject_memory_context(&state_), 0);
    // A second refresh with the same memories gives the same text.
    EXPECT_EQ(system_text(), first);

    FakeMemory::entities["user"] = {{"user", "editor", "emacs"}};
    ASSERT_EQ(inject_memory_context(&state_), 0);
    // After a change, the old block is replaced rather than a second one appended.
    EXPECT_EQ(count_of(system_text(), "Background Knowledge"), 1u);
    EXPECT_NE(system_text().find("- editor: emacs\n"), std::string::npos);
    EXPECT_EQ(system_text().find("vim"), std::string::npos);

    FakeMemory::entities.clear();
    ASSERT_EQ(inject_memory_context(&state_), 0);
    // With no memories left, the block is removed entirely.
    EXPECT_EQ(system_text(), "BASE PROMPT");

    // A start marker without its end: everything from it is dropped.
    state_.messages[0].contents[0].text = std::string("BASE PROMPT") + MEMORY_CONTEXT_START_MARKER + "stale";
    ASSERT_EQ(inject_memory_context(&state_), 0);
    EXPECT_EQ(system_text(), "BASE PROMPT");
    // The refresh edits the system message in place and adds no message.
    EXPECT_EQ(state_.messages.size(), 2u);
}

TEST_F(MemoryContextTest, NoSystemMessageOrNoDatabaseLeavesTheConversation) {
    add(MESSAGE_ROLE_USER, "hi");
    FakeMemory::entities["user"] = {{"user", "a", "b"}};
    // Without a system message first, nothing is inserted and the call still returns 0.
    EXPECT_EQ(inject_memory_context(&state_), 0);
    ASSERT_EQ(state_.messages.size(), 1u);
    EXPECT_EQ(state_.messages[0].contents[0].text, "hi");

    state_.messages.clear();
    add(MESSAGE_ROLE_SYSTEM, "BASE");
    FakeMemory::open = false;
    EXPECT_EQ(inject_memory_context(&state_), 0);
    EXPECT_EQ(system_text(), "BASE");
    // A null state fails with -1.
    EXPECT_EQ(inject_memory_context(nullptr), -1);
}

TEST_F(MemoryContextTest, RecallAfterCompactionOnlyBeforeTheFirstUserMessage) {
    add(MESSAGE_ROLE_SYSTEM, "BASE");
    add(MESSAGE_ROLE_USER, "old question");
    add(MESSAGE_ROLE_ASSISTANT, "old answer");
    add(MESSAGE_ROLE_AUTO_COMPACTION,
        "Context compacted.\n### Summary of Compacted Context\n\n  We built the parser.  \n---\nfooter");
    add(MESSAGE_ROLE_USER, "next step");
    FakeMemory::results = {{"project.p", "a", "parser uses SSE"}, {"user", "b", "likes tests"}};

    ASSERT_EQ(inject_memory_context(&state_), 0);
    ASSERT_EQ(state_.messages.size(), 6u);
    // The query is the compaction summary, taken after its heading and trimmed, up to the "---"
    // line, then "user: " and the new user text.
    EXPECT_EQ(FakeMemory::queries.front(), "We built the parser. user: next step");
    // The recalled note is a system message placed just before the user message it serves.
    const InternalMessage &note = state_.messages[4];
    EXPECT_EQ(note.role, MESSAGE_ROLE_SYSTEM);
    EXPECT_EQ(note.contents[0].text,
              "<memory-context>\n[System note: The following is recalled memory context from compacted "
              "conversation history. This is NOT new user input. Use it to maintain continuity with the user's "
              "prior work.]\n\nparser uses SSE\nlikes tests\n</memory-context>\n");
    EXPECT_EQ(state_.messages[5].contents[0].text, "next step");

    // Already recalled: a second refresh adds nothing.
    ASSERT_EQ(inject_memory_context(&state_), 0);
    EXPECT_EQ(state_.messages.size(), 6u);

    // After the model has answered, the next user message gets no recall.
    add(MESSAGE_ROLE_ASSISTANT, "done");
    add(MESSAGE_ROLE_USER, "second");
    ASSERT_EQ(inject_memory_context(&state_), 0);
    // Two added messages and no note: 6 + 2 = 8.
    EXPECT_EQ(state_.messages.size(), 8u);
}

TEST_F(MemoryContextTest, NoRecallForToolResultsOrWithoutSummary) {
    FakeMemory::results = {{"user", "a", "fact"}};
    add(MESSAGE_ROLE_SYSTEM, "BASE");
    add(MESSAGE_ROLE_AUTO_COMPACTION, "### Summary of Compacted Context\nsummary");
    add(MESSAGE_ROLE_USER, "");
    // A user message that holds a tool result does not trigger recall.
    state_.messages.back().contents[0].type = CONTENT_TOOL_RESULT;
    state_.messages.back().contents[0].tool_id = "call_1";
    ASSERT_EQ(inject_memory_context(&state_), 0);
    EXPECT_EQ(state_.messages.size(), 3u);

    state_.messages.pop_back();
    // Without the summary heading, compaction text does not trigger recall either.
    state_.messages.back().contents[0].text = "Compacted, but no summary heading";
    add(MESSAGE_ROLE_USER, "go");
    ASSERT_EQ(inject_memory_context(&state_), 0);
    EXPECT_EQ(state_.messages.size(), 3u);
    // The only searches made are the "task goal" lookups for the context itself, so no recall
    // search ran.
    for (const std::string &q : FakeMemory::queries)
        EXPECT_EQ(q, "task goal");
}

}  // namespace
