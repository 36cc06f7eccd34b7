#pragma once
// The record behind a Python Session, shared by the files that add the
// class's methods (session.cpp and the groups registered from it).
#include <memory>

#include "py/class_def.hpp"

namespace qavo::api {
class AgentSession;
}

namespace binding::session {

struct PySession {
  std::shared_ptr<qavo::api::AgentSession> session;
};

// The lane-queue methods (queue_methods.cpp), added to the class definition.
py::ClassDef<PySession> add_queue_methods(py::ClassDef<PySession> def);

// The memory methods and the has_memory property (memory_methods.cpp).
py::ClassDef<PySession> add_memory_methods(py::ClassDef<PySession> def);

}  // namespace binding::session
