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
#include <type_traits>
#include <utility>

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

}  // namespace qavo::rt
