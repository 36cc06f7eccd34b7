#pragma once
// SessionLaneQueue: the per-session priority queue through which tool calls
// run, shared by reference between a session and its runs. Only the
// operations that runs use so far are declared.
#include "platform/runtime/broadcast.hpp"
#include "protocol/agent_event.hpp"

namespace qavo::session_lane_queue {

// Room of the session's event broadcast: a receiver that falls further
// behind loses events.
inline constexpr std::size_t kSessionEventCapacity = 256;

class SessionLaneQueue {
 public:
  virtual ~SessionLaneQueue() = default;

  // A new receiver on the session's event broadcast; it sees only the
  // events sent after this call. Never fails.
  virtual rt::BroadcastReceiver<protocol::AgentEvent> subscribe() const = 0;
};

}  // namespace qavo::session_lane_queue
