#pragma once
// The waiting mechanism under every primitive of platform/runtime.
//
// A coroutine that must wait creates a Waiter and awaits wait_on(): under the
// primitive's mutex the initiation re-checks the primitive's condition and
// either completes at once or links the waiter into one of the primitive's
// queues. A waker pops it under the same mutex (WakeBatch) and, once the mutex
// is released, posts its completion to the waiting coroutine's own executor;
// the first woken as a continuation of the waker, which on a worker thread
// runs it there once the waker yields.
// A cancellation (per-operation slot) unlinks a waiter that is still queued;
// when a wake had already reached it, the primitive's on_cancel gives back or
// passes on what that wake handed over. Either way the wait ends with
// operation_aborted, and a value is only ever taken by the woken coroutine's
// own code after it resumed, so nothing is lost or taken twice.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/task.hpp"
#include "platform/runtime/wait_end.hpp"

namespace qavo::rt::detail {

// void becomes std::monostate where a value must be stored.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class WaitQueue;
class WakeBatch;

// One suspended wait. The public fields belong to the primitive.
struct Waiter {
  enum class State : int { Idle, Linked, Woken, Done, Cancelled };

  // What the waiting side asks for (permits wanted, which queue, read or write).
  std::size_t amount = 0;
  int kind = 0;
  // Set by a waker under the owner's mutex when the wake hands something over
  // (a reserved slot, permits, the lock); read by the woken coroutine.
  bool granted = false;

  // Internal to the mechanism.
  std::atomic<State> state{State::Idle};
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  std::shared_ptr<Waiter> self;  // the queue's reference while linked
  Executor executor;
  // The wait is a thread's, not a coroutine's (wait_lent): `resume` only
  // ends that thread's wait, so it runs where the wake is decided, once the
  // waker's lock is released, instead of a hop through `executor`.
  bool resume_in_place = false;
  // Resumes the waiting coroutine: normally when woken, with operation_aborted
  // when cancelled. Wraps the Asio handler and the slot it was cancellable by.
  std::move_only_function<void(bool woken)> resume;
};

// FIFO of linked waiters; every call is made under the owner's mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  void push_back(std::shared_ptr<Waiter> w);
  std::shared_ptr<Waiter> pop_front();
  void unlink(Waiter& w);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Base of every primitive's shared state.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  mutable std::mutex mu;

  // Runs the cancellation of `w`, which waits in `queue` (from its slot).
  void cancel(WaitQueue& queue, const std::shared_ptr<Waiter>& w);

 protected:
  // Under mu, after `w` was cancelled: either it was still queued (now
  // unlinked) or a wake had reached it (w.granted tells whether that wake
  // handed something over, to be returned or passed on).
  virtual void on_cancel(Waiter& /*w*/, WakeBatch& /*wake*/) {}
};

// Completions decided under an owner's mutex, posted when the batch is
// destroyed: declare it before the lock so that it outlives the lock.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch();

  // Wakes the first waiter of `q`, if any; `granted` marks a hand-over.
  bool wake_front(WaitQueue& q, bool granted = false);
  void wake_all(WaitQueue& q);
  // Schedules the completion of `w` as it stands (woken or cancelled).
  void complete(std::shared_ptr<Waiter> w);

 private:
  std::shared_ptr<Waiter> first_;
  std::vector<std::shared_ptr<Waiter>> rest_;
};

// The condition of a wait, borrowed: it is evaluated once, under the owner's
// mutex, when the wait begins. Only an lvalue can be lent, so that a
// temporary cannot be gone by the time the awaitable starts.
class WaitCondition {
 public:
  template <class F>
  requires std::predicate<const F&> WaitCondition(const F& f)
      : object_(&f), test_([](const void* o) { return static_cast<bool>((*static_cast<const F*>(o))()); }) {}
  template <class F>
  WaitCondition(const F&&) = delete;

  bool operator()() const { return test_(object_); }

 private:
  const void* object_;
  bool (*test_)(const void*);
};

// Awaitable: suspends until `w` is woken from `queue`; throws
// system_error(operation_aborted) when cancelled. `ready()` is evaluated under
// the owner's mutex first (the condition may have changed since the caller
// looked); when true the wait completes at once. `queue` and `ready` must
// outlive the wait.
Task<void> wait_on(std::shared_ptr<WaitOwner> owner, WaitQueue& queue, std::shared_ptr<Waiter> w,
                   WaitCondition ready);

// wait_on for a thread outside the runtime (defined with the runtime): the
// calling thread serves the runtime, as in block_on, until `w` is woken from
// `queue`, with no coroutine, strand or task of its own. True once woken (or
// when `ready()`, evaluated under the owner's mutex, holds at once); false
// when `poll`'s check gave up, the wait then unlinked. Throws
// BlockOnWorkerError on a worker thread.
bool wait_lent(const std::shared_ptr<WaitOwner>& owner, WaitQueue& queue, const std::shared_ptr<Waiter>& w,
               WaitCondition ready, const WaitPoll& poll);

}  // namespace qavo::rt::detail
