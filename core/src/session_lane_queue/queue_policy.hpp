#pragma once
// Settings records that the queue settings carry: retry, rate-limit and
// priority-boost policies. Their texts are free-form: they are stored and
// written back unchanged, and nothing here interprets them.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"

namespace qavo::session_lane_queue {

struct RetryPolicyConfig {
  std::string strategy;                         // `strategy`, required
  std::uint32_t max_retries = 3;                // `maxRetries`
  std::uint64_t initial_delay_ms = 100;         // `initialDelayMs`
  std::optional<std::uint64_t> fixed_delay_ms;  // `fixedDelayMs`

  bool operator==(const RetryPolicyConfig&) const = default;
};

struct RateLimitConfig {
  std::string limit_type;                       // `limitType`, required
  std::optional<std::uint64_t> max_operations;  // `maxOperations`

  bool operator==(const RateLimitConfig&) const = default;
};

// The session queue's own boost settings (not the lane library's record).
struct PriorityBoostConfig {
  std::string strategy;                      // `strategy`, required
  std::optional<std::uint64_t> deadline_ms;  // `deadlineMs`

  bool operator==(const PriorityBoostConfig&) const = default;
};

// Read with the keys above; written with all of them in that order, an
// absent optional as null.
json::Status read_json(json::In in, RetryPolicyConfig& c);
json::Status read_json(json::In in, RateLimitConfig& c);
json::Status read_json(json::In in, PriorityBoostConfig& c);
void to_json(json::Ordered& j, const RetryPolicyConfig& c);
void to_json(json::Ordered& j, const RateLimitConfig& c);
void to_json(json::Ordered& j, const PriorityBoostConfig& c);

}  // namespace qavo::session_lane_queue
