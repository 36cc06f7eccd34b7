#pragma once
// The Python class Agent: the entry of the module. Agent.create builds a core
// Agent from a configuration file or inline HCL; session and resume_session
// open Sessions on it.
#include "lib/py/python.hpp"

namespace binding::agent {

// The type, built on first use (nullptr with the error set on failure).
PyTypeObject* agent_type();

}  // namespace binding::agent
