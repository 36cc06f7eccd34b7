// Every operation reads only the queue's pointer: without a queue it
// answers at once, with one it is the queue's own operation.
#include "api/session_queue.hpp"

namespace qavo::api {
namespace {

// Shared by both submissions, so that a host sees the same failure from either.
constexpr const char* kNoQueue = "No queue configured on this session";

}  // namespace

rt::Task<Result<session_lane_queue::CommandReceiver>> SessionQueue::submit(
    protocol::SessionLane lane, std::unique_ptr<session_lane_queue::SessionCommand> command) const {
  // `queue_` is const and set at construction, so this test still holds after the coroutine has
  // been suspended, and it needs no lock.
  if (!queue_) co_return std::unexpected(CodeError(Error(kNoQueue)));
  co_return co_await queue_->submit(lane, std::move(command));
}

rt::Task<Result<std::vector<session_lane_queue::CommandReceiver>>> SessionQueue::submit_batch(
    protocol::SessionLane lane,
    std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> commands) const {
  // One error stands for the whole batch: without a queue there is no receiver per command to
  // report on.
  if (!queue_) co_return std::unexpected(CodeError(Error(kNoQueue)));
  co_return co_await queue_->submit_batch(lane, std::move(commands));
}

rt::Task<session_lane_queue::SessionQueueStats> SessionQueue::stats() const {
  if (!queue_) co_return session_lane_queue::SessionQueueStats{};
  co_return co_await queue_->stats();
}

rt::Task<std::optional<lane::MetricsSnapshot>> SessionQueue::metrics() const {
  // Empty rather than a zeroed snapshot, so that a missing queue is not read as measured zeros.
  if (!queue_) co_return std::nullopt;
  co_return co_await queue_->metrics_snapshot();
}

rt::Task<std::vector<lane::DeadLetter>> SessionQueue::dead_letters() const {
  if (!queue_) co_return std::vector<lane::DeadLetter>{};
  co_return co_await queue_->dead_letters();
}

rt::Task<void> SessionQueue::set_lane_handler(protocol::SessionLane lane,
                                              session_lane_queue::LaneHandlerConfig handler) const {
  // Without a queue the handler is dropped and the caller is not told, since the task carries no
  // result; a host that must know tests `lane_queue()` first.
  if (queue_) co_await queue_->set_lane_handler(lane, handler);
}

rt::Task<bool> SessionQueue::complete_external_task(std::string task_id,
                                                    session_lane_queue::ExternalTaskResult result) const {
  // Without a queue no task can be waiting under this id, so the answer is false and the result is
  // discarded.
  if (!queue_) co_return false;
  co_return co_await queue_->complete_external_task(std::move(task_id), std::move(result));
}

rt::Task<std::vector<session_lane_queue::ExternalTask>> SessionQueue::pending_external_tasks() const {
  if (!queue_) co_return std::vector<session_lane_queue::ExternalTask>{};
  co_return co_await queue_->pending_external_tasks();
}

}  // namespace qavo::api
