#include "mcp/transport.hpp"

namespace qavo::mcp {

rt::Receiver<McpNotification> closed_notifications() {
  auto [tx, rx] = rt::channel<McpNotification>(1);
  return std::move(rx);  // the sender goes here, so the stream has ended
}

}  // namespace qavo::mcp
