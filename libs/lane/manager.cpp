/*
 * Collects queue settings through chained builder calls, then assembles the running parts from
 * them in one step. build() creates the command queue, registers a lane for each stored entry and
 * wraps the queue in a manager, whose submit, start and stats calls all forward to it.
 */
#include "libs/lane/manager.hpp"

#include "libs/lane/telemetry.hpp"
#include "platform/trace/log.hpp"

namespace qavo::lane {

rt::Task<std::expected<ResultReceiver, LaneError>> QueueManager::submit(
    std::string lane_id, std::unique_ptr<Command> command) const {
  // Must come before the next statement, which moves lane_id away.
  record_submit(lane_id);
  co_return co_await queue_->submit(std::move(lane_id), std::move(command));
}

void QueueManager::start() const {
  trace::info("Starting queue scheduler", {});
  queue_->start_scheduler();
}

// The totals are summed from the same per-lane figures that are returned, so they agree with each
// other. The dead-letter count is read afterwards, and a command is dead-lettered before its lane
// marks it completed, so one command can appear both as active and as a dead letter.
rt::Task<QueueStats> QueueManager::stats() const {
  QueueStats out;
  out.lanes = co_await queue_->status();
  for (const auto& [id, s] : out.lanes) {
    out.total_pending += s.pending;
    out.total_active += s.active;
  }
  if (const auto& dlq = queue_->dead_letters()) out.dead_letter_count = dlq->size();
  co_return out;
}

QueueManagerBuilder& QueueManagerBuilder::with_lane(std::string id, LaneConfig config,
                                                    std::uint8_t priority) {
  lanes_.insert_or_assign(std::move(id), std::pair(std::move(config), priority));
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_dlq(std::uint64_t max_size) {
  // A size of 0 still counts as set, so build() creates a dead-letter queue for it; only leaving
  // this call out gives none.
  dlq_size_ = max_size;
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_storage(std::shared_ptr<Storage> storage) {
  storage_ = std::move(storage);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_metrics(QueueMetrics metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_alerts(std::shared_ptr<AlertManager> alerts) {
  alerts_ = std::move(alerts);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_clock(std::shared_ptr<const ids::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_pacing(SchedulerPacing pacing) {
  pacing_ = pacing;
  return *this;
}

rt::Task<QueueManager> QueueManagerBuilder::build() const {
  std::optional<DeadLetterQueue> dlq;
  if (dlq_size_) dlq.emplace(*dlq_size_);
  // The queue must be owned by a shared_ptr, because its scheduler loop holds it through
  // weak_from_this().
  auto queue = std::make_shared<CommandQueue>(events_, std::move(dlq), storage_, pacing_);
  for (const auto& [id, entry] : lanes_) {
    co_await queue->register_lane(std::make_shared<Lane>(id, entry.first, entry.second, storage_, clock_));
  }
  co_return QueueManager(std::move(queue), metrics_, alerts_);
}

}  // namespace qavo::lane
