#pragma once
// ToolExecutor: the single entry through which tool calls run. Around the
// registry's dispatch it adds, in this order: the guard policy (refuses only
// on deny), the workspace boundary test for tools with a path argument, a
// snapshot of the file that write/edit/patch is about to change, and the
// `file_path` metadata of their results. It holds no lock of its own and
// serves many calls at once; the file-system work runs on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "permissions/permission_checker.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "platform/trace/span.hpp"
#include "tools/file_history.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_output.hpp"

namespace qavo::tools {

class ToolExecutor {
 public:
  // `workspace` as given (used to locate snapshot files), the registry with
  // its tools already registered, an empty history of kMaxFileSnapshots, no
  // guard policy.
  ToolExecutor(std::string workspace, std::shared_ptr<ToolRegistry> registry);

  const std::string& workspace() const { return workspace_; }
  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
  const std::shared_ptr<FileHistory>& file_history() const { return file_history_; }
  const std::shared_ptr<permissions::PermissionChecker>& guard_policy() const { return guard_policy_; }
  // Set before the executor serves calls.
  void set_guard_policy(std::shared_ptr<permissions::PermissionChecker> policy) {
    guard_policy_ = std::move(policy);
  }

  // Guard, boundary, snapshot, dispatch, metadata. Refusals are errors; an
  // unknown tool is a result with exit code 1. `args` and `ctx` are borrowed
  // until the task completes; the executor must outlive it.
  rt::Task<Expected<ToolResult>> execute_with_context(std::string name, const json::Value& args,
                                                      const ToolContext& ctx) const;
  // The same with a copy of the registry's default context and without the
  // boundary test.
  rt::Task<Expected<ToolResult>> execute(std::string name, const json::Value& args) const;

  // Nothing, or "Defense-in-depth: Tool '{}' is blocked by guard permission policy".
  Expected<void> check_guard(std::string_view name, const json::Value& args) const;
  // Nothing, or one of the "Workspace boundary ..." errors. Blocking.
  static Expected<void> check_workspace_boundary(std::string_view name, const json::Value& args,
                                                 const ToolContext& ctx);
  // The same; when the target exists below the workspace as stored, its
  // canonical form is put in `*checked` (null: not wanted), which is what
  // resolve_path against that workspace would give.
  static Expected<void> check_workspace_boundary(std::string_view name, const json::Value& args,
                                                 const ToolContext& ctx,
                                                 std::optional<std::filesystem::path>* checked);
  // Saves the current text of the file write/edit/patch is about to change;
  // reads only files inside the workspace; never fails. Blocking.
  void capture_snapshot(std::string_view name, const json::Value& args) const;
  // Sets `file_path` in the metadata of a write/edit/patch result.
  static void attach_diff_metadata(std::string_view name, const json::Value& args, ToolResult& result);

  // register_tool on the registry (built-in names are refused there).
  void register_dynamic_tool(std::shared_ptr<Tool> tool) const;
  void unregister_tools_by_prefix(std::string_view prefix) const;

 private:
  rt::Task<Expected<ToolResult>> run(std::string name, const json::Value& args, const ToolContext* ctx,
                                     trace::Span span) const;

  std::string workspace_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<FileHistory> file_history_;
  std::shared_ptr<permissions::PermissionChecker> guard_policy_;
};

}  // namespace qavo::tools
