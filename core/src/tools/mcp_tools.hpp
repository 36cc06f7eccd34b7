#pragma once
// The tools of a connected tool server offered to the agent as ordinary
// tools named "mcp__<server>__<tool>"; running one sends "tools/call"
// through the manager and turns the answer into a ToolOutput. It lives with
// the tools, not in mcp/, because the tool framework sits above that module.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mcp/manager.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace qavo::mcp {

class McpToolWrapper final : public tools::Tool {
 public:
  // `definition` is the tool's, when one was made already for the same tool
  // (see create_mcp_tools); else it is made here.
  McpToolWrapper(std::string server, McpTool tool, std::shared_ptr<McpManager> manager,
                 std::shared_ptr<const llm::ToolDefinition> definition = nullptr);

  std::string name() const override { return full_name_; }
  // The server's description; "MCP tool" when it gave none.
  std::string description() const override;
  json::Value parameters() const override { return tool_.input_schema; }
  // Made once for a server's tool list: registries holding its tools share
  // the definitions, and so the list of definitions made from them.
  std::shared_ptr<const llm::ToolDefinition> definition() const override { return definition_; }
  // Never an error: a failure is an output "MCP tool error: ..." with
  // success false. The text is held to the built-in tools' cap.
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

  const McpTool& tool() const { return tool_; }

 private:
  std::string server_;
  McpTool tool_;
  std::string full_name_;
  std::shared_ptr<McpManager> manager_;
  std::shared_ptr<const llm::ToolDefinition> definition_;
};

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server,
                                                           std::vector<McpTool> tools,
                                                           const std::shared_ptr<McpManager>& manager);

// The tool-server tools one registry offers: those of the servers it
// follows, kept as the manager has them, so that a server that connects,
// lists new tools, goes away or is removed changes the offer at once. Held
// by the manager (as its listener) while the registry lives.
class McpToolOffer final : public McpManager::ToolsListener {
 public:
  // The offer of `registry` on `manager`, made on first use.
  static std::shared_ptr<McpToolOffer> of(const std::shared_ptr<McpManager>& manager,
                                          const std::shared_ptr<tools::ToolRegistry>& registry);

  // Offers the server's tools from now on, as they are now and as they change.
  void follow(const std::string& server);
  // Follows every server the manager shares (McpManager::share), those
  // shared now and those shared later, as each connects or changes.
  void follow_shared();
  // Withdraws the server's tools and stops following it (until a shared
  // server connects or changes again).
  void drop(const std::string& server);

  bool tools_changed(const std::string& server) override;
  bool done() const override { return registry_.expired(); }

  McpToolOffer(std::weak_ptr<McpManager> manager, std::weak_ptr<tools::ToolRegistry> registry)
      : manager_(std::move(manager)), registry_(std::move(registry)) {}

 private:
  // Makes the registry hold the server's current tools; under mu_.
  void sync(const std::string& server, McpManager& manager, tools::ToolRegistry& registry);

  std::weak_ptr<McpManager> manager_;
  std::weak_ptr<tools::ToolRegistry> registry_;
  std::mutex mu_;  // guards the members below; held while the registry is changed, never across a wait
  std::set<std::string, std::less<>> servers_;
  bool follow_shared_ = false;
  std::map<std::string, std::vector<McpTool>, std::less<>> offered_;  // by server: what the registry holds
};

// The text of a result: text blocks, "[Image: <type>]", resource texts or
// "[Resource: <uri>]", and a short note for the kinds not carried on (a
// link's name and URI, an audio clip's type, another kind's name), one per
// line, trailing white space removed; a result with no blocks gives its
// structured content as compact JSON.
std::string tool_result_to_string(const CallToolResult& result);
// The same, taking the text of the result's first block over.
std::string tool_result_to_string(CallToolResult&& result);

}  // namespace qavo::mcp
