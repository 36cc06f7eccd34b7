#pragma once
// A process made by fork holds only the thread that forked. The runtime's
// workers, its pool threads and the transfer strand's loop are absent there,
// and any lock one of them held at the fork stays held for good; the
// sockets and the reactor's epoll set are the parent's, shared with it. So a
// child never uses what its parent made: each process-wide object is made
// again on its first use in the child, and the parent's is left as it is
// (never destroyed, never touched: destroying it would join threads that do
// not exist and shut connections the parent still uses).
#include <atomic>
#include <cstdint>
#include <limits>

namespace qavo::rt {

// 0 in the process that loaded the library; a child made by fork counts one
// more than its parent, from before fork() returns in it.
std::uint64_t fork_generation() noexcept;

namespace detail {
// Mutual exclusion for making a PerProcess value. `owner` holds the
// generation of the thread making one: a value left by a thread of a parent
// (absent here) counts as free.
class MakeLock {
 public:
  static constexpr std::uint64_t kFree = std::numeric_limits<std::uint64_t>::max();
  MakeLock(std::atomic<std::uint64_t>& owner, std::uint64_t generation);
  ~MakeLock() { owner_.store(kFree, std::memory_order_release); }
  MakeLock(const MakeLock&) = delete;
  MakeLock& operator=(const MakeLock&) = delete;

 private:
  std::atomic<std::uint64_t>& owner_;
};
}  // namespace detail

// One default-constructed T per process, made on first use and never
// destroyed; a child made by fork makes its own on its first use there.
// The values of the processes before it stay reachable (a leak checker sees
// them as kept, not lost). For a static that lives until the process ends:
//   Driver& driver() { static rt::PerProcess<Driver> d; return d.get(); }
template <class T>
class PerProcess {
 public:
  T& get() {
    Node* n = current_.load(std::memory_order_acquire);
    if (n != nullptr && n->generation == fork_generation()) [[likely]]
      return n->value;
    return make();
  }

 private:
  struct Node {
    Node(std::uint64_t g, Node* p) : generation(g), parent(p) {}
    const std::uint64_t generation;
    Node* const parent;  // the parent process's value, abandoned here
    T value;
  };

  T& make() {
    const std::uint64_t generation = fork_generation();
    detail::MakeLock lock(making_, generation);
    Node* n = current_.load(std::memory_order_acquire);
    if (n != nullptr && n->generation == generation) return n->value;
    auto* fresh = new Node(generation, n);
    current_.store(fresh, std::memory_order_release);
    return fresh->value;
  }

  std::atomic<Node*> current_{nullptr};
  std::atomic<std::uint64_t> making_{detail::MakeLock::kFree};
};

}  // namespace qavo::rt
