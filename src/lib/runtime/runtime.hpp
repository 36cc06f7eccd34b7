#pragma once
// The module's shared runtime: the process runtime of platform/runtime, which
// is built on first use with twice the available CPUs (affinity and control
// group quota honoured) as worker threads and at most 512 blocking threads,
// all named "qavo-code-worke" (the name "qavo-code-worker" cut to Linux's
// 15-byte limit), and lives until the process ends.
//
// call_released is the convention of the session-opening methods: their core
// entry points are synchronous and block on the runtime from the calling
// thread, so they run there with the GIL released.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/py/gil.hpp"
#include "lib/py/raise.hpp"
#include "platform/runtime/runtime.hpp"

namespace binding::runtime {

// The runtime's executor, building the runtime on the first call (a failed
// build raises the internal failure and is tried again by the next call).
// Needs the GIL.
std::optional<qavo::rt::Executor> get_runtime();

// Makes sure of the runtime, then calls fn() on this thread with the GIL
// released; fn and what it captured are destroyed before the GIL returns, so
// fn must not touch Python objects. A C++ exception raises the internal
// failure (MemoryError for bad_alloc). nullopt with the error set.
template <class F>
std::optional<std::invoke_result_t<F&>> call_released(F fn) {
  if (!get_runtime()) return std::nullopt;
  std::optional<std::invoke_result_t<F&>> value;
  std::exception_ptr failure;
  {
    py::NoGil released;
    try {
      F call = std::move(fn);
      value.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    py::raise_exception(failure);
    return std::nullopt;
  }
  return value;
}

}  // namespace binding::runtime
