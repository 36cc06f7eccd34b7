#pragma once
// How the commands of one lane are handled: by the queue itself, by the
// host, or by the queue with the host told.
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"

namespace qavo::session_lane_queue {

// Internal: the queue runs the command. External: the host runs it and
// answers. Hybrid: the host is told, the queue runs it and reports back.
// JSON: "Internal", "External", "Hybrid" (a string, or the single key of an
// object whose value is null).
enum class TaskHandlerMode { Internal, External, Hybrid };
constexpr std::array<std::string_view, 3> json_names(TaskHandlerMode) {
  return {"Internal", "External", "Hybrid"};
}

// The handler of one lane; a lane without an entry uses the defaults.
// Its JSON keys are snake_case, unlike those of the settings that hold it.
struct LaneHandlerConfig {
  TaskHandlerMode mode = TaskHandlerMode::Internal;  // `mode`
  std::uint64_t timeout_ms = 60000;                  // `timeout_ms`: time-out of a command handed to the host

  bool operator==(const LaneHandlerConfig&) const = default;
};

// Both keys required.
json::Status read_json(json::In in, LaneHandlerConfig& c);
void to_json(json::Ordered& j, const LaneHandlerConfig& c);

}  // namespace qavo::session_lane_queue
