#include "skills/skill_registry.hpp"

#include <utility>

namespace qavo::skills {

std::shared_ptr<SkillRegistry> SkillRegistry::with_builtins() { return std::make_shared<SkillRegistry>(); }

void SkillRegistry::register_unchecked(std::shared_ptr<const Skill> skill) {
  std::string name = skill->name;
  auto table = skills_.write();
  (*table)[std::move(name)] = std::move(skill);
}

std::shared_ptr<const Skill> SkillRegistry::get(std::string_view name) const {
  auto table = skills_.read();
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Skill>> SkillRegistry::all() const {
  auto table = skills_.read();
  std::vector<std::shared_ptr<const Skill>> out;
  out.reserve(table->size());
  for (const auto& [name, skill] : *table) out.push_back(skill);
  return out;
}

}  // namespace qavo::skills
