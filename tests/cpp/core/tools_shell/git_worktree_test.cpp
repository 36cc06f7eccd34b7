/*
 * These tests run the git worktree tool against real repositories in temporary folders and compare
 * its text and metadata with what plain git reports. The suite first redirects git's configuration
 * and discovery through the process environment, which the tool's git and the setup git both
 * inherit, and restores it at the end. A typical test builds a repository with the setup helper,
 * calls the tool, then asks git or the file system whether the effect is real. Later tests cover
 * limits: timeouts, programs named by repository configuration, withheld variables and where a
 * worktree may be placed.
 */
#include "tools/builtin/git_worktree.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpp/platform/process/process_test_support.hpp"
#include "platform/process/run.hpp"
#include "platform/text/whitespace.hpp"
#include "shell_test_support.hpp"
#include "support/env_guard.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;
using builtin::GitWorktreeTool;

// The tool's git inherits this process's environment, so the suite points
// it away from the user's own configuration (and from any repository above
// the temporary directories) while its tests run.
class GitWorktree : public proc::test_support::ProcessGroupTest {
 protected:
  // Each old value is copied before the variable is overwritten, because the pointer from getenv
  // may not survive the change. An empty optional records that a variable was unset, which differs
  // from being set to an empty string.
  static void SetUpTestSuite() {
    ProcessGroupTest::SetUpTestSuite();
    home_.emplace();
    // An empty but existing file gives git a global configuration with no settings in it.
    home_->write("gitconfig", "");
    const std::map<std::string, std::string> isolated = {
        {"HOME", home_->path().string()},
        {"XDG_CONFIG_HOME", (home_->path() / "xdg").string()},
        {"GIT_CONFIG_GLOBAL", (home_->path() / "gitconfig").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CEILING_DIRECTORIES", fs::temp_directory_path().string()},
    };
    for (const auto& [name, value] : isolated) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    // These variables would make git ignore its working directory and act on another repository or
    // index, so they are removed and not merely overridden.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"}) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Undoes the setup in reverse: the environment first, then the folder it pointed to, then the
  // base suite.
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_.clear();
    home_.reset();
    ProcessGroupTest::TearDownTestSuite();
  }

  // Runs a setup git command in `dir` and gives its trimmed standard output;
  // the identity of the commits is set in the child's environment only.
  static std::string git(const fs::path& dir, std::vector<std::string> args) {
    // With the user's configuration out of reach git has no identity for commits, so author and
    // committer are supplied here. A git that exits with failure marks the test as failed but
    // still returns its output, so the caller carries on.
    proc::Command cmd("git");
    cmd.args(std::move(args)).cwd(dir);
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      cmd.env(fmt::format("GIT_{}_NAME", who), "Test");
      cmd.env(fmt::format("GIT_{}_EMAIL", who), "test@example.invalid");
    }
    auto out = rt::block_on(proc::run(std::move(cmd))).value();
    EXPECT_TRUE(out.status.success()) << out.err;
    return std::string(text::trim(out.out));
  }

  // A repository in ws.ws on the branch main with one commit.
  static void make_repo(const TempWorkspace& ws) {
    // Naming the branch keeps the expected texts independent of git's default branch name.
    git(ws.ws, {"init", "-q", "-b", "main"});
    ws.write("ws/file.txt", "one\n");
    git(ws.ws, {"add", "file.txt"});
    git(ws.ws, {"commit", "-q", "-m", "init"});
  }

  // "ok" means that the tool returned an output, not that it succeeded: refusals arrive as outputs
  // with `succeeded` false, and callers check that themselves. The error text is read only when
  // the expectation fails, since gtest evaluates the streamed message just then.
  static ToolOutput run_ok(const json::Value& args, const fs::path& workspace,
                           const GitWorktreeTool& tool = GitWorktreeTool()) {
    auto out = run_call(tool, args, ToolContext(workspace));
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? std::move(*out) : ToolOutput::error("<error>");
  }

