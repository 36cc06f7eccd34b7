#pragma once
// The calling convention of a method that runs a core operation: arguments are
// converted with the GIL held; then, with the GIL released, the runtime is
// made sure of and the calling thread blocks in rt::block_on until the
// coroutine completes; the task factory (and everything it captured) is
// destroyed before the GIL is taken back; the result is converted with the GIL
// held. The factory and the coroutine must not touch Python objects.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"
#include "lib/py/gil.hpp"
#include "lib/py/log_bridge.hpp"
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

// Ctrl-C for a blocking wait. Its poll runs on the waiting thread when a
// signal handler interrupted its sleep, when log records were queued (at
// most every 100 ms) and once a second: it takes the GIL, delivers the queued
// log records and runs the interpreter's signal handlers (which do anything
// only on the main thread); once one
// raises (KeyboardInterrupt for SIGINT) the wait's run is cancelled and the
// exception kept, to be raised when the call returns. The run is cancelled by
// `cancel` when given (called once, without the GIL; the run then ends by its
// own cancellation path), else at its current wait.
class Interrupt {
 public:
  explicit Interrupt(std::function<void()> cancel = {}) : cancel_(std::move(cancel)) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  ~Interrupt();  // with the GIL

  // Refers to this object: keep it alive while the wait runs.
  qavo::rt::WaitPoll poll();
  // With the GIL: raises the kept exception; false when there is none.
  bool raise();

 private:
  bool check();
  std::function<void()> cancel_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace detail

template <class F>
using BlockingValue = typename detail::TaskValue<std::invoke_result_t<F&>>::type;

// The convention above for a wait that is not a task: wait(poll) runs with
// the GIL released and returns a value; it is given the poll that delivers
// log records and Ctrl-C while it waits (rt::WaitPoll), and is destroyed
// before the GIL is taken back. Errors as for call_blocking.
template <class W>
std::optional<std::invoke_result_t<W&, const qavo::rt::WaitPoll&>> wait_blocking(
    W wait, std::function<void()> on_interrupt = {}) {
  std::optional<std::invoke_result_t<W&, const qavo::rt::WaitPoll&>> value;
  std::string runtime_failure;
  std::exception_ptr failure;
  detail::Interrupt interrupt(std::move(on_interrupt));
  log_bridge::refresh_level();
  {
    NoGil released;
    runtime_failure = detail::ensure_runtime();
    if (runtime_failure.empty()) {
      try {
        W fn = std::move(wait);  // captures end here, before the GIL returns
        value.emplace(fn(interrupt.poll()));
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  log_bridge::deliver();
  if (interrupt.raise()) return std::nullopt;  // whatever the run ended with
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

// Runs make_task() to completion with the GIL released and returns the
// coroutine's value (std::monostate for void). On an exception (a runtime
// that cannot be built, block_on from a worker thread, a C++ exception of the
// coroutine) it raises the internal failure, or MemoryError, and returns
// nullopt. A signal handler that raises during the wait (Ctrl-C) cancels the
// coroutine and its exception is raised once it has ended (see Interrupt);
// the core's log records are delivered before it returns (log_bridge.hpp).
// `on_interrupt` is how Ctrl-C cancels the run (see Interrupt).
template <class F>
std::optional<BlockingValue<F>> call_blocking(F make_task, std::function<void()> on_interrupt = {}) {
  auto wait = [make_task = std::move(make_task)](const qavo::rt::WaitPoll& poll) mutable -> BlockingValue<F> {
    F fn = std::move(make_task);
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
      qavo::rt::block_on(fn(), poll);
      return {};
    } else {
      return qavo::rt::block_on(fn(), poll);
    }
  };
  return wait_blocking(std::move(wait), std::move(on_interrupt));
}

// call_blocking for a coroutine returning qavo::Result<T>: a CodeError raises
// RuntimeError `prefix` + its display text (the text alone for an empty
// prefix). Returns the value, or nullopt with the exception set.
template <class F>
auto call_blocking_result(std::string_view prefix, F make_task, std::function<void()> on_interrupt = {})
    -> std::optional<typename detail::ResultValue<BlockingValue<F>>::type> {
  auto result = call_blocking(std::move(make_task), std::move(on_interrupt));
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
