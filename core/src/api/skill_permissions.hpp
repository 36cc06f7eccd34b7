#pragma once
// The permission check of a skill's child run: the session's own check,
// narrowed to the skill's allowed tools, never replaced by them. For each call:
//   deny  when the session denies it, or the skill does not allow it;
//   ask   when the session asks (a session without a checker asks every
//         call), so its confirmation still decides;
//   allow only when the session allows it and the skill does too.
// A skill therefore never grants what the session refuses or asks about.
#include <memory>

#include "permissions/permission_checker.hpp"
#include "permissions/permission_policy.hpp"
#include "skills/skill.hpp"

namespace qavo::api {

class SkillPermissions final : public permissions::PermissionChecker {
 public:
  SkillPermissions(std::shared_ptr<permissions::PermissionChecker> session,
                   permissions::PermissionPolicy skill)
      : session_(std::move(session)), skill_(std::move(skill)) {}

  // The skill's allowed tools as allow rules ("tool" for the pattern "*",
  // else "tool(pattern)"), everything else denied.
  static permissions::PermissionPolicy skill_policy(const skills::Skill& skill);

  permissions::PermissionDecision check(std::string_view tool_name, const json::Value& args) const override;

 private:
  std::shared_ptr<permissions::PermissionChecker> session_;  // may be null: every call asks
  permissions::PermissionPolicy skill_;
};

}  // namespace qavo::api
