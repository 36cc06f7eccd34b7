#pragma once
// The WebSocket link: each message is one text message; responses are
// matched to their requests by id. The credential travels in the address's
// query, so neither errors nor logs ever show the address.
#include <memory>
#include <optional>
#include <string>

#include "vtq/outbox.hpp"
#include "vtq/transport.hpp"

namespace qavo::vtq {

class WebSocketTransport final : public TransportLayer {
 public:
  // Opens the connection (the opening handshake bounded by
  // `limits.handshake`) and starts the reader.
  static rt::Task<VtqResult<std::shared_ptr<WebSocketTransport>>> connect(std::string url,
                                                                          std::optional<AuthConfig> auth,
                                                                          LinkLimits limits = {});
  // Shuts the connection down, which ends the reader.
  ~WebSocketTransport() override;

  rt::Task<VtqResult<VtqResponse>> send_request(VtqRequest request) const override;
  rt::Task<VtqResult<void>> send_notification(VtqNotification notification) const override;
  // Sends a close frame without code or reason.
  rt::Task<VtqResult<void>> close() const override;
  // True once the reader has ended.
  bool lost() const override;

  // Requests waiting for their response.
  std::size_t pending() const;

  struct State;

 private:
  WebSocketTransport(std::shared_ptr<State> state, Outbox outbox)
      : state_(std::move(state)), outbox_(std::move(outbox)) {}
  std::shared_ptr<State> state_;
  Outbox outbox_;
};

// The address connected to: the credential percent-encoded as "token" or
// "api_key", joined with "?" or, when the address has a query, "&".
std::string websocket_url(const std::string& url, const std::optional<AuthConfig>& auth);

}  // namespace qavo::vtq
