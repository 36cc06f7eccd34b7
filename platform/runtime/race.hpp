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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {

struct Cancelled {};  // the token was cancelled before the task ended
struct Elapsed {};    // the time limit passed before the task ended

namespace detail {

// The executor the race runs on: the caller's when it is a strand, else a new
// strand, so that the racing completions are serialised with the task.
inline Executor race_executor(const Executor& ex) { return is_strand(ex) ? ex : new_strand(); }

template <class T, class E>
std::expected<T, E> settle(Outcome<T>& out, std::exception_ptr spawn_error, bool other_won) {
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*out.value);
    }
  }
  if (other_won && is_cancellation(out.error)) return std::unexpected(E{});
  std::rethrow_exception(out.error ? out.error : spawn_error);
}

}  // namespace detail

// Runs `task` until it ends or `token` is cancelled (Cancelled; the task is
// not started when the token is already cancelled).
template <class T>
Task<std::expected<T, Cancelled>> with_cancel(CancellationToken token, Task<T> task) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto ex = detail::race_executor(co_await asio::this_coro::executor);
  auto [order, spawn_error, outcome, token_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::capture(std::move(task)), asio::deferred),
          asio::co_spawn(ex, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return detail::settle<T, Cancelled>(outcome, spawn_error, order[0] == 1 && !token_error);
}

// Runs `task` for at most `limit` (Elapsed after that).
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration limit, Task<T> task) {
  namespace asio = boost::asio;
  auto ex = detail::race_executor(co_await asio::this_coro::executor);
  asio::steady_timer timer(ex, limit);
  auto [order, spawn_error, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::capture(std::move(task)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return detail::settle<T, Elapsed>(outcome, spawn_error, order[0] == 1 && !timer_error);
}

}  // namespace qavo::rt
