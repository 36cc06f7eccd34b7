#pragma once
// PauseGate: the hook executor of an orchestrated child session. Before the
// child's next model call (generate_start) and its next tool call
// (pre_tool_use) it holds while the subagent is paused, so that a pause stops
// the child's work and not only the reading of its events; a cancel of the
// child's run ends the hold. Every event then goes on to the executor the
// child would have had: the inherited host executor while it decides, else
// the child session's own hook engine.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hooks/hook_executor.hpp"
#include "orchestrator/orchestrator.hpp"

namespace qavo::orchestrator {

class PauseGate final : public hooks::HookExecutor {
 public:
  PauseGate(SharedState state, std::shared_ptr<hooks::HookExecutor> host);

  // The child session's own engine, known once the session is open.
  void set_own(std::shared_ptr<hooks::HookExecutor> own);

  std::string debug_text() const override;
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;

 private:
  rt::Task<void> hold() const;
  std::shared_ptr<hooks::HookExecutor> target() const;

  SharedState state_;
  std::shared_ptr<hooks::HookExecutor> host_;
  mutable std::mutex mu_;
  std::shared_ptr<hooks::HookExecutor> own_;
};

}  // namespace qavo::orchestrator
