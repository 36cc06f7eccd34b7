#pragma once
// The plan and goal records: a plan of steps that depend on one another,
// each step's status and priority, the plan's complexity class, and a
// tracked goal. Task (also the unit of a session's task list), TaskStatus and
// TaskPriority are read back from JSON; plans and goals are only written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"

namespace qavo::planning {

enum class TaskStatus { Pending, InProgress, Completed, Failed, Skipped, Cancelled };
// The JSON form, which is also the display text.
constexpr std::array<std::string_view, 6> json_names(TaskStatus) {
  return {"pending", "in_progress", "completed", "failed", "skipped", "cancelled"};
}

enum class TaskPriority { High, Medium, Low };
constexpr std::array<std::string_view, 3> json_names(TaskPriority) { return {"high", "medium", "low"}; }

// In increasing order; written as the class names themselves.
enum class Complexity { Simple, Medium, Complex, VeryComplex };
constexpr std::array<std::string_view, 4> json_names(Complexity) {
  return {"Simple", "Medium", "Complex", "VeryComplex"};
}

// One step of a plan or one tracked task. Written with "id", "content",
// "status" and "priority" always, "tool", "dependencies" and
// "success_criteria" only when they carry something.
struct Task {
  std::string id;
  std::string content;
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;  // ids of steps that must complete first
  std::optional<std::string> success_criteria;

  friend bool operator==(const Task&, const Task&) = default;
};

// Written with all five keys. Steps are named by id, and every lookup by id
// takes the first step in plan order that has it; ids are not checked for
// uniqueness, so whoever runs a plan tracks its steps by position.
struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;  // in plan order
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;
  std::uint64_t estimated_steps = 0;

  // A plan without steps or required tools.
  static ExecutionPlan create(std::string goal, Complexity complexity);

  // Appends the step; estimated_steps becomes the number of steps.
  void add_step(Task step);
  // Sets the status of the first step with this id; an unknown id changes nothing.
  void mark_status(std::string_view id, TaskStatus status);
  // The pending steps whose every dependency names a completed step, in plan
  // order; a dependency on an id that no step has is never met.
  std::vector<const Task*> get_ready_steps() const;
  // The same as positions into `steps`.
  std::vector<std::size_t> ready_positions() const;
  // Pending steps remain and none of them is ready.
  bool has_deadlock() const;
  std::size_t pending_count() const;
  // Appends the name unless an equal one (case-sensitive) is there.
  void add_required_tool(std::string name);
  // Completed steps over all steps in 32-bit floating point; 0 without steps.
  float progress() const;
  std::size_t completed_count() const;
  // The position of the first step with this id.
  std::optional<std::size_t> position_of(std::string_view id) const;

  friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;
};

// Written with all six keys; `achieved_at` as null while none.
struct AgentGoal {
  std::string description;
  std::vector<std::string> success_criteria;
  float progress = 0.0f;  // 0 to 1
  bool achieved = false;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::int64_t> achieved_at;

  // A goal made now, without criteria, not achieved.
  static AgentGoal create(std::string description);

  friend bool operator==(const AgentGoal&, const AgentGoal&) = default;
};

void to_json(json::Ordered& j, const Task& t);
// "content" may also be given as "description" (both at once is a duplicate).
json::Status read_json(json::In in, Task& t);
void to_json(json::Ordered& j, const ExecutionPlan& p);
void to_json(json::Ordered& j, const AgentGoal& g);

}  // namespace qavo::planning
