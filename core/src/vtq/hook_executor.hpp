#pragma once
// VtqHookExecutor: fires a run's hook events at an external supervisor. The
// events that gate an action (pre-tool-use, pre-prompt, generate-start) wait
// for the supervisor's decision; the others are sent from a detached task
// while fire returns at once. Fails open: an unreachable, failing or
// unreadable supervisor lets the action proceed. A deferral is waited out
// and the supervisor asked again, within DeferralLimits.
#include <atomic>
#include <chrono>
#include <cstdint>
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

// How long a supervisor may hold one action by deferring it. The defaults
// are meant for people deciding; tests pass shorter ones.
struct DeferralLimits {
  // A longer retry_after_ms is cut to this.
  std::chrono::milliseconds longest_wait{60'000};
  // The deferrals one action may get; the next one refuses the action.
  std::uint32_t max_deferrals = 5;
};

class VtqHookExecutor final : public hooks::HookExecutor {
 public:
  // Builds the client and performs the handshake; either failure is given
  // unchanged.
  static rt::Task<VtqResult<std::shared_ptr<VtqHookExecutor>>> make(Transport settings,
                                                                    LinkLimits limits = {},
                                                                    DeferralLimits deferrals = {});
  // Over a client that has made its handshake.
  explicit VtqHookExecutor(std::shared_ptr<const VtqClient> client, DeferralLimits deferrals = {});

  std::string debug_text() const override;
  // Once the link is lost every event is let through at once, unsent.
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;
  std::optional<std::string> lost() const override;

 private:
  std::string agent_id_;
  std::shared_ptr<const VtqClient> client_;
  DeferralLimits deferrals_;
  std::atomic<bool> loss_logged_ = false;
};

}  // namespace qavo::vtq
