#pragma once
// The Python class Session: one conversation on a workspace, wrapping a
// shared core AgentSession. Sessions come only from Agent's opening methods.
#include <memory>

#include "lib/py/python.hpp"

namespace qavo::api {
class AgentSession;
}

namespace binding::session {

// The type, built on first use (nullptr with the error set on failure).
PyTypeObject* session_type();

// A new Session over `session`; nullptr with the error set. Needs the GIL.
PyObject* make_session(std::shared_ptr<qavo::api::AgentSession> session);

}  // namespace binding::session
