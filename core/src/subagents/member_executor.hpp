#pragma once
// MemberExecutor: a team member whose every prompt runs as a delegated task
// of the session's task runner (agent type and step limit fixed per member,
// permissive, labelled "team-member"). Its `execute` is the team runner's
// member operation: the child's final text, or its "Task failed: {}" text
// when the child run failed; an error (Internal, the runner's text) only for
// an unknown agent type. The member's rights are those of the delegating
// call whose context it was made with (task_runner.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/runtime/task.hpp"
#include "subagents/task_runner.hpp"
#include "team/agent_executor.hpp"
#include "tools/tool_context.hpp"

namespace qavo::subagents {

class MemberExecutor final : public team::AgentExecutor {
 public:
  // `parent` is copied: the member outlives the call that made it only as
  // long as its team run, and keeps that call's sandbox and event sender
  // (the child runs' events go to parent.agent_event_tx).
  MemberExecutor(std::shared_ptr<const TaskRunner> executor, std::string agent_type,
                 std::optional<std::uint64_t> max_steps, tools::ToolContext parent);

  // The caller keeps the member alive until the task has completed.
  rt::Task<Result<std::string>> execute(std::string prompt) override;

  const std::string& agent_type() const { return agent_type_; }
  const std::optional<std::uint64_t>& max_steps() const { return max_steps_; }

 private:
  std::shared_ptr<const TaskRunner> executor_;
  std::string agent_type_;
  std::optional<std::uint64_t> max_steps_;
  tools::ToolContext parent_;
};

}  // namespace qavo::subagents
