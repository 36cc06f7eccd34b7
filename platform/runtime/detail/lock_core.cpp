#include "platform/runtime/detail/lock_core.hpp"

namespace qavo::rt::detail {

Task<void> PermitCore::acquire(std::shared_ptr<PermitCore> self, std::size_t n) {
  auto ready = [&] { return self->can_take(n); };
  for (;;) {
    {
      std::lock_guard lock(self->mu);
      if (self->can_take(n)) {
        self->permits_ -= n;
        co_return;
      }
    }
    auto w = std::make_shared<Waiter>();
    w->amount = n;
    co_await wait_on(self, self->waiters_, w, ready);
    // A wake either handed the permits over, or found the condition already
    // true at the start of the wait (then try again).
    if (w->granted) co_return;
  }
}

bool PermitCore::try_acquire(std::size_t n) {
  std::lock_guard lock(mu);
  if (!can_take(n)) return false;
  permits_ -= n;
  return true;
}

void PermitCore::release(std::size_t n) {
  WakeBatch wake;
  std::lock_guard lock(mu);
  permits_ += n;
  grant(wake);
}

std::size_t PermitCore::available() const {
  std::lock_guard lock(mu);
  return permits_;
}

void PermitCore::grant(WakeBatch& wake) {
  while (!waiters_.empty() && waiters_.front()->amount <= permits_) {
    permits_ -= waiters_.front()->amount;
    wake.wake_front(waiters_, true);
  }
}

void PermitCore::on_cancel(Waiter& w, WakeBatch& wake) {
  if (w.granted) {
    w.granted = false;
    permits_ += w.amount;
  }
  // Also when it was still queued: a large request at the front may have held
  // back smaller ones behind it.
  grant(wake);
}

Task<void> RwCore::lock(std::shared_ptr<RwCore> self, Kind kind) {
  auto ready = [&] { return self->waiters_.empty() && self->can_take(kind); };
  for (;;) {
    {
      std::lock_guard lock(self->mu);
      if (self->waiters_.empty() && self->can_take(kind)) {
        self->take(kind);
        co_return;
      }
    }
    auto w = std::make_shared<Waiter>();
    w->kind = kind;
    co_await wait_on(self, self->waiters_, w, ready);
    if (w->granted) co_return;
  }
}

bool RwCore::try_lock(Kind kind) {
  std::lock_guard lock(mu);
  if (!waiters_.empty() || !can_take(kind)) return false;
  take(kind);
  return true;
}

void RwCore::unlock(Kind kind) {
  WakeBatch wake;
  std::lock_guard lock(mu);
  release(kind);
  grant(wake);
}

bool RwCore::can_take(Kind kind) const { return kind == kRead ? !writer_ : !writer_ && readers_ == 0; }

void RwCore::take(Kind kind) {
  if (kind == kRead) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

void RwCore::release(Kind kind) {
  if (kind == kRead) {
    --readers_;
  } else {
    writer_ = false;
  }
}

// Oldest first: a run of readers goes together; a writer waits for the
// readers before it and holds back the readers after it.
void RwCore::grant(WakeBatch& wake) {
  while (!waiters_.empty()) {
    auto kind = static_cast<Kind>(waiters_.front()->kind);
    if (!can_take(kind)) break;
    take(kind);
    wake.wake_front(waiters_, true);
  }
}

void RwCore::on_cancel(Waiter& w, WakeBatch& wake) {
  if (w.granted) {
    w.granted = false;
    release(static_cast<Kind>(w.kind));
  }
  grant(wake);
}

}  // namespace qavo::rt::detail
