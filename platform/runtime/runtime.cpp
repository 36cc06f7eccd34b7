#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/cpu_count.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace qavo::rt {
namespace {

// Linux caps thread names at 15 bytes: the longest prefix of
// "qavo-code-worker" that fits.
constexpr const char* kWorkerName = "qavo-code-worke";
constexpr std::size_t kMaxBlockingThreads = 512;

thread_local bool t_on_worker = false;

struct Runtime {
  Runtime() : workers(2 * available_cpus()) {
    threads.reserve(workers);
    try {
      for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back([this] {
          pthread_setname_np(pthread_self(), kWorkerName);
          t_on_worker = true;
          io.run();
        });
      }
    } catch (...) {
      // A thread that cannot be started fails the build cleanly (the next
      // first use tries again): the started ones are stopped and joined.
      io.stop();
      for (auto& t : threads) t.join();
      throw;
    }
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  unsigned workers;
  std::vector<std::thread> threads;
  ThreadPool blocking{kMaxBlockingThreads};
};

// Never destroyed: the runtime lives until the process ends, and worker
// threads may still be running when static destructors run.
Runtime& instance() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

Executor executor() { return instance().io.get_executor(); }
unsigned worker_count() { return instance().workers; }
bool on_worker_thread() { return t_on_worker; }
Executor new_strand() { return boost::asio::make_strand(instance().io); }
void post_blocking(std::move_only_function<void()> fn) { (void)instance().blocking.post(std::move(fn)); }

namespace detail {

bool is_strand(const Executor& ex) {
  return ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

Executor child_executor(const Executor& ex) { return is_strand(ex) ? ex : new_strand(); }

void block_on_body(Task<void> body) {
  if (on_worker_thread()) throw BlockOnWorkerError();
  std::promise<void> promise;
  auto done = promise.get_future();
  boost::asio::co_spawn(new_strand(), std::move(body),
                        [promise = std::move(promise)](std::exception_ptr e) mutable {
                          if (e) {
                            promise.set_exception(e);
                          } else {
                            promise.set_value();
                          }
                        });
  done.get();
}

void block_on_here_body(Task<void> body) {
  if (on_worker_thread()) throw BlockOnWorkerError();
  // One per thread, reused: run() returns once the body has ended, and
  // nothing else is ever given to it.
  thread_local boost::asio::io_context here(1);
  here.restart();
  std::exception_ptr failure;
  boost::asio::co_spawn(here, std::move(body), [&failure](std::exception_ptr e) { failure = e; });
  here.run();
  if (failure) std::rethrow_exception(failure);
}

Task<void> run_blocking(std::move_only_function<void()> job) {
  (void)co_await run_on(instance().blocking, std::move(job));
}

Task<bool> run_on(ThreadPool& pool, std::move_only_function<void()> job) {
  auto ex = co_await boost::asio::this_coro::executor;
  bool accepted = false;
  auto initiate = [&job, &pool, &accepted, ex](auto handler) {
    // Shared, so that a job the pool refuses still leaves the handler here
    // to resume the awaiting coroutine with.
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    accepted = pool.post([job = std::move(job), ex, resume]() mutable {
      job();
      // What the job holds goes before the awaiting coroutine goes on.
      job = nullptr;
      boost::asio::post(ex, std::move(*resume));
    });
    if (!accepted) boost::asio::post(ex, std::move(*resume));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      initiate, boost::asio::use_awaitable);
  co_return accepted;
}

}  // namespace detail

}  // namespace qavo::rt
