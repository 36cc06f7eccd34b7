#pragma once
// The calling convention of a method that runs a core operation: arguments are
// converted with the GIL held; then, with the GIL released, the runtime is
// made sure of and the calling thread blocks in rt::block_on until the
// coroutine completes; the task factory (and everything it captured) is
// destroyed before the GIL is taken back; the result is converted with the GIL
// held. The factory and the coroutine must not touch Python objects.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"
#include "lib/py/gil.hpp"
#include "lib/py/raise.hpp"
#include "platform/runtime/runtime.hpp"

namespace py {
namespace detail {

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<qavo::rt::Task<T>> {
  using type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
};

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<qavo::Result<T>> {
  using type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
};

// Makes sure the runtime exists; its failure text, empty on success.
std::string ensure_runtime() noexcept;

}  // namespace detail

template <class F>
using BlockingValue = typename detail::TaskValue<std::invoke_result_t<F&>>::type;

// Runs make_task() to completion with the GIL released and returns the
// coroutine's value (std::monostate for void). On an exception (a runtime
// that cannot be built, block_on from a worker thread, a C++ exception of the
// coroutine) it raises the internal failure, or MemoryError, and returns
// nullopt.
// Where the coroutine of a blocking call runs: on a strand of the runtime, or
// on the calling thread itself (rt::block_on_here: a short wait that leaves
// nothing running behind it).
enum class RunOn { runtime, caller };

template <class F>
std::optional<BlockingValue<F>> call_blocking(F make_task, RunOn where = RunOn::runtime) {
  using V = BlockingValue<F>;
  std::optional<V> value;
  std::string runtime_failure;
  std::exception_ptr failure;
  {
    NoGil released;
    runtime_failure = detail::ensure_runtime();
    if (runtime_failure.empty()) {
      try {
        F fn = std::move(make_task);  // captures end here, before the GIL returns
        auto run = [where](auto task) {
          return where == RunOn::caller ? qavo::rt::block_on_here(std::move(task))
                                        : qavo::rt::block_on(std::move(task));
        };
        if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
          run(fn());
          value.emplace();
        } else {
          value.emplace(run(fn()));
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  if (!runtime_failure.empty()) {
    raise_internal(runtime_failure);
    return std::nullopt;
  }
  if (failure) {
    raise_exception(failure);
    return std::nullopt;
  }
  return value;
}

// call_blocking for a coroutine returning qavo::Result<T>: a CodeError raises
// RuntimeError `prefix` + its display text (the text alone for an empty
// prefix). Returns the value, or nullopt with the exception set.
template <class F>
auto call_blocking_result(std::string_view prefix, F make_task)
    -> std::optional<typename detail::ResultValue<BlockingValue<F>>::type> {
  auto result = call_blocking(std::move(make_task));
  if (!result) return std::nullopt;
  if (!result->has_value()) {
    raise_code_error(result->error(), prefix);
    return std::nullopt;
  }
  if constexpr (std::is_void_v<typename BlockingValue<F>::value_type>) {
    return std::monostate{};
  } else {
    return std::move(**result);
  }
}

}  // namespace py
