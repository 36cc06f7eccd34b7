#include "platform/process/process_state.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "platform/process/os_error.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::proc::detail {
namespace asio = boost::asio;

namespace {

std::atomic<bool> g_use_pidfd{true};

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A pidfd becomes readable when the process exits. Each wait registers its own
// duplicate, so concurrent waits (a caller and the reaper) share no I/O object.
rt::Task<boost::system::error_code> await_pidfd(int pidfd) {
  auto ex = co_await asio::this_coro::executor;
  int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  asio::posix::stream_descriptor desc(ex);
  boost::system::error_code ec;
  desc.assign(fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  // A wait that is not speculative re-arms the edge-triggered registration, so
  // an exit that happened before this call is still reported.
  auto [result] = co_await desc.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple);
  co_return result;
}

// Without a pidfd there is nothing to wait on: poll, backing off to 50 ms.
rt::Task<boost::system::error_code> await_tick(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(kAsTuple);
  co_return ec;
}

rt::Task<void> reap_when_exited(std::shared_ptr<ProcessState> state) {
  try {
    (void)co_await wait_for_exit(state);
  } catch (...) {
    // The reaper has no one to report to; reap() below checks the state.
  }
  state->reap();
}

}  // namespace

ProcessState::ProcessState(pid_t pid, bool own_group, int pidfd)
    : pid(pid), own_group(own_group), pidfd(pidfd) {}

ProcessState::~ProcessState() {
  if (pidfd >= 0) ::close(pidfd);
}

Expected<std::optional<ExitStatus>> ProcessState::poll() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  if (lost_errno_ != 0) return std::unexpected(os_error(lost_errno_));
  siginfo_t info{};
  int rc;
  // WNOWAIT leaves the zombie in place: it keeps the pid and the group id from
  // being reused until reap().
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Our own child is no longer ours to wait for: someone else reaped it,
    // or SIGCHLD is ignored and the kernel discarded its status. Either way
    // it has ended; how is unknown.
    lost_errno_ = errno;
    if (lost_errno_ == ECHILD) status_ = ExitStatus{};
    if (status_) return status_;
    return std::unexpected(os_error(lost_errno_));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  status_ = st;
  return status_;
}

void ProcessState::reap() {
  std::lock_guard lock(mu_);
  if (!status_ || reaped_ || lost_errno_ != 0) return;
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ProcessState::reaped() {
  std::lock_guard lock(mu_);
  return reaped_ || lost_errno_ != 0;
}

Expected<void> ProcessState::signal_child(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_ || lost_errno_ != 0) return {};  // the pid may belong to another process now
  if (::kill(pid, sig) < 0) return std::unexpected(os_error(errno));
  return {};
}

Expected<void> ProcessState::signal_group(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_ || lost_errno_ != 0) return {};
  int rc = own_group ? ::kill(-pid, sig) : ::kill(pid, sig);
  if (rc < 0 && errno != ESRCH) return std::unexpected(os_error(errno));
  return {};
}

rt::Task<Expected<ExitStatus>> wait_for_exit(std::shared_ptr<ProcessState> state) {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    auto polled = state->poll();
    if (!polled) co_return std::unexpected(std::move(polled).error());
    if (*polled) co_return **polled;
    boost::system::error_code ec;
    if (state->pidfd >= 0 && g_use_pidfd.load(std::memory_order_relaxed)) {
      ec = co_await await_pidfd(state->pidfd);
    } else {
      ec = co_await await_tick(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
    if (ec) {
      // Cancelled (or the descriptor failed) while the child may have exited
      // just then: a status at hand wins.
      auto last = state->poll();
      if (last && *last) co_return **last;
      co_return std::unexpected(os_error(ec));
    }
  }
}

void reap_in_background(std::shared_ptr<ProcessState> state) {
  asio::co_spawn(rt::executor(), reap_when_exited(std::move(state)), asio::detached);
}

void use_pidfd_for_testing(bool on) { g_use_pidfd.store(on, std::memory_order_relaxed); }

}  // namespace qavo::proc::detail
