#include "agent/config.hpp"

namespace qavo::agent {

AgentConfig::AgentConfig() : skill_registry(skills::SkillRegistry::with_builtins()) {}

// Members would go in reverse order; the owned resources are released in the
// order they are declared instead.
AgentConfig::~AgentConfig() {
  prompt_slots = {};
  tools = {};
  security_provider.reset();
  permission_checker.reset();
  confirmation_manager.reset();
  context_providers = {};
  hook_engine.reset();
  skill_registry.reset();
  llm_client.reset();
  memory.reset();
  tool_index.reset();
  tool_source.reset();
}

}  // namespace qavo::agent
