#pragma once
// SessionLaneQueue: the per-session priority queue through which tool calls
// run, shared by reference between a session and its runs. Only the
// operations that runs use so far are declared.
#include <memory>
#include <string_view>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/session_command.hpp"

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

  // Queues the command on `lane` and gives its receiver as soon as it is
  // queued, without waiting for it to run. A refusal (unknown lane, queue
  // shutting down) arrives on the receiver as a failure that never started.
  virtual rt::Task<CommandReceiver> submit(protocol::SessionLane lane,
                                           std::unique_ptr<SessionCommand> command) = 0;

  // submit on the lane of the tool's name (protocol::from_tool_name).
  rt::Task<CommandReceiver> submit_by_tool(std::string_view tool_name,
                                           std::unique_ptr<SessionCommand> command);
};

}  // namespace qavo::session_lane_queue
