// The three plugins of the system.
#include <utility>

#include "platform/trace/log.hpp"
#include "plugin/plugin.hpp"
#include "skills/skill_registry.hpp"
#include "tools/builtin/agentic_parse.hpp"
#include "tools/builtin/agentic_search.hpp"
#include "tools/registry.hpp"

namespace qavo::plugin {
namespace {

// Both agentic plugins return a reference to this one string, so changing it changes both
// versions. It is built during static initialisation; version() should not be called from another
// translation unit's static initialisers, which may run earlier.
const std::string kAgenticVersion = "1.5.7";

}  // namespace

// Returns the first built-in skill whose name matches exactly. When none does, the caller gets
// null after a warning, so the result must be tested before use.
std::shared_ptr<const skills::Skill> embedded_skill(std::string_view name) {
  for (auto& skill : skills::builtin_skills())
    if (skill->name == name) return std::move(skill);
  trace::warn("Failed to parse embedded skill '{}' — skill will not be registered", name);
  return nullptr;
}

namespace {

// Turns a null result into an empty list, so a plugin's skill list never carries a null pointer
// from a failed lookup.
std::vector<std::shared_ptr<const skills::Skill>> one_skill(std::string_view name) {
  auto skill = embedded_skill(name);
  if (!skill) return {};
  return {std::move(skill)};
}

}  // namespace

// The texts are stored unparsed, so a malformed one does not show at construction, only as a
// missing entry in skills().
SkillPlugin::SkillPlugin(std::string name, std::string version, std::vector<std::string> skill_texts)
    : name_(std::move(name)), version_(std::move(version)), skill_texts_(std::move(skill_texts)) {}

// Succeeds without touching the registry, because a skill-only plugin has no tools to add.
Expected<void> SkillPlugin::load(const std::shared_ptr<tools::ToolRegistry>&, const PluginContext&) const {
  return {};
}

// Parses the texts again on each call and keeps their order. A text that fails to parse is dropped
// without a message, so three texts with one bad give two skills.
std::vector<std::shared_ptr<const skills::Skill>> SkillPlugin::skills() const {
  std::vector<std::shared_ptr<const skills::Skill>> out;
  for (const std::string& text : skill_texts_)
    if (auto skill = skills::Skill::parse(text))
      out.push_back(std::make_shared<const skills::Skill>(std::move(*skill)));
  return out;
}

AgenticSearchPlugin::AgenticSearchPlugin() = default;

const std::string& AgenticSearchPlugin::name() const {
  static const std::string name = "agentic-search";
  return name;
}
const std::string& AgenticSearchPlugin::version() const { return kAgenticVersion; }
// This list is kept apart from load(), which does the registering, so a change to the tool has to
// be made in both places.
const std::vector<std::string>& AgenticSearchPlugin::tool_names() const {
  static const std::vector<std::string> names = {"agentic_search"};
  return names;
}
const std::string& AgenticSearchPlugin::description() const {
  static const std::string text =
      "Multi-phase semantic code search with IDF-weighted relevance scoring and Monte Carlo deep-search "
      "mode.";
  return text;
}

// The registry is dereferenced unchecked and must not be null.
Expected<void> AgenticSearchPlugin::load(const std::shared_ptr<tools::ToolRegistry>& registry,
                                         const PluginContext&) const {
  registry->register_tool(std::make_shared<tools::builtin::AgenticSearchTool>());
  trace::debug("agentic_search tool registered");
  return {};
}

std::vector<std::shared_ptr<const skills::Skill>> AgenticSearchPlugin::skills() const {
  return one_skill("agentic-search");
}

AgenticParsePlugin::AgenticParsePlugin() = default;

const std::string& AgenticParsePlugin::name() const {
  static const std::string name = "agentic-parse";
  return name;
}
const std::string& AgenticParsePlugin::version() const { return kAgenticVersion; }
const std::vector<std::string>& AgenticParsePlugin::tool_names() const {
  static const std::vector<std::string> names = {"agentic_parse"};
  return names;
}
const std::string& AgenticParsePlugin::description() const {
  static const std::string text =
      "LLM-enhanced document parsing with structural extraction, 5 parse strategies, and semantic QA.";
  return text;
}

Expected<void> AgenticParsePlugin::load(const std::shared_ptr<tools::ToolRegistry>& registry,
                                        const PluginContext& context) const {
  // Checked before registering, so a failed load leaves the registry unchanged. The security
  // provider is passed on without a check.
  if (!context.llm_client)
    return std::unexpected(Error("agentic-parse plugin requires an LLM client in PluginContext"));
  registry->register_tool(
      std::make_shared<tools::builtin::AgenticParseTool>(context.llm_client, context.security_provider));
  trace::debug("agentic_parse tool registered");
  return {};
}

// Does not depend on load(): the skill is offered even when loading failed for lack of an LLM
// client.
std::vector<std::shared_ptr<const skills::Skill>> AgenticParsePlugin::skills() const {
  return one_skill("agentic-parse");
}

}  // namespace qavo::plugin
