// Sessions shaped by agent definitions, and the agent files a live session
// takes in.
#include <fmt/format.h>

#include "api/agent.hpp"
#include "api/agent_session.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"

namespace qavo::api {

// Folds an agent definition into a by-value copy of the session options, which then takes the
// ordinary session opening path. Separately, definitions loaded from a directory go straight into
// a live session's registry.
SessionOptions options_for_agent(const subagents::AgentDefinition& definition, SessionOptions options) {
  // The definition bounds the session whether or not the caller brings a
  // checker: a read-only profile stays read-only.
  if (definition.has_rules()) options.agent_bounds = definition.bounding_policy();
  // A caller's limit wins even when it is larger: 50 stays 50 against a definition's 20, while
  // unset becomes 20.
  if (!options.max_tool_rounds && definition.max_steps) options.max_tool_rounds = definition.max_steps;
  if (!options.model && definition.model)
    options.model =
        fmt::format("{}/{}", definition.model->provider.value_or("anthropic"), definition.model->model);
  if (definition.prompt) {
    if (!options.prompt_slots) options.prompt_slots.emplace();
    auto& extra = options.prompt_slots->extra;
    // The two prompts are never joined: a non-empty `extra` from the caller drops the definition's
    // prompt entirely.
    if (!extra || extra->empty()) extra = *definition.prompt;
  }
  return options;
}

Result<std::shared_ptr<AgentSession>> Agent::session_for_agent(std::string workspace,
                                                               const subagents::AgentDefinition& definition,
                                                               SessionOptions options) const {
  return session(std::move(workspace), options_for_agent(definition, std::move(options)));
}

std::size_t AgentSession::register_agent_dir(const std::filesystem::path& dir) {
  auto definitions = subagents::load_agents_from_dir(dir);
  const std::string dir_text = text::to_utf8_lossy(dir.native());
  for (auto& definition : definitions) {
    // Logged before the registration, which moves the definition and its name away.
    trace::info("Dynamically registered agent",
                {{"session_id", session_id}, {"agent", definition.name}, {"dir", dir_text}});
    agent_registry->register_agent(std::move(definition));
  }
  // Moving the elements out leaves the vector's length intact, so this still counts every
  // definition loaded, same-named ones included.
  return definitions.size();
}

}  // namespace qavo::api
