#pragma once
// VtqHookExecutor: fires a run's hook events at an external supervisor. The
// events that gate an action (pre-tool-use, pre-prompt, generate-start) wait
// for the supervisor's decision; the others are sent from a detached task
// while fire returns at once. Fails open: an unreachable, failing or
// unreadable supervisor lets the action proceed.
#include <memory>
#include <optional>
#include <string>

#include "hooks/hook_executor.hpp"
#include "vtq/client.hpp"

namespace qavo::vtq {

// The protocol kind a hook event is sent as, nullopt for the kinds not sent.
std::optional<EventType> protocol_kind(hooks::HookEventType type);
// The payload object sent for an event.
json::Value protocol_payload(const hooks::HookEvent& event);
// What a decision means to the firing component.
hooks::HookResult to_hook_result(Decision decision);

class VtqHookExecutor final : public hooks::HookExecutor {
 public:
  // Builds the client and performs the handshake; either failure is given
  // unchanged.
  static rt::Task<VtqResult<std::shared_ptr<VtqHookExecutor>>> make(Transport settings,
                                                                    LinkLimits limits = {});
  // Over a client that has made its handshake.
  explicit VtqHookExecutor(std::shared_ptr<const VtqClient> client);

  std::string debug_text() const override;
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;

 private:
  std::string agent_id_;
  std::shared_ptr<const VtqClient> client_;
};

}  // namespace qavo::vtq
