#pragma once
// The record behind a Python Session, shared by the files that add the
// class's methods (session.cpp and the groups registered from it).
#include <memory>
#include <utility>

#include "lib/py/class_def.hpp"

namespace qavo::api {
class AgentSession;
}

namespace binding::session {

// The host's hold on a session, shared by the Python Session and each of its
// event streams: once the host holds none of them, nothing can see the
// session's work any more, and its runs and tools' processes are ended.
struct HostHold {
  explicit HostHold(std::shared_ptr<qavo::api::AgentSession> s) : session(std::move(s)) {}
  HostHold(const HostHold&) = delete;
  HostHold& operator=(const HostHold&) = delete;
  ~HostHold();  // AgentSession::close

  const std::shared_ptr<qavo::api::AgentSession> session;
};

struct PySession {
  PySession(std::shared_ptr<qavo::api::AgentSession> s, std::shared_ptr<const HostHold> h)
      : session(std::move(s)), hold(std::move(h)) {}
  PySession(PySession&&) = default;
  PySession& operator=(PySession&&) = delete;
  // With the GIL, as the interpreter deallocates: the last reference takes
  // the whole core session down, which need not hold up other threads.
  ~PySession();

  std::shared_ptr<qavo::api::AgentSession> session;
  std::shared_ptr<const HostHold> hold;  // never null but once moved from
};

// The lane-queue methods (queue_methods.cpp), added to the class definition.
py::ClassDef<PySession> add_queue_methods(py::ClassDef<PySession> def);

// The live tool-server methods (mcp_methods.cpp).
py::ClassDef<PySession> add_mcp_methods(py::ClassDef<PySession> def);
// The agent-definition method (agent_methods.cpp).
py::ClassDef<PySession> add_agent_methods(py::ClassDef<PySession> def);
// The slash-command and scheduled-prompt methods (command_methods.cpp).
py::ClassDef<PySession> add_command_methods(py::ClassDef<PySession> def);
// The memory methods and the has_memory property (memory_methods.cpp).
py::ClassDef<PySession> add_memory_methods(py::ClassDef<PySession> def);

// Session.run_team (team_methods.cpp).
PyObject* run_team(PySession& self, const py::Args& a);

}  // namespace binding::session
