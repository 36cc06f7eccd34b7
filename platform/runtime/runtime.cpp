#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/cpu_count.hpp"
#include "platform/runtime/detail/bell.hpp"
#include "platform/runtime/detail/scheduler.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace qavo::rt {
namespace {

// Linux caps thread names at 15 bytes: the longest prefix of
// "qavo-code-worker" that fits.
constexpr const char* kWorkerName = "qavo-code-worke";
constexpr std::size_t kMaxBlockingThreads = 512;

thread_local bool t_on_worker = false;
// A thread lent to the runtime by block_on, while it serves; how many are.
thread_local bool t_lent = false;

struct Runtime {
  // One worker per usable CPU. More only adds idle workers for the
  // scheduler to wake. Blocking work has its own pool. At least two, so that
  // a long handler on one worker does not hold up the timers and I/O of
  // every other task (detail/scheduler.cpp says how the others take over).
  Runtime()
      : workers(std::max(2u, available_cpus())),
        scheduler(workers, kWorkerName, [] { t_on_worker = true; }) {}
  unsigned workers;
  detail::Scheduler scheduler;
  ThreadPool blocking{kMaxBlockingThreads};
  std::atomic<int> lent{0};  // threads lent by block_on, serving now
};

// Never destroyed: the runtime lives until the process ends, and worker
// threads may still be running when static destructors run. A child made by
// fork gets a runtime of its own (fork.hpp).
Runtime& instance() {
  static PerProcess<Runtime> rt;
  return rt.get();
}

}  // namespace

Executor executor() { return instance().scheduler.executor(); }
unsigned worker_count() { return instance().workers; }
bool on_worker_thread() { return t_on_worker; }
bool on_runtime_thread() { return t_on_worker || on_pool_thread(); }
Executor new_strand() { return boost::asio::make_strand(instance().scheduler.executor()); }
void post_blocking(std::move_only_function<void()> fn) { (void)instance().blocking.post(std::move(fn)); }

