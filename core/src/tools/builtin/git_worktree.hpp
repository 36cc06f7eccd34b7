#pragma once
// The built-in tool `git_worktree`: creates, lists and removes worktrees of
// the repository that holds the workspace, and reports the current one's
// state. Every step runs the `git` program in the workspace under a time
// limit; values that git could read as options are refused.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace qavo::tools::builtin {

// The time one git command may take before its process group is killed.
inline constexpr std::chrono::milliseconds kGitTimeLimit{120000};

// Where and how one git command runs: in `workspace`, in the session's
// process `scope`, for at most `limit`.
struct GitRun {
  std::filesystem::path workspace;
  ProcessScope scope;
  std::chrono::milliseconds limit = kGitTimeLimit;
};

// Runs `git args...` as `run` says with no input, the settings that would
// run programs of the repository's (its file-system monitor, hooks, a bare
// repository found in the workspace) switched off: a successful output of
// standard output then standard error when git exits with 0, else a failed
// output of the trimmed error text (the trimmed standard output when it
// printed no error). The error "Failed to execute git: {}" when git cannot
// be started or waited for or runs out of time.
rt::Task<Expected<ToolOutput>> run_git(GitRun run, std::vector<std::string> args);

class GitWorktreeTool final : public Tool {
 public:
  explicit GitWorktreeTool(std::chrono::milliseconds git_time_limit = kGitTimeLimit)
      : git_time_limit_(git_time_limit) {}

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Failed outputs for missing or option-like arguments, a worktree placed
  // neither inside the workspace nor beside it, a workspace outside a
  // repository and an unknown subcommand; the errors of run_git.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;

 private:
  std::chrono::milliseconds git_time_limit_;
};

}  // namespace qavo::tools::builtin
