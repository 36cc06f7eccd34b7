#include "mcp/client.hpp"

#include <fmt/format.h>

#include "mcp/peer_text.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {
namespace {

// The reply's result, or the operation's failure: an error object first,
// whatever the result holds, then a missing result.
Expected<json::Value> judge(JsonRpcResponse reply, std::string_view op, std::string_view no_result) {
  if (reply.error)
    return std::unexpected(
        Error(fmt::format("MCP {} error: {} ({})", op, reply.error->message, reply.error->code)));
  if (!reply.result) return std::unexpected(Error(std::string(no_result)));
  return std::move(*reply.result);
}

}  // namespace

McpClient::McpClient(std::string name, std::shared_ptr<McpTransport> transport)
    : name_(std::move(name)), transport_(std::move(transport)) {}

rt::Task<Expected<InitializeResult>> McpClient::initialize() const {
  const std::uint64_t id = next_id();
  InitializeParams params{
      std::string(kProtocolVersion), {}, {std::string(kClientName), std::string(kClientVersion)}};
  JsonRpcRequest request(id, "initialize", to_value(params));
  auto reply = co_await transport_->request(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto value = judge(std::move(*reply), "initialize", "No result in response");
  if (!value) co_return std::unexpected(std::move(value).error());
  auto result = read_initialize_result(*value);
  if (!result) co_return std::unexpected(std::move(result).error());
  {
    std::lock_guard lock(mu_);
    capabilities_ = result->capabilities;
  }
  JsonRpcNotification initialized("notifications/initialized");
  auto sent = co_await transport_->notify(std::move(initialized));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  {
    std::lock_guard lock(mu_);
    initialized_ = true;
  }
  trace::info("MCP client '{}' initialized with server '{}' v{}", name_,
              clip_peer_text(result->server_info.name), clip_peer_text(result->server_info.version));
  co_return std::move(*result);
}

rt::Task<Expected<std::vector<McpTool>>> McpClient::list_tools() const {
  JsonRpcRequest request(next_id(), "tools/list");
  auto reply = co_await transport_->request(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto value = judge(std::move(*reply), "list_tools", "No result");
  if (!value) co_return std::unexpected(std::move(value).error());
  auto result = read_list_tools_result(*value);
  if (!result) co_return std::unexpected(std::move(result).error());
  {
    std::lock_guard lock(mu_);
    tools_ = result->tools;
  }
  co_return std::move(result->tools);
}

rt::Task<Expected<CallToolResult>> McpClient::call_tool(std::string name,
                                                        std::optional<json::Value> arguments) const {
  const std::uint64_t id = next_id();
  JsonRpcRequest request(id, "tools/call");
  request.params_text = to_text(CallToolParams{std::move(name), std::move(arguments)});
  // The result is read from the message it came in where the transport kept
  // that: a tool's output is copied once, into the result's record.
  auto reply = co_await transport_->request_kept(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->result_node && !reply->response.error) co_return read_call_tool_result(*reply->result_node);
  auto value = judge(to_response(std::move(*reply)), "call_tool", "No result");
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return read_call_tool_result(*value);
}

std::vector<McpTool> McpClient::get_cached_tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

ServerCapabilities McpClient::capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

bool McpClient::is_initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

}  // namespace qavo::mcp
