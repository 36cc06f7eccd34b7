#pragma once
// The process-wide runtime: worker threads that run coroutines, and a pool of
// threads for work that blocks. Created on first use, lives until the process
// ends; a child made by fork creates its own on its first use there
// (fork.hpp).
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wait_end.hpp"

namespace qavo::rt {

class ThreadPool;  // thread_pool.hpp

// The executor of the worker threads; creates the runtime on first call.
Executor executor();

// Number of worker threads: the CPUs available to the process (cpu_count.hpp),
// at least 2.
unsigned worker_count();

// True on a worker thread of the runtime.
bool on_worker_thread();
// True on a worker thread or a pool thread (thread_pool.hpp): a thread that
// must not wait for the runtime's work, which may be waiting for it.
bool on_runtime_thread();

// A new strand on the worker threads: handlers posted to it never run at the
// same time. Every task (spawn, TaskSet, block_on) runs on a strand of its
// own, which is what lets its waits be cancelled (awaitable operators, abort,
// timeout, with_cancel) without racing the wakes of other threads.
Executor new_strand();

namespace detail {
// True when `ex` is one of the strands made by new_strand().
bool is_strand(const Executor& ex);
// Where a coroutine runs the children it awaits (race, join_all): its own
// executor when that is a strand, else a new strand, so that the children's
// completions are serialised with each other.
Executor child_executor(const Executor& ex);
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

namespace detail {
// Runs `body` on a new strand and waits for its end from this thread;
// rethrows what escaped it. Throws BlockOnWorkerError on a worker thread.
void block_on_body(Task<void> body, const WaitPoll& poll = {});
// Runs `body` on the calling thread, which takes the body's wake-ups itself,
// and waits for its end; rethrows what escaped it. Throws BlockOnWorkerError
// on a worker thread.
void block_on_here_body(Task<void> body, const WaitPoll& poll = {});
// Runs `job` on the blocking pool, destroys it there, and then resumes the
// awaiting coroutine on its own executor. Not cancellable.
Task<void> run_blocking(std::move_only_function<void()> job);
// The same, except that on the one thread lent to the runtime by a caller
// waiting in block_on (no other caller waits meanwhile) the job runs in
// place: what that thread runs is the caller's work, which waits for the
// job anyway, or work nobody waits for.
Task<void> run_blocking_brief(std::move_only_function<void()> job);
// The same on `pool`; false, the job dropped unrun, when its queue is full.
Task<bool> run_on(ThreadPool& pool, std::move_only_function<void()> job);
}  // namespace detail

// Runs a coroutine to completion (on a strand of its own) from a thread
// outside the runtime and returns its value; an exception it throws is
// rethrown here.
template <class T>
T block_on(Task<T> task, const WaitPoll& poll = {}) {
  detail::Outcome<T> out;
  detail::block_on_body(detail::capture_into(out, std::move(task)), poll);
  return detail::unwrap(std::move(out));
}

// block_on for a short wait on the runtime's primitives (a channel, a lock)
// that leaves nothing running behind it: the coroutine runs on the calling
// thread, so the waker resumes this thread directly instead of a worker that
// then wakes this thread. Not for bodies that spawn work left running or that
// must be cancellable by the runtime's own strands.
template <class T>
T block_on_here(Task<T> task, const WaitPoll& poll = {}) {
  detail::Outcome<T> out;
  detail::block_on_here_body(detail::capture_into(out, std::move(task)), poll);
  return detail::unwrap(std::move(out));
}

namespace detail {
// fn's result, or what it threw, from a job that `run` runs.
template <class F>
auto blocking_result(F fn, Task<void> (*run)(std::move_only_function<void()>))
    -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  Outcome<R> out;
  std::move_only_function<void()> job = [fn = std::move(fn), &out]() mutable { capture_call(out, fn); };
  co_await run(std::move(job));
  co_return unwrap(std::move(out));
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result, or rethrows what fn threw.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::blocking_result(std::move(fn), &detail::run_blocking);
}

// spawn_blocking for a job that blocks only briefly (a path's check, a
// file's read): when a single caller waits in block_on and this runs on its
// thread, the job runs here instead of a hop to the pool and a wake back,
// which cost more than such a job.
template <class F>
auto spawn_blocking_brief(F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::blocking_result(std::move(fn), &detail::run_blocking_brief);
}

// spawn_blocking on a pool of its own (thread_pool.hpp): nullopt, fn unrun,
// when the pool's queue is full.
template <class F>
auto spawn_on(ThreadPool& pool, F fn) -> Task<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "spawn_on needs a function that gives a value");
  detail::Outcome<R> out;
  std::move_only_function<void()> job = [fn = std::move(fn), &out]() mutable {
    detail::capture_call(out, fn);
  };
  if (!co_await detail::run_on(pool, std::move(job))) co_return std::nullopt;
  co_return detail::unwrap(std::move(out));
}

}  // namespace qavo::rt
