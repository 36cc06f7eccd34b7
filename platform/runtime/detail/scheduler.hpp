#pragma once
// The workers' scheduler: one queue of runnable handlers, worker threads that
// run it and take turns waiting in the reactor of an io_context (which owns
// the descriptors and timers), and the executor that hands them work.
// Included by runtime.cpp only: callers see it as rt::Executor.
#include <boost/asio/detail/strand_executor_service.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qavo::rt::detail {

class Bell;
class Scheduler;

// The handler that runs a strand's queued handlers. When it ends with more
// of them queued (a handler of the strand woke or posted to its own strand),
// it posts itself again: that post is this thread's own next step, not new
// work for another worker to take.
template <class T>
struct IsStrandInvoker : std::false_type {};
template <class E, class V>
struct IsStrandInvoker<boost::asio::detail::strand_executor_service::invoker<E, V>> : std::true_type {};

// The strand invoker this thread is running, if any.
inline thread_local const void* t_running_invoker = nullptr;

struct RunningInvoker {
  explicit RunningInvoker(const void* invoker) noexcept : previous(t_running_invoker) {
    t_running_invoker = invoker;
  }
  ~RunningInvoker() { t_running_invoker = previous; }
  RunningInvoker(const RunningInvoker&) = delete;
  RunningInvoker& operator=(const RunningInvoker&) = delete;
  const void* previous;
};

// A strand invoker waiting in the queue. Its move (a shared_ptr and an
// executor) cannot throw, but is not declared so; declared here, it lets the
// queued function keep the invoker in place instead of on the heap, one
// allocation less per hand-off through the queue.
template <class Fn>
struct QueuedInvoker {
  explicit QueuedInvoker(Fn&& f) : here(std::move(f)) {
    static_assert(sizeof(QueuedInvoker) <= sizeof(void*) * 3,
                  "must fit in place inside a move_only_function");
  }
  QueuedInvoker(QueuedInvoker&& other) noexcept : here(std::move(other.here)) {}
  QueuedInvoker(const QueuedInvoker&) = delete;
  QueuedInvoker& operator=(const QueuedInvoker&) = delete;
  QueuedInvoker& operator=(QueuedInvoker&&) = delete;
  ~QueuedInvoker() = default;
  void operator()() {
    RunningInvoker running(&here);
    std::move(here)();
  }
  Fn here;
};

// An executor of the scheduler's workers. Dispatch on a worker runs the
// function in place; post and defer queue it (defer never wakes another
// worker: the caller is about to finish and run it next).
class WorkerExecutor {
 public:
  explicit WorkerExecutor(Scheduler& s) noexcept : bits_(reinterpret_cast<std::uintptr_t>(&s)) {}

  WorkerExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return with(kNever, false);
  }
  WorkerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return with(kNever, true);
  }
  WorkerExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept {
    return with(kContinuation, false);
  }
  WorkerExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return with(kContinuation, true);
  }

  static constexpr boost::asio::execution::mapping_t query(boost::asio::execution::mapping_t) noexcept {
    return boost::asio::execution::mapping.thread;
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
  constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never() ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                   : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  constexpr boost::asio::execution::relationship_t query(
      boost::asio::execution::relationship_t) const noexcept {
    return continuation()
               ? boost::asio::execution::relationship_t(boost::asio::execution::relationship.continuation)
               : boost::asio::execution::relationship_t(boost::asio::execution::relationship.fork);
  }
  static constexpr boost::asio::execution::outstanding_work_t query(
      boost::asio::execution::outstanding_work_t) noexcept {
    return boost::asio::execution::outstanding_work.untracked;
  }
  template <class A>
  constexpr std::allocator<void> query(boost::asio::execution::allocator_t<A>) const noexcept {
    return {};
  }

  template <class F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    if constexpr (IsStrandInvoker<Fn>::value) {
      // A strand that posts itself again from the end of its run goes on
      // here as a continuation instead of waking another worker for it.
      const bool again = static_cast<const void*>(std::addressof(f)) == t_running_invoker;
      if (!never() && enter()) {
        entered([&] {
          Fn here(std::forward<F>(f));
          RunningInvoker running(&here);
          std::move(here)();
        });
        return;
      }
      submit(std::move_only_function<void()>(QueuedInvoker<Fn>(Fn(std::forward<F>(f)))),
             again || continuation());
    } else {
      if (!never() && enter()) {
        entered([&] {
          Fn here(std::forward<F>(f));
          std::move(here)();
        });
        return;
      }
      submit(std::move_only_function<void()>(std::forward<F>(f)), continuation());
    }
  }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.bits_ == b.bits_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.bits_ != b.bits_;
  }

 private:
  // The scheduler's address with the two properties in its low bits: one
  // word, so that a strand over this executor fits in place inside an
  // any_io_executor (no shared, reference-counted copy on the heap).
  static constexpr std::uintptr_t kNever = 1;
  static constexpr std::uintptr_t kContinuation = 2;
  constexpr bool never() const noexcept { return (bits_ & kNever) != 0; }
  // Runs `body` in place after a successful enter(), leaving however it ends.
  template <class Body>
  void entered(Body&& body) const {
    struct Leave {
      const WorkerExecutor* ex;
      ~Leave() { ex->leave(); }
    } leave{this};
    body();
  }
  constexpr bool continuation() const noexcept { return (bits_ & kContinuation) != 0; }
  Scheduler& scheduler() const noexcept {
    return *reinterpret_cast<Scheduler*>(bits_ & ~(kNever | kContinuation));
  }
  WorkerExecutor with(std::uintptr_t bit, bool on) const noexcept {
    WorkerExecutor e = *this;
    e.bits_ = on ? (bits_ | bit) : (bits_ & ~bit);
    return e;
  }
  bool enter() const;  // true: run in place, then leave()
  void leave() const;
  void submit(std::move_only_function<void()> fn, bool continuation) const;

  std::uintptr_t bits_;
};

// Starts `workers` threads at construction, each of which runs `on_start`
// first, and the watchdog's thread; all are named `name`. The destructor
// stops and joins them (the runtime never destroys its scheduler; a
// construction that fails half way does).
class Scheduler {
 public:
  Scheduler(unsigned workers, const char* name, std::function<void()> on_start);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  boost::asio::io_context& io() noexcept;
  WorkerExecutor executor() noexcept { return WorkerExecutor(*this); }
  // Queues fn; a continuation runs next on the calling worker.
  void submit(std::move_only_function<void()> fn, bool continuation);
  // True when a dispatch from this thread runs in place (on a worker), to be
  // followed by leave() once it has run.
  bool enter();
  void leave();

  struct State;

  // A thread outside the workers lent to the scheduler while it waits for
  // work it started: made on that thread, it makes the thread one of the
  // workers (a dispatch from it runs in place), run() serves the queue and
  // the reactor like a worker until release(), and the destructor gives the
  // thread back. The work the thread waits for so mostly runs on the thread
  // itself, with no hand-off to a worker at its start, none back at its end,
  // and the replies to what it sent waking the thread that sent it.
  class Lent {
   public:
    explicit Lent(Scheduler& s);
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    // What the thread steps out to run while it waits (with nothing of the
    // scheduler's held, as a thread outside the workers): once per `idle`
    // while it serves (a signal does not end a wait in epoll); once it has
    // had nothing to run for `every` it leaves the reactor to the workers,
    // looks, and sleeps on `bell`, looking again when a signal handler
    // interrupted that sleep, within `every` of a ring, and once per `idle`.
    struct Look {
      std::function<void()> run;
      Bell* bell;
      std::chrono::milliseconds every;
      std::chrono::milliseconds idle;
    };
    // Serves until release(), looking as `look` says when given.
    void run(const Look* look);
    // From any thread, once: run() returns after the handler it runs.
    void release() noexcept;

    struct Self;

   private:
    State& state_;
    std::unique_ptr<Self> self_;
  };

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qavo::rt::detail
