#pragma once
// The built-in tool `web_search`: asks several web search services at once,
// merges their hits into one ranked list without duplicate addresses, and
// returns the best as numbered text or as JSON.
#include <memory>

#include "libs/search/endpoints.hpp"
#include "libs/search/health.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class WebSearchTool final : public Tool {
 public:
  // The real services; engine health shared with every tool made this way,
  // for the life of the process.
  WebSearchTool();
  // The services at `endpoints`, engine health kept in `health` for as long
  // as the tool lives.
  WebSearchTool(search::Endpoints endpoints, std::shared_ptr<search::SharedHealth> health);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput; a failure of single engines is listed, not failed.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;

 private:
  search::Endpoints endpoints_;
  std::shared_ptr<search::SharedHealth> health_;
};

}  // namespace qavo::tools::builtin