namespace detail {

bool is_strand(const Executor& ex) { return ex.target<boost::asio::strand<WorkerExecutor>>() != nullptr; }

Executor child_executor(const Executor& ex) { return is_strand(ex) ? ex : new_strand(); }

namespace {

// Marks the calling thread lent to the runtime while it serves.
struct OnWorker {
  explicit OnWorker(std::atomic<int>& lent) : lent(lent) {
    t_on_worker = t_lent = true;
    lent.fetch_add(1, std::memory_order_relaxed);
  }
  ~OnWorker() {
    t_on_worker = t_lent = false;
    lent.fetch_sub(1, std::memory_order_relaxed);
  }
  OnWorker(const OnWorker&) = delete;
  OnWorker& operator=(const OnWorker&) = delete;
  std::atomic<int>& lent;
};

// Serves the runtime on the lent thread until `lent` is released, running
// `poll` meanwhile as a thread outside the runtime; once its check gives up,
// `give_up` runs (once) and the wait goes on until the release.
template <class GiveUp>
void serve_lent(Scheduler::Lent& lent, const WaitPoll& poll, const GiveUp& give_up) {
  if (!poll.check) {
    lent.run(nullptr);
    return;
  }
  // What the look works with is held here, so that its function holds one
  // pointer and needs no allocation of its own (one per blocking call).
  struct Watch {
    const WaitPoll& poll;
    const GiveUp& give_up;
    bool gave_up = false;
  } watch{poll, give_up};
  std::shared_ptr<detail::Bell> bell = detail::this_thread_bell();
  detail::ListedBell listed(bell.get());
  auto run = [w = &watch] {
    if (w->gave_up) return;
    t_on_worker = t_lent = false;
    w->gave_up = w->poll.check();
    t_on_worker = t_lent = true;
    if (w->gave_up) w->give_up();
  };
  const detail::Scheduler::Lent::Look look{run, bell.get(), poll.every, poll.idle};
  lent.run(&look);
}

}  // namespace

void block_on_body(Task<void> body, const WaitPoll& poll) {
  if (on_worker_thread()) throw BlockOnWorkerError();
  // Shared with a cancellation posted to the strand, which may run after
  // the body has ended.
  struct State {
    boost::asio::cancellation_signal signal;  // used on the strand only
    bool ended = false;                       // on the strand
  };
  auto state = std::make_shared<State>();
  std::exception_ptr failure;  // written before the thread is released
  Executor strand = new_strand();
  // The thread serves the runtime while it waits: the body starts here at
  // once and runs here whenever this thread is the one free to run it.
  Runtime& rt = instance();
  detail::Scheduler::Lent lent(rt.scheduler);
  OnWorker on_worker(rt.lent);
  auto ended = [state, &failure, &lent](std::exception_ptr e) {
    state->ended = true;
    failure = std::move(e);
    lent.release();
  };
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(ended)));
  // Once the poll gives up, the body is cancelled at its current wait and
  // still waited for.
  serve_lent(lent, poll, [&] {
    boost::asio::post(strand, [state] {
      if (!state->ended) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  });
  if (failure) std::rethrow_exception(failure);
}

bool wait_lent(const std::shared_ptr<WaitOwner>& owner, WaitQueue& queue, const std::shared_ptr<Waiter>& w,
               WaitCondition ready, const WaitPoll& poll) {
  if (on_worker_thread()) throw BlockOnWorkerError();
  Runtime& rt = instance();
  detail::Scheduler::Lent lent(rt.scheduler);
  OnWorker on_worker(rt.lent);
  bool woken = false;  // written before the thread is released
  // Called once, by the wake or by the cancellation below, whichever wins.
  w->resume_in_place = true;
  w->resume = [&woken, &lent](bool ok) {
    woken = ok;
    lent.release();
  };
  {
    std::lock_guard lock(owner->mu);
    if (ready()) {
      w->resume = nullptr;
      return true;
    }
    queue.push_back(w);
  }
  serve_lent(lent, poll, [&] { owner->cancel(queue, w); });
  return woken;
}

void block_on_here_body(Task<void> body, const WaitPoll& poll) {
  if (on_worker_thread()) throw BlockOnWorkerError();
  // One per thread, reused: run() returns once the body has ended, and
  // nothing else is ever given to it. A child made by fork makes its own:
  // the inherited one's descriptors are the parent's too. The inherited one
  // is left undestroyed, as what it holds belongs to the parent.
  thread_local auto made = std::make_unique<boost::asio::io_context>(1);
  thread_local std::uint64_t made_in = fork_generation();
  if (made_in != fork_generation()) {
    (void)made.release();
    made = std::make_unique<boost::asio::io_context>(1);
    made_in = fork_generation();
  }
  boost::asio::io_context& here = *made;
  here.restart();
  std::exception_ptr failure;
  // Only this thread runs `here`, so the signal is emitted between runs.
  boost::asio::cancellation_signal signal;
  boost::asio::co_spawn(
      here, std::move(body),
      boost::asio::bind_cancellation_slot(signal.slot(), [&failure](std::exception_ptr e) { failure = e; }));
  bool cancelled = false;
  while (poll.check && !cancelled) {
    here.run_for(poll.every);
    if (here.stopped()) break;
    if (poll.check()) {
      cancelled = true;
      signal.emit(boost::asio::cancellation_type::terminal);
    }
  }
  here.run();
  if (failure) std::rethrow_exception(failure);
}

Task<void> run_blocking(std::move_only_function<void()> job) {
  (void)co_await run_on(instance().blocking, std::move(job));
}

Task<void> run_blocking_brief(std::move_only_function<void()> job) {
  // With another caller lent too, this thread may be running that caller's
  // work: its job goes to the pool, as it would from a worker.
  if (t_lent && instance().lent.load(std::memory_order_relaxed) == 1) {
    job();
    co_return;
  }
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
