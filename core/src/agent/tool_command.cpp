#include "agent/tool_command.hpp"

#include <utility>

#include <fmt/core.h>

#include "agent/skill_gate.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::agent {
namespace {

// Name and images stay behind: the dispatch knows the name, and images do
// not cross the queue.
json::Value answer_of(const tools::ToolResult& result) {
  json::Value answer = json::Value::object();
  answer["output"] = result.output;
  answer["exit_code"] = result.exit_code;
  answer["metadata"] = result.metadata ? *result.metadata : json::Value();
  return answer;
}

}  // namespace

ToolCommand::ToolCommand(std::string tool_name_in, json::Value args_in,
                         std::shared_ptr<tools::ToolExecutor> tool_executor_in, tools::ToolContext context_in,
                         std::shared_ptr<skills::SkillRegistry> skill_registry_in)
    : tool_name(std::move(tool_name_in)),
      args(std::move(args_in)),
      tool_executor(std::move(tool_executor_in)),
      context(std::move(context_in)),
      skill_registry(std::move(skill_registry_in)) {}

rt::Task<Expected<json::Value>> ToolCommand::execute() {
  started_->store(true, std::memory_order_release);
  // The queue may run a command that the loop's own gate saw under other
  // skills, so it asks again.
  if (!skill_gate_admits(skill_registry.get(), tool_name))
    co_return std::unexpected(
        Error(fmt::format("Tool '{}' is not allowed by any active skill. Active skills restrict tools to "
                          "their allowed-tools lists.",
                          tool_name)));
  auto result = co_await tool_executor->execute_with_context(tool_name, args, context);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return answer_of(*result);
}

std::string ToolCommand::command_type() const { return tool_name; }

json::Value ToolCommand::payload() const { return args; }

bool ToolCommand::retryable() const { return !protocol::call_changes_state(tool_name, args); }

}  // namespace qavo::agent
