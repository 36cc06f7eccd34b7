/*
 * Lets a model hand work to child agents as one task, as a batch run side by side, or as a team
 * with a lead, a worker and a reviewer. Each call goes the same way: the JSON arguments become a
 * record, the limits and names that can be checked early are checked, the shared TaskRunner does
 * the work, and its results become one text for the model. Malformed arguments end as an error of
 * the call, while a child that ran and failed ends as an output marked unsuccessful, so its text
 * still reaches the model. The schemas repeat the member names and defaults of the records, so the
 * two have to change together.
 */
#include "subagents/task_tools.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/ids/uuid.hpp"
#include "platform/json/read.hpp"
#include "subagents/member_executor.hpp"
#include "team/team_runner.hpp"
#include "tools/builtin/schema.hpp"

namespace qavo::subagents {
namespace {

using tools::ToolOutput;
using tools::builtin::object_schema;
using tools::builtin::schema_property;

// Shared by the descriptions of `task` and `parallel_task`. It goes in as a format argument, not
// as the format string, so braces added here would be printed as they are.
constexpr std::string_view kBuiltinAgents =
    "Built-in agents: explore (read-only codebase search), general (full access multi-step), plan "
    "(read-only planning). Custom agents from agent_dirs are also available.";

// Takes the property by value and hands back the extended copy, so a call can be nested straight
// into an assignment. The default only informs the model; the value really used for an absent
// member is the initializer in the record.
json::Value with_default(json::Value property, json::Value value) {
  property["default"] = std::move(value);
  return property;
}

// A failure as one message, "{what}: {cause}": the model is shown a failed
// call's outermost message only, and needs the cause to mend its call.
Error failure(std::string_view what, const std::string& cause) {
  // With "Invalid task parameters" as `what`, the model reads "Invalid task parameters: " followed
  // by the reader's own message.
  return Error(fmt::format("{}: {}", what, cause));
}

// The arguments as the record `T`; the reader's message under `what`.
template <class T>
Expected<T> read_args(const json::Value& args, std::string_view what) {
  // Nothing of a partly read record gets out: the caller holds either a complete `T` or an error
  // it can return as it stands.
  auto params = json::from_value<T>(args);
  if (!params) return std::unexpected(failure(what, params.error().to_string()));
  return std::move(*params);
}

// Each item is a full TaskParams, read by the same reader as the arguments of `task`, so a change
// to that record reaches both tools.
struct ParallelTaskParams {
  std::vector<TaskParams> tasks;
};
// Only the presence of `tasks` is demanded here. How many there may be is left to
// ParallelTaskTool::execute, which can then answer with a message of its own.
json::Status read_json(json::In in, ParallelTaskParams& p) {
  return json::RecordReader(in, "struct ParallelTaskParams").required("tasks", p.tasks).read();
}

}  // namespace

// ---- schemas ----

json::Value task_params_schema() {
  // The keys must stay equal to the names that read_json for TaskParams looks up, and the required
  // list at the end to the members it reads as required. A name changed on one side alone would
  // have the model send arguments that the reader refuses or does not find.
  json::Value properties = json::Value::object();
  properties["agent"] = schema_property("string",
                                        "Required. Canonical agent type to use (for example: explore, "
                                        "general, plan). Always provide this exact "
                                        "field name: 'agent'.");
  properties["description"] = schema_property(
      "string",
      "Required. Short task label for display and tracking. Always provide this exact field name: "
      "'description'.");
  properties["prompt"] = schema_property(
      "string",
      "Required. Detailed instruction for the delegated subagent. Always provide this exact field name: "
      "'prompt'.");
  properties["background"] = with_default(
      schema_property("boolean", "Optional. Run the task in the background. Default: false."), false);
  // No default is stated because absence has a meaning of its own: the runner then takes the limit
  // of the agent's definition, else 20.
  properties["max_steps"] = schema_property("integer", "Optional. Maximum number of steps for this task.");
  properties["permissive"] = with_default(
      schema_property("boolean", "Optional. Allow tool execution without confirmation. Default: false."),
      false);
  // The first example shows the smallest valid call, the second one that sets optional members
  // too.
  json::Value examples = json::Value::array();
  examples.push_back({{"agent", "explore"},
                      {"description", "Find Rust files"},
                      {"prompt", "Search the workspace for Rust files and summarize the layout."}});
  examples.push_back({{"agent", "general"},
                      {"description", "Investigate test failure"},
                      {"prompt", "Inspect the failing tests and explain the root cause."},
                      {"max_steps", 6},
                      {"permissive", true}});
  return object_schema(std::move(properties), {"agent", "description", "prompt"}, std::move(examples));
}

json::Value parallel_task_params_schema() {
  json::Value item_properties = json::Value::object();
  item_properties["agent"] = schema_property("string", "Required. Canonical agent type for this task.");
  item_properties["description"] =
      schema_property("string", "Required. Short task label for display and tracking.");
  item_properties["prompt"] =
      schema_property("string", "Required. Detailed instruction for the delegated subagent.");
  // The schema of one item, nested under `items` below. Closing it to additional properties tells
  // the model that these three names are all it should send for a task.
  json::Value item = json::Value::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  item["properties"] = std::move(item_properties);
  item["required"] = json::Value::array({"agent", "description", "prompt"});

  json::Value tasks = schema_property(
      "array",
      "List of tasks to execute in parallel. Each task runs as an independent subagent concurrently.");
  // Both bounds mirror checks in ParallelTaskTool::execute, and the upper one uses the same
  // constant, so the advertised and the enforced maximum cannot drift apart.
  tasks["minItems"] = 1;
  tasks["maxItems"] = ParallelTaskTool::kMaxTasks;
  tasks["items"] = std::move(item);
  json::Value properties = json::Value::object();
  properties["tasks"] = std::move(tasks);

  json::Value examples = json::Value::array();
  json::Value example_tasks = json::Value::array();
  example_tasks.push_back(
      {{"agent", "explore"}, {"description", "Find Rust files"}, {"prompt", "List Rust files under src/."}});
  example_tasks.push_back({{"agent", "explore"},
                           {"description", "Find tests"},
                           {"prompt", "List test files and summarize their purpose."}});
  examples.push_back({{"tasks", std::move(example_tasks)}});
  return object_schema(std::move(properties), {"tasks"}, std::move(examples));
}

// ---- task ----

TaskTool::TaskTool(std::shared_ptr<const TaskRunner> executor) : executor_(std::move(executor)) {}

std::string TaskTool::name() const { return "task"; }

std::string TaskTool::description() const {
  return fmt::format("Delegate a task to a specialized subagent. {}", kBuiltinAgents);
}

json::Value TaskTool::parameters() const { return task_params_schema(); }

// Runs the child in place, or only starts it when `background` is set. In place, an unknown agent
// type is the call's error, while a child that ran and failed gives its text with `succeeded`
// false.
rt::Task<Expected<ToolOutput>> TaskTool::execute(const json::Value& args,
                                                 const tools::ToolContext& ctx) const {
  auto params = read_args<TaskParams>(args, "Invalid task parameters");
  if (!params) co_return std::unexpected(std::move(params).error());
  if (params->background) {
    // Does not wait for the child: the output carries just the id under which the runner records
    // the run. A refusal, such as too many background tasks running, becomes an error output whose
    // message the model can act on.
    auto id = executor_->execute_background(std::move(*params), ctx, ctx.agent_event_tx);
    if (!id) co_return ToolOutput::error(id.error().to_string());
    co_return ToolOutput::success(fmt::format("Task started in background. Task ID: {}", *id));
  }
  // The runner borrows `ctx` until the task completes, which holds because the call is awaited
  // here.
  auto result = co_await executor_->execute(std::move(*params), ctx, ctx.agent_event_tx);
  if (!result) co_return std::unexpected(std::move(result).error());
  // Built as a success first to carry the text, then given the child's real outcome. A failed
  // child's output already reads "Task failed: " with the cause, so nothing is added.
  ToolOutput out = ToolOutput::success(std::move(result->output));
  out.succeeded = result->success;
  co_return out;
}

// ---- parallel_task ----

ParallelTaskTool::ParallelTaskTool(std::shared_ptr<const TaskRunner> executor)
    : executor_(std::move(executor)) {}

std::string ParallelTaskTool::name() const { return "parallel_task"; }

std::string ParallelTaskTool::description() const {
  return fmt::format(
      "Execute multiple subagent tasks in parallel. All tasks run concurrently and results are returned when "
      "all complete. {}",
      kBuiltinAgents);
}

json::Value ParallelTaskTool::parameters() const { return parallel_task_params_schema(); }

// Checks the batch size before any child starts, so a refused call has no side effects, then waits
// for the whole batch and joins the results into one text.
rt::Task<Expected<ToolOutput>> ParallelTaskTool::execute(const json::Value& args,
                                                         const tools::ToolContext& ctx) const {
  auto params = read_args<ParallelTaskParams>(args, "Invalid parallel task parameters");
  if (!params) co_return std::unexpected(std::move(params).error());
  // Checked again although the schema states the bounds, since arguments need not have been held
  // to it before they get here.
  if (params->tasks.empty()) co_return ToolOutput::error("No tasks provided");
  if (params->tasks.size() > ParallelTaskTool::kMaxTasks)
    co_return ToolOutput::error(fmt::format("parallel_task runs at most {} tasks per call; {} were given",
                                            ParallelTaskTool::kMaxTasks, params->tasks.size()));
  // Taken before the tasks are moved into the runner, because the vector must not be relied on
  // afterwards.
  const std::size_t count = params->tasks.size();
  std::vector<TaskResult> results =
      co_await executor_->execute_parallel(std::move(params->tasks), ctx, ctx.agent_event_tx);
  std::string text = fmt::format("Executed {} tasks in parallel:\n\n", count);
  bool all_succeeded = true;
  // Results come in input order, so the index is enough to number them: the first of a batch, an
  // `explore` task that succeeded, is headed "--- Task 1 (explore) [OK] ---". One failure among
  // three leaves `all_succeeded` false, whatever the later ones give.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const TaskResult& r = results[i];
    all_succeeded = all_succeeded && r.success;
    text += fmt::format("--- Task {} ({}) {} ---\n{}\n\n", i + 1, r.agent, r.success ? "[OK]" : "[ERR]",
                        r.output);
  }
  // A failed child is a failure of the call, so the model does not take
  // the batch as done; every child's block is there either way.
  ToolOutput out = ToolOutput::success(std::move(text));
  out.succeeded = all_succeeded;
  co_return out;
}

