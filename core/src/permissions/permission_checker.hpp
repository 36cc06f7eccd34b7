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

  // check() with what an Allow rests on. A checker that cannot tell takes
  // every Allow for one of the tool as a whole.
  virtual PermissionVerdict verdict(std::string_view tool_name, const json::Value& args) const {
    return {check(tool_name, args), false};
  }

  // Whether a deny rule covers the call: a Deny of check() that no default
  // decision and no allow list naming other tools made. The tools that
  // search file contents ask it for `read` of each file (denies_read,
  // decide.hpp), so a profile that allows grep but not read still searches,
  // and a file a rule keeps from read stays out of their results. A checker
  // that cannot tell answers with check().
  virtual bool denies_by_rule(std::string_view tool_name, const json::Value& args) const {
    return check(tool_name, args) == PermissionDecision::Deny;
  }
};

}  // namespace qavo::permissions
