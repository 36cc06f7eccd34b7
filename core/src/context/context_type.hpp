#pragma once
// The kind of a context item, or of the context a query asks for.
#include <string_view>

namespace qavo {

enum class ContextType { Memory = 0, Resource = 1, Skill = 2 };

// "Memory", "Resource" or "Skill": the name written in the rendered items.
constexpr std::string_view context_type_name(ContextType type) {
  switch (type) {
    case ContextType::Memory: return "Memory";
    case ContextType::Resource: return "Resource";
    case ContextType::Skill: return "Skill";
  }
  return "Resource";
}

}  // namespace qavo
