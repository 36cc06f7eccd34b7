#pragma once
// Queue-depth and latency alert rules with their callbacks. The queue holds
// an alert manager for its callers; nothing in the library evaluates the rules.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qavo::lane {

struct QueueDepthRule {
  std::uint64_t warning_threshold = 0;
  std::uint64_t critical_threshold = 0;
  bool enabled = false;
};

struct LatencyRule {
  double warning_threshold = 0;
  double critical_threshold = 0;
  bool enabled = false;
};

struct Alert {
  enum class Level : std::uint8_t { Warning, Critical };
  Level level;
  std::string lane_id;
  std::string message;
};

using AlertCallback = std::function<void(const Alert&)>;

class AlertManager {
 public:
  // Depth alerts on with these thresholds; latency off, at the largest double.
  static std::shared_ptr<AlertManager> with_queue_depth_alerts(std::uint64_t warning, std::uint64_t critical);

  QueueDepthRule queue_depth() const;
  LatencyRule latency() const;
  std::size_t callback_count() const;

 private:
  mutable std::mutex mu_;
  QueueDepthRule queue_depth_;
  LatencyRule latency_;
  std::vector<std::shared_ptr<AlertCallback>> callbacks_;
};

}  // namespace qavo::lane
