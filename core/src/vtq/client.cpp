/*
 * Opens a link to a harness over the configured transport and speaks the VTQ protocol on it: first
 * a handshake, then events. The make function opens the link before it builds the client, so a
 * client made that way starts with an open transport. Every message carries the same session and
 * agent ids, set at construction. An event either waits for a reply that is evaluated into a
 * decision or goes out as a notification that counts as allowed once sent.
 */
#include "vtq/client.hpp"

#include "platform/ids/clock.hpp"
#include "platform/ids/rfc3339.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/log.hpp"
#include "vtq/event_bound.hpp"
#include "vtq/http_transport.hpp"
#include "vtq/stdio_transport.hpp"
#include "vtq/websocket_transport.hpp"

namespace qavo::vtq {

namespace {

// Picks the transport by visiting the settings variant, with one overload per kind. Each overload
// returns the same task type, which std::visit requires, so the concrete link is converted to the
// shared base pointer inside it.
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
  // The overloads are coroutines that read limits through this object, so it must stay alive until
  // the awaited task ends; as a local of this coroutine it does.
  const OpenLink open{limits};
  co_return co_await std::visit(open, std::move(settings.kind));
}

}  // namespace

// Both ids come from the caller or both are fresh UUIDs, never one of each. Given ids are taken as
// they are, without a check.
VtqClient::VtqClient(std::shared_ptr<const TransportLayer> transport, LinkLimits limits,
                     std::optional<ClientIds> given)
    : session_id_(given ? std::move(given->session_id) : ids::uuid_v4()),
      agent_id_(given ? std::move(given->agent_id) : ids::uuid_v4()),
      transport_(std::move(transport)),
      limits_(limits) {}

rt::Task<VtqResult<std::shared_ptr<VtqClient>>> VtqClient::make(Transport settings, LinkLimits limits,
                                                                std::optional<ClientIds> given) {
  auto link = co_await open_link(std::move(settings), limits);
  if (!link) co_return std::unexpected(std::move(link).error());
  co_return std::make_shared<VtqClient>(std::move(*link), limits, std::move(given));
}

rt::Task<VtqResult<HandshakeResponse>> VtqClient::handshake() const {
  HandshakeRequest hello;
  hello.session_id = session_id_;
  hello.agent_id = agent_id_;
  auto request = VtqRequest::make(std::string(kMethodHandshake), to_value(hello));
  // Bounded here too, so an HTTP harness cannot hold session creation for
  // the whole exchange limit.
  auto reply = co_await rt::timeout(limits_.handshake, transport_->send_request(std::move(request)));
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // the transport's own error. Only after both checks is there a reply to evaluate.
  if (!reply)
    co_return std::unexpected(VtqError::timeout(static_cast<std::uint64_t>(limits_.handshake.count())));
  if (!*reply) co_return std::unexpected(std::move(*reply).error());
  co_return evaluate_handshake(std::move(**reply));
}

rt::Task<VtqResult<Decision>> VtqClient::send_event(EventType event_type, json::Value payload) const {
  // The payload starts as an empty object so that the envelope can be measured first; the real one
  // is put in after it has been cut to size.
  VtqEvent event{event_type,  session_id_,
                 agent_id_,   ids::format_rfc3339(ids::now_utc(), ids::UtcSuffix::Offset),
                 0,           json::Value::object(),
                 std::nullopt};
  // Decides both how the envelope is measured and how the event is sent. The two must agree, as a
  // request and a notification are wrapped differently.
  const bool awaited = is_awaited(event_type);
  const std::string method(kMethodEvent);
  // The envelope around an empty payload is what the payload may not use.
  const std::size_t envelope = awaited ? to_text(VtqRequest::make(method, to_value(event))).size()
                                       : to_text(VtqNotification::make(method, to_value(event))).size();
  // The measured text already holds the two bytes of the empty "{}", which the real payload
  // replaces, so they are added back. With a cap of 1000 and an envelope of 300, room is 702, and
  // 298 + 702 gives 1000. The comparison keeps the unsigned subtraction from wrapping when the
  // envelope alone fills the cap; room is then 0.
  const std::size_t room = kMaxEventBytes > envelope + 2 ? kMaxEventBytes - envelope + 2 : 0;
  if (bound_payload(payload, room))
    trace::debug("VTQ {} event cut to fit {} bytes", json::enum_name(event_type), kMaxEventBytes);
  event.payload = std::move(payload);
  if (awaited) {
    // Unlike the handshake, this wait is not raced against a timer here.
    auto reply = co_await transport_->send_request(VtqRequest::make(method, to_value(event)));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return evaluate_event(std::move(*reply));
  }
  // There is no reply to judge, so Allow only says that the send succeeded. A failed send is still
  // returned as an error, and the caller decides what that means for the event.
  auto sent = co_await transport_->send_notification(VtqNotification::make(method, to_value(event)));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  Decision allow{Decision::Allow{}};
  co_return allow;
}

}  // namespace qavo::vtq
