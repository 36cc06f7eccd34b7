#include "tools/builtin/register.hpp"

#include "tools/builtin/edit.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"

namespace qavo::tools {

void register_builtins(ToolRegistry& registry) {
  registry.register_builtin(std::make_shared<builtin::ReadTool>());
  registry.register_builtin(std::make_shared<builtin::WriteTool>());
  registry.register_builtin(std::make_shared<builtin::EditTool>());
  registry.register_builtin(std::make_shared<builtin::PatchTool>());
}

std::shared_ptr<ToolExecutor> make_tool_executor(std::string workspace) {
  auto registry = std::make_shared<ToolRegistry>(workspace);
  register_builtins(*registry);
  return std::make_shared<ToolExecutor>(std::move(workspace), std::move(registry));
}

}  // namespace qavo::tools
