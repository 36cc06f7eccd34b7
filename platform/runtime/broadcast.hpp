#pragma once
// Broadcast channel: every receiver gets its own copy of every value sent
// after it subscribed. The channel keeps the newest `capacity` values; a
// receiver that fell further behind gets Lagged{missed} once and then goes on
// with the oldest value still kept. Sending never waits. Once every sender is
// gone, receivers take what is left and then get Closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

namespace detail {

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  // The ring grows with the values sent until it holds `capacity`, so that
  // a channel little used costs little. All under mu. The value of sequence
  // number s sits in ring[s % ring.size()]: while the ring grows its size is
  // `next`, so s is its own index.
  std::size_t capacity;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t held = 0;    // values kept, at most capacity
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue waiters;

  std::uint64_t oldest() const { return next - held; }
};

// Where one receiver stands; under the state's mu.
struct BroadcastCursor {
  std::uint64_t next;
};

template <class T>
std::optional<std::expected<T, BroadcastTryRecvError>> broadcast_take(BroadcastState<T>& st,
                                                                      BroadcastCursor& cur) {
  if (cur.next < st.oldest()) {
    std::uint64_t missed = st.oldest() - cur.next;
    cur.next = st.oldest();
    return std::unexpected(BroadcastTryRecvError(Lagged{missed}));
  }
  if (cur.next < st.next) {
    T v = *st.ring[cur.next % st.ring.size()];
    ++cur.next;
    return std::expected<T, BroadcastTryRecvError>(std::move(v));
  }
  if (st.senders == 0) return std::unexpected(BroadcastTryRecvError(Closed{}));
  return std::nullopt;
}

template <class T>
Task<std::expected<T, BroadcastRecvError>> broadcast_recv(std::shared_ptr<BroadcastState<T>> st,
                                                          std::shared_ptr<BroadcastCursor> cur) {
  auto ready = [&st, &cur] { return cur->next < st->next || st->senders == 0; };
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (auto r = broadcast_take(*st, *cur)) {
        if (*r) co_return std::move(**r);
        if (auto* lag = std::get_if<Lagged>(&r->error())) co_return std::unexpected(BroadcastRecvError(*lag));
        co_return std::unexpected(BroadcastRecvError(Closed{}));
      }
    }
    co_await wait_on(st, st->waiters, std::make_shared<Waiter>(), ready);
  }
}

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending end of a broadcast (copyable, counted).
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends a copy to every current receiver and returns how many there are;
  // with none, the value is dropped and 0 returned.
  std::size_t send(T value) const {
    std::optional<T> overwritten;  // destroyed after the lock is released
    detail::WakeBatch wake;
    std::lock_guard lock(state_->mu);
    auto& st = *state_;
    if (st.receivers == 0) return 0;
    if (st.ring.size() < st.capacity) {
      if (st.ring.size() == st.ring.capacity())
        st.ring.reserve(std::min(st.capacity, std::max<std::size_t>(4, 2 * st.ring.size())));
      st.ring.emplace_back(std::move(value));
    } else {
      auto& slot = st.ring[st.next % st.ring.size()];
      overwritten = std::move(slot);
      slot.emplace(std::move(value));
    }
    ++st.next;
    if (st.held < st.capacity) ++st.held;
    wake.wake_all(st.waiters);
    return st.receivers;
  }

  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : state_(std::move(st)) {}

  void release() noexcept {
    if (!state_) return;
    {
      detail::WakeBatch wake;
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake.wake_all(state_->waiters);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Receiving end of a broadcast (move-only; subscribe again for another).
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged when values were lost to this receiver, or Closed.
  Task<std::expected<T, BroadcastRecvError>> recv() const { return detail::broadcast_recv(state_, cursor_); }

  // As recv, with Empty when nothing new has been sent yet.
  std::expected<T, BroadcastTryRecvError> try_recv() const {
    std::lock_guard lock(state_->mu);
    if (auto r = detail::broadcast_take(*state_, *cursor_)) return std::move(*r);
    return std::unexpected(BroadcastTryRecvError(Empty{}));
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : state_(std::move(st)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    cursor_ = std::make_shared<detail::BroadcastCursor>(detail::BroadcastCursor{state_->next});
  }

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::BroadcastCursor> cursor_;
};

// A broadcast that keeps the newest `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(st);
  BroadcastReceiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace qavo::rt
