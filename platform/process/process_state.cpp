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
#include <csignal>
#include <cstdint>

#include "platform/process/os_error.hpp"
#include "platform/process/reaper.hpp"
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

// A reaper told to end everything leaves soon after: its pidfd says when
// (without one, a timer polls).
rt::Task<void> reap_reaper(pid_t pid, int pidfd) {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | __WALL);
    if (rc < 0 ? errno != EINTR : info.si_pid != 0) break;
    boost::system::error_code ec;
    if (pidfd >= 0) {
      ec = co_await await_pidfd(pidfd);
    } else {
      ec = co_await await_tick(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
    if (ec && ec != asio::error::operation_aborted) break;
  }
  if (pidfd >= 0) ::close(pidfd);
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

ProcessState::ProcessState(pid_t pid, bool own_group, ReaperLink reaper)
    : pid(pid), own_group(own_group), pidfd(-1), reaper_(reaper) {}

ProcessState::~ProcessState() {
  if (pidfd >= 0) ::close(pidfd);
  if (!contained()) return;
  // The reaper ends everything under it once its control pipe closes; it is
  // reaped when it has left.
  ::close(reaper_.control_fd);
  ::close(reaper_.status_fd);
  if (reaper_gone()) {
    if (reaper_.pidfd >= 0) ::close(reaper_.pidfd);
    return;
  }
  reap_reaper_in_background(reaper_.pid, reaper_.pidfd);
}

bool ProcessState::reaper_gone() {
  std::lock_guard lock(mu_);
  if (!contained() || reaper_reaped_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(reaper_.pid), &info, WEXITED | WNOHANG | __WALL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid != 0) reaper_reaped_ = true;
  return reaper_reaped_;
}

// The reaper's report of the program's end: its wait status, or the end of
// the pipe when the reaper itself was killed before it could tell.
std::optional<ExitStatus> ProcessState::read_reported() {
  std::int32_t wstatus = 0;
  ssize_t n;
  while ((n = ::read(reaper_.status_fd, &wstatus, sizeof wstatus)) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::nullopt;  // EAGAIN: still running
  ExitStatus st;
  if (n != static_cast<ssize_t>(sizeof wstatus)) {
    st.signal = SIGKILL;
  } else if (WIFEXITED(wstatus)) {
    st.code = WEXITSTATUS(wstatus);
  } else {
    st.signal = WTERMSIG(wstatus);
  }
  return st;
}

Expected<void> ProcessState::order(int sig, bool group) {
  const auto byte = static_cast<unsigned char>(sig | (group ? kGroupOrder : 0));
  ssize_t n;
  while ((n = ::write(reaper_.control_fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  // EPIPE: the reaper has left, and nothing of it with it.
  if (n < 0 && errno != EPIPE) return std::unexpected(os_error(errno));
  return {};
}

Expected<std::optional<ExitStatus>> ProcessState::poll() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  if (contained()) {
    status_ = read_reported();
    return status_;
  }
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
  if (contained()) {
    // The reaper reaped the program; the reaper itself goes with reaper_gone().
    reaped_ = status_.has_value();
    return;
  }
  if (!status_ || reaped_ || lost_errno_ != 0) return;
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ProcessState::reaped() {
  std::lock_guard lock(mu_);
  return reaped_ || lost_errno_ != 0 || (contained() && status_.has_value());
}

Expected<void> ProcessState::signal_child(int sig) {
  std::lock_guard lock(mu_);
  if (contained()) return order(sig, false);
  if (reaped_ || lost_errno_ != 0) return {};  // the pid may belong to another process now
  if (::kill(pid, sig) < 0) return std::unexpected(os_error(errno));
  return {};
}

Expected<void> ProcessState::signal_group(int sig) {
  std::lock_guard lock(mu_);
  if (contained()) return order(sig, true);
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
    if (state->contained()) {
      ec = co_await await_pidfd(state->exit_fd());
    } else if (state->pidfd >= 0 && g_use_pidfd.load(std::memory_order_relaxed)) {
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

void reap_reaper_in_background(pid_t pid, int pidfd) {
  asio::co_spawn(rt::executor(), reap_reaper(pid, pidfd), asio::detached);
}

void reap_in_background(std::shared_ptr<ProcessState> state) {
  asio::co_spawn(rt::executor(), reap_when_exited(std::move(state)), asio::detached);
}

void use_pidfd_for_testing(bool on) { g_use_pidfd.store(on, std::memory_order_relaxed); }

}  // namespace qavo::proc::detail
