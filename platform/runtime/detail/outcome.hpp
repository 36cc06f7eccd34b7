#pragma once
// How a coroutine ended (a value or an exception), captured so that it can be
// carried to whoever awaits it. The typed shells of the runtime capture a
// task into an Outcome through capture_into and hand the resulting Task<void>
// to a core compiled once.
#include <cxxabi.h>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt::detail {

template <class T>
struct Outcome {
  std::optional<Value<T>> value;
  std::exception_ptr error;
};

// Runs `task` to its end and stores how it ended in `out`, which the caller
// keeps alive until then; never throws what the task throws.
template <class T>
Task<void> capture_into(Outcome<T>& out, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

// Calls `fn` and stores how it ended in `out`. Only the unwinding that ends
// the thread itself (pthread_exit, which an embedding interpreter uses on a
// thread that wants it back while it shuts down) passes on: it cannot be
// stopped, and stopping it aborts the process.
template <class T, class F>
void capture_call(Outcome<T>& out, F& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      out.value.emplace();
    } else {
      out.value.emplace(fn());
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    out.error = std::current_exception();
  }
}

// The value of a finished outcome, or its exception rethrown.
template <class T>
T unwrap(Outcome<T>&& out) {
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

// A finished outcome as a value or an exception; `fallback` stands in for an
// outcome that holds neither (the coroutine meant to fill it never ran).
template <class T>
std::expected<T, std::exception_ptr> to_expected(Outcome<T>&& out, std::exception_ptr fallback) {
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*out.value);
    }
  }
  return std::unexpected(out.error ? std::move(out.error) : std::move(fallback));
}

// True when `e` is the operation_aborted error that a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);

// The text of an exception: its what(), or "unknown exception".
std::string describe(const std::exception_ptr& e);

}  // namespace qavo::rt::detail
