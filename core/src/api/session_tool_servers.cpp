#include "api/session_tool_servers.hpp"

#include <fmt/format.h>

#include "platform/trace/log.hpp"
#include "tools/mcp_tools.hpp"

namespace qavo::api {

SessionToolServers::SessionToolServers(std::string session_id, std::shared_ptr<mcp::McpManager> manager,
                                       std::shared_ptr<tools::ToolRegistry> registry)
    : session_id_(std::move(session_id)),
      manager_(manager ? std::move(manager) : std::make_shared<mcp::McpManager>()),
      registry_(std::move(registry)) {}

rt::Task<Result<std::size_t>> SessionToolServers::add(mcp::McpServerConfig config) const {
  const std::string name = config.name;
  // A name the manager refuses is a fault of the setting, not of connecting.
  if (auto registered = co_await manager_->register_server(std::move(config)); !registered)
    co_return std::unexpected(CodeError::tool(name, registered.error().message()));
  // Shared before it connects: the other sessions hear of its tools then.
  manager_->share(name);
  if (auto connected = co_await manager_->connect(name); !connected)
    co_return std::unexpected(
        CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", connected.error().message())));
  if (registry_) mcp::McpToolOffer::of(manager_, registry_)->follow(name);
  const std::size_t count = manager_->get_server_tools(name).size();
  trace::info(registry_ ? "MCP server added to live session" : "MCP server added to the agent",
              {{"session_id", session_id_}, {"server", name}, {"tools", static_cast<std::uint64_t>(count)}});
  co_return count;
}

rt::Task<Result<void>> SessionToolServers::remove(std::string name) const {
  // The tools go first, whatever the disconnect gives; the other sessions
  // that offer the server lose them when it disconnects.
  if (registry_) mcp::McpToolOffer::of(manager_, registry_)->drop(name);
  if (auto closed = co_await manager_->disconnect(name); !closed)
    co_return std::unexpected(
        CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", closed.error().message())));
  trace::info(registry_ ? "MCP server removed from live session" : "MCP server removed from the agent",
              {{"session_id", session_id_}, {"server", name}});
  co_return Result<void>{};
}

rt::Task<std::map<std::string, mcp::McpServerStatus>> SessionToolServers::status() const {
  co_return manager_->get_status();
}

}  // namespace qavo::api
