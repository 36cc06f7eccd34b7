#pragma once
// The record behind a Python Session, for the files that add its methods.
#include <memory>

#include "api/agent_session.hpp"

namespace binding::session {

struct PySession {
  std::shared_ptr<qavo::api::AgentSession> session;
};

}  // namespace binding::session
