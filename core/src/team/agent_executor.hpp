#pragma once
// AgentExecutor: what a team member is to the runner, one operation that
// answers a prompt with the reply text. A session implements it by a plain
// send; subagents' MemberExecutor by a delegated child run per prompt.
#include <string>

#include "error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::team {

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  // The caller keeps the executor alive until the task has completed.
  virtual rt::Task<Result<std::string>> execute(std::string prompt) = 0;
};

}  // namespace qavo::team
