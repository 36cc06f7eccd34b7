#pragma once
// The "streamable-http" transport: every message is a POST to the one
// endpoint, answered by a JSON body or by an event stream that carries the
// response; the session id the server hands out ("Mcp-Session-Id") goes back
// on later POSTs, and the session is ended with a DELETE at close. A
// session the server no longer knows (404) is opened anew with the client's
// own handshake and the request sent once more. An answer's event stream
// cut before its response is resumed after its last numbered event (a GET
// with "Last-Event-ID"), a few times at most. Once the handshake is done
// a listener keeps a GET on the endpoint open for the server's messages,
// unless the server answers 405. The server's requests, on any stream, are
// answered: "ping" with an empty result, anything else with "Method not
// found".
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

class StreamableHttpTransport final : public McpTransport {
 public:
  // Sends nothing; `limit` bounds every request.
  static rt::Task<Expected<std::shared_ptr<StreamableHttpTransport>>> connect(
      std::string url, std::map<std::string, std::string> headers, std::chrono::milliseconds limit);
  // The same with the limit in seconds.
  static rt::Task<Expected<std::shared_ptr<StreamableHttpTransport>>> connect_with_timeout(
      std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs);
  ~StreamableHttpTransport() override;  // stops the listener

  rt::Task<Expected<JsonRpcResponse>> request(JsonRpcRequest request) const override;
  rt::Task<Expected<KeptResponse>> request_kept(JsonRpcRequest request) const override;
  rt::Task<Expected<KeptResponse>> request_within(JsonRpcRequest request,
                                                  std::chrono::milliseconds limit) const override;
  // "notifications/initialized" also starts the listener.
  rt::Task<Expected<void>> notify(JsonRpcNotification notification) const override;
  rt::Receiver<McpNotification> notifications() const override;
  // Ends the session with a DELETE when the server gave one, and stops the
  // listener.
  rt::Task<void> close() const override;
  bool is_connected() const override;

  struct State;

 private:
  StreamableHttpTransport(std::shared_ptr<State> state, rt::Receiver<McpNotification> rx);

  std::shared_ptr<State> state_;
  mutable std::mutex rx_mu_;
  mutable std::optional<rt::Receiver<McpNotification>> rx_;
  mutable std::mutex listener_mu_;
  mutable std::optional<rt::JoinHandle<void>> listener_;
};

}  // namespace qavo::mcp::transport
