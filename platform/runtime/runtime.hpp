#pragma once
// The process-wide runtime: worker threads that run coroutines, and a pool of
// threads for work that blocks. Created on first use, lives until the process
// ends.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

// The executor of the worker threads; creates the runtime on first call.
Executor executor();

// Number of worker threads: twice the CPUs available to the process.
unsigned worker_count();

// True on a worker thread of the runtime.
bool on_worker_thread();

// A new strand on the worker threads: handlers posted to it never run at the
// same time. Every task (spawn, TaskSet, block_on) runs on a strand of its
// own, which is what lets its waits be cancelled (awaitable operators, abort,
// timeout, with_cancel) without racing the wakes of other threads.
Executor new_strand();

namespace detail {
// True when `ex` is one of the strands made by new_strand().
bool is_strand(const Executor& ex);
}  // namespace detail

// Runs fn on a thread of the blocking pool (at most 512 threads; a call
// beyond that waits in the pool's queue).
void post_blocking(std::move_only_function<void()> fn);

// Thrown by block_on when called from a worker thread, where waiting would
// stall the very threads it waits for.
struct BlockOnWorkerError : std::logic_error {
  BlockOnWorkerError()
      : std::logic_error("block_on called from a runtime worker thread; await the task instead") {}
};

// Runs a coroutine to completion (on a strand of its own) from a thread
// outside the runtime and returns its value; an exception it throws is
// rethrown here.
template <class T>
T block_on(Task<T> task) {
  if (on_worker_thread()) throw BlockOnWorkerError();
  std::promise<T> promise;
  auto fut = promise.get_future();
  boost::asio::co_spawn(new_strand(), detail::capture(std::move(task)),
                        [promise = std::move(promise)](std::exception_ptr e, detail::Outcome<T> out) mutable {
                          if (!e) e = out.error;
                          if (e) {
                            promise.set_exception(e);
                          } else if constexpr (std::is_void_v<T>) {
                            promise.set_value();
                          } else {
                            promise.set_value(std::move(*out.value));
                          }
                        });
  return fut.get();
}

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result, or rethrows what fn threw.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [&fn, ex](auto handler) {
    post_blocking([fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
      std::exception_ptr err;
      std::optional<V> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        err = std::current_exception();
      }
      boost::asio::post(ex, [handler = std::move(handler), err, value = std::move(value)]() mutable {
        std::move(handler)(err, std::move(value));
      });
    });
  };
  std::optional<V> out = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                              void(std::exception_ptr, std::optional<V>)>(
      initiate, boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace qavo::rt
