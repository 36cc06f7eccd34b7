#pragma once
// The delegation tools of one session: one TaskExecutor shared by `task` and
// `parallel_task`, registered as built-ins (so no tool server or plugin can
// shadow them); its children are offered the tool-server tools of `registry`. Returned so that the wiring can
// hand it what children inherit once the session's run settings exist (TaskExecutor::inherit).
#include <memory>
#include <string>

#include "llm/client.hpp"
#include "mcp/manager.hpp"
#include "subagents/agent_registry.hpp"
#include "subagents/task_executor.hpp"
#include "tools/registry.hpp"

namespace qavo::subagents {

std::shared_ptr<TaskExecutor> register_task_with_mcp(const std::shared_ptr<tools::ToolRegistry>& registry,
                                                     std::shared_ptr<llm::LlmClient> llm_client,
                                                     std::shared_ptr<AgentRegistry> agent_registry,
                                                     std::string workspace,
                                                     std::shared_ptr<mcp::McpManager> mcp_manager);

}  // namespace qavo::subagents
