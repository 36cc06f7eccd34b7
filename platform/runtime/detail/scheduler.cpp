#include "platform/runtime/detail/scheduler.hpp"

#include "platform/runtime/detail/bell.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

// Why not the io_context's own scheduler run by every worker: whenever the
// worker that returns from epoll_wait finds anything else queued, even the
// reactor's own place in the queue, it wakes another worker to wait in epoll
// in its place, and every handler posted from a worker wakes an idle one. On
// a short exchange (a read completes, the waiting task resumes, it writes the
// next request) those wakes are most of the CPU. Here one queue of handlers
// sits beside the io_context, which only owns descriptors and timers:
//  - a worker with nothing to run waits in the reactor if nobody does, and
//    runs what it finds there itself (a dispatch on a worker runs in place);
//  - a handler posted from a worker wakes another only once more than one is
//    queued (the poster takes the first when it finishes); one posted from
//    outside wakes a parked worker, or the one in epoll when none is parked;
//  - a continuation (a deferred wake, a strand that posts itself again with
//    more of its handlers queued) is the poster's own next step: it wakes
//    nobody, and continuations left queued send for help only when other
//    work waits behind them;
//  - idle workers park on a condition each, woken one at a time;
//  - a thread waiting in block_on is lent to the scheduler meanwhile (see
//    Scheduler::Lent): it takes the reactor from a worker waiting there, so
//    that the replies to its own requests wake it rather than a worker that
//    would then hand them to it;
//  - a watchdog timer runs while the reactor is unwatched or a handler waits
//    in the queue and a worker could take it: if that lasts kRescueAfter
//    (a long handler), it wakes a parked worker, which takes the reactor or
//    the queue. A long handler so holds up nobody else's timers and I/O for
//    long, without a wake per exchange. How the timer follows the waits
//    depends on how far apart they come: see settle();
//  - a lent thread that looks (see Scheduler::Lent::Look) waits in epoll
//    with no time limit of its own: a limit on the wait arms a kernel timer
//    per wait, one per streamed chunk. The watchdog's timer keeps its
//    deadline instead (the watch that ends as the thread begins to wait
//    moves the timer there with the call that would have cleared it), and
//    at that deadline the watchdog ends the thread's wait with a no-op
//    (see nudge()).
namespace qavo::rt::detail {
namespace {

constexpr std::chrono::microseconds kRescueAfter{2000};
// Watches that begin at least this long after the one before ended move the
// timer to their own start (see settle()). Measured on this kind of machine:
// a timerfd_settime costs about 1.5 us of CPU, an expiry that wakes the
// sleeping watchdog about 16 us. A pending expiry left alone for watches P
// apart costs 16 us * P / kRescueAfter per watch, one syscall costs 1.5 us:
// they break even at about 190 us.
constexpr std::chrono::microseconds kRearmApart{200};
// A worker that has run this many queued handlers in a row while nobody was
// in the reactor looks into it once, so that a queue that never empties
// cannot starve I/O and timers.
constexpr unsigned kLookEvery = 64;

enum class Reactor {
  Free,     // no worker is in it
  Waiting,  // a worker waits in it (or looks into it) and runs what it finds
  Running,  // that worker is running what it found: nobody is watching
};

using Clock = std::chrono::steady_clock;

struct Worker {
  std::condition_variable cv;
  bool woken = false;
  // A lent thread's (see Scheduler::Lent): released once its work is done.
  bool lent = false;
  bool released = false;
  bool parked = false;   // it waits to be woken (it is never in `idle`)
  bool yielded = false;  // it gave the reactor up for the rest of its wait
  // What it steps out to run, sleeping on `bell` when parked; when it last
  // looked, when it is to look next at the latest, and when it last had
  // anything to run.
  const std::function<void()>* look = nullptr;
  Bell* bell = nullptr;
  Clock::duration every{};
  Clock::duration idle{};
  Clock::time_point last_look{};
  Clock::time_point look_due{};
  Clock::time_point active{};
  // A looking thread waiting in epoll: until when at the latest, and
  // whether the watchdog has sent the no-op that ends that wait.
  bool in_wait = false;
  bool nudged = false;
  Clock::time_point wait_due{};
};

struct ThreadState {
  Scheduler::State* owner = nullptr;
  Worker* self = nullptr;
  bool in_reactor = false;  // inside io.run_one() / io.poll()
  bool ran_first = false;   // has run the first completion found there
  unsigned depth = 0;       // handlers running in place on this thread
};
thread_local ThreadState t_thread;

// Asio recycles the memory of coroutine frames and handlers through the
// thread information on top of the thread's call stack, which it sets up
// only inside io.run_one() and io.poll(), for that call alone. A worker runs
// most handlers from the queue, outside those: without information of its
// own each frame would go to malloc and back. Its key is not the
// io_context's, so Asio never takes the worker for one running it.
struct RecyclingScope : boost::asio::detail::thread_context {
  RecyclingScope() = default;
  RecyclingScope(const RecyclingScope&) = delete;
  RecyclingScope& operator=(const RecyclingScope&) = delete;
  boost::asio::detail::thread_info_base info;
  thread_call_stack::context on_stack{this, info};
};

}  // namespace

struct Scheduler::State {
  explicit State(unsigned n) {
    timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  }

