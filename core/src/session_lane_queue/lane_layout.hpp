#pragma once
// The four lanes of a session queue on the lane library: their ids,
// priorities and settings, fixed but for the limits and the per-command
// time-out that the queue settings give.
//
//   lane      id         priority  limit key                 extra
//   Control   "control"  1         controlMaxConcurrency
//   Query     "query"    2         queryMaxConcurrency
//   Execute   "skill"    4         executeMaxConcurrency
//   Generate  "prompt"   5         generateMaxConcurrency    60 per 60 s, standard boost of 300 s
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/lane/config.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/queue_config.hpp"

namespace qavo::session_lane_queue {

struct LaneSpec {
  SessionLane lane = SessionLane::Control;
  std::string_view id;
  std::uint8_t priority = 0;
  lane::LaneConfig config;
};

// The lanes in registration order (Control, Query, Execute, Generate).
std::vector<LaneSpec> session_lanes(const SessionQueueConfig& config);

// The lane library's id of a lane, and back (nothing for another id).
std::string_view lane_id(SessionLane lane);
std::optional<SessionLane> lane_of_id(std::string_view id);

}  // namespace qavo::session_lane_queue
