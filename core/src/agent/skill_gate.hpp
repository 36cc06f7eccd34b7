#pragma once
// The skill gate's question for one tool: does some active instruction skill
// let the model call it?
#include <string_view>

#include "skills/skill_registry.hpp"

namespace qavo::agent {

// True without a registry, when no instruction skill has an allowed-tools
// text, or when one instruction skill allows the tool.
bool skill_gate_admits(const skills::SkillRegistry* registry, std::string_view tool_name);

}  // namespace qavo::agent
