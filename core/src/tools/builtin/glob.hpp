#pragma once
// The built-in tool `glob`: the paths below a base directory that match a
// glob pattern, files and directories alike, relative to the workspace.
#include <filesystem>
#include <functional>
#include <string>

#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class GlobTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; only a missing or invalid pattern fails.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

// How glob and grep show a path: relative to the workspace when it lies
// below it with "." and ".." resolved lexically (the "." components
// dropped from what is shown), else whole; ill-formed bytes replaced and
// backslashes turned into forward slashes.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& workspace);

// Threads for glob's and grep's walks, the calling one included: the CPUs
// the process may use, at most 8.
unsigned walk_threads();
// Runs a helper thread of those walks on the blocking pool.
void spawn_walk_helper(std::function<void()> fn);

}  // namespace qavo::tools::builtin
