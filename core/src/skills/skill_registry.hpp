#pragma once
// The name-to-skill table of an agent or a session, held by shared reference
// and used from many threads at once. The table, the validator and the
// scorer each sit behind a reader-writer lock of their own; skills only
// accumulate (a later skill of the same name replaces the earlier one).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "lock.hpp"
#include "skills/skill.hpp"
#include "skills/skill_validation.hpp"

namespace qavo::skills {

class SkillRegistry {
 public:
  // An empty registry, no validator, no scorer.
  SkillRegistry() = default;
  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  // A new registry holding the nine built-in skills; cannot fail.
  static std::shared_ptr<SkillRegistry> with_builtins();

  // Through the validator when one is set (its error returned, nothing
  // inserted), then as register_unchecked.
  std::optional<SkillValidationError> register_skill(std::shared_ptr<const Skill> skill);
  // Inserts the skill under its name, replacing any skill of that name.
  void register_unchecked(std::shared_ptr<const Skill> skill);
  // The skill of exactly this name (case-sensitive), if any.
  std::shared_ptr<const Skill> get(std::string_view name) const;
  // Every skill, in the table's order.
  std::vector<std::shared_ptr<const Skill>> all() const;
  // Every skill of that kind, in the table's order.
  std::vector<std::shared_ptr<const Skill>> by_kind(SkillKind kind) const;
  // An independent copy sharing the skills, the validator and the scorer;
  // later registrations in either are not seen by the other. Cheap: the
  // table is copied by the first of them to register.
  std::shared_ptr<SkillRegistry> fork() const;

  // Registers every skill file under `dir` (each .md file, links that stay
  // inside `dir` followed), the path sorting last winning among files of
  // one name. A missing `dir` gives 0; a path that is not a directory, or a
  // directory of the tree that cannot be read, fails before anything is
  // registered. Unreadable, invalid, oversized and non-regular files and
  // links leading out are logged and skipped.
  Result<std::size_t> load_from_dir(const std::filesystem::path& dir);

  // The listing for the system prompt: every skill that is not a persona
  // and that the scorer does not disable; empty when none is.
  std::string to_system_prompt() const;

  void set_validator(std::shared_ptr<const SkillValidator> validator);
  void set_scorer(std::shared_ptr<const SkillScorer> scorer);

 private:
  using Table = std::map<std::string, std::shared_ptr<const Skill>, std::less<>>;
  // The table, shared with the forks until one of them registers (copy on
  // write): a session's fork of its agent's registry mostly never changes.
  // A table once shared is never changed again, by either side.
  // The listing of a shared table, made once for it and its forks: every
  // session of an agent forks the agent's table and lists it.
  struct Listing {
    std::mutex mu;
    std::optional<std::string> text;  // made by the first to_system_prompt without a scorer
  };
  struct Held {
    std::shared_ptr<Table> table = std::make_shared<Table>();  // never null
    bool shared = false;                                       // forked, or a fork's
    std::shared_ptr<Listing> listing;                          // while shared
  };
  mutable RwLock<Held> skills_;  // mutable: forking marks the table shared
  RwLock<std::shared_ptr<const SkillValidator>> validator_;
  RwLock<std::shared_ptr<const SkillScorer>> scorer_;
};

// The nine built-in skills, fresh copies of the texts compiled in (parsed once).
std::vector<std::shared_ptr<const Skill>> builtin_skills();

// The skill files under `dir`, sorted by path without duplicates: each .md
// file of the tree that is a regular file of at most kMaxSkillFileBytes (a
// SKILL.md among them). A link is followed only when its real path lies
// inside `dir`'s, and not when it leads back to a directory being walked;
// each entry left out for its kind, size or link is logged as a warning
// "Skipped skill path {}: {}".
Result<std::vector<std::filesystem::path>> collect_skill_candidates(const std::filesystem::path& dir);

}  // namespace qavo::skills
