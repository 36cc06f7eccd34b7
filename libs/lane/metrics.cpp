/*
 * Keeps counters, gauges and histograms in memory, creating an entry on the first write to its
 * name. Histogram statistics are worked out while recording, so reads only copy finished numbers;
 * in exchange, recorded samples stay in memory until reset(). Reading an unknown name gives
 * nullopt and creates nothing.
 */
#include "libs/lane/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace qavo::lane {

namespace {

// A strict weak order with NaN after every number, so NaN cannot break the sort.
bool before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

double at_fraction(const std::vector<double>& sorted, double fraction) {
  const std::size_t n = sorted.size();
  return sorted[std::min(static_cast<std::size_t>(std::floor(static_cast<double>(n) * fraction)), n - 1)];
}

}  // namespace

rt::Task<void> LocalMetrics::increment_counter(std::string name, std::uint64_t amount) {
  // No co_await may be added below this lock: the coroutine could resume on another thread, and a
  // mutex must be unlocked by the thread that locked it.
  std::unique_lock lock(counters_mu_);
  counters_[std::move(name)] += amount;
  co_return;
}

rt::Task<void> LocalMetrics::set_gauge(std::string name, double value) {
  std::unique_lock lock(gauges_mu_);
  gauges_[std::move(name)] = value;
  co_return;
}

rt::Task<void> LocalMetrics::record_histogram(std::string name, double value) {
  std::unique_lock lock(histograms_mu_);
  auto [it, fresh] = histograms_.try_emplace(std::move(name));
  Histogram& h = it->second;
  HistogramStats& s = h.stats;
  // Seeds the extremes so that the first ordinary value replaces both; with the default 0, a
  // series of positive values would keep a minimum of 0.
  if (fresh) {
    s.min = std::numeric_limits<double>::max();
    s.max = std::numeric_limits<double>::lowest();
  }
  // Kept sorted by insertion: the same percentiles as sorting a copy each time.
  h.sorted.insert(std::upper_bound(h.sorted.begin(), h.sorted.end(), value, before), value);
  const std::size_t n = h.sorted.size();
  s.count = n;
  s.sum += value;
  // fmin and fmax pass over a NaN operand, so a NaN sample leaves the extremes alone, though it
  // turns the sum and mean into NaN until a reset.
  s.min = std::fmin(s.min, value);
  s.max = std::fmax(s.max, value);
  s.mean = s.sum / static_cast<double>(n);
  s.p50 = at_fraction(h.sorted, 0.5);
  s.p90 = at_fraction(h.sorted, 0.9);
  s.p95 = at_fraction(h.sorted, 0.95);
  s.p99 = at_fraction(h.sorted, 0.99);
  co_return;
}

rt::Task<std::optional<std::uint64_t>> LocalMetrics::get_counter(std::string name) {
  std::shared_lock lock(counters_mu_);
  auto it = counters_.find(name);
  co_return it == counters_.end() ? std::nullopt : std::optional(it->second);
}

rt::Task<std::optional<double>> LocalMetrics::get_gauge(std::string name) {
  std::shared_lock lock(gauges_mu_);
  auto it = gauges_.find(name);
  co_return it == gauges_.end() ? std::nullopt : std::optional(it->second);
}

rt::Task<std::optional<HistogramStats>> LocalMetrics::get_histogram_stats(std::string name) {
  std::shared_lock lock(histograms_mu_);
  auto it = histograms_.find(name);
  co_return it == histograms_.end() ? std::nullopt : std::optional(it->second.stats);
}

rt::Task<void> LocalMetrics::reset() {
  std::scoped_lock lock(counters_mu_, gauges_mu_, histograms_mu_);
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
  co_return;
}

rt::Task<MetricsSnapshot> LocalMetrics::snapshot() {
  MetricsSnapshot out;
  {
    // Holding all three locks together makes the copy show one moment across the maps.
    std::shared_lock c(counters_mu_);
    std::shared_lock g(gauges_mu_);
    std::shared_lock h(histograms_mu_);
    out.counters = counters_;
    out.gauges = gauges_;
    // Copies the statistics only, leaving the sorted samples behind.
    for (const auto& [name, hist] : histograms_) out.histograms.emplace(name, hist.stats);
  }
  co_return out;
}

}  // namespace qavo::lane
