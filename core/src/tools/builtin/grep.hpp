#pragma once
// The built-in tool `grep`: the lines that match a regular expression in
// the files below a directory, honouring ignore files, with context lines.
#include <cstddef>

#include "tools/tool.hpp"

namespace qavo::tools::builtin {

// The largest file grep searches: each searching thread holds a whole file,
// so a larger one is left unread and named in the output.
inline constexpr std::size_t kMaxGrepFileBytes = 32 * 1024 * 1024;

class GrepTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; a missing or invalid pattern fails, and so does a
  // search whose expression runs past the engine's limits on some file.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