// ---- run_team ----

namespace {

// The initializers are the real defaults: a member left out of the arguments keeps "general". They
// have to agree with the default that run_team_params_schema advertises.
struct RunTeamParams {
  std::string goal;
  std::string lead_agent = "general";
  std::string worker_agent = "general";
  std::string reviewer_agent = "general";
  std::optional<std::uint64_t> max_steps;
};
json::Status read_json(json::In in, RunTeamParams& p) {
  return json::RecordReader(in, "struct RunTeamParams")
      .required("goal", p.goal)
      .defaulted("lead_agent", p.lead_agent)
      .defaulted("worker_agent", p.worker_agent)
      .defaulted("reviewer_agent", p.reviewer_agent)
      .optional("max_steps", p.max_steps)
      .read();
}

// Two tasks done and one rejected after three rounds open with "Done: 2, Rejected: 1, Rounds: 3".
// Finished tasks follow with their results, then the rejected ones by description alone; a
// finished task without a result still gets its block, with a placeholder.
std::string run_team_summary(const team::TeamRunResult& result) {
  std::string text = fmt::format("Team run complete. Done: {}, Rejected: {}, Rounds: {}\n\n",
                                 result.done_tasks.size(), result.rejected_tasks.size(), result.rounds);
  for (const auto& task : result.done_tasks)
    text += fmt::format("[DONE] {}\n  Result: {}\n\n", task.description, task.result.value_or("(no result)"));
  for (const auto& task : result.rejected_tasks) text += fmt::format("[REJECTED] {}\n\n", task.description);
  return text;
}

}  // namespace

