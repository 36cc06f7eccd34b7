#pragma once
// The tools of a connected tool server offered to the agent as ordinary
// tools named "mcp__<server>__<tool>"; running one sends "tools/call"
// through the manager and turns the answer into a ToolOutput. It lives with
// the tools, not in mcp/, because the tool framework sits above that module.
#include <memory>
#include <string>
#include <vector>

#include "mcp/manager.hpp"
#include "tools/tool.hpp"

namespace qavo::mcp {

class McpToolWrapper final : public tools::Tool {
 public:
  McpToolWrapper(std::string server, McpTool tool, std::shared_ptr<McpManager> manager);

  std::string name() const override { return full_name_; }
  // The server's description; "MCP tool" when it gave none.
  std::string description() const override;
  json::Value parameters() const override { return tool_.input_schema; }
  // Never an error: a failure is an output "MCP tool error: ..." with
  // success false.
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  std::string server_;
  McpTool tool_;
  std::string full_name_;
  std::shared_ptr<McpManager> manager_;
};

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server,
                                                           std::vector<McpTool> tools,
                                                           const std::shared_ptr<McpManager>& manager);

// The text of a result: text blocks, "[Image: <type>]" and resource texts or
// "[Resource: <uri>]", one per line, trailing white space removed.
std::string tool_result_to_string(const CallToolResult& result);
// The same, taking the text of the result's first block over.
std::string tool_result_to_string(CallToolResult&& result);

}  // namespace qavo::mcp
