#pragma once
// Where a run's events go: the caller's bounded channel, and, when the caller
// keeps books on the run's events, its tap, which sees each event first, in
// the sending coroutine, so that no task of its own stands between the run
// and the channel. Copies share the channel's sending end and the tap.
#include <memory>
#include <optional>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"

namespace qavo::protocol {

// Sees every event of a run before it is delivered. Called from whichever
// coroutine sends (the run's, a relay's), possibly at once from several.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual rt::Task<void> on_event(const AgentEvent& event) = 0;
};

class EventSender {
 public:
  // Events straight into `channel`.
  EventSender(rt::Sender<AgentEvent> channel)  // NOLINT(google-explicit-constructor): a channel is a sender
      : channel_(std::move(channel)) {}
  // Events through `tap`, then into `channel` while its receiver listens;
  // without a channel, or once its receiver is gone, the tap alone sees
  // them and every send still succeeds: the caller stopping listening ends
  // the delivery only, not the books.
  EventSender(std::shared_ptr<EventTap> tap, std::optional<rt::Sender<AgentEvent>> channel)
      : tap_(std::move(tap)), channel_(std::move(channel)) {}

  // Waits while the channel is full; false once its receiver is gone (never
  // with a tap), the event then dropped.
  rt::Task<bool> send(AgentEvent event) const;

 private:
  std::shared_ptr<EventTap> tap_;
  std::optional<rt::Sender<AgentEvent>> channel_;
};

}  // namespace qavo::protocol
