#pragma once
// The hook-firing interface, implemented by a session's hook engine and by
// the supervisor executor. Shared by the runs of a session, which fire on it
// concurrently (awaited or detached).
#include <optional>
#include <string>

#include "hooks/hook_event.hpp"
#include "hooks/hook_result.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::hooks {

class HookExecutor {
 public:
  virtual ~HookExecutor() = default;

  // The executor's diagnostic text, for logs.
  virtual std::string debug_text() const = 0;

  // The outcome of this event; never fails. The event is borrowed until the
  // task completes.
  virtual rt::Task<HookResult> fire(const HookEvent& event) = 0;

  // Why the executor no longer decides anything (a supervisor whose link has
  // gone), or nullopt while it does.
  virtual std::optional<std::string> lost() const { return std::nullopt; }
};

}  // namespace qavo::hooks
