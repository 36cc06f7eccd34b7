/*
 * Reads and writes one lane's handler settings as JSON; the queue settings rely on this pair for
 * the values of their laneHandlers map.
 */
#include "session_lane_queue/lane_handler.hpp"

#include "platform/json/config_reader.hpp"
#include "platform/json/record.hpp"

namespace qavo::session_lane_queue {

json::Status read_json(json::In in, LaneHandlerConfig& c) {
  return json::ConfigReader(in, "struct LaneHandlerConfig")
      .required("mode", c.mode)
      .required("timeout_ms", c.timeout_ms)
      .read();
}

void to_json(json::Ordered& j, const LaneHandlerConfig& c) {
  json::ObjectWriter(j).field("mode", c.mode).field("timeout_ms", c.timeout_ms);
}

}  // namespace qavo::session_lane_queue
