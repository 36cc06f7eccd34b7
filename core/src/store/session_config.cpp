/*
 * Converts the session settings and the context usage figures to and from JSON objects. Each type
 * has a writer and a reader that are tied together only by the key strings, so a key renamed in
 * one must be renamed in the other.
 */
#include "store/session_config.hpp"

#include "platform/json/record.hpp"

namespace qavo::store {

// Most values that the reader takes as optional go through field_if_present. system_prompt is the
// exception and goes through field like the plain settings.
void to_json(json::Ordered& j, const SessionConfig& c) {
  json::ObjectWriter(j)
      .field("name", c.name)
      .field("workspace", c.workspace)
      .field("system_prompt", c.system_prompt)
      .field("max_context_length", c.max_context_length)
      .field("auto_compact", c.auto_compact)
      .field("auto_compact_threshold", json::shortest_double(c.auto_compact_threshold))
      .field("storage_type", c.storage_type)
      .field_if_present("queue_config", c.queue_config)
      .field_if_present("confirmation_policy", c.confirmation_policy)
      .field_if_present("permission_policy", c.permission_policy)
      .field_if_present("parent_id", c.parent_id)
      .field_if_present("security_config", c.security_config)
      .field("planning_enabled", c.planning_enabled)
      .field("goal_tracking", c.goal_tracking);
}

// A missing required key fails the whole record, while the defaulted and optional ones may be
// absent. A setting added later should therefore be one of those two, or records already stored
// would no longer load.
json::Status read_json(json::In in, SessionConfig& c) {
  return json::RecordReader(in, "struct SessionConfig")
      .required("name", c.name)
      .required("workspace", c.workspace)
      .optional("system_prompt", c.system_prompt)
      .required("max_context_length", c.max_context_length)
      .required("auto_compact", c.auto_compact)
      .defaulted("auto_compact_threshold", c.auto_compact_threshold)
      .defaulted("storage_type", c.storage_type)
      .optional("queue_config", c.queue_config)
      .optional("confirmation_policy", c.confirmation_policy)
      .optional("permission_policy", c.permission_policy)
      .optional("parent_id", c.parent_id)
      .optional("security_config", c.security_config)
      .defaulted("planning_enabled", c.planning_enabled)
      .defaulted("goal_tracking", c.goal_tracking)
      .read();
}

void to_json(json::Ordered& j, const ContextUsage& u) {
  json::ObjectWriter(j)
      .field("used_tokens", u.used_tokens)
      .field("max_tokens", u.max_tokens)
      .field("percent", json::shortest_double(u.percent))
      .field("turns", u.turns);
}

// All four keys are required. percent is taken as stored and is not worked out again from
// used_tokens and max_tokens, so whoever fills the struct must keep the three in step.
json::Status read_json(json::In in, ContextUsage& u) {
  return json::RecordReader(in, "struct ContextUsage")
      .required("used_tokens", u.used_tokens)
      .required("max_tokens", u.max_tokens)
      .required("percent", u.percent)
      .required("turns", u.turns)
      .read();
}

}  // namespace qavo::store
