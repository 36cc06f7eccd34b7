/*
 * Requests and test code meet here through one mutex, which guards the call log, the held sending
 * end and the request flag. A request creates a oneshot pair, settles the sender as `reply` says,
 * and returns the receiver. With Hold, a test calls wait_for_request first and answer_pending
 * after it, since answering before a sender is held returns false.
 */
#include "support/fake_confirmation.hpp"

#include "platform/json/write.hpp"

namespace qavo::testing {

void FakeConfirmation::note(std::string entry) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(entry));
}

rt::Task<bool> FakeConfirmation::requires_confirmation(std::string tool_name) {
  note("requires_confirmation " + tool_name);
  co_return required;
}

rt::Task<rt::OneshotReceiver<hitl::ConfirmationResponse>> FakeConfirmation::request_confirmation(
    std::string tool_id, std::string tool_name, const json::Value& args) {
  auto [tx, rx] = rt::oneshot<hitl::ConfirmationResponse>();
  {
    std::lock_guard lock(mu_);
    calls_.push_back("request " + tool_id + " " + tool_name + " " + json::dump(args));
    switch (reply) {
      case Reply::Answer: (void)tx.send(answer); break;
      // Only one sender is kept: a second held request replaces the first, whose receiver can then
      // no longer be answered.
      case Reply::Hold: held_.emplace(std::move(tx)); break;
      case Reply::Drop: break;
    }
    // Never cleared, so after the first request every later wait returns true at once.
    requested_ = true;
  }
  cv_.notify_all();
  co_return std::move(rx);
}

rt::Task<hitl::ConfirmationPolicy> FakeConfirmation::policy() {
  note("policy");
  co_return policy_value;
}

rt::Task<void> FakeConfirmation::check_timeouts() {
  note("check_timeouts");
  co_return;
}

rt::Task<std::vector<hitl::PendingConfirmationInfo>> FakeConfirmation::pending_confirmations() {
  note("pending_confirmations");
  co_return pending;
}

bool FakeConfirmation::answer_pending(hitl::ConfirmationResponse response) {
  std::optional<rt::OneshotSender<hitl::ConfirmationResponse>> tx;
  {
    std::lock_guard lock(mu_);
    tx = std::move(held_);
    // Moving from an optional leaves it engaged; without the reset a second call would send on a
    // moved-from sender.
    held_.reset();
  }
  return tx && tx->send(std::move(response)).has_value();
}

bool FakeConfirmation::wait_for_request(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return requested_; });
}

std::vector<std::string> FakeConfirmation::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace qavo::testing
