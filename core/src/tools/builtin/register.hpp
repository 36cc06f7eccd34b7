#pragma once
// The built-in tools of every executor, and the executor made with them.
#include <memory>
#include <string>

#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::tools {

// Registers the built-in tools as reserved names, in their fixed order:
// read, write, edit, patch, bash, grep, glob, ls, web_fetch, web_search,
// git_worktree.
void register_builtins(ToolRegistry& registry);

// The same tools as one set, made on first use and shared by every registry
// that starts from it (their instances are stateless).
const std::shared_ptr<const ToolSet>& builtin_tool_set();

// An executor on `workspace` (as given) with a fresh registry holding the
// built-ins (builtin_tool_set, shared) and batch (bound to this executor), an empty file history and
// no guard policy.
std::shared_ptr<ToolExecutor> make_tool_executor(std::string workspace);
// The same with the registry's default context on `resolved`, the
// workspace already canonicalised (ToolContext::on_resolved).
std::shared_ptr<ToolExecutor> make_tool_executor(std::string workspace, std::filesystem::path resolved);

}  // namespace qavo::tools
