#pragma once
// A metrics store for a queue's callers: counters, gauges and histograms by
// name. The queue itself records nothing into it; it only hands the handle on.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/task.hpp"

namespace qavo::lane {

struct HistogramStats {
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
  double p50 = 0;
  double p90 = 0;
  double p95 = 0;
  double p99 = 0;
};

struct MetricsSnapshot {
  std::unordered_map<std::string, std::uint64_t> counters;
  std::unordered_map<std::string, double> gauges;
  std::unordered_map<std::string, HistogramStats> histograms;
};

class MetricsBackend {
 public:
  virtual ~MetricsBackend() = default;
  virtual rt::Task<void> increment_counter(std::string name, std::uint64_t amount) = 0;
  virtual rt::Task<void> set_gauge(std::string name, double value) = 0;
  virtual rt::Task<void> record_histogram(std::string name, double value) = 0;
  virtual rt::Task<std::optional<std::uint64_t>> get_counter(std::string name) = 0;
  virtual rt::Task<std::optional<double>> get_gauge(std::string name) = 0;
  virtual rt::Task<std::optional<HistogramStats>> get_histogram_stats(std::string name) = 0;
  virtual rt::Task<void> reset() = 0;
  virtual rt::Task<MetricsSnapshot> snapshot() = 0;
};

// In process. Each map has its own lock, taken only for the change itself
// (no wait happens under it); reset and snapshot take all three in the
// order counters, gauges, histograms.
class LocalMetrics final : public MetricsBackend {
 public:
  rt::Task<void> increment_counter(std::string name, std::uint64_t amount) override;
  rt::Task<void> set_gauge(std::string name, double value) override;
  rt::Task<void> record_histogram(std::string name, double value) override;
  rt::Task<std::optional<std::uint64_t>> get_counter(std::string name) override;
  rt::Task<std::optional<double>> get_gauge(std::string name) override;
  rt::Task<std::optional<HistogramStats>> get_histogram_stats(std::string name) override;
  rt::Task<void> reset() override;
  rt::Task<MetricsSnapshot> snapshot() override;

 private:
  struct Histogram {
    std::vector<double> sorted;  // every value recorded, ascending, NaN last
    HistogramStats stats;
  };

  std::shared_mutex counters_mu_, gauges_mu_, histograms_mu_;
  std::unordered_map<std::string, std::uint64_t> counters_;
  std::unordered_map<std::string, double> gauges_;
  std::unordered_map<std::string, Histogram> histograms_;
};

// A handle on a shared backend, copied freely.
class QueueMetrics {
 public:
  explicit QueueMetrics(std::shared_ptr<MetricsBackend> backend) : backend_(std::move(backend)) {}
  static QueueMetrics local() { return QueueMetrics(std::make_shared<LocalMetrics>()); }

  rt::Task<MetricsSnapshot> snapshot() const { return backend_->snapshot(); }
  const std::shared_ptr<MetricsBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<MetricsBackend> backend_;
};

}  // namespace qavo::lane
