/*
 * Pools the instruction skills' answers about one tool, so a single skill's yes outweighs the
 * others' refusals.
 */
#include "agent/skill_gate.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace qavo::agent {

bool skill_gate_admits(const skills::SkillRegistry* registry, std::string_view tool_name) {
  if (!registry) return true;
  const auto instructions = registry->by_kind(skills::SkillKind::Instruction);
  // Tests presence only, so an empty text restricts too.
  const bool restricted = std::any_of(instructions.begin(), instructions.end(),
                                      [](const auto& s) { return s->allowed_tools.has_value(); });
  // With no instruction skills, the any_of below would be false and refuse every tool.
  if (!restricted) return true;
  return std::any_of(instructions.begin(), instructions.end(),
                     [&](const auto& s) { return s->is_tool_allowed(tool_name); });
}

}  // namespace qavo::agent
