#pragma once
// A confirmation component for tests: answers as the test scripts it,
// lists the waiting requests it is given, and notes every operation called,
// in call order.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hitl/confirmation_manager.hpp"

namespace qavo::testing {

class FakeConfirmation : public hitl::ConfirmationManager {
 public:
  // What request_confirmation does with the sending end.
  enum class Reply {
    Answer,  // sends `answer` at once
    Hold,    // keeps it; the test may answer later with answer_pending()
    Drop,    // drops it without answering
  };

  FakeConfirmation() = default;
  // A component that reports these requests as waiting.
  explicit FakeConfirmation(std::vector<hitl::PendingConfirmationInfo> pending)
      : pending(std::move(pending)) {}

  rt::Task<bool> requires_confirmation(std::string tool_name) override;
  rt::Task<rt::OneshotReceiver<hitl::ConfirmationResponse>> request_confirmation(
      std::string tool_id, std::string tool_name, const json::Value& args) override;
  rt::Task<hitl::ConfirmationPolicy> policy() override;
  rt::Task<void> check_timeouts() override;
  rt::Task<std::vector<hitl::PendingConfirmationInfo>> pending_confirmations() override;

  // Sends on the held sending end; false when none is held or the receiver is gone.
  bool answer_pending(hitl::ConfirmationResponse response);
  // Waits until a request was registered, at most `bound`; true when it was.
  bool wait_for_request(std::chrono::milliseconds bound) const;
  // "requires_confirmation {tool}", "policy", "request {id} {tool} {args}", "check_timeouts".
  std::vector<std::string> calls() const;

  // The script; set before the run.
  bool required = true;
  hitl::ConfirmationPolicy policy_value{true, 1000, hitl::TimeoutAction::Reject, {}};
  Reply reply = Reply::Answer;
  hitl::ConfirmationResponse answer{true, std::nullopt};
  std::vector<hitl::PendingConfirmationInfo> pending;  // what pending_confirmations lists

 private:
  void note(std::string entry);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::optional<rt::OneshotSender<hitl::ConfirmationResponse>> held_;
  bool requested_ = false;
};

}  // namespace qavo::testing
