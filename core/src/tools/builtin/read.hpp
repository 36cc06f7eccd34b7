#pragma once
// The built-in tool `read`: a window of at most 2000 lines of a text file
// inside the workspace, as numbered lines.
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class ReadTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; every failure is a failed output with one line of text.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
  BlockingCall blocking_call(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