  ~State() {
    std::vector<Worker*> parked;
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (Worker* w : idle) w->woken = true;
      parked.swap(idle);
    }
    for (Worker* w : parked) w->cv.notify_one();
    set_timer(std::chrono::nanoseconds(1));  // the watchdog's read returns
    io.stop();                               // and so does the reactor's wait
    for (auto& th : threads) th.join();
    if (watchdog.joinable()) watchdog.join();
    ::close(timer_fd);
  }

  void start(const char* name, const std::function<void()>& on_start) {
    threads.reserve(workers.size());
    for (auto& w : workers) {
      threads.emplace_back([this, name, worker = w.get(), on_start] {
        pthread_setname_np(pthread_self(), name);
        if (on_start) on_start();
        run(*worker);
      });
    }
    watchdog = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      watch();
    });
  }

  // ---- under `mu` ----

  // Whether a parked worker, or the one in epoll, should be sent for if
  // nothing changes for kRescueAfter: something waits (the reactor unwatched
  // or a queued handler) and somebody could take it.
  bool needs_watch() const {
    const bool waits = !queue.empty() || reactor != Reactor::Waiting;
    const bool helper = !idle.empty() || (reactor == Reactor::Waiting && !queue.empty());
    return waits && helper;
  }
  // How the timer follows the watches, by the gap before the one that
  // begins (a watch's cost is what it adds: syscalls, or an expiry's wake):
  //  - close together (under kRearmApart): a pending expiry is left as it is.
  //    It finds this watch, or a later one, and sets the timer for its rest;
  //    one wake per kRescueAfter while they go on, cheaper than a syscall
  //    per watch. Setting and clearing it per hand-off was two syscalls per
  //    exchange.
  //  - some way apart: the watch sets the timer for its own start, once,
  //    pending or not. Its expiry now finds a watch only when one is stuck,
  //    and the next watch moves it on before it comes.
  //  - kRescueAfter apart or more (a call now and then): the timer would
  //    expire between two watches for nothing, so a watch that ends clears it.
  void settle() {
    // Once stopping, the timer is the watchdog's way out: left alone.
    if (stopping) return;
    const bool want = needs_watch();
    if (want == watching) return;
    watching = want;
    const auto now = std::chrono::steady_clock::now();
    if (!want) {
      ended = now;
      if (timer_set && gap >= kRescueAfter) {
        // The same call moves it to the deadline of a looking thread's wait.
        if (const auto due = wait_deadline()) {
          arm_at(*due, now);
        } else {
          timer_set = false;
          set_timer(std::chrono::nanoseconds(0));
        }
      }
      return;
    }
    gap = now - ended;
    since = now;
    // A pending expiry may be a looking thread's deadline, later than this
    // watch's: then it is moved too.
    if (!timer_set || gap >= kRearmApart || timer_at > now + kRescueAfter) arm_at(now + kRescueAfter, now);
  }
  // The deadline of the wait in epoll of a looking thread, unless the
  // watchdog has ended it already.
  std::optional<Clock::time_point> wait_deadline() const {
    if (reactor != Reactor::Waiting || holder == nullptr || !holder->in_wait || holder->nudged)
      return std::nullopt;
    return holder->wait_due;
  }
  // Makes sure an expiry comes by `at`.
  void expect_by(Clock::time_point at) {
    if (stopping || (timer_set && timer_at <= at)) return;
    arm_at(at, Clock::now());
  }
  void arm_at(Clock::time_point at, Clock::time_point now) {
    timer_set = true;
    timer_at = at;
    set_timer(std::max<Clock::duration>(at - now, std::chrono::nanoseconds(1)));
  }
  // Past its deadline, a looking thread's wait in epoll is ended by a no-op
  // (sent unless one is on its way already); the thread, seeing itself
  // nudged, takes it for a wait that timed out.
  void nudge(Clock::time_point now, bool& interrupt) {
    if (const auto due = wait_deadline(); due && now >= *due) {
      holder->nudged = true;
      if (!interrupted) interrupt = interrupted = true;
    }
  }
  Worker* take_idle() {
    if (idle.empty()) return nullptr;
    Worker* w = idle.back();
    idle.pop_back();
    w->woken = true;
    return w;
  }
  // Sends for help with what is queued: a parked worker, else the one that
  // waits in epoll (a no-op handler ends its wait).
  Worker* help(bool& interrupt) {
    if (Worker* w = take_idle()) return w;
    if (reactor == Reactor::Waiting && !interrupted) interrupt = interrupted = true;
    return nullptr;
  }

  // ---- without `mu` ----

  // Zero clears the timer.
  void set_timer(Clock::duration after) {
    itimerspec spec{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    (void)::timerfd_settime(timer_fd, 0, &spec, nullptr);
  }
  void interrupt_reactor() {
    boost::asio::post(io, [] {});
  }

  void submit(std::move_only_function<void()> fn, bool continuation) {
    Worker* wake = nullptr;
    bool interrupt = false;
    {
      std::lock_guard lock(mu);
      // A worker that queues work takes the first handler itself when it
      // finishes what it runs; a continuation is what it runs next.
      const bool from_worker = t_thread.owner == this;
      const bool fork = !from_worker || !continuation;
      queue.push_back(Queued{std::move(fn), fork});
      forks += fork ? 1 : 0;
      if (!from_worker || (!continuation && queue.size() >= 2)) wake = help(interrupt);
      settle();
    }
    if (wake) wake->cv.notify_one();
    if (interrupt) interrupt_reactor();
  }

  // A dispatch on a worker runs in place, except that of a second completion
  // the reactor found in one visit: that one is queued, so that another
  // worker can take it while this one runs the first.
  bool enter() {
    if (t_thread.owner != this) return false;
    if (t_thread.in_reactor && t_thread.depth == 0) {
      if (t_thread.ran_first) return false;
      // From now on nobody waits in the reactor until this worker is back.
      t_thread.ran_first = true;
      std::lock_guard lock(mu);
      if (holder == t_thread.self && reactor == Reactor::Waiting) {
        reactor = Reactor::Running;
        settle();
      }
    }
    ++t_thread.depth;
    return true;
  }
  void leave() { --t_thread.depth; }

  void run(Worker& me) {
    RecyclingScope recycling;
    t_thread.owner = this;
    t_thread.self = &me;
    serve(me);
  }

  // A worker's loop, or a lent thread's until it is released.
  void serve(Worker& me) {
    std::unique_lock lock(mu);
    unsigned streak = 0;
    while (!stopping && !me.released) {
      if (me.look != nullptr && Clock::now() >= me.look_due) {
        lock.unlock();
        step_out(me);
        lock.lock();
        continue;
      }
      // A reactor handed to a lent thread is that thread's to take.
      const bool may_take = reserved == nullptr || reserved == &me;
      const bool look_due = streak >= kLookEvery && reactor != Reactor::Waiting && may_take;
      if (!queue.empty() && !look_due) {
        std::move_only_function<void()> fn = std::move(queue.front().fn);
        forks -= queue.front().fork ? 1 : 0;
        queue.pop_front();
        ++streak;
        bool interrupt = false;
        // Continuations left queued are this worker's own next steps: help
        // is sent for only when other work waits behind them.
        Worker* wake = queue.size() >= 2 && forks > 0 ? help(interrupt) : nullptr;
        settle();
        lock.unlock();
        if (wake) wake->cv.notify_one();
        if (interrupt) interrupt_reactor();
        fn();
        fn = nullptr;  // what the handler held goes before the lock is taken
        lock.lock();
        continue;
      }
      if (reactor != Reactor::Waiting && may_take && !me.yielded) {
        if (wants != nullptr && wants != &me) {
          hand_reactor();
          continue;
        }
        // Nobody watches the reactor: wait there (or, with handlers queued,
        // only look). When its holder is running what it found, this takes
        // its place, and the holder leaves when its handler ends.
        const bool look_only = !queue.empty();
        reserved = nullptr;
        if (wants == &me) wants = nullptr;
        reactor = Reactor::Waiting;
        holder = &me;
        interrupted = false;
        streak = 0;
        // A lent thread that looks waits there until its look is due, and
        // no longer than `every` since it last had anything to run: a
        // signal does not end a wait in epoll. The watchdog ends it then.
        const bool bounded = me.look != nullptr;
        me.in_wait = bounded && !look_only;
        me.nudged = false;
        if (me.in_wait) me.wait_due = std::min(me.look_due, me.active + me.every);
        settle();
        if (me.in_wait) expect_by(me.wait_due);
        lock.unlock();
        t_thread.in_reactor = true;
        t_thread.ran_first = false;
        // What the reactor found runs before what its handlers queue, as
        // in the io_context's own order: so the poll after a wait.
        const std::size_t ran = look_only ? 0 : io.run_one();
        if (look_only || ran > 0) io.poll();
        t_thread.in_reactor = false;
        lock.lock();
        me.in_wait = false;
        // The watchdog's no-op, when it ended the wait: no work of its own.
        const bool timed_out = std::exchange(me.nudged, false);
        // Another thread may have taken the reactor while this one ran what
        // it found (see enter()); then this one's poll may have run the no-op
        // meant to end that thread's wait, and a release or hand-over that
        // counts on it would wait for ever: it is sent again (a spare one
        // only ends a wait early).
        bool resend = false;
        if (holder == &me) {
          reactor = Reactor::Free;
          holder = nullptr;
        } else if (holder != nullptr && reactor == Reactor::Waiting && interrupted) {
          resend = true;
        }
        if (resend) {
          lock.unlock();
          interrupt_reactor();
          lock.lock();
        }
        Worker* wake = nullptr;
        if (bounded) {
          const auto now = Clock::now();
          if (look_only || (ran > 0 && !timed_out)) {
            me.active = now;
          } else if (now - me.active >= me.every) {
            // Quiet for a while: a long wait. The thread leaves the reactor
            // to the workers and sleeps where a signal or a ring reaches it,
            // after a look for one that came while it waited in epoll.
            me.yielded = true;
            me.look_due = now;
            wake = reactor == Reactor::Free ? take_idle() : nullptr;
          }
        }
        settle();
        if (wake != nullptr) {
          lock.unlock();
          wake->cv.notify_one();
          lock.lock();
        }
        continue;
      }
      if (me.lent) {
        park_lent(me, lock);
        continue;
      }
      idle.push_back(&me);
      settle();
      me.cv.wait(lock, [&] { return me.woken; });
      me.woken = false;
    }
    if (me.released) leave(me, lock);
  }

  // A lent thread with nothing to run takes the reactor from a worker
  // waiting there, which hands it over on its way out: the replies to what
  // this thread sent then wake it, not a worker that would run them and
  // then wake it. It parks outside `idle`: only its release and that
  // hand-over wake it, both under `mu` (it may end as soon as it is woken).
  void park_lent(Worker& me, std::unique_lock<std::mutex>& lock) {
    bool ask = false;
    if (!me.yielded && reactor == Reactor::Waiting && !holder->lent && wants == nullptr) {
      wants = &me;
      ask = !interrupted;
      interrupted = true;
    }
    if (ask) {
      lock.unlock();
      interrupt_reactor();
      lock.lock();
    }
    me.parked = true;
    if (me.bell == nullptr) {
      me.cv.wait(lock, [&] { return me.woken || me.released; });
    } else {
      // As WaitEnd does: a signal looks at once, a ring within `every`.
      const std::chrono::nanoseconds left = me.look_due - Clock::now();
      lock.unlock();
      const int rang = me.bell->sleep(&left);
      lock.lock();
      if (!me.woken && !me.released) {
        if (rang < 0) me.look_due = Clock::now();
        if (rang > 0) me.look_due = std::min(me.look_due, me.last_look + me.every);
      }
    }
    me.parked = false;
    me.woken = false;
  }

  // Under `mu` (a lent thread may end as soon as it is woken).
  static void wake_lent(Worker& w) {
    w.woken = true;
    if (w.bell != nullptr) {
      w.bell->ring();
    } else {
      w.cv.notify_one();
    }
  }

  // Under `mu`: the reactor, free now, goes to the lent thread that asked
  // for it, woken to take it.
  void hand_reactor() {
    Worker* w = std::exchange(wants, nullptr);
    reserved = w;
    wake_lent(*w);
    settle();
  }

  // A lent thread runs its look as a thread outside the workers.
  static void step_out(Worker& me) {
    const ThreadState kept = std::exchange(t_thread, ThreadState{});
    struct Back {
      const ThreadState& kept;
      ~Back() { t_thread = kept; }
    } back{kept};
    (*me.look)();
    me.last_look = Clock::now();
    me.look_due = me.last_look + me.idle;
  }

  // A released lent thread goes: what it queued as its own next steps goes
  // to another worker, and so does the reactor if it was waiting for it.
  void leave(Worker& me, std::unique_lock<std::mutex>& lock) {
    if (wants == &me) wants = nullptr;
    if (reserved == &me) reserved = nullptr;
    bool interrupt = false;
    Worker* wake = queue.empty() ? nullptr : help(interrupt);
    settle();
    lock.unlock();
    if (wake) wake->cv.notify_one();
    if (interrupt) interrupt_reactor();
  }

  void release(Worker& me) noexcept {
    bool interrupt = false;
    {
      std::lock_guard lock(mu);
      // Under the lock: once its wait ends, the lent thread may end `me`.
      if (me.parked) wake_lent(me);
      me.released = true;
      if (holder == &me && reactor == Reactor::Waiting && !interrupted) interrupt = interrupted = true;
    }
    // It cannot end `me` before this ends its wait in the reactor.
    if (interrupt) interrupt_reactor();
  }

  void watch() {
    for (;;) {
      std::uint64_t ticks = 0;
      if (::read(timer_fd, &ticks, sizeof ticks) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      Worker* wake = nullptr;
      bool interrupt = false;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        timer_set = false;
        const auto now = Clock::now();
        nudge(now, interrupt);
        // The watch the timer was set for may have ended; a later one may
        // have begun.
        if (watching && now - since >= kRescueAfter) {
          watching = false;
          reserved = nullptr;  // stuck: whoever comes takes the reactor
          wake = help(interrupt);
          settle();
        }
        if (watching) expect_by(since + kRescueAfter);
        if (const auto due = wait_deadline()) expect_by(*due);
      }
      if (wake) wake->cv.notify_one();
      if (interrupt) interrupt_reactor();
    }
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};

  std::mutex mu;
  struct Queued {
    std::move_only_function<void()> fn;
    bool fork;  // not a continuation queued by the worker that runs before it
  };
  std::deque<Queued> queue;
  std::size_t forks = 0;      // entries of `queue` that are forks
  std::vector<Worker*> idle;  // parked, the most recent last
  Reactor reactor = Reactor::Free;
  Worker* holder = nullptr;                     // the worker that last took the reactor
  Worker* wants = nullptr;                      // a lent thread waiting to take it
  Worker* reserved = nullptr;                   // the lent thread it was handed to
  bool interrupted = false;                     // a no-op is on its way to the holder
  bool watching = false;                        // needs_watch() held when last settled
  std::chrono::steady_clock::time_point since;  // when that watch began
  std::chrono::steady_clock::time_point ended;  // when the one before ended
  std::chrono::steady_clock::duration gap{};    // between those two
  bool timer_set = false;                       // an expiry is pending
  Clock::time_point timer_at;                   // when it comes
  bool stopping = false;

  int timer_fd = -1;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::thread watchdog;
};

