#pragma once
// VtqClient: the agent side of the supervisor protocol. Builds the link from
// the settings, holds the session and agent ids it puts into the handshake
// and every event, and evaluates each response.
#include <memory>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "vtq/transport.hpp"

namespace qavo::vtq {

// The ids a client puts into the handshake and every event.
struct ClientIds {
  std::string session_id;
  std::string agent_id;
};

class VtqClient {
 public:
  // Builds the link (a child harness is then running, a WebSocket open, an
  // HTTP endpoint not yet contacted); sends nothing. gRPC and Unix-socket
  // settings are not available. Fresh ids unless `ids` are given (a link
  // opened again keeps the session the supervisor knows).
  static rt::Task<VtqResult<std::shared_ptr<VtqClient>>> make(Transport settings, LinkLimits limits = {},
                                                              std::optional<ClientIds> ids = std::nullopt);
  // Over an existing link.
  VtqClient(std::shared_ptr<const TransportLayer> transport, LinkLimits limits = {},
            std::optional<ClientIds> ids = std::nullopt);

  // The "vtq/handshake" request, bounded by the handshake limit on every
  // link; its result is read and not kept.
  rt::Task<VtqResult<HandshakeResponse>> handshake() const;
  // The awaited kinds go as requests and give the decision read from the
  // reply; the others go as notifications and give an allow decision. A
  // payload is cut to keep the message within kMaxEventBytes
  // (bound_payload).
  rt::Task<VtqResult<Decision>> send_event(EventType event_type, json::Value payload) const;

  const std::string& session_id() const { return session_id_; }
  const std::string& agent_id() const { return agent_id_; }
  ClientIds ids() const { return {session_id_, agent_id_}; }
  const TransportLayer& transport() const { return *transport_; }

 private:
  std::string session_id_;
  std::string agent_id_;
  std::shared_ptr<const TransportLayer> transport_;
  LinkLimits limits_;
};

}  // namespace qavo::vtq
