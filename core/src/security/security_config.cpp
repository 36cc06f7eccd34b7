/*
 * Converts the security settings and their nested feature switches to JSON and back. The
 * SecurityConfig functions name only their own keys and leave the switches, the rules and the
 * strategy to the conversions of those types, here and in privacy.hpp. Each writer and its reader
 * list the same keys in the same order.
 */
#include "security/security_config.hpp"

#include "platform/json/record.hpp"

namespace qavo::security {

void to_json(json::Ordered& j, const FeatureToggles& f) {
  json::ObjectWriter(j)
      .field("output_sanitizer", f.output_sanitizer)
      .field("taint_tracking", f.taint_tracking)
      .field("tool_interceptor", f.tool_interceptor)
      .field("injection_defense", f.injection_defense);
}

json::Status read_json(json::In in, FeatureToggles& f) {
  return json::RecordReader(in, "struct FeatureToggles")
      .required("output_sanitizer", f.output_sanitizer)
      .required("taint_tracking", f.taint_tracking)
      .required("tool_interceptor", f.tool_interceptor)
      .required("injection_defense", f.injection_defense)
      .read();
}

void to_json(json::Ordered& j, const SecurityConfig& c) {
  json::ObjectWriter(j)
      .field("enabled", c.enabled)
      .field("classification_rules", c.classification_rules)
      .field("redaction_strategy", c.redaction_strategy)
      .field("network_whitelist", c.network_whitelist)
      .field("dangerous_commands", c.dangerous_commands)
      .field("features", c.features);
}

json::Status read_json(json::In in, SecurityConfig& c) {
  // The order of these calls is part of the format: settings may also arrive as an array of bare
  // values, so swapping the two string lists here would put whitelist entries into
  // dangerous_commands without a type error.
  return json::RecordReader(in, "struct SecurityConfig")
      .required("enabled", c.enabled)
      .required("classification_rules", c.classification_rules)
      .required("redaction_strategy", c.redaction_strategy)
      .required("network_whitelist", c.network_whitelist)
      .required("dangerous_commands", c.dangerous_commands)
      .required("features", c.features)
      .read();
}

}  // namespace qavo::security
