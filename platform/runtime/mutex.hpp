#pragma once
// Async mutex, optionally guarding a value: `auto g = co_await m.lock();`
// waits without blocking the thread and may be held across co_await. Waiters
// get the lock oldest first. Mutex<T> gives access to its T through the guard.
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/lock_core.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

template <class T = void>
class Mutex {
  using Value = detail::Value<T>;
  struct Shared {
    template <class... A>
    explicit Shared(A&&... args) : value(std::forward<A>(args)...) {}
    detail::PermitCore core{1};
    Value value;
  };

 public:
  // Holds the lock until destroyed (move-only).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : shared_(std::move(other.shared_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    template <class U = T>
    requires(!std::is_void_v<U>) U& operator*() const { return shared_->value; }
    template <class U = T>
    requires(!std::is_void_v<U>) U* operator->() const { return &shared_->value; }

    // Releases the lock early.
    void unlock() noexcept {
      if (shared_) shared_->core.release(1);
      shared_.reset();
    }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  Mutex() : shared_(std::make_shared<Shared>()) {}
  template <class U>
  requires(!std::is_void_v<T> && std::constructible_from<Value, U&&>) explicit Mutex(U&& value)
      : shared_(std::make_shared<Shared>(std::forward<U>(value))) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; throws operation_aborted when the wait is cancelled.
  Task<Guard> lock() const { return lock_shared(shared_); }

  std::optional<Guard> try_lock() const {
    if (!shared_->core.try_acquire(1)) return std::nullopt;
    return Guard(shared_);
  }

 private:
  static Task<Guard> lock_shared(std::shared_ptr<Shared> s) {
    co_await detail::PermitCore::acquire(std::shared_ptr<detail::PermitCore>(s, &s->core), 1);
    co_return Guard(std::move(s));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace qavo::rt
