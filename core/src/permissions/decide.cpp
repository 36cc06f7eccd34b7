#include "permissions/decide.hpp"

#include <string>

#include "platform/runtime/runtime.hpp"

namespace qavo::permissions {

rt::Task<PermissionDecision> decide(const PermissionChecker& checker, std::string_view tool_name,
                                    const json::Value& args) {
  co_return co_await rt::spawn_blocking_brief([&] { return checker.check(tool_name, args); });
}

bool denies_read(const PermissionChecker& checker, std::string_view path) {
  return checker.check("read", json::Value{{"file_path", std::string(path)}}) == PermissionDecision::Deny;
}

}  // namespace qavo::permissions
