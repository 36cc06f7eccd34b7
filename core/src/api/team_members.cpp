/*
 * Opens a team member's session by looking up the named definition, layering the member's options
 * over the shared base and handing both to the agent. An unknown name or a failed session comes
 * back as an error.
 */
#include "api/team_members.hpp"

#include "api/agent_session.hpp"

namespace qavo::api {

AgentMemberSessions::AgentMemberSessions(std::shared_ptr<const Agent> agent,
                                         std::shared_ptr<const subagents::AgentRegistry> registry,
                                         SessionOptions base)
    : agent_(std::move(agent)), registry_(std::move(registry)), base_(std::move(base)) {}

Result<std::shared_ptr<team::AgentExecutor>> AgentMemberSessions::open(
    const std::string& agent_name, const std::filesystem::path& workspace,
    const std::optional<team::TeamMemberOptions>& options) const {
  auto definition = registry_->get(agent_name);
  if (!definition)
    return std::unexpected(CodeError(Error("agent '" + agent_name + "' not found in registry")));
  // A copy, so one member's options never reach the next member's session.
  SessionOptions session_options = base_;
  if (options) {
    // Once options are given, their model and round limit replace the base's as they stand, while
    // prompt slots are applied only when present.
    session_options.model = options->model;
    session_options.max_tool_rounds = options->max_tool_rounds;
    if (options->prompt_slots)
      session_options = std::move(session_options).with_prompt_slots(*options->prompt_slots);
  }
  auto session = agent_->session_for_agent(workspace.string(), *definition, std::move(session_options));
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<team::AgentExecutor>(std::move(*session));
}

}  // namespace qavo::api
