/*
 * Puts two permission answers together for each call, the definition's and then the parent's, and
 * lets the stricter one stand. The combining happens in verdict, and check returns just its
 * decision, so the two agree. The free functions settle a different question before a call exists:
 * which tools could never run, so that make_child can leave them out of the child's offer. They
 * follow nested children through their parent pointers until they reach a plain policy.
 */
#include "subagents/child_permissions.hpp"

#include <algorithm>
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
  return verdict(tool_name, args).decision;
}

permissions::PermissionVerdict ChildPermissions::verdict(std::string_view tool_name,
                                                         const json::Value& args) const {
  // Without a definition the child asks only what its parent asks.
  const permissions::PermissionVerdict own = definition_
                                                 ? definition_->verdict(tool_name, args)
                                                 : permissions::PermissionVerdict{PermissionDecision::Allow};
  // This deny ends the check before the parent is asked, and permissive cannot lift it.
  if (own.decision == PermissionDecision::Deny) return {PermissionDecision::Deny};
  // The turn loop treats a run without a checker as one that asks every call.
  const permissions::PermissionVerdict parent =
      parent_ ? parent_->verdict(tool_name, args) : permissions::PermissionVerdict{PermissionDecision::Ask};
  // A parent's Ask is returned as it is, even for a permissive child, because permissive is read
  // only after the parent has allowed the call.
  if (parent.decision != PermissionDecision::Allow) return {parent.decision};
  // `permissive` turns the definition's "ask" into an allow of the tool whole.
  if (own.decision == PermissionDecision::Ask && !permissive_) return {PermissionDecision::Ask};
  return {PermissionDecision::Allow, own.by_pattern || parent.by_pattern};
}

bool ChildPermissions::denies_by_rule(std::string_view tool_name, const json::Value& args) const {
  return (definition_ && definition_->denies_by_rule(tool_name, args)) ||
         (parent_ && parent_->denies_by_rule(tool_name, args));
}

// The qualified name is needed: inside the class, this method hides the free function. A null
// parent gives false there, since its calls are asked about, not refused.
bool ChildPermissions::refuses_every_call(std::string_view tool) const {
  if (definition_ && subagents::refuses_every_call(&*definition_, tool)) return true;
  return subagents::refuses_every_call(parent_.get(), tool);
}

bool refuses_every_call(const permissions::PermissionChecker* checker, std::string_view tool) {
  if (const auto* child = dynamic_cast<const ChildPermissions*>(checker))
    return child->refuses_every_call(tool);
  const auto* policy = dynamic_cast<const PermissionPolicy*>(checker);
  if (!policy || !policy->enabled()) return false;
  const auto names = [&](const permissions::PermissionRule& r) { return r.tool_part(tool); };
  // A deny rule that reads arguments leaves other calls possible: "bash(rm *)" keeps bash on
  // offer, while plain "bash" removes it. This test precedes the allow rules, so a deny of the
  // whole tool wins over them.
  if (std::ranges::any_of(policy->deny_rules(),
                          [&](const auto& r) { return names(r) && !r.reads_arguments(); }))
    return true;
  if (std::ranges::any_of(policy->allow_rules(), names) || std::ranges::any_of(policy->ask_rules(), names))
    return false;
  return policy->default_decision() == PermissionDecision::Deny;
}

std::optional<std::vector<llm::ToolDefinition>> runnable_only(const permissions::PermissionChecker* checker,
                                                              const std::vector<llm::ToolDefinition>& tools) {
  const auto refused = [&](const llm::ToolDefinition& d) { return refuses_every_call(checker, d.name); };
  // An empty list also ends here with nullopt.
  if (std::ranges::none_of(tools, refused)) return std::nullopt;
  std::vector<llm::ToolDefinition> runnable;
  for (const auto& d : tools)
    if (!refused(d)) runnable.push_back(d);
  return runnable;
}

PermissionPolicy skill_policy(const skills::Skill& skill) {
  std::vector<std::string> rules;
  // For example, tool "bash" with pattern "echo *" becomes "bash(echo *)", and "read" with "*"
  // becomes "read". With the Deny default below, refuses_every_call then holds for a tool that no
  // entry names.
  for (const skills::ToolPermission& p : skill.parse_allowed_tools())
    rules.push_back(p.pattern == "*" ? p.tool : fmt::format("{}({})", p.tool, p.pattern));
  return PermissionPolicy().allow_all(rules).with_default_decision(PermissionDecision::Deny);
}

}  // namespace qavo::subagents
