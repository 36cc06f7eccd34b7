/*
 * Fills a delegated task from JSON, where a missing agent, description or prompt fails and the
 * other members keep their initial values.
 */
#include "subagents/task_runner.hpp"

namespace qavo::subagents {

json::Status read_json(json::In in, TaskParams& p) {
  return json::RecordReader(in, "struct TaskParams")
      .required("agent", p.agent)
      .required("description", p.description)
      .required("prompt", p.prompt)
      .defaulted("background", p.background)
      .optional("max_steps", p.max_steps)
      .defaulted("permissive", p.permissive)
      .read();
}

}  // namespace qavo::subagents
