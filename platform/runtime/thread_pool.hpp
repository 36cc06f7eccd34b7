#pragma once
// ThreadPool: threads for synchronous work that may block, started on demand
// up to a cap and kept for later work; beyond a small core, a thread idle for
// a while ends (a burst of blocking work leaves no crowd of threads behind). The runtime's blocking pool is
// one; work that may hang for good (a host's callbacks) gets a pool of its own, so that it can never use up
// the threads that file and store work needs. A pool lives until the process ends (its threads may be busy
// for good): keep it in a static that is never destroyed. A child made by fork starts with an empty pool of
// its own (fork.hpp); the jobs queued in the parent are the parent's, left unrun and undestroyed there.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>

#include "platform/runtime/fork.hpp"

namespace qavo::rt {

// When a pool's idle threads end: once more than `keep` run, one that has
// had no job for `after` ends.
struct IdleThreads {
  // How long a thread beyond the core waits for a job before it ends: long
  // enough that a steady flow of blocking work keeps its threads, short
  // enough that a burst's crowd is gone soon after.
  static constexpr std::chrono::seconds kIdleTime{30};
  // The threads kept however long they idle (once the pool has grown so far).
  static constexpr std::size_t kCoreThreads = 4;

  std::size_t keep = kCoreThreads;
  std::chrono::milliseconds after = kIdleTime;
};

class ThreadPool {
 public:
  // At most `max_threads` threads, and at most `max_queued` jobs waiting for
  // one once they are all busy.
  explicit ThreadPool(std::size_t max_threads,
                      std::size_t max_queued = std::numeric_limits<std::size_t>::max(),
                      IdleThreads idle = {});
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn for a thread; false (fn dropped unrun) when the queue is full.
  bool post(std::move_only_function<void()> fn);

  // The threads the pool has now, busy or idle.
  std::size_t thread_count();

 private:
  struct State;  // thread_pool.cpp
  static void run(State& state, IdleThreads idle);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const IdleThreads idle_;
  PerProcess<State> state_;
};

// True on a thread of any ThreadPool (the runtime's blocking pool, a pool of
// spawn_on): work of the runtime may be waiting for what such a thread does.
bool on_pool_thread();

}  // namespace qavo::rt
