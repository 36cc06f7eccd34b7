#pragma once
// What a session's model calls are offered: its registry's tools as they
// are at each call (a tool server's new tools join a run under way), less,
// for a session shaped by an agent definition, the tools its check refuses
// every call of, as a delegated child's offer leaves them out.
#include <memory>
#include <mutex>

#include "agent/tool_source.hpp"
#include "permissions/permission_checker.hpp"
#include "tools/registry.hpp"

namespace qavo::api {

class SessionToolSource final : public agent::ToolSource {
 public:
  // `refusing`: the check whose always-refused tools are left out; null
  // offers every tool of the registry.
  SessionToolSource(std::shared_ptr<const tools::ToolRegistry> registry,
                    std::shared_ptr<const permissions::PermissionChecker> refusing);

  std::shared_ptr<const List> current() const override;

 private:
  // Weak: a tool of the registry may keep a copy of the session's run
  // settings, which hold this source (a Skill tool does). Every loop that
  // asks holds the registry through its tool executor.
  std::weak_ptr<const tools::ToolRegistry> registry_;
  std::shared_ptr<const permissions::PermissionChecker> refusing_;
  mutable std::mutex mu_;  // guards the two below; held for a compare or one filtering
  // The registry's list last filtered, and what the filter kept of it:
  // filtered once per change of the registry, not per call.
  mutable std::shared_ptr<const List> seen_;
  mutable std::shared_ptr<const List> kept_;
};

}  // namespace qavo::api
