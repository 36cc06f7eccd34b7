#pragma once
// The classes through which results and events leave the core: AgentResult,
// AgentEvent, ToolResult, BtwResult, EventStream (with the unexported
// BlockingRecv behind its async iteration), SkillInfo and EventType, and the
// module function builtin_skills(). None of them can be constructed from
// Python; the makers below build them from core values. Every function here
// needs the GIL; the makers return a new reference, or nullptr with the error
// set.
#include <functional>
#include <memory>

#include "lib/py/python.hpp"

namespace py {
class Functions;
}

namespace qavo::agent {
struct AgentResult;
}
namespace qavo::api {
struct BtwResult;
struct StreamHandle;
struct ToolCallResult;
}  // namespace qavo::api
namespace qavo::protocol {
struct AgentEvent;
}
namespace qavo::tools {
struct ToolResult;
}
namespace qavo::skills {
struct Skill;
}

namespace binding::events {

// The types, built on first use (nullptr with the error set on failure).
PyTypeObject* agent_result_type();
PyTypeObject* agent_event_type();
PyTypeObject* tool_result_type();
PyTypeObject* btw_result_type();
PyTypeObject* event_stream_type();
PyTypeObject* skill_info_type();
PyTypeObject* event_type_type();     // the class EventType
PyTypeObject* blocking_recv_type();  // not registered in the module

// AgentResult of a run; its message history is not kept (its text is
// moved out of `result`).
PyObject* make_agent_result(qavo::agent::AgentResult&& result);
// ToolResult of a direct tool call; metadata and images are not kept.
PyObject* make_tool_result(const qavo::tools::ToolResult& result);
PyObject* make_tool_result(const qavo::api::ToolCallResult& result);
PyObject* make_btw_result(const qavo::api::BtwResult& result);
// The Python AgentEvent of one core event (the strings are moved out).
PyObject* make_agent_event(qavo::protocol::AgentEvent event);
// An EventStream over a streamed run: it owns the run's receiver (dropping
// the last stream reference closes the channel for the run) and the run's
// task handle (detached when the stream goes; the run ends by itself), and
// keeps `owner` (the session's host hold) while it lives. `cancel` ends the
// run when Ctrl-C interrupts a `for` over the stream (empty: the run's task
// is aborted).
PyObject* make_event_stream(qavo::api::StreamHandle handle, std::shared_ptr<const void> owner = nullptr,
                            std::function<void()> cancel = {});
// A SkillInfo of one skill: its name, description and kind text.
PyObject* make_skill_info(const qavo::skills::Skill& skill);

// builtin_skills(): a list of SkillInfo for the core's built-in skills.
PyObject* builtin_skills();
// Adds builtin_skills to the module's functions.
void add_functions(py::Functions& fns);

}  // namespace binding::events
