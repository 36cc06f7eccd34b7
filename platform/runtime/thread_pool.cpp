#include "platform/runtime/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace qavo::rt {

namespace {
// Linux caps thread names at 15 bytes: the longest prefix of
// "qavo-code-worker" that fits, as the runtime's workers are named.
constexpr const char* kThreadName = "qavo-code-worke";
thread_local bool t_on_pool = false;
}  // namespace

bool on_pool_thread() { return t_on_pool; }

ThreadPool::ThreadPool(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued) {}

bool ThreadPool::post(std::move_only_function<void()> fn) {
  {
    std::unique_lock lock(mu_);
    const std::size_t unserved = queue_.size() - std::min(queue_.size(), idle_);
    if (threads_.size() >= max_threads_ && unserved >= max_queued_) return false;
    queue_.push_back(std::move(fn));
    // A woken thread stays counted as idle until it takes the lock again, so
    // compare against the queue: every queued job needs a thread of its own,
    // or one job could wait behind another that waits for it.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { run(); });
      return true;
    }
  }
  // Once the lock is released: a thread woken while it is held would only
  // block on it again at once, a second sleep and wake for every job.
  cv_.notify_one();
  return true;
}

// A job may end its thread by unwinding (the host's interpreter does so to a
// thread that wants it back while it shuts down): the lock is not held then.
void ThreadPool::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  t_on_pool = true;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace qavo::rt
