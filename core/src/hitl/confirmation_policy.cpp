/*
 * Converts a ConfirmationPolicy to and from JSON, with the same four keys on both sides; a key
 * renamed in one function must be renamed in the other.
 */
#include "hitl/confirmation_policy.hpp"

#include "platform/json/record.hpp"

namespace qavo::hitl {

void to_json(json::Ordered& j, const ConfirmationPolicy& p) {
  json::ObjectWriter(j)
      .field("enabled", p.enabled)
      .field("default_timeout_ms", p.default_timeout_ms)
      .field("timeout_action", p.timeout_action)
      .field("yolo_lanes", p.yolo_lanes);
}

json::Status read_json(json::In in, ConfirmationPolicy& p) {
  // Keep the order of these calls: values in the array form carry no keys.
  return json::RecordReader(in, "struct ConfirmationPolicy")
      .required("enabled", p.enabled)
      .required("default_timeout_ms", p.default_timeout_ms)
      .required("timeout_action", p.timeout_action)
      .required("yolo_lanes", p.yolo_lanes)
      .read();
}

}  // namespace qavo::hitl
