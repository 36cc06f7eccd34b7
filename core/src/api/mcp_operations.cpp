// The live tool-server operations of a session: add, remove and status.
// The manager is usually the agent's shared one; which servers' tools this
// session offers is its own (see McpToolOffer), and every session that
// offers a server follows it as it connects, changes or goes.
#include <fmt/format.h>

#include "api/agent_session.hpp"
#include "platform/trace/log.hpp"
#include "tools/mcp_tools.hpp"

namespace qavo::api {

rt::Task<Result<std::size_t>> AgentSession::add_mcp_server(mcp::McpServerConfig config) {
  const std::string name = config.name;
  // A name the manager refuses is a fault of the setting, not of connecting.
  if (auto registered = co_await mcp_manager->register_server(std::move(config)); !registered)
    co_return std::unexpected(CodeError::tool(name, registered.error().message()));
  if (auto connected = co_await mcp_manager->connect(name); !connected)
    co_return std::unexpected(
        CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", connected.error().message())));
  mcp::McpToolOffer::of(mcp_manager, tool_executor->registry())->follow(name);
  const std::size_t count = mcp_manager->get_server_tools(name).size();
  trace::info("MCP server added to live session",
              {{"session_id", session_id}, {"server", name}, {"tools", static_cast<std::uint64_t>(count)}});
  co_return count;
}

rt::Task<Result<void>> AgentSession::remove_mcp_server(std::string name) {
  // The tools go first, whatever the disconnect gives; the other sessions
  // that offer the server lose them when it disconnects.
  mcp::McpToolOffer::of(mcp_manager, tool_executor->registry())->drop(name);
  if (auto closed = co_await mcp_manager->disconnect(name); !closed)
    co_return std::unexpected(
        CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", closed.error().message())));
  trace::info("MCP server removed from live session", {{"session_id", session_id}, {"server", name}});
  co_return Result<void>{};
}

rt::Task<std::map<std::string, mcp::McpServerStatus>> AgentSession::mcp_status() const {
  co_return mcp_manager->get_status();
}

}  // namespace qavo::api
