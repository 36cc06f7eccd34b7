#pragma once
// The four optional slots from which a run's system prompt is built around
// the built-in prompt. A slot that is present but empty counts as present.
#include <optional>
#include <string>

namespace qavo {

struct SystemPromptSlots {
  // Replaces the opening sentence of the built-in prompt.
  std::optional<std::string> role;
  // Appended after the core prompt under "## Guidelines".
  std::optional<std::string> guidelines;
  // Replaces the built-in "## Response Format" section.
  std::optional<std::string> response_style;
  // Appended at the very end, as given.
  std::optional<std::string> extra;

  // The system prompt for these slots; no slot set gives the built-in prompt
  // without its final line feed.
  static std::string build(const SystemPromptSlots& slots);

  bool operator==(const SystemPromptSlots&) const = default;
};

}  // namespace qavo
