#pragma once
// McpTransport: how a tool-server client exchanges JSON-RPC messages with one
// server. A transport moves requests, responses and notifications and matches
// each response to its request by id; it knows nothing of the methods.
//
// What every transport guarantees and the client relies on:
// - All operations may run concurrently from several tasks on one shared
//   transport (held by shared_ptr).
// - `request` and `notify` fail with "Transport not connected" once
//   `is_connected` is false.
// - `notifications` hands over the receiving end of the server's bounded
//   notification stream once; every later call returns a receiver that
//   reports the end of the stream at once.
// - `close` always succeeds; after it `is_connected` is false.
// - Errors never carry tokens, secrets or URL user-info.
#include <memory>

#include "mcp/protocol.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::mcp {

inline constexpr std::string_view kTransportNotConnected = "Transport not connected";

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends one request whose id the caller assigned and waits for the
  // server's response to it, bounded by the transport's request time limit.
  virtual rt::Task<Expected<JsonRpcResponse>> request(JsonRpcRequest request) const = 0;
  // The same, the response's result left in the message it came in when the
  // transport keeps that (see KeptResponse); by default it is a value.
  virtual rt::Task<Expected<KeptResponse>> request_kept(JsonRpcRequest request) const;
  // Sends one notification; success means it is on its way.
  virtual rt::Task<Expected<void>> notify(JsonRpcNotification notification) const = 0;
  // The receiving end of the server's notifications (see above). Never blocks
  // a runtime worker.
  virtual rt::Receiver<McpNotification> notifications() const = 0;
  // Stops the transport and whatever it started (child process, listener).
  virtual rt::Task<void> close() const = 0;
  // True while the transport may be used.
  virtual bool is_connected() const = 0;
};

// A receiver whose channel is already closed: the later calls of
// `notifications`.
rt::Receiver<McpNotification> closed_notifications();

}  // namespace qavo::mcp
