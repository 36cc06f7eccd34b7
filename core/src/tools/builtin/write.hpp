#pragma once
// The built-in tool `write`: replaces a file's whole content inside the
// workspace, creating the file and its missing parent directories.
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class WriteTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput. On success its metadata holds `file_path` (the
  // argument), `before` (the previous text, when there was one) and `after`.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
