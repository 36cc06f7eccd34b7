#pragma once
// The security settings a session file may carry under "security_config".
// Carried as data only: the default provider takes its own settings
// (DefaultSecurityConfig). JSON: all keys in field order, every key required
// when read, or an array of the values in that order.
#include <string>
#include <vector>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "security/privacy.hpp"

namespace qavo::security {

struct FeatureToggles {
  bool output_sanitizer = false;
  bool taint_tracking = false;
  bool tool_interceptor = false;
  bool injection_defense = false;

  friend bool operator==(const FeatureToggles&, const FeatureToggles&) = default;
};

struct SecurityConfig {
  bool enabled = false;
  std::vector<ClassificationRule> classification_rules;
  RedactionStrategy redaction_strategy = RedactionStrategy::Mask;
  std::vector<std::string> network_whitelist;
  std::vector<std::string> dangerous_commands;
  FeatureToggles features;

  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

void to_json(json::Ordered& j, const FeatureToggles& f);
json::Status read_json(json::In in, FeatureToggles& f);
void to_json(json::Ordered& j, const SecurityConfig& c);
json::Status read_json(json::In in, SecurityConfig& c);

}  // namespace qavo::security
