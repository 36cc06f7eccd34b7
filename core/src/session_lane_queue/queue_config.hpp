#pragma once
// The queue settings of a session, SessionQueueConfig, and its JSON form:
// sixteen camelCase keys, always all written, in declaration order.
//
// The default record and a record read from an empty object differ in the
// four concurrency limits: 2, 4, 2, 1 by default, 4, 12, 4, 2 when read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/lane_handler.hpp"
#include "session_lane_queue/queue_policy.hpp"

namespace qavo::session_lane_queue {

using protocol::SessionLane;

// The limits a reader fills in when their keys are absent.
inline constexpr std::uint64_t kReadControlMaxConcurrency = 4;
inline constexpr std::uint64_t kReadQueryMaxConcurrency = 12;
inline constexpr std::uint64_t kReadExecuteMaxConcurrency = 4;
inline constexpr std::uint64_t kReadGenerateMaxConcurrency = 2;

// A value-initialised record is SessionQueueConfig::default.
struct SessionQueueConfig {
  std::uint64_t control_max_concurrency = 2;               // `controlMaxConcurrency`
  std::uint64_t query_max_concurrency = 4;                 // `queryMaxConcurrency`
  std::uint64_t execute_max_concurrency = 2;               // `executeMaxConcurrency`
  std::uint64_t generate_max_concurrency = 1;              // `generateMaxConcurrency`
  std::map<SessionLane, LaneHandlerConfig> lane_handlers;  // `laneHandlers`
  bool enable_dlq = false;                                 // `enableDlq`
  std::optional<std::uint64_t> dlq_max_size;               // `dlqMaxSize`
  bool enable_metrics = false;                             // `enableMetrics`
  bool enable_alerts = false;                              // `enableAlerts`
  std::optional<std::uint64_t> default_timeout_ms;         // `defaultTimeoutMs`
  std::optional<std::filesystem::path> storage_path;       // `storagePath`
  std::optional<RetryPolicyConfig> retry_policy;           // `retryPolicy`
  std::optional<RateLimitConfig> rate_limit;               // `rateLimit`
  std::optional<PriorityBoostConfig> priority_boost;       // `priorityBoost`
  std::optional<std::uint64_t> pressure_threshold;         // `pressureThreshold`
  std::map<SessionLane, std::uint64_t> lane_timeouts;      // `laneTimeouts`, milliseconds

  bool operator==(const SessionQueueConfig&) const = default;
};

// Exact camelCase keys only, none required; absent keys take the read
// defaults; null for an optional field is absent; lane-keyed maps take the
// lane names as keys. Any fault fails the whole read.
json::Status read_json(json::In in, SessionQueueConfig& c);
// All sixteen keys, an absent optional as null, the maps keyed by lane name.
void to_json(json::Ordered& j, const SessionQueueConfig& c);

}  // namespace qavo::session_lane_queue
