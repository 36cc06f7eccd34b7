#include "plugin/mount.hpp"

#include <algorithm>

#include "platform/trace/log.hpp"
#include "skills/skill_registry.hpp"
#include "tools/registry.hpp"

namespace qavo::plugin {

void mount_plugins(const std::vector<std::shared_ptr<const Plugin>>& plugins, tools::ToolRegistry& tools,
                   skills::SkillRegistry& skills, const PluginContext& context) {
  for (const auto& plugin : plugins) {
    trace::info("Loading plugin '{}' v{}", plugin->name(), plugin->version());
    // The plugin registers into a registry of its own, so that it can
    // neither replace nor remove the session's tools, and only the tools it
    // names reach the session.
    auto staged = std::make_shared<tools::ToolRegistry>(tools.context().workspace);
    if (auto loaded = plugin->load(staged, context); !loaded) {
      trace::error("Plugin '{}' failed to load: {}", plugin->name(), loaded.error().to_string());
      continue;
    }
    const std::vector<std::string>& named = plugin->tool_names();
    for (const auto& definition : staged->definitions()) {
      if (std::ranges::find(named, definition.name) == named.end()) {
        trace::warn("Plugin '{}' registered tool '{}', which it does not name — not mounted", plugin->name(),
                    definition.name);
        continue;
      }
      tools.register_tool(staged->get(definition.name));
    }
    for (auto& skill : plugin->skills()) {
      trace::debug("Plugin '{}' registered skill '{}'", plugin->name(), skill->name);
      skills.register_unchecked(std::move(skill));
    }
  }
}

}  // namespace qavo::plugin
