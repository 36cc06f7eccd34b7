/*
 * Builds one TaskExecutor, points it at the session's registry and puts the delegation tools made
 * from it into that same registry. Children look the registry up when they are built, so tools
 * added to it later can still reach them.
 */
#include "subagents/register.hpp"

#include "subagents/task_tools.hpp"

namespace qavo::subagents {

std::shared_ptr<TaskExecutor> register_task_with_mcp(const std::shared_ptr<tools::ToolRegistry>& registry,
                                                     std::shared_ptr<llm::LlmClient> llm_client,
                                                     std::shared_ptr<AgentRegistry> agent_registry,
                                                     std::string workspace,
                                                     std::shared_ptr<mcp::McpManager> mcp_manager) {
  auto executor = std::make_shared<TaskExecutor>(std::move(workspace), std::move(agent_registry),
                                                 std::move(llm_client), std::move(mcp_manager));
  // Passed on as a weak_ptr, so the executor does not keep alive the registry its own tools go
  // into.
  executor->offer_tools_of(registry);
  registry->register_builtins({std::make_shared<TaskTool>(executor),
                               std::make_shared<ParallelTaskTool>(executor),
                               std::make_shared<RunTeamTool>(executor)});
  return executor;
}

}  // namespace qavo::subagents
