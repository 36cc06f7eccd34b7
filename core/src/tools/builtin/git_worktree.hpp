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

// Runs `git args...` in `workspace` with no input and at most `limit`: a
// successful output of standard output then standard error when git exits
// with 0, else a failed output of the trimmed error text (the trimmed
// standard output when it printed no error). The error "Failed to execute
// git: {}" when git cannot be started or waited for or runs out of time.
rt::Task<Expected<ToolOutput>> run_git(std::filesystem::path workspace, std::vector<std::string> args,
                                       std::chrono::milliseconds limit = kGitTimeLimit);

class GitWorktreeTool final : public Tool {
 public:
  explicit GitWorktreeTool(std::chrono::milliseconds git_time_limit = kGitTimeLimit)
      : git_time_limit_(git_time_limit) {}

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Failed outputs for missing or option-like arguments, a workspace outside
  // a repository and an unknown subcommand; the errors of run_git.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;

 private:
  std::chrono::milliseconds git_time_limit_;
};

}  // namespace qavo::tools::builtin
