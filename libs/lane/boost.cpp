/*
 * Turns the time a command has left before its deadline into a lower priority number. The boost
 * table is kept sorted as it is built, and calculate_priority depends on that order when it scans
 * the table against the injected clock.
 */
#include "libs/lane/boost.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace qavo::lane {

namespace {

Duration scaled(Duration d, double factor) {
  const double ns = std::round(static_cast<double>(d.count()) * factor);
  return Duration(static_cast<Duration::rep>(ns));
}

}  // namespace

PriorityBoostConfig PriorityBoostConfig::standard(Duration deadline) {
  return PriorityBoostConfig{deadline, {}, true}
      .with_boost(scaled(deadline, 0.75), 1)
      .with_boost(scaled(deadline, 0.50), 2)
      .with_boost(scaled(deadline, 0.25), 3)
      .with_boost(scaled(deadline, 0.10), 4);
}

PriorityBoostConfig PriorityBoostConfig::with_boost(Duration threshold, std::uint8_t boost) && {
  boosts.emplace_back(threshold, boost);
  // Sorted after each addition because calculate_priority lets the last matching entry win.
  std::stable_sort(boosts.begin(), boosts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return std::move(*this);
}

PriorityBoostConfig PriorityBoostConfig::with_boost(Duration threshold, std::uint8_t boost) const& {
  return PriorityBoostConfig(*this).with_boost(threshold, boost);
}

std::uint8_t PriorityBooster::calculate_priority(std::uint8_t base, ids::SysTime created_at) const {
  if (!config_.enabled) return base;
  const ids::SysTime now = clock_->now();
  // A deadline past the calendar's end never expires; keep the sum defined.
  if (config_.deadline > ids::SysTime::max() - created_at) return base;
  const Duration remaining = created_at + config_.deadline - now;
  if (remaining <= Duration::zero()) return 0;
  // Cut to whole milliseconds, so 30.0004 s left counts as 30.000 s and already reaches a 30 s
  // threshold.
  const auto remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  std::uint8_t boost = 0;
  for (const auto& [threshold, b] : config_.boosts) {
    // With a 60 s deadline and the standard boosts, 20 s left matches 45 s and then 30 s but not
    // 15 s, giving boost 2: base 5 becomes 3.
    if (threshold >= remaining_ms) boost = b;
  }
  return boost >= base ? 0 : static_cast<std::uint8_t>(base - boost);
}

}  // namespace qavo::lane
