/*
 * Assembles tool executors around one shared set of built-in tools. The set is filled once,
 * through a registry that is then dropped, and each executor gets a registry of its own that
 * starts from it. The batch tool joins last, because it is bound to an executor, which has to
 * exist first.
 */
#include "tools/builtin/register.hpp"

#include "tools/builtin/bash.hpp"
#include "tools/builtin/batch.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/git_worktree.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/ls.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/web_fetch.hpp"
#include "tools/builtin/web_search.hpp"
#include "tools/builtin/write.hpp"

namespace qavo::tools {

// batch is absent here: it is bound to a single executor, while these instances end up in the set
// that the executors made below share.
void register_builtins(ToolRegistry& registry) {
  registry.register_builtin(std::make_shared<builtin::ReadTool>());
  registry.register_builtin(std::make_shared<builtin::WriteTool>());
  registry.register_builtin(std::make_shared<builtin::EditTool>());
  registry.register_builtin(std::make_shared<builtin::PatchTool>());
  registry.register_builtin(std::make_shared<builtin::BashTool>());
  registry.register_builtin(std::make_shared<builtin::GrepTool>());
  registry.register_builtin(std::make_shared<builtin::GlobTool>());
  registry.register_builtin(std::make_shared<builtin::LsTool>());
  registry.register_builtin(std::make_shared<builtin::WebFetchTool>());
  registry.register_builtin(std::make_shared<builtin::WebSearchTool>());
  registry.register_builtin(std::make_shared<builtin::GitWorktreeTool>());
}

const std::shared_ptr<const ToolSet>& builtin_tool_set() {
  // Concurrent first callers wait for a single run of the lambda, as a function-local static is
  // initialised once. The registry inside only collects the tools, so an empty workspace path is
  // enough.
  static const std::shared_ptr<const ToolSet> set = [] {
    ToolRegistry registry{std::filesystem::path()};
    register_builtins(registry);
    return registry.tool_set();
  }();
  return set;
}

namespace {

std::shared_ptr<ToolExecutor> executor_over(std::string workspace, std::shared_ptr<ToolRegistry> registry) {
  auto executor = std::make_shared<ToolExecutor>(std::move(workspace), std::move(registry));
  // batch runs its nested calls through this executor, which it holds weakly.
  builtin::register_batch(executor);
  return executor;
}

}  // namespace

std::shared_ptr<ToolExecutor> make_tool_executor(std::string workspace) {
  // Passed without a move, since the next line still needs the string for the executor; swapping
  // the two steps would hand the registry a moved-from path.
  auto registry = std::make_shared<ToolRegistry>(workspace, builtin_tool_set());
  return executor_over(std::move(workspace), std::move(registry));
}

std::shared_ptr<ToolExecutor> make_tool_executor(std::string workspace, std::filesystem::path resolved) {
  auto registry =
      std::make_shared<ToolRegistry>(ToolContext::on_resolved(std::move(resolved)), builtin_tool_set());
  return executor_over(std::move(workspace), std::move(registry));
}

}  // namespace qavo::tools
