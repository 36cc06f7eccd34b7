#pragma once
// Starts the transport a server's settings name. The child-process case is
// built here; the HTTP cases (and the bearer token they may need) live in
// transport_factory.cpp beside it.
#include <memory>

#include "mcp/config.hpp"
#include "mcp/transport.hpp"

namespace qavo::mcp {

// The request time limit of every transport is request_limit(config).
rt::Task<Expected<std::shared_ptr<McpTransport>>> make_transport(McpServerConfig config);

}  // namespace qavo::mcp
