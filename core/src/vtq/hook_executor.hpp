#pragma once
// VtqHookExecutor: fires a run's hook events at an external supervisor. The
// events that gate an action (pre-tool-use, pre-prompt, generate-start) wait
// for the supervisor's decision; the others are sent from a detached task
// while fire returns at once. A failing or unreadable answer lets the action
// proceed. A lost link does not: until it is open again (tried with
// backoff) every tool call is refused, naming the loss, so that nothing a
// model sends can end its own supervision; prompts go on and observed
// events are dropped meanwhile. A deferral is waited out and the supervisor
// asked again, within DeferralLimits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_executor.hpp"
#include "platform/runtime/time.hpp"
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

// How a lost link is opened again: at the first event past `first` after
// the loss, then after a wait doubled with each failed attempt, at most
// `longest`.
struct ReconnectBackoff {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds longest{30'000};
};

// The reason a tool call is refused while the supervisor's link is down.
inline constexpr std::string_view kLinkLostReason =
    "VTQ supervisor connection lost \u2014 tool calls are refused until it is back";

class VtqHookExecutor final : public hooks::HookExecutor {
 public:
  // Builds the client and performs the handshake; either failure is given
  // unchanged. A link lost later is opened again from the same settings.
  static rt::Task<VtqResult<std::shared_ptr<VtqHookExecutor>>> make(Transport settings,
                                                                    LinkLimits limits = {},
                                                                    DeferralLimits deferrals = {},
                                                                    ReconnectBackoff backoff = {});
  // Over a client that has made its handshake; without settings, a lost
  // link stays lost.
  explicit VtqHookExecutor(std::shared_ptr<const VtqClient> client, DeferralLimits deferrals = {});

  std::string debug_text() const override;
  // Never lost(): the supervisor keeps deciding while its link is down (by
  // refusing tool calls), so the session never falls back to its own hooks.
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;

 private:
  // The client when its link is up; after a loss, a new one when an
  // attempt is due and succeeds, else null.
  rt::Task<std::shared_ptr<const VtqClient>> linked();
  // Marks the link down (once per loss: the warning, the first wait).
  void note_loss_locked(rt::Clock::time_point now);

  std::string agent_id_;
  DeferralLimits deferrals_;
  std::optional<Transport> settings_;
  LinkLimits limits_;
  ReconnectBackoff backoff_;
  mutable std::mutex mu_;  // guards the members below; never held across a wait
  std::shared_ptr<const VtqClient> client_;
  bool down_ = false;
  bool reconnecting_ = false;
  std::chrono::milliseconds wait_{0};
  rt::Clock::time_point retry_at_{};
};

}  // namespace qavo::vtq
