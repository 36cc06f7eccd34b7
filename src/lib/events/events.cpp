// Placeholder bodies: the classes are being built; every maker raises the
// internal failure until then.
#include "events/events.hpp"

#include "api/agent_session.hpp"
#include "protocol/agent_event.hpp"
#include "py/raise.hpp"

namespace binding::events {
namespace {
// Answers calls for event and result classes with a raised error instead of an object. The type
// getters go through no_type, while the makers and builtin_skills return what not_built returns;
// none of them reads its arguments.
PyObject* not_built() { return py::raise_internal("events classes are not built yet"); }
// Calls not_built for its effect alone: the getters promise nullptr together with a set error, and
// a bare nullptr would leave the caller with a failure that has no exception behind it.
PyTypeObject* no_type() {
  not_built();
  return nullptr;
}
}  // namespace

PyTypeObject* agent_result_type() { return no_type(); }
PyTypeObject* agent_event_type() { return no_type(); }
PyTypeObject* tool_result_type() { return no_type(); }
PyTypeObject* btw_result_type() { return no_type(); }
PyTypeObject* event_stream_type() { return no_type(); }
PyTypeObject* skill_info_type() { return no_type(); }
PyTypeObject* event_type_type() { return no_type(); }
PyTypeObject* blocking_recv_type() { return no_type(); }

PyObject* make_agent_result(const qavo::agent::AgentResult&) { return not_built(); }
PyObject* make_tool_result(const qavo::tools::ToolResult&) { return not_built(); }
PyObject* make_tool_result(const qavo::api::ToolCallResult&) { return not_built(); }
PyObject* make_btw_result(const qavo::api::BtwResult&) { return not_built(); }
PyObject* make_agent_event(qavo::protocol::AgentEvent) { return not_built(); }
PyObject* make_event_stream(qavo::api::StreamHandle) { return not_built(); }
PyObject* make_skill_info(const qavo::skills::Skill&) { return not_built(); }
PyObject* builtin_skills() { return not_built(); }
// Leaves the table as it was and raises nothing.
void add_functions(py::Functions&) {}

}  // namespace binding::events
