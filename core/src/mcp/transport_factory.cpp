#include "mcp/transport_factory.hpp"

#include "mcp/transport/stdio.hpp"

namespace qavo::mcp {

rt::Task<Expected<std::shared_ptr<McpTransport>>> make_transport(McpServerConfig config) {
  if (auto* stdio = std::get_if<StdioTransport>(&config.transport)) {
    // A child-process server never runs a token exchange: a bearer token has
    // nowhere to go on its pipes.
    auto t = co_await McpStdioTransport::spawn_with_timeout(stdio->command, stdio->args, config.env,
                                                            config.tool_timeout_secs);
    if (!t) co_return std::unexpected(std::move(t).error());
    co_return std::shared_ptr<McpTransport>(std::move(*t));
  }
  if (std::holds_alternative<HttpTransport>(config.transport))
    co_return std::unexpected(Error("The HTTP+SSE MCP transport is not built yet"));
  co_return std::unexpected(Error("The streamable HTTP MCP transport is not built yet"));
}

}  // namespace qavo::mcp
