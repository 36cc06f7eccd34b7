#include "tools/builtin/git_worktree.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpp/platform/process/process_test_support.hpp"
#include "platform/process/run.hpp"
#include "platform/text/whitespace.hpp"
#include "shell_test_support.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;
using builtin::GitWorktreeTool;

// The tool's git inherits this process's environment, so the suite points
// it away from the user's own configuration (and from any repository above
// the temporary directories) while its tests run.
class GitWorktree : public proc::test_support::ProcessGroupTest {
 protected:
  static void SetUpTestSuite() {
    ProcessGroupTest::SetUpTestSuite();
    home_.emplace();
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
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"}) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
  }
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
    git(ws.ws, {"init", "-q", "-b", "main"});
    ws.write("ws/file.txt", "one\n");
    git(ws.ws, {"add", "file.txt"});
    git(ws.ws, {"commit", "-q", "-m", "init"});
  }

  static ToolOutput run_ok(const json::Value& args, const fs::path& workspace,
                           const GitWorktreeTool& tool = GitWorktreeTool()) {
    auto out = run_call(tool, args, ToolContext(workspace));
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? std::move(*out) : ToolOutput::error("<error>");
  }

  static inline std::optional<TempWorkspace> home_;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GitWorktree, OutsideARepositoryEverySubcommandIsRefused) {
  TempWorkspace ws;
  for (const char* command : {"create", "list", "remove", "status", "bogus"}) {
    SCOPED_TRACE(command);
    const ToolOutput out = run_ok({{"command", command}, {"branch", "b"}, {"path", "p"}}, ws.ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, "Not a git repository: " + ws.ws.string());
  }
}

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
  EXPECT_EQ(git(ws.ws, {"branch", "--list"}), "* main") << "no branch was made";
}

TEST_F(GitWorktree, CreatesWorktreesBesideOrWhereAsked) {
  TempWorkspace ws;
  make_repo(ws);
  git(ws.ws, {"branch", "existing"});
  struct Case {
    const char* name;
    json::Value args;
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
    json::Value args = c.args;
    args["command"] = "create";
    const ToolOutput out = run_ok(args, ws.ws);
    ASSERT_TRUE(out.succeeded) << out.content;
    const std::string branch = args["branch"].get<std::string>();
    const std::string shown = c.expected_dir.string();
    EXPECT_TRUE(out.content.starts_with(fmt::format("Created worktree at: {}\nBranch: {}\n", shown, branch)))
        << out.content;
    EXPECT_EQ(out.metadata, (json::Value{{"path", shown}, {"branch", branch}}));
    EXPECT_EQ(git(c.expected_dir, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  }
}

TEST_F(GitWorktree, GitRefusalsComeBackTrimmed) {
  TempWorkspace ws;
  make_repo(ws);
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

TEST_F(GitWorktree, ListsBranchesDetachedAndBareEntries) {
  TempWorkspace ws;
  make_repo(ws);
  git(ws.ws, {"worktree", "add", "-q", "--detach", "../det"});
  const ToolOutput out = run_ok({{"command", "list"}}, ws.ws);
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.content, fmt::format("Worktrees (2):\n  {}  [main]\n  {}  [(detached HEAD)]", ws.ws.string(),
                                     (ws.path() / "det").string()));
  EXPECT_EQ(out.metadata, (json::Value{{"count", 2}}));

  TempWorkspace bare;
  git(bare.ws, {"init", "-q", "--bare"});
  const ToolOutput bare_out = run_ok({{"command", "list"}}, bare.ws);
  EXPECT_EQ(bare_out.content, fmt::format("Worktrees (1):\n  {}  (bare)", bare.ws.string()));
}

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
  ws.write("side/file.txt", "changed\n");
  ws.write("side/new.txt", "new\n");
  const ToolOutput linked = run_ok({{"command", "status"}}, side);
  EXPECT_EQ(linked.content,
            fmt::format("Workspace: {}\nBranch:    side\nCommit:    {}\nStatus:    2 uncommitted "
                        "change(s)\nWorktree:  yes (linked)",
                        side.string(), commit));
  EXPECT_EQ(linked.metadata, (json::Value{{"branch", "side"}, {"is_worktree", true}, {"dirty_count", 2}}));
}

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

TEST_F(GitWorktree, AGitThatOutrunsItsLimitIsKilledWithItsHooks) {
  TempWorkspace ws;
  make_repo(ws);
  // A checkout hook that notes its process group and never ends by itself.
  const fs::path hook = ws.ws / ".git" / "hooks" / "post-checkout";
  fs::create_directories(hook.parent_path());
  std::ofstream(hook) << fmt::format(
      "#!/bin/sh\nread pid comm state ppid pgrp rest < /proc/$$/stat\necho $pgrp > '{}'\nexec sleep 300\n",
      (ws.path() / "hook.pgid").string());
  fs::permissions(hook, fs::perms::owner_all);

  const GitWorktreeTool tool(std::chrono::milliseconds(1000));
  auto out = run_call(tool, {{"command", "create"}, {"branch", "slow"}}, ToolContext(ws.ws));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Failed to execute git: timed out after 1000ms");
  const std::string pgid = ws.read("hook.pgid");
  ASSERT_FALSE(pgid.empty()) << "the hook never ran";
  EXPECT_TRUE(proc::test_support::group_gone(std::stoi(pgid)));
}

}  // namespace
}  // namespace qavo::tools::testing
