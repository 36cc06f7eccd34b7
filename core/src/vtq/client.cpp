#include "vtq/client.hpp"

#include "platform/ids/clock.hpp"
#include "platform/ids/rfc3339.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/runtime/race.hpp"
#include "vtq/http_transport.hpp"
#include "vtq/stdio_transport.hpp"
#include "vtq/websocket_transport.hpp"

namespace qavo::vtq {

namespace {

rt::Task<VtqResult<std::shared_ptr<const TransportLayer>>> open_link(Transport settings, LinkLimits limits) {
  struct OpenLink {
    LinkLimits limits;
    rt::Task<VtqResult<std::shared_ptr<const TransportLayer>>> operator()(Transport::Stdio s) const {
      auto link = co_await StdioTransport::spawn(std::move(s.program), std::move(s.args), limits);
      if (!link) co_return std::unexpected(std::move(link).error());
      co_return std::move(*link);
    }
    rt::Task<VtqResult<std::shared_ptr<const TransportLayer>>> operator()(Transport::Http s) const {
      auto link = HttpTransport::make(std::move(s.url), std::move(s.auth), limits);
      if (!link) co_return std::unexpected(std::move(link).error());
      co_return std::move(*link);
    }
    rt::Task<VtqResult<std::shared_ptr<const TransportLayer>>> operator()(Transport::WebSocket s) const {
      auto link = co_await WebSocketTransport::connect(std::move(s.url), std::move(s.auth), limits);
      if (!link) co_return std::unexpected(std::move(link).error());
      co_return std::move(*link);
    }
    rt::Task<VtqResult<std::shared_ptr<const TransportLayer>>> operator()(Transport::Grpc) const {
      co_return std::unexpected(VtqError::capability_not_supported("gRPC transport not yet implemented"));
    }
    rt::Task<VtqResult<std::shared_ptr<const TransportLayer>>> operator()(Transport::UnixSocket) const {
      co_return std::unexpected(
          VtqError::capability_not_supported("Unix socket transport not yet implemented"));
    }
  };
  const OpenLink open{limits};
  co_return co_await std::visit(open, std::move(settings.kind));
}

}  // namespace

VtqClient::VtqClient(std::shared_ptr<const TransportLayer> transport, LinkLimits limits)
    : session_id_(ids::uuid_v4()),
      agent_id_(ids::uuid_v4()),
      transport_(std::move(transport)),
      limits_(limits) {}

rt::Task<VtqResult<std::shared_ptr<VtqClient>>> VtqClient::make(Transport settings, LinkLimits limits) {
  auto link = co_await open_link(std::move(settings), limits);
  if (!link) co_return std::unexpected(std::move(link).error());
  co_return std::make_shared<VtqClient>(std::move(*link), limits);
}

rt::Task<VtqResult<HandshakeResponse>> VtqClient::handshake() const {
  HandshakeRequest hello;
  hello.session_id = session_id_;
  hello.agent_id = agent_id_;
  auto request = VtqRequest::make(std::string(kMethodHandshake), to_value(hello));
  // Bounded here too, so an HTTP harness cannot hold session creation for
  // the whole exchange limit.
  auto reply = co_await rt::timeout(limits_.handshake, transport_->send_request(std::move(request)));
  if (!reply)
    co_return std::unexpected(VtqError::timeout(static_cast<std::uint64_t>(limits_.handshake.count())));
  if (!*reply) co_return std::unexpected(std::move(*reply).error());
  co_return evaluate_handshake(std::move(**reply));
}

rt::Task<VtqResult<Decision>> VtqClient::send_event(EventType event_type, json::Value payload) const {
  VtqEvent event{event_type,  session_id_,
                 agent_id_,   ids::format_rfc3339(ids::now_utc(), ids::UtcSuffix::Offset),
                 0,           std::move(payload),
                 std::nullopt};
  if (is_awaited(event_type)) {
    auto reply =
        co_await transport_->send_request(VtqRequest::make(std::string(kMethodEvent), to_value(event)));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return evaluate_event(std::move(*reply));
  }
  auto sent = co_await transport_->send_notification(
      VtqNotification::make(std::string(kMethodEvent), to_value(event)));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  Decision allow{Decision::Allow{}};
  co_return allow;
}

}  // namespace qavo::vtq
