#include "agent/skill_gate.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/text/case.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::agent {

bool skill_allows_tool(const skills::Skill& skill, std::string_view tool_name) {
  if (!skill.allowed_tools) return true;
  bool any_entry = false;
  std::string_view rest = *skill.allowed_tools;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view entry = text::trim(rest.substr(0, comma));
    // An entry is "tool(pattern)"; bare names and empty pieces are dropped.
    const auto open = entry.find('(');
    const auto close = entry.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      any_entry = true;
      const std::string_view tool = text::trim(entry.substr(0, open));
      const std::string_view pattern = text::trim(entry.substr(open + 1, close - open - 1));
      if (pattern == "*" && text::eq_ignore_ascii_case(tool, tool_name)) return true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return !any_entry;
}

bool skill_gate_admits(const skills::SkillRegistry* registry, std::string_view tool_name) {
  if (!registry) return true;
  std::vector<std::shared_ptr<const skills::Skill>> instructions;
  for (auto& skill : registry->all())
    if (skill->kind == skills::SkillKind::Instruction) instructions.push_back(std::move(skill));
  const bool restricted = std::any_of(instructions.begin(), instructions.end(),
                                      [](const auto& s) { return s->allowed_tools.has_value(); });
  if (!restricted) return true;
  return std::any_of(instructions.begin(), instructions.end(),
                     [&](const auto& s) { return skill_allows_tool(*s, tool_name); });
}

}  // namespace qavo::agent
