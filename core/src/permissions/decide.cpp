/*
 * Puts a checker's synchronous questions to it: the two coroutines await the answer from the
 * blocking pool, while the deny-rule query runs on the calling thread.
 */
#include "permissions/decide.hpp"

#include <string>

#include "platform/runtime/runtime.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::permissions {

rt::Task<PermissionDecision> decide(const PermissionChecker& checker, std::string_view tool_name,
                                    const json::Value& args) {
  // Capturing by reference works because the coroutine's frame, which holds the parameters, stays
  // suspended until the lambda has returned.
  co_return co_await rt::spawn_blocking_brief([&] { return checker.check(tool_name, args); });
}

rt::Task<PermissionVerdict> decide_verdict(const PermissionChecker& checker, std::string_view tool_name,
                                           const json::Value& args) {
  co_return co_await rt::spawn_blocking_brief([&] { return checker.verdict(tool_name, args); });
}

bool denies_read(const PermissionChecker& checker, std::string_view path) {
  // Built once, on the first call; concurrent first calls wait for that initialisation.
  static const std::string kReadKey(protocol::tool_facts("read").permission_argument);
  return checker.denies_by_rule("read", json::Value{{kReadKey, std::string(path)}});
}

}  // namespace qavo::permissions
