#include "planning/plan.hpp"

namespace qavo::planning {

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
      .field("progress", g.progress)
      .field("achieved", g.achieved)
      .field("created_at", g.created_at)
      .field("achieved_at", g.achieved_at);
}

}  // namespace qavo::planning
