#pragma once
// Team members opened from an agent and its definitions: the MemberSessions
// that TeamRunner::with_agent and bind_agent open member sessions through.
#include <memory>

#include "api/agent.hpp"
#include "subagents/agent_registry.hpp"
#include "team/team_runner.hpp"

namespace qavo::api {

class AgentMemberSessions final : public team::MemberSessions {
 public:
  // `base`: the options every member's session starts from (what a member
  // keeps of a parent session, say).
  AgentMemberSessions(std::shared_ptr<const Agent> agent,
                      std::shared_ptr<const subagents::AgentRegistry> registry, SessionOptions base = {});

  // A session of the agent shaped by the named definition; the member's own
  // options first, then the definition, then the agent's configuration.
  Result<std::shared_ptr<team::AgentExecutor>> open(
      const std::string& agent_name, const std::filesystem::path& workspace,
      const std::optional<team::TeamMemberOptions>& options) const override;

 private:
  std::shared_ptr<const Agent> agent_;
  std::shared_ptr<const subagents::AgentRegistry> registry_;
  SessionOptions base_;
};

}  // namespace qavo::api
