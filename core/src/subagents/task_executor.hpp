#pragma once
// TaskExecutor: the session's one runner of delegated tasks. A task is a
// child turn loop on the session's workspace and model client, with a fresh
// tool executor holding the built-in tools and the tools of the session's
// tool servers (never the delegation tools or Skill: a child cannot
// delegate), run settings shaped by the agent definition (its prompt as the
// `extra` slot, its step limit, else 20), no history and no session of its
// own. It talks to the model of the delegating run (ToolContext::llm_client,
// which follows the session's /model), else to the executor's. It announces
// the child with subagent_start and subagent_end on the session's event
// broadcast and relays the child's events there through a channel of 100,
// each marked with the child's run id (AgentEvent::origin).
//
// Rights: the child keeps its parent's permission checker, confirmation
// component, hooks (the supervisor's while it is there), security provider,
// skill gate, sandbox and process scope, bounded further by the definition
// (child_permissions.hpp). `permissive` relaxes only what the definition
// alone would ask about; the parent's deny and ask stand.
//
// Steps: the task's max_steps, else its definition's limit, else 20, and
// never more than the definition's limit nor the parent's own turn limit;
// a task asking for more fails naming the limit.
//
// parallel: at most kParallelLimit children run at once; the rest wait their
// turn. background: the task's id is returned at once, the run goes on in a
// task the executor owns (destroying the executor aborts it, cancel_background
// cancels it) and its result is kept under that id (background_result), the
// newest kBackgroundResultsKept of them; at most kMaxRunningBackground run at
// once. A child is offered only the tools its check does not refuse outright.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/result.hpp"
#include "hitl/confirmation_manager.hpp"
#include "hooks/hook_executor.hpp"
#include "llm/client.hpp"
#include "mcp/manager.hpp"
#include "permissions/permission_checker.hpp"
#include "platform/runtime/spawn.hpp"
#include "security/security_provider.hpp"
#include "skills/skill_registry.hpp"
#include "subagents/agent_registry.hpp"
#include "subagents/task_runner.hpp"
#include "tools/registry.hpp"

namespace qavo::subagents {

// What a child inherits from the session that delegates, handed over once
// the session's run settings and hooks exist (the delegation tools are
// wired before them). Absent parts mean what they mean for the session: no
// checker asks every call, no confirmation component refuses what is asked.
struct ParentScope {
  std::shared_ptr<permissions::PermissionChecker> permission_checker{};
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager{};
  std::shared_ptr<security::SecurityProvider> security_provider{};
  std::shared_ptr<skills::SkillRegistry> skill_registry{};  // its instruction skills gate the calls
  std::optional<std::uint64_t> tool_timeout_ms{};
  // The delegating session: its hooks see the child's events as its own.
  std::optional<std::string> session_id{};
  // The parent's own turn limit: a child takes no more turns than its
  // parent may.
  std::optional<std::uint64_t> max_steps{};
  // The hooks a child run fires: the host's executor (the supervisor's)
  // while it has not lost its link, else the session's own engine.
  std::shared_ptr<hooks::HookExecutor> host_hooks{};
  std::shared_ptr<hooks::HookExecutor> own_hooks{};
};

// One run of a skill (the Skill tool's): a child on a copy of the session's
// run settings (its prompt slots whose role is the skill, memory, context
// providers, planning, limits and switches), with the rights, hooks, model
// and tool executor a delegated task gets, the parent's rights narrowed to
// the skill's allowed tools (skill_policy, not permissive), offered every
// tool of the session that those name (plugin and tool-server tools too)
// and nothing else. Its events are not relayed.
struct SkillRun {
  std::shared_ptr<const skills::Skill> skill;
  std::string prompt;
  agent::AgentConfig settings;  // the session's, the role replaced
};

// A background task as recorded under its id.
struct BackgroundTask {
  std::string agent;
  std::optional<TaskResult> result;  // absent while it runs
};

class TaskExecutor final : public TaskRunner {
 public:
  static constexpr std::size_t kParallelLimit = 4;
  static constexpr std::size_t kDefaultMaxSteps = 20;
  static constexpr std::size_t kBackgroundResultsKept = 100;
  static constexpr std::size_t kMaxRunningBackground = 16;

  TaskExecutor(std::string workspace, std::shared_ptr<AgentRegistry> agent_registry,
               std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<mcp::McpManager> mcp_manager);
  // Aborts the background tasks still running.
  ~TaskExecutor() override;
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Replaces what children inherit; the session's wiring calls it once.
  void inherit(ParentScope scope);
  // The registry whose tool-server tools ("mcp__...") children are offered:
  // the session's, so a child gets the servers its parent has, not every
  // server of a manager the parent shares with other sessions. Held
  // weakly (the registry holds the tools that hold this executor). Without
  // one, children get every tool of `mcp_manager`.
  void offer_tools_of(std::weak_ptr<const tools::ToolRegistry> registry);

  bool has_agent(std::string_view agent_type) const override;
  rt::Task<Expected<TaskResult>> execute(TaskParams params, const tools::ToolContext& parent,
                                         std::optional<AgentEventSender> events) const override;
  Expected<std::string> execute_background(TaskParams params, const tools::ToolContext& parent,
                                           std::optional<AgentEventSender> events) const override;
  // Cancels the background tasks still running (each ends recorded as a
  // failed task); true when there was one.
  bool cancel_background() const;
  rt::Task<std::vector<TaskResult>> execute_parallel(std::vector<TaskParams> tasks,
                                                     const tools::ToolContext& parent,
                                                     std::optional<AgentEventSender> events) const override;

  // The skill's child run, awaited; a failed run is its error unchanged.
  rt::Task<Expected<agent::AgentResult>> run_skill(SkillRun run, const tools::ToolContext& parent) const;

  // The background task started under `task_id`, running or finished.
  std::optional<BackgroundTask> background_result(const std::string& task_id) const;

  const std::shared_ptr<AgentRegistry>& agent_registry() const;

  // What a run shares with the executor (task_executor.cpp).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qavo::subagents
