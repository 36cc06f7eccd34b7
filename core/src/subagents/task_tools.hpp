#pragma once
// The delegation tools `task` and `parallel_task`: thin front ends over the
// session's task runner (task_runner.hpp). They read the arguments,
// pass the call's context on (so the children inherit its rights and its
// event broadcast) and word the reply; the children are run by the runner.
// Neither is ever registered inside a child.
#include <cstddef>
#include <memory>
#include <string>

#include "subagents/task_runner.hpp"
#include "tools/tool.hpp"

namespace qavo::subagents {

json::Value task_params_schema();
json::Value parallel_task_params_schema();

// `task`: one delegated task, in place (the child's output and success) or
// in the background ("Task started in background. Task ID: {}").
class TaskTool final : public tools::Tool {
 public:
  explicit TaskTool(std::shared_ptr<const TaskRunner> executor);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  std::shared_ptr<const llm::ToolDefinition> definition() const override {
    return tools::fixed_definition(*this);
  }
  // Unreadable arguments: the error "Invalid task parameters" over the
  // reader's message; an unknown agent type: the runner's error.
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  std::shared_ptr<const TaskRunner> executor_;
};

// `parallel_task`: several delegated tasks side by side, one "--- Task n ---"
// block each, in input order. The output fails when any task failed.
class ParallelTaskTool final : public tools::Tool {
 public:
  // The most tasks one call may hold: each is a child run of its own, and
  // one reply must not start hundreds of them.
  static constexpr std::size_t kMaxTasks = 16;

  explicit ParallelTaskTool(std::shared_ptr<const TaskRunner> executor);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  std::shared_ptr<const llm::ToolDefinition> definition() const override {
    return tools::fixed_definition(*this);
  }
  // Unreadable arguments: the error "Invalid parallel task parameters";
  // no tasks: the failed output "No tasks provided"; more than kMaxTasks:
  // a failed output naming the limit.
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  std::shared_ptr<const TaskRunner> executor_;
};

json::Value run_team_params_schema();

// `run_team`: a goal run by a team of one lead, one worker and one reviewer,
// each member a delegated task per prompt (MemberExecutor); the reply sums
// up the done and rejected tasks.
class RunTeamTool final : public tools::Tool {
 public:
  explicit RunTeamTool(std::shared_ptr<const TaskRunner> executor);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  std::shared_ptr<const llm::ToolDefinition> definition() const override {
    return tools::fixed_definition(*this);
  }
  // Unreadable arguments: the error "Invalid run_team parameters"; a run
  // that fails (the lead's run or reply): "Team run failed" over its error.
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  std::shared_ptr<const TaskRunner> executor_;
};

}  // namespace qavo::subagents
