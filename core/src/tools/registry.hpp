#pragma once
// ToolRegistry: the name-to-tool map of one executor. Names are exact and
// case-sensitive; names ever registered through register_builtin stay
// reserved, so register_tool (tool servers, plugins) cannot shadow them. It
// owns the default context for calls that bring none. Any thread may call
// any operation; locks are held for single map operations only, never while
// a tool runs.
//
// A tool that needs the registry (the batch tool) holds it by weak_ptr, so
// the registry and the tools stored in it do not keep each other alive.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "llm/types.hpp"
#include "lock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "platform/trace/span.hpp"
#include "tools/shell_sandbox.hpp"
#include "tools/tool.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_output.hpp"

namespace qavo::tools {

class ToolRegistry {
 public:
  // Empty; the default context is ToolContext(workspace).
  explicit ToolRegistry(std::filesystem::path workspace);

  // Adds or replaces a non-built-in tool; a tool under a reserved name is
  // refused (warn line only).
  void register_tool(std::shared_ptr<Tool> tool);
  // Adds or replaces a tool and reserves its name.
  void register_builtin(std::shared_ptr<Tool> tool);
  // Removes the tool of that name; true when there was one. A removed
  // built-in's name stays reserved.
  bool unregister(std::string_view name);
  // Removes every tool whose name begins with `prefix` (byte-wise).
  void unregister_by_prefix(std::string_view prefix);

  std::shared_ptr<Tool> get(std::string_view name) const;
  // One definition per registered tool, in no particular order.
  std::vector<llm::ToolDefinition> definitions() const;

  // Sets the sandbox of the default context; earlier copies keep theirs.
  void set_sandbox(std::shared_ptr<ShellSandbox> sandbox);
  // Sets the process scope of the default context; earlier copies keep theirs.
  void set_processes(ProcessScope processes);
  // A copy of the default context.
  ToolContext context() const;

  // Runs `name`: "Unknown tool: {}" (exit code 1) when none is registered,
  // the tool's error unchanged, or its output as a ToolResult; tool
  // telemetry for every result. `args` and `ctx` are borrowed until the task
  // completes; the registry must outlive it.
  rt::Task<Expected<ToolResult>> execute_with_context(std::string name, const json::Value& args,
                                                      const ToolContext& ctx) const;
  // The same, recording the telemetry on `span` (the span that was current
  // where the caller's call began) instead of the current one.
  rt::Task<Expected<ToolResult>> execute_with_context(std::string name, const json::Value& args,
                                                      const ToolContext& ctx, trace::Span span) const;

 private:
  RwLock<std::unordered_map<std::string, std::shared_ptr<Tool>>> tools_;
  RwLock<std::unordered_set<std::string>> builtin_names_;
  RwLock<ToolContext> default_context_;
};

}  // namespace qavo::tools
