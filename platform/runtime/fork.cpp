#include "platform/runtime/fork.hpp"

#include <pthread.h>

#include <thread>

namespace qavo::rt {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child before fork() returns there, on its only thread.
void count_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// At load, so that no fork of a process that uses the runtime goes uncounted:
// fork_generation() links this in wherever a per-process value is used.
[[gnu::constructor]] void install() { (void)pthread_atfork(nullptr, nullptr, &count_in_child); }

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

namespace detail {

// Taken only to make a value, once per process: waiting by yielding costs
// nothing that matters, and unlike a mutex it cannot be left held by a
// thread that the fork left behind.
MakeLock::MakeLock(std::atomic<std::uint64_t>& owner, std::uint64_t generation) : owner_(owner) {
  for (;;) {
    std::uint64_t seen = owner_.load(std::memory_order_acquire);
    if (seen == generation) {
      std::this_thread::yield();
      continue;
    }
    if (owner_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel)) return;
  }
}

}  // namespace detail
}  // namespace qavo::rt
