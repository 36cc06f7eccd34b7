#pragma once
// One-shot channel: a single value from one sender to one receiver. The
// receiver learns when the sender went away without sending.
#include <expected>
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
class OneshotState final : public WaitOwner {
 public:
  // All under mu.
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue waiters;

  bool ready() const { return value.has_value() || sender_gone; }

 protected:
  void on_cancel(Waiter&, WakeBatch& wake) override {
    if (ready()) wake.wake_front(waiters);
  }
};

template <class T>
Task<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  auto ready = [&st] { return st->ready(); };
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->value) {
        std::optional<T> v = std::move(st->value);
        st->value.reset();
        co_return v;
      }
      if (st->sender_gone) co_return std::nullopt;
    }
    co_await wait_on(st, st->waiters, std::make_shared<Waiter>(), ready);
  }
}

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sending end of a one-shot channel (move-only, sends once).
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Hands the value over; fails, giving it back, when the receiver is gone.
  // The sender is spent afterwards either way.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) throw std::logic_error("oneshot sender used twice");
    auto st = std::move(state_);
    detail::WakeBatch wake;
    std::lock_guard lock(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) return std::unexpected(SendError<T>{std::move(value)});
    st->value.emplace(std::move(value));
    wake.wake_all(st->waiters);
    return {};
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : state_(std::move(st)) {}

  void release() noexcept {
    if (!state_) return;
    {
      detail::WakeBatch wake;
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      wake.wake_all(state_->waiters);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receiving end of a one-shot channel (move-only).
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went away without sending (or the
  // value was already received).
  Task<std::optional<T>> recv() const { return detail::oneshot_recv(state_); }

  std::expected<T, TryRecvError> try_recv() const {
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      T v(std::move(*state_->value));
      state_->value.reset();
      return v;
    }
    return std::unexpected(state_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : state_(std::move(st)) {}

  void release() noexcept {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      dropped = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace qavo::rt
