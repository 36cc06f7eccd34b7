#include "api/session_tool_source.hpp"

#include <utility>

#include "subagents/child_permissions.hpp"

namespace qavo::api {

SessionToolSource::SessionToolSource(std::shared_ptr<const tools::ToolRegistry> registry,
                                     std::shared_ptr<const permissions::PermissionChecker> refusing)
    : registry_(std::move(registry)), refusing_(std::move(refusing)) {}

std::shared_ptr<const agent::ToolSource::List> SessionToolSource::current() const {
  const auto registry = registry_.lock();
  if (!registry) return std::make_shared<const List>();  // the session is gone
  // The registry keeps one list until its tools change, in name order.
  auto now = registry->shared_definitions();
  if (!refusing_) return now;
  std::shared_ptr<const List> replaced[2];  // released after the lock
  std::lock_guard lock(mu_);
  if (now == seen_) return kept_;
  auto runnable = subagents::runnable_only(refusing_.get(), *now);
  auto kept = runnable ? std::make_shared<const List>(std::move(*runnable)) : now;
  replaced[0] = std::exchange(seen_, std::move(now));
  replaced[1] = std::exchange(kept_, kept);
  return kept;
}

}  // namespace qavo::api
