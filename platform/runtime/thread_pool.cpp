#include "platform/runtime/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qavo::rt {

namespace {
// Linux caps thread names at 15 bytes: the longest prefix of
// "qavo-code-worker" that fits, as the runtime's workers are named.
constexpr const char* kThreadName = "qavo-code-worke";
thread_local bool t_on_pool = false;
}  // namespace

// The threads hold it, and it outlives them: a pool is never destroyed.
struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

bool on_pool_thread() { return t_on_pool; }

ThreadPool::ThreadPool(std::size_t max_threads, std::size_t max_queued, IdleThreads idle)
    : max_threads_(max_threads), max_queued_(max_queued), idle_(idle) {}

std::size_t ThreadPool::thread_count() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  return s.threads;
}

bool ThreadPool::post(std::move_only_function<void()> fn) {
  State& s = state_.get();
  {
    std::unique_lock lock(s.mu);
    const std::size_t unserved = s.queue.size() - std::min(s.queue.size(), s.idle);
    if (s.threads >= max_threads_ && unserved >= max_queued_) return false;
    s.queue.push_back(std::move(fn));
    // A woken thread stays counted as idle until it takes the lock again, so
    // compare against the queue: every queued job needs a thread of its own,
    // or one job could wait behind another that waits for it.
    if (s.queue.size() > s.idle && s.threads < max_threads_) {
      std::thread([&s, idle = idle_] { run(s, idle); }).detach();
      ++s.threads;
      return true;
    }
  }
  // Once the lock is released: a thread woken while it is held would only
  // block on it again at once, a second sleep and wake for every job.
  s.cv.notify_one();
  return true;
}

// A job may end its thread by unwinding (the host's interpreter does so to a
// thread that wants it back while it shuts down): the lock is not held then,
// and the thread counts as gone.
void ThreadPool::run(State& s, IdleThreads idle) {
  pthread_setname_np(pthread_self(), kThreadName);
  t_on_pool = true;
  std::unique_lock lock(s.mu);
  for (;;) {
    ++s.idle;
    // Decided under the lock: a job posted meanwhile finds this thread
    // counted as idle, and this thread finds the job.
    const bool job = s.cv.wait_for(lock, idle.after, [&s] { return !s.queue.empty(); });
    --s.idle;
    if (!job) {
      if (s.threads <= idle.keep) continue;
      --s.threads;
      return;
    }
    auto fn = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    struct Unwound {
      State& s;
      bool ran = false;
      ~Unwound() {
        if (ran) return;
        std::lock_guard gone(s.mu);
        --s.threads;
      }
    } unwound{s};
    fn();
    fn = nullptr;  // what the job holds goes before the lock is taken again
    unwound.ran = true;
    lock.lock();
  }
}

}  // namespace qavo::rt
