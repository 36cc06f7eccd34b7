#pragma once
// ToolRegistry: the name-to-tool map of one executor. Names are exact and
// case-sensitive; names ever registered through register_builtin stay
// reserved, so register_tool (tool servers, plugins) cannot shadow them. It
// owns the default context for calls that bring none. Any thread may call
// any operation; locks are held for single map operations only, never while
// a tool runs.
//
// The tools are held as an immutable ToolSet that registries share: every
// registry starts from the one set of built-in tools, and a change gives
// the changed registry a new set of its own (copy on write), so that no
// other registry sees it. A registry made from a set keeps its own tools in
// a small layer over that set rather than in a copy of it: a session adds a
// handful of tools to the shared built-ins, and copying them all on each
// opening cost memory and time. A set that the registry made itself and
// that nobody else holds (no tool_set() copy kept) is changed in place,
// which nobody can observe. The definitions offered to the model are
// built when first asked after a change and kept until the next; registries
// whose tools have the same definitions share one list.
//
// A tool that needs the registry (the batch tool) holds it by weak_ptr, so
// the registry and the tools stored in it do not keep each other alive.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

namespace detail {
class DefinitionLists;
}

// The definitions a model call is offered, in name order.
using ToolDefinitions = std::vector<llm::ToolDefinition>;

// The tools of a registry at one moment; never changed once made. A set
// is either flat or one layer over a flat set (`under`) that other
// registries share: the layer's tools come first, then those of `under`
// that it does not name or hide.
struct ToolSet {
  struct Entry {
    std::shared_ptr<Tool> tool;
    std::shared_ptr<const llm::ToolDefinition> definition;  // the tool's, taken when registered
  };
  using Names = std::set<std::string, std::less<>>;
  std::map<std::string, Entry, std::less<>> tools;  // by name: definitions come out in name order
  Names reserved;                                   // every name registered as a built-in
  std::shared_ptr<const ToolSet> under;             // null: flat; else itself flat
  Names hidden;                                     // tools of `under` removed in this layer

  // The tool of that name, or null.
  const Entry* find(std::string_view name) const;
  bool is_reserved(std::string_view name) const;
  // Calls f(name, entry) for every tool, in name order.
  template <class F>
  void for_each(F&& f) const;
};

template <class F>
void ToolSet::for_each(F&& f) const {
  if (!under) {
    for (const auto& [name, entry] : tools) f(name, entry);
    return;
  }
  const auto less = tools.key_comp();
  auto own = tools.begin();
  auto below = under->tools.begin();
  while (own != tools.end() || below != under->tools.end()) {
    if (below == under->tools.end() || (own != tools.end() && !less(below->first, own->first))) {
      if (below != under->tools.end() && !less(own->first, below->first)) ++below;  // shadowed
      f(own->first, own->second);
      ++own;
    } else {
      if (!hidden.contains(below->first)) f(below->first, below->second);
      ++below;
    }
  }
}

class ToolRegistry {
 public:
  // Empty; the default context is ToolContext(workspace).
  explicit ToolRegistry(std::filesystem::path workspace);
  // Starting from `tools` (shared, not copied); the default context is
  // ToolContext(workspace).
  ToolRegistry(std::filesystem::path workspace, std::shared_ptr<const ToolSet> tools);
  // Starting from `tools`, with `context` as the default context.
  ToolRegistry(ToolContext context, std::shared_ptr<const ToolSet> tools);

  // Adds or replaces a non-built-in tool; a tool under a reserved name is
  // refused (warn line only).
  void register_tool(std::shared_ptr<Tool> tool);
  // Adds or replaces a tool and reserves its name.
  void register_builtin(std::shared_ptr<Tool> tool);
  // The same for each tool in order, as one change of the set.
  void register_builtins(std::vector<std::shared_ptr<Tool>> tools);
  // Removes the tool of that name; true when there was one. A removed
  // built-in's name stays reserved.
  bool unregister(std::string_view name);
  // Removes every tool whose name begins with `prefix` (byte-wise).
  void unregister_by_prefix(std::string_view prefix);
  // Says `why` (an error output) to a call of an unregistered name that
  // begins with `prefix` (the tools of a tool server that stopped), in place
  // of "Unknown tool"; an empty `why` forgets the prefix.
  void note_gone(std::string prefix, std::string why);

  std::shared_ptr<Tool> get(std::string_view name) const;
  // One definition per registered tool, in name order: a copy of
  // shared_definitions().
  ToolDefinitions definitions() const;
  // The same list, shared: built when first asked after a change and kept
  // until the next, the same list as another registry's whose tools have
  // the same definitions. Never null.
  std::shared_ptr<const ToolDefinitions> shared_definitions() const;
  // The tools as they are now (never null): kept, they stay as they are.
  std::shared_ptr<const ToolSet> tool_set() const;

  // Sets the sandbox of the default context; earlier copies keep theirs.
  void set_sandbox(std::shared_ptr<ShellSandbox> sandbox);
  // Sets the process scope of the default context; earlier copies keep theirs.
  void set_processes(ProcessScope processes);
  // A copy of the default context.
  ToolContext context() const;

  // Runs `name`: "Unknown tool: {}" (exit code 1) when none is registered
  // (or the note_gone text for its prefix),
  // the tool's error unchanged, or its output as a ToolResult; tool
  // telemetry for every result. `args` and `ctx` are borrowed until the task
  // completes; the registry must outlive it.
  rt::Task<Expected<ToolResult>> execute_with_context(std::string name, const json::Value& args,
                                                      const ToolContext& ctx) const;
  // The same, recording the telemetry on `span` (the span that was current
  // where the caller's call began) instead of the current one.
  rt::Task<Expected<ToolResult>> execute_with_context(std::string name, const json::Value& args,
                                                      const ToolContext& ctx, trace::Span span) const;
  // What execute_with_context makes of a tool's `output` (its error
  // unchanged, else a ToolResult with its telemetry on `span`, timed from
  // `start`): for a call whose work the caller ran itself (Tool::blocking_call).
  static Expected<ToolResult> finish_call(std::string_view name, Expected<ToolOutput> output,
                                          const trace::Span& span,
                                          std::chrono::steady_clock::time_point start);

 private:
  // Applies `change(set, dropped)` to a copy of the set and publishes the
  // copy, or to the set itself while only this registry holds it; the
  // replaced set and the entries the change put in `dropped` (the tools it
  // removed or replaced) are released after the lock.
  template <class Change>
  void change_set(Change change);

  std::shared_ptr<detail::DefinitionLists> lists_;  // where shared_definitions finds its list
  const bool layered_;     // made from a set of tools: its changes go in a layer over that set
  mutable std::mutex mu_;  // held to read or replace the two below, never while building
  std::shared_ptr<const ToolSet> tools_;
  bool made_here_ = false;  // tools_ was made by change_set: this registry may change it in place
  mutable std::shared_ptr<const ToolDefinitions> definitions_;  // null: not built since the last change
  std::map<std::string, std::string, std::less<>> gone_;        // note_gone's, by prefix
  RwLock<ToolContext> default_context_;
};

}  // namespace qavo::tools
