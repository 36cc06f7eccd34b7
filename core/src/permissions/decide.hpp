#pragma once
// A checker's decision as the tool-call routes take it: off the runtime's
// workers, since a policy with a workspace resolves the paths a call names
// (following links) on the file system.
#include <string_view>

#include "permissions/permission_checker.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::permissions {

// checker.check(tool_name, args) on the blocking pool (briefly). The
// caller keeps the three alive until the decision is in.
rt::Task<PermissionDecision> decide(const PermissionChecker& checker, std::string_view tool_name,
                                    const json::Value& args);

}  // namespace qavo::permissions
