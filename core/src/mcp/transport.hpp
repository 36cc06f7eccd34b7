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
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/protocol.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::mcp {

inline constexpr std::string_view kTransportNotConnected = "Transport not connected";

// The failure of a request that passed its time limit, the same text on
// every transport: "MCP request timed out after 5s" for whole seconds, the
// milliseconds otherwise ("after 1500ms").
std::string timed_out_text(std::chrono::milliseconds limit);
// A time limit as those texts give it: "5s", "1500ms".
std::string limit_text(std::chrono::milliseconds limit);
// True for a failure of that text: the client then gives the request up at
// the server too.
bool is_timed_out(const Error& e);

// Told of each server notification the moment the transport reads it, in
// the reading task, before the transport reads on (the notification stream
// hands it over later, in another task): a client so learns of a change a
// server announced before the answer that follows the announcement.
class NotificationTap {
 public:
  void set(std::function<void(const McpNotification&)> tap);
  void operator()(const McpNotification& notification) const;

 private:
  mutable std::mutex mu_;  // held while the tap runs: it must not wait
  std::function<void(const McpNotification&)> tap_;
};

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends one request whose id the caller assigned and waits for the
  // server's response to it, bounded by the transport's request time limit.
  virtual rt::Task<Expected<JsonRpcResponse>> request(JsonRpcRequest request) const = 0;
  // The same, the response's result left in the message it came in when the
  // transport keeps that (see KeptResponse); by default it is a value.
  virtual rt::Task<Expected<KeptResponse>> request_kept(JsonRpcRequest request) const;
  // The same within `limit` in place of the request time limit: the
  // handshake, whose wait holds a server's start too. A transport that
  // counts no limit of its own ignores it.
  virtual rt::Task<Expected<KeptResponse>> request_within(JsonRpcRequest request,
                                                          std::chrono::milliseconds limit) const;
  // Sends one notification; success means it is on its way.
  virtual rt::Task<Expected<void>> notify(JsonRpcNotification notification) const = 0;
  // The receiving end of the server's notifications (see above). Never blocks
  // a runtime worker.
  virtual rt::Receiver<McpNotification> notifications() const = 0;
  // Stops the transport and whatever it started (child process, listener).
  virtual rt::Task<void> close() const = 0;
  // True while the transport may be used.
  virtual bool is_connected() const = 0;
  // Why the server ended on its own (a child's exit status), once the
  // transport knows it; nullopt otherwise.
  virtual std::optional<std::string> end_reason() const { return std::nullopt; }

  // See NotificationTap; a transport that has none never calls it.
  void set_notification_tap(std::function<void(const McpNotification&)> tap) const {
    tap_->set(std::move(tap));
  }

 protected:
  std::shared_ptr<NotificationTap> tap_ = std::make_shared<NotificationTap>();
};

// A receiver whose channel is already closed: the later calls of
// `notifications`.
rt::Receiver<McpNotification> closed_notifications();

}  // namespace qavo::mcp
