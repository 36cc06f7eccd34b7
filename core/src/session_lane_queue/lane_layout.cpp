/*
 * Turns the queue settings into the settings of the four lanes. One table holds each lane's id,
 * its priority and a pointer to the member of SessionQueueConfig that limits it. session_lanes
 * walks the table to build the specs, and both id lookups read the same rows, so the three agree
 * by construction.
 */
#include "session_lane_queue/lane_layout.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace qavo::session_lane_queue {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fixed {
  SessionLane lane;
  std::string_view id;
  std::uint8_t priority;
  std::uint64_t SessionQueueConfig::*limit;  // its concurrency setting
};
// lane_id indexes this table with the lane's enum value, so each row must stand at the position
// equal to its lane's value; session_lanes also returns the lanes in this order.
constexpr std::array<Fixed, 4> kLanes{{
    {SessionLane::Control, "control", 1, &SessionQueueConfig::control_max_concurrency},
    {SessionLane::Query, "query", 2, &SessionQueueConfig::query_max_concurrency},
    {SessionLane::Execute, "skill", 4, &SessionQueueConfig::execute_max_concurrency},
    {SessionLane::Generate, "prompt", 5, &SessionQueueConfig::generate_max_concurrency},
}};

// A failing command is tried four times, after pauses of 100, 200 and 400 ms.
lane::RetryPolicy session_retry_policy() {
  // The 30 s cap has no effect with three retries, as the longest pause is 400 ms. Doubling from
  // 100 ms would first exceed it at a tenth retry, with 51.2 s.
  return lane::RetryPolicy{
      .max_retries = 3, .initial_delay = milliseconds(100), .max_delay = seconds(30), .multiplier = 2.0};
}

// The setting has 64 bits and the result 32, so the value is clamped before the cast: 4294967296
// becomes 4294967295, where the cast alone would give 0.
std::uint32_t limit_of(const SessionQueueConfig& c, const Fixed& f) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(c.*f.limit, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<LaneSpec> session_lanes(const SessionQueueConfig& c) {
  // A time-out beyond what a duration holds is no time-out.
  constexpr auto kLongestMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(lane::Duration::max()).count());
  std::optional<lane::Duration> timeout;
  // Compared as a plain number before the conversion, since a larger value would overflow the
  // duration. An unset or too large setting leaves the time-out empty for all four lanes.
  if (c.default_timeout_ms && *c.default_timeout_ms < kLongestMs)
    timeout = milliseconds(*c.default_timeout_ms);
  std::vector<LaneSpec> out;
  for (const Fixed& f : kLanes) {
    lane::LaneConfig config;
    config.retry_policy = session_retry_policy();
    config.timeout = timeout;
    config.min_concurrency = 1;
    config.max_concurrency = limit_of(c, f);
    if (f.lane == SessionLane::Generate) {
      config.rate_limit = lane::LaneRateLimitConfig{.max_operations = 60, .window = seconds(60)};
      config = config.with_priority_boost(lane::PriorityBoostConfig::standard(seconds(300)));
    }
    out.push_back({f.lane, f.id, f.priority, std::move(config)});
  }
  return out;
}

std::string_view lane_id(SessionLane lane) { return kLanes[static_cast<std::size_t>(lane)].id; }

// Matches the library's ids, not the lane names: "skill" gives Execute, while "execute" gives
// nothing.
std::optional<SessionLane> lane_of_id(std::string_view id) {
  for (const Fixed& f : kLanes)
    if (f.id == id) return f.lane;
  return std::nullopt;
}

}  // namespace qavo::session_lane_queue
