#pragma once
// Session wiring: one AgentSession from an agent, a workspace, a model client
// and the options, built in a fixed order because later parts capture earlier
// ones (the run settings capture the tool definitions, the tool context the
// event sender). Never fails: a part that cannot be made is logged and left out.
#include <memory>
#include <string>
#include <vector>

#include "api/agent_session.hpp"
#include "api/session_options.hpp"
#include "llm/client.hpp"

namespace qavo::api {

class Agent;

std::shared_ptr<AgentSession> wire_session(const Agent& agent, std::string workspace,
                                           std::shared_ptr<llm::LlmClient> llm_client,
                                           const SessionOptions& options,
                                           std::vector<std::string> own_servers = {});

}  // namespace qavo::api
