#include "subagents/child_permissions.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace qavo::subagents {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;

ChildPermissions::ChildPermissions(std::shared_ptr<permissions::PermissionChecker> parent,
                                   std::optional<permissions::PermissionPolicy> definition, bool permissive)
    : parent_(std::move(parent)), definition_(std::move(definition)), permissive_(permissive) {}

PermissionDecision ChildPermissions::check(std::string_view tool_name, const json::Value& args) const {
  // Without a definition the child asks only what its parent asks.
  const PermissionDecision own =
      definition_ ? definition_->check(tool_name, args) : PermissionDecision::Allow;
  if (own == PermissionDecision::Deny) return PermissionDecision::Deny;
  // The turn loop treats a run without a checker as one that asks every call.
  const PermissionDecision parent = parent_ ? parent_->check(tool_name, args) : PermissionDecision::Ask;
  if (parent != PermissionDecision::Allow) return parent;
  if (own == PermissionDecision::Ask && !permissive_) return PermissionDecision::Ask;
  return PermissionDecision::Allow;
}

bool ChildPermissions::denies_by_rule(std::string_view tool_name, const json::Value& args) const {
  return (definition_ && definition_->denies_by_rule(tool_name, args)) ||
         (parent_ && parent_->denies_by_rule(tool_name, args));
}

PermissionPolicy skill_policy(const skills::Skill& skill) {
  std::vector<std::string> rules;
  for (const skills::ToolPermission& p : skill.parse_allowed_tools())
    rules.push_back(p.pattern == "*" ? p.tool : fmt::format("{}({})", p.tool, p.pattern));
  return PermissionPolicy().allow_all(rules).with_default_decision(PermissionDecision::Deny);
}

}  // namespace qavo::subagents
