#pragma once
// The skill gate's question for one tool: does some active instruction skill
// let the model call it?
#include <string_view>

#include "skills/skill.hpp"
#include "skills/skill_registry.hpp"

namespace qavo::agent {

// True when the skill names the tool (ASCII case ignored) with the pattern
// "*", or restricts nothing: no allowed-tools text, or no entry of the form
// "tool(pattern)" in it.
bool skill_allows_tool(const skills::Skill& skill, std::string_view tool_name);

// True without a registry, when no instruction skill has an allowed-tools
// text, or when one instruction skill allows the tool.
bool skill_gate_admits(const skills::SkillRegistry* registry, std::string_view tool_name);

}  // namespace qavo::agent
