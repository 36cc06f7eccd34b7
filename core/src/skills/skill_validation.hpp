#pragma once
// The hooks a host may install on a skill registry: a validator that refuses
// skills, and a scorer that keeps skills out of the system prompt's listing.
// The system installs neither and ships no implementation.
#include <optional>
#include <string>
#include <string_view>

namespace qavo::skills {

struct Skill;

enum class ValidationErrorKind {
  InvalidName,
  ContentTooLarge,
  DangerousTools,
  ReservedName,
  PromptInjection
};

// The kind's name as written above.
std::string_view validation_kind_name(ValidationErrorKind kind);

struct SkillValidationError {
  ValidationErrorKind kind;
  std::string message;

  // "{kind}: {message}".
  std::string to_string() const;
  friend bool operator==(const SkillValidationError&, const SkillValidationError&) = default;
};

class SkillValidator {
 public:
  virtual ~SkillValidator() = default;
  // Nothing when the skill may be registered.
  virtual std::optional<SkillValidationError> validate(const Skill& skill) const = 0;
};

class SkillScorer {
 public:
  virtual ~SkillScorer() = default;
  // True keeps the skill out of the system prompt's listing.
  virtual bool should_disable(std::string_view skill_name) const = 0;
};

}  // namespace qavo::skills
