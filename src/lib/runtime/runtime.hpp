#pragma once
// The module's shared runtime: the process runtime of platform/runtime, which
// is built on first use with one worker thread per available CPU, at least
// two (affinity and control group quota honoured) and at most 512 blocking threads,
// all named "qavo-code-worke" (the name "qavo-code-worker" cut to Linux's
// 15-byte limit), and lives until the process ends.
//
// call_released is the convention of the session-opening methods: their core
// entry points are synchronous and block on the runtime from the calling
// thread, so they run there with the GIL released.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/py/blocking.hpp"
#include "lib/py/gil.hpp"
#include "lib/py/log_bridge.hpp"
#include "lib/py/raise.hpp"
#include "platform/runtime/runtime.hpp"

namespace binding::runtime {

// Makes the interpreter's exit kill the process groups of the tools still
// running (once per process). get_runtime does it; a caller that starts
// tools without a session opened here (an orchestrator's subagents) calls it
// itself. Needs the GIL.
void end_children_at_exit();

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

// call_released with the core's log level refreshed before and its
// records delivered after (log_bridge.hpp).
template <class F>
std::optional<std::invoke_result_t<F&>> call_released_logged(F fn) {
  py::log_bridge::refresh_level();
  auto value = call_released(std::move(fn));
  py::log_bridge::deliver();
  return value;
}

// call_released for a synchronous core call that may wait long (the session
// openers): on the main thread fn runs on a thread of the blocking pool while
// this thread waits, so that Ctrl-C raises KeyboardInterrupt at once. The
// call cannot be stopped midway: an interrupted call goes on by itself, and
// what it makes is dropped, without the GIL, when it ends. No signal handler
// runs on another thread, so there fn runs on the caller's thread, without
// the two hand-offs.
template <class F>
std::optional<std::invoke_result_t<F&>> call_released_interruptible(F fn) {
  using R = std::invoke_result_t<F&>;
  if (!py::on_main_thread()) return call_released_logged(std::move(fn));
  if (!get_runtime()) return std::nullopt;
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr failure;
    qavo::rt::WaitEnd end;  // for this thread
  };
  auto out = std::make_shared<Outcome>();
  py::detail::Interrupt interrupt;
  py::log_bridge::refresh_level();
  {
    py::NoGil released;
    try {
      qavo::rt::post_blocking([fn = std::move(fn), out]() mutable {
        try {
          F call = std::move(fn);  // its captures end before the caller goes on
          out->value.emplace(call());
        } catch (...) {
          out->failure = std::current_exception();
        }
        out->end.finish();
      });
      // Gives up, leaving the call to end by itself, once Ctrl-C raised.
      (void)out->end.wait(interrupt.poll());
    } catch (...) {
      out->failure = std::current_exception();
    }
  }
  py::log_bridge::deliver();
  if (interrupt.raise()) return std::nullopt;
  if (out->failure) {
    py::raise_exception(out->failure);
    return std::nullopt;
  }
  return std::move(out->value);
}

}  // namespace binding::runtime
