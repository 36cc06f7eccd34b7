#pragma once
// Racing a task against a cancellation token or a time limit.
//
// The task runs as a child of the calling coroutine. When the token or the
// limit comes first, the task is cancelled (per-operation cancellation: its
// current wait throws operation_aborted) and awaited to its end; a task that
// still completes with a value then gives that value, so nothing it took is
// lost. A task that ignores cancellation (a CPU loop, spawn_blocking) delays
// the result until it ends. Exceptions other than the cancellation pass
// through unchanged.
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {

struct Cancelled {};  // the token was cancelled before the task ended
struct Elapsed {};    // the time limit passed before the task ended

namespace detail {

// Run `body`, which stores the task's outcome and never throws, against the
// token or the limit; true when that came first. Rethrow what kept the body
// from running at all.
Task<bool> race_cancel(CancellationToken token, Task<void> body);
Task<bool> race_timeout(Clock::duration limit, Task<void> body);

struct IdleState;
Task<bool> race_idle(std::shared_ptr<IdleState> idle, Task<void> body);
void idle_wait_begins(IdleState& idle);
// Ends the wait; true when the limit passed during it.
bool idle_wait_ends(IdleState& idle);

template <class T, class E>
std::expected<T, E> settle(Outcome<T>& out, bool other_won) {
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*out.value);
    }
  }
  if (other_won && is_cancellation(out.error)) return std::unexpected(E{});
  std::rethrow_exception(out.error);
}

}  // namespace detail

// Runs `task` until it ends or `token` is cancelled (Cancelled; the task is
// not started when the token is already cancelled).
template <class T>
Task<std::expected<T, Cancelled>> with_cancel(CancellationToken token, Task<T> task) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  detail::Outcome<T> out;
  const bool cancelled =
      co_await detail::race_cancel(std::move(token), detail::capture_into(out, std::move(task)));
  co_return detail::settle<T, Cancelled>(out, cancelled);
}

// Runs `task` for at most `limit` (Elapsed after that).
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration limit, Task<T> task) {
  detail::Outcome<T> out;
  const bool elapsed = co_await detail::race_timeout(limit, detail::capture_into(out, std::move(task)));
  co_return detail::settle<T, Elapsed>(out, elapsed);
}

// A time limit on each wait of one long task (a stream's reads), cheaper
// than a timeout per wait: one deadline serves every wait, moved forward
// lazily when it comes, so that a wait costs two clock readings and no race.
// The task runs under with_idle_limit; its waits go through step(). Copies
// share the limit. Time the task spends outside step() is not counted.
class IdleLimit {
 public:
  explicit IdleLimit(Clock::duration limit);

  // Runs `task` as one wait: Elapsed once it has waited `limit` (the task is
  // cancelled; a value it still had in hand then is dropped). Only inside
  // the body of with_idle_limit, and from its own coroutine.
  template <class T>
  Task<std::expected<T, Elapsed>> step(Task<T> task) const;

 private:
  friend Task<void> with_idle_limit(IdleLimit limit, Task<void> body);
  std::shared_ptr<detail::IdleState> state_;
};

// Runs `body` with `limit` watching the waits it makes through limit.step().
Task<void> with_idle_limit(IdleLimit limit, Task<void> body);

template <class T>
Task<std::expected<T, Elapsed>> IdleLimit::step(Task<T> task) const {
  detail::idle_wait_begins(*state_);
  detail::Outcome<T> out;
  co_await detail::capture_into(out, std::move(task));
  if (detail::idle_wait_ends(*state_)) {
    // The limit cancelled this coroutine's waits for good; what the task
    // does next (reporting the silence) must be able to wait again.
    co_await boost::asio::this_coro::reset_cancellation_state();
    if (out.value || detail::is_cancellation(out.error)) co_return std::unexpected(Elapsed{});
  }
  co_return detail::settle<T, Elapsed>(out, false);
}

}  // namespace qavo::rt
