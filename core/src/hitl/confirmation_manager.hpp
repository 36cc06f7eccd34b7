#pragma once
// The human-confirmation component that a host supplies; the system has none
// of its own. Shared by every run of a session and called by several runs at
// once. No operation fails.
#include <string>
#include <vector>

#include "hitl/confirmation_policy.hpp"
#include "hitl/confirmation_records.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::hitl {

class ConfirmationManager {
 public:
  virtual ~ConfirmationManager() = default;

  // Whether a person must approve calls of this tool before they run.
  virtual rt::Task<bool> requires_confirmation(std::string tool_name) = 0;

  // Registers a pending request; the component later sends exactly one
  // answer on the channel, or drops the sending end. `args` is borrowed until
  // the task completes.
  virtual rt::Task<rt::OneshotReceiver<ConfirmationResponse>> request_confirmation(
      std::string tool_id, std::string tool_name, const json::Value& args) = 0;

  // A copy of the current policy.
  virtual rt::Task<ConfirmationPolicy> policy() = 0;

  // Lets the component expire requests whose time is up; awaited after the
  // core's own wait for an answer timed out.
  virtual rt::Task<void> check_timeouts() = 0;

  // The requests still waiting for an answer.
  virtual rt::Task<std::vector<PendingConfirmationInfo>> pending_confirmations() = 0;
};

}  // namespace qavo::hitl
