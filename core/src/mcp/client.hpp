#pragma once
// McpClient: the client side of the protocol over one transport. It runs
// the handshake, lists the server's tools (every page, within bounds) and
// keeps them as a cache, calls tools, numbers its requests (1, 2, 3 ... from
// an atomic counter) and turns JSON-RPC error replies into errors. It also
// remembers the last failure to reach the server, cleared by the next
// answer, so that the status can say a server is unreachable. A request it
// gives up on (its time limit passed, or the caller was cancelled) is
// cancelled at the server too. Shared by the manager and every tool call in
// flight; no lock is held across a request.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mutex.hpp"

namespace qavo::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "qavo-code";
inline constexpr std::string_view kClientVersion = "1.5.7";

// Bounds of one server's catalogue: a server cannot make every model call
// carry megabytes of tools. Each cut is logged with a warning.
inline constexpr std::size_t kMaxToolPages = 100;
inline constexpr std::size_t kMaxToolsPerServer = 1000;
inline constexpr std::size_t kMaxToolDescriptionBytes = 4096;
// An input schema as written into a model request: one over the first bound
// leaves its tool out, and the tools after the schemas of a server reach
// the second are left out.
inline constexpr std::size_t kMaxToolSchemaBytes = 64 * 1024;
inline constexpr std::size_t kMaxServerSchemaBytes = 1024 * 1024;

class McpClient {
 public:
  McpClient(std::string name, std::shared_ptr<McpTransport> transport);

  // "initialize", then the notification "notifications/initialized"; a
  // failure of either fails the handshake, and so does an answer with a
  // protocol revision the client does not know (check_protocol_version).
  // `limit`, when given, bounds the answer in place of the request time
  // limit (it also waits for the server's start).
  rt::Task<Expected<InitializeResult>> initialize(std::optional<std::chrono::milliseconds> limit = {}) const;
  // "tools/list", following "nextCursor" to the last page (at most
  // kMaxToolPages); replaces the cache on success. Tools whose offered name
  // "mcp__<server>__<tool>" a model provider would refuse, repeated names,
  // entries that give a key twice, schemas over kMaxToolSchemaBytes and
  // tools past kMaxToolsPerServer or kMaxServerSchemaBytes are left out, and
  // long descriptions cut, each with a warning naming them.
  rt::Task<Expected<std::vector<McpTool>>> list_tools() const;
  // "tools/call"; a result with its own error flag set is a result.
  rt::Task<Expected<CallToolResult>> call_tool(std::string name, std::optional<json::Value> arguments) const;

  std::vector<McpTool> get_cached_tools() const;
  std::size_t cached_tool_count() const;
  ServerCapabilities capabilities() const;
  bool is_initialized() const;
  bool is_connected() const { return transport_->is_connected(); }
  // The last failure to reach the server (a refused or broken connection),
  // until an answer arrives again.
  std::optional<std::string> unreachable() const;
  rt::Task<void> close() const { return transport_->close(); }
  // Closes the client once no request waits on it any more (at once when
  // none does): the calls of a replaced client end on the connection they
  // went out on. The caller keeps the client alive until it ends.
  rt::Task<void> retire() const;
  const std::shared_ptr<McpTransport>& transport() const { return transport_; }

  const std::string& name() const { return name_; }

  // The server announced a change of its tools: its `nth` announcement, as
  // counted by whoever saw it (the transport's tap and the notification
  // stream see the same announcements in the same order).
  void announce_tools_changed(std::uint64_t nth) const;
  // True while an announcement has not been followed by a listing.
  bool tools_stale() const { return stale_.load() > settled_.load(); }
  // Lists the tools again when they are stale; `listed` runs once the new
  // list is cached, before any other settle ends. True when it listed.
  rt::Task<bool> settle_tools(std::function<void()> listed) const;

 private:
  std::uint64_t next_id() const { return next_id_.fetch_add(1, std::memory_order_acq_rel); }
  // Notes whether the transport reached the server.
  void note_reach(const Error* failure) const;
  // One request through the transport, counted while it waits (see
  // retire). When the client gives up on it, by its time limit or by the
  // caller's cancellation, the server is told ("notifications/cancelled")
  // unless `cancellable` is false (the handshake's own request). `limit`:
  // see initialize.
  rt::Task<Expected<KeptResponse>> ask(JsonRpcRequest request, bool cancellable = true,
                                       std::optional<std::chrono::milliseconds> limit = {}) const;
  // Tells the server that request `id` is given up, within a short bound.
  rt::Task<void> send_cancelled(std::uint64_t id, std::string reason) const;
  // One page of "tools/list".
  rt::Task<Expected<ListToolsResult>> list_page(std::optional<std::string> cursor) const;

  std::string name_;
  std::shared_ptr<McpTransport> transport_;
  mutable std::atomic<std::uint64_t> next_id_{1};
  mutable std::atomic<bool> unreachable_flag_{false};  // a cheap check before taking mu_
  mutable std::mutex mu_;                              // guards the fields below, never held across a request
  mutable ServerCapabilities capabilities_;
  mutable std::vector<McpTool> tools_;
  mutable std::vector<McpResource> resources_;
  mutable bool initialized_ = false;
  mutable std::optional<std::string> unreachable_;
  mutable std::atomic<std::uint64_t> stale_{0};    // announcements seen
  mutable std::atomic<std::uint64_t> settled_{0};  // announcements a finished listing has followed
  mutable rt::Mutex<> relist_mu_;                  // one listing after announcements at a time
  mutable std::size_t in_flight_ = 0;              // under mu_: requests waiting on the transport
  mutable bool retiring_ = false;                  // under mu_: close once in_flight_ is 0
  rt::CancellationToken idle_;                     // fired once retiring with nothing in flight
};

// The tools a server listed, as this client offers them: see list_tools.
std::vector<McpTool> offerable_tools(std::string_view server, std::vector<McpTool> tools);

}  // namespace qavo::mcp
