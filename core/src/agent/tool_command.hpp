#pragma once
// ToolCommand: one admitted tool call as a command of the session's lane
// queue. It owns copies of the call and shares the executor and the skill
// registry, so it may outlive the run that submitted it. Its answer is the
// object {"output": text, "exit_code": integer, "metadata": value or null}.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "session_lane_queue/session_command.hpp"
#include "skills/skill_registry.hpp"
#include "tools/executor.hpp"
#include "tools/tool_context.hpp"

namespace qavo::agent {

class ToolCommand final : public session_lane_queue::SessionCommand {
 public:
  ToolCommand(std::string tool_name, json::Value args, std::shared_ptr<tools::ToolExecutor> tool_executor,
              tools::ToolContext context, std::shared_ptr<skills::SkillRegistry> skill_registry);

  // The skill gate, then the executor without a time limit of its own.
  rt::Task<Expected<json::Value>> execute() override;
  // The tool name.
  std::string command_type() const override;
  // A copy of the arguments.
  json::Value payload() const override;
  // Only a call that cannot change state (protocol::call_changes_state) is
  // tried again after a failed attempt.
  bool retryable() const override;
  // Cancelled by the submitting run when it stops waiting for the answer.
  std::optional<rt::CancellationToken> withdrawal() const override { return withdrawal_token; }

  // Set once execute has begun; shared so that the submitter can still read
  // it after the queue has dropped the command.
  std::shared_ptr<const std::atomic<bool>> started() const { return started_; }

  std::string tool_name;
  json::Value args;
  std::shared_ptr<tools::ToolExecutor> tool_executor;
  tools::ToolContext context;
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // absent: no gate
  rt::CancellationToken withdrawal_token;

 private:
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qavo::agent
