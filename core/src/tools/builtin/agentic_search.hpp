#pragma once
// The plugin tool `agentic_search`: keywords drawn from a natural-language
// query, searched for in every file of the workspace (ignore files honoured,
// no link followed out of it, files over 1 MiB left unread), and the files
// reported best first with their matching lines ("fast"), with weighted
// windows of lines around the hits ("deep"), or the files whose names match
// ("filename_only").
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class AgenticSearchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // A missing query is the only error; every search gives a ToolOutput.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

}  // namespace qavo::tools::builtin
