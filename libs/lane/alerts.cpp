/*
 * Builds an alert manager with preset rules and answers queries about it. Each getter copies under
 * the one mutex, so callers hold a snapshot rather than a reference into guarded state.
 */
#include "libs/lane/alerts.hpp"

#include <limits>

namespace qavo::lane {

std::shared_ptr<AlertManager> AlertManager::with_queue_depth_alerts(std::uint64_t warning,
                                                                    std::uint64_t critical) {
  auto m = std::make_shared<AlertManager>();
  // Written without the lock because no other thread can reach the new object yet.
  m->queue_depth_ = {warning, critical, true};
  constexpr double kMax = std::numeric_limits<double>::max();
  m->latency_ = {kMax, kMax, false};
  return m;
}

QueueDepthRule AlertManager::queue_depth() const {
  std::lock_guard lock(mu_);
  return queue_depth_;
}

LatencyRule AlertManager::latency() const {
  std::lock_guard lock(mu_);
  return latency_;
}

std::size_t AlertManager::callback_count() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

}  // namespace qavo::lane
