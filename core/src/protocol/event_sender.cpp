#include "protocol/event_sender.hpp"

#include <utility>

namespace qavo::protocol {

rt::Task<std::expected<void, rt::SendError<AgentEvent>>> EventSender::send(AgentEvent event) const {
  if (!tap_) co_return co_await channel_->send(std::move(event));
  co_await tap_->on_event(event);
  if (channel_) (void)co_await channel_->send(std::move(event));
  co_return std::expected<void, rt::SendError<AgentEvent>>();
}

}  // namespace qavo::protocol
