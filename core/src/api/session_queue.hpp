#pragma once
// The session's lane queue, as its host reaches it: host commands in,
// statistics, dead letters and metrics out, lane handlers, and the
// external-task hand-off. The submissions fail with "No queue configured on
// this session" without a queue, dropping the commands unrun; every other
// operation then answers as an empty queue would. A submitted command's
// failures arrive on its receiver. The queue's own locks guard the rest.
//
// The operations are coroutines on `this`: the caller keeps the session
// alive until the returned task has completed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "session_lane_queue/session_lane_queue.hpp"

namespace qavo::api {

class SessionQueue {
 public:
  explicit SessionQueue(std::shared_ptr<session_lane_queue::SessionLaneQueue> queue)
      : queue_(std::move(queue)) {}
  SessionQueue(const SessionQueue&) = delete;
  SessionQueue& operator=(const SessionQueue&) = delete;

  // The queue the session's runs send their tool calls through; null
  // without one.
  const std::shared_ptr<session_lane_queue::SessionLaneQueue>& lane_queue() const { return queue_; }

  rt::Task<Result<session_lane_queue::CommandReceiver>> submit(
      protocol::SessionLane lane, std::unique_ptr<session_lane_queue::SessionCommand> command) const;
  rt::Task<Result<std::vector<session_lane_queue::CommandReceiver>>> submit_batch(
      protocol::SessionLane lane,
      std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> commands) const;
  rt::Task<session_lane_queue::SessionQueueStats> stats() const;
  rt::Task<std::optional<lane::MetricsSnapshot>> metrics() const;
  rt::Task<std::vector<lane::DeadLetter>> dead_letters() const;
  rt::Task<void> set_lane_handler(protocol::SessionLane lane,
                                  session_lane_queue::LaneHandlerConfig handler) const;
  rt::Task<bool> complete_external_task(std::string task_id,
                                        session_lane_queue::ExternalTaskResult result) const;
  rt::Task<std::vector<session_lane_queue::ExternalTask>> pending_external_tasks() const;

 private:
  const std::shared_ptr<session_lane_queue::SessionLaneQueue> queue_;
};

}  // namespace qavo::api
