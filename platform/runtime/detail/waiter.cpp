#include "platform/runtime/detail/waiter.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace qavo::rt::detail {
namespace {

using State = Waiter::State;

// Runs on the waiting coroutine's executor. The Woken -> Done exchange races
// only with a cancellation that arrives after the wake; exactly one of them
// wins, and a cancellation that wins has already given back the hand-over.
void finish(std::shared_ptr<Waiter> w) {
  State expected = State::Woken;
  bool ok = w->state.compare_exchange_strong(expected, State::Done, std::memory_order_acq_rel);
  if (w->slot.is_connected()) w->slot.clear();
  auto handler = std::move(w->handler);
  w->handler = nullptr;
  handler(ok ? boost::system::error_code()
             : boost::system::error_code(boost::asio::error::operation_aborted));
}

void post_finish(std::shared_ptr<Waiter> w) {
  Executor ex = w->executor;
  boost::asio::post(ex, [w = std::move(w)]() mutable { finish(std::move(w)); });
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
  if (first_) post_finish(std::move(first_));
  for (auto& w : rest_) post_finish(std::move(w));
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

void begin_wait(const std::shared_ptr<WaitOwner>& owner, WaitQueue& queue, const std::shared_ptr<Waiter>& w,
                boost::asio::cancellation_slot slot, bool ready) {
  if (ready) {
    w->state.store(State::Woken, std::memory_order_release);
    post_finish(w);
    return;
  }
  if (slot.is_connected()) {
    slot.emplace<CancelWait>(CancelWait{owner, &queue, w});
    w->slot = slot;
  }
  queue.push_back(w);
}

}  // namespace qavo::rt::detail
