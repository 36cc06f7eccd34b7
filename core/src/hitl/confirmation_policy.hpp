#pragma once
// The settings with which a confirmation component works, and their JSON
// form: {"enabled", "default_timeout_ms", "timeout_action", "yolo_lanes"},
// every key required when read (an array of the four values is read too).
#include <array>
#include <cstdint>
#include <set>
#include <string_view>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "protocol/session_lane.hpp"

namespace qavo::hitl {

// What happens when nobody answers in time. JSON: "Reject", "AutoApprove".
enum class TimeoutAction { Reject, AutoApprove };
constexpr std::array<std::string_view, 2> json_names(TimeoutAction) { return {"Reject", "AutoApprove"}; }

struct ConfirmationPolicy {
  bool enabled = false;                  // for the component; the core does not read it
  std::uint64_t default_timeout_ms = 0;  // how long the core waits for an answer
  TimeoutAction timeout_action = TimeoutAction::Reject;
  std::set<protocol::SessionLane> yolo_lanes;  // for the component only

  friend bool operator==(const ConfirmationPolicy&, const ConfirmationPolicy&) = default;
};

void to_json(json::Ordered& j, const ConfirmationPolicy& p);
json::Status read_json(json::In in, ConfirmationPolicy& p);

}  // namespace qavo::hitl
