#pragma once
// ThreadPool: threads for synchronous work that may block, started on demand
// up to a cap and kept for later work. The runtime's blocking pool is one;
// work that may hang for good (a host's callbacks) gets a pool of its own, so
// that it can never use up the threads that file and store work needs.
// A pool lives until the process ends (its threads may be busy for good):
// keep it in a static that is never destroyed. A child made by fork starts
// with an empty pool of its own (fork.hpp); the jobs queued in the parent
// are the parent's, left unrun and undestroyed there.
#include <cstddef>
#include <functional>
#include <limits>

#include "platform/runtime/fork.hpp"

namespace qavo::rt {

class ThreadPool {
 public:
  // At most `max_threads` threads, and at most `max_queued` jobs waiting for
  // one once they are all busy.
  explicit ThreadPool(std::size_t max_threads,
                      std::size_t max_queued = std::numeric_limits<std::size_t>::max());
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn for a thread; false (fn dropped unrun) when the queue is full.
  bool post(std::move_only_function<void()> fn);

 private:
  struct State;  // thread_pool.cpp
  static void run(State& state);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  PerProcess<State> state_;
};

// True on a thread of any ThreadPool (the runtime's blocking pool, a pool of
// spawn_on): work of the runtime may be waiting for what such a thread does.
bool on_pool_thread();

}  // namespace qavo::rt
