#pragma once
// NestedCalls: how a tool that runs other tools' calls (batch) has each of
// them run. The run that admitted the outer call puts it into that call's
// context, so that every nested call passes the very checks a call of the
// model's own passes, in their order; a context without it (a host's direct
// call) runs them through the executor alone, as the host's own calls run.
#include <cstddef>
#include <string>

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "tools/tool_output.hpp"

namespace qavo::tools {

struct ToolContext;

class NestedCalls {
 public:
  virtual ~NestedCalls() = default;
  // The `position`-th call (1 first) nested in the outer call: checked,
  // then run in `ctx`. A refusal is a failed result with the text a call
  // of the model's own gets; an error only when the run was cancelled or
  // the tool could not run. `ctx` is borrowed until the task completes.
  virtual rt::Task<Expected<ToolResult>> run(std::string name, json::Value args, std::size_t position,
                                             const ToolContext& ctx) const = 0;
};

}  // namespace qavo::tools
