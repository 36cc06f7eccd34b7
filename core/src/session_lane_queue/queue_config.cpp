/*
 * Reads and writes the settings of a session queue as JSON. Reading fills a fresh config and hands
 * it to the caller only once the whole read has succeeded. Writing names the same keys, with the
 * two lane-keyed maps turned into objects by lane_map first. A new setting therefore needs a line
 * in both functions, or it is lost when settings are written and read back.
 */
#include "session_lane_queue/queue_config.hpp"

#include "platform/json/config_reader.hpp"
#include "platform/json/record.hpp"

namespace qavo::session_lane_queue {
namespace {

// Lane-keyed maps are JSON objects keyed by the lane's name, not the
// library's array of pairs for non-string keys.
template <class V>
json::Ordered lane_map(const std::map<SessionLane, V>& m) {
  // Created as an object up front, so that a map without entries is still written as {}.
  json::Ordered out = json::Ordered::object();
  // The map iterates in the order of the lanes' enum values, so equal maps add their keys in the
  // same order however they were filled.
  for (const auto& [lane, value] : m) out[std::string(json::enum_name(lane))] = json::Ordered(value);
  return out;
}

}  // namespace

json::Status read_json(json::In in, SessionQueueConfig& out) {
  // Start from the read defaults, not from whatever `out` held.
  SessionQueueConfig c;
  // The four limits have read defaults of their own, set here before the reader runs: a key that
  // is missing from the JSON leaves its value in place. An empty object thus gives the kRead
  // limits, and the other defaulted settings keep what the struct's own initializers gave them.
  c.control_max_concurrency = kReadControlMaxConcurrency;
  c.query_max_concurrency = kReadQueryMaxConcurrency;
  c.execute_max_concurrency = kReadExecuteMaxConcurrency;
  c.generate_max_concurrency = kReadGenerateMaxConcurrency;
  json::Status st = json::ConfigReader(in, "struct SessionQueueConfig")
                        .defaulted("controlMaxConcurrency", c.control_max_concurrency)
                        .defaulted("queryMaxConcurrency", c.query_max_concurrency)
                        .defaulted("executeMaxConcurrency", c.execute_max_concurrency)
                        .defaulted("generateMaxConcurrency", c.generate_max_concurrency)
                        .defaulted("laneHandlers", c.lane_handlers)
                        .defaulted("enableDlq", c.enable_dlq)
                        .optional("dlqMaxSize", c.dlq_max_size)
                        .defaulted("enableMetrics", c.enable_metrics)
                        .defaulted("enableAlerts", c.enable_alerts)
                        .optional("defaultTimeoutMs", c.default_timeout_ms)
                        .optional("storagePath", c.storage_path)
                        .optional("retryPolicy", c.retry_policy)
                        .optional("rateLimit", c.rate_limit)
                        .optional("priorityBoost", c.priority_boost)
                        .optional("pressureThreshold", c.pressure_threshold)
                        .defaulted("laneTimeouts", c.lane_timeouts)
                        .read();
  // A failed read leaves out untouched, so a caller that passed in working settings still has them
  // and needs only the returned status to tell.
  if (st) out = std::move(c);
  return st;
}

void to_json(json::Ordered& j, const SessionQueueConfig& c) {
  // The path is turned into text before it is written. An unset path stays an empty optional and
  // goes to the writer in the same way as the other unset settings.
  std::optional<std::string> storage_path;
  if (c.storage_path) storage_path = c.storage_path->string();
  json::ObjectWriter(j)
      .field("controlMaxConcurrency", c.control_max_concurrency)
      .field("queryMaxConcurrency", c.query_max_concurrency)
      .field("executeMaxConcurrency", c.execute_max_concurrency)
      .field("generateMaxConcurrency", c.generate_max_concurrency)
      .field("laneHandlers", lane_map(c.lane_handlers))
      .field("enableDlq", c.enable_dlq)
      .field("dlqMaxSize", c.dlq_max_size)
      .field("enableMetrics", c.enable_metrics)
      .field("enableAlerts", c.enable_alerts)
      .field("defaultTimeoutMs", c.default_timeout_ms)
      .field("storagePath", storage_path)
      .field("retryPolicy", c.retry_policy)
      .field("rateLimit", c.rate_limit)
      .field("priorityBoost", c.priority_boost)
      .field("pressureThreshold", c.pressure_threshold)
      .field("laneTimeouts", lane_map(c.lane_timeouts));
}

}  // namespace qavo::session_lane_queue
