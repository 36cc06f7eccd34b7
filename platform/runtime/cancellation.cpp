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

// The waiter is linked like a coroutine's, so cancel() wakes it the same way;
// its resume is the call itself.
CancellationToken::Watch CancellationToken::on_cancel(Executor ex, std::move_only_function<void()> fn) const {
  auto w = std::make_shared<detail::Waiter>();
  w->executor = std::move(ex);
  w->resume = [fn = std::move(fn)](bool) mutable { fn(); };
  {
    detail::WakeBatch wake;
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
      w->state.store(detail::Waiter::State::Woken, std::memory_order_release);
      wake.complete(w);
    } else {
      state_->waiters.push_back(w);
    }
  }
  return Watch(state_, std::move(w));
}

CancellationToken::Watch::Watch(std::shared_ptr<State> st, std::shared_ptr<detail::Waiter> w)
    : state_(std::move(st)), waiter_(std::move(w)) {}

// Unlinked without a completion: nothing awaits this waiter.
CancellationToken::Watch::~Watch() {
  if (!waiter_) return;
  std::shared_ptr<detail::Waiter> self;
  std::lock_guard lock(state_->mu);
  if (waiter_->state.load(std::memory_order_acquire) == detail::Waiter::State::Linked) {
    state_->waiters.unlink(*waiter_);
    self = std::move(waiter_->self);
    waiter_->state.store(detail::Waiter::State::Cancelled, std::memory_order_release);
  }
}

}  // namespace qavo::rt