json::Value run_team_params_schema() {
  // The three roles differ only in the word put into the text, so one builder keeps their type and
  // default alike.
  auto agent = [](std::string_view member) {
    return with_default(
        schema_property("string",
                        fmt::format("Optional. Agent type for the {} member. Default: general.", member)),
        "general");
  };
  json::Value properties = json::Value::object();
  properties["goal"] = schema_property("string",
                                       "Required. Goal for the team to accomplish. The Lead decomposes it "
                                       "into tasks, Workers execute them, and "
                                       "the Reviewer approves results.");
  properties["lead_agent"] = agent("Lead");
  properties["worker_agent"] = agent("Worker");
  properties["reviewer_agent"] = agent("Reviewer");
  properties["max_steps"] = schema_property("integer", "Optional. Maximum steps per team member agent.");
  json::Value examples = json::Value::array();
  examples.push_back({{"goal", "Fix the failing integration test and explain the root cause."},
                      {"lead_agent", "general"},
                      {"worker_agent", "explore"},
                      {"reviewer_agent", "general"},
                      {"max_steps", 6}});
  return object_schema(std::move(properties), {"goal"}, std::move(examples));
}

RunTeamTool::RunTeamTool(std::shared_ptr<const TaskRunner> executor) : executor_(std::move(executor)) {}

