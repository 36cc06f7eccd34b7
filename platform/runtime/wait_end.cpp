#include "platform/runtime/wait_end.hpp"

#include "platform/runtime/detail/bell.hpp"
#include "platform/runtime/fork.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace qavo::rt {
namespace detail {

// A ring meant for an earlier wait of the same thread only makes a later
// wait look at its state once more.
Bell::Bell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Bell::~Bell() { ::close(fd_); }

void Bell::ring() noexcept {
  const std::uint64_t one = 1;
  // A full counter is still readable: the ring is not lost.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Bell::drain() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

int Bell::sleep(const std::chrono::nanoseconds* timeout) noexcept {
  pollfd pfd{fd_, POLLIN, 0};
  timespec ts{};
  if (timeout != nullptr) {
    const auto ns = std::max<std::int64_t>(0, timeout->count());
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  const int r = ::ppoll(&pfd, 1, timeout != nullptr ? &ts : nullptr, nullptr);
  if (r > 0) {
    drain();
    return 1;
  }
  return r == 0 ? 0 : -1;
}

// A child made by fork inherits the forking thread's eventfd, the same one
// that thread keeps using in the parent: a wait in either would take the
// other's rings. The child's thread rings a bell of its own.
std::shared_ptr<Bell> this_thread_bell() {
  thread_local std::shared_ptr<Bell> bell = std::make_shared<Bell>();
  thread_local std::uint64_t generation = fork_generation();
  if (generation != fork_generation()) {
    generation = fork_generation();
    bell = std::make_shared<Bell>();
  }
  return bell;
}

namespace {

// The bells of the threads waiting with a check now.
struct Waiting {
  std::mutex mu;
  std::vector<Bell*> bells;
  bool missed = false;  // rung while none waited: the next to wait is rung
};

// Never destroyed: threads may wait while the process exits. The threads
// listed in a parent are absent in a child made by fork, which has its own.
Waiting& waiting() {
  static PerProcess<Waiting> w;
  return w.get();
}

}  // namespace

ListedBell::ListedBell(Bell* bell) : bell_(bell) {
  auto& w = waiting();
  std::lock_guard lock(w.mu);
  w.bells.push_back(bell_);
  if (std::exchange(w.missed, false)) bell_->ring();
}

ListedBell::~ListedBell() {
  auto& w = waiting();
  std::lock_guard lock(w.mu);
  auto it = std::find(w.bells.begin(), w.bells.end(), bell_);
  if (it != w.bells.end()) w.bells.erase(it);
}

}  // namespace detail

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

WaitEnd::WaitEnd() : bell_(detail::this_thread_bell()) {}
WaitEnd::~WaitEnd() = default;

void WaitEnd::finish() noexcept {
  // The bell stays open while this runs, even when the waiter has gone on
  // (a wait that gave up) and its thread has ended.
  std::shared_ptr<detail::Bell> bell = bell_;
  done_.store(true, std::memory_order_release);
  bell->ring();
}

bool WaitEnd::wait(const WaitPoll& poll) {
  if (!poll.check) {
    while (!finished()) bell_->sleep(nullptr);
    return true;
  }
  detail::ListedBell listed(bell_.get());
  const auto every = std::chrono::duration_cast<Clock::duration>(poll.every);
  const auto idle = std::chrono::duration_cast<Clock::duration>(poll.idle);
  auto last_check = Clock::now() - every;  // a first ring is answered at once
  auto next_idle = Clock::now() + idle;
  bool rung = false;
  while (!finished()) {
    auto until = next_idle;
    if (rung) until = std::min(until, last_check + every);
    const std::chrono::nanoseconds left = until - Clock::now();
    const int woke = bell_->sleep(&left);
    if (finished()) break;
    if (woke == 1) rung = true;
    const auto now = Clock::now();
    if (woke < 0 || now >= next_idle || (rung && now >= last_check + every)) {
      rung = false;
      last_check = now;
      next_idle = now + idle;
      if (poll.check()) return false;
    }
  }
  return true;
}

void wake_a_waiting_thread() {
  auto& w = detail::waiting();
  std::lock_guard lock(w.mu);
  if (w.bells.empty()) {
    w.missed = true;
  } else {
    w.bells.front()->ring();
  }
}

}  // namespace qavo::rt
