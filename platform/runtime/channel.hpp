#pragma once
// Multi-producer, single-consumer channels. Bounded: `co_await tx.send(v)`
// waits while the channel is full. Unbounded: `tx.send(v)` never waits.
// Senders are copyable and counted; the channel closes for the receiver when
// the last one goes (after the queued values have been received). Sends fail,
// giving the value back, once the receiver is closed or destroyed.
//
// A send or receive raced against a timer or cancellation (awaitable
// operators, timeout, with_cancel, abort) either completes or throws
// operation_aborted; in the latter case nothing was sent or received.
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  enum Kind : int { kSend, kRecv };

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // All below under mu.
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t reserved = 0;  // free slots promised to woken senders
  std::size_t senders = 1;
  bool closed = false;  // the receiver closed or went away
  WaitQueue send_waiters;
  WaitQueue recv_waiters;

  bool has_space() const { return capacity == kUnbounded || queue.size() + reserved < capacity; }
  bool ended() const { return senders == 0 || closed; }
  bool recv_ready() const { return !queue.empty() || ended(); }

  // The receive of every form: the oldest value, its slot handed to a
  // waiting sender; nullopt when none is queued.
  std::optional<T> take(WakeBatch& wake) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    grant_slots(wake);
    return v;
  }

  void push(T v, WakeBatch& wake) {
    queue.push_back(std::move(v));
    wake.wake_front(recv_waiters);
  }

  // Hands free slots to waiting senders, oldest first, so that a newcomer
  // cannot overtake them.
  void grant_slots(WakeBatch& wake) {
    while (!closed && !send_waiters.empty() && has_space()) {
      ++reserved;
      wake.wake_front(send_waiters, true);
    }
  }

  void close(WakeBatch& wake) {
    closed = true;
    wake.wake_all(send_waiters);
    wake.wake_all(recv_waiters);
  }

 protected:
  void on_cancel(Waiter& w, WakeBatch& wake) override {
    if (w.kind == kSend) {
      if (w.granted) {
        w.granted = false;
        --reserved;
      }
      grant_slots(wake);
    } else if (recv_ready()) {
      wake.wake_front(recv_waiters);
    }
  }
};

template <class T>
Task<std::expected<void, SendError<T>>> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  auto ready = [&st] { return st->closed || st->has_space(); };
  std::shared_ptr<Waiter> w;
  for (;;) {
    {
      WakeBatch wake;
      std::lock_guard lock(st->mu);
      if (w && w->granted) {
        w->granted = false;
        --st->reserved;
      }
      if (st->closed) co_return std::unexpected(SendError<T>{std::move(value)});
      if (st->has_space()) {
        st->push(std::move(value), wake);
        co_return std::expected<void, SendError<T>>();
      }
    }
    w = std::make_shared<Waiter>();
    w->kind = ChannelState<T>::kSend;
    co_await wait_on(st, st->send_waiters, w, ready);
  }
}

template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  auto ready = [&st] { return st->recv_ready(); };
  for (;;) {
    {
      WakeBatch wake;
      std::lock_guard lock(st->mu);
      if (auto v = st->take(wake)) co_return v;
      if (st->ended()) co_return std::nullopt;
    }
    auto w = std::make_shared<Waiter>();
    w->kind = ChannelState<T>::kRecv;
    co_await wait_on(st, st->recv_waiters, w, ready);
  }
}

// channel_recv for a thread outside the runtime, which serves the runtime
// while it waits (wait_lent); nullopt when the poll's check gave up.
template <class T>
std::optional<std::optional<T>> channel_recv_lent(const std::shared_ptr<ChannelState<T>>& st,
                                                  const WaitPoll& poll) {
  auto ready = [&st] { return st->recv_ready(); };
  for (;;) {
    {
      WakeBatch wake;
      std::lock_guard lock(st->mu);
      if (auto v = st->take(wake)) return std::optional<std::optional<T>>(std::in_place, std::move(v));
      if (st->ended()) return std::optional<std::optional<T>>(std::in_place);
    }
    auto w = std::make_shared<Waiter>();
    w->kind = ChannelState<T>::kRecv;
    if (!wait_lent(st, st->recv_waiters, w, ready, poll)) return std::nullopt;
  }
}

// The counted sending end shared by Sender and UnboundedSender.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) *this = SenderBase(other);
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> st) : state_(std::move(st)) {}

  std::expected<void, TrySendError<T>> try_push(T value) const {
    using Reason = typename TrySendError<T>::Reason;
    WakeBatch wake;
    std::lock_guard lock(state_->mu);
    if (state_->closed) return std::unexpected(TrySendError<T>{Reason::Closed, std::move(value)});
    if (!state_->has_space()) return std::unexpected(TrySendError<T>{Reason::Full, std::move(value)});
    state_->push(std::move(value), wake);
    return {};
  }

  std::shared_ptr<ChannelState<T>> state_;

 private:
  void release() noexcept {
    if (!state_) return;
    {
      WakeBatch wake;
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake.wake_all(state_->recv_waiters);
    }
    state_.reset();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of a bounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits while the channel is full; fails, giving the value back, once the
  // receiver is closed or gone.
  Task<std::expected<void, SendError<T>>> send(T value) const {
    return detail::channel_send(this->state_, std::move(value));
  }
  // Sends only when there is room right now.
  std::expected<void, TrySendError<T>> try_send(T value) const { return this->try_push(std::move(value)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : detail::SenderBase<T>(std::move(st)) {}
};

// Sending end of an unbounded channel.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value; fails, giving it back, once the receiver is closed or gone.
  std::expected<void, SendError<T>> send(T value) const {
    auto r = this->try_push(std::move(value));
    if (!r) return std::unexpected(SendError<T>{std::move(r.error().value)});
    return {};
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> st)
      : detail::SenderBase<T>(std::move(st)) {}
};

// Receiving end of a channel (one consumer; move-only).
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() const { return detail::channel_recv(state_); }

  // recv() from a thread outside the runtime: the thread serves the
  // runtime until a value or the end arrives (as in block_on, without a
  // task of its own), running `poll` meanwhile; nullopt when its check gave
  // up. Throws BlockOnWorkerError on a worker thread.
  std::optional<std::optional<T>> recv_blocking(const WaitPoll& poll = {}) const {
    return detail::channel_recv_lent(state_, poll);
  }

  // The next value if one is queued now.
  std::expected<T, TryRecvError> try_recv() const {
    detail::WakeBatch wake;
    std::lock_guard lock(state_->mu);
    if (auto v = state_->take(wake)) return std::move(*v);
    if (state_->ended()) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  // Refuses further sends (waiting senders get their values back); what is
  // already queued can still be received.
  void close() const {
    detail::WakeBatch wake;
    std::lock_guard lock(state_->mu);
    state_->close(wake);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) {}

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      detail::WakeBatch wake;
      std::lock_guard lock(state_->mu);
      state_->close(wake);
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0 || capacity == detail::ChannelState<T>::kUnbounded)
    throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel without a bound: sends never wait.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(detail::ChannelState<T>::kUnbounded);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace qavo::rt
