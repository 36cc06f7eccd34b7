/*
 * Keeps a table of shared, constant skills that a fork and its origin hold in common until one of
 * them registers. A registration passes the validator, then takes the table's write lock, where a
 * shared table is first swapped for a private copy. Lookups copy pointers out under the read lock,
 * so a caller's skill outlives its replacement in the table. The prompt listing is cached only for
 * a shared table and only when no scorer is set.
 */
#include "skills/skill_registry.hpp"

#include <fmt/format.h>

#include <utility>

namespace qavo::skills {

std::shared_ptr<SkillRegistry> SkillRegistry::with_builtins() {
  auto registry = std::make_shared<SkillRegistry>();
  for (auto& skill : builtin_skills()) registry->register_unchecked(std::move(skill));
  return registry;
}

// The validator runs under its read lock, so it must not install another validator on this
// registry. The skill must not be null: its fields are read without a check.
std::optional<SkillValidationError> SkillRegistry::register_skill(std::shared_ptr<const Skill> skill) {
  {
    auto validator = validator_.read();
    if (*validator)
      if (auto refused = (*validator)->validate(*skill)) return refused;
  }  // released before the table's lock is taken
  register_unchecked(std::move(skill));
  return std::nullopt;
}

void SkillRegistry::register_unchecked(std::shared_ptr<const Skill> skill) {
  std::string name = skill->name;
  // Declared before the lock is taken, so it is destroyed after the lock is let go. It may be the
  // last reference, and freeing a whole table would then hold up every reader.
  std::shared_ptr<Table> replaced;  // released after the lock
  auto held = skills_.write();
  // After A forks B, both are marked shared. When A registers, it gets its own copy and clears its
  // mark, while B keeps the old table and still copies once when it registers itself.
  if (held->shared) {
    replaced = std::exchange(held->table, std::make_shared<Table>(*held->table));
    held->shared = false;
    held->listing.reset();
  }
  (*held->table)[std::move(name)] = std::move(skill);
}

std::shared_ptr<const Skill> SkillRegistry::get(std::string_view name) const {
  auto held = skills_.read();
  auto it = held->table->find(name);
  return it == held->table->end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Skill>> SkillRegistry::all() const {
  auto held = skills_.read();
  std::vector<std::shared_ptr<const Skill>> out;
  out.reserve(held->table->size());
  for (const auto& [name, skill] : *held->table) out.push_back(skill);
  return out;
}

std::vector<std::shared_ptr<const Skill>> SkillRegistry::by_kind(SkillKind kind) const {
  auto held = skills_.read();
  std::vector<std::shared_ptr<const Skill>> out;
  for (const auto& [name, skill] : *held->table)
    if (skill->kind == kind) out.push_back(skill);
  return out;
}

std::shared_ptr<SkillRegistry> SkillRegistry::fork() const {
  auto copy = std::make_shared<SkillRegistry>();
  {
    auto held = skills_.write();
    held->shared = true;  // until either registers
    // A listing that is already there is kept, so ten forks of one unchanged table have its text
    // made once between them.
    if (!held->listing) held->listing = std::make_shared<Listing>();
    *copy->skills_.write() = *held;
  }
  *copy->validator_.write() = *validator_.read();
  *copy->scorer_.write() = *scorer_.read();
  return copy;
}

namespace {

std::string listing_of(const std::map<std::string, std::shared_ptr<const Skill>, std::less<>>& table,
                       const SkillScorer* scorer) {
  std::string entries;
  for (const auto& [name, skill] : table) {
    if (skill->kind == SkillKind::Persona) continue;
    if (scorer && scorer->should_disable(skill->name)) continue;
    entries += fmt::format("- **{}**: {}\n", skill->name, skill->description);
  }
  if (entries.empty()) return {};
  return "# Available Skills\n\nThe following skills are available. Their full instructions will be provided "
         "when relevant.\n\n\n" +
         entries;
}

}  // namespace

std::string SkillRegistry::to_system_prompt() const {
  auto held = skills_.read();
  auto scorer = scorer_.read();
  // A scorer may answer differently from one call to the next: its listing
  // is made each time. A shared table never changes, nor its listing.
  if (*scorer || !held->listing) return listing_of(*held->table, scorer->get());
  // The read locks above let several callers in, and each fork has locks of its own, so the common
  // text needs this mutex. The first caller makes it while the others wait.
  std::lock_guard lock(held->listing->mu);
  if (!held->listing->text) held->listing->text = listing_of(*held->table, nullptr);
  return *held->listing->text;
}

void SkillRegistry::set_validator(std::shared_ptr<const SkillValidator> validator) {
  *validator_.write() = std::move(validator);
}

void SkillRegistry::set_scorer(std::shared_ptr<const SkillScorer> scorer) {
  *scorer_.write() = std::move(scorer);
}

}  // namespace qavo::skills
