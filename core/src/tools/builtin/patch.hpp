#pragma once
// The built-in tool `patch`: applies the hunks of a unified diff to an
// existing file inside the workspace (see patch_apply.hpp).
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class PatchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; the file is written only when every hunk applies.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
