/*
 * Keeps the steps of a plan and works out from their statuses which can run next, how far the plan
 * is and whether it is stuck. Readiness, counts and progress are computed anew on each call, so a
 * change made by mark_status shows at once; only estimated_steps is stored, and add_step refreshes
 * it. The JSON functions at the end fix the key names.
 */
#include "planning/plan.hpp"

#include <algorithm>
#include <utility>

#include "platform/ids/clock.hpp"
#include "platform/json/write.hpp"

namespace qavo::planning {

ExecutionPlan ExecutionPlan::create(std::string goal, Complexity complexity) {
  ExecutionPlan plan;
  plan.goal = std::move(goal);
  plan.complexity = complexity;
  return plan;
}

void ExecutionPlan::add_step(Task step) {
  steps.push_back(std::move(step));
  estimated_steps = steps.size();
}

std::optional<std::size_t> ExecutionPlan::position_of(std::string_view id) const {
  const auto it = std::ranges::find(steps, id, &Task::id);
  if (it == steps.end()) return std::nullopt;
  return static_cast<std::size_t>(it - steps.begin());
}

void ExecutionPlan::mark_status(std::string_view id, TaskStatus status) {
  if (auto at = position_of(id)) steps[*at].status = status;
}

std::vector<std::size_t> ExecutionPlan::ready_positions() const {
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].status != TaskStatus::Pending) continue;
    const bool met = std::ranges::all_of(steps[i].dependencies, [this](const std::string& dep) {
      const auto at = position_of(dep);
      // Only Completed meets a dependency: a step waiting on one that was skipped, failed or
      // cancelled stays pending. A step without dependencies passes, as all_of is true for an
      // empty list.
      return at && steps[*at].status == TaskStatus::Completed;
    });
    if (met) ready.push_back(i);
  }
  return ready;
}

// The pointers lead into `steps`, so adding a step may leave them dangling.
std::vector<const Task*> ExecutionPlan::get_ready_steps() const {
  std::vector<const Task*> ready;
  for (std::size_t i : ready_positions()) ready.push_back(&steps[i]);
  return ready;
}

std::size_t ExecutionPlan::pending_count() const {
  return static_cast<std::size_t>(std::ranges::count(steps, TaskStatus::Pending, &Task::status));
}

// Steps in progress are not considered: with one running and another waiting on it this is already
// true, and it may turn false when the first completes.
bool ExecutionPlan::has_deadlock() const { return pending_count() > 0 && ready_positions().empty(); }

void ExecutionPlan::add_required_tool(std::string name) {
  if (std::ranges::find(required_tools, name) == required_tools.end())
    required_tools.push_back(std::move(name));
}

std::size_t ExecutionPlan::completed_count() const {
  return static_cast<std::size_t>(std::ranges::count(steps, TaskStatus::Completed, &Task::status));
}

float ExecutionPlan::progress() const {
  if (steps.empty()) return 0.0f;
  // Every step counts in the divisor, skipped and failed ones too: one completed and one skipped
  // out of four gives 0.25.
  return static_cast<float>(completed_count()) / static_cast<float>(steps.size());
}

AgentGoal AgentGoal::create(std::string description) {
  AgentGoal goal;
  goal.description = std::move(description);
  goal.created_at = static_cast<std::int64_t>(ids::unix_seconds());
  return goal;
}

void to_json(json::Ordered& j, const Task& t) {
  json::ObjectWriter(j)
      .field("id", t.id)
      .field("content", t.content)
      .field("status", t.status)
      .field("priority", t.priority)
      .field_if_present("tool", t.tool)
      .field_if_nonempty("dependencies", t.dependencies)
      .field_if_present("success_criteria", t.success_criteria);
}

json::Status read_json(json::In in, Task& t) {
  return json::RecordReader(in, "struct Task")
      .required("id", t.id)
      .required({"content", "description"}, t.content)
      .required("status", t.status)
      .defaulted("priority", t.priority)
      .optional("tool", t.tool)
      .defaulted("dependencies", t.dependencies)
      .optional("success_criteria", t.success_criteria)
      .read();
}

void to_json(json::Ordered& j, const ExecutionPlan& p) {
  json::ObjectWriter(j)
      .field("goal", p.goal)
      .field("steps", p.steps)
      .field("complexity", p.complexity)
      .field("required_tools", p.required_tools)
      .field("estimated_steps", p.estimated_steps);
}

void to_json(json::Ordered& j, const AgentGoal& g) {
  json::ObjectWriter(j)
      .field("description", g.description)
      .field("success_criteria", g.success_criteria)
      .field("progress", json::shortest_double(g.progress))
      .field("achieved", g.achieved)
      .field("created_at", g.created_at)
      .field("achieved_at", g.achieved_at);
}

}  // namespace qavo::planning
