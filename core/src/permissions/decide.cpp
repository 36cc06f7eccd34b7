#include "permissions/decide.hpp"

#include "platform/runtime/runtime.hpp"

namespace qavo::permissions {

rt::Task<PermissionDecision> decide(const PermissionChecker& checker, std::string_view tool_name,
                                    const json::Value& args) {
  co_return co_await rt::spawn_blocking_brief([&] { return checker.check(tool_name, args); });
}

}  // namespace qavo::permissions
