#pragma once
// The permission check asked before each tool call. Shared between runs and
// tool executors and called from any thread, so implementations must accept
// concurrent calls.
#include <string_view>

#include "permissions/permission_decision.hpp"
#include "platform/json/value.hpp"

namespace qavo::permissions {

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  // The decision for a call of `tool_name` with these arguments; answers at
  // once and never fails.
  virtual PermissionDecision check(std::string_view tool_name, const json::Value& args) const = 0;
};

}  // namespace qavo::permissions
