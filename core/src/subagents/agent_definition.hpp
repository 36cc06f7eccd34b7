#pragma once
// AgentDefinition: a named profile for a delegated or spawned agent run (a
// description, a permission policy, an optional model, prompt and step
// limit). A plain value, copied freely; registries hand out copies. Its JSON
// form (written in field order, read with every key but `name` and
// `description` optional) is also what agent files hold as YAML.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "permissions/permission_policy.hpp"
#include "platform/json/record.hpp"

namespace qavo::subagents {

// No operation branches on it: read from files, set by the built-ins, copied.
enum class AgentMode { Primary, Subagent };
constexpr std::array<std::string_view, 2> json_names(AgentMode) { return {"primary", "subagent"}; }

struct AgentModelConfig {
  std::string model;
  std::optional<std::string> provider;

  friend bool operator==(const AgentModelConfig&, const AgentModelConfig&) = default;
};

struct AgentDefinition {
  // Mode Subagent, not native, hidden or spawning, an enabled policy without
  // rules that defaults to "ask", no model, prompt or step limit.
  AgentDefinition(std::string name, std::string description);
  // What a file without keys would give, before its name is checked.
  AgentDefinition() = default;

  std::string name;         // the agent type it is registered and looked up under
  std::string description;  // one line
  AgentMode mode = AgentMode::Primary;
  bool native = false;  // a built-in
  bool hidden = false;  // the utility built-ins title and summary
  permissions::PermissionPolicy permissions;
  std::optional<AgentModelConfig> model;
  std::optional<std::string> prompt;       // system-prompt text of the profile
  std::optional<std::uint64_t> max_steps;  // step limit of a run of the profile
  bool can_spawn_subagents = false;        // children never delegate, whatever this says

  // Whether the policy says anything (an allow or a deny rule); ask rules
  // alone do not count.
  bool has_rules() const;
  // The policy as it bounds a run of this profile: a profile that names the
  // tools it allows refuses every tool it does not name (its default decision
  // becomes deny), so a read-only profile cannot reach write, edit, patch or
  // a tool added later. Without allow rules, or with a default decision of
  // allow (a profile of full access), the policy as written.
  permissions::PermissionPolicy bounding_policy() const;
};

void to_json(json::Ordered& j, const AgentModelConfig& m);
json::Status read_json(json::In in, AgentModelConfig& m);
void to_json(json::Ordered& j, const AgentDefinition& d);
json::Status read_json(json::In in, AgentDefinition& d);

}  // namespace qavo::subagents
