#pragma once
// The waiting logic of the async locks, without the data they guard. Both
// hand what they grant straight to the oldest waiter (FIFO, no overtaking);
// a waiter cancelled after such a hand-over gives it back.
#include <cstddef>
#include <memory>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt::detail {

// A count of permits; Semaphore, and Mutex as one permit.
class PermitCore final : public WaitOwner {
 public:
  explicit PermitCore(std::size_t permits) : permits_(permits) {}

  // Takes n permits, waiting for them; throws operation_aborted when cancelled.
  static Task<void> acquire(std::shared_ptr<PermitCore> self, std::size_t n);
  bool try_acquire(std::size_t n);
  void release(std::size_t n);
  std::size_t available() const;

 protected:
  void on_cancel(Waiter& w, WakeBatch& wake) override;

 private:
  bool can_take(std::size_t n) const { return waiters_.empty() && permits_ >= n; }
  void grant(WakeBatch& wake);

  std::size_t permits_;
  WaitQueue waiters_;
};

// Many readers or one writer.
class RwCore final : public WaitOwner {
 public:
  enum Kind : int { kRead, kWrite };

  // Takes the lock shared (kRead) or exclusive (kWrite), waiting for it;
  // throws operation_aborted when cancelled.
  static Task<void> lock(std::shared_ptr<RwCore> self, Kind kind);
  bool try_lock(Kind kind);
  void unlock(Kind kind);

 protected:
  void on_cancel(Waiter& w, WakeBatch& wake) override;

 private:
  bool can_take(Kind kind) const;
  void take(Kind kind);
  void release(Kind kind);
  void grant(WakeBatch& wake);

  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitQueue waiters_;
};

}  // namespace qavo::rt::detail
