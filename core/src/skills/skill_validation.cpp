/*
 * Turns a validator's refusal into text for logs and messages, such as "ReservedName: " followed
 * by the validator's own message.
 */
#include "skills/skill_validation.hpp"

#include <fmt/format.h>

namespace qavo::skills {

std::string_view validation_kind_name(ValidationErrorKind kind) {
  switch (kind) {
    case ValidationErrorKind::InvalidName: return "InvalidName";
    case ValidationErrorKind::ContentTooLarge: return "ContentTooLarge";
    case ValidationErrorKind::DangerousTools: return "DangerousTools";
    case ValidationErrorKind::ReservedName: return "ReservedName";
    case ValidationErrorKind::PromptInjection: return "PromptInjection";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn
  // about a kind missing above.
  return "InvalidName";
}

std::string SkillValidationError::to_string() const {
  return fmt::format("{}: {}", validation_kind_name(kind), message);
}

}  // namespace qavo::skills
