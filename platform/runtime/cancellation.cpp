#include "platform/runtime/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/runtime/detail/waiter.hpp"

namespace qavo::rt {

struct CancellationToken::State final : detail::WaitOwner {
  std::atomic<bool> cancelled{false};
  // Under mu.
  detail::WaitQueue waiters;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;
};

namespace {

// Walks the tree of children with a work list rather than recursion, so that
// long chains of child tokens cannot exhaust the stack.
void cancel_state(std::shared_ptr<CancellationToken::State> root) {
  std::vector<std::shared_ptr<CancellationToken::State>> todo{std::move(root)};
  while (!todo.empty()) {
    auto st = std::move(todo.back());
    todo.pop_back();
    std::vector<std::weak_ptr<CancellationToken::State>> children;
    {
      detail::WakeBatch wake;
      std::lock_guard lock(st->mu);
      if (st->cancelled.load(std::memory_order_relaxed)) continue;
      st->cancelled.store(true, std::memory_order_release);
      wake.wake_all(st->waiters);
      children.swap(st->children);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) todo.push_back(std::move(child));
    }
  }
}

Task<void> wait_cancelled(std::shared_ptr<CancellationToken::State> st) {
  auto ready = [&st] { return st->cancelled.load(std::memory_order_relaxed); };
  while (!st->cancelled.load(std::memory_order_acquire)) {
    co_await detail::wait_on(st, st->waiters, std::make_shared<detail::Waiter>(), ready);
  }
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    // Children that are gone are dropped now and then, so that a long-lived
    // parent does not collect them without bound.
    if (state_->children.size() >= state_->prune_at) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->prune_at = std::max<std::size_t>(16, 2 * state_->children.size());
    }
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

Task<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace qavo::rt
