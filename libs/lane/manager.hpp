#pragma once
// The lane library's front door: a queue of prioritised lanes, assembled by
// QueueManagerBuilder. Nothing is scheduled until start(); commands
// submitted before it wait in their lanes.
//
//   auto manager = co_await lane::QueueManagerBuilder(lane::EventEmitter(100))
//                      .with_lane("query", query_config, 1)
//                      .with_dlq(1000)
//                      .build();
//   manager.start();
//   auto rx = co_await manager.submit("query", std::move(command));
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "libs/lane/alerts.hpp"
#include "libs/lane/metrics.hpp"
#include "libs/lane/queue.hpp"

namespace qavo::lane {

struct QueueStats {
  std::size_t total_pending = 0;
  std::size_t total_active = 0;
  std::size_t dead_letter_count = 0;
  std::map<std::string, LaneStatus> lanes;
};

class QueueManager {
 public:
  QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
               std::shared_ptr<AlertManager> alerts)
      : queue_(std::move(queue)), metrics_(std::move(metrics)), alerts_(std::move(alerts)) {}

  // Counted by the telemetry first, also when it is then refused.
  rt::Task<std::expected<ResultReceiver, LaneError>> submit(std::string lane_id,
                                                            std::unique_ptr<Command> command) const;
  // Starts one more scheduler loop (a second call runs a second one).
  void start() const;
  rt::Task<QueueStats> stats() const;

  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }
  const std::optional<QueueMetrics>& metrics() const { return metrics_; }
  const std::shared_ptr<AlertManager>& alerts() const { return alerts_; }

 private:
  std::shared_ptr<CommandQueue> queue_;
  std::optional<QueueMetrics> metrics_;
  std::shared_ptr<AlertManager> alerts_;
};

class QueueManagerBuilder {
 public:
  explicit QueueManagerBuilder(EventEmitter events) : events_(std::move(events)) {}

  // A second lane with the same id replaces the first.
  QueueManagerBuilder& with_lane(std::string id, LaneConfig config, std::uint8_t priority);
  QueueManagerBuilder& with_dlq(std::uint64_t max_size);
  QueueManagerBuilder& with_storage(std::shared_ptr<Storage> storage);
  QueueManagerBuilder& with_metrics(QueueMetrics metrics);
  QueueManagerBuilder& with_alerts(std::shared_ptr<AlertManager> alerts);
  // The clock of creation times, rate limits and boosts (tests drive it).
  QueueManagerBuilder& with_clock(std::shared_ptr<const ids::Clock> clock);
  QueueManagerBuilder& with_pacing(SchedulerPacing pacing);

  rt::Task<QueueManager> build() const;

 private:
  EventEmitter events_;
  std::map<std::string, std::pair<LaneConfig, std::uint8_t>> lanes_;
  std::optional<std::uint64_t> dlq_size_;
  std::shared_ptr<Storage> storage_;
  std::optional<QueueMetrics> metrics_;
  std::shared_ptr<AlertManager> alerts_;
  std::shared_ptr<const ids::Clock> clock_ = ids::system_clock();
  SchedulerPacing pacing_ = SchedulerPacing::OnWork;
};

}  // namespace qavo::lane
