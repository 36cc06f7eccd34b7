#pragma once
// The settings of one lane. Commands take copies of the retry policy and the
// time-out when they are submitted, so later changes do not reach them.
#include <cstdint>
#include <optional>

#include "libs/lane/boost.hpp"
#include "libs/lane/ratelimit.hpp"
#include "libs/lane/retry.hpp"

namespace qavo::lane {

struct LaneConfig {
  std::optional<std::uint64_t> pressure_threshold;  // pending count that reports pressure
  std::optional<PriorityBoostConfig> priority_boost;
  RetryPolicy retry_policy;
  std::optional<Duration> timeout;  // limit of one attempt
  std::optional<LaneRateLimitConfig> rate_limit;
  std::uint32_t min_concurrency = 0;  // reported only
  std::uint32_t max_concurrency = 1;

  LaneConfig with_priority_boost(PriorityBoostConfig config) const {
    LaneConfig out = *this;
    out.priority_boost = std::move(config);
    return out;
  }
};

}  // namespace qavo::lane
