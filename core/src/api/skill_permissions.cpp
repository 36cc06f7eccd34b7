/*
 * Lets a skill narrow the session's permissions for its child run. skill_policy turns the skill's
 * allowed tools into a policy, and check asks the session first and such a policy second.
 */
#include "api/skill_permissions.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace qavo::api {

using permissions::PermissionDecision;

permissions::PermissionPolicy SkillPermissions::skill_policy(const skills::Skill& skill) {
  std::vector<std::string> rules;
  for (const skills::ToolPermission& p : skill.parse_allowed_tools())
    rules.push_back(p.pattern == "*" ? p.tool : fmt::format("{}({})", p.tool, p.pattern));
  return permissions::PermissionPolicy().allow_all(rules).with_default_decision(PermissionDecision::Deny);
}

PermissionDecision SkillPermissions::check(std::string_view tool_name, const json::Value& args) const {
  // The session's answer first: its deny and its ask stand whatever the skill says.
  const PermissionDecision session = session_ ? session_->check(tool_name, args) : PermissionDecision::Ask;
  if (session == PermissionDecision::Deny) return PermissionDecision::Deny;
  // Anything but Allow refuses, so an Ask from the skill's policy denies the call too and never
  // reaches the user.
  if (skill_.check(tool_name, args) != PermissionDecision::Allow) return PermissionDecision::Deny;
  return session;
}

}  // namespace qavo::api