Scheduler::Scheduler(unsigned workers, const char* name, std::function<void()> on_start)
    : state_(std::make_unique<State>(workers)) {
  state_->start(name, on_start);
}

Scheduler::~Scheduler() = default;

// The thread's registration as a worker while it is lent, on its call stack
// the thread information through which Asio recycles the memory of frames
// and handlers, kept for the thread's next loan.
struct Scheduler::Lent::Self : boost::asio::detail::thread_context {
  explicit Self(Scheduler::State& s) : kept(t_thread), on_stack(this, info()) {
    me.lent = true;
    t_thread = ThreadState{};
    t_thread.owner = &s;
    t_thread.self = &me;
  }
  ~Self() { t_thread = kept; }
  Self(const Self&) = delete;
  Self& operator=(const Self&) = delete;
  static boost::asio::detail::thread_info_base& info() {
    thread_local boost::asio::detail::thread_info_base recycled;
    return recycled;
  }
  Worker me;
  ThreadState kept;
  thread_call_stack::context on_stack;
};

Scheduler::Lent::Lent(Scheduler& s) : state_(*s.state_), self_(std::make_unique<Self>(*s.state_)) {}
Scheduler::Lent::~Lent() = default;

void Scheduler::Lent::run(const Look* look) {
  Worker& me = self_->me;
  if (look != nullptr) {
    me.look = &look->run;
    me.bell = look->bell;
    me.every = look->every;
    me.idle = look->idle;
    me.last_look = me.active = Clock::now();
    me.look_due = me.last_look + me.idle;
  }
  state_.serve(me);
}

void Scheduler::Lent::release() noexcept { state_.release(self_->me); }

boost::asio::io_context& Scheduler::io() noexcept { return state_->io; }
void Scheduler::submit(std::move_only_function<void()> fn, bool continuation) {
  state_->submit(std::move(fn), continuation);
}
bool Scheduler::enter() { return state_->enter(); }
void Scheduler::leave() { state_->leave(); }

boost::asio::execution_context& WorkerExecutor::query(boost::asio::execution::context_t) const noexcept {
  return scheduler().io();
}
bool WorkerExecutor::enter() const { return scheduler().enter(); }
void WorkerExecutor::leave() const { scheduler().leave(); }
void WorkerExecutor::submit(std::move_only_function<void()> fn, bool continuation) const {
  scheduler().submit(std::move(fn), continuation);
}

static_assert(alignof(Scheduler) >= 4, "the executor keeps two flags in the low bits of its address");
static_assert(sizeof(boost::asio::strand<WorkerExecutor>) <= sizeof(void*) * 3,
              "a strand must fit in place inside an any_io_executor");

}  // namespace qavo::rt::detail
