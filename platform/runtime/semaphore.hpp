#pragma once
// Async counting semaphore: `auto p = co_await sem.acquire(n);` waits for n
// permits, which go back when the permit object is destroyed. Requests are
// served oldest first; a request for more permits than will ever be available
// waits forever.
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/runtime/detail/lock_core.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

// Permits taken from a Semaphore; returned on destruction (move-only).
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Returns the permits early.
  void release() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::PermitCore> core, std::size_t n)
      : core_(std::move(core)), count_(n) {}
  std::shared_ptr<detail::PermitCore> core_;
  std::size_t count_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for n permits; throws operation_aborted when the wait is cancelled.
  Task<SemaphorePermit> acquire(std::size_t n = 1) const;
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;

 private:
  static Task<SemaphorePermit> acquire_from(std::shared_ptr<detail::PermitCore> core, std::size_t n);
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace qavo::rt
