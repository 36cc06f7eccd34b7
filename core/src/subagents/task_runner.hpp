#pragma once
// Delegated tasks as the delegation tools and team members see them: the
// task's parameters, its result, and TaskRunner, the interface of the
// session's task executor (task_executor.hpp implements it; the tools and
// members hold it by shared_ptr and know nothing of how a child runs).
//
// A child never has more rights than the call that started it: `parent` is
// the ToolContext of the delegating call, whose sandbox, process scope and
// search settings the child's tools inherit; the runner adds the session's
// permission checker, confirmation component, hooks and security provider.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "tools/tool_context.hpp"

namespace qavo::subagents {

// One delegated task; also the arguments of `task` and each item of
// `parallel_task` ("struct TaskParams").
struct TaskParams {
  std::string agent;                       // the agent type, looked up by exact name
  std::string description;                 // short label, carried in subagent_start
  std::string prompt;                      // the child run's prompt
  bool background = false;                 // read by the `task` tool only
  std::optional<std::uint64_t> max_steps;  // before the definition's, else 20
  // Lets the child run what its profile would otherwise ask about; never
  // more than the parent allows without asking.
  bool permissive = false;
};
json::Status read_json(json::In in, TaskParams& p);

// The result of one delegated task.
struct TaskResult {
  std::string task_id{};     // "task-" + a version-4 UUID
  std::string session_id{};  // the child run id "subagent-" + task_id; empty when no child ran
  std::string agent{};       // the requested agent type
  std::string output{};      // the child's final text, or "Task failed: {}"
  bool success = false;      // the child run returned a result
};

// Where child runs announce themselves and relay their events.
using AgentEventSender = rt::BroadcastSender<protocol::AgentEvent>;

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // Whether `agent_type` names a definition a task could run, so that a
  // caller starting several at once can refuse an unknown one up front.
  virtual bool has_agent(std::string_view agent_type) const = 0;

  // Runs one task in place. The only error is an unknown agent type
  // ("Unknown agent type: '{}'"); a child run that fails is a result with
  // success false. `parent` is borrowed until the task completes.
  virtual rt::Task<Expected<TaskResult>> execute(TaskParams params, const tools::ToolContext& parent,
                                                 std::optional<AgentEventSender> events) const = 0;
  // Starts the task in the background and returns its task id at once; the
  // run's events and its recorded result carry that same id. Fails, naming
  // the limit, when as many background tasks as the runner allows still run.
  virtual Expected<std::string> execute_background(TaskParams params, const tools::ToolContext& parent,
                                                   std::optional<AgentEventSender> events) const = 0;
  // Runs the tasks side by side, a bounded number at a time, and gives one
  // result per task in input order; a task that fails to start (an unknown
  // agent) or ends abnormally is a failed result in its place. Never fails.
  virtual rt::Task<std::vector<TaskResult>> execute_parallel(
      std::vector<TaskParams> tasks, const tools::ToolContext& parent,
      std::optional<AgentEventSender> events) const = 0;
};

}  // namespace qavo::subagents
