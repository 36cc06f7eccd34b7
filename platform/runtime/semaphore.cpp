/*
 * Wraps a shared PermitCore: each successful acquire yields a move-only permit that keeps the core
 * alive and gives its count back once.
 */
#include "platform/runtime/semaphore.hpp"

#include <utility>

namespace qavo::rt {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back first; overwriting count_ would lose them.
    release();
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (core_) core_->release(count_);
  // An empty core_ makes a repeated release, or the destructor after it, do nothing.
  core_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::PermitCore>(permits)) {}

Task<SemaphorePermit> Semaphore::acquire(std::size_t n) const { return acquire_from(core_, n); }

// Static, with its own reference to the core, so a suspended wait does not need the Semaphore to
// outlive it.
Task<SemaphorePermit> Semaphore::acquire_from(std::shared_ptr<detail::PermitCore> core, std::size_t n) {
  co_await detail::PermitCore::acquire(core, n);
  // Reached only if the wait did not throw, so a cancelled one returns no permits.
  co_return SemaphorePermit(std::move(core), n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  if (!core_->try_acquire(n)) return std::nullopt;
  return SemaphorePermit(core_, n);
}

void Semaphore::add_permits(std::size_t n) const { core_->release(n); }

std::size_t Semaphore::available_permits() const { return core_->available(); }

}  // namespace qavo::rt
