#pragma once
// Explicit cancellation: a shared flag that tasks check or await. Copies share
// the flag; a child token is cancelled with its parent, never the reverse.
#include <functional>
#include <memory>

#include "platform/runtime/task.hpp"

namespace qavo::rt {

namespace detail {
struct Waiter;
}

class CancellationToken {
 public:
  CancellationToken();

  // Sets the flag (for good) and wakes every waiter, children included.
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled when this one is (already cancelled if this one is).
  CancellationToken child_token() const;
  // Completes once the token is cancelled; throws operation_aborted when this
  // wait itself is cancelled.
  Task<void> cancelled() const;

  // A call armed by on_cancel; dropping it disarms the call unless the
  // cancellation already sent it on its way.
  class Watch;
  // Posts `fn` to `ex` once the token is cancelled (at once when it already
  // is): a wake-up without a coroutine waiting for it.
  [[nodiscard]] Watch on_cancel(Executor ex, std::move_only_function<void()> fn) const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> st) : state_(std::move(st)) {}
  std::shared_ptr<State> state_;
};

class CancellationToken::Watch {
 public:
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;
  ~Watch();

 private:
  friend class CancellationToken;
  Watch(std::shared_ptr<State> st, std::shared_ptr<detail::Waiter> w);
  std::shared_ptr<State> state_;
  std::shared_ptr<detail::Waiter> waiter_;
};

}  // namespace qavo::rt
