#pragma once
// The built-in tool `batch`: runs several independent tool calls at once,
// each as a task of its own, and reports one section per call in the order
// given. In a run each nested call passes the run's own checks (skill gate,
// pre-tool-use hook, permission, confirmation; tools/nested_calls.hpp), then
// the tool executor's full path (guard, workspace boundary, snapshot,
// dispatch, metadata); a host's direct call takes the executor's path alone.
#include <cstddef>
#include <memory>
#include <string>

#include "tools/executor.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

class BatchTool final : public Tool {
 public:
  // The most invocations one call may hold, and how many of them run at
  // once: a batch is a handful of reads and searches, and a reply must not
  // start hundreds of shells at once.
  static constexpr std::size_t kMaxInvocations = 50;
  static constexpr std::size_t kConcurrentInvocations = 8;

  // The executor is held weakly: it owns the registry this tool is stored
  // in, so a strong handle would keep both alive for ever.
  explicit BatchTool(std::weak_ptr<const ToolExecutor> executor);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  std::shared_ptr<const llm::ToolDefinition> definition() const override { return fixed_definition(*this); }
  // Failed outputs for malformed invocations and for more than
  // kMaxInvocations of them; the error "task panicked: {}"
  // when a nested task ends abnormally. Nested tasks not yet awaited when the
  // call ends early are aborted.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;

 private:
  std::weak_ptr<const ToolExecutor> executor_;
};

// Registers a BatchTool for `executor` as a built-in of the executor's registry.
void register_batch(const std::shared_ptr<ToolExecutor>& executor);

}  // namespace qavo::tools::builtin
