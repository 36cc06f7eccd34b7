#pragma once
// The orchestration classes: Orchestrator, SubAgentConfig, AgentSlot,
// SubAgentHandle, SubAgentEventStream, SubAgentInfo and SubAgentActivity
// (with the unexported SubAgentRecv behind async iteration). Every function
// here needs the GIL.
#include "lib/py/python.hpp"

namespace binding::orchestrator {

// The types, built on first use (nullptr with the error set on failure).
PyTypeObject* orchestrator_type();
PyTypeObject* subagent_config_type();
PyTypeObject* agent_slot_type();
PyTypeObject* subagent_handle_type();
PyTypeObject* subagent_event_stream_type();
PyTypeObject* subagent_info_type();
PyTypeObject* subagent_activity_type();

}  // namespace binding::orchestrator
