#pragma once
// What the session queue reports to its callers: the statistics of its lanes
// and the commands it handed to the host (external tasks), with the host's
// answer to one of them.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/lane_handler.hpp"

namespace qavo::session_lane_queue {

using protocol::SessionLane;

// One lane's statistics; JSON keys in declaration order.
struct SessionLaneStats {
  SessionLane lane = SessionLane::Control;  // `lane`
  std::uint64_t pending = 0;                // `pending`: waiting in the lane
  std::uint64_t active = 0;                 // `active`: running (an external task waiting for the host too)
  std::uint64_t max_concurrency = 0;        // `max_concurrency`
  TaskHandlerMode handler_mode = TaskHandlerMode::Internal;  // `handler_mode`

  bool operator==(const SessionLaneStats&) const = default;
};

// The queue's statistics; `lanes` is keyed by the lane's name ("Control",
// "Query", "Execute", "Generate"). The empty value stands for no queue.
struct SessionQueueStats {
  std::uint64_t total_pending = 0;
  std::uint64_t total_active = 0;
  std::uint64_t external_pending = 0;  // external tasks waiting for the host
  std::map<std::string, SessionLaneStats> lanes;

  bool operator==(const SessionQueueStats&) const = default;
};

// A command handed to the host. JSON: the first six fields in this order;
// `created_at` is not written.
struct ExternalTask {
  std::string task_id;     // the session queue's command id
  std::string session_id;  // the queue's session id
  SessionLane lane = SessionLane::Control;
  std::string command_type;
  json::Value payload;
  std::uint64_t timeout_ms = 0;  // the lane's handler time-out
  std::optional<std::chrono::steady_clock::time_point> created_at;

  // timeout_ms less the whole milliseconds since created_at, not below 0;
  // timeout_ms itself without created_at.
  std::uint64_t remaining_ms() const;
};

// The host's answer to an external task (no JSON form of its own).
struct ExternalTaskResult {
  bool success = false;
  json::Value result;
  std::optional<std::string> error;  // "External task failed" stands in when absent
};

void to_json(json::Ordered& j, const SessionLaneStats& s);
void to_json(json::Ordered& j, const SessionQueueStats& s);
void to_json(json::Ordered& j, const ExternalTask& t);

}  // namespace qavo::session_lane_queue
