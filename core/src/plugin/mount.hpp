#pragma once
// Mounting a session's plugins while it is built.
#include <memory>
#include <vector>

#include "plugin/plugin.hpp"

namespace qavo::plugin {

// Loads each plugin in order into a registry of its own, then moves into
// `tools` only the tools it names in tool_names (any other is dropped with
// a warning), and registers its skills into `skills` unchecked. A plugin
// that fails to load is logged and contributes nothing.
void mount_plugins(const std::vector<std::shared_ptr<const Plugin>>& plugins, tools::ToolRegistry& tools,
                   skills::SkillRegistry& skills, const PluginContext& context);

}  // namespace qavo::plugin
