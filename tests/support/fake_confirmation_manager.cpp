/*
 * Keeps no state but the list given at construction, which pending_confirmations copies out
 * unchanged however many requests are made.
 */
#include "support/fake_confirmation_manager.hpp"

#include <utility>

namespace qavo::testing {

FakeConfirmationManager::FakeConfirmationManager(std::vector<hitl::PendingConfirmationInfo> pending)
    : pending_(std::move(pending)) {}

rt::Task<bool> FakeConfirmationManager::requires_confirmation(std::string) { co_return false; }

rt::Task<rt::OneshotReceiver<hitl::ConfirmationResponse>> FakeConfirmationManager::request_confirmation(
    std::string, std::string, const json::Value&) {
  // The sender is a local of this coroutine and is destroyed with its frame, unsent, so the
  // returned receiver never gets a response.
  auto [tx, rx] = rt::oneshot<hitl::ConfirmationResponse>();
  co_return std::move(rx);
}

rt::Task<hitl::ConfirmationPolicy> FakeConfirmationManager::policy() { co_return hitl::ConfirmationPolicy{}; }

rt::Task<void> FakeConfirmationManager::check_timeouts() { co_return; }

rt::Task<std::vector<hitl::PendingConfirmationInfo>> FakeConfirmationManager::pending_confirmations() {
  co_return pending_;
}

}  // namespace qavo::testing
