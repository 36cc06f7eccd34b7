#pragma once
// The "http" transport: HTTP with server-sent events. A listener keeps a GET
// on "{url}/sse" open and reads it as an event stream. A server that
// announces an `endpoint` event there gets every message POSTed to that
// address, and its responses are read from the stream (the standard form);
// a server that announces none gets them POSTed to "{url}/message" with the
// response in the POST's answer. A lost stream is reopened after a delay
// that doubles from 500 ms up to 30 s; in the standard form the new stream
// is a new session, which the transport initialises with the client's own
// handshake before any other request goes to it, and the requests that
// waited on the lost one fail at once. The server's requests on the stream
// are answered at the endpoint: "ping" with an empty result, anything else
// with "Method not found"; a message with a method is never a response.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/transport.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::mcp::transport {

class HttpSseTransport final : public McpTransport {
 public:
  // Probes "{url}/health" (its outcome is only logged), starts the listener
  // and waits a bounded time for the stream to announce its endpoint.
  // `limit` bounds every request.
  static rt::Task<Expected<std::shared_ptr<HttpSseTransport>>> connect(
      std::string url, std::map<std::string, std::string> headers, std::chrono::milliseconds limit);
  // The same with the limit in seconds.
  static rt::Task<Expected<std::shared_ptr<HttpSseTransport>>> connect_with_timeout(
      std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs);
  ~HttpSseTransport() override;  // stops the listener

  rt::Task<Expected<JsonRpcResponse>> request(JsonRpcRequest request) const override;
  rt::Task<Expected<KeptResponse>> request_kept(JsonRpcRequest request) const override;
  rt::Task<Expected<KeptResponse>> request_within(JsonRpcRequest request,
                                                  std::chrono::milliseconds limit) const override;
  rt::Task<Expected<void>> notify(JsonRpcNotification notification) const override;
  rt::Receiver<McpNotification> notifications() const override;
  rt::Task<void> close() const override;
  bool is_connected() const override;

  struct State;

 private:
  HttpSseTransport(std::shared_ptr<State> state, rt::Receiver<McpNotification> rx,
                   rt::JoinHandle<void> listener);

  std::shared_ptr<State> state_;
  mutable std::mutex rx_mu_;
  mutable std::optional<rt::Receiver<McpNotification>> rx_;
  mutable std::mutex listener_mu_;
  mutable std::optional<rt::JoinHandle<void>> listener_;
};

}  // namespace qavo::mcp::transport

namespace qavo::mcp::detail {
// Where the announced endpoint `data` points, seen from the stream at
// `sse_url`: a path on the same origin or an absolute URL of the same
// origin; anything else (another origin, control characters) is refused.
std::optional<std::string> resolve_endpoint(std::string_view sse_url, std::string_view data);
}  // namespace qavo::mcp::detail
