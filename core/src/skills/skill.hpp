#pragma once
// A skill: guidance for one kind of task, from a Markdown document with a
// YAML front matter. Never changed once built; registries and runs share one
// instance.
#include <optional>
#include <string>
#include <vector>

namespace qavo::skills {

enum class SkillKind { Instruction, Persona, Tool };

struct Skill {
  std::string name;
  std::string description;
  std::optional<std::string> allowed_tools;  // comma-separated entries such as "read(*)", as written
  bool disable_model_invocation = false;
  SkillKind kind = SkillKind::Instruction;
  std::vector<std::string> tags;
  std::optional<std::string> version;
  std::string content;  // the document body

  friend bool operator==(const Skill&, const Skill&) = default;
};

}  // namespace qavo::skills
