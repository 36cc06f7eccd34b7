// The run's system prompt: the slot text, the recalled memories and, when
// the settings list context providers, the tool-server tools, the project
// paragraph and the providers' context.
#include <algorithm>
#include <utility>

#include "agent/project_markers.hpp"
#include "agent/run_state.hpp"
#include "tool_server_name.hpp"

namespace qavo::agent {
namespace {

constexpr std::string_view kSeparator = "\n\n";

// "## MCP Tools" and one line per tool-server tool, sorted by name so that
// the prompt is the same from process to process; empty without such tools.
std::string tool_server_section(std::vector<llm::ToolDefinition> definitions) {
  std::erase_if(definitions, [](const llm::ToolDefinition& d) { return !is_tool_server_name(d.name); });
  if (definitions.empty()) return {};
  std::sort(definitions.begin(), definitions.end(),
            [](const llm::ToolDefinition& a, const llm::ToolDefinition& b) { return a.name < b.name; });
  std::string out =
      "## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use them when the "
      "task "
      "requires external capabilities beyond the built-in tools:\n";
  for (const auto& d : definitions) {
    out += "\n- `";
    out += d.name;
    out += "` \u2014 ";
    out += d.description;
  }
  return out;
}

void append_section(std::string& out, std::string_view section) {
  if (section.empty()) return;
  if (!out.empty()) out += kSeparator;
  out += section;
}

}  // namespace

std::string AgentLoop::system_prompt() const { return SystemPromptSlots::build(config.prompt_slots); }

std::string AgentLoop::build_augmented_system_prompt(const std::vector<ContextResult>& results) const {
  std::string out = system_prompt();
  if (tool_executor)
    append_section(out, tool_server_section(*tool_executor->registry()->shared_definitions()));
  if (!config.prompt_slots->guidelines) {
    if (auto row = detect_project(tool_context.workspace)) append_section(out, project_paragraph(*row));
  }
  std::string context;
  for (const auto& result : results) {
    if (!context.empty()) context += kSeparator;
    context += result.to_xml();
  }
  append_section(out, context);
  return out;
}

namespace detail {

std::string merge_system_prompt(const std::string& slot_text, const std::string& memory_augmented,
                                const std::string& context_augmented) {
  if (context_augmented == memory_augmented) return context_augmented;
  std::string out = context_augmented;
  if (auto pos = out.find(slot_text); pos != std::string::npos)
    out.replace(pos, slot_text.size(), memory_augmented);
  return out;
}

}  // namespace detail
}  // namespace qavo::agent
