// Running one admitted tool call: through the session's lane queue or
// directly through the tool executor under the tool time limit.
#include <chrono>

#include <fmt/core.h>

#include "agent/loop.hpp"
#include "platform/runtime/race.hpp"

namespace qavo::agent {

rt::Task<Expected<tools::ToolResult>> AgentLoop::execute_tool_queued_or_direct(
    const std::string& tool_name, const json::Value& args, const tools::ToolContext& ctx) const {
  co_return co_await execute_tool_timed(tool_name, args, ctx);
}

rt::Task<Expected<tools::ToolResult>> AgentLoop::execute_tool_timed(const std::string& tool_name,
                                                                    const json::Value& args,
                                                                    const tools::ToolContext& ctx) const {
  if (!config.tool_timeout_ms) co_return co_await tool_executor->execute_with_context(tool_name, args, ctx);
  const std::uint64_t limit_ms = *config.tool_timeout_ms;
  auto outcome = co_await rt::timeout(std::chrono::milliseconds(limit_ms),
                                      tool_executor->execute_with_context(tool_name, args, ctx));
  if (!outcome)
    co_return std::unexpected(Error(fmt::format("Tool '{}' timed out after {}ms", tool_name, limit_ms)));
  co_return std::move(*outcome);
}

}  // namespace qavo::agent
