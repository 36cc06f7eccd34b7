/*
 * Supplies the timeout texts and the default paths of a transport. A call to request_within that
 * is not overridden drops its limit and goes to request_kept, which in turn goes to the pure
 * virtual request, so a transport overrides only the levels it can serve better. Timeouts are told
 * from other failures by the start of their message, which the writer and the test share.
 */
#include "mcp/transport.hpp"

#include <fmt/format.h>

namespace qavo::mcp {

namespace {
constexpr std::string_view kTimedOut = "MCP request timed out after ";
}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 5000 ms gives "5s", 1500 ms gives "1500ms", and zero gives "0s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return fmt::format("{}{}", kTimedOut, limit_text(limit));
}

bool is_timed_out(const Error& e) { return e.message().starts_with(kTimedOut); }

// The caller keeps the transport alive until the request ends, as it does
// for request itself.
rt::Task<Expected<KeptResponse>> McpTransport::request_kept(JsonRpcRequest request) const {
  auto reply = co_await this->request(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // A null result_node tells the reader to take the result from `response`.
  co_return KeptResponse{.response = std::move(*reply), .message = nullptr, .result_node = nullptr};
}

rt::Task<Expected<KeptResponse>> McpTransport::request_within(JsonRpcRequest request,
                                                              std::chrono::milliseconds) const {
  co_return co_await request_kept(std::move(request));
}

void NotificationTap::set(std::function<void(const McpNotification&)> tap) {
  std::lock_guard lock(mu_);
  tap_ = std::move(tap);
}

void NotificationTap::operator()(const McpNotification& notification) const {
  // Holding the lock across the call means that once set() returns, the former tap is no longer
  // running.
  std::lock_guard lock(mu_);
  if (tap_) tap_(notification);
}

rt::Receiver<McpNotification> closed_notifications() {
  auto [tx, rx] = rt::channel<McpNotification>(1);
  return std::move(rx);  // the sender goes here, so the stream has ended
}

}  // namespace qavo::mcp
