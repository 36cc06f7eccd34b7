#pragma once
// Tool: the interface every tool implements, held by shared_ptr and shared
// by the registry, the executor and running calls. `name`, `description` and
// `parameters` are pure; `execute` may run concurrently on any worker thread,
// so tools keep no per-call state.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "llm/response.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_output.hpp"

namespace qavo::tools {

class Tool {
 public:
  virtual ~Tool() = default;

  // The name under which the tool is registered and called.
  virtual std::string name() const = 0;
  // The description offered to the model.
  virtual std::string description() const = 0;
  // The JSON object schema of the arguments.
  virtual json::Value parameters() const = 0;
  // The three above as the model is offered them. Built from them on each
  // call; a tool whose definition is the same for every instance returns
  // one built once (fixed_definition), which registries then share.
  virtual std::shared_ptr<const llm::ToolDefinition> definition() const;
  // Runs one call. An invalid call or a failed operation is a ToolOutput with
  // success false; an error only when no output can be made at all. `args`
  // and `ctx` are borrowed until the returned task completes.
  virtual rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const = 0;

  // A call's whole work as one blocking function: what execute would run on
  // the blocking pool once it has read the arguments. The executor runs it
  // in the hop of its own file-system checks, so that such a call costs one
  // hop to the pool, not two. Empty (the default, and for arguments that
  // execute refuses at once): the executor awaits execute. Owns what it
  // needs; `args` and `ctx` are not borrowed beyond the call. `checked` is
  // the call's path argument as the boundary test resolved it in that hop
  // (canonical, below the context's workspace as stored), or null when the
  // test did not resolve it so: the work may take it instead of resolving
  // the path again, and opens it as it would have opened its own result.
  using BlockingCall = std::move_only_function<Expected<ToolOutput>(const std::filesystem::path* checked)>;
  virtual BlockingCall blocking_call(const json::Value& args, const ToolContext& ctx) const;
};

// The definition of every tool of type T, built from the first instance
// asked: for a type whose name, description and parameters never vary.
template <class T>
std::shared_ptr<const llm::ToolDefinition> fixed_definition(const T& tool) {
  static const std::shared_ptr<const llm::ToolDefinition> built = std::make_shared<const llm::ToolDefinition>(
      llm::ToolDefinition{tool.name(), tool.description(), tool.parameters()});
  return built;
}

}  // namespace qavo::tools
