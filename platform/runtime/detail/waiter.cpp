#include "platform/runtime/detail/waiter.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/runtime.hpp"

namespace qavo::rt::detail {
namespace {

using State = Waiter::State;

// Runs on the waiting coroutine's executor. The Woken -> Done exchange races
// only with a cancellation that arrives after the wake; exactly one of them
// wins, and a cancellation that wins has already given back the hand-over.
void finish(std::shared_ptr<Waiter> w) {
  State expected = State::Woken;
  bool ok = w->state.compare_exchange_strong(expected, State::Done, std::memory_order_acq_rel);
  auto resume = std::move(w->resume);
  w->resume = nullptr;
  resume(ok);
}

// Never inline, but for a thread's wait, which runs no coroutine code. As
// a continuation (defer), a completion scheduled on a worker runs on that
// worker as soon as the running handler yields, where a post would wake
// another worker only to hand the coroutine across threads (and, on a
// shared core, preempt the waker). Off the workers both are the same post.
void schedule_finish(std::shared_ptr<Waiter> w, bool continuation) {
  if (w->resume_in_place) {
    finish(std::move(w));
    return;
  }
  Executor ex = w->executor;
  auto run = [w = std::move(w)]() mutable { finish(std::move(w)); };
  if (continuation) {
    boost::asio::defer(ex, std::move(run));
  } else {
    boost::asio::post(ex, std::move(run));
  }
}

// Installed in the waiting operation's cancellation slot.
struct CancelWait {
  std::shared_ptr<WaitOwner> owner;
  WaitQueue* queue;
  std::shared_ptr<Waiter> waiter;

  void operator()(boost::asio::cancellation_type_t type) {
    if (type != boost::asio::cancellation_type::none) owner->cancel(*queue, waiter);
  }
};

// Under owner->mu: completes at once when `ready`, else links `w`.
void begin_wait(const std::shared_ptr<WaitOwner>& owner, WaitQueue& queue, const std::shared_ptr<Waiter>& w,
                boost::asio::cancellation_slot slot, bool ready) {
  if (ready) {
    w->state.store(State::Woken, std::memory_order_release);
    schedule_finish(w, true);  // the waiting coroutine itself goes on
    return;
  }
  if (slot.is_connected()) slot.emplace<CancelWait>(CancelWait{owner, &queue, w});
  queue.push_back(w);
}

// The Asio side of one wait: the awaiting coroutine's handler and its slot.
// Clearing the slot before resuming drops the CancelWait installed in it.
template <class Handler>
struct Resume {
  Handler handler;
  boost::asio::cancellation_slot slot;

  void operator()(bool woken) {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(woken ? boost::system::error_code()
                             : boost::system::error_code(boost::asio::error::operation_aborted));
  }
};

}  // namespace

WaitQueue::~WaitQueue() {
  // Only reached when nothing can wake these waiters any more; dropping them
  // destroys their suspended coroutines instead of keeping them forever.
  while (head_) pop_front();
}

void WaitQueue::push_back(std::shared_ptr<Waiter> w) {
  Waiter* raw = w.get();
  raw->self = std::move(w);
  raw->prev = tail_;
  raw->next = nullptr;
  if (tail_) {
    tail_->next = raw;
  } else {
    head_ = raw;
  }
  tail_ = raw;
  raw->state.store(State::Linked, std::memory_order_relaxed);
}

void WaitQueue::unlink(Waiter& w) {
  if (w.prev) {
    w.prev->next = w.next;
  } else {
    head_ = w.next;
  }
  if (w.next) {
    w.next->prev = w.prev;
  } else {
    tail_ = w.prev;
  }
  w.prev = w.next = nullptr;
}

std::shared_ptr<Waiter> WaitQueue::pop_front() {
  if (!head_) return nullptr;
  Waiter* w = head_;
  unlink(*w);
  return std::move(w->self);
}

void WaitOwner::cancel(WaitQueue& queue, const std::shared_ptr<Waiter>& w) {
  WakeBatch wake;
  std::lock_guard lock(mu);
  State s = w->state.load(std::memory_order_acquire);
  if (s == State::Linked) {
    queue.unlink(*w);
    auto self = std::move(w->self);
    w->state.store(State::Cancelled, std::memory_order_release);
    wake.complete(w);
    on_cancel(*w, wake);
  } else if (s == State::Woken &&
             w->state.compare_exchange_strong(s, State::Cancelled, std::memory_order_acq_rel)) {
    on_cancel(*w, wake);
  }
}

WakeBatch::~WakeBatch() {
  // The first woken carries on the waker's thread; any others go to idle
  // workers, so that waking many still runs them side by side.
  if (first_) schedule_finish(std::move(first_), true);
  for (auto& w : rest_) schedule_finish(std::move(w), false);
}

void WakeBatch::complete(std::shared_ptr<Waiter> w) {
  if (!first_) {
    first_ = std::move(w);
  } else {
    rest_.push_back(std::move(w));
  }
}

bool WakeBatch::wake_front(WaitQueue& q, bool granted) {
  auto w = q.pop_front();
  if (!w) return false;
  w->granted = granted;
  w->state.store(State::Woken, std::memory_order_release);
  complete(std::move(w));
  return true;
}

void WakeBatch::wake_all(WaitQueue& q) {
  while (wake_front(q)) {
  }
}

Task<void> wait_on(std::shared_ptr<WaitOwner> owner, WaitQueue& queue, std::shared_ptr<Waiter> w,
                   WaitCondition ready) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [owner = std::move(owner), &queue, w = std::move(w), ready](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        w->executor = boost::asio::get_associated_executor(handler, rt::executor());
        w->resume = Resume<decltype(handler)>{std::move(handler), slot};
        std::lock_guard lock(owner->mu);
        begin_wait(owner, queue, w, slot, ready());
      },
      boost::asio::use_awaitable);
}

}  // namespace qavo::rt::detail
