#pragma once
// Privacy classification records carried in session files as data: nothing
// compiles a rule's pattern or acts on a level or strategy. JSON: every key
// required, variants by their exact names.
#include <array>
#include <string>
#include <string_view>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"

namespace qavo::security {

enum class SensitivityLevel { Public, Normal, Sensitive, HighlySensitive, Critical };
constexpr std::array<std::string_view, 5> json_names(SensitivityLevel) {
  return {"Public", "Normal", "Sensitive", "HighlySensitive", "Critical"};
}

enum class RedactionStrategy { Mask, Remove, Hash };
constexpr std::array<std::string_view, 3> json_names(RedactionStrategy) { return {"Mask", "Remove", "Hash"}; }

struct ClassificationRule {
  std::string name;
  std::string pattern;  // kept as text, never compiled
  SensitivityLevel level = SensitivityLevel::Public;
  std::string description;

  friend bool operator==(const ClassificationRule&, const ClassificationRule&) = default;
};

void to_json(json::Ordered& j, const ClassificationRule& r);
json::Status read_json(json::In in, ClassificationRule& r);

}  // namespace qavo::security
