// The session's surface onto its lane queue: host commands in, statistics,
// dead letters and metrics out, lane handlers, and the external-task
// hand-off. Only `lane_queue` is read; the queue's own locks do the rest.
#include "api/agent_session.hpp"

namespace qavo::api {
namespace {

constexpr const char* kNoQueue = "No queue configured on this session";

}  // namespace

rt::Task<Result<session_lane_queue::CommandReceiver>> AgentSession::submit(
    protocol::SessionLane lane, std::unique_ptr<session_lane_queue::SessionCommand> command) const {
  // Without a queue the command is never run: this coroutine still owns it and destroys it with
  // its frame, and the caller gets the error in place of a receiver.
  if (!lane_queue) co_return std::unexpected(CodeError(Error(kNoQueue)));
  co_return co_await lane_queue->submit(lane, std::move(command));
}

rt::Task<Result<std::vector<session_lane_queue::CommandReceiver>>> AgentSession::submit_batch(
    protocol::SessionLane lane,
    std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> commands) const {
  // One error answers for the whole batch, and its commands are destroyed unrun.
  if (!lane_queue) co_return std::unexpected(CodeError(Error(kNoQueue)));
  co_return co_await lane_queue->submit_batch(lane, std::move(commands));
}

rt::Task<session_lane_queue::SessionQueueStats> AgentSession::queue_stats() const {
  // Reading, unlike submitting, does not fail without a queue: the caller gets value-initialised
  // statistics.
  if (!lane_queue) co_return session_lane_queue::SessionQueueStats{};
  co_return co_await lane_queue->stats();
}

rt::Task<std::optional<lane::MetricsSnapshot>> AgentSession::queue_metrics() const {
  // An empty optional rather than a blank snapshot, so that no metrics are reported where nothing
  // is measured.
  if (!lane_queue) co_return std::nullopt;
  co_return co_await lane_queue->metrics_snapshot();
}

rt::Task<std::vector<lane::DeadLetter>> AgentSession::dead_letters() const {
  if (!lane_queue) co_return std::vector<lane::DeadLetter>{};
  co_return co_await lane_queue->dead_letters();
}

rt::Task<void> AgentSession::set_lane_handler(protocol::SessionLane lane,
                                              session_lane_queue::LaneHandlerConfig handler) const {
  // Without a queue the call does nothing, and the void task cannot tell the caller so.
  if (lane_queue) co_await lane_queue->set_lane_handler(lane, handler);
}

rt::Task<bool> AgentSession::complete_external_task(std::string task_id,
                                                    session_lane_queue::ExternalTaskResult result) const {
  // With no queue there is no task to complete, so `result` is discarded; otherwise the queue's
  // own answer is passed on.
  if (!lane_queue) co_return false;
  co_return co_await lane_queue->complete_external_task(std::move(task_id), std::move(result));
}

rt::Task<std::vector<session_lane_queue::ExternalTask>> AgentSession::pending_external_tasks() const {
  // No queue gives an empty list, so a host that polls needs no special case.
  if (!lane_queue) co_return std::vector<session_lane_queue::ExternalTask>{};
  co_return co_await lane_queue->pending_external_tasks();
}

}  // namespace qavo::api
