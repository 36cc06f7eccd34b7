/*
 * Supplies the defaults a plugin may override: unloading by tool name, and an empty description,
 * static because it is returned by reference.
 */
#include "plugin/plugin.hpp"

#include "tools/registry.hpp"

namespace qavo::plugin {

void Plugin::unload(const std::shared_ptr<tools::ToolRegistry>& registry) const {
  for (const std::string& name : tool_names()) registry->unregister(name);
}

const std::string& Plugin::description() const {
  static const std::string empty;
  return empty;
}

}  // namespace qavo::plugin