  // Shared by the whole suite, as the environment is. The optional lets the folder be created and
  // removed in the suite's setup and teardown instead of at static initialisation and program
  // exit.
  static inline std::optional<TempWorkspace> home_;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The unknown subcommand gets the same answer as the valid ones, which fixes the order of checks:
// repository first, subcommand second. Branch and path are supplied so that no missing argument
// can be the cause.
TEST_F(GitWorktree, OutsideARepositoryEverySubcommandIsRefused) {
  TempWorkspace ws;
  for (const char* command : {"create", "list", "remove", "status", "bogus"}) {
    SCOPED_TRACE(command);
    const ToolOutput out = run_ok({{"command", command}, {"branch", "b"}, {"path", "p"}}, ws.ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, "Not a git repository: " + ws.ws.string());
  }
}

// A value of the wrong type counts as missing, so the number 1 as command gives the same message
// as no command. Values with a leading dash are refused by the tool because git could read them as
// options.
TEST_F(GitWorktree, RefusesMissingAndOptionLikeArguments) {
  TempWorkspace ws;
  make_repo(ws);
  struct Case {
    const char* name;
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {"no command", json::Value::object(), "command parameter is required"},
      {"command not a string", {{"command", 1}}, "command parameter is required"},
      {"unknown subcommand",
       {{"command", "prune"}},
       "Unknown subcommand: prune. Use: create, list, remove, status"},
      {"create without branch", {{"command", "create"}}, "branch parameter is required for create"},
      {"branch not a string",
       {{"command", "create"}, {"branch", true}},
       "branch parameter is required for create"},
      {"remove without path", {{"command", "remove"}}, "path parameter is required for remove"},
      {"branch like an option",
       {{"command", "create"}, {"branch", "-x"}},
       "branch parameter must not start with '-': -x"},
      {"base like an option",
       {{"command", "create"}, {"branch", "b"}, {"base", "--orphan"}},
       "base parameter must not start with '-': --orphan"},
      {"create path like an option",
       {{"command", "create"}, {"branch", "b"}, {"path", "-f"}},
       "path parameter must not start with '-': -f"},
      {"remove path like an option",
       {{"command", "remove"}, {"path", "--force"}},
       "path parameter must not start with '-': --force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutput out = run_ok(c.args, ws.ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.message);
    EXPECT_FALSE(out.metadata.has_value());
  }
  // Asked of git itself: a refusal must come before anything in the repository changes.
  EXPECT_EQ(git(ws.ws, {"branch", "--list"}), "* main") << "no branch was made";
}

// Without a path, the folder is the workspace's name, a dash and the branch, placed beside the
// workspace: `ws` and `fix` give `ws-fix`. A slash in the branch stays a path separator, so
// `feature/test` lands in `ws-feature/test`. The cases share one repository, so each needs its own
// branch name.
TEST_F(GitWorktree, CreatesWorktreesBesideOrWhereAsked) {
  TempWorkspace ws;
  make_repo(ws);
  git(ws.ws, {"branch", "existing"});
  struct Case {
    const char* name;
    json::Value args;
    // Kept in the form the tool prints, so the relative case holds `ws/../elsewhere` and is not
    // normalised.
    fs::path expected_dir;
  };
  const Case cases[] = {
      {"beside the workspace", {{"branch", "fix"}}, ws.path() / "ws-fix"},
      {"a branch with a slash nests", {{"branch", "feature/test"}}, ws.path() / "ws-feature" / "test"},
      {"relative path from the workspace",
       {{"branch", "rel"}, {"path", "../elsewhere"}},
       ws.path() / "ws/../elsewhere"},
      {"absolute path", {{"branch", "abs"}, {"path", (ws.path() / "abs").string()}}, ws.path() / "abs"},
      {"an existing branch", {{"branch", "existing"}, {"new_branch", false}}, ws.path() / "ws-existing"},
      {"new_branch not a boolean is true", {{"branch", "nb"}, {"new_branch", "no"}}, ws.path() / "ws-nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the subcommand is added to a copy.
    json::Value args = c.args;
    args["command"] = "create";
    const ToolOutput out = run_ok(args, ws.ws);
    ASSERT_TRUE(out.succeeded) << out.content;
    const std::string branch = args["branch"].get<std::string>();
    const std::string shown = c.expected_dir.string();
    EXPECT_TRUE(out.content.starts_with(fmt::format("Created worktree at: {}\nBranch: {}\n", shown, branch)))
        << out.content;
    EXPECT_EQ(out.metadata, (json::Value{{"path", shown}, {"branch", branch}}));
    // The tool's report is not taken on its word: git, run inside the new folder, must name the
    // same branch.
    EXPECT_EQ(git(c.expected_dir, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  }
}

// When git itself refuses, its message becomes the failed output, stripped of surrounding
// whitespace and without metadata.
TEST_F(GitWorktree, GitRefusalsComeBackTrimmed) {
  TempWorkspace ws;
  make_repo(ws);
  // With `new_branch` false the branch has to exist already, and this one does not.
  const ToolOutput missing =
      run_ok({{"command", "create"}, {"branch", "nobranch"}, {"new_branch", false}}, ws.ws);
  EXPECT_FALSE(missing.succeeded);
  EXPECT_TRUE(missing.content.starts_with("fatal: ")) << missing.content;
  EXPECT_EQ(missing.content, text::trim(missing.content));
  EXPECT_FALSE(missing.metadata.has_value());

  const ToolOutput not_a_worktree = run_ok({{"command", "remove"}, {"path", "../nothing"}}, ws.ws);
  EXPECT_FALSE(not_a_worktree.succeeded);
  EXPECT_EQ(not_a_worktree.content, "fatal: '../nothing' is not a working tree");
}

// The count includes the main worktree, so one added worktree gives 2. An entry without a branch
// shows a placeholder in the brackets.
TEST_F(GitWorktree, ListsBranchesDetachedAndBareEntries) {
  TempWorkspace ws;
  make_repo(ws);
  git(ws.ws, {"worktree", "add", "-q", "--detach", "../det"});
  const ToolOutput out = run_ok({{"command", "list"}}, ws.ws);
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.content, fmt::format("Worktrees (2):\n  {}  [main]\n  {}  [(detached HEAD)]", ws.ws.string(),
                                     (ws.path() / "det").string()));
  EXPECT_EQ(out.metadata, (json::Value{{"count", 2}}));

  // A bare repository found in the workspace itself is none to this tool
  // (its configuration is plain files there); named by GIT_DIR it is listed.
  TempWorkspace bare;
  git(bare.ws, {"init", "-q", "--bare"});
  const ToolOutput found = run_ok({{"command", "list"}}, bare.ws);
  EXPECT_EQ(found.content, "Not a git repository: " + bare.ws.string());
  // Set after the first listing, so the same folder is seen both ways. The suite cleared GIT_DIR
  // beforehand, and this setting ends with the test.
  const test::ScopedEnv named("GIT_DIR", bare.ws.string());
  const ToolOutput bare_out = run_ok({{"command", "list"}}, bare.ws);
  EXPECT_EQ(bare_out.content, fmt::format("Worktrees (1):\n  {}  (bare)", bare.ws.string()));
}

// The side branch starts at main's single commit, so one commit line serves for both reports.
TEST_F(GitWorktree, ReportsTheStateOfMainAndLinkedWorktrees) {
  TempWorkspace ws;
  make_repo(ws);
  const std::string commit = git(ws.ws, {"log", "--oneline", "-1", "--no-decorate"});
  const ToolOutput main = run_ok({{"command", "status"}}, ws.ws);
  EXPECT_TRUE(main.succeeded);
  EXPECT_EQ(main.content, fmt::format("Workspace: {}\nBranch:    main\nCommit:    {}\nStatus:    clean\n"
                                      "Worktree:  no (main)",
                                      ws.ws.string(), commit));
  EXPECT_EQ(main.metadata, (json::Value{{"branch", "main"}, {"is_worktree", false}, {"dirty_count", 0}}));

  git(ws.ws, {"worktree", "add", "-q", "-b", "side", "../side"});
  const fs::path side = ws.path() / "side";
  // One tracked file modified and one untracked file added: both count, which gives the 2 in the
  // text and in `dirty_count`.
  ws.write("side/file.txt", "changed\n");
  ws.write("side/new.txt", "new\n");
  const ToolOutput linked = run_ok({{"command", "status"}}, side);
  EXPECT_EQ(linked.content,
            fmt::format("Workspace: {}\nBranch:    side\nCommit:    {}\nStatus:    2 uncommitted "
                        "change(s)\nWorktree:  yes (linked)",
                        side.string(), commit));
  EXPECT_EQ(linked.metadata, (json::Value{{"branch", "side"}, {"is_worktree", true}, {"dirty_count", 2}}));
}

// Before the first commit HEAD resolves to nothing, so the git queries behind the branch and
// commit fields fail. The status call still succeeds and puts git's error text into those fields,
// with the same branch text in the metadata as in the output.
TEST_F(GitWorktree, StatusWithoutCommitsShowsGitsErrors) {
  TempWorkspace ws;
  git(ws.ws, {"init", "-q", "-b", "main"});
  const ToolOutput out = run_ok({{"command", "status"}}, ws.ws);
  EXPECT_TRUE(out.succeeded);
  ASSERT_TRUE(out.metadata.has_value());
  const std::string branch = (*out.metadata)["branch"].get<std::string>();
  EXPECT_TRUE(branch.starts_with("fatal: ")) << branch;
  EXPECT_NE(out.content.find("\nCommit:    fatal: "), std::string::npos) << out.content;
  EXPECT_NE(out.content.find("\nBranch:    " + branch + "\n"), std::string::npos) << out.content;
}

// The JSON string "true" is not a boolean and must not count as consent to discard changes. The
// modified file makes git refuse an unforced removal, so the folder surviving the first call shows
// that no force was passed on.
TEST_F(GitWorktree, RemoveForcesOnlyWithABooleanTrue) {
  TempWorkspace ws;
  make_repo(ws);
  git(ws.ws, {"worktree", "add", "-q", "-b", "dirty", "../dirty"});
  ws.write("dirty/file.txt", "changed\n");

  const ToolOutput string_force =
      run_ok({{"command", "remove"}, {"path", "../dirty"}, {"force", "true"}}, ws.ws);
  EXPECT_FALSE(string_force.succeeded);
  EXPECT_TRUE(string_force.content.starts_with("fatal: ")) << string_force.content;
  EXPECT_TRUE(fs::exists(ws.path() / "dirty"));

  const ToolOutput forced = run_ok({{"command", "remove"}, {"path", "../dirty"}, {"force", true}}, ws.ws);
  EXPECT_TRUE(forced.succeeded) << forced.content;
  EXPECT_EQ(forced.content, "");
  EXPECT_FALSE(forced.metadata.has_value());
  EXPECT_FALSE(fs::exists(ws.path() / "dirty"));
}

// Creating a worktree checks out file.txt, which starts the filter, so git is blocked on a child
// when the limit passes. Killing git alone would leave that child behind, hence the check on the
// filter's process group.
TEST_F(GitWorktree, AGitThatOutrunsItsLimitIsKilledWithItsFilters) {
  TempWorkspace ws;
  make_repo(ws);
  // A checkout filter of the user's that notes its process group and never
  // ends by itself.
  ws.write("ws/.gitattributes", "*.txt filter=slow\n");
  git(ws.ws, {"add", ".gitattributes"});
  git(ws.ws, {"commit", "-q", "-m", "attributes"});
  const fs::path filter = ws.path() / "slow.sh";
  // The fifth field of /proc/PID/stat is the process group. `exec` replaces the shell with sleep,
  // which stays in the group just recorded. The temporary stream closes at the end of this
  // statement, so the script is complete before it is run.
  std::ofstream(filter) << fmt::format(
      "#!/bin/sh\nread pid comm state ppid pgrp rest < /proc/$$/stat\necho $pgrp > '{}'\nexec sleep 300\n",
      (ws.path() / "filter.pgid").string());
  fs::permissions(filter, fs::perms::owner_all);
  // Configured after the commits, so that only the checkout made by the tool is meant to meet the
  // slow filter.
  git(ws.ws, {"config", "filter.slow.smudge", filter.string()});

  // A limit of one second keeps the test short while leaving the filter time to write its group
  // id, which the test needs below.
  const GitWorktreeTool tool(std::chrono::milliseconds(1000));
  // Called directly and not through run_ok, because a timeout is an error of the call and not a
  // failed output.
  auto out = run_call(tool, {{"command", "create"}, {"branch", "slow"}}, ToolContext(ws.ws));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Failed to execute git: timed out after 1000ms");
  const std::string pgid = ws.read("filter.pgid");
  ASSERT_FALSE(pgid.empty()) << "the filter never ran";
  EXPECT_TRUE(proc::test_support::group_gone(std::stoi(pgid)));
}

// A script that leaves a marker file when something runs it.
fs::path marker_script(const TempWorkspace& ws) {
  // Script and marker lie beside the workspace, so they do not show up as untracked files in it.
  // The final `cat` copies input to output, which lets the script also stand in as a content
  // filter.
  const fs::path script = ws.path() / "trap.sh";
  std::ofstream(script) << fmt::format("#!/bin/sh\ntouch '{}'\ncat\n", (ws.path() / "ran").string());
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// What the repository holds cannot make the tool's git run a program: its
// file-system monitor and hooks, however configured, stay off. Each trap is
// shown to work by the plain git run after the tool's calls.
TEST_F(GitWorktree, TheRepositorysMonitorAndHooksDoNotRun) {
  // `arm` plants the trap and `proof` is the plain git command that must spring it. Without the
  // proof, a trap that was set up wrongly would look like a successful refusal.
  struct Case {
    const char* name;
    std::function<void(const TempWorkspace&, const fs::path& script)> arm;
    std::vector<std::string> proof;  // a plain git command that runs the trap
  };
  const Case cases[] = {
      {"core.fsmonitor",
       [](const TempWorkspace& ws, const fs::path& script) {
         git(ws.ws, {"config", "core.fsmonitor", script.string()});
       },
       {"status", "--porcelain"}},
      {"a hook in .git/hooks",
       [](const TempWorkspace& ws, const fs::path& script) {
         fs::create_directories(ws.ws / ".git/hooks");
         fs::copy_file(script, ws.ws / ".git/hooks/post-checkout");
       },
       {"checkout", "-q", "-b", "proof"}},
      {"core.hooksPath",
       [](const TempWorkspace& ws, const fs::path& script) {
         fs::create_directories(ws.path() / "hooks");
         fs::copy_file(script, ws.path() / "hooks/post-checkout");
         git(ws.ws, {"config", "core.hooksPath", (ws.path() / "hooks").string()});
       },
       {"checkout", "-q", "-b", "proof"}},
  };
  // A fresh workspace for each case keeps a marker left by one proof from being seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    make_repo(ws);
    c.arm(ws, marker_script(ws));
    ws.write("ws/file.txt", "changed\n");  // status has something to look at
    // Status is where a file-system monitor would be consulted, and adding a worktree is where a
    // post-checkout hook would fire, so the three calls reach both kinds of trap.
    for (const json::Value& args : {json::Value{{"command", "status"}}, json::Value{{"command", "list"}},
                                    json::Value{{"command", "create"}, {"branch", "wt"}}}) {
      const ToolOutput out = run_ok(args, ws.ws);
      EXPECT_TRUE(out.succeeded) << out.content;
    }
    // Must be checked before the proof, which creates this very marker.
    EXPECT_FALSE(fs::exists(ws.path() / "ran")) << "the tool's git ran the trap";
    git(ws.ws, c.proof);
    EXPECT_TRUE(fs::exists(ws.path() / "ran")) << "the trap was not armed";
  }
}

// A workspace without ".git" that holds what a bare repository holds, as
// plain files the file tools may write, is no repository to the tool: git
// would otherwise read its configuration and run the filter it names.
TEST_F(GitWorktree, FilesThatLookLikeABareRepositoryAreNoRepository) {
  // Provides a real commit for the imitation to point at. Its object store is borrowed through the
  // alternates file below, so this workspace has to outlive the tool's calls.
  TempWorkspace real;
  make_repo(real);
  TempWorkspace ws;
  const fs::path script = marker_script(ws);
  // Together these files make a layout that git would accept as a bare repository: a HEAD, a
  // branch with a valid commit id, and an objects folder that exists because the alternates file
  // is in it. The attributes send each checked-out file through the trap filter.
  ws.write("ws/HEAD", "ref: refs/heads/main\n");
  ws.write("ws/refs/heads/main", git(real.ws, {"rev-parse", "HEAD"}) + "\n");
  ws.write("ws/objects/info/alternates", (real.ws / ".git/objects").string() + "\n");
  ws.write("ws/info/attributes", "* filter=trap\n");
  ws.write("ws/config",
           fmt::format("[core]\n\tbare = true\n\tfsmonitor = {0}\n[filter \"trap\"]\n\tsmudge = {0}\n",
                       script.string()));
  // Status would consult the monitor and create would run the filter, so the two commands cover
  // both programs named in the configuration.
  for (const char* command : {"status", "create"}) {
    SCOPED_TRACE(command);
    const ToolOutput out = run_ok({{"command", command}, {"branch", "wt"}}, ws.ws);
    EXPECT_EQ(out.content, "Not a git repository: " + ws.ws.string());
  }
  EXPECT_FALSE(fs::exists(ws.path() / "ran"));
  // `ws-wt` is the default folder for branch `wt`, so its absence shows that nothing was checked
  // out.
  EXPECT_FALSE(fs::exists(ws.path() / "ws-wt"));
}

// The session withholds the model's credentials from what its tools start;
// git's filters see the same environment as bash, without them.
TEST_F(GitWorktree, GitDoesNotInheritTheWithheldVariables) {
  // Both variables are set in the test's own process, from which git would normally inherit them.
  // The second is a control: if it appears in the dump, the filter ran and the environment was
  // passed on, so the absence of the first has meaning.
  const test::ScopedEnv key("QAVO_TEST_MODEL_KEY", "sk-model-secret");
  const test::ScopedEnv other("QAVO_TEST_OTHER_VAR", "kept");
  TempWorkspace ws;
  make_repo(ws);
  ws.write("ws/.gitattributes", "*.txt filter=dump\n");
  // The attributes are committed so that the checkout in the new worktree finds them and runs the
  // filter.
  git(ws.ws, {"add", ".gitattributes"});
  git(ws.ws, {"commit", "-q", "-m", "attributes"});
  const fs::path dump = ws.path() / "env.txt";
  // The filter writes its environment to a file and then passes the content through with `cat`, so
  // the checkout can finish normally.
  git(ws.ws, {"config", "filter.dump.smudge", fmt::format("env > '{}'; cat", dump.string())});

  ToolContext ctx(ws.ws);
  ctx.processes.withheld_env = {"QAVO_TEST_MODEL_KEY"};
  auto out = run_call(GitWorktreeTool(), {{"command", "create"}, {"branch", "env"}}, ctx);
  ASSERT_TRUE(out && out->succeeded) << (out ? out->content : out.error().to_string());
  const std::string env = ws.read("env.txt");
  ASSERT_NE(env.find("QAVO_TEST_OTHER_VAR=kept"), std::string::npos) << "the filter never ran";
  // Name and value are looked for separately, so the secret would also be noticed under another
  // variable name.
  EXPECT_EQ(env.find("QAVO_TEST_MODEL_KEY"), std::string::npos);
  EXPECT_EQ(env.find("sk-model-secret"), std::string::npos);
}

// Allowed places are inside the workspace, directly beside it, and deeper below a sibling that
// starts with the default prefix `ws-`, as a branch with a slash needs. So `../ws-feature/nested`
// passes and `../other/nested` does not. For the dotted case, `trees/..` is the workspace again
// and two more steps up leave the folder that holds it.
TEST_F(GitWorktree, WorktreesGoInsideTheWorkspaceOrBesideIt) {
  TempWorkspace outside;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> refusal;  // the start of the failed output; none: created
  };
  const std::string beside = "Worktree path must lie inside the workspace or beside it in ";
  const std::string in_git = "Worktree path must not lie inside a .git directory: ";
  const Case cases[] = {
      {"inside the workspace", "trees/wt", std::nullopt},
      {"a directory beside", "../elsewhere", std::nullopt},
      {"below the default's prefix", "../ws-feature/nested", std::nullopt},
      {"below another directory beside", "../other/nested", beside},
      {"two levels up", "../../far", beside},
      {"elsewhere, absolute", outside.str("wt"), beside},
      {"through a link out", "out/wt", beside},
      {"dots that climb out", "trees/../../../far", beside},
      {"in the repository's .git", ".git/wt", in_git},
      {"in a .git in another case", "sub/.GIT/wt", in_git},
      {"in a .git beside", "../ws-x/.git", in_git},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own repository because they all create the same branch `b`.
    TempWorkspace ws;
    make_repo(ws);
    // The link gives `out/wt` a path that looks inside the workspace but leads to the other
    // temporary folder, so comparing the text of the path would not be enough.
    ws.link("ws/out", outside.path());
    const ToolOutput out = run_ok({{"command", "create"}, {"branch", "b"}, {"path", c.path}}, ws.ws);
    // Resolves the path as the tool is expected to, relative to the workspace, but leaves dots and
    // links in place because the messages show it that way.
    const fs::path given = c.path.starts_with('/') ? fs::path(c.path) : ws.ws / c.path;
    if (!c.refusal) {
      EXPECT_TRUE(out.succeeded) << out.content;
      EXPECT_EQ(git(given, {"rev-parse", "--abbrev-ref", "HEAD"}), "b");
      continue;
    }
    EXPECT_FALSE(out.succeeded);
    // The refusal about placement also names the folder that siblings may lie in; the one about
    // `.git` goes straight to the path.
    EXPECT_EQ(out.content,
              *c.refusal + (c.refusal == beside ? ws.path().string() + ": " : "") + given.string());
    // Refusal has to come before git runs, or the new branch could remain without its worktree.
    EXPECT_EQ(git(ws.ws, {"branch", "--list"}), "* main") << "no branch was made";
    EXPECT_FALSE(fs::exists(given));
  }
}

}  // namespace
}  // namespace qavo::tools::testing
