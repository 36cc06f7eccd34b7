#pragma once
// A confirmation component that asks for no confirmation, never answers a
// request (it drops the sending end) and reports a fixed list of waiting
// requests.
#include <string>
#include <vector>

#include "hitl/confirmation_manager.hpp"

namespace qavo::testing {

class FakeConfirmationManager : public hitl::ConfirmationManager {
 public:
  FakeConfirmationManager() = default;
  explicit FakeConfirmationManager(std::vector<hitl::PendingConfirmationInfo> pending);

  rt::Task<bool> requires_confirmation(std::string tool_name) override;
  rt::Task<rt::OneshotReceiver<hitl::ConfirmationResponse>> request_confirmation(
      std::string tool_id, std::string tool_name, const json::Value& args) override;
  rt::Task<hitl::ConfirmationPolicy> policy() override;
  rt::Task<void> check_timeouts() override;
  rt::Task<std::vector<hitl::PendingConfirmationInfo>> pending_confirmations() override;

 private:
  std::vector<hitl::PendingConfirmationInfo> pending_;
};

}  // namespace qavo::testing
