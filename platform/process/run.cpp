#include "platform/process/run.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>

#include "platform/process/os_error.hpp"
#include "platform/runtime/race.hpp"

namespace qavo::proc {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Appends everything the pipe yields to `sink`; the caller's frame owns both.
rt::Task<Expected<void>> drain(PipeReader& pipe, std::string& sink) {
  if (!pipe.is_open()) co_return Expected<void>{};
  for (;;) {
    auto n = co_await pipe.read_some(sink);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return Expected<void>{};
  }
}

// Both streams to their end, then the exit status. Output read before a
// cancellation stays in `out`.
rt::Task<Expected<ExitStatus>> collect(Child& child, Output& out) {
  auto [o, e] = co_await (drain(child.stdout_pipe(), out.out) && drain(child.stderr_pipe(), out.err));
  // A cancelled read gives an error value; ending by the cancellation instead
  // is what lets rt::timeout tell a limit that passed.
  if ((!o || !e) &&
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (!o) co_return std::unexpected(std::move(o).error());
  if (!e) co_return std::unexpected(std::move(e).error());
  co_return co_await child.wait();
}

}  // namespace

rt::Task<Expected<Output>> run(Command command, RunLimits limits) {
  if (!command.stdin_mode()) command.stdin_mode(Stdio::null);
  if (!command.stdout_mode()) command.stdout_mode(Stdio::piped);
  if (!command.stderr_mode()) command.stderr_mode(Stdio::piped);
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  Child child = std::move(*spawned);

  // After a cancellation the child must still be killed and reaped, which
  // needs awaits that would otherwise throw at once.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  Output out;
  Expected<ExitStatus> status = std::unexpected(detail::os_error(ECANCELED));
  bool timed_out = false;
  try {
    if (limits.timeout) {
      auto collected = co_await rt::timeout(*limits.timeout, collect(child, out));
      if (collected) {
        status = std::move(*collected);
      } else {
        timed_out = true;
      }
    } else {
      status = co_await collect(child, out);
    }
  } catch (const std::exception& e) {
    // A branch cancelled along with the caller throws operation_aborted.
    status = std::unexpected(Error(e.what()));
  }
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;

  if (timed_out || !status) {
    // The whole group goes, including descendants that still hold the pipes.
    (void)child.kill_group(SIGKILL);
    auto reaped = co_await child.wait();
    if (timed_out) status = std::move(reaped);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (!status) {
    if (cancelled) co_return std::unexpected(detail::os_error(ECANCELED));
    co_return std::unexpected(std::move(status).error());
  }
  out.status = *status;
  out.timed_out = timed_out;
  co_return out;
}

}  // namespace qavo::proc
