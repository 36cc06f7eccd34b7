#pragma once
// The settings with which a confirmation component works.
#include <cstdint>
#include <set>

#include "protocol/session_lane.hpp"

namespace qavo::hitl {

// What happens when nobody answers in time.
enum class TimeoutAction { Reject, AutoApprove };

struct ConfirmationPolicy {
  bool enabled = false;                  // for the component; the core does not read it
  std::uint64_t default_timeout_ms = 0;  // how long the core waits for an answer
  TimeoutAction timeout_action = TimeoutAction::Reject;
  std::set<protocol::SessionLane> yolo_lanes;  // for the component only

  friend bool operator==(const ConfirmationPolicy&, const ConfirmationPolicy&) = default;
};

}  // namespace qavo::hitl
