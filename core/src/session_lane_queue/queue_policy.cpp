/*
 * Maps the three policy records to and from JSON by chained calls. Each reader ties keys to the
 * fields of the caller's record and ends in read(), whose status it returns. The writers put out
 * the same keys in the order of their calls.
 */
#include "session_lane_queue/queue_policy.hpp"

#include "platform/json/config_reader.hpp"
#include "platform/json/record.hpp"

namespace qavo::session_lane_queue {

// Only `strategy` has to be present; a fresh record carries 3 retries and a first delay of 100 ms
// for the two defaulted keys.
json::Status read_json(json::In in, RetryPolicyConfig& c) {
  return json::ConfigReader(in, "struct RetryPolicyConfig")
      .required("strategy", c.strategy)
      .defaulted("maxRetries", c.max_retries)
      .defaulted("initialDelayMs", c.initial_delay_ms)
      .optional("fixedDelayMs", c.fixed_delay_ms)
      .read();
}

json::Status read_json(json::In in, RateLimitConfig& c) {
  return json::ConfigReader(in, "struct RateLimitConfig")
      .required("limitType", c.limit_type)
      .optional("maxOperations", c.max_operations)
      .read();
}

json::Status read_json(json::In in, PriorityBoostConfig& c) {
  return json::ConfigReader(in, "struct PriorityBoostConfig")
      .required("strategy", c.strategy)
      .optional("deadlineMs", c.deadline_ms)
      .read();
}

// Keys are spelled out here and in read_json, so a rename has to be made in both.
void to_json(json::Ordered& j, const RetryPolicyConfig& c) {
  json::ObjectWriter(j)
      .field("strategy", c.strategy)
      .field("maxRetries", c.max_retries)
      .field("initialDelayMs", c.initial_delay_ms)
      .field("fixedDelayMs", c.fixed_delay_ms);
}

void to_json(json::Ordered& j, const RateLimitConfig& c) {
  json::ObjectWriter(j).field("limitType", c.limit_type).field("maxOperations", c.max_operations);
}

void to_json(json::Ordered& j, const PriorityBoostConfig& c) {
  json::ObjectWriter(j).field("strategy", c.strategy).field("deadlineMs", c.deadline_ms);
}

}  // namespace qavo::session_lane_queue
