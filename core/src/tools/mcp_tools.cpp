#include "tools/mcp_tools.hpp"

#include "platform/text/whitespace.hpp"

namespace qavo::mcp {

McpToolWrapper::McpToolWrapper(std::string server, McpTool tool, std::shared_ptr<McpManager> manager)
    : server_(std::move(server)),
      tool_(std::move(tool)),
      full_name_("mcp__" + server_ + "__" + tool_.name),
      manager_(std::move(manager)) {}

std::string McpToolWrapper::description() const {
  return tool_.description ? *tool_.description : "MCP tool";
}

rt::Task<Expected<tools::ToolOutput>> McpToolWrapper::execute(const json::Value& args,
                                                              const tools::ToolContext&) const {
  json::Value arguments = args;  // copied before the first suspension
  auto result = co_await manager_->call_tool(full_name_, std::move(arguments));
  // The whole chain: its cause (a time-out, a status, a message over the
  // bound) is what the model can act on.
  if (!result) co_return tools::ToolOutput::error("MCP tool error: " + result.error().to_string());
  std::string text = tool_result_to_string(std::move(*result));
  if (result->is_error) co_return tools::ToolOutput::error(std::move(text));
  co_return tools::ToolOutput::success(std::move(text));
}

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server,
                                                           std::vector<McpTool> tools,
                                                           const std::shared_ptr<McpManager>& manager) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  out.reserve(tools.size());
  for (McpTool& tool : tools)
    out.push_back(std::make_shared<McpToolWrapper>(server, std::move(tool), manager));
  return out;
}

namespace {

// The blocks from `from` on, one a line, trailing white space removed.
void append_blocks(std::string& out, const CallToolResult& result, std::size_t from) {
  for (std::size_t b = from; b < result.content.size(); ++b) {
    const ToolContent& block = result.content[b];
    if (auto* t = std::get_if<ToolContent::Text>(&block.kind)) {
      out += t->text;
    } else if (auto* i = std::get_if<ToolContent::Image>(&block.kind)) {
      out += "[Image: " + i->mime_type + "]";
    } else {
      const ResourceContent& r = std::get<ToolContent::Resource>(block.kind).resource;
      out += r.text ? *r.text : "[Resource: " + r.uri + "]";
    }
    out += '\n';
  }
  out.resize(text::trim_end(out).size());
}

}  // namespace

std::string tool_result_to_string(const CallToolResult& result) {
  std::string out;
  append_blocks(out, result, 0);
  return out;
}

std::string tool_result_to_string(CallToolResult&& result) {
  // A first text block, often the whole output, becomes the output's buffer
  // instead of being copied into a new one.
  std::string out;
  std::size_t from = 0;
  if (!result.content.empty())
    if (auto* t = std::get_if<ToolContent::Text>(&result.content[0].kind)) {
      out = std::move(t->text);
      out += '\n';
      from = 1;
    }
  append_blocks(out, result, from);
  return out;
}

}  // namespace qavo::mcp
