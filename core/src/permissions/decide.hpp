#pragma once
// A checker's decision as the tool-call routes take it: off the runtime's
// workers, since a policy with a workspace resolves the paths a call names
// (following links) on the file system. And the one question the tools that
// read many files ask of it.
#include <string_view>

#include "permissions/permission_checker.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::permissions {

// checker.check(tool_name, args) on the blocking pool (briefly). The
// caller keeps the three alive until the decision is in.
rt::Task<PermissionDecision> decide(const PermissionChecker& checker, std::string_view tool_name,
                                    const json::Value& args);
// The same for checker.verdict.
rt::Task<PermissionVerdict> decide_verdict(const PermissionChecker& checker, std::string_view tool_name,
                                           const json::Value& args);

// Whether a deny rule of the checker covers a read of `path` (relative to
// the workspace, or absolute, as the read tool takes it): what a tool that
// reads many files leaves out. The one form of that question: the checker's
// denies_by_rule for `read`, whose policy matches the path where the read
// tool would open it (links followed, call_subject.hpp). Blocking, as
// check() is.
bool denies_read(const PermissionChecker& checker, std::string_view path);

}  // namespace qavo::permissions
