#pragma once
// The Python class Agent: the entry of the module. Agent.create builds a core
// Agent from a configuration file or inline HCL; session and resume_session
// open Sessions on it.
#include <memory>
#include <string_view>

#include "lib/py/python.hpp"

namespace qavo::api {
class Agent;
}

namespace binding::agent {

// The type, built on first use (nullptr with the error set on failure).
PyTypeObject* agent_type();
// The core Agent of a Python Agent (a new share); null when `obj` is of
// another class. Needs the GIL.
std::shared_ptr<qavo::api::Agent> core_agent(PyObject* obj);

// The core agent behind a Python Agent; null with the argument's TypeError
// raised for any other object.
std::shared_ptr<qavo::api::Agent> core_agent(PyObject* obj, std::string_view argument);

}  // namespace binding::agent
