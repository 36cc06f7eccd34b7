#pragma once
// Shared state behind a reader-writer lock, and the two helpers that take it.
// C++ has no poisoned locks: a holder that an exception unwound leaves the
// value as it stood, and later callers simply go on with it. The guards are
// ordinary blocking locks: never hold one across a co_await.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qavo {

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_mutex& mu, const T& value) : lock_(mu), value_(&value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::shared_mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  ReadGuard read() const { return ReadGuard(mu_, value_); }
  WriteGuard write() { return WriteGuard(mu_, value_); }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

// Takes the reader lock; never fails.
template <class T>
typename RwLock<T>::ReadGuard read_or_recover(const RwLock<T>& lock) {
  return lock.read();
}

// Takes the writer lock; never fails.
template <class T>
typename RwLock<T>::WriteGuard write_or_recover(RwLock<T>& lock) {
  return lock.write();
}

}  // namespace qavo
