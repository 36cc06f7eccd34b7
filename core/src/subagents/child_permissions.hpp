#pragma once
// ChildPermissions: the permission check of a child run, its parent's
// narrowed by the child's agent definition. The answer, for each call:
//   deny  when the definition's bounding policy denies it (a profile with
//         allow rules denies every tool it does not name) or the parent's
//         check denies it;
//   ask   when the parent's check asks (no parent checker asks every call),
//         or when the parent allows but the definition alone would ask and
//         the child is not permissive;
//   allow otherwise.
// So a child is never allowed what its parent is not, and `permissive` only
// turns the definition's own "ask" into "allow" inside what the parent
// already allows. Installed both as the child's permission checker and as
// its tool executor's guard (which refuses the denials even inside batch).
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "llm/types.hpp"
#include "permissions/permission_checker.hpp"
#include "permissions/permission_policy.hpp"
#include "skills/skill.hpp"

namespace qavo::subagents {

class ChildPermissions final : public permissions::PermissionChecker {
 public:
  // `definition`: the bounding policy, absent when the profile has no rules.
  ChildPermissions(std::shared_ptr<permissions::PermissionChecker> parent,
                   std::optional<permissions::PermissionPolicy> definition, bool permissive);

  permissions::PermissionDecision check(std::string_view tool_name, const json::Value& args) const override;
  // An Allow is by pattern when the definition's or the parent's rests on a
  // pattern: the narrower of the two holds.
  permissions::PermissionVerdict verdict(std::string_view tool_name, const json::Value& args) const override;
  // A deny rule of the definition or of the parent: the bound's refusal of
  // the tools it does not name is no rule about the call.
  bool denies_by_rule(std::string_view tool_name, const json::Value& args) const override;
  // refuses_every_call for this check.
  bool refuses_every_call(std::string_view tool) const;

 private:
  std::shared_ptr<permissions::PermissionChecker> parent_;
  std::optional<permissions::PermissionPolicy> definition_;
  bool permissive_;
};

// Whether `checker` refuses every call of `tool`, whatever its arguments: a
// policy's deny rule on the tool alone, or no allow or ask rule naming it
// under a default of deny; a child's check when its definition or its
// parent refuses every call. False for a checker it cannot look into. What
// a run is offered leaves such tools out.
bool refuses_every_call(const permissions::PermissionChecker* checker, std::string_view tool);
// The definitions of `tools` whose tools `checker` does not refuse every
// call of, in their order; nullopt when it refuses none of them (the list
// may then be kept as it is, shared).
std::optional<std::vector<llm::ToolDefinition>> runnable_only(const permissions::PermissionChecker* checker,
                                                              const std::vector<llm::ToolDefinition>& tools);

// A skill's allowed tools as allow rules ("tool" for the pattern "*", else
// "tool(pattern)"), everything else denied: the bound of a skill's child run.
// A skill without allowed tools lets nothing run.
permissions::PermissionPolicy skill_policy(const skills::Skill& skill);

}  // namespace qavo::subagents
