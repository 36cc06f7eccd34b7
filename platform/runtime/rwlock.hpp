#pragma once
// Async reader-writer lock, optionally guarding a value: many readers or one
// writer; guards may be held across co_await. Waiters are served oldest first,
// so a waiting writer holds back readers that come after it.
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/lock_core.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

template <class T = void>
class RwLock {
  using Value = detail::Value<T>;
  using Core = detail::RwCore;
  struct Shared {
    template <class... A>
    explicit Shared(A&&... args) : value(std::forward<A>(args)...) {}
    Core core;
    Value value;
  };

  // Holds the lock in one mode until destroyed (move-only).
  template <Core::Kind K>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&& other) noexcept : shared_(std::move(other.shared_)) {}
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }

    template <class U = T>
    requires(!std::is_void_v<U>) auto& operator*() const {
      if constexpr (K == Core::kRead) {
        return std::as_const(shared_->value);
      } else {
        return shared_->value;
      }
    }
    template <class U = T>
    requires(!std::is_void_v<U>) auto* operator->() const { return &**this; }

    // Releases the lock early.
    void unlock() noexcept {
      if (shared_) shared_->core.unlock(K);
      shared_.reset();
    }

   private:
    friend class RwLock;
    explicit BasicGuard(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

 public:
  using ReadGuard = BasicGuard<Core::kRead>;    // const access to the value
  using WriteGuard = BasicGuard<Core::kWrite>;  // mutable access to the value

  RwLock() : shared_(std::make_shared<Shared>()) {}
  template <class U>
  requires(!std::is_void_v<T> && std::constructible_from<Value, U&&>) explicit RwLock(U&& value)
      : shared_(std::make_shared<Shared>(std::forward<U>(value))) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Wait for the lock; throw operation_aborted when the wait is cancelled.
  Task<ReadGuard> read() const { return lock_shared<Core::kRead>(shared_); }
  Task<WriteGuard> write() const { return lock_shared<Core::kWrite>(shared_); }

  std::optional<ReadGuard> try_read() const { return try_lock<Core::kRead>(); }
  std::optional<WriteGuard> try_write() const { return try_lock<Core::kWrite>(); }

 private:
  template <Core::Kind K>
  static Task<BasicGuard<K>> lock_shared(std::shared_ptr<Shared> s) {
    co_await Core::lock(std::shared_ptr<Core>(s, &s->core), K);
    co_return BasicGuard<K>(std::move(s));
  }

  template <Core::Kind K>
  std::optional<BasicGuard<K>> try_lock() const {
    if (!shared_->core.try_lock(K)) return std::nullopt;
    return BasicGuard<K>(shared_);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace qavo::rt
