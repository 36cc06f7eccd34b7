#pragma once
// The built-in tool `ls`: one directory's entries with their kinds and
// sizes, directories first.
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class LsTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; a missing or unreadable directory is a failed output.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
