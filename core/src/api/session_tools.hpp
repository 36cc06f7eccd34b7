#pragma once
// The session's direct tool calls, outside any run: no hooks, permission
// step, queue or redaction; only the executor's guard and the tools' own
// confinement. They run in the session's own tool context, with the
// workspace boundary test the model's calls get.
//
// The operations are coroutines on `this`: the caller keeps the session
// alive until the returned task has completed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::tools {
class ToolExecutor;
struct ToolContext;
}  // namespace qavo::tools

namespace qavo::api {

class SessionModel;

// The outcome of a direct tool call: a tool that failed normally is a
// result with exit code 1, not an error.
struct ToolCallResult {
  std::string name;
  std::string output;
  std::int32_t exit_code = 0;
};

class SessionTools {
 public:
  // `context` and `model` are the session's own, borrowed for the part's
  // life (the session owns both and this).
  SessionTools(std::shared_ptr<tools::ToolExecutor> executor, const tools::ToolContext& context,
               const SessionModel& model)
      : executor_(std::move(executor)), context_(context), model_(model) {}
  SessionTools(const SessionTools&) = delete;
  SessionTools& operator=(const SessionTools&) = delete;

  // The names of every tool registered now, in the registry's order.
  std::vector<std::string> names() const;

  // Runs in the session's tool context, a tool that asks a model asking the
  // session's current one, and gives the tool's result whatever its exit
  // code; an executor failure is an Internal error.
  rt::Task<Result<ToolCallResult>> call(std::string name, json::Value args) const;
  // The convenience calls give the output of a call that did its work and
  // an error (Tool kind, the tool's text) for one that did not: a missing
  // file, a path outside the workspace. `bash` runs with the session's tool
  // context; a command that ran and exited non-zero is not a failure, its
  // output is returned. `glob` gives the matching paths only.
  rt::Task<Result<std::string>> read_file(std::string path) const;
  rt::Task<Result<std::string>> bash(std::string command) const;
  rt::Task<Result<std::vector<std::string>>> glob(std::string pattern) const;
  rt::Task<Result<std::string>> grep(std::string pattern) const;

 private:
  const std::shared_ptr<tools::ToolExecutor> executor_;
  const tools::ToolContext& context_;
  const SessionModel& model_;
};

}  // namespace qavo::api
