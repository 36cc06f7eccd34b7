#pragma once
// How a coroutine ended (a value or an exception), captured so that it can be
// carried to whoever awaits it.
#include <exception>
#include <optional>
#include <string>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt::detail {

template <class T>
struct Outcome {
  std::optional<Value<T>> value;
  std::exception_ptr error;
};

// Runs `task` to its end and returns how it ended; never throws.
template <class T>
Task<Outcome<T>> capture(Task<T> task) {
  Outcome<T> out;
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
  co_return out;
}

// True when `e` is the operation_aborted error that a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);

// The text of an exception: its what(), or "unknown exception".
std::string describe(const std::exception_ptr& e);

}  // namespace qavo::rt::detail
