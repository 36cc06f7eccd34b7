#pragma once
// AgentRegistry: the agent definitions one session (or one orchestrated
// subagent, team run or lookup) can use, by exact name. It starts with the
// five built-ins (explore, general, plan, title, summary); a later
// registration under a name replaces the earlier one, so a file can
// override a built-in (load_agents_from_dir warns when one does). Shared by reference count; any thread may
// call it, each call holds the lock for one map operation and hands out copies. Every registry starts from
// one immutable table of the built-ins; a registration gives the registry a table of its own (copy on write).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lock.hpp"
#include "subagents/agent_definition.hpp"

namespace qavo::subagents {

class AgentRegistry {
 public:
  // The five built-in definitions (the table shared with every registry).
  AgentRegistry();

  // Stores the definition under its name, replacing one of that name.
  void register_agent(AgentDefinition definition);
  // A copy of the definition of exactly that name.
  std::optional<AgentDefinition> get(std::string_view name) const;
  // Every definition, by name.
  std::vector<AgentDefinition> list() const;

  // The built-ins, in the order explore, general, plan, title, summary.
  static std::vector<AgentDefinition> builtins();
  // Whether a built-in has exactly this name.
  static bool is_builtin(std::string_view name);

 private:
  using Table = std::unordered_map<std::string, std::shared_ptr<const AgentDefinition>>;
  RwLock<std::shared_ptr<const Table>> agents_;  // never null
};

}  // namespace qavo::subagents
