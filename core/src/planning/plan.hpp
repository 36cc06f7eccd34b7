#pragma once
// The plan and goal records: a plan of steps that depend on one another,
// each step's status and priority, the plan's complexity class, and a
// tracked goal. Task (also the unit of a session's task list), TaskStatus and
// TaskPriority are read back from JSON; plans and goals are only written.
#include <array>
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

// Written with all five keys.
struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;  // in plan order
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;
  std::uint64_t estimated_steps = 0;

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

  friend bool operator==(const AgentGoal&, const AgentGoal&) = default;
};

void to_json(json::Ordered& j, const Task& t);
// "content" may also be given as "description" (both at once is a duplicate).
json::Status read_json(json::In in, Task& t);
void to_json(json::Ordered& j, const ExecutionPlan& p);
void to_json(json::Ordered& j, const AgentGoal& g);

}  // namespace qavo::planning
