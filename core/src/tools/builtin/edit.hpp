#pragma once
// The built-in tool `edit`: replaces an exact piece of text in an existing
// file inside the workspace, once or everywhere.
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class EditTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; every failure is a failed output and leaves the file unchanged.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
