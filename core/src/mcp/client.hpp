#pragma once
// McpClient: the client side of the protocol over one transport. It runs
// the handshake, lists the server's tools once and keeps them as a cache,
// calls tools, numbers its requests (1, 2, 3 ... from an atomic counter) and
// turns JSON-RPC error replies into errors. Shared by the manager and every
// tool call in flight; no lock is held across a request.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace qavo::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "qavo-code";
inline constexpr std::string_view kClientVersion = "1.5.7";

class McpClient {
 public:
  McpClient(std::string name, std::shared_ptr<McpTransport> transport);

  // "initialize", then the notification "notifications/initialized"; a
  // failure of either fails the handshake.
  rt::Task<Expected<InitializeResult>> initialize() const;
  // "tools/list" (first page only); replaces the cache on success.
  rt::Task<Expected<std::vector<McpTool>>> list_tools() const;
  // "tools/call"; a result with its own error flag set is a result.
  rt::Task<Expected<CallToolResult>> call_tool(std::string name, std::optional<json::Value> arguments) const;

  std::vector<McpTool> get_cached_tools() const;
  ServerCapabilities capabilities() const;
  bool is_initialized() const;
  bool is_connected() const { return transport_->is_connected(); }
  rt::Task<void> close() const { return transport_->close(); }

  const std::string& name() const { return name_; }

 private:
  std::uint64_t next_id() const { return next_id_.fetch_add(1, std::memory_order_acq_rel); }

  std::string name_;
  std::shared_ptr<McpTransport> transport_;
  mutable std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;  // guards the fields below, never held across a request
  mutable ServerCapabilities capabilities_;
  mutable std::vector<McpTool> tools_;
  mutable std::vector<McpResource> resources_;
  mutable bool initialized_ = false;
};

}  // namespace qavo::mcp
