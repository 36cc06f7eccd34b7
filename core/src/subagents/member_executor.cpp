#include "subagents/member_executor.hpp"

namespace qavo::subagents {

MemberExecutor::MemberExecutor(std::shared_ptr<const TaskRunner> executor, std::string agent_type,
                               std::optional<std::uint64_t> max_steps, tools::ToolContext parent)
    : executor_(std::move(executor)),
      agent_type_(std::move(agent_type)),
      max_steps_(max_steps),
      parent_(std::move(parent)) {
  // The call that made the member has its own live output; the member's
  // children report through events only.
  parent_.stream_tx.reset();
}

rt::Task<Result<std::string>> MemberExecutor::execute(std::string prompt) {
  TaskParams params{.agent = agent_type_,
                    .description = "team-member",
                    .prompt = std::move(prompt),
                    .background = false,
                    .max_steps = max_steps_,
                    .permissive = true};
  auto result = co_await executor_->execute(std::move(params), parent_, parent_.agent_event_tx);
  if (!result) co_return std::unexpected(CodeError(std::move(result).error()));
  // A failed child run answers with its "Task failed: {}" text.
  co_return std::move(result->output);
}

}  // namespace qavo::subagents
