// The orchestrator's team runs: a lead/worker/reviewer team declared as
// agent slots, each member a session of the orchestrator's Agent shaped by
// its agent definition, run through the team runner for one goal.
#include <fmt/format.h>

#include <utility>

#include "api/team_members.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/subagent_runner.hpp"
#include "platform/base/error.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"
#include "team/agent_team.hpp"

namespace qavo::orchestrator {
namespace {

// The settings of every team a run makes; run_team takes none of its own.
team::TeamConfig run_team_config() {
  team::TeamConfig c;
  c.max_tasks = 50;
  c.channel_buffer = 128;
  c.max_rounds = 10;
  c.poll_interval_ms = 200;
  return c;
}

// The runner with every slot's member bound to its session. Reads agent
// files and opens sessions: on the blocking pool.
Result<std::shared_ptr<team::TeamRunner>> assemble(std::shared_ptr<const api::Agent> agent,
                                                   api::SessionOptions base, const std::string& workspace,
                                                   const std::vector<AgentSlot>& slots) {
  // One registry for every member: a directory any slot names serves all.
  auto registry = std::make_shared<subagents::AgentRegistry>();
  for (const auto& slot : slots)
    for (const auto& dir : slot.config.agent_dirs)
      for (auto& definition : subagents::load_agents_from_dir(dir))
        registry->register_agent(std::move(definition));
  auto runner = std::make_shared<team::TeamRunner>(
      team::AgentTeam(fmt::format("team-{}", ids::unix_millis()), run_team_config()));
  const api::AgentMemberSessions sessions(std::move(agent), std::move(registry), std::move(base));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const team::TeamRole role = slots[i].role.value_or(team::TeamRole::Worker);
    const std::string member_id = fmt::format("{}-{}", team::to_text(role), i);
    runner->team().add_member(member_id, role);
    auto bound = runner->bind_agent(member_id, sessions, workspace, slots[i].config.agent_type);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return runner;
}

}  // namespace

rt::Task<Result<team::TeamRunResult>> AgentOrchestrator::run_team(std::string goal, std::string workspace,
                                                                  std::vector<AgentSlot> slots) const {
  if (!agent_)
    co_return std::unexpected(CodeError(Error("run_team requires a real Agent (use from_agent())")));
  // Members keep what a subagent keeps of the session that made the
  // orchestrator: its checker, confirmation, hooks, security and sandbox.
  auto base = child_options(SubAgentConfig{}, inherited_);
  // The job is made in a statement of its own: g++ 12 destroys a lambda
  // made inside a co_await expression twice.
  auto job = [agent = agent_, base = std::move(base), workspace = std::move(workspace),
              slots = std::move(slots)] { return assemble(agent, base, workspace, slots); };
  auto built = co_await rt::spawn_blocking(std::move(job));
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<team::TeamRunner> runner = std::move(*built);
  co_return co_await runner->run_until_done(std::move(goal));
}

}  // namespace qavo::orchestrator
