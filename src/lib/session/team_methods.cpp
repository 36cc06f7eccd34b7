// Session.run_team: a typed call of the session's run_team tool.
#include <cstdint>
#include <optional>
#include <string>

#include "api/agent_session.hpp"
#include "api/session_tools.hpp"
#include "lib/events/events.hpp"
#include "lib/py/blocking.hpp"
#include "lib/session/py_session.hpp"
#include "platform/json/value.hpp"

namespace binding::session {

// Turns a Python call into one run_team tool call: the arguments become a JSON object,
// call_blocking_result runs the tool, and its result is wrapped as a Python object. A failed read
// or call returns nullptr.
PyObject* run_team(PySession& self, const py::Args& a) {
  std::string goal, lead = "general", worker = "general", reviewer = "general";
  std::optional<std::uint64_t> max_steps;
  if (!a.get(0, goal) || !a.get(1, lead) || !a.get(2, worker) || !a.get(3, reviewer) || !a.get(4, max_steps))
    return nullptr;
  qavo::json::Value args = {
      {"goal", goal}, {"lead_agent", lead}, {"worker_agent", worker}, {"reviewer_agent", reviewer}};
  // Without max_steps the key is left out, not sent as null.
  if (max_steps) args["max_steps"] = *max_steps;
  auto result =
      py::call_blocking_result("run_team failed: ", [s = self.session, args = std::move(args)]() mutable {
        // Moving args out needs the mutable lambda and makes it good for one call.
        return s->tools().call("run_team", std::move(args));
      });
  if (!result) return nullptr;
  return events::make_tool_result(*result);
}

}  // namespace binding::session
