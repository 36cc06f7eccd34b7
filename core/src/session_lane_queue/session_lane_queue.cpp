#include "session_lane_queue/session_lane_queue.hpp"

#include <utility>

namespace qavo::session_lane_queue {

rt::Task<CommandReceiver> SessionLaneQueue::submit_by_tool(std::string_view tool_name,
                                                           std::unique_ptr<SessionCommand> command) {
  return submit(protocol::from_tool_name(tool_name), std::move(command));
}

}  // namespace qavo::session_lane_queue
