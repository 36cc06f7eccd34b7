// The in-process metrics store and the alert rules a queue holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "libs/lane/alerts.hpp"
#include "libs/lane/metrics.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::lane {
namespace {

// Feeds the values in the given order into a fresh store, so that cases cannot affect each other.
// It needs at least one value, because the statistics are dereferenced without a check.
HistogramStats stats_of(std::vector<double> values) {
  LocalMetrics m;
  for (double v : values) rt::block_on(m.record_histogram("h", v));
  return *rt::block_on(m.get_histogram_stats("h"));
}

std::vector<double> one_to(int n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1.0);
  return v;
}

TEST(LocalMetrics, HistogramStatistics) {
  struct Case {
    const char* name;
    std::vector<double> values;
    HistogramStats want;
  };
  auto shuffled = one_to(10);
  // The fixed seed gives the same order on every run; the result must match the ascending case,
  // which shows that recording order does not matter.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // The expected percentiles fit the sorted value at index floor(n * p), counted from 0. For
  // 1..10, p50 is index 5, the value 6, and p90 is index 9, the value 10. For 1..100, p95 is index
  // 95, the value 96. A single value is its own percentile throughout.
  const Case cases[] = {
      {"1..10 in ascending order", one_to(10), {10, 55, 1, 10, 5.5, 6, 10, 10, 10}},
      {"1..10 shuffled", shuffled, {10, 55, 1, 10, 5.5, 6, 10, 10, 10}},
      {"a single value", {3}, {1, 3, 3, 3, 3, 3, 3, 3, 3}},
      {"1..100", one_to(100), {100, 5050, 1, 100, 50.5, 51, 91, 96, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HistogramStats s = stats_of(c.values);
    EXPECT_EQ(s.count, c.want.count);
    // Exact comparison works here because the sums are small whole numbers and the means 5.5 and
    // 50.5 have exact binary forms.
    EXPECT_EQ(s.sum, c.want.sum);
    EXPECT_EQ(s.min, c.want.min);
    EXPECT_EQ(s.max, c.want.max);
    EXPECT_EQ(s.mean, c.want.mean);
    EXPECT_EQ(s.p50, c.want.p50);
    EXPECT_EQ(s.p90, c.want.p90);
    EXPECT_EQ(s.p95, c.want.p95);
    EXPECT_EQ(s.p99, c.want.p99);
  }
}

TEST(LocalMetrics, NaNNeitherBreaksTheOrderNorTheExtremes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const HistogramStats s = stats_of({5, nan, 1, 4, nan, 2, 3});
  // NaNs count as recorded values, but the minimum and maximum pass over them.
  EXPECT_EQ(s.count, 7u);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.max, 5);
  // Sorted, the seven values are 1, 2, 3, 4, 5, NaN, NaN. Index floor(3.5) = 3 holds 4, and index
  // floor(6.93) = 6 holds a NaN.
  EXPECT_EQ(s.p50, 4);  // the numbers sorted first, the NaNs after them
  EXPECT_TRUE(std::isnan(s.p99));
}

TEST(LocalMetrics, CountersGaugesResetAndSnapshot) {
  LocalMetrics m;
  // A counter that was never incremented is absent, which is different from being zero.
  EXPECT_FALSE(rt::block_on(m.get_counter("c")));
  rt::block_on(m.increment_counter("c", 5));
  rt::block_on(m.increment_counter("c", 7));
  EXPECT_EQ(rt::block_on(m.get_counter("c")), 12u);
  rt::block_on(m.set_gauge("g", 1.5));
  rt::block_on(m.set_gauge("g", -2));
  // A gauge keeps its last value, whereas the counter above adds up 5 + 7 = 12.
  EXPECT_EQ(rt::block_on(m.get_gauge("g")), -2.0);
  rt::block_on(m.record_histogram("h", 1));

  auto snap = rt::block_on(m.snapshot());
  EXPECT_EQ(snap.counters.at("c"), 12u);
  EXPECT_EQ(snap.gauges.at("g"), -2.0);
  EXPECT_EQ(snap.histograms.at("h").count, 1u);

  rt::block_on(m.reset());
  // Reset removes the entries themselves, so reading them gives nothing rather than zero.
  EXPECT_FALSE(rt::block_on(m.get_counter("c")));
  EXPECT_FALSE(rt::block_on(m.get_gauge("g")));
  EXPECT_FALSE(rt::block_on(m.get_histogram_stats("h")));
  snap = rt::block_on(m.snapshot());
  EXPECT_TRUE(snap.counters.empty() && snap.gauges.empty() && snap.histograms.empty());
  snap = rt::block_on(QueueMetrics::local().snapshot());
  EXPECT_TRUE(snap.counters.empty() && snap.gauges.empty() && snap.histograms.empty());
}

TEST(AlertManager, QueueDepthAlerts) {
  auto alerts = AlertManager::with_queue_depth_alerts(50, 100);
  const auto depth = alerts->queue_depth();
  EXPECT_TRUE(depth.enabled);
  EXPECT_EQ(depth.warning_threshold, 50u);
  EXPECT_EQ(depth.critical_threshold, 100u);
  const auto latency = alerts->latency();
  // Only the depth alert was configured. Latency stays off, and its thresholds are the largest
  // double, which no finite latency exceeds.
  EXPECT_FALSE(latency.enabled);
  EXPECT_EQ(latency.warning_threshold, std::numeric_limits<double>::max());
  EXPECT_EQ(latency.critical_threshold, std::numeric_limits<double>::max());
  EXPECT_EQ(alerts->callback_count(), 0u);
}

}  // namespace
}  // namespace qavo::lane