std::string RunTeamTool::name() const { return "run_team"; }

std::string RunTeamTool::description() const {
  return "Run a complex goal through a Lead\u2192Worker\u2192Reviewer team. The Lead decomposes the goal "
         "into "
         "tasks, Workers execute them concurrently, and the Reviewer approves or rejects results (with "
         "rejected "
         "tasks retried). Use when: the goal has an unknown number of subtasks, results need quality "
         "verification, or tasks may need retry with feedback.";
}

json::Value RunTeamTool::parameters() const { return run_team_params_schema(); }

// Puts a team together for this one call: checks the agent types, adds the members, binds an
// executor to each, then runs rounds until the runner is done. The binding has to come before the
// run, as the members do their work through what is bound to them.
rt::Task<Expected<ToolOutput>> RunTeamTool::execute(const json::Value& args,
                                                    const tools::ToolContext& ctx) const {
  auto params = read_args<RunTeamParams>(args, "Invalid run_team parameters");
  if (!params) co_return std::unexpected(std::move(params).error());
  // An unknown type fails the call before any member runs, as `task` fails.
  for (const std::string* agent_type : {&params->lead_agent, &params->worker_agent, &params->reviewer_agent})
    if (!executor_->has_agent(*agent_type))
      co_return std::unexpected(Error(fmt::format("Unknown agent type: '{}'", *agent_type)));
  // The fresh UUID gives each call a team id of its own. The member ids added below are the ones
  // used again in `bindings`, so a renamed member has to be changed in both places.
  team::AgentTeam members("team-" + ids::uuid_v4(), team::TeamConfig{});
  members.add_member("lead", team::TeamRole::Lead);
  members.add_member("worker", team::TeamRole::Worker);
  members.add_member("reviewer", team::TeamRole::Reviewer);
  team::TeamRunner runner(std::move(members));
  // Points into `params`, which lives in the coroutine's frame until the call ends; the names must
  // not be moved out before the loop has read them.
  const std::pair<const char*, const std::string*> bindings[] = {{"lead", &params->lead_agent},
                                                                 {"worker", &params->worker_agent},
                                                                 {"reviewer", &params->reviewer_agent}};
  for (const auto& [id, agent_type] : bindings) {
    // Every role gets its own executor over the same TaskRunner, and `max_steps` limits each
    // member's runs, not the team as a whole.
    auto member = std::make_shared<MemberExecutor>(executor_, *agent_type, params->max_steps, ctx);
    if (auto bound = runner.bind_session(id, std::move(member)); !bound)
      co_return std::unexpected(
          failure(fmt::format("Failed to bind {} session", id), bound.error().to_string()));
  }
  // An error here means that the run itself broke off. Rejected tasks are part of a normal result:
  // the call still succeeds, and the summary names them.
  auto result = co_await runner.run_until_done(params->goal);
  if (!result) co_return std::unexpected(failure("Team run failed", result.error().to_string()));
  co_return ToolOutput::success(run_team_summary(*result));
}

}  // namespace qavo::subagents
