#pragma once
// How a thread outside the runtime waits for work it handed to the runtime:
// it sleeps until the work ends, and wakes in between only to run its poll
// (Ctrl-C, queued log records) when there is a reason to: a signal handler
// that ran on it, a ring of wake_a_waiting_thread(), or a long quiet spell. A
// wait costs no wakes of its own while nothing happens.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace qavo::rt {

// What a blocking wait does while it waits: `check` runs on the waiting
// thread when a signal handler interrupted its sleep, when
// wake_a_waiting_thread() rang it (at most once per `every`), and once per
// `idle` whatever happens; once it returns true the wait gives up (block_on
// cancels its body then, and still awaits its end). An empty `check` waits
// without waking. block_on_here cannot be woken in its sleep: it runs
// `check` once per `every`.
struct WaitPoll {
  std::chrono::milliseconds every{100};
  std::chrono::milliseconds idle{1000};
  std::function<bool()> check;
};

namespace detail {
class Bell;
}

// The end of one wait: made on the thread that will wait for it, ended once
// from any thread. Share it (std::shared_ptr) with whoever ends it.
class WaitEnd {
 public:
  WaitEnd();
  ~WaitEnd();
  WaitEnd(const WaitEnd&) = delete;
  WaitEnd& operator=(const WaitEnd&) = delete;

  // Marks the wait ended and wakes the waiting thread. Whatever the waiter
  // reads afterwards must be written before this call.
  void finish() noexcept;
  bool finished() const noexcept { return done_.load(std::memory_order_acquire); }

  // On the thread that made it: sleeps until finish(), running `poll` as
  // WaitPoll says; false when the poll's check gave up first.
  bool wait(const WaitPoll& poll = {});

 private:
  std::atomic<bool> done_{false};
  // The waiting thread's own, kept open by whoever may still ring it.
  std::shared_ptr<detail::Bell> bell_;
};

// Rings one thread waiting in a WaitEnd with a check (block_on included),
// the one waiting longest: it runs its check soon, at most once per its
// poll's `every`. With none waiting, the next wait with a check is rung as
// it begins (what it is to look at may have come just before it). Cheap.
void wake_a_waiting_thread();

}  // namespace qavo::rt
