#include "protocol/event_sender.hpp"

#include <utility>

namespace qavo::protocol {
namespace {

enum class Offer { Sent, Closed, Full };

// Puts the event in the channel when it has room now; a full channel leaves
// it with the caller.
Offer offer(const rt::Sender<AgentEvent>& channel, AgentEvent& event) {
  auto sent = channel.try_send(std::move(event));
  if (sent) return Offer::Sent;
  if (sent.error().reason == rt::TrySendError<AgentEvent>::Reason::Closed) return Offer::Closed;
  event = std::move(sent.error().value);
  return Offer::Full;
}

// `event` is borrowed until the task completes.
rt::Task<bool> send_waiting(const rt::Sender<AgentEvent>& channel, AgentEvent& event) {
  auto sent = co_await channel.send(std::move(event));
  co_return sent.has_value();
}

}  // namespace

// The channel is offered the event before any wait: a channel with room, the
// rule, then costs no coroutine of its own, and this frame, made once per
// event of a run, stays small enough for the runtime to reuse.
rt::Task<bool> EventSender::send(AgentEvent event) const {
  if (tap_) co_await tap_->on_event(event);
  if (!channel_) co_return true;
  switch (offer(*channel_, event)) {
    case Offer::Sent: co_return true;
    case Offer::Closed: co_return tap_ != nullptr;
    case Offer::Full: break;
  }
  const bool sent = co_await send_waiting(*channel_, event);
  co_return sent || tap_ != nullptr;
}

}  // namespace qavo::protocol
