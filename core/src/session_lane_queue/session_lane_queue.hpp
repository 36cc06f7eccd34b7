#pragma once
// SessionLaneQueue: the per-session lane queue through which tool calls and
// host commands run, shared by reference between a session and its runs.
// Four lanes (Control, Query, Execute, Generate); each lane's handler mode
// decides whether its commands run here or are handed to the host as
// external tasks. `create` builds the queue on the lane library.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/lane/dlq.hpp"
#include "libs/lane/metrics.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/lane_handler.hpp"
#include "session_lane_queue/queue_config.hpp"
#include "session_lane_queue/queue_records.hpp"
#include "session_lane_queue/session_command.hpp"

namespace qavo::session_lane_queue {

// Room of the session's event broadcast: a receiver that falls further
// behind loses events.
inline constexpr std::size_t kSessionEventCapacity = 256;

class SessionLaneQueue {
 public:
  virtual ~SessionLaneQueue() = default;

  // The queue on the lane library for `session_id` (the prefix of its
  // command ids), publishing its external-task events on `events`. Nothing
  // runs before start(). Fails only when the storage directory cannot be
  // created ("Failed to create storage directory: {}").
  static rt::Task<Expected<std::shared_ptr<SessionLaneQueue>>> create(
      std::string session_id, SessionQueueConfig config, rt::BroadcastSender<protocol::AgentEvent> events);

  // Starts scheduling; returns at once. Called once, right after create.
  virtual rt::Task<void> start() = 0;

  // A new receiver on the session's event broadcast; it sees only the
  // events sent after this call. Never fails.
  virtual rt::BroadcastReceiver<protocol::AgentEvent> subscribe() const = 0;

  // Queues the command on `lane` under the lane's handler settings of now
  // and gives its receiver as soon as it is queued, without waiting for it
  // to run. A refusal (unknown lane, queue shutting down) arrives on the
  // receiver as a failure that never started.
  virtual rt::Task<CommandReceiver> submit(SessionLane lane, std::unique_ptr<SessionCommand> command) = 0;
  // submit of each command in order, the handler settings read once for
  // all; the receivers in the commands' order. Empty in, empty out.
  virtual rt::Task<std::vector<CommandReceiver>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) = 0;

  // The lane's handler settings; set_lane_handler applies to later
  // submissions only and is stored unchecked.
  virtual rt::Task<LaneHandlerConfig> get_lane_handler(SessionLane lane) const = 0;
  virtual rt::Task<void> set_lane_handler(SessionLane lane, LaneHandlerConfig handler) = 0;

  // The external tasks waiting for the host, in no particular order.
  virtual rt::Task<std::vector<ExternalTask>> pending_external_tasks() const = 0;
  // Hands the host's answer to the waiting task; false (nothing published)
  // for an id that is not waiting.
  virtual rt::Task<bool> complete_external_task(std::string task_id, ExternalTaskResult result) = 0;

  virtual rt::Task<SessionQueueStats> stats() const = 0;
  // Oldest first; empty without a dead-letter queue.
  virtual rt::Task<std::vector<lane::DeadLetter>> dead_letters() const = 0;
  // Absent unless metrics are enabled.
  virtual rt::Task<std::optional<lane::MetricsSnapshot>> metrics_snapshot() const = 0;

  // submit on the lane of the tool's name (protocol::from_tool_name).
  rt::Task<CommandReceiver> submit_by_tool(std::string_view tool_name,
                                           std::unique_ptr<SessionCommand> command);
};

}  // namespace qavo::session_lane_queue
