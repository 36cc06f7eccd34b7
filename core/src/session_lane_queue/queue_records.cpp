/*
 * Works out how long an external task has left, and writes the statistics and task records as
 * snake_case JSON. Nested records go through the writers here.
 */
#include "session_lane_queue/queue_records.hpp"

#include "platform/json/record.hpp"

namespace qavo::session_lane_queue {

std::uint64_t ExternalTask::remaining_ms() const {
  if (!created_at) return timeout_ms;
  const auto elapsed = std::chrono::steady_clock::now() - *created_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Tested while still signed: a negative count cast to unsigned would become huge and read as
  // fully spent.
  if (ms <= 0) return timeout_ms;
  const auto spent = static_cast<std::uint64_t>(ms);
  // Compared before subtracting, so the result cannot wrap: of 5000 ms, 1200 spent leaves 3800 and
  // 6000 spent leaves 0.
  return spent >= timeout_ms ? 0 : timeout_ms - spent;
}

void to_json(json::Ordered& j, const SessionLaneStats& s) {
  json::ObjectWriter(j)
      .field("lane", s.lane)
      .field("pending", s.pending)
      .field("active", s.active)
      .field("max_concurrency", s.max_concurrency)
      .field("handler_mode", s.handler_mode);
}

void to_json(json::Ordered& j, const SessionQueueStats& s) {
  json::ObjectWriter(j)
      .field("total_pending", s.total_pending)
      .field("total_active", s.total_active)
      .field("external_pending", s.external_pending)
      .field("lanes", s.lanes);
}

void to_json(json::Ordered& j, const ExternalTask& t) {
  json::ObjectWriter(j)
      .field("task_id", t.task_id)
      .field("session_id", t.session_id)
      .field("lane", t.lane)
      .field("command_type", t.command_type)
      .field("payload", t.payload)
      .field("timeout_ms", t.timeout_ms);
}

}  // namespace qavo::session_lane_queue
