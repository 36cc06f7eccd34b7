#pragma once
// The name-to-skill table of an agent or a session, held by shared reference
// and used from many threads at once.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lock.hpp"
#include "skills/skill.hpp"

namespace qavo::skills {

class SkillRegistry {
 public:
  // An empty registry.
  SkillRegistry() = default;
  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  // A new registry holding the built-in skills; cannot fail.
  static std::shared_ptr<SkillRegistry> with_builtins();

  // Inserts the skill under its name, replacing any skill of that name.
  void register_unchecked(std::shared_ptr<const Skill> skill);
  // The skill of exactly this name (case-sensitive), if any.
  std::shared_ptr<const Skill> get(std::string_view name) const;
  // Every skill, in the table's order.
  std::vector<std::shared_ptr<const Skill>> all() const;

 private:
  RwLock<std::map<std::string, std::shared_ptr<const Skill>, std::less<>>> skills_;
};

}  // namespace qavo::skills
