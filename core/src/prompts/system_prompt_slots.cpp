#include "prompts/system_prompt_slots.hpp"

#include <string_view>
#include <vector>

#include "platform/text/whitespace.hpp"
#include "prompts/default_prompt.hpp"
#include "prompts/render.hpp"

namespace qavo {
namespace {

// The role sentence has no line feed at its end while the intro it replaces
// has one, so "## Core Behaviour" follows the role after a single line feed.
std::string role_sentence(std::string_view role) {
  while (!role.empty() && role.back() == '.') role.remove_suffix(1);
  std::string sentence(role);
  sentence +=
      ". You operate in an agentic loop: you\n"
      "think, use tools, observe results, and keep working until the task is fully complete.";
  return sentence;
}

}  // namespace

std::string SystemPromptSlots::build(const SystemPromptSlots& slots) {
  std::string core(prompts::DEFAULT_SYSTEM_PROMPT);
  if (slots.role) core = prompts::replace_all(core, prompts::DEFAULT_INTRO, role_sentence(*slots.role));
  if (slots.response_style) core = prompts::replace_all(core, prompts::DEFAULT_RESPONSE_FORMAT, "");

  // Only the core text is trimmed; the slots are used exactly as given.
  std::vector<std::string> parts;
  parts.emplace_back(text::trim_end(core));
  if (slots.response_style) parts.push_back("## Response Format\n\n" + *slots.response_style);
  if (slots.guidelines) parts.push_back("## Guidelines\n\n" + *slots.guidelines);
  if (slots.extra) parts.push_back(*slots.extra);

  std::string prompt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += parts[i];
  }
  return prompt;
}

}  // namespace qavo
