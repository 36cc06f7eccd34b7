/*
 * Constructs agent profiles, derives the policy that bounds their runs and maps them to and from
 * JSON.
 */
#include "subagents/agent_definition.hpp"

namespace qavo::subagents {

// Mode is set to Subagent here, while a default-constructed definition, and so a file that gives
// no mode, is Primary.
AgentDefinition::AgentDefinition(std::string name, std::string description)
    : name(std::move(name)), description(std::move(description)), mode(AgentMode::Subagent) {}

bool AgentDefinition::has_rules() const {
  return !permissions.allow_rules().empty() || !permissions.deny_rules().empty();
}

permissions::PermissionPolicy AgentDefinition::bounding_policy() const {
  // A profile that allows by default (general) is bounded by its denials alone.
  if (permissions.allow_rules().empty() ||
      permissions.default_decision() == permissions::PermissionDecision::Allow)
    return permissions;
  // Only the returned policy changes. With allow rules for read and grep and a default of ask, a
  // tool named patch would go from being asked about to being refused.
  return permissions.with_default_decision(permissions::PermissionDecision::Deny);
}

void to_json(json::Ordered& j, const AgentModelConfig& m) {
  json::ObjectWriter(j).field("model", m.model).field("provider", m.provider);
}

json::Status read_json(json::In in, AgentModelConfig& m) {
  return json::RecordReader(in, "struct AgentModelConfig")
      .required("model", m.model)
      .optional("provider", m.provider)
      .read();
}

void to_json(json::Ordered& j, const AgentDefinition& d) {
  // Every field is written, absent optionals included. The agent file reader takes its list of
  // known keys from this output, so a field skipped here would be reported as unknown.
  json::ObjectWriter(j)
      .field("name", d.name)
      .field("description", d.description)
      .field("mode", d.mode)
      .field("native", d.native)
      .field("hidden", d.hidden)
      .field("permissions", d.permissions)
      .field("model", d.model)
      .field("prompt", d.prompt)
      .field("max_steps", d.max_steps)
      .field("can_spawn_subagents", d.can_spawn_subagents);
}

json::Status read_json(json::In in, AgentDefinition& d) {
  // A defaulted key that is missing leaves the value already in d.
  return json::RecordReader(in, "struct AgentDefinition")
      .required("name", d.name)
      .required("description", d.description)
      .defaulted("mode", d.mode)
      .defaulted("native", d.native)
      .defaulted("hidden", d.hidden)
      .defaulted("permissions", d.permissions)
      .optional("model", d.model)
      .optional("prompt", d.prompt)
      .optional("max_steps", d.max_steps)
      .defaulted("can_spawn_subagents", d.can_spawn_subagents)
      .read();
}

}  // namespace qavo::subagents
