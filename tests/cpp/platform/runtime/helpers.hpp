#pragma once
// Shared helpers of the runtime tests: bounded runs and small waits.
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

// ASSERT_* cannot be used in a coroutine (it returns); this ends a Task<void>
// test coroutine instead.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  } else                                         \
    (void)0

namespace qavo::rt::testing {

// Upper bound for any wait in these tests; reaching it is a failure, not a result.
inline constexpr auto kBound = std::chrono::seconds(20);
// How long a wait must stay unfinished to count as pending.
inline constexpr auto kPendingFor = std::chrono::milliseconds(20);

// Runs a test coroutine from the test thread; throws instead of hanging.
template <class T>
T run(Task<T> task) {
  auto r = block_on(timeout(kBound, std::move(task)));
  if (!r) throw std::runtime_error("test coroutine did not finish within the bound");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Bounds a wait inside a test coroutine.
template <class T>
Task<T> bounded(Task<T> task) {
  auto r = co_await timeout(kBound, std::move(task));
  if (!r) throw std::runtime_error("wait did not finish within the bound");
  if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

// Lets other handlers of this task's strand run.
inline Task<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace qavo::rt::testing
